// Rasterises the frames of an animation into RGBA images.
#pragma once

#include <cstdint>
#include <vector>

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

// Bytes that rendering `data` allocates: every image and its record.
std::uint64_t renderBytes(const VekData& data);

}  // namespace vekanim
