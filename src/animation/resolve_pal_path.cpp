#include <filesystem>

#include "animation/vekf.h"

namespace vekanim {

namespace fs = std::filesystem;

// Nearest directory first. fs::exists and fs::canonical throw on errors other
// than a missing entry (permission denied, a loop of links, a long name).
fs::path VekF::resolvePalPath(const fs::path& vek_path, const fs::path& pal_ref) {
    fs::path dir = vek_path.parent_path();
    while (!dir.empty()) {
        const fs::path candidate = dir / pal_ref;
        if (fs::exists(candidate)) return fs::canonical(candidate);
        const fs::path up = dir.parent_path();
        if (up == dir) break;
        dir = up;
    }
    return {};
}

}  // namespace vekanim
