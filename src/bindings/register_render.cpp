/*
 * Gives Python read access to rendered images and lets it build the frame buffer from a VekData.
 * Each read of an image's pixels copies them into a new bytes object, so Python holds no pointer
 * into the image's own storage.
 */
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
                // A new bytes object filled in one pass over pages made
                // present in bulk: large images are mostly page faults else.
                const std::size_t n = image.pixels.size();
                // A null source leaves the n bytes uninitialised, so the copy below has to fill
                // them before Python code sees the object.
                PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
                if (!raw) throw py::error_already_set();
                // Takes over the one reference that the call returned, without adding another.
                auto out = py::reinterpret_steal<py::bytes>(raw);
                copyToFresh(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw)), image.pixels.data(), n);
                return out;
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
