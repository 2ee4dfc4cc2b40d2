// The structure of an animation file without its records or images: the
// header, every frame header with its place in the file, where the file ends
// against what it announces, and what in it a renderer would clip or refuse.
// Memory stays proportional to what the file holds, never to what it
// announces.
#pragma once

#include <cstdint>
#include <cstddef>
#include <vector>

#include "decode/vek_format.h"

namespace vekanim {

enum class ScanProblemKind : std::uint8_t {
    FramesExceedFile,         // value: frame records announced; they cannot fit in the bytes after the header
    RowsExceedFile,           // frame; value: rows announced; more than the bytes after its header
    HeightCut,                // frame; value: height word of a plain frame, cut to 8 bits by an earlier shadow frame
    RunPastWidth,             // frame, row, run; value: where the run ends (pixels from the row's start)
    IndexOutOfPalette,        // frame, row, run; value: the first palette index at or above the colour count
    BackgroundWithoutFrames,  // the background flag is set and the header counts no frames
    ReferencePastEnd,         // value: bytes of palette reference announced; more than the file holds after the length
    ReferenceTooLong,         // value: bytes of palette reference announced; more than ScanOptions::maxReference
};

struct ScanProblem {
    ScanProblemKind kind;
    std::uint32_t frame = 0;
    std::uint32_t row = 0;
    std::uint32_t run = 0;
    std::uint64_t value = 0;
};

struct ScanFrame {
    std::uint64_t offset = 0;  // of the frame record in the file
    FrameHeader header;        // as read (zeros where the file ended)
    bool background = false;   // the background frame (the last one of an extended header's flag)
};

struct ScanOptions {
    // Colours of the palette file; indices at or above are reported. All of
    // them (PalF::kLoadedColors) or more: no index is checked.
    std::uint32_t paletteColors = PalF::kLoadedColors;
    // Problems kept in the list; all are counted.
    std::size_t maxProblems = 1000;
    // Frame headers kept in the list; all are scanned and counted.
    std::size_t maxFrames = SIZE_MAX;
    // The longest palette reference read. A longer one names no file: the
    // scan reads this much of it and nothing after it (no frame count, no
    // frames, no trailing bytes), so that a length of gigabytes in a sparse
    // file costs nothing.
    std::uint64_t maxReference = UINT64_MAX;
};

struct VekScan {
    std::uint64_t fileSize = 0;
    bool extended = false;
    VekHeader header;               // fields the file does not hold are zero
    std::uint64_t framesOffset = 0;  // where the frame records begin
    std::uint32_t announced = 0;     // frame records announced, the background frame included
    std::uint32_t toRead = 0;        // of those, the ones a reader reads (see framesToRead)
    // Frames whose record starts inside the file, in file order (the first
    // ScanOptions::maxFrames of them); every later announced frame reads as
    // an empty record.
    std::vector<ScanFrame> frames;
    std::uint64_t framesHeld = 0;  // frames whose record starts inside the file
    std::uint64_t rows = 0;        // rows of those frames
    // Whether the file holds everything it announces; when not, the reader
    // ran out in frame `endFrame` (-1: in the file header), row `endRow`
    // (-1: in the frame header).
    bool complete = true;
    std::int64_t endFrame = -1;
    std::int64_t endRow = -1;
    std::uint64_t dataEnd = 0;  // where the announced data ends, or the file size
    std::uint64_t trailing = 0;  // bytes after the announced data
    std::uint64_t imageBytes = 0;      // RGBA bytes of every frame's image
    std::uint64_t maxFramePixels = 0;  // pixels of the largest frame
    std::vector<ScanProblem> problems;
    std::uint64_t problemCount = 0;
};

// Scans the file that `rd` reads from its start; the file holds `size` bytes.
VekScan scanVek(StreamReader& rd, std::uint64_t size, const ScanOptions& options = {});
// Scans the file bytes at `data`.
VekScan scanVek(const std::uint8_t* data, std::size_t size, const ScanOptions& options = {});

}  // namespace vekanim
