// The readers of animation files on the same input: the records and images
// of VekF::load, the structural scan, the decoder into caller memory and
// the decoder of palette indices must agree: the same frames, the same
// pixels byte for byte, the same refusals for memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>

#include "animation/vekf.h"
#include "decode/palette_source.h"
#include "decode/vek_decode.h"
#include "decode/vek_scan.h"
#include "fuzz_support.h"

using namespace vekanim;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceErrors();
    fuzz::limitMemory();
    fuzz::palettePath();
    return 0;
}

namespace {

// The decoder's images, or false when it refuses for memory.
bool decode(const std::uint8_t* data, std::size_t size, const VekScan& scan, const PalF& palette,
            std::vector<std::vector<std::uint8_t>>& images) {
    try {
        requireFrameMemory(scan.announced);
        if (scan.announced == 0) return true;
        requireImageMemory(scan);
    } catch (const std::bad_alloc&) {
        return false;
    }
    images.resize(scan.announced);
    std::vector<std::uint8_t*> targets;
    for (std::size_t i = 0; i < scan.frames.size(); ++i) {
        const FrameHeader& h = scan.frames[i].header;
        // Filled with a pattern, so that a byte the decoder fails to write shows.
        images[i].assign(std::size_t{h.width} * h.height * 4, 0xA5);
        targets.push_back(images[i].empty() ? nullptr : images[i].data());
    }
    std::string messages;
    StreamReader rd(data, size);
    const FrameRenderer renderer(palette.colorList());
    paintFrames(rd, scan, renderer, targets, &messages);
    FUZZ_CHECK(messages.empty());  // a loaded palette covers every index
    // Painted on threads, each from its first frame's place: the same bytes.
    std::vector<std::vector<std::uint8_t>> again(scan.frames.size());
    std::vector<std::uint8_t*> againTargets;
    for (std::size_t i = 0; i < scan.frames.size(); ++i) {
        again[i].assign(images[i].size(), 0x5A);
        againTargets.push_back(again[i].empty() ? nullptr : again[i].data());
    }
    const ReadAt readAt = [data, size](std::uint64_t offset, const std::function<void(StreamReader&)>& read) {
        StreamReader at(data + offset, size - offset);
        read(at);
    };
    paintFramesOn(3, readAt, scan, renderer, againTargets, &messages);
    FUZZ_CHECK(messages.empty());
    for (std::size_t i = 0; i < scan.frames.size(); ++i) FUZZ_CHECK(again[i] == images[i]);
    return true;
}

// Each frame's palette indices and coverage, drawn in `palette`, are the
// frame's image as the RGBA decoder painted it.
void checkIndices(const std::uint8_t* data, std::size_t size, const VekScan& scan, const PalF& palette,
                  const std::vector<std::vector<std::uint8_t>>& images) {
    const std::vector<PalF::Color>& colors = palette.colorList();
    for (std::size_t i = 0; i < scan.frames.size(); ++i) {
        const FrameHeader& h = scan.frames[i].header;
        const std::size_t pixels = std::size_t{h.width} * h.height;
        std::vector<std::uint8_t> indices(pixels, 0xA5);
        std::vector<std::uint8_t> covered(pixels, 0xA5);
        std::string messages;
        paintFrameIndices(data, size, scan.frames[i], colors.size(), indices.data(), covered.data(), &messages);
        FUZZ_CHECK(messages.empty());
        for (std::size_t p = 0; p < pixels; ++p) {
            FUZZ_CHECK(covered[p] <= 1 && (!h.shadow || indices[p] == 0) && (covered[p] || indices[p] == 0));
            const PalF::Color c = !covered[p] ? PalF::Color{} : h.shadow ? PalF::Color{0, 0, 0, 255} : colors[indices[p]];
            const std::uint8_t* got = images[i].data() + 4 * p;
            FUZZ_CHECK(got[0] == c.r && got[1] == c.g && got[2] == c.b && got[3] == c.a);
        }
    }
}

void checkScan(const VekScan& scan, const VekData& anim, std::size_t size) {
    FUZZ_CHECK(scan.announced == anim.info.frame_count && anim.frames.size() == scan.announced);
    FUZZ_CHECK(scan.header.speed == anim.info.speed && scan.header.has_background == anim.has_background);
    FUZZ_CHECK(scan.header.ref_length == anim.palette->locationSize());
    // A reference longer than the file is the first finding, and only then.
    const std::uint64_t referenceAt = (scan.extended ? kExtendedHeaderPrefix : 0) + kReferenceOffset;
    const bool pastEnd = scan.header.ref_length > (size > referenceAt ? size - referenceAt : 0);
    FUZZ_CHECK(pastEnd == (!scan.problems.empty() && scan.problems[0].kind == ScanProblemKind::ReferencePastEnd));
    FUZZ_CHECK(scan.frames.size() <= anim.frames.size() && scan.frames.size() <= size / kFrameHeaderBytes + 1);
    std::uint64_t imageBytes = 0;
    std::uint64_t pastWidth = 0;
    for (std::size_t i = 0; i < anim.frames.size(); ++i) {
        const VekFrame& f = anim.frames[i];
        imageBytes += std::uint64_t{f.width} * f.height * 4;
        if (i >= scan.frames.size()) {
            FUZZ_CHECK(f.width == 0 && f.height == 0 && f.frame_size == 0 && f.pixel_sets.empty());
            continue;
        }
        const FrameHeader& h = scan.frames[i].header;
        FUZZ_CHECK(h.frame_size == f.frame_size && h.height == f.height && h.shadow == (f.is_shadow != 0) &&
                   h.width == f.width && h.y_offset == f.y_offset && h.x_offset == f.x_offset &&
                   h.unk1 == f.unk1 && h.unk2 == f.unk2);
        for (const VekPixelSet& row : f.pixel_sets) {
            std::uint64_t x = 0;
            for (const VekPixelBlock& run : row.blocks) {
                x += run.offset;
                if (run.color_count != 0 && x + run.color_count > f.width) ++pastWidth;
                x += run.color_count;
            }
        }
    }
    FUZZ_CHECK(scan.imageBytes == imageBytes && scan.framesHeld == scan.frames.size());
    std::uint64_t reported = 0;
    for (const ScanProblem& p : scan.problems) reported += p.kind == ScanProblemKind::RunPastWidth;
    FUZZ_CHECK(scan.problemCount < ScanOptions{}.maxProblems ? reported == pastWidth : reported <= pastWidth);
    FUZZ_CHECK(scan.dataEnd + scan.trailing == (scan.complete ? size : scan.dataEnd));
    FUZZ_CHECK(scan.dataEnd <= size && (scan.complete || scan.dataEnd == size));
}

// A scan bounded to references of `bound` bytes agrees with the unbounded
// `scan` where the reference fits; past the bound it holds the reference's
// first `bound` bytes and nothing after it: no frames, no trailing bytes,
// one finding.
void checkBoundedScan(const std::uint8_t* data, std::size_t size, const VekScan& scan, std::uint64_t bound) {
    ScanOptions options;
    options.maxReference = bound;
    const VekScan bounded = scanVek(data, size, options);
    FUZZ_CHECK(bounded.header.ref_length == scan.header.ref_length && bounded.header.speed == scan.header.speed);
    if (scan.header.ref_length <= bound) {
        FUZZ_CHECK(bounded.header.reference == scan.header.reference &&
                   bounded.header.frame_count == scan.header.frame_count);
        FUZZ_CHECK(bounded.frames.size() == scan.frames.size() && bounded.problemCount == scan.problemCount &&
                   bounded.dataEnd == scan.dataEnd && bounded.trailing == scan.trailing &&
                   bounded.complete == scan.complete && bounded.rows == scan.rows);
        return;
    }
    FUZZ_CHECK(bounded.header.reference.size() <= bound &&
               scan.header.reference.compare(0, bounded.header.reference.size(), bounded.header.reference) == 0);
    FUZZ_CHECK(bounded.frames.empty() && bounded.framesHeld == 0 && bounded.trailing == 0 && bounded.problemCount == 1);
    const bool pastEnd = !scan.problems.empty() && scan.problems[0].kind == ScanProblemKind::ReferencePastEnd;
    const ScanProblem& p = bounded.problems.at(0);
    FUZZ_CHECK(p.kind == (pastEnd ? ScanProblemKind::ReferencePastEnd : ScanProblemKind::ReferenceTooLong) &&
               p.value == scan.header.ref_length);
    FUZZ_CHECK(bounded.complete == !pastEnd && bounded.dataEnd <= size && (bounded.complete || bounded.dataEnd == size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::scratchPath("in.vek");
    fuzz::writeFile(path, data, size);

    const VekScan scan = scanVek(data, size);
    // The bound comes from the input too, so that both sides of it are reached.
    checkBoundedScan(data, size, scan, size == 0 ? 0 : data[size - 1]);
    PalF palette;
    loadGivenPalette(palette, fuzz::palettePath());
    std::vector<std::vector<std::uint8_t>> decoded;
    const bool fits = decode(data, size, scan, palette, decoded);

    VekF vek;
    try {
        vek.load(path, 0, fuzz::palettePath());
    } catch (const std::bad_alloc&) {
        FUZZ_CHECK(!fits);
        return 0;
    }
    FUZZ_CHECK(fits);
    checkScan(scan, *vek.data(), size);
    const std::vector<VekFrameBufferObject> images = vek.getFrameBuffer();
    FUZZ_CHECK(images.size() == (scan.announced == 0 ? 0 : decoded.size()));
    for (std::size_t i = 0; i < images.size(); ++i) FUZZ_CHECK(images[i].pixels == decoded[i]);
    if (!images.empty()) checkIndices(data, size, scan, palette, decoded);
    return 0;
}
