#include "render/frame_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include <immintrin.h>
#include <sys/mman.h>

#include "base/diagnostics.h"
#include "base/memory.h"

namespace vekanim {
namespace {

// The pixels of the longest shadow run (255), copied as a whole.
struct ShadowRun {
    std::uint8_t bytes[255 * 4];
    ShadowRun() {
        for (std::size_t i = 0; i < 255; ++i) {
            bytes[4 * i] = bytes[4 * i + 1] = bytes[4 * i + 2] = 0;
            bytes[4 * i + 3] = 255;
        }
    }
};
const ShadowRun kShadowRun;

// Prints one message at once, or appends it as a complete line to `sink`.
template <typename... Pieces>
void report(std::string* sink, const Pieces&... pieces) {
    if (!sink) {
        reportError(pieces...);
        return;
    }
    *sink += errorLine(pieces...);
}

// Below this size a buffer is left to the allocator as it is.
constexpr std::size_t kPrepareMin = 64 * 1024;
// Pages are made present this far ahead of the writes, so that the kernel's
// clearing of a page is still in the cache when the image is written there.
constexpr std::size_t kPrepareStep = 512 * 1024;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it harmlessly
#endif

std::uintptr_t roundUp(std::uintptr_t v, std::uintptr_t to) { return (v + to - 1) / to * to; }
std::uintptr_t roundDown(std::uintptr_t v, std::uintptr_t to) { return v / to * to; }

// Whether the page at `address` (page-aligned) is present in memory.
bool present(std::uintptr_t address) {
    unsigned char state = 0;
    return mincore(reinterpret_cast<void*>(address), kPage, &state) == 0 && (state & 1) != 0;
}

}  // namespace

// Memory that the allocator hands out again is mostly present already, and
// where it extends its heap, the fresh pages lie at the end of a buffer; so
// the last page of a stretch tells whether the stretch needs preparing.
ImagePages::ImagePages(std::uint8_t* data, std::size_t bytes)
    : data_(data), bytes_(bytes), readyEnd_(bytes < kPrepareMin ? bytes : 0) {
    if (bytes < 2 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t from = roundUp(start, kHugePage);
    const std::uintptr_t to = roundDown(start + bytes, kHugePage);
    // Advice only: the kernel may decline, and nothing depends on it.
    if (to > from && !present(to - kPage)) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void ImagePages::advance(std::size_t end) {
    const std::size_t next = std::min(bytes_, std::max(end, readyEnd_ + kPrepareStep));
    const auto base = reinterpret_cast<std::uintptr_t>(data_);
    // Whole pages inside [readyEnd_, next); the partial pages at either end
    // belong to the allocator's neighbours or are already present.
    const std::uintptr_t from = roundUp(base + readyEnd_, kPage);
    const std::uintptr_t to = std::min(roundUp(base + next, kPage), roundDown(base + bytes_, kPage));
    if (to > from && !present(to - kPage)) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    readyEnd_ = next;
}

void makeImagesPresent(const std::vector<std::uint8_t*>& images, const std::vector<std::uint64_t>& bytes) {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> small;  // where each lies
    for (std::size_t i = 0; i < images.size() && i < bytes.size(); ++i) {
        if (!images[i] || bytes[i] == 0) continue;
        const auto n = static_cast<std::size_t>(bytes[i]);
        if (n >= 2 * kHugePage) {
            ImagePages pages(images[i], n);  // asks for huge pages first
            pages.ready(n);
            continue;
        }
        const auto start = reinterpret_cast<std::uintptr_t>(images[i]);
        small.emplace_back(start, start + n);
    }
    std::sort(small.begin(), small.end());
    // Advice only, as in ImagePages: pages that the kernel leaves out are
    // made present by the writes. Whole pages around each stretch: those
    // that it shares with its neighbours are mapped too, and their bytes
    // stay as they are.
    const auto populate = [](std::uintptr_t from, std::uintptr_t to) {
        from = roundDown(from, kPage);
        to = roundUp(to, kPage);
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    };
    for (std::size_t i = 0; i < small.size();) {
        std::uintptr_t from = small[i].first, to = small[i].second;
        for (++i; i < small.size() && small[i].first <= to + kPage; ++i) to = std::max(to, small[i].second);
        populate(from, to);
    }
}

void* allocateImage(std::size_t bytes) noexcept {
    if (bytes < 2 * kHugePage) return std::malloc(bytes == 0 ? 1 : bytes);
    void* p = nullptr;
    return posix_memalign(&p, kHugePage, bytes) == 0 ? p : nullptr;
}

// A block of an ImageBatch: huge-page storage shared by several images,
// released with the last of them (or with the batch, if it lends none).
struct ImageBatch::Block {
    void* base = nullptr;
    std::size_t users = 1;  // the batch, until it ends, and each image lent
};

namespace {

// Images lent out of batch blocks: where each lies and its size. Kept for
// the life of the process, as images may be freed while it ends.
struct Lent {
    ImageBatch::Block* block;
    std::size_t bytes;
};
struct Lending {
    std::mutex lock;
    std::unordered_map<void*, Lent> images;
};
Lending& lending() {
    static auto* all = new Lending;
    return *all;
}

// A block of images is this large at most (it holds at least one image).
constexpr std::size_t kBlockBytes = 8 * kHugePage;
// A block holds at least this many bytes of images.
constexpr std::size_t kLeastBlockBytes = kHugePage / 2;
// Where images start inside a block.
constexpr std::size_t kImageAlign = 64;

// Drops one user of `block` (lending's lock held); the last one frees it.
void release(ImageBatch::Block* block) {
    if (--block->users != 0) return;
    std::free(block->base);
    delete block;
}

}  // namespace

ImageBatch::ImageBatch(const std::vector<std::uint64_t>& sizes) : places_(sizes.size()) {
    std::vector<std::size_t> blockBytes;  // of each block, the end of its last image
    try {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::uint64_t bytes = sizes[i];
            if (bytes == 0 || bytes >= 2 * kHugePage) continue;
            std::size_t at = blocks_.empty() ? 0 : roundUp(blockBytes.back(), kImageAlign);
            if (blocks_.empty() || at + bytes > kBlockBytes) {
                blocks_.reserve(blocks_.size() + 1);
                blocks_.push_back(new Block);
                blockBytes.push_back(0);
                at = 0;
            }
            places_[i] = Place{blocks_.back(), at, static_cast<std::size_t>(bytes)};
            blockBytes.back() = at + bytes;
        }
    } catch (...) {
        for (Block* b : blocks_) delete b;
        throw;
    }
    // A block that would be mostly empty is not made: its images are
    // allocated alone, so that a small animation costs what its images do,
    // not a huge page.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
        if (blockBytes[k] >= kLeastBlockBytes) {
            blocks_[kept] = blocks_[k];
            blockBytes[kept++] = blockBytes[k];
            continue;
        }
        for (Place& p : places_)
            if (p.block == blocks_[k]) p = Place{};
        delete blocks_[k];
    }
    blocks_.resize(kept);
    blockBytes.resize(kept);
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
        const std::size_t bytes = roundUp(blockBytes[k], kHugePage);
        if (posix_memalign(&blocks_[k]->base, kHugePage, bytes) != 0) {
            blocks_[k]->base = nullptr;  // its images are allocated alone
            continue;
        }
        // Advice only: the kernel may decline, and nothing depends on it.
        madvise(blocks_[k]->base, bytes, MADV_HUGEPAGE);
    }
}

