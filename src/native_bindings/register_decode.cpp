// The decoders into numpy arrays: a whole animation (a scan, then the
// frames) and single frames of bytes already scanned.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "animation/vekf.h"
#include "base/diagnostics.h"
#include "base/memory.h"
#include "decode/palette_source.h"
#include "decode/vek_decode.h"
#include "decode/vek_scan.h"
#include "native_bindings/image_arrays.h"
#include "native_bindings/registration.h"
#include "native_bindings/scan_result.h"
#include "native_bindings/source.h"
#include "palette/palf.h"

namespace vekanim::native {

namespace {

using Image = py::array_t<std::uint8_t>;
using Messages = py::typing::List<py::str>;

// What decode() gives: the scan that it decoded by, the images (None when
// the palette has no colours) and the messages of the palette loader and
// the rasteriser.
struct DecodeResult {
    std::shared_ptr<ScanResult> scan;
    py::typing::Optional<py::typing::List<Image>> images;
    Messages messages;
};

// One frame's palette indices, the pixels they cover and the messages.
struct FrameIndices {
    py::array_t<std::uint8_t> indices;
    py::array_t<bool> covered;
    Messages messages;
};

Messages asMessages(const std::string& text) { return py::reinterpret_borrow<Messages>(messageList(text)); }

// The 256 RGBA colours of a palette as decoding uses them: `colors` (1 to
// 256 RGBA entries, filled up as a loaded palette file is).
std::vector<PalF::Color> colorTable(const py::object& colors) {
    const std::string rgba = py::cast<std::string>(py::bytes(colors));
    if (rgba.empty() || rgba.size() % 4 != 0 || rgba.size() > 4 * PalF::kLoadedColors)
        throw py::value_error("colors: 1 to 256 RGBA entries");
    std::vector<PalF::Color> table;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        table.push_back(PalF::Color{static_cast<std::uint8_t>(rgba[i]), static_cast<std::uint8_t>(rgba[i + 1]),
                                    static_cast<std::uint8_t>(rgba[i + 2]), static_cast<std::uint8_t>(rgba[i + 3])});
    PalF::padToLoaded(table);
    return table;
}

// The palette file that `reference` names for the animation `fileName`,
// searched as the module searches; empty when none is found.
std::filesystem::path referencedPalette(const std::string& fileName, const std::string& reference) {
    return VekF::resolvePalPath(std::filesystem::path(fileName), std::filesystem::path(referenceLocation(reference)));
}

// Decodes `data` (bytes), or when it is None the file `file_name`, into new
// numpy arrays, reading the file twice: a scan, then the frames. Between the
// two, `accept` receives the scan (no problem listed, every frame header, a
// palette reference read up to `max_reference` bytes); it raises to refuse
// the file, or returns the palette file to load. The palette: `colors` (RGBA
// bytes, 1 to 256 colours, filled up as a loaded palette file is), else that
// file, else the file the animation names, searched from `file_name`'s
// folder. The frames are painted on `threads` threads (see paintFramesOn),
// 1: on this one, as they are read.
DecodeResult decode(const py::typing::Optional<py::buffer>& data, const py::typing::Optional<py::bytes>& fileName,
                    const py::typing::Optional<py::bytes>& colors,
                    const py::typing::Callable<py::typing::Optional<py::bytes>(ScanResult)>& accept,
                    std::uint64_t maxReference, std::size_t threads) {
    const std::string file = optionalBytes(fileName);
    Source in(data, file);
    std::vector<PalF::Color> table;
    if (!colors.is_none()) table = colorTable(colors);

    VekScan scanned;
    {
        py::gil_scoped_release unlocked;
        StreamReader rd = in.reader();
        scanned = scanVek(rd, in.size(), ScanOptions{PalF::kLoadedColors, 0, SIZE_MAX, maxReference});
    }
    DecodeResult result{scanResult(std::move(scanned)), py::none(), Messages()};
    const VekScan& s = *result.scan->scan;
    const std::string given = optionalBytes(accept(result.scan));
    std::string messages;
    {
        py::gil_scoped_release unlocked;
        requireFrameMemory(s.announced);
        if (colors.is_none()) {
            PalF palette;
            MessageCollector loading;
            if (!given.empty()) {
                loadGivenPalette(palette, given);
            } else {
                loadReferencedPalette(palette, referencedPalette(file, s.header.reference));
            }
            table = palette.colorList();
            messages = std::move(loading.text());
        }
        if (s.announced != 0 && !table.empty()) requireImageMemory(s);
    }
    if (s.announced != 0 && table.empty()) {
        result.messages = asMessages(messages);
        return result;
    }

    py::typing::List<Image> arrays;
    std::vector<std::uint8_t*> images(s.frames.size(), nullptr);
    std::vector<std::uint64_t> sizes;
    sizes.reserve(s.frames.size());
    for (const ScanFrame& f : s.frames) sizes.push_back(imageBytes(f.header));
    ImageBatch storage(sizes);
    {
        const ImageArrays onHugePages(&storage);
        for (std::size_t i = 0; i < s.announced; ++i) {
            const FrameHeader h = i < s.frames.size() ? s.frames[i].header : FrameHeader{};
            Image a({py::ssize_t{h.height}, py::ssize_t{h.width}, py::ssize_t{4}});
            if (i < images.size()) images[i] = a.mutable_data();
            arrays.append(std::move(a));
        }
    }
    {
        py::gil_scoped_release unlocked;
        const FrameRenderer renderer(table);
        if (threads > 1) {
            paintFramesOn(threads, in.readAt(), s, renderer, images, &messages);
        } else {
            StreamReader rd = in.reader();
            paintFrames(rd, s, renderer, images, &messages);
        }
    }
    result.images = std::move(arrays);
    result.messages = asMessages(messages);
    return result;
}

// The frame whose record starts at `offset` with the header fields given,
// as a scan of the same bytes found them.
ScanFrame frameAt(std::uint64_t offset, std::uint16_t width, std::uint16_t height, bool shadow) {
    ScanFrame frame;
    frame.offset = offset;
    frame.header.width = width;
    frame.header.height = height;
    frame.header.shadow = shadow;
    return frame;
}

// Decodes one frame of the file bytes `data` into a new array: the frame
// at `offset` (see frameAt), in the palette `colors`. The colours are
// filled up to all 256 indices, so no index lies outside them and the
// rasteriser has nothing to say.
Image decodeFrame(const py::buffer& data, std::uint64_t offset, std::uint16_t width, std::uint16_t height,
                  bool shadow, const py::bytes& colors) {
    const py::buffer_info in = contiguousBytes(data);
    const FrameRenderer renderer(colorTable(colors));
    const ScanFrame frame = frameAt(offset, width, height, shadow);
    requireMemory(rgbaBytes(width, height));
    Image image = [&] {
        const ImageArrays onHugePages;
        return Image({py::ssize_t{height}, py::ssize_t{width}, py::ssize_t{4}});
    }();
    std::uint8_t* pixels = image.mutable_data();
    std::string messages;
    {
        py::gil_scoped_release unlocked;
        paintFrame(static_cast<const std::uint8_t*>(in.ptr), static_cast<std::size_t>(in.size), frame, renderer,
                   pixels, &messages);
    }
    if (!messages.empty()) throw std::logic_error("a full palette gave a message: " + messages);
    return image;
}

// The palette indices of one frame of the file bytes `data` (the frame at
// `offset`, see frameAt) and the pixels they cover, as new (height, width)
// arrays: uint8 indices and bool coverage, True where decode_frame paints
// the pixel in a palette of `palette_colors` colours (index 0 in a shadow
// frame, whose covered pixels are opaque black); an index outside the
// palette stops its run with a message.
FrameIndices decodeFrameIndices(const py::buffer& data, std::uint64_t offset, std::uint16_t width,
                                std::uint16_t height, bool shadow, std::size_t paletteColors) {
    const py::buffer_info in = contiguousBytes(data);
    const ScanFrame frame = frameAt(offset, width, height, shadow);
    requireMemory(std::uint64_t{width} * height * 2);
    FrameIndices result{py::array_t<std::uint8_t>({py::ssize_t{height}, py::ssize_t{width}}),
                        py::array_t<bool>({py::ssize_t{height}, py::ssize_t{width}}), Messages()};
    static_assert(sizeof(bool) == 1, "coverage is written as bytes of 0 and 1");
    std::uint8_t* indexBytes = result.indices.mutable_data();
    std::uint8_t* coveredBytes = reinterpret_cast<std::uint8_t*>(result.covered.mutable_data());
    std::string messages;
    {
        py::gil_scoped_release unlocked;
        paintFrameIndices(static_cast<const std::uint8_t*>(in.ptr), static_cast<std::size_t>(in.size), frame,
                          paletteColors, indexBytes, coveredBytes, &messages);
    }
    result.messages = asMessages(messages);
    return result;
}

}  // namespace

void registerDecode(py::module_& m) {
    py::class_<DecodeResult>(m, "DecodeResult", py::is_final(), "The images of one animation and what was said.")
        .def_property_readonly("scan", [](const DecodeResult& r) { return r.scan; })
        .def_property_readonly("images", [](const DecodeResult& r) { return r.images; },
                               "One (height, width, 4) array per frame; None when the palette has no colours.")
        .def_property_readonly("messages", [](const DecodeResult& r) { return r.messages; });
    py::class_<FrameIndices>(m, "FrameIndices", py::is_final(), "One frame's palette indices and coverage.")
        .def_property_readonly("indices", [](const FrameIndices& r) { return r.indices; })
        .def_property_readonly("covered", [](const FrameIndices& r) { return r.covered; })
        .def_property_readonly("messages", [](const FrameIndices& r) { return r.messages; });

    m.def("decode", &decode, py::arg("data"), py::arg("file_name"), py::arg("colors"), py::arg("accept"),
          py::arg("max_reference") = UINT64_MAX, py::arg("threads") = 1);
    m.def("decode_frame", &decodeFrame, py::arg("data"), py::arg("offset"), py::arg("width"), py::arg("height"),
          py::arg("shadow"), py::arg("colors"));
    m.def("decode_frame_indices", &decodeFrameIndices, py::arg("data"), py::arg("offset"), py::arg("width"),
          py::arg("height"), py::arg("shadow"), py::arg("palette_colors") = PalF::kLoadedColors);
    // For tests: the pixel loop of the decoders of this module (see PaintLoop).
    m.def("_plain_paint_loop", [](bool plain) { choosePaintLoop(plain ? PaintLoop::Plain : PaintLoop::Fastest); },
          py::arg("plain"));
    m.def("_faster_paint_loop", &fasterPaintLoop);
}

}  // namespace vekanim::native
