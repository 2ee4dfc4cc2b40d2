// Load, save, load again: the second load gives the records of the first, or
// the save is refused with its message and writes nothing. A second save of
// the reloaded animation reproduces the first file byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <sstream>

#include "animation/vekf.h"
#include "fuzz_support.h"

using namespace vekanim;

namespace {

// The messages of save are the outcome here, so they are kept, not dropped.
std::ostringstream messages;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.rdbuf(messages.rdbuf());
    fuzz::limitMemory();
    fuzz::palettePath();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string dir = fuzz::scratchDir();
    const std::string in = dir + "/in.vek", out = dir + "/out.vek", again = dir + "/again.vek";
    const std::string pal = dir + "/pal/out.pal";
    fuzz::writeFile(in, data, size);
    ::unlink(out.c_str());
    ::unlink(again.c_str());
    ::mkdir((dir + "/pal").c_str(), 0755);

    VekF first;
    try {
        first.load(in, 0, fuzz::palettePath());
    } catch (const std::bad_alloc&) {
        return 0;
    }
    messages.str("");
    first.save(out, dir, pal);
    const std::vector<std::uint8_t> written = fuzz::readFile(out);
    if (::access(out.c_str(), F_OK) != 0) {
        FUZZ_CHECK(messages.str().rfind("ERROR: Cannot save animation " + out + ": ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(messages.str().empty());
    FUZZ_CHECK(fuzz::readFile(pal).size() == 4 + 4 * 256);

    VekF second;
    try {
        second.load(out, 0, pal);
    } catch (const std::bad_alloc&) {
        FUZZ_CHECK(false);  // the same records fitted when the input was read
    }
    const std::string diff = fuzz::difference(*first.data(), *second.data());
    if (!diff.empty()) {
        std::fprintf(stderr, "records differ after a round trip: %s\n", diff.c_str());
        std::abort();
    }

    second.save(again, dir, pal);
    FUZZ_CHECK(fuzz::readFile(again) == written);
    messages.str("");
    return 0;
}
