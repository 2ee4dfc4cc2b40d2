/*
 * Exposes the palette class and its colour entries to Python. The stl.h include converts colour
 * vectors to and from lists by copying, so editing a list returned by colors leaves the palette
 * unchanged until the list is passed back.
 */
#include <pybind11/stl.h>

#include "bindings/registration.h"
#include "palette/palf.h"

namespace py = pybind11;

namespace vekanim::bindings {

// PalFColor has no init, so Python cannot construct one and gets its colours from a palette. The
// shared_ptr holder of PalF lets Python and C++ own the same palette together.
void registerPalette(py::module_& m) {
    py::class_<PalF::Color>(m, "PalFColor")
        .def_readonly("r", &PalF::Color::r)
        .def_readonly("g", &PalF::Color::g)
        .def_readonly("b", &PalF::Color::b)
        .def_readonly("a", &PalF::Color::a);

    // Each accessor is an overload pair: the setter first, so a call without
    // an argument falls through to the getter.
    py::class_<PalF, std::shared_ptr<PalF>>(m, "PalF")
        .def(py::init<>())
        .def("location", py::overload_cast<std::string>(&PalF::location))
        .def("location", py::overload_cast<>(&PalF::location, py::const_))
        .def("location_size", py::overload_cast<std::uint32_t>(&PalF::locationSize))
        .def("location_size", py::overload_cast<>(&PalF::locationSize, py::const_))
        .def("color_model", py::overload_cast<std::int32_t>(&PalF::colorModel))
        .def("color_model", py::overload_cast<>(&PalF::colorModel, py::const_))
        .def("colors", py::overload_cast<const std::vector<PalF::Color>&>(&PalF::colors))
        .def("colors", py::overload_cast<>(&PalF::colors, py::const_))
        .def("get_color", &PalF::getColor)
        .def("load", &PalF::load)
        .def("save", &PalF::save);
}

}  // namespace vekanim::bindings
