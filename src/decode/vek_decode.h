// Decodes an animation file straight into images in memory that the caller
// provides, without records: the reader rules of VekF::load and the
// rasteriser rules of FrameRenderer, each image byte written once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/vek_scan.h"
#include "palette/palf.h"
#include "render/frame_buffer.h"

namespace vekanim {

// Refuses (std::bad_alloc), as VekF::load does before it allocates them, the
// images of the animation that `scan` describes with their records.
void requireImageMemory(const VekScan& scan);

// Paints the frames of the file bytes at `data` (described by `scan`, made
// from the same bytes) into `images`: images[i] receives the RGBA image of
// scan.frames[i], width * height * 4 bytes, every byte written (null for an
// empty image). Frames after scan.frames are empty images. Messages of the
// rasteriser are appended to `messages` as complete lines.
void paintFrames(const std::uint8_t* data, std::size_t size, const VekScan& scan, const FrameRenderer& renderer,
                 const std::vector<std::uint8_t*>& images, std::string* messages);

}  // namespace vekanim
