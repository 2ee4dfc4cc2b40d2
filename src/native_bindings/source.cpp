/*
 * Turns Python buffers, byte strings and loader messages into C++ values and back, and gives the
 * decoders one way to read from memory or a file. A Source settles on one of the two when built;
 * reader starts from the beginning, readAt from a chosen offset.
 */
#include "native_bindings/source.h"

#include <algorithm>
#include <stdexcept>

namespace vekanim::native {

py::buffer_info contiguousBytes(const py::buffer& data) {
    py::buffer_info info = data.request();
    // The dimension count is tested before strides[0], which exists only when there is a
    // dimension.
    if (info.itemsize != 1 || info.ndim != 1 || info.strides[0] != 1)
        throw py::type_error("expected a contiguous buffer of bytes");
    return info;
}

std::string optionalBytes(const py::object& value) {
    return value.is_none() ? std::string() : py::cast<std::string>(py::bytes(value));
}

py::list messageList(const std::string& text) {
    py::list lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Bytes that are not valid UTF-8 become lone surrogates instead of raising an error.
        PyObject* line = PyUnicode_DecodeUTF8(text.data() + at, static_cast<Py_ssize_t>(end - at), "surrogateescape");
        if (!line) throw py::error_already_set();
        lines.append(py::reinterpret_steal<py::str>(line));
        // Skips the newline: "a\n\nb\n" gives "a", "" and "b", with no empty last line.
        at = end + 1;
    }
    return lines;
}

Source::Source(const py::object& data, const std::string& fileName) {
    if (!data.is_none()) {
        info_ = contiguousBytes(py::reinterpret_borrow<py::buffer>(data));
        size_ = static_cast<std::uint64_t>(info_.size);
        return;
    }
    name_ = fileName;
    file_.open(fileName, std::ios::binary);
    if (!file_) throw std::runtime_error("cannot open " + fileName);
    file_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(file_.tellg());
}

StreamReader Source::reader() {
    if (info_.ptr) return StreamReader(static_cast<const std::uint8_t*>(info_.ptr), size_);
    // An earlier read may have left the end-of-file or fail flag set, which would stop later
    // reads.
    file_.clear();
    file_.seekg(0, std::ios::beg);
    return StreamReader(file_);
}

ReadAt Source::readAt() const {
    // Captures this, so the Source must outlive the returned function.
    return [this](std::uint64_t offset, const std::function<void(StreamReader&)>& read) {
        if (info_.ptr) {
            const std::uint64_t at = std::min(offset, size_);
            StreamReader rd(static_cast<const std::uint8_t*>(info_.ptr) + at, size_ - at);
            read(rd);
            return;
        }
        // Opened anew for each call, so calls do not disturb file_'s position.
        std::ifstream file(name_, std::ios::binary);
        if (!file) throw std::runtime_error("cannot open " + name_);
        file.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
        StreamReader rd(file);
        read(rd);
    };
}

}  // namespace vekanim::native