ImageBatch::~ImageBatch() {
    const std::lock_guard<std::mutex> hold(lending().lock);
    for (Block* b : blocks_) release(b);
}

void* ImageBatch::take(std::size_t bytes) noexcept {
    if (next_ == places_.size()) return nullptr;
    const Place& p = places_[next_++];
    if (!p.block || !p.block->base || p.bytes != bytes) return nullptr;
    void* image = static_cast<std::uint8_t*>(p.block->base) + p.offset;
    Lending& all = lending();
    const std::lock_guard<std::mutex> hold(all.lock);
    try {
        all.images.emplace(image, Lent{p.block, p.bytes});
    } catch (const std::bad_alloc&) {
        return nullptr;  // allocated alone instead
    }
    ++p.block->users;
    return image;
}

void freeImage(void* image) noexcept {
    {
        Lending& all = lending();
        const std::lock_guard<std::mutex> hold(all.lock);
        const auto it = all.images.find(image);
        if (it != all.images.end()) {
            ImageBatch::Block* block = it->second.block;
            all.images.erase(it);
            release(block);
            return;
        }
    }
    std::free(image);
}

void* resizeImage(void* image, std::size_t bytes) noexcept {
    std::size_t had = 0;
    {
        Lending& all = lending();
        const std::lock_guard<std::mutex> hold(all.lock);
        const auto it = all.images.find(image);
        if (it == all.images.end()) return std::realloc(image, bytes);
        had = it->second.bytes;
    }
    // An image lent out of a block moves to storage of its own.
    void* moved = allocateImage(bytes);
    if (!moved) return nullptr;
    std::memcpy(moved, image, std::min(had, bytes));
    freeImage(image);
    return moved;
}

