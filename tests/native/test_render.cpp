// Native tests of the rasteriser: exact pixels and messages for hand-made
// frames, the edges of run clipping and palette bounds, a comparison with a
// plain per-pixel renderer on random frames, and the memory guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "decode/vek_decode.h"
#include "decode/vek_scan.h"
#include "render/frame_buffer.h"

// Largest single request made through operator new while tracking is on, so
// a test can prove that no pixel buffer was allocated before a refusal.
// Requests above kTrackedLimit are refused while tracking, so that a renderer
// that lost its guard fails the test instead of filling gigabytes.
namespace {
std::atomic<bool> g_trackAllocations{false};
std::atomic<std::size_t> g_largestAllocation{0};
constexpr std::size_t kTrackedLimit = std::size_t{1} << 20;
}  // namespace

// The replacements pair operator new with malloc and operator delete with
// free; the compiler cannot see that pairing across the two.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (g_trackAllocations.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
        while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
        }
        if (size > kTrackedLimit) throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Every other unaligned form, so that all of them pair with malloc and free.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vekanim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Redirects std::cerr into a string for its lifetime.
class CerrCapture {
public:
    CerrCapture() : previous_(std::cerr.rdbuf(captured_.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(previous_); }
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;

    // The captured text split into lines; a last line without its newline
    // is kept with a marker so that it cannot pass for a complete line.
    Lines lines() const {
        Lines out;
        std::string text = captured_.str();
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                out.push_back(text.substr(start) + "<no newline>");
                break;
            }
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

private:
    std::ostringstream captured_;
    std::streambuf* previous_;
};

PalF::Color rgba(int r, int g, int b, int a) {
    return PalF::Color{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b),
                       static_cast<std::uint8_t>(a)};
}

VekPixelBlock run(int offset, int colorCount, Bytes colors = {}) {
    VekPixelBlock b;
    b.offset = static_cast<std::uint8_t>(offset);
    b.color_count = static_cast<std::uint8_t>(colorCount);
    b.colors = std::move(colors);
    return b;
}

VekPixelSet row(std::vector<VekPixelBlock> blocks) {
    VekPixelSet s;
    s.block_count = static_cast<std::uint8_t>(blocks.size());
    s.blocks = std::move(blocks);
    return s;
}

VekFrame frame(int width, int height, std::vector<VekPixelSet> rows, int shadow = 0, int xOffset = 0,
               int yOffset = 0) {
    VekFrame f;
    f.width = static_cast<std::uint16_t>(width);
    f.height = static_cast<std::uint16_t>(height);
    f.is_shadow = static_cast<std::uint8_t>(shadow);
    f.x_offset = static_cast<std::int16_t>(xOffset);
    f.y_offset = static_cast<std::int16_t>(yOffset);
    f.pixel_sets = std::move(rows);
    return f;
}

// The three colours of the worked example.
const std::vector<PalF::Color> kThreeColors = {rgba(1, 2, 3, 255), rgba(10, 20, 30, 255), rgba(40, 50, 60, 128)};

VekData dataWith(std::vector<VekFrame> frames, const std::vector<PalF::Color>& colors = kThreeColors) {
    VekData d;
    d.palette->colors(colors);
    d.frames = std::move(frames);
    d.info.frame_count = static_cast<std::uint32_t>(d.frames.size());
    return d;
}

struct Rendered {
    std::vector<VekFrameBufferObject> images;
    Lines errors;
};

Rendered render(const VekData& data) {
    CerrCapture capture;
    VekFrameBuffer fb(data);
    return {fb.getBuffer(), capture.lines()};
}

