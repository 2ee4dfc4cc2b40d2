/*
 * Turns a palette reference or path into the name handed to PalF::load.
 */
#include "decode/palette_source.h"

namespace vekanim {

namespace fs = std::filesystem;

// Without a zero byte, find gives npos and substr keeps the whole string.
std::string referenceLocation(const std::string& reference) { return reference.substr(0, reference.find('\0')); }

void loadGivenPalette(PalF& palette, const std::string& io_pal) {
    fs::path path(io_pal);
    if (!path.has_root_directory()) path = fs::current_path() / path;
    palette.load(path.string());
}

void loadReferencedPalette(PalF& palette, const fs::path& found) { palette.load(found.string()); }

}  // namespace vekanim
