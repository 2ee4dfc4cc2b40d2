// Decodes an animation file straight into images in memory that the caller
// provides, without records: the reader rules of VekF::load and the
// rasteriser rules of FrameRenderer, each image byte written once.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/memory.h"
#include "decode/vek_scan.h"
#include "palette/palf.h"
#include "render/frame_buffer.h"

namespace vekanim {

// Refuses (std::bad_alloc), as VekF::load does before it allocates them, the
// images of the animation that `scan` describes with their records.
void requireImageMemory(const VekScan& scan);

// Paints the frames of the file that `rd` reads from its start (described
// by `scan`, made from the same file) into `images`: images[i] receives the
// RGBA image of scan.frames[i], width * height * 4 bytes, every byte written
// (null for an empty image). Frames after scan.frames are empty images.
// Messages of the rasteriser are appended to `messages` as complete lines.
// Throws FileChanged, having written no byte outside the images, when a
// frame's size differs from the scan's (the file changed in between).
void paintFrames(StreamReader& rd, const VekScan& scan, const FrameRenderer& renderer,
                 const std::vector<std::uint8_t*>& images, std::string* messages);

// Hands `read` a reader of the file from byte `offset` on, for use on the
// calling thread only; every thread that paints frames calls it once.
using ReadAt = std::function<void(std::uint64_t offset, const std::function<void(StreamReader&)>& read)>;

// Paints what paintFrames paints, with the same bytes and messages (in the
// order of the frames), on up to `threads` threads: this one and threads
// started for the call, each painting a run of consecutive frames from a
// reader that `readAt` gives it at the first one's record. The work waits
// for every thread; the first failure in frame order is rethrown.
void paintFramesOn(std::size_t threads, const ReadAt& readAt, const VekScan& scan, const FrameRenderer& renderer,
                   const std::vector<std::uint8_t*>& images, std::string* messages);

// Bytes of the RGBA image of a frame with header `h`.
inline std::uint64_t imageBytes(const FrameHeader& h) { return rgbaBytes(h.width, h.height); }

// Paints one frame into `image` (width * height * 4 bytes, every byte
// written; nothing for an empty frame): `frame` as the scan of the `size`
// bytes at `data` found it. The rows are read from the bytes after its
// header as the reader reads them in turn, so that a frame painted alone
// is the frame painted among the others.
void paintFrame(const std::uint8_t* data, std::size_t size, const ScanFrame& frame, const FrameRenderer& renderer,
                std::uint8_t* image, std::string* messages);

// The palette indices of one frame, as `frame` was found by the scan of the
// `size` bytes at `data`, read as paintFrame reads them: `indices` and
// `covered` (width * height bytes each, every byte written) receive, per
// pixel, the index and 1 where paintFrame paints the pixel (0 and 0 where
// it leaves it transparent). In a palette of `paletteColors` colours an
// index outside it stops its run, with the same message. A shadow frame's
// pixels carry index 0; covered ones are drawn opaque black.
void paintFrameIndices(const std::uint8_t* data, std::size_t size, const ScanFrame& frame, std::size_t paletteColors,
                       std::uint8_t* indices, std::uint8_t* covered, std::string* messages);

struct FileChanged : std::runtime_error {
    FileChanged() : std::runtime_error("the file changed while it was read") {}
};

}  // namespace vekanim
