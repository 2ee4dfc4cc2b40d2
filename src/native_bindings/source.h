// What the bindings read from, and how they hand back the core's messages.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "decode/stream_reader.h"
#include "decode/vek_decode.h"

namespace vekanim::native {

namespace py = pybind11;

// The bytes of a buffer object, refused unless contiguous single bytes.
py::buffer_info contiguousBytes(const py::buffer& data);

// The bytes of `value` (bytes or None: empty).
std::string optionalBytes(const py::object& value);

// The message lines of the core (complete "ERROR: ..." lines, as the module
// prints them) as a list of str without their line ends; bytes that are not
// UTF-8 (a file name) are kept as surrogate escapes.
py::list messageList(const std::string& text);

// The file to read: bytes in a buffer object, held while they are read, or
// a file streamed from its path (read twice by the decoder, never whole).
class Source {
public:
    Source(const py::object& data, const std::string& fileName);
    std::uint64_t size() const { return size_; }
    // A reader from the start of the file.
    StreamReader reader();
    // Readers from any byte of the file, one per thread (see ReadAt): the
    // bytes in place, or the file opened again for each.
    ReadAt readAt() const;

private:
    py::buffer_info info_;
    std::string name_;
    std::ifstream file_;
    std::uint64_t size_ = 0;
};

}  // namespace vekanim::native
