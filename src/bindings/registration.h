// Registration of the module's classes, one function per area, called by
// the module body in the fixed class order.
#pragma once

#include <pybind11/pybind11.h>

namespace vekanim::bindings {

void registerRecords(pybind11::module_& m);   // VekInfo, VekData, VekFrame, VekPixelSet, VekPixelBlock
void registerRender(pybind11::module_& m);    // VekFrameBufferObject, VekFrameBuffer
void registerPalette(pybind11::module_& m);   // PalFColor, PalF
void registerAnimation(pybind11::module_& m); // VekF

}  // namespace vekanim::bindings
