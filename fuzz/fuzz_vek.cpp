// The animation reader and the rasteriser on arbitrary files: a load either
// raises std::bad_alloc with the data unchanged, or yields frame_count frames
// whose images match their frames.
#include <cstddef>
#include <cstdint>
#include <new>

#include "animation/vekf.h"
#include "fuzz_support.h"

using namespace vekanim;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceErrors();
    fuzz::limitMemory();
    fuzz::palettePath();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::scratchPath("in.vek");
    fuzz::writeFile(path, data, size);

    VekF vek;
    const std::shared_ptr<VekData> anim = vek.data();
    std::shared_ptr<VekData> result;
    try {
        result = vek.load(path, 0, fuzz::palettePath());
    } catch (const std::bad_alloc&) {
        FUZZ_CHECK(anim->frames.empty() && anim->info.frame_count == 0 && anim->palette->colorList().empty());
        FUZZ_CHECK(vek.getFrameBuffer().empty());
        return 0;
    }
    FUZZ_CHECK(anim->frames.size() == anim->info.frame_count);
    FUZZ_CHECK(anim->palette->colorList().size() == 256);

    const std::vector<VekFrameBufferObject> images = vek.getFrameBuffer();
    FUZZ_CHECK(images.size() == anim->frames.size());
    // Images beyond the memory limit must have been refused, not rendered.
    std::uint64_t imageBytes = 0;
    for (const VekFrameBufferObject& img : images) imageBytes += img.pixels.size();
    FUZZ_CHECK(imageBytes <= memoryLimit());
    FUZZ_CHECK((result != nullptr) == !images.empty());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const VekFrame& f = anim->frames[i];
        const VekFrameBufferObject& img = images[i];
        FUZZ_CHECK(img.width == f.width && img.height == f.height && img.channels == 4);
        FUZZ_CHECK(img.offset_x == f.x_offset && img.offset_y == f.y_offset);
        FUZZ_CHECK(img.pixels.size() == std::size_t{f.width} * f.height * 4);
        FUZZ_CHECK(f.pixel_sets.size() == f.height);
        if (f.is_shadow)  // shadow pixels are opaque black, all others untouched
            for (std::size_t p = 0; p < img.pixels.size(); p += 4)
                FUZZ_CHECK(img.pixels[p] == 0 && img.pixels[p + 1] == 0 && img.pixels[p + 2] == 0 &&
                           (img.pixels[p + 3] == 0 || img.pixels[p + 3] == 255));
    }

    // A second load over the same object refills it in place.
    try {
        vek.load(path, 0, fuzz::palettePath());
    } catch (const std::bad_alloc&) {
        FUZZ_CHECK(false);  // the first load of the same file fitted
    }
    FUZZ_CHECK(vek.data() == anim && anim->frames.size() == anim->info.frame_count);
    return 0;
}
