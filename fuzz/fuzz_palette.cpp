// The palette loader on arbitrary files: a count outside 1..256 is refused
// with the palette unchanged; any other file yields exactly its entries
// (missing bytes as zeros) in the channel order of the colour model, then
// opaque black up to 256; saving and loading again gives the same colours.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "palette/palf.h"

using vekanim::PalF;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceErrors();
    fuzz::limitMemory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::scratchPath("in.pal");
    fuzz::writeFile(path, data, size);

    const std::uint8_t b0 = size > 0 ? data[0] : 0;
    const std::uint8_t b1 = size > 1 ? data[1] : 0;
    const unsigned count = b0 | (b1 << 8);
    auto byteAt = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };

    for (int model : {0, 1}) {
        PalF pal;
        pal.colorModel(model);
        const std::vector<PalF::Color> before = {{1, 2, 3, 4}, {5, 6, 7, 8}};
        pal.colors(before);
        const int status = pal.load(path);
        if (count == 0 || count > 256) {
            FUZZ_CHECK(status == -2);
            FUZZ_CHECK(pal.colorList().size() == before.size());
            continue;
        }
        FUZZ_CHECK(status == 1);
        const auto& got = pal.colorList();
        FUZZ_CHECK(got.size() == 256);
        for (std::size_t i = 0; i < 256; ++i) {
            PalF::Color want{0, 0, 0, 255};
            if (i < count) {
                const std::size_t e = 4 + 4 * i;
                want = {byteAt(e), byteAt(e + 1), byteAt(e + 2), byteAt(e + 3)};
                if (model == 1) std::swap(want.r, want.b);
            }
            FUZZ_CHECK(got[i].r == want.r && got[i].g == want.g && got[i].b == want.b && got[i].a == want.a);
        }

        // Written with channels in R, G, B, A order whatever the model.
        const std::string saved = fuzz::scratchPath("saved.pal");
        pal.save(saved);
        FUZZ_CHECK(fuzz::readFile(saved) == pal.encode());
        PalF again;
        FUZZ_CHECK(again.load(saved) == 1);
        FUZZ_CHECK(fuzz::sameColors(pal, again));
    }
    return 0;
}
