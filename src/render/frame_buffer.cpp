/*
 * Paints palette-index runs as RGBA images. A renderer expands its palette into two lookup tables
 * when it is made and fixes its pixel loop there; rendering then walks the rows of a frame,
 * passing a cursor from run to run, and each run is clipped before any pixel is written. Large
 * images are reserved first and grown row by row, so the storage must not move while rows are
 * painted. The buffer class adds the palette check and the memory check before it renders all
 * frames through one renderer. Problems inside a frame become messages and the rest of the image
 * is still drawn.
 */
#include "render/frame_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <immintrin.h>

#include "base/diagnostics.h"
#include "base/memory.h"

namespace vekanim {
namespace {

// The pixels of the longest shadow run (255), copied as a whole.
struct ShadowRun {
    // A run's colour count has 8 bits, so 255 pixels (1020 bytes) cover every shadow run.
    std::uint8_t bytes[255 * 4];
    ShadowRun() {
        for (std::size_t i = 0; i < 255; ++i) {
            bytes[4 * i] = bytes[4 * i + 1] = bytes[4 * i + 2] = 0;
            bytes[4 * i + 3] = 255;
        }
    }
};
// Filled during static initialisation and only read afterwards, so renderers on several threads
// can share it.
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

}  // namespace

VekFrameBufferObject copyImage(const VekFrameBufferObject& image) {
    VekFrameBufferObject copy;
    copy.width = image.width;
    copy.height = image.height;
    copy.offset_x = image.offset_x;
    copy.offset_y = image.offset_y;
    copy.channels = image.channels;
    const std::size_t n = image.pixels.size();
    // Small images take the plain vector copy; the stepwise path below is for sizes from
    // kPrepareMin up.
    if (n < kPrepareMin) {
        copy.pixels = image.pixels;
        return copy;
    }
    // The reservation must come first: it fixes the address handed to ImagePages, and the inserts
    // below stay within capacity, so they never move the pixels.
    copy.pixels.reserve(n);
    ImagePages pages(copy.pixels.data(), n);
    // Each piece is announced to `pages` before its bytes are written. The last piece may be
    // short: an image of two and a half steps is copied as 1, 1 and 0.5.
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

// Renderers that already exist keep their loop, because the constructor copies the choice into
// wide_. Relaxed order is enough, as no other data is published through this flag.
void choosePaintLoop(PaintLoop loop) { chosenLoop.store(loop, std::memory_order_relaxed); }

bool fasterPaintLoop() {
    // Asked once per process. All four features are required: the wide loop needs VBMI for its
    // byte permutes and BW for its byte masks, the short one BW and VL for its masked 128-bit
    // load.
    static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    return wide;
}

FrameRenderer::FrameRenderer(const std::vector<PalF::Color>& colors)
    : count_(colors.size()),
      wide_(chosenLoop.load(std::memory_order_relaxed) == PaintLoop::Fastest && fasterPaintLoop()) {
    // count_ keeps the full palette size, but an 8-bit index cannot reach past entry 255, so
    // further colours are not copied. With fewer colours the remaining entries stay zero, and
    // clipRun keeps indices from reaching them.
    const std::size_t n = std::min(count_, PalF::kLoadedColors);
    for (std::size_t i = 0; i < n; ++i) {
        const PalF::Color& c = colors[i];
        const std::uint8_t bytes[4] = {c.r, c.g, c.b, c.a};
        // Copying bytes instead of shifting keeps R first in memory whatever the processor's byte
        // order.
        std::memcpy(&pixel_[i], bytes, 4);
        for (std::size_t k = 0; k < 4; ++k) channels_[k][i] = bytes[k];
    }
}

// Index 200 shows the lookup: bit 7 is set, so quarters 2 and 3 are used; the low seven bits give
// 72, which is byte 8 of quarter 3, and 3 * 64 + 8 = 200.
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
        // A full block needs its own case because shifting a 64-bit value by 64 is undefined. The
        // masked load reads no index past the end of the run.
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
        // Pairs become R,G and B,A bytes here, then whole R,G,B,A pixels in the 16-bit unpacks
        // below.
        const __m512i ba0 = _mm512_unpacklo_epi8(ch[2], ch[3]), ba1 = _mm512_unpackhi_epi8(ch[2], ch[3]);
        const __m512i p0 = _mm512_unpacklo_epi16(rg0, ba0), p1 = _mm512_unpackhi_epi16(rg0, ba0);
        const __m512i p2 = _mm512_unpacklo_epi16(rg1, ba1), p3 = _mm512_unpackhi_epi16(rg1, ba1);
        // Block b of p0 to p3 is pixels 16b to 16b + 15, in order.
        const __m512i a01 = _mm512_permutex2var_epi64(p0, low, p1), a23 = _mm512_permutex2var_epi64(p2, low, p3);
        const __m512i b01 = _mm512_permutex2var_epi64(p0, high, p1), b23 = _mm512_permutex2var_epi64(p2, high, p3);
        // 0x44 joins the lower halves of two vectors and 0xEE the upper halves, so pixels[j] holds
        // pixels 16j to 16j + 15 of the block.
        const __m512i pixels[4] = {_mm512_shuffle_i64x2(a01, a23, 0x44), _mm512_shuffle_i64x2(a01, a23, 0xEE),
                                   _mm512_shuffle_i64x2(b01, b23, 0x44), _mm512_shuffle_i64x2(b01, b23, 0xEE)};
        std::uint8_t* to = out + 4 * i;
        // With m = 20, the first store writes 16 pixels, the second has left = 4 and mask 0xF, and
        // the loop ends: exactly 80 bytes are written, so the neighbouring pixels stay intact.
        for (std::size_t j = 0; j < 4 && 16 * j < m; ++j) {
            const std::size_t left = m - 16 * j;
            const __mmask16 fill = left >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << left) - 1);
            _mm512_mask_storeu_epi32(to + 64 * j, fill, pixels[j]);
        }
    }
}

