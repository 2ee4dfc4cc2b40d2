// numpy arrays whose storage comes from the image allocator of the core
// (base/image_memory.h), so that the kernel can back them with huge pages.
#pragma once

#include <pybind11/pybind11.h>

#include "base/image_memory.h"

namespace vekanim::native {

// While alive, the arrays that numpy makes on this thread take their storage
// from the image allocator, from `images` in its order when given. numpy
// keeps the handler with each array and frees the array's storage through it:
// the arrays own their data as numpy's own do.
class ImageArrays {
public:
    explicit ImageArrays(ImageBatch* images = nullptr);
    ~ImageArrays();
    ImageArrays(const ImageArrays&) = delete;
    ImageArrays& operator=(const ImageArrays&) = delete;

private:
    pybind11::object old_;
};

}  // namespace vekanim::native
