/*
 * Exposes VekF to Python. The stl.h include converts the vector from get_frame_buffer into a list,
 * and a null result from load or data arrives as None.
 */
#include <pybind11/stl.h>

#include "animation/vekf.h"
#include "bindings/registration.h"

namespace py = pybind11;

namespace vekanim::bindings {

void registerAnimation(py::module_& m) {
    py::class_<VekF>(m, "VekF")
        .def(py::init<>())
        .def("load", &VekF::load, py::arg("file_name"), py::arg("color_profile") = 0, py::arg("io_pal") = "")
        .def("save", &VekF::save, py::arg("file_name"), py::arg("project_root"), py::arg("palette_path"))
        .def("data", &VekF::data)
        .def("get_frame_buffer", &VekF::getFrameBuffer);
}

}  // namespace vekanim::bindings
