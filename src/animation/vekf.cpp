#include "animation/vekf.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <type_traits>

#include "decode/palette_source.h"
#include "decode/vek_format.h"
#include "model/diagnostics.h"
#include "model/memory.h"

namespace vekanim {
VekF::VekF() : animData(std::make_shared<VekData>()) {}

VekF::~VekF() { replaceFrames(*animData, {}); }

std::vector<VekFrameBufferObject> VekF::getFrameBuffer() const {
    std::vector<VekFrameBufferObject> copies;
    copies.reserve(frameBuffers.size());
    for (const VekFrameBufferObject& image : frameBuffers) copies.push_back(copyImage(image));
    return copies;
}

int VekF::hasMagic(std::istream& stream) {
    char buf[5] = {0, 0, 0, 0, 0};
    stream.read(buf, 4);
    const bool magic = stream.gcount() == 4 && std::strcmp(buf, kVekMagic) == 0;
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
    next.has_background = animData->has_background;
    VekHeader header;
    header.has_background = next.has_background;
    header.speed = next.info.speed;
    header.frame_count = next.info.frame_count;
    readHeader(rd, extended, header);
    next.has_background = header.has_background;
    next.info.speed = header.speed;
    const std::uint32_t refLength = header.ref_length;
    const std::string& ref = header.reference;
    next.info.frame_count = announcedFrames(header);
    requireFrameMemory(next.info.frame_count);

    auto palette = std::make_shared<PalF>(*animData->palette);
    palette->locationSize(refLength);
    palette->location(io_pal.empty() ? referenceLocation(ref) : io_pal);
    next.palette = palette;
    if (!io_pal.empty()) {
        loadGivenPalette(*palette, io_pal);
    } else {
        loadReferencedPalette(*palette, file_name, palette->location());
    }

    // Frames are rendered as soon as they are read, while their runs are
    // still in the cache. The outcome is that of rendering all frames
    // afterwards with VekFrameBuffer: the same images, the same messages in
    // the same order (held back until every frame is done, so that a load
    // refused for memory prints none of them), and the same refusal when all
    // images together would exceed physical memory. So that a file whose
    // images cannot fit makes the load fail before it has used much memory,
    // frames are rendered early only while their images stay below an
    // eighth of physical memory; the rest wait for the check of the total.
    next.frames.resize(next.info.frame_count);
    const std::vector<PalF::Color>& colors = palette->colorList();
    const bool paint = !next.frames.empty() && !colors.empty();
    std::optional<FrameRenderer> renderer;
    std::vector<VekFrameBufferObject> images;
    std::string messages;
    std::uint64_t renderedBytes = renderBytes(next.frames.size(), 0);
    if (paint) {
        requireMemory(renderedBytes);
        renderer.emplace(colors);
        images.reserve(next.frames.size());
    }
    const std::uint64_t earlyLimit = memoryLimit() / 8;
    bool early = paint;
    bool shadow = false;
    const std::uint32_t count = framesToRead(next.info.frame_count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const VekFrame& f = next.frames[i];
        readFrame(rd, shadow, next.frames[i]);
        if (!early) continue;
        const std::uint64_t total = addSaturate(renderedBytes, imageBytes(f));
        if (total > earlyLimit) {
            early = false;
            continue;
        }
        renderedBytes = total;
        images.push_back(renderer->render(f, &messages));
    }
    in.close();
    if (paint) {
        std::uint64_t total = renderedBytes;
        for (std::size_t k = images.size(); k < next.frames.size(); ++k)
            total = addSaturate(total, imageBytes(next.frames[k]));
        requireMemory(total);
        for (std::size_t k = images.size(); k < next.frames.size(); ++k)
            images.push_back(renderer->render(next.frames[k], &messages));
        if (!messages.empty()) std::cerr << messages << std::flush;
    } else if (!next.frames.empty()) {
        reportError("No palette data available!");
    }

    // Commit: the same VekData and PalF objects receive the new content.
    animData->info = next.info;
    animData->has_background = next.has_background;
    replaceFrames(*animData, std::move(next.frames));
    *animData->palette = *palette;
    frameBuffers = std::move(images);
    shadowMode = shadow;
    if (frameBuffers.empty()) return nullptr;
    return animData;
}

}  // namespace vekanim
