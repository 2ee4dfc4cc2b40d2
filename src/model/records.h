// The records that hold one decoded animation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "palette/palf.h"

namespace vekanim {

struct VekPixelBlock {
    std::uint8_t offset = 0;       // transparent pixels before the run
    std::uint8_t color_count = 0;  // pixels covered by the run
    std::vector<std::uint8_t> colors;  // one palette index per pixel; empty in shadow frames
};

struct VekPixelSet {
    std::uint8_t block_count = 0;
    std::vector<VekPixelBlock> blocks;
};

struct VekFrame {
    std::uint32_t frame_size = 0;
    std::uint16_t height = 0;
    std::uint8_t is_shadow = 0;
    std::uint16_t width = 0;
    std::int16_t y_offset = 0;
    std::int16_t x_offset = 0;
    std::uint8_t unk1 = 0;
    std::uint8_t unk2 = 0;
    std::vector<VekPixelSet> pixel_sets;
};

struct VekInfo {
    std::uint32_t speed = 0;
    std::uint32_t frame_count = 0;
};

// Storage of frames that were replaced while something outside the core
// (a Python view) still pointed into them. It keeps the old frames, rows and
// runs alive, unchanged, until the last such holder lets go.
struct RetiredFrames {
    std::vector<VekFrame> frames;
};

// The anchor of one VekData; a copy of the data starts without one, since
// nothing outside points into the copy's frames yet.
struct FrameViewAnchor {
    std::shared_ptr<RetiredFrames> holder;
    FrameViewAnchor() = default;
    FrameViewAnchor(const FrameViewAnchor&) {}
    FrameViewAnchor& operator=(const FrameViewAnchor&) { return *this; }
};

struct VekData {
    VekInfo info;
    std::vector<VekFrame> frames;
    std::shared_ptr<PalF> palette = std::make_shared<PalF>();
    bool has_background = false;

    // Whether the caller assigned `has_background` (through the Python
    // property) since the last load that opened its file and completed: only
    // then does the next load start from its value rather than false. Set by the binding's
    // setter alone; a load that opens its file and completes clears it.
    bool backgroundSetByCaller = false;

    // Shared with every outside holder of pointers into `frames`; null while
    // there is none. See replaceFrames().
    FrameViewAnchor frameViews;
};

// Returns the anchor that a holder of pointers into `data.frames` (and the
// rows and runs below) keeps to make that storage outlive a replacement.
std::shared_ptr<RetiredFrames> frameViewAnchor(VekData& data);

// Replaces `data.frames` with `frames`. When holders of the anchor exist, the
// old storage moves into the anchor (element addresses do not change on a
// move) and lives as long as they do; otherwise it is freed at once.
void replaceFrames(VekData& data, std::vector<VekFrame> frames);

}  // namespace vekanim