// Pixel bytes of a row-major image given as RGBA quadruples.
Bytes px(std::initializer_list<std::array<int, 4>> pixels) {
    Bytes out;
    for (const auto& p : pixels)
        for (int c : p) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

constexpr std::array<int, 4> T = {0, 0, 0, 0};      // untouched
constexpr std::array<int, 4> S = {0, 0, 0, 255};    // shadow
constexpr std::array<int, 4> C0 = {1, 2, 3, 255};
constexpr std::array<int, 4> C1 = {10, 20, 30, 255};
constexpr std::array<int, 4> C2 = {40, 50, 60, 128};

void expectImage(const VekFrameBufferObject& img, int w, int h, int ox, int oy, const Bytes& pixels) {
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    EXPECT_EQ(img.offset_x, ox);
    EXPECT_EQ(img.offset_y, oy);
    EXPECT_EQ(img.channels, 4);
    EXPECT_EQ(img.pixels, pixels);
}

// ---------------------------------------------------------------------------

TEST(FrameBuffer, WorkedExampleOfThreeFrames) {
    const VekData data = dataWith({
        frame(4, 2, {row({run(1, 2, {1, 2})}), row({run(0, 1, {0}), run(2, 3, {1, 2, 2})})}, 0, -2, -1),
        frame(3, 1, {row({run(1, 5)})}, 1),
        frame(2, 3, {row({run(0, 2, {1, 7})}), row({run(0, 0, {1})})}),
    });
    const Rendered out = render(data);

    ASSERT_EQ(out.images.size(), 3u);
    expectImage(out.images[0], 4, 2, -2, -1, px({T, C1, C2, T, C0, T, T, C1}));
    expectImage(out.images[1], 3, 1, 0, 0, px({T, S, S}));
    expectImage(out.images[2], 2, 3, 0, 0, px({C1, T, T, T, T, T}));
    EXPECT_EQ(out.errors, (Lines{"ERROR: Out-of-bounds color index! (7)", "ERROR: Row 2 exceeds VekPixelSet count!"}));
}

TEST(FrameBuffer, CreateBufferStatusAndOrderOfChecks) {
    {
        // No frames comes before the palette test: silent even without colours.
        VekData empty = dataWith({}, {});
        CerrCapture capture;
        VekFrameBuffer fb(empty);
        EXPECT_TRUE(fb.getBuffer().empty());
        EXPECT_EQ(fb.createBuffer(), 0);
        EXPECT_TRUE(fb.getBuffer().empty());
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        VekData one = dataWith({frame(1, 1, {row({run(0, 1, {2})})})});
        CerrCapture capture;
        VekFrameBuffer fb(one);
        ASSERT_EQ(fb.getBuffer().size(), 1u);
        EXPECT_EQ(fb.createBuffer(), 1);  // renders again and appends
        ASSERT_EQ(fb.getBuffer().size(), 2u);
        EXPECT_EQ(fb.getBuffer()[1].pixels, px({C2}));
        EXPECT_TRUE(capture.lines().empty());
    }
}

struct NoPaletteCase {
    const char* name;
    bool absent;  // null pointer rather than an empty colour list
    int shadow;
};

class FrameBufferNoPalette : public testing::TestWithParam<NoPaletteCase> {};

TEST_P(FrameBufferNoPalette, OneMessageAndNoImages) {
    VekData data = dataWith({frame(2, 1, {row({run(0, 2, {0, 0})})}, GetParam().shadow),
                             frame(1, 1, {row({run(0, 1)})}, GetParam().shadow)},
                            {});
    if (GetParam().absent) data.palette.reset();
    CerrCapture capture;
    VekFrameBuffer fb(data);
    EXPECT_TRUE(fb.getBuffer().empty());
    EXPECT_EQ(capture.lines(), Lines{"ERROR: No palette data available!"});
    EXPECT_EQ(fb.createBuffer(), -1);
    EXPECT_TRUE(fb.getBuffer().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameBufferNoPalette,
                         testing::Values(NoPaletteCase{"EmptyPalette", false, 0},
                                         NoPaletteCase{"EmptyPaletteShadowFrames", false, 1},
                                         NoPaletteCase{"AbsentPalette", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameBuffer, ZeroWidthOrHeightGivesEmptyPixels) {
    const VekData data = dataWith({
        // Width 0: nothing is drawn, but rows 1 and 2 are still missing.
        frame(0, 3, {row({run(0, 2, {1, 1})})}, 0, -5, 7),
        // Height 0: no row is consulted, so no message although rows are absent.
        frame(5, 0, {}, 0, 3, -4),
        frame(0, 0, {}, 1),
    });
    const Rendered out = render(data);
    ASSERT_EQ(out.images.size(), 3u);
    expectImage(out.images[0], 0, 3, -5, 7, {});
    expectImage(out.images[1], 5, 0, 3, -4, {});
    expectImage(out.images[2], 0, 0, 0, 0, {});
    EXPECT_EQ(out.errors,
              (Lines{"ERROR: Row 1 exceeds VekPixelSet count!", "ERROR: Row 2 exceeds VekPixelSet count!"}));
}

TEST(FrameBuffer, CursorOnlyMovesRight) {
    const VekData data = dataWith({
        frame(4, 3,
              {
                  // The offset alone reaches the width: neither run draws.
                  row({run(4, 1, {1}), run(0, 1, {1})}),
                  // The first run ends at the edge; a later run draws nothing.
                  row({run(3, 1, {1}), run(0, 1, {2})}),
                  // A run without colours still moves the cursor by its offset.
                  row({run(1, 0, {2, 2}), run(1, 1, {0})}),
              }),
        // Offsets add up beyond one byte.
        frame(600, 1, {row({run(255, 0), run(255, 0), run(89, 1, {1})})}),
        frame(5, 1, {row({run(5, 3), run(0, 3)})}, 1),
    });
    const Rendered out = render(data);
    ASSERT_EQ(out.images.size(), 3u);
    expectImage(out.images[0], 4, 3, 0, 0, px({T, T, T, T, T, T, T, C1, T, T, C0, T}));
    Bytes wide(600 * 4, 0);
    std::copy(C1.begin(), C1.end(), wide.begin() + 599 * 4);
    expectImage(out.images[1], 600, 1, 0, 0, wide);
    expectImage(out.images[2], 5, 1, 0, 0, px({T, T, T, T, T}));
    EXPECT_TRUE(out.errors.empty());
}

TEST(FrameBuffer, RowsBeyondHeightAreIgnored) {
    const VekData data = dataWith({frame(2, 1, {row({run(0, 1, {0})}), row({run(0, 2, {9, 9})}), row({})})});
    const Rendered out = render(data);
    ASSERT_EQ(out.images.size(), 1u);
    expectImage(out.images[0], 2, 1, 0, 0, px({C0, T}));
    EXPECT_TRUE(out.errors.empty());
}

TEST(FrameBuffer, IndexEqualToColourCountStopsTheRun) {
    const VekData data = dataWith({frame(5, 2,
                                         {
                                             // 2 draws, 3 stops the run without moving x; the next run
                                             // starts where the bad index was.
                                             row({run(0, 3, {2, 3, 1}), run(0, 1, {1})}),
                                             row({run(1, 2, {255, 0}), run(0, 1, {0})}),
                                         })});
    const Rendered out = render(data);
    ASSERT_EQ(out.images.size(), 1u);
    expectImage(out.images[0], 5, 2, 0, 0, px({C2, C1, T, T, T, T, C0, T, T, T}));
    EXPECT_EQ(out.errors,
              (Lines{"ERROR: Out-of-bounds color index! (3)", "ERROR: Out-of-bounds color index! (255)"}));
}

TEST(FrameBuffer, ColourListDecidesOrdinaryRunsCountDecidesShadowRuns) {
    const VekData data = dataWith({
        frame(6, 2,
              {
                  row({run(0, 2, {}), run(0, 1, {0, 1, 2})}),  // count too high, then too low
                  row({run(0, 0, {1, 1}), run(2, 255, {2})}),   // count 0 draws nothing at all
              }),
        // Shadow runs ignore their colour lists, out-of-range indices included;
        // any non-zero flag marks a shadow frame.
        frame(5, 1, {row({run(0, 3, {7, 7}), run(1, 1, {200})})}, 2),
    });
    const Rendered out = render(data);
    ASSERT_EQ(out.images.size(), 2u);
    expectImage(out.images[0], 6, 2, 0, 0, px({C0, C1, C2, T, T, T, T, T, C2, T, T, T}));
    expectImage(out.images[1], 5, 1, 0, 0, px({S, S, S, T, S}));
    EXPECT_TRUE(out.errors.empty());
}

TEST(FrameBuffer, PalettesWithMoreThan256Colours) {
    for (std::size_t size : {256u, 257u, 300u}) {
        SCOPED_TRACE(size);
        std::vector<PalF::Color> colors;
        for (std::size_t i = 0; i < size; ++i) colors.push_back(rgba(int(i % 256), int(i / 256), 7, int(255 - i % 256)));
        const VekData data = dataWith({frame(4, 1, {row({run(0, 4, {255, 0, 128, 254})})})}, colors);
        const Rendered out = render(data);
        ASSERT_EQ(out.images.size(), 1u);
        EXPECT_EQ(out.images[0].pixels, px({{255, 0, 7, 0}, {0, 0, 7, 255}, {128, 0, 7, 127}, {254, 0, 7, 1}}));
        EXPECT_TRUE(out.errors.empty());
    }
}

TEST(FrameBuffer, ImagesOutliveAndIgnoreTheirData) {
    auto data = std::make_unique<VekData>(dataWith({frame(2, 1, {row({run(0, 2, {0, 1})})})}));
    VekFrameBuffer fb(*data);
    data->palette->colors({rgba(9, 9, 9, 9), rgba(8, 8, 8, 8)});
    data->frames[0].width = 1;
    data->frames[0].pixel_sets[0].blocks[0].colors = {1, 1};
    data->frames.clear();
    data.reset();  // the frame buffer keeps no pointer it still reads
    ASSERT_EQ(fb.getBuffer().size(), 1u);
    expectImage(fb.getBuffer()[0], 2, 1, 0, 0, px({C0, C1}));
}

TEST(FrameBuffer, WidestFrameAddressesEveryPixel) {
    // 65535 x 3: the last pixel of the last row lies at byte 786408.
    std::vector<VekPixelBlock> toEdge(256, run(255, 0));
    toEdge.push_back(run(254, 3, {1, 2, 2}));  // x = 65534: one pixel fits
    std::vector<VekPixelBlock> shadowTail(256, run(255, 0));
    shadowTail.push_back(run(253, 9));
    const VekData data = dataWith({
        frame(65535, 3, {row({run(0, 1, {2})}), row(toEdge), row(toEdge)}, 0, -32768, 32767),
        frame(65535, 1, {row(shadowTail)}, 1),
    });
    const Rendered out = render(data);
    ASSERT_EQ(out.images.size(), 2u);
    const Bytes& a = out.images[0].pixels;
    ASSERT_EQ(a.size(), 65535u * 3 * 4);
    EXPECT_EQ(out.images[0].offset_x, -32768);
    EXPECT_EQ(out.images[0].offset_y, 32767);
    const auto at = [](const Bytes& p, std::size_t pixel) { return Bytes(p.begin() + 4 * pixel, p.begin() + 4 * pixel + 4); };
    EXPECT_EQ(at(a, 0), px({C2}));
    EXPECT_EQ(at(a, 65535 + 65534), px({C1}));
    EXPECT_EQ(at(a, 2 * 65535 + 65534), px({C1}));
    EXPECT_EQ(at(a, 2 * 65535 + 65533), px({T}));
    EXPECT_EQ(std::count(a.begin(), a.end(), 0), static_cast<std::ptrdiff_t>(a.size() - 12));
    const Bytes& s = out.images[1].pixels;
    ASSERT_EQ(s.size(), 65535u * 4);
    EXPECT_EQ(at(s, 65532), px({T}));
    EXPECT_EQ(at(s, 65533), px({S}));
    EXPECT_EQ(at(s, 65534), px({S}));
    EXPECT_TRUE(out.errors.empty());
}

TEST(FrameBuffer, RefusesImagesBeyondPhysicalMemoryBeforeAllocating) {
    // 65535 x 32767 needs 8.6 GB; enough of them to exceed the machine.
    const std::uint64_t perFrame = std::uint64_t{65535} * 32767 * 4;
    const std::size_t count = static_cast<std::size_t>(physicalMemoryBytes() / perFrame + 1);
    VekData data = dataWith({});
    data.frames.assign(count, frame(65535, 32767, {}));

    g_largestAllocation = 0;
    g_trackAllocations = true;
    bool refused = false;
    {
        CerrCapture capture;
        try {
            VekFrameBuffer fb(data);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        g_trackAllocations = false;
        EXPECT_TRUE(capture.lines().empty());
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(g_largestAllocation.load(), kTrackedLimit);
}

// ---------------------------------------------------------------------------
// A plain renderer that follows the algorithm pixel by pixel, with every check
// in its place, as the reference for the clipped and table-driven one.

Rendered referenceRender(const VekData& data) {
    Rendered out;
    if (data.frames.empty()) return out;
    if (!data.palette || data.palette->colors().empty()) {
        out.errors.push_back("ERROR: No palette data available!");
        return out;
    }
    const PalF& palette = *data.palette;
    const std::size_t colorCount = palette.colors().size();
    for (const VekFrame& f : data.frames) {
        VekFrameBufferObject img;
        img.width = f.width;
        img.height = f.height;
        img.offset_x = f.x_offset;
        img.offset_y = f.y_offset;
        img.channels = 4;
        const std::uint64_t width = f.width;
        const std::uint64_t height = f.height;
        if (width * height != 0) {
            img.pixels.resize(width * height * 4);
            for (std::uint64_t pos = 0; pos < img.pixels.size(); pos += 4) VekFrameBuffer::setRGBA(img.pixels, pos, 0, 0, 0, 0);
        }
        for (std::uint64_t r = 0; r < height; ++r) {
            if (r >= f.pixel_sets.size()) {
                out.errors.push_back("ERROR: Row " + std::to_string(r) + " exceeds VekPixelSet count!");
                continue;
            }
            std::uint64_t x = 0;
            for (const VekPixelBlock& b : f.pixel_sets[r].blocks) {
                x += b.offset;
                if (b.color_count == 0) continue;
                const auto guard = [&](std::uint64_t pos) {
                    if (pos + 3 < img.pixels.size()) return true;
                    out.errors.push_back("ERROR: Buffer overflow prevented at position " + std::to_string(pos));
                    return false;
                };
                if (f.is_shadow != 0) {
                    for (int k = 0; k < b.color_count; ++k) {
                        if (x >= width) break;
                        const std::uint64_t pos = (r * width + x) * 4;
                        if (!guard(pos)) break;
                        VekFrameBuffer::setRGBA(img.pixels, pos, 0, 0, 0, 255);
                        ++x;
                    }
                    continue;
                }
                for (std::uint8_t i : b.colors) {
                    if (x >= width) break;
                    if (i >= colorCount) {
                        out.errors.push_back("ERROR: Out-of-bounds color index! (" + std::to_string(i) + ")");
                        break;
                    }
                    const std::uint64_t pos = (r * width + x) * 4;
                    if (!guard(pos)) break;
                    PalF::Color c;
                    try {
                        c = palette.getColor(i);
                    } catch (const std::out_of_range& e) {
                        out.errors.push_back(std::string("ERROR: ") + e.what() + " Color index: " + std::to_string(i));
                        break;
                    }
                    VekFrameBuffer::setRGBA(img.pixels, pos, c.r, c.g, c.b, c.a);
                    ++x;
                }
            }
        }
        out.images.push_back(std::move(img));
    }
    return out;
}

class RandomAnimation {
public:
    explicit RandomAnimation(std::uint32_t seed) : rng_(seed) {}

    VekData next() {
        VekData d;
        if (pick(40) != 0) {
            const std::size_t sizes[] = {1, 2, 3, 255, 256, 257, 300};
            const std::size_t size = pick(4) == 0 ? sizes[pick(7)] : 1 + pick(300);
            std::vector<PalF::Color> colors(size);
            for (PalF::Color& c : colors) c = rgba(int(pick(256)), int(pick(256)), int(pick(256)), int(pick(256)));
            d.palette->colors(colors);
        }
        const std::size_t frames = pick(40) == 0 ? 0 : 1 + pick(4);
        for (std::size_t i = 0; i < frames; ++i) d.frames.push_back(nextFrame(d.palette->colorList().size()));
        d.info.frame_count = static_cast<std::uint32_t>(d.frames.size());
        return d;
    }

private:
    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

    VekFrame nextFrame(std::size_t paletteSize) {
        const std::uint32_t w = pick(10) == 0 ? 0 : (pick(5) == 0 ? 250 + pick(70) : 1 + pick(12));
        const std::uint32_t h = pick(10) == 0 ? 0 : 1 + pick(6);
        const int shadow = pick(4) == 0 ? (pick(2) ? 1 : 2 + int(pick(254))) : 0;
        std::size_t rows = h;
        switch (pick(5)) {
            case 0: rows = pick(h + 1); break;      // rows missing
            case 1: rows = h + 1 + pick(2); break;  // more rows than the height
            default: break;
        }
        std::vector<VekPixelSet> sets;
        for (std::size_t r = 0; r < rows; ++r) {
            std::vector<VekPixelBlock> blocks;
            const std::uint32_t n = pick(6);
            for (std::uint32_t k = 0; k < n; ++k) {
                const int offset = pick(4) == 0 ? int(pick(256)) : int(pick(4));
                // Mostly short runs; some long enough for the wide pixel loop.
                const int count = pick(5) == 0 ? 0 : pick(6) == 0 ? 1 + int(pick(255)) : 1 + int(pick(10));
                std::size_t listed = count;
                if (shadow ? pick(3) != 0 : pick(3) == 0) listed = shadow ? 0 : pick(13);  // disagreeing lists
                if (shadow && pick(4) == 0) listed = pick(5);
                Bytes colors(listed);
                const std::uint32_t indexRange = static_cast<std::uint32_t>(std::min<std::size_t>(paletteSize + 2, 256));
                for (auto& c : colors) c = static_cast<std::uint8_t>(pick(5) == 0 ? pick(256) : pick(indexRange));
                blocks.push_back(run(offset, count, std::move(colors)));
            }
            VekPixelSet s = row(std::move(blocks));
            s.block_count = static_cast<std::uint8_t>(pick(256));  // not consulted
            sets.push_back(std::move(s));
        }
        VekFrame f = frame(int(w), int(h), std::move(sets), shadow, int(pick(65536)) - 32768, int(pick(65536)) - 32768);
        f.frame_size = pick(1000);
        return f;
    }

    std::mt19937 rng_;
};

// Each test of this fixture runs with both pixel loops (see PaintLoop).
class PaintLoops : public ::testing::TestWithParam<PaintLoop> {
protected:
    void SetUp() override {
        if (GetParam() == PaintLoop::Fastest && !fasterPaintLoop())
            GTEST_SKIP() << "this processor runs only the plain pixel loop";
        choosePaintLoop(GetParam());
    }
    void TearDown() override { choosePaintLoop(PaintLoop::Fastest); }
};
INSTANTIATE_TEST_SUITE_P(Both, PaintLoops, ::testing::Values(PaintLoop::Fastest, PaintLoop::Plain),
                         [](const auto& info) { return info.param == PaintLoop::Plain ? "Plain" : "Fastest"; });

TEST_P(PaintLoops, MatchesPerPixelReferenceOnRandomFrames) {
    RandomAnimation gen(20261215);
    std::size_t drawn = 0, shadowDrawn = 0, missingRows = 0, badIndices = 0, noPalette = 0;
    for (int i = 0; i < 3000; ++i) {
        SCOPED_TRACE("animation " + std::to_string(i));
        const VekData data = gen.next();
        const Rendered want = referenceRender(data);
        const Rendered got = render(data);
        ASSERT_EQ(got.errors, want.errors);
        ASSERT_EQ(got.images.size(), want.images.size());
        for (std::size_t k = 0; k < want.images.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const VekFrameBufferObject& g = got.images[k];
            const VekFrameBufferObject& w = want.images[k];
            ASSERT_EQ(g.width, w.width);
            ASSERT_EQ(g.height, w.height);
            ASSERT_EQ(g.offset_x, w.offset_x);
            ASSERT_EQ(g.offset_y, w.offset_y);
            ASSERT_EQ(g.channels, w.channels);
            ASSERT_EQ(g.pixels, w.pixels);
            for (std::size_t p = 0; p < w.pixels.size(); p += 4) {
                const bool touched = w.pixels[p] | w.pixels[p + 1] | w.pixels[p + 2] | w.pixels[p + 3];
                (data.frames[k].is_shadow ? shadowDrawn : drawn) += touched;
            }
        }
        // The per-frame renderer that the reader uses, its messages gathered.
        if (!data.frames.empty() && data.palette && !data.palette->colorList().empty()) {
            const FrameRenderer renderer(data.palette->colorList());
            std::string gathered;
            for (std::size_t k = 0; k < data.frames.size(); ++k)
                ASSERT_EQ(renderer.render(data.frames[k], &gathered).pixels, want.images[k].pixels) << "frame " << k;
            std::string expected;
            for (const std::string& e : want.errors) expected += e + "\n";
            ASSERT_EQ(gathered, expected);
        }
        for (const std::string& e : want.errors) {
            missingRows += e.rfind("ERROR: Row ", 0) == 0;
            badIndices += e.rfind("ERROR: Out-of-bounds color index! (", 0) == 0;
            noPalette += e == "ERROR: No palette data available!";
        }
    }
    // The generator must reach drawing of both kinds and every message.
    EXPECT_GT(drawn, 10000u);
    EXPECT_GT(shadowDrawn, 1000u);
    EXPECT_GT(missingRows, 100u);
    EXPECT_GT(badIndices, 100u);
    EXPECT_GT(noPalette, 10u);
}

// The bytes of an animation file with a plain header and `frames`, each
// given as its header fields and rows of runs (offset, indices).
using Run = std::pair<std::uint8_t, Bytes>;
struct FileFrame {
    std::uint16_t heightWord = 0;
    std::uint16_t width = 0;
    std::vector<std::vector<Run>> rows;
};
Bytes fileOf(const std::vector<FileFrame>& frames) {
    Bytes out;
    const auto put = [&out](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(7, 4);  // speed
    put(2, 4);  // reference length
    out.insert(out.end(), {'p', 0});
    put(frames.size(), 4);
    for (const FileFrame& f : frames) {
        put(0, 4);  // frame size, not consulted
        put(f.heightWord, 2);
        put(f.width, 2);
        put(0, 4);  // y and x offsets
        put(0, 2);  // unknown bytes
        for (const auto& row : f.rows) {
            put(row.size(), 1);
            for (const Run& r : row) {
                put(r.first, 1);
                const bool shadow = f.heightWord & 0x8000;
                put(shadow ? 5 : r.second.size(), 1);
                if (!shadow) out.insert(out.end(), r.second.begin(), r.second.end());
            }
        }
    }
    return out;
}

// Images painted from `file` by paintFramesOn on `threads` threads (0:
// paintFrames), each filled with a pattern first, and the messages.
std::pair<std::vector<Bytes>, std::string> paintedOn(std::size_t threads, const Bytes& file,
                                                     const FrameRenderer& renderer) {
    const VekScan scan = scanVek(file.data(), file.size());
    std::vector<Bytes> images;
    std::vector<std::uint8_t*> targets;
    for (const ScanFrame& f : scan.frames) images.emplace_back(imageBytes(f.header), 0xA5);
    for (Bytes& image : images) targets.push_back(image.empty() ? nullptr : image.data());
    std::string messages;
    if (threads == 0) {
        StreamReader rd(file.data(), file.size());
        paintFrames(rd, scan, renderer, targets, &messages);
    } else {
        const ReadAt readAt = [&file](std::uint64_t offset, const std::function<void(StreamReader&)>& read) {
            StreamReader rd(file.data() + offset, file.size() - offset);
            read(rd);
        };
        paintFramesOn(threads, readAt, scan, renderer, targets, &messages);
    }
    return {images, messages};
}

TEST(PaintFramesOn, ThreadsGiveTheBytesAndMessagesOfOne) {
    // Frames of several sizes whose runs stop at an index outside a palette
    // of 100 colours (one message per row), and a shadow frame that cuts the
    // height words of every later frame, which other threads paint.
    std::mt19937 rng(3);
    std::vector<FileFrame> frames;
    for (std::uint8_t i = 0; i < 14; ++i) {
        FileFrame f;
        f.width = static_cast<std::uint16_t>(60 + 40 * (i % 3));  // every run starts inside the row
        f.heightWord = i > 3 ? 0x0700 + 6 : 6;
        for (int r = 0; r < 6; ++r) {
            Bytes first(1 + rng() % 50);
            for (auto& c : first) c = static_cast<std::uint8_t>(rng() % 100);
            f.rows.push_back({{1, first}, {0, {static_cast<std::uint8_t>(100 + i), 4}}});
        }
        frames.push_back(f);
    }
    frames[3] = FileFrame{0x8000 | 3, 10, {{{1, {}}}, {}, {{0, {}}}}};
    const Bytes file = fileOf(frames);
    std::vector<PalF::Color> colors(100);
    for (std::size_t i = 0; i < colors.size(); ++i) colors[i] = rgba(int(i), 255 - int(i), 7, 200);
    const FrameRenderer renderer(colors);
    const auto serial = paintedOn(0, file, renderer);
    ASSERT_EQ(serial.first.size(), 14u);
    EXPECT_EQ(serial.first[13].size(), 100u * 6 * 4);  // the height word cut to 6
    std::string expected;
    for (int i = 0; i < 14; ++i)
        for (int r = 0; r < 6 && i != 3; ++r) expected += "ERROR: Out-of-bounds color index! (" + std::to_string(100 + i) + ")\n";
    EXPECT_EQ(serial.second, expected);
    for (std::size_t threads : {1, 2, 3, 5, 14, 40}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        EXPECT_EQ(paintedOn(threads, file, renderer), serial);
    }
}

TEST(PaintFramesOn, AFrameChangedInOneRunIsRethrown) {
    std::vector<FileFrame> frames(6, FileFrame{2, 30, {{{0, Bytes(30, 1)}}, {{4, Bytes(3, 2)}}}});
    const Bytes file = fileOf(frames);
    VekScan scan = scanVek(file.data(), file.size());
    scan.frames[4].header.width = 31;  // as if the file had changed after the scan
    std::vector<Bytes> images(6, Bytes(30 * 2 * 4));
    std::vector<std::uint8_t*> targets;
    for (Bytes& image : images) targets.push_back(image.data());
    const ReadAt readAt = [&file](std::uint64_t offset, const std::function<void(StreamReader&)>& read) {
        StreamReader rd(file.data() + offset, file.size() - offset);
        read(rd);
    };
    std::string messages;
    EXPECT_THROW(paintFramesOn(3, readAt, scan, FrameRenderer(std::vector<PalF::Color>(4)), targets, &messages),
                 FileChanged);
}

TEST(ImageStorage, LargeImagesStartOnHugePages) {
    const std::size_t huge = 2 * 1024 * 1024;
    void* image = allocateImage(5 * huge + 12);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image) % huge, 0u);
    freeImage(image);
}

TEST(ImageStorage, BatchLendsPlannedImagesInOrderAndFreesBlocksWithTheLast) {
    // 70 images of 256 KiB (more than one block), an empty one, one that
    // spans huge pages on its own, and a small one.
    const std::uint64_t quarter = 256 * 1024;
    std::vector<std::uint64_t> sizes(70, quarter);
    sizes.insert(sizes.end(), {0, 5 * 1024 * 1024, 100});
    std::vector<std::uint8_t*> images;
    {
        ImageBatch batch(sizes);
        for (std::uint64_t bytes : sizes)
            images.push_back(static_cast<std::uint8_t*>(batch.take(static_cast<std::size_t>(bytes))));
        EXPECT_EQ(batch.take(100), nullptr);  // past the plan
    }
    EXPECT_EQ(images[70], nullptr);  // empty: allocated alone
    EXPECT_EQ(images[71], nullptr);  // spans huge pages: allocated alone
    images.erase(images.begin() + 70, images.begin() + 72);
    sizes.erase(sizes.begin() + 70, sizes.begin() + 72);
    // Each planned image is storage of its own: filled after the batch ended,
    // none overlaps another.
    for (std::size_t i = 0; i < images.size(); ++i) {
        ASSERT_NE(images[i], nullptr) << i;
        std::memset(images[i], static_cast<int>(i), static_cast<std::size_t>(sizes[i]));
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::size_t n = static_cast<std::size_t>(sizes[i]);
        EXPECT_EQ(images[i][0], static_cast<std::uint8_t>(i)) << i;
        EXPECT_EQ(images[i][n - 1], static_cast<std::uint8_t>(i)) << i;
    }
    // An image resized moves to storage of its own with its bytes; the
    // others stay where they were. Freeing all releases every block (the
    // leak checker of the sanitizer build sees any that stays).
    images[3] = static_cast<std::uint8_t*>(resizeImage(images[3], 2 * quarter));
    ASSERT_NE(images[3], nullptr);
    EXPECT_EQ(images[3][quarter - 1], 3);
    EXPECT_EQ(images[4][0], 4);
    for (std::uint8_t* image : images) freeImage(image);
}

TEST(ImageStorage, MakingPagesPresentKeepsEveryByte) {
    // Images of a batch block side by side, one alone, one spanning huge
    // pages, and bytes of the allocator's around them: all keep their bytes.
    const std::vector<std::uint64_t> sizes = {300 * 1024, 5000, 300 * 1024, 100, 5 * 1024 * 1024, 0};
    ImageBatch batch(sizes);
    std::vector<std::uint8_t*> images;
    for (std::uint64_t bytes : sizes) {
        void* p = bytes == 0 ? nullptr : batch.take(static_cast<std::size_t>(bytes));
        if (!p && bytes != 0) p = allocateImage(static_cast<std::size_t>(bytes));
        images.push_back(static_cast<std::uint8_t*>(p));
    }
    const Bytes neighbour(3000, 0x77);
    for (std::size_t i = 0; i < images.size(); ++i)
        if (images[i]) std::memset(images[i], 0x10 + static_cast<int>(i), static_cast<std::size_t>(sizes[i]));
    makeImagesPresent(images, sizes);
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (!images[i]) continue;
        const auto n = static_cast<std::size_t>(sizes[i]);
        EXPECT_EQ(std::count(images[i], images[i] + n, 0x10 + i), static_cast<std::ptrdiff_t>(n)) << i;
        freeImage(images[i]);
    }
    EXPECT_EQ(neighbour, Bytes(3000, 0x77));
}

TEST(ImageStorage, SizeOutOfTurnIsNotLent) {
    const std::size_t large = 1024 * 1024;
    ImageBatch batch({1000, large});
    EXPECT_EQ(batch.take(999), nullptr);  // the plan moves on
    void* image = batch.take(large);
    ASSERT_NE(image, nullptr);
    freeImage(image);
}

TEST(ImageStorage, ImagesOfASmallAnimationAreAllocatedAlone) {
    // A few kilobytes of images do not take a huge page that outlives them.
    ImageBatch batch({1000, 2000, 64});
    for (std::size_t bytes : {1000, 2000, 64}) EXPECT_EQ(batch.take(bytes), nullptr) << bytes;
}

}  // namespace
}  // namespace vekanim
