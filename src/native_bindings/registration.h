// The parts of vekanim_tools._core._native, each registered by its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace vekanim::native {

// The structural scan and its result classes (register_scan.cpp).
void registerScan(pybind11::module_& m);
// The decoders into numpy arrays (register_decode.cpp).
void registerDecode(pybind11::module_& m);
// The palette search and loading (register_palette.cpp).
void registerPalette(pybind11::module_& m);
// PNG row filtering (register_png_rows.cpp).
void registerPngRows(pybind11::module_& m);
// Whole-buffer zlib streams (register_png_deflate.cpp).
void registerPngDeflate(pybind11::module_& m);

}  // namespace vekanim::native
