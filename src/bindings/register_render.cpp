#include <pybind11/stl.h>

#include "bindings/registration.h"
#include "render/frame_buffer.h"

namespace py = pybind11;

namespace vekanim::bindings {

void registerRender(py::module_& m) {
    py::class_<VekFrameBufferObject>(m, "VekFrameBufferObject")
        .def_property_readonly(
            "pixels",
            [](const VekFrameBufferObject& image) {
                return py::bytes(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
            },
            py::return_value_policy::reference_internal)
        .def_readonly("width", &VekFrameBufferObject::width)
        .def_readonly("height", &VekFrameBufferObject::height)
        .def_readonly("offset_x", &VekFrameBufferObject::offset_x)
        .def_readonly("offset_y", &VekFrameBufferObject::offset_y)
        .def_readonly("channels", &VekFrameBufferObject::channels);

    py::class_<VekFrameBuffer>(m, "VekFrameBuffer")
        .def(py::init<const VekData&>())
        .def("get_buffer", &VekFrameBuffer::getBuffer);
}

}  // namespace vekanim::bindings
