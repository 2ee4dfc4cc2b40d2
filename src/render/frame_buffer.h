// Rasterises the frames of an animation into RGBA images.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/image_memory.h"
#include "base/memory.h"
#include "model/records.h"

namespace vekanim {

// One rendered frame: row-major RGBA bytes, rows without gaps.
struct VekFrameBufferObject {
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t channels = 4;
};

// A copy of `image`, its pixels written once into storage of their own.
VekFrameBufferObject copyImage(const VekFrameBufferObject& image);

// Where one run lands in a row of `width` pixels with the row's cursor at
// `x`, in a palette of `paletteColors` colours: skipped `offset` pixels,
// `count` pixels from `start` are drawn, the first `count` of the run's `n`
// indices (or shadow pixels), clipped at the row's end. An index outside the
// palette stops the run there (`stopped`). `x` only moves right: a run that
// reaches the right edge ends the drawing of the row, while later offsets
// keep counting. Every decoder of pixels (RGBA or palette indices) draws by
// these rules.
struct RunSpan {
    std::uint64_t start = 0;
    std::size_t count = 0;
    bool stopped = false;
    // The row's cursor after the run.
    std::uint64_t next() const { return start + count; }
};

inline RunSpan clipRun(std::uint64_t width, std::uint64_t x, std::uint8_t offset, std::uint8_t colorCount,
                       const std::uint8_t* colors, std::size_t n, bool shadow, std::size_t paletteColors) {
    RunSpan s;
    s.start = x + offset;
    if (colorCount == 0 || s.start >= width) return s;
    const std::uint64_t room = width - s.start;
    if (shadow) {
        s.count = static_cast<std::size_t>(std::min<std::uint64_t>(colorCount, room));
        return s;
    }
    s.count = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    if (paletteColors < PalF::kLoadedColors)
        for (std::size_t i = 0; i < s.count; ++i)
            if (colors[i] >= paletteColors) {
                s.count = i;
                s.stopped = true;
                break;
            }
    return s;
}

// The message of a run stopped by `index`, outside the palette: printed at
// once, or appended as a complete line to `messages` when given.
void reportOutOfPalette(std::string* messages, std::uint8_t index);

// The pixel loops that renderers made from now on use: the fastest that the
// processor runs (Fastest, the default), or the plain one on any processor
// (Plain), which gives the same bytes; tests run both.
enum class PaintLoop { Fastest, Plain };
void choosePaintLoop(PaintLoop loop);
// Whether the processor runs a faster loop than the plain one.
bool fasterPaintLoop();

// Renders single frames with one palette. The palette is expanded once into
// a table of RGBA entries; VekFrameBuffer renders through it, and so does the
// animation reader, frame by frame while it reads.
class FrameRenderer {
public:
    explicit FrameRenderer(const std::vector<PalF::Color>& colors);

    // The image of `frame`. Messages go to standard error as they arise or,
    // when `messages` is given, are appended to it as complete lines.
    VekFrameBufferObject render(const VekFrame& frame, std::string* messages = nullptr) const;

    // Draws one run into `dst`, a row of `width` pixels, with the row's
    // cursor at `x`, as clipRun places it: `colorCount` shadow pixels or
    // the `n` palette indices at `colors`; an index outside the palette
    // stops the run with a message. Returns the new cursor. Each run is
    // clipped to the row once, so the pixel loops need no checks.
    std::uint64_t drawRun(std::uint8_t* dst, std::uint64_t width, std::uint64_t x, std::uint8_t offset,
                          std::uint8_t colorCount, const std::uint8_t* colors, std::size_t n, bool shadow,
                          std::string* messages) const {
        const RunSpan s = clipRun(width, x, offset, colorCount, colors, n, shadow, count_);
        if (s.count != 0) {
            std::uint8_t* out = dst + 4 * s.start;
            if (shadow) {
                drawShadow(out, s.count);
            } else {
                drawColors(out, colors, s.count);
            }
        }
        if (s.stopped) reportOutOfPalette(messages, colors[s.count]);
        return s.next();
    }

private:
    // Writes the colours of the `n` palette indices at `colors` to `out`.
    void drawColors(std::uint8_t* out, const std::uint8_t* colors, std::size_t n) const {
        if (wide_) {
            if (n >= kWideRun) {
                drawColorsWide(out, colors, n);
            } else {
                drawColorsShort(out, colors, n);
            }
            return;
        }
        for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, &pixel_[colors[i]], 4);
    }
    // The loops of a processor with AVX-512 (F, BW, VL and VBMI), chosen
    // when the renderer is made (wide_). drawColorsWide: 64 pixels at a
    // time with byte permutes, each channel looked up in its 256 bytes of
    // `channels_`, then interleaved; for runs of kWideRun pixels or more,
    // below which loading the table costs more than it saves.
    // drawColorsShort: fewer pixels, in one masked gather from `pixel_`
    // (no loop, whose end a short run of any length would mispredict).
    static constexpr std::size_t kWideRun = 16;
    void drawColorsWide(std::uint8_t* out, const std::uint8_t* colors, std::size_t n) const;
    void drawColorsShort(std::uint8_t* out, const std::uint8_t* colors, std::size_t n) const;
    // Writes `n` (at most 255) opaque black shadow pixels to `out`.
    static void drawShadow(std::uint8_t* out, std::size_t n);

    // Draws the runs of one row into `dst`, which holds the row already
    // cleared to transparent.
    void drawRow(const VekPixelSet& row, bool shadow, std::uint8_t* dst, std::uint64_t width,
                 std::string* messages) const;

    // Each colour's R, G, B, A bytes as they lie in an image, read as one word.
    std::uint32_t pixel_[PalF::kLoadedColors] = {};
    // The same colours by channel: the R bytes of all 256, then G, B and A.
    std::uint8_t channels_[4][PalF::kLoadedColors] = {};
    std::size_t count_ = 0;  // palette colours; indices at or above are invalid
    bool wide_ = false;      // the AVX-512 loops are used (see PaintLoop)
};

// Renders every frame of a VekData when constructed and keeps the images.
// The data is read only during construction.
class VekFrameBuffer {
public:
    explicit VekFrameBuffer(const VekData& data);
    ~VekFrameBuffer() = default;

    // Renders all frames; 1 after rendering, 0 without frames, -1 without
    // palette colours (nothing is rendered then).
    int createBuffer();

    // Stores the low 8 bits of r, g, b, a at buffer[position..position+3];
    // the caller guarantees that they lie inside the buffer.
    static void setRGBA(std::vector<std::uint8_t>& buffer, std::uint64_t position, int r, int g, int b, int a);

    std::vector<VekFrameBufferObject>& getBuffer() { return buffers_; }

private:
    const VekData& data_;
    std::vector<VekFrameBufferObject> buffers_;
};

// Bytes of the RGBA image of `frame`.
inline std::uint64_t imageBytes(const VekFrame& frame) { return rgbaBytes(frame.width, frame.height); }

// Bytes that rendering `frames` frames allocates: their images
// (`imageTotal` bytes in all) and their records.
std::uint64_t renderBytes(std::uint64_t frames, std::uint64_t imageTotal);
// Bytes that rendering `data` allocates: every image and its record.
std::uint64_t renderBytes(const VekData& data);

}  // namespace vekanim
