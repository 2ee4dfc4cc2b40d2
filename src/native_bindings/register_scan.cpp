/*
 * Runs the structural scan of an animation, from a buffer or a file, and exposes the outcome to
 * Python through read-only classes. The scan works without the interpreter lock; its VekScan is
 * then moved behind a shared pointer to const. Results and frame tables share that pointer, so a
 * table taken from a result stays valid after the result is gone, while headers are copied out.
 * Frame tables act as Python sequences that compare and hash by content, so the equality and the
 * hash have to agree on the fields they use.
 */
#include "native_bindings/scan_result.h"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "decode/stream_reader.h"
#include "native_bindings/registration.h"
#include "native_bindings/source.h"
#include "palette/palf.h"

namespace vekanim::native {

namespace {

// The header of a scan: the fields the file holds and the counts the reader
// derives from them.
struct ScanHeader {
    // The header property of ScanResult fills these fields by position, so their order must match
    // the braced list there. They are copies and do not keep the scan alive.
    bool extended = false;
    VekHeader header;
    std::uint32_t announced = 0;
    std::uint32_t toRead = 0;
    std::uint64_t framesOffset = 0;
};

// The key by which frames are compared: the values ScanFrame holds itself and those of its header.
// make_tuple copies them, so the key does not refer to the frame. A field left out here would be
// ignored when tables are compared.
auto fieldsOf(const ScanFrame& f) {
    const FrameHeader& h = f.header;
    return std::make_tuple(f.offset, h.frame_size, h.height_word, h.height, h.shadow, h.width, h.y_offset, h.x_offset,
                           h.unk1, h.unk2, f.background);
}

// Tables from separate scans can be equal, since their contents are compared and not their scan
// pointers. The sizes are tested first, so that an index into one table is valid in the other.
bool sameFrames(const FrameTable& a, const FrameTable& b) {
    if (a.frames().size() != b.frames().size()) return false;
    for (std::size_t i = 0; i < a.frames().size(); ++i)
        if (fieldsOf(a.frames()[i]) != fieldsOf(b.frames()[i])) return false;
    return true;
}

// Starts from the frame count and mixes in the offset and size of each frame. Both are part of
// fieldsOf, so equal tables hash alike, as Python's dicts and sets require. Tables that differ
// only in other fields collide, and sameFrames then tells them apart.
std::size_t hashFrames(const FrameTable& t) {
    std::size_t h = t.frames().size();
    // The size is shifted into the upper 32 bits, clear of offsets below 4 GiB: offset 16 and size
    // 2 give 0x200000010. The multiplication binds before the XOR, which makes the order of the
    // frames count.
    for (const ScanFrame& f : t.frames())
        h = h * 1000003u ^ std::hash<std::uint64_t>{}(f.offset ^ (std::uint64_t{f.header.frame_size} << 32));
    return h;
}

const ScanFrame& frameAt(const FrameTable& t, py::ssize_t i) {
    const auto n = static_cast<py::ssize_t>(t.frames().size());
    // Negative indices count from the end: with 5 frames, -1 becomes 4, while -6 becomes -1 and
    // throws. The IndexError is also what ends a Python for loop over the table, as the class
    // defines no __iter__.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw py::index_error("frame index out of range");
    return t.frames()[static_cast<std::size_t>(i)];
}

// Scans `data` (bytes), or when it is None the file `file_name`.
std::shared_ptr<ScanResult> scan(const py::typing::Optional<py::buffer>& data,
                                 const py::typing::Optional<py::bytes>& fileName, std::uint32_t paletteColors,
                                 std::size_t maxProblems, std::size_t maxFrames, std::uint64_t maxReference) {
    // Made while the interpreter lock is held, because it handles Python objects, and declared
    // outside the unlocked block, because the reader draws on its buffer or file until the scan
    // ends.
    Source in(data, optionalBytes(fileName));
    VekScan s;
    {
        py::gil_scoped_release unlocked;
        StreamReader rd = in.reader();
        s = scanVek(rd, in.size(), ScanOptions{paletteColors, maxProblems, maxFrames, maxReference});
    }
    return scanResult(std::move(s));
}

}  // namespace

// The scan is moved, not copied, and is const from here on, so that results and frame tables can
// share it without one changing what another sees.
std::shared_ptr<ScanResult> scanResult(VekScan&& s) {
    return std::make_shared<ScanResult>(ScanResult{std::make_shared<const VekScan>(std::move(s))});
}

void registerScan(py::module_& m) {
    py::class_<ScanHeader>(m, "ScanHeader", py::is_final(), "The header of a scanned file.")
        .def_property_readonly("extended", [](const ScanHeader& h) { return h.extended; })
        .def_property_readonly("has_background", [](const ScanHeader& h) { return h.header.has_background; })
        .def_property_readonly("speed", [](const ScanHeader& h) { return h.header.speed; })
        .def_property_readonly("ref_length", [](const ScanHeader& h) { return h.header.ref_length; })
        .def_property_readonly("reference", [](const ScanHeader& h) { return py::bytes(h.header.reference); })
        .def_property_readonly("frame_count", [](const ScanHeader& h) { return h.header.frame_count; })
        .def_property_readonly("announced", [](const ScanHeader& h) { return h.announced; },
                               "Frame records announced, the background frame included.")
        .def_property_readonly("to_read", [](const ScanHeader& h) { return h.toRead; },
                               "Of those, the ones a reader reads.")
        .def_property_readonly("frames_offset", [](const ScanHeader& h) { return h.framesOffset; },
                               "Where the frame records begin (the file's end when it ends before).");

    py::class_<ScanFrame>(m, "FrameRecord", py::is_final(), "One frame header with its place in the file.")
        .def_property_readonly("offset", [](const ScanFrame& f) { return f.offset; })
        .def_property_readonly("frame_size", [](const ScanFrame& f) { return f.header.frame_size; })
        .def_property_readonly("height_word", [](const ScanFrame& f) { return f.header.height_word; })
        .def_property_readonly("height", [](const ScanFrame& f) { return f.header.height; })
        .def_property_readonly("shadow", [](const ScanFrame& f) { return f.header.shadow; })
        .def_property_readonly("width", [](const ScanFrame& f) { return f.header.width; })
        .def_property_readonly("y_offset", [](const ScanFrame& f) { return f.header.y_offset; })
        .def_property_readonly("x_offset", [](const ScanFrame& f) { return f.header.x_offset; })
        .def_property_readonly("unk1", [](const ScanFrame& f) { return f.header.unk1; })
        .def_property_readonly("unk2", [](const ScanFrame& f) { return f.header.unk2; })
        .def_property_readonly("background", [](const ScanFrame& f) { return f.background; });

    py::class_<FrameTable>(m, "FrameTable", py::is_final(), "The frame headers of a scan, in file order.")
        .def("__len__", [](const FrameTable& t) { return t.frames().size(); })
        .def("__getitem__", &frameAt, py::arg("index"))
        .def(
            "__eq__",
            [](const FrameTable& a, const py::object& other) {
                // The type is tested first because the cast throws for a foreign object; comparing
                // with one gives False instead of an error.
                return py::isinstance<FrameTable>(other) && sameFrames(a, other.cast<const FrameTable&>());
            },
            py::arg("other"))
        .def("__hash__", &hashFrames);

    // The kind is handed over as a plain int, so its enum needs no registration of its own.
    py::class_<ScanProblem>(m, "ScanProblem", py::is_final(), "What a renderer would clip or refuse.")
        .def_property_readonly("kind", [](const ScanProblem& p) { return static_cast<int>(p.kind); })
        .def_property_readonly("frame", [](const ScanProblem& p) { return p.frame; })
        .def_property_readonly("row", [](const ScanProblem& p) { return p.row; })
        .def_property_readonly("run", [](const ScanProblem& p) { return p.run; })
        .def_property_readonly("value", [](const ScanProblem& p) { return p.value; });

    using Result = std::shared_ptr<ScanResult>;
    // The holder is a shared_ptr to match what scan returns. Each read of frames makes a new
    // FrameTable over the same scan, so two reads give distinct objects that still compare equal.
    py::class_<ScanResult, Result>(m, "ScanResult", py::is_final(), "The structure of one file.")
        .def_property_readonly("header",
                               [](const ScanResult& r) {
                                   const VekScan& s = *r.scan;
                                   return ScanHeader{s.extended, s.header, s.announced, s.toRead, s.framesOffset};
                               })
        .def_property_readonly("frames", [](const ScanResult& r) { return FrameTable{r.scan}; })
        .def_property_readonly("file_size", [](const ScanResult& r) { return r.scan->fileSize; })
        .def_property_readonly("complete", [](const ScanResult& r) { return r.scan->complete; })
        .def_property_readonly("end_frame", [](const ScanResult& r) { return r.scan->endFrame; },
                               "Where the file ran out: the frame (-1: in the file header).")
        .def_property_readonly("end_row", [](const ScanResult& r) { return r.scan->endRow; },
                               "... and row (-1: in the frame header).")
        .def_property_readonly("data_end", [](const ScanResult& r) { return r.scan->dataEnd; })
        .def_property_readonly("trailing", [](const ScanResult& r) { return r.scan->trailing; })
        .def_property_readonly("image_bytes", [](const ScanResult& r) { return r.scan->imageBytes; })
        .def_property_readonly("max_frame_pixels", [](const ScanResult& r) { return r.scan->maxFramePixels; })
        .def_property_readonly("problems", [](const ScanResult& r) { return r.scan->problems; })
        .def_property_readonly("problem_count", [](const ScanResult& r) { return r.scan->problemCount; })
        .def_property_readonly("frames_held", [](const ScanResult& r) { return r.scan->framesHeld; })
        .def_property_readonly("rows", [](const ScanResult& r) { return r.scan->rows; });

    // Registered after the classes, so that the generated signature can name ScanResult. Neither
    // data nor file_name has a default; when data is given, the name is not used. The frame and
    // reference limits default to the largest value of their types.
    m.def("scan", &scan, py::arg("data"), py::arg("file_name"), py::arg("palette_colors") = PalF::kLoadedColors,
          py::arg("max_problems") = 1000, py::arg("max_frames") = SIZE_MAX, py::arg("max_reference") = UINT64_MAX);
}

}  // namespace vekanim::native