void copyToFresh(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    ImagePages pages(dst, n);
    for (std::size_t at = 0; at < n; at += kPrepareStep) {
        const std::size_t end = std::min(n, at + kPrepareStep);
        pages.ready(end);
        std::memcpy(dst + at, src + at, end - at);
    }
}

VekFrameBufferObject copyImage(const VekFrameBufferObject& image) {
    VekFrameBufferObject copy;
    copy.width = image.width;
    copy.height = image.height;
    copy.offset_x = image.offset_x;
    copy.offset_y = image.offset_y;
    copy.channels = image.channels;
    const std::size_t n = image.pixels.size();
    if (n < kPrepareMin) {
        copy.pixels = image.pixels;
        return copy;
    }
    copy.pixels.reserve(n);
    ImagePages pages(copy.pixels.data(), n);
    for (std::size_t at = 0; at < n; at += kPrepareStep) {
        const std::size_t end = std::min(n, at + kPrepareStep);
        pages.ready(end);
        copy.pixels.insert(copy.pixels.end(), image.pixels.begin() + at, image.pixels.begin() + end);
    }
    return copy;
}

namespace {
std::atomic<PaintLoop> chosenLoop{PaintLoop::Fastest};
}  // namespace

void choosePaintLoop(PaintLoop loop) { chosenLoop.store(loop, std::memory_order_relaxed); }

bool fasterPaintLoop() {
    static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    return wide;
}

FrameRenderer::FrameRenderer(const std::vector<PalF::Color>& colors)
    : count_(colors.size()),
      wide_(chosenLoop.load(std::memory_order_relaxed) == PaintLoop::Fastest && fasterPaintLoop()) {
    const std::size_t n = std::min(count_, PalF::kLoadedColors);
    for (std::size_t i = 0; i < n; ++i) {
        const PalF::Color& c = colors[i];
        const std::uint8_t bytes[4] = {c.r, c.g, c.b, c.a};
        std::memcpy(&pixel_[i], bytes, 4);
        for (std::size_t k = 0; k < 4; ++k) channels_[k][i] = bytes[k];
    }
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void FrameRenderer::drawColorsWide(
    std::uint8_t* out, const std::uint8_t* colors, std::size_t n) const {
    __m512i table[4][4];  // channel, quarter of the palette
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t q = 0; q < 4; ++q) table[c][q] = _mm512_loadu_si512(channels_[c] + 64 * q);
    // 64-bit lanes that gather 128-bit blocks 0 and 1 (2 and 3) of two vectors.
    const __m512i low = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
    const __m512i high = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
    for (std::size_t i = 0; i < n; i += 64) {
        const std::size_t m = std::min<std::size_t>(64, n - i);
        const __mmask64 in = m == 64 ? ~__mmask64{0} : (__mmask64{1} << m) - 1;
        const __m512i index = _mm512_maskz_loadu_epi8(in, colors + i);
        // Bits 0 to 6 pick a byte of two quarters; bit 7 picks the pair.
        const __mmask64 upper = _mm512_movepi8_mask(index);
        __m512i ch[4];
        for (std::size_t c = 0; c < 4; ++c)
            ch[c] = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(table[c][0], index, table[c][1]),
                                           _mm512_permutex2var_epi8(table[c][2], index, table[c][3]));
        // Interleaved within each 128-bit block b: p[j] holds pixels 16b + 4j to 16b + 4j + 3.
        const __m512i rg0 = _mm512_unpacklo_epi8(ch[0], ch[1]), rg1 = _mm512_unpackhi_epi8(ch[0], ch[1]);
        const __m512i ba0 = _mm512_unpacklo_epi8(ch[2], ch[3]), ba1 = _mm512_unpackhi_epi8(ch[2], ch[3]);
        const __m512i p0 = _mm512_unpacklo_epi16(rg0, ba0), p1 = _mm512_unpackhi_epi16(rg0, ba0);
        const __m512i p2 = _mm512_unpacklo_epi16(rg1, ba1), p3 = _mm512_unpackhi_epi16(rg1, ba1);
        // Block b of p0 to p3 is pixels 16b to 16b + 15, in order.
        const __m512i a01 = _mm512_permutex2var_epi64(p0, low, p1), a23 = _mm512_permutex2var_epi64(p2, low, p3);
        const __m512i b01 = _mm512_permutex2var_epi64(p0, high, p1), b23 = _mm512_permutex2var_epi64(p2, high, p3);
        const __m512i pixels[4] = {_mm512_shuffle_i64x2(a01, a23, 0x44), _mm512_shuffle_i64x2(a01, a23, 0xEE),
                                   _mm512_shuffle_i64x2(b01, b23, 0x44), _mm512_shuffle_i64x2(b01, b23, 0xEE)};
        std::uint8_t* to = out + 4 * i;
        for (std::size_t j = 0; j < 4 && 16 * j < m; ++j) {
            const std::size_t left = m - 16 * j;
            const __mmask16 fill = left >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << left) - 1);
            _mm512_mask_storeu_epi32(to + 64 * j, fill, pixels[j]);
        }
    }
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void FrameRenderer::drawColorsShort(
    std::uint8_t* out, const std::uint8_t* colors, std::size_t n) const {
    const __mmask16 in = static_cast<__mmask16>((1u << n) - 1);
    const __m512i index = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(in, colors));
    const __m512i pixels = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in, index, pixel_, 4);
    _mm512_mask_storeu_epi32(out, in, pixels);
}