// Requires n below 16, which drawColors ensures: for n = 5 the mask is 0x1F, and lanes outside it
// are neither loaded, gathered nor stored.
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

// A run stopped by a bad index does not end the row: the next offset counts from where it stopped.
// In a row of width 10, a run with offset 2 and 3 colours leaves the cursor at 5; one with offset
// 1 and 6 colours then starts at 6 and is clipped to 4.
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
            // Order matters: the pages are announced, then resize clears the row to transparent,
            // then it is painted. The capacity reserved above keeps `dst` valid.
            pages.ready(at + rowBytes);
            image.pixels.resize(at + rowBytes);
            dst = image.pixels.data() + at;
        } else if (paint) {
            dst = image.pixels.data() + r * rowBytes;
        }
        // Checked only after the row was added, so a row without a pixel set stays transparent and
        // later rows keep their place. The message also appears for images of zero width.
        if (r >= frame.pixel_sets.size()) {
            report(messages, "Row ", r, " exceeds VekPixelSet count!");
            continue;
        }
        if (paint) drawRow(frame.pixel_sets[r], shadow, dst, width, messages);
    }
    return image;
}

// Saturating sums turn an overflow into the largest value instead of a small one that would pass
// the memory check.
std::uint64_t renderBytes(std::uint64_t frames, std::uint64_t imageTotal) {
    return addSaturate(mulSaturate(frames, sizeof(VekFrameBufferObject)), imageTotal);
}

std::uint64_t renderBytes(const VekData& data) {
    std::uint64_t images = 0;
    for (const VekFrame& f : data.frames) images = addSaturate(images, imageBytes(f));
    return renderBytes(data.frames.size(), images);
}

// The result of createBuffer is dropped, so without a palette the object exists with no images.
// `data` is held by reference and must outlive any later createBuffer call.
VekFrameBuffer::VekFrameBuffer(const VekData& data) : data_(data) { createBuffer(); }

int VekFrameBuffer::createBuffer() {
    // Tested before the palette, so an animation without frames gives 0 and no message even when
    // it has no palette.
    if (data_.frames.empty()) return 0;
    if (!data_.palette || data_.palette->colorList().empty()) {
        reportError("No palette data available!");
        return -1;
    }
    requireMemory(renderBytes(data_));
    const FrameRenderer renderer(data_.palette->colorList());
    // Images are appended, so a second call adds another set after the first. Reserving keeps
    // push_back from moving finished images.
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
