// Where the palette of an animation comes from, the same for every reader:
// a palette file given by the caller, or the file that the animation names,
// found by the search of the animation's folder upwards (VekF::resolvePalPath)
// and handed in by the caller.
#pragma once

#include <filesystem>
#include <string>

#include "palette/palf.h"

namespace vekanim {

// The palette reference as a location: up to its first zero byte.
std::string referenceLocation(const std::string& reference);

// Loads the palette file `io_pal` into `palette`; a path without a root
// directory is taken from the current working directory. Messages as
// PalF::load prints them; file-system errors throw.
void loadGivenPalette(PalF& palette, const std::string& io_pal);

// Loads into `palette` the file that the search for the animation's
// reference found; none found (an empty path) reaches PalF::load as an empty
// name, which reports it.
void loadReferencedPalette(PalF& palette, const std::filesystem::path& found);

}  // namespace vekanim
