// vekanim_tools._core._native: the structural scan and the decoder into numpy
// arrays, over the same core as the vekanim module. The typed API is
// vekanim_tools.native; this layer only moves bytes and numbers, and hands
// back the messages of the core as values instead of printing them.
#include "native_bindings/registration.h"

PYBIND11_MODULE(_native, m) {
    using namespace vekanim::native;
    m.doc() = "Native scan and decoder of VEK animations for vekanim_tools.native (use that module).";
    registerScan(m);
    registerDecode(m);
    registerPalette(m);
    registerPngRows(m);
    registerPngDeflate(m);
}
