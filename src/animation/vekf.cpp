#include "animation/vekf.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <type_traits>

#include "base/diagnostics.h"
#include "base/memory.h"
#include "decode/palette_source.h"
#include "decode/vek_format.h"

namespace vekanim {
namespace {

// Reads the header into `next`, which holds the values that a file too short
// to give them keeps, and refuses a frame count whose records cannot fit in
// memory. Returns the header with the palette reference.
VekHeader readAnimationHeader(StreamReader& rd, bool extended, VekData& next) {
    VekHeader header;
    header.has_background = next.has_background;
    header.speed = next.info.speed;
    header.frame_count = next.info.frame_count;
    readHeader(rd, extended, header);
    next.has_background = header.has_background;
    next.info.speed = header.speed;
    next.info.frame_count = announcedFrames(header);
    requireFrameMemory(next.info.frame_count);
    return header;
}

// A copy of `previous` that holds the reference (or `io_pal`) as its location
// and the colours of the palette file: `io_pal`, or else the file that the
// search from the animation's folder finds for the reference.
std::shared_ptr<PalF> loadPalette(const PalF& previous, const VekHeader& header, const std::string& file_name,
                                  const std::string& io_pal) {
    auto palette = std::make_shared<PalF>(previous);
    palette->locationSize(header.ref_length);
    palette->location(io_pal.empty() ? referenceLocation(header.reference) : io_pal);
    if (!io_pal.empty()) {
        loadGivenPalette(*palette, io_pal);
    } else {
        loadReferencedPalette(*palette, VekF::resolvePalPath(file_name, palette->location()));
    }
    return palette;
}

struct ReadFrames {
    std::vector<VekFrameBufferObject> images;
    bool shadowMode = false;
};

// Reads the frame records into `frames` (sized to the frame count) and
// renders them with `colors`; `file` is closed once its last record is read.
//
// Frames are rendered as soon as they are read, while their runs are still
// in the cache. The outcome is that of rendering all frames afterwards with
// VekFrameBuffer: the same images, the same messages in the same order (held
// back until every frame is done, so that a load refused for memory prints
// none of them), and the same refusal when all images together would exceed
// physical memory. So that a file whose images cannot fit makes the load
// fail before it has used much memory, frames are rendered early only while
// their images stay below an eighth of physical memory; the rest wait for the
// check of the total.
ReadFrames readAndRenderFrames(StreamReader& rd, std::ifstream& file, std::vector<VekFrame>& frames,
                               const std::vector<PalF::Color>& colors) {
    const bool paint = !frames.empty() && !colors.empty();
    std::optional<FrameRenderer> renderer;
    ReadFrames out;
    std::vector<VekFrameBufferObject>& images = out.images;
    std::string messages;
    std::uint64_t renderedBytes = renderBytes(frames.size(), 0);
    if (paint) {
        requireMemory(renderedBytes);
        renderer.emplace(colors);
        images.reserve(frames.size());
    }
    const std::uint64_t earlyLimit = memoryLimit() / 8;
    bool early = paint;
    const std::uint32_t records = framesToRead(static_cast<std::uint32_t>(frames.size()));
    for (std::uint32_t i = 0; i < records; ++i) {
        VekFrame& f = frames[i];
        readFrame(rd, out.shadowMode, f);
        if (!early) continue;
        const std::uint64_t total = addSaturate(renderedBytes, imageBytes(f));
        if (total > earlyLimit) {
            early = false;
            continue;
        }
        renderedBytes = total;
        images.push_back(renderer->render(f, &messages));
    }
    file.close();
    if (paint) {
        std::uint64_t total = renderedBytes;
        for (std::size_t k = images.size(); k < frames.size(); ++k) total = addSaturate(total, imageBytes(frames[k]));
        requireMemory(total);
        for (std::size_t k = images.size(); k < frames.size(); ++k) images.push_back(renderer->render(frames[k], &messages));
        if (!messages.empty()) std::cerr << messages << std::flush;
    } else if (!frames.empty()) {
        reportError("No palette data available!");
    }
    return out;
}

}  // namespace

VekF::VekF() : animData(std::make_shared<VekData>()) {}

VekF::~VekF() { replaceFrames(*animData, {}); }

std::vector<VekFrameBufferObject> VekF::getFrameBuffer() const {
    std::vector<VekFrameBufferObject> copies;
    copies.reserve(frameBuffers.size());
    for (const VekFrameBufferObject& image : frameBuffers) copies.push_back(copyImage(image));
    return copies;
}

int VekF::hasMagic(std::istream& stream) {
    std::uint8_t buf[kMagicBytes] = {};
    stream.read(reinterpret_cast<char*>(buf), kMagicBytes);
    const bool magic = startsWithMagic(buf, static_cast<std::size_t>(stream.gcount()));
    stream.clear();
    stream.seekg(0, std::ios::beg);
    return magic ? 1 : 0;
}

std::shared_ptr<VekData> VekF::load(std::string file_name, std::int32_t color_profile, std::string io_pal) {
    colorProfile = color_profile;
    std::ifstream in(file_name, std::ios::binary);
    if (!in) return nullptr;
    const bool extended = hasMagic(in) == 1;

    // Everything is read into new storage and committed only at the end, so
    // a load that throws (memory, file system) leaves the data as it was.
    StreamReader rd(in);
    VekData next;
    next.info = animData->info;
    // A plain header does not set the flag: it starts false, or as the
    // caller set it for this load.
    next.has_background = animData->backgroundSetByCaller && animData->has_background;
    const VekHeader header = readAnimationHeader(rd, extended, next);
    const std::shared_ptr<PalF> palette = loadPalette(*animData->palette, header, file_name, io_pal);
    next.frames.resize(next.info.frame_count);
    ReadFrames read = readAndRenderFrames(rd, in, next.frames, palette->colorList());

    // Commit: the same VekData and PalF objects receive the new content.
    animData->info = next.info;
    animData->has_background = next.has_background;
    animData->backgroundSetByCaller = false;
    replaceFrames(*animData, std::move(next.frames));
    *animData->palette = *palette;
    frameBuffers = std::move(read.images);
    shadowMode = read.shadowMode;
    if (frameBuffers.empty()) return nullptr;
    return animData;
}

}  // namespace vekanim
