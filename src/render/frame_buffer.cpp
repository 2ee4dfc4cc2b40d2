#include "render/frame_buffer.h"

#include <algorithm>
#include <cstring>

#include "model/diagnostics.h"
#include "model/memory.h"

namespace vekanim {
namespace {

// The palette expanded once into 4-byte RGBA entries, one per 8-bit index.
struct ColorTable {
    std::uint8_t rgba[256][4] = {};
    std::size_t count = 0;  // palette colours; indices at or above are invalid

    explicit ColorTable(const std::vector<PalF::Color>& colors) : count(colors.size()) {
        const std::size_t n = std::min<std::size_t>(count, 256);
        for (std::size_t i = 0; i < n; ++i) {
            const PalF::Color& c = colors[i];
            rgba[i][0] = c.r;
            rgba[i][1] = c.g;
            rgba[i][2] = c.b;
            rgba[i][3] = c.a;
        }
    }

    // Length of the leading part of `indices` that the palette covers.
    std::size_t validPrefix(const std::uint8_t* indices, std::size_t n) const {
        if (count >= 256) return n;
        for (std::size_t i = 0; i < n; ++i)
            if (indices[i] >= count) return i;
        return n;
    }
};

constexpr std::uint8_t kShadowPixel[4] = {0, 0, 0, 255};

// Draws the runs of one row. `x` only moves right: a run that reaches the
// right edge ends the drawing of the row, while later offsets keep counting.
// Each run is clipped to the row once, so the pixel loops need no checks.
void drawRow(const VekPixelSet& row, bool shadow, const ColorTable& table, std::uint8_t* dst, std::uint64_t width) {
    std::uint64_t x = 0;
    for (const VekPixelBlock& run : row.blocks) {
        x += run.offset;
        if (run.color_count == 0 || x >= width) continue;
        const std::uint64_t room = width - x;
        std::uint8_t* out = dst + 4 * x;
        if (shadow) {
            const std::uint64_t n = std::min<std::uint64_t>(run.color_count, room);
            for (std::uint64_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, kShadowPixel, 4);
            x += n;
            continue;
        }
        const std::size_t fit = static_cast<std::size_t>(std::min<std::uint64_t>(run.colors.size(), room));
        const std::uint8_t* idx = run.colors.data();
        const std::size_t good = table.validPrefix(idx, fit);
        for (std::size_t i = 0; i < good; ++i) std::memcpy(out + 4 * i, table.rgba[idx[i]], 4);
        x += good;
        if (good < fit) reportError("Out-of-bounds color index! (", static_cast<unsigned>(idx[good]), ")");
    }
}

VekFrameBufferObject renderFrame(const VekFrame& frame, const ColorTable& table) {
    VekFrameBufferObject image;
    image.width = frame.width;
    image.height = frame.height;
    image.offset_x = frame.x_offset;
    image.offset_y = frame.y_offset;
    image.channels = 4;
    const std::uint64_t width = frame.width;
    const std::uint64_t rowBytes = width * 4;
    if (width != 0 && frame.height != 0) image.pixels.assign(rowBytes * frame.height, 0);
    const bool shadow = frame.is_shadow != 0;
    for (std::uint64_t r = 0; r < frame.height; ++r) {
        if (r >= frame.pixel_sets.size()) {
            reportError("Row ", r, " exceeds VekPixelSet count!");
            continue;
        }
        if (width != 0) drawRow(frame.pixel_sets[r], shadow, table, image.pixels.data() + r * rowBytes, width);
    }
    return image;
}

}  // namespace

std::uint64_t renderBytes(const VekData& data) {
    std::uint64_t total = mulSaturate(data.frames.size(), sizeof(VekFrameBufferObject));
    for (const VekFrame& f : data.frames)
        total = addSaturate(total, std::uint64_t{f.width} * f.height * 4);
    return total;
}

VekFrameBuffer::VekFrameBuffer(const VekData& data) : data_(data) { createBuffer(); }

int VekFrameBuffer::createBuffer() {
    if (data_.frames.empty()) return 0;
    if (!data_.palette || data_.palette->colorList().empty()) {
        reportError("No palette data available!");
        return -1;
    }
    requireMemory(renderBytes(data_));
    const ColorTable table(data_.palette->colorList());
    buffers_.reserve(buffers_.size() + data_.frames.size());
    for (const VekFrame& frame : data_.frames) buffers_.push_back(renderFrame(frame, table));
    return 1;
}

void VekFrameBuffer::setRGBA(std::vector<std::uint8_t>& buffer, std::uint64_t position, int r, int g, int b, int a) {
    buffer[position] = static_cast<std::uint8_t>(r);
    buffer[position + 1] = static_cast<std::uint8_t>(g);
    buffer[position + 2] = static_cast<std::uint8_t>(b);
    buffer[position + 3] = static_cast<std::uint8_t>(a);
}

}  // namespace vekanim
