// What the bytes of a VEK animation file mean: the header, the frame header
// and the rows and runs of a frame. Every reader of animation files (the
// records of VekF::load, the structural scan, the decoder into caller memory)
// reads through these functions, so they cannot disagree about a byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "base/memory.h"
#include "decode/stream_reader.h"
#include "decode/vek_layout.h"
#include "model/records.h"

namespace vekanim {

// Whether the file bytes at `data` begin with the extended header's magic.
inline bool startsWithMagic(const std::uint8_t* data, std::size_t size) {
    return size >= kMagicBytes && std::memcmp(data, kVekMagic, kMagicBytes) == 0;
}

// The header fields. A field that the file does not hold keeps the value it
// had before the read (a reader that refills earlier data keeps its values).
struct VekHeader {
    bool has_background = false;  // read only from the extended header
    std::uint32_t speed = 0;
    std::uint32_t ref_length = 0;
    std::string reference;        // the bytes the file holds of the reference
    std::uint32_t frame_count = 0;  // the header's count, without the background frame
};

// Reads the header from the start of the file; `extended` tells whether the
// file begins with the magic.
void readHeader(StreamReader& rd, bool extended, VekHeader& header);
// Reads the header's fields up to the reference length, which is where the
// reader stops (the reference and the frame count follow).
void readHeaderStart(StreamReader& rd, bool extended, VekHeader& header);

// Frame records that follow the header: the counted ones and the background
// frame (a count of 0xFFFFFFFF with a background frame wraps to 0).
inline std::uint32_t announcedFrames(const VekHeader& header) {
    return header.frame_count + (header.has_background ? 1u : 0u);
}

// How many of `announced` frame records are read; the rest are empty
// records. The count is taken as a signed 32-bit number.
inline std::uint32_t framesToRead(std::uint32_t announced) {
    return announced <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ? announced : 0;
}

// Refuses, before anything is allocated, a frame count whose records
// (VekFrame) cannot fit in memory: the frames are announced by a 32-bit
// count before anything behind them is read.
inline void requireFrameMemory(std::uint64_t count) { requireMemory(mulSaturate(count, sizeof(VekFrame))); }

// A frame record's header as read.
struct FrameHeader {
    std::uint32_t frame_size = 0;
    std::uint16_t height_word = 0;  // as stored, shadow flag included
    std::uint16_t height = 0;       // rows that follow
    bool shadow = false;
    std::uint16_t width = 0;
    std::int16_t y_offset = 0;
    std::int16_t x_offset = 0;
    std::uint8_t unk1 = 0;
    std::uint8_t unk2 = 0;
};

// Reads one frame header. A shadow frame makes `shadowMode` true, which cuts
// the heights of every later frame of the same file to their low 8 bits.
void readFrameHeader(StreamReader& rd, bool& shadowMode, FrameHeader& h);

// Reads the `h.height` rows of a frame and hands them to `visit`:
//   visit.row(r, blockCount)                      at the start of row r
//   visit.run(k, offset, colorCount, colors)      for each run k of the row;
//       `colors` holds colorCount indices (zeros where the file ended), or
//       is null in a shadow frame
// Once the file has ended, the remaining rows are not visited: they are
// empty. Returns the number of rows visited.
template <typename Visitor>
std::uint32_t readRows(StreamReader& rd, const FrameHeader& h, Visitor& visit) {
    std::uint8_t cut[255];  // the indices of a run that the file ends in
    for (std::uint32_t r = 0; r < h.height; ++r) {
        if (rd.failed()) return r;
        std::uint8_t blockCount = 0;
        rd.read(blockCount);
        visit.row(r, blockCount);
        for (std::uint32_t k = 0; k < blockCount; ++k) {
            std::uint8_t offset = 0;
            std::uint8_t colorCount = 0;
            if (const std::uint8_t* p = rd.take(2)) {
                offset = p[0];
                colorCount = p[1];
            } else {
                rd.read(offset);
                rd.read(colorCount);
            }
            if (h.shadow) {
                visit.run(k, offset, colorCount, nullptr);
                continue;
            }
            const std::uint8_t* colors = rd.take(colorCount);
            if (!colors) {
                std::memset(cut, 0, colorCount);
                rd.readBytes(cut, colorCount);
                colors = cut;
            }
            visit.run(k, offset, colorCount, colors);
        }
    }
    return h.height;
}

// Reads one frame record into `f`, a fresh record: the header and the rows
// with their runs. See readFrameHeader for `shadowMode`.
void readFrame(StreamReader& rd, bool& shadowMode, VekFrame& f);

}  // namespace vekanim
