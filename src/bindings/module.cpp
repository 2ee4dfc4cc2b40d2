/*
 * Defines the Python module vekanim: sets its docstring and version, then passes it to the four
 * registration functions in turn.
 */
#include <pybind11/pybind11.h>

#include "bindings/registration.h"

PYBIND11_MODULE(vekanim, m) {
    m.doc() = "VK1 animation graphics parser for Python";
    m.attr("__version__") = VEKANIM_VERSION;  // from pyproject.toml, through CMake
    vekanim::bindings::registerRecords(m);
    vekanim::bindings::registerRender(m);
    vekanim::bindings::registerPalette(m);
    vekanim::bindings::registerAnimation(m);
}
