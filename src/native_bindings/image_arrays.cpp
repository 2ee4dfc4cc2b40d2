// numpy's memory-handler API (NEP 49, numpy 1.22 on) is reached through its
// documented C API: the table of functions that import_array() takes from
// numpy's _ARRAY_API capsule, with the places of the functions given by
// numpy's own headers. _import_array() checks that the numpy imported is one
// whose table these headers describe (its ABI version, and a feature
// version at least NPY_TARGET_VERSION): an older or incompatible numpy is an
// ImportError with numpy's message, never a call through a wrong entry. It
// runs the first time arrays are made here, so that the scan needs no numpy.
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include "native_bindings/image_arrays.h"

#include <numpy/arrayobject.h>

#include <cstdlib>

namespace vekanim::native {

namespace py = pybind11;

namespace {

// The images' storage planned for the arrays being made in this thread.
thread_local ImageBatch* batch = nullptr;

void* allocateArray(void*, std::size_t size) {
    if (batch)
        if (void* image = batch->take(size)) return image;
    return allocateImage(size);
}

PyDataMem_Handler imageHandler = {
    "vekanim_image",
    1,
    {nullptr, allocateArray, [](void*, std::size_t n, std::size_t size) { return std::calloc(n, size); },
     [](void*, void* p, std::size_t size) { return resizeImage(p, size); },
     [](void*, void* p, std::size_t) { freeImage(p); }},
};

// The handler as numpy takes it, made once: kept for the life of the
// process, as the arrays refer to it.
PyObject* handlerCapsule() {
    static PyObject* const handler = [] {
        if (PyArray_API == nullptr && _import_array() < 0) throw py::error_already_set();
        return py::capsule(&imageHandler, "mem_handler").release().ptr();
    }();
    return handler;
}

}  // namespace

ImageArrays::ImageArrays(ImageBatch* images) {
    // First: it imports numpy's table, through which the call goes.
    PyObject* const handler = handlerCapsule();
    PyObject* old = PyDataMem_SetHandler(handler);
    if (!old) throw py::error_already_set();
    old_ = py::reinterpret_steal<py::object>(old);
    batch = images;
}

ImageArrays::~ImageArrays() {
    batch = nullptr;
    PyObject* back = PyDataMem_SetHandler(old_.ptr());
    if (back) {
        Py_DECREF(back);
    } else {
        PyErr_Clear();  // the handler stays ours: it serves numpy's requests as well
    }
}

}  // namespace vekanim::native