void reportOutOfPalette(std::string* messages, std::uint8_t index) {
    report(messages, "Out-of-bounds color index! (", static_cast<unsigned>(index), ")");
}

void FrameRenderer::drawShadow(std::uint8_t* out, std::size_t n) { std::memcpy(out, kShadowRun.bytes, 4 * n); }

void FrameRenderer::drawRow(const VekPixelSet& row, bool shadow, std::uint8_t* dst, std::uint64_t width,
                            std::string* messages) const {
    std::uint64_t x = 0;
    for (const VekPixelBlock& run : row.blocks)
        x = drawRun(dst, width, x, run.offset, run.color_count, run.colors.data(), run.colors.size(), shadow, messages);
}

VekFrameBufferObject FrameRenderer::render(const VekFrame& frame, std::string* messages) const {
    VekFrameBufferObject image;
    image.width = frame.width;
    image.height = frame.height;
    image.offset_x = frame.x_offset;
    image.offset_y = frame.y_offset;
    image.channels = 4;
    const std::uint64_t width = frame.width;
    const std::uint64_t height = frame.height;
    const std::uint64_t rowBytes = rgbaBytes(width);
    const bool paint = width != 0 && height != 0;
    // A large image grows row by row inside storage reserved at once: each
    // row is cleared while it is in the cache and painted there, so every
    // byte of the image reaches memory once. A small one, which fits in the
    // cache whole, is cleared in one go.
    const std::uint64_t bytes = paint ? rowBytes * height : 0;
    const bool byRow = bytes >= kPrepareMin;
    if (byRow) {
        image.pixels.reserve(bytes);
    } else if (paint) {
        image.pixels.assign(bytes, 0);
    }
    ImagePages pages(image.pixels.data(), byRow ? image.pixels.capacity() : 0);
    const bool shadow = frame.is_shadow != 0;
    for (std::uint64_t r = 0; r < height; ++r) {
        std::uint8_t* dst = nullptr;
        if (byRow) {
            const std::size_t at = image.pixels.size();
            pages.ready(at + rowBytes);
            image.pixels.resize(at + rowBytes);
            dst = image.pixels.data() + at;
        } else if (paint) {
            dst = image.pixels.data() + r * rowBytes;
        }
        if (r >= frame.pixel_sets.size()) {
            report(messages, "Row ", r, " exceeds VekPixelSet count!");
            continue;
        }
        if (paint) drawRow(frame.pixel_sets[r], shadow, dst, width, messages);
    }
    return image;
}

std::uint64_t renderBytes(std::uint64_t frames, std::uint64_t imageTotal) {
    return addSaturate(mulSaturate(frames, sizeof(VekFrameBufferObject)), imageTotal);
}

std::uint64_t renderBytes(const VekData& data) {
    std::uint64_t images = 0;
    for (const VekFrame& f : data.frames) images = addSaturate(images, imageBytes(f));
    return renderBytes(data.frames.size(), images);
}

VekFrameBuffer::VekFrameBuffer(const VekData& data) : data_(data) { createBuffer(); }

int VekFrameBuffer::createBuffer() {
    if (data_.frames.empty()) return 0;
    if (!data_.palette || data_.palette->colorList().empty()) {
        reportError("No palette data available!");
        return -1;
    }
    requireMemory(renderBytes(data_));
    const FrameRenderer renderer(data_.palette->colorList());
    buffers_.reserve(buffers_.size() + data_.frames.size());
    for (const VekFrame& frame : data_.frames) buffers_.push_back(renderer.render(frame));
    return 1;
}

void VekFrameBuffer::setRGBA(std::vector<std::uint8_t>& buffer, std::uint64_t position, int r, int g, int b, int a) {
    buffer[position] = static_cast<std::uint8_t>(r);
    buffer[position + 1] = static_cast<std::uint8_t>(g);
    buffer[position + 2] = static_cast<std::uint8_t>(b);
    buffer[position + 3] = static_cast<std::uint8_t>(a);
}

}  // namespace vekanim
