// vekanim_tools._native: the structural scan and the decoder into numpy
// arrays, over the same core as the vekanim module. The typed API is
// vekanim_tools.native; this layer only moves bytes and numbers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "animation/vekf.h"
#include "decode/palette_source.h"
#include "decode/vek_decode.h"
#include "decode/vek_scan.h"
#include "palette/palf.h"
#include "render/frame_buffer.h"

namespace py = pybind11;
using namespace vekanim;

namespace {

// Frame headers are handed over as one bytes object of ScanFrame records;
// vekanim_tools.native reads them with this layout.
static_assert(sizeof(ScanFrame) == 32 && offsetof(ScanFrame, header) == 8 &&
                  offsetof(ScanFrame, background) == 28,
              "the frame table layout of vekanim_tools.native");
static_assert(offsetof(FrameHeader, height_word) == 4 && offsetof(FrameHeader, height) == 6 &&
                  offsetof(FrameHeader, shadow) == 8 && offsetof(FrameHeader, width) == 10 &&
                  offsetof(FrameHeader, y_offset) == 12 && offsetof(FrameHeader, x_offset) == 14 &&
                  offsetof(FrameHeader, unk1) == 16 && offsetof(FrameHeader, unk2) == 17,
              "the frame table layout of vekanim_tools.native");

// The bytes of a buffer object, held while they are read.
struct Bytes {
    py::buffer_info info;
    explicit Bytes(const py::buffer& b) : info(b.request()) {
        if (info.itemsize != 1 || info.ndim != 1 || info.strides[0] != 1)
            throw py::type_error("expected a contiguous buffer of bytes");
    }
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(info.ptr); }
    std::size_t size() const { return static_cast<std::size_t>(info.size); }
};

py::tuple headerTuple(const VekScan& s) {
    return py::make_tuple(s.extended, s.header.has_background, s.header.speed, s.header.ref_length,
                          py::bytes(s.header.reference), s.header.frame_count, s.announced, s.toRead,
                          s.framesOffset);
}

py::bytes frameTable(const VekScan& s) {
    return py::bytes(reinterpret_cast<const char*>(s.frames.data()), s.frames.size() * sizeof(ScanFrame));
}

py::tuple scan(const py::buffer& source, std::uint32_t paletteColors, std::size_t maxProblems) {
    const Bytes in(source);
    VekScan s;
    {
        py::gil_scoped_release unlocked;
        s = scanVek(in.data(), in.size(), ScanOptions{paletteColors, maxProblems});
    }
    py::list problems;
    for (const ScanProblem& p : s.problems)
        problems.append(py::make_tuple(static_cast<int>(p.kind), p.frame, p.row, p.run, p.value));
    return py::make_tuple(headerTuple(s), frameTable(s), s.fileSize, s.complete, s.endFrame, s.endRow, s.dataEnd,
                          s.trailing, s.imageBytes, s.maxFramePixels, problems, s.problemCount);
}

// Decodes into new numpy arrays. The palette: `colors` (RGBA bytes, 1 to 256
// colours, filled up as a loaded palette file is), else the file
// `palette_file`, else the file the animation names, searched from
// `file_name`'s folder. Returns (header, frame table, arrays), the arrays
// None when the palette has no colours.
py::tuple decode(const py::buffer& source, const py::object& fileName, const py::object& paletteFile,
                 const py::object& colors) {
    const Bytes in(source);
    std::vector<PalF::Color> table;
    if (!colors.is_none()) {
        const std::string rgba = py::cast<std::string>(py::bytes(colors));
        if (rgba.empty() || rgba.size() % 4 != 0 || rgba.size() > 4 * PalF::kLoadedColors)
            throw py::value_error("colors: 1 to 256 RGBA entries");
        for (std::size_t i = 0; i < rgba.size(); i += 4)
            table.push_back(PalF::Color{static_cast<std::uint8_t>(rgba[i]), static_cast<std::uint8_t>(rgba[i + 1]),
                                        static_cast<std::uint8_t>(rgba[i + 2]),
                                        static_cast<std::uint8_t>(rgba[i + 3])});
        PalF::padToLoaded(table);
    }
    const std::string file = fileName.is_none() ? std::string() : py::cast<std::string>(py::bytes(fileName));
    const std::string given = paletteFile.is_none() ? std::string() : py::cast<std::string>(py::bytes(paletteFile));

    VekScan s;
    {
        py::gil_scoped_release unlocked;
        s = scanVek(in.data(), in.size(), ScanOptions{256, 0});
        requireFrameMemory(s.announced);
        if (colors.is_none()) {
            PalF palette;
            if (!given.empty()) {
                loadGivenPalette(palette, given);
            } else {
                loadReferencedPalette(palette, file, referenceLocation(s.header.reference));
            }
            table = palette.colorList();
        }
        if (s.announced != 0 && !table.empty()) requireImageMemory(s);
    }
    if (s.announced != 0 && table.empty()) return py::make_tuple(headerTuple(s), frameTable(s), py::none());

    py::list arrays(s.announced);
    std::vector<std::uint8_t*> images(s.frames.size(), nullptr);
    for (std::size_t i = 0; i < s.announced; ++i) {
        const FrameHeader h = i < s.frames.size() ? s.frames[i].header : FrameHeader{};
        py::array_t<std::uint8_t> a({py::ssize_t{h.height}, py::ssize_t{h.width}, py::ssize_t{4}});
        if (i < images.size()) images[i] = a.mutable_data();
        arrays[i] = std::move(a);
    }
    std::string messages;
    {
        py::gil_scoped_release unlocked;
        const FrameRenderer renderer(table);
        paintFrames(in.data(), in.size(), s, renderer, images, &messages);
        if (!messages.empty()) std::cerr << messages << std::flush;
    }
    return py::make_tuple(headerTuple(s), frameTable(s), arrays);
}

// The palette file that `reference` names for the animation `file_name`,
// searched as the module searches; None when none is found.
py::object findPalette(const std::string& file_name, const std::string& reference) {
    const std::filesystem::path found =
        VekF::resolvePalPath(std::filesystem::path(file_name), std::filesystem::path(referenceLocation(reference)));
    if (found.empty()) return py::none();
    return py::bytes(found.string());
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native scan and decoder of VEK animations for vekanim_tools.native (use that module).";
    m.def("scan", &scan, py::arg("data"), py::arg("palette_colors") = 256, py::arg("max_problems") = 1000);
    m.def("decode", &decode, py::arg("data"), py::arg("file_name"), py::arg("palette_file"), py::arg("colors"));
    m.def("find_palette", &findPalette, py::arg("file_name"), py::arg("reference"));
}
