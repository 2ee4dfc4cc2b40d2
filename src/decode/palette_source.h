// Where the palette of an animation comes from, the same for every reader:
// a palette file given by the caller, or the file that the animation names,
// searched from the animation's folder upwards.
#pragma once

#include <string>

#include "palette/palf.h"

namespace vekanim {

// The palette reference as a location: up to its first zero byte.
std::string referenceLocation(const std::string& reference);

// Loads the palette file `io_pal` into `palette`; a path without a root
// directory is taken from the current working directory. Messages as
// PalF::load prints them; file-system errors throw.
void loadGivenPalette(PalF& palette, const std::string& io_pal);

// Loads into `palette` the file that `location` names, searched from the
// folder of the animation file `file_name` upwards (VekF::resolvePalPath);
// none found reaches PalF::load as an empty name, which reports it.
void loadReferencedPalette(PalF& palette, const std::string& file_name, const std::string& location);

}  // namespace vekanim
