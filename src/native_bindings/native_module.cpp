// vekanim_tools._native: the structural scan and the decoder into numpy
// arrays, over the same core as the vekanim module. The typed API is
// vekanim_tools.native; this layer only moves bytes and numbers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <iostream>
#include <string>
#include <utility>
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

// The bytes of a buffer object, refused unless contiguous single bytes.
py::buffer_info contiguousBytes(const py::buffer& data) {
    py::buffer_info info = data.request();
    if (info.itemsize != 1 || info.ndim != 1 || info.strides[0] != 1)
        throw py::type_error("expected a contiguous buffer of bytes");
    return info;
}

// numpy's memory handler (its C API from version 1.22, a stable layout): the
// arrays that the decoders fill take their storage from allocateImage or an
// ImageBatch, so that the kernel can back them with huge pages. numpy keeps
// the handler with each array and frees the array's storage through it; the
// arrays own their data as numpy's own do.
struct NumpyAllocator {
    void* ctx;
    void* (*malloc)(void* ctx, std::size_t size);
    void* (*calloc)(void* ctx, std::size_t nelem, std::size_t elsize);
    void* (*realloc)(void* ctx, void* ptr, std::size_t newSize);
    void (*free)(void* ctx, void* ptr, std::size_t size);
};
struct NumpyMemHandler {
    char name[127];
    std::uint8_t version;
    NumpyAllocator allocator;
};

// The images' storage planned for the arrays being made in this thread.
thread_local ImageBatch* batch = nullptr;

void* allocateArray(void*, std::size_t size) {
    if (batch)
        if (void* image = batch->take(size)) return image;
    return allocateImage(size);
}

NumpyMemHandler imageHandler = {
    "vekanim_image",
    1,
    {nullptr, allocateArray, [](void*, std::size_t n, std::size_t size) { return std::calloc(n, size); },
     [](void*, void* p, std::size_t size) { return resizeImage(p, size); },
     [](void*, void* p, std::size_t) { freeImage(p); }},
};

// While alive, the arrays that numpy makes in this context take their
// storage from imageHandler, from `images` in its order when given; numpy
// before 1.22 makes them as usual.
class ImageArrays {
public:
    explicit ImageArrays(ImageBatch* images = nullptr) {
        using SetHandler = PyObject* (*)(PyObject*);
        static const SetHandler set = [] () -> SetHandler {
            constexpr int kFeatureVersion = 211, kSetHandler = 304, kFeatures122 = 0x0f;
            py::object api = py::detail::import_numpy_core_submodule("multiarray").attr("_ARRAY_API");
            void** table = static_cast<void**>(PyCapsule_GetPointer(api.ptr(), nullptr));
            if (!table) throw py::error_already_set();
            if (reinterpret_cast<unsigned (*)()>(table[kFeatureVersion])() < kFeatures122) return nullptr;
            return reinterpret_cast<SetHandler>(table[kSetHandler]);
        }();
        // Kept for the life of the process, as the arrays refer to it.
        static PyObject* const handler = py::capsule(&imageHandler, "mem_handler").release().ptr();
        set_ = set;
        if (!set_) return;
        PyObject* old = set_(handler);
        if (!old) throw py::error_already_set();
        old_ = py::reinterpret_steal<py::object>(old);
        batch = images;
    }
    ~ImageArrays() {
        batch = nullptr;
        if (!set_) return;
        PyObject* back = set_(old_.ptr());
        if (back) {
            Py_DECREF(back);
        } else {
            PyErr_Clear();  // the handler stays ours: it serves numpy's requests as well
        }
    }
    ImageArrays(const ImageArrays&) = delete;
    ImageArrays& operator=(const ImageArrays&) = delete;

private:
    PyObject* (*set_)(PyObject*) = nullptr;
    py::object old_;
};

// The file to read: bytes in a buffer object, held while they are read, or
// a file streamed from its path (read twice by the decoder, never whole).
class Source {
public:
    Source(const py::object& data, const std::string& fileName) {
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
    std::uint64_t size() const { return size_; }
    // A reader from the start of the file.
    StreamReader reader() {
        if (info_.ptr) return StreamReader(static_cast<const std::uint8_t*>(info_.ptr), size_);
        file_.clear();
        file_.seekg(0, std::ios::beg);
        return StreamReader(file_);
    }
    // Readers from any byte of the file, one per thread (see ReadAt): the
    // bytes in place, or the file opened again for each.
    ReadAt readAt() const {
        return [this](std::uint64_t offset, const std::function<void(StreamReader&)>& read) {
            if (info_.ptr) {
                const std::uint64_t at = std::min(offset, size_);
                StreamReader rd(static_cast<const std::uint8_t*>(info_.ptr) + at, size_ - at);
                read(rd);
                return;
            }
            std::ifstream file(name_, std::ios::binary);
            if (!file) throw std::runtime_error("cannot open " + name_);
            file.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
            StreamReader rd(file);
            read(rd);
        };
    }

private:
    py::buffer_info info_;
    std::string name_;
    std::ifstream file_;
    std::uint64_t size_ = 0;
};

// The palette file that the reference `reference` (as the file holds it)
// names for the animation `file_name`, searched as the module searches;
// empty when none is found.
std::filesystem::path referencedPalette(const std::string& file_name, const std::string& reference) {
    return VekF::resolvePalPath(std::filesystem::path(file_name), std::filesystem::path(referenceLocation(reference)));
}

py::tuple headerTuple(const VekScan& s) {
    return py::make_tuple(s.extended, s.header.has_background, s.header.speed, s.header.ref_length,
                          py::bytes(s.header.reference), s.header.frame_count, s.announced, s.toRead,
                          s.framesOffset);
}

py::bytes frameTable(const VekScan& s) {
    return py::bytes(reinterpret_cast<const char*>(s.frames.data()), s.frames.size() * sizeof(ScanFrame));
}

std::string optionalBytes(const py::object& value) {
    return value.is_none() ? std::string() : py::cast<std::string>(py::bytes(value));
}

// What scan() returns for `s`, its frame table made already.
py::tuple scanTuple(const VekScan& s, const py::bytes& table) {
    py::list problems;
    for (const ScanProblem& p : s.problems)
        problems.append(py::make_tuple(static_cast<int>(p.kind), p.frame, p.row, p.run, p.value));
    return py::make_tuple(headerTuple(s), table, s.fileSize, s.complete, s.endFrame, s.endRow, s.dataEnd,
                          s.trailing, s.imageBytes, s.maxFramePixels, problems, s.problemCount, s.framesHeld, s.rows);
}

// Scans `data` (bytes), or when it is None the file `file_name`.
py::tuple scan(const py::object& data, const py::object& fileName, std::uint32_t paletteColors,
               std::size_t maxProblems, std::size_t maxFrames, std::uint64_t maxReference) {
    Source in(data, optionalBytes(fileName));
    VekScan s;
    {
        py::gil_scoped_release unlocked;
        StreamReader rd = in.reader();
        s = scanVek(rd, in.size(), ScanOptions{paletteColors, maxProblems, maxFrames, maxReference});
    }
    return scanTuple(s, frameTable(s));
}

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

// Decodes `data` (bytes), or when it is None the file `file_name`, into new
// numpy arrays, reading the file twice: a scan, then the frames. Between the
// two, `accept` receives what scan() would return for the same file (no
// problem listed, every frame header, a palette reference read up to
// `max_reference` bytes); it raises to refuse the
// file, or returns the palette file to load. The palette: `colors` (RGBA
// bytes, 1 to 256 colours, filled up as a loaded palette file is), else that
// file, else the file the animation names, searched from `file_name`'s
// folder. The frames are painted on `threads` threads (see paintFramesOn),
// 1: on this one, as they are read. Returns (header, frame table, arrays),
// the arrays None when the palette has no colours.
py::tuple decode(const py::object& data, const py::object& fileName, const py::object& colors,
                 const py::function& accept, std::uint64_t maxReference, std::size_t threads) {
    const std::string file = optionalBytes(fileName);
    Source in(data, file);
    std::vector<PalF::Color> table;
    if (!colors.is_none()) table = colorTable(colors);

    VekScan s;
    {
        py::gil_scoped_release unlocked;
        StreamReader rd = in.reader();
        s = scanVek(rd, in.size(), ScanOptions{PalF::kLoadedColors, 0, SIZE_MAX, maxReference});
    }
    const py::bytes frames = frameTable(s);
    const std::string given = optionalBytes(accept(scanTuple(s, frames)));
    {
        py::gil_scoped_release unlocked;
        requireFrameMemory(s.announced);
        if (colors.is_none()) {
            PalF palette;
            if (!given.empty()) {
                loadGivenPalette(palette, given);
            } else {
                loadReferencedPalette(palette, referencedPalette(file, s.header.reference));
            }
            table = palette.colorList();
        }
        if (s.announced != 0 && !table.empty()) requireImageMemory(s);
    }
    if (s.announced != 0 && table.empty()) return py::make_tuple(headerTuple(s), frames, py::none());

    py::list arrays(s.announced);
    std::vector<std::uint8_t*> images(s.frames.size(), nullptr);
    std::vector<std::uint64_t> sizes;
    sizes.reserve(s.frames.size());
    for (const ScanFrame& f : s.frames) sizes.push_back(imageBytes(f.header));
    ImageBatch storage(sizes);
    const ImageArrays onHugePages(&storage);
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
        if (threads > 1) {
            paintFramesOn(threads, in.readAt(), s, renderer, images, &messages);
        } else {
            StreamReader rd = in.reader();
            paintFrames(rd, s, renderer, images, &messages);
        }
        if (!messages.empty()) std::cerr << messages << std::flush;
    }
    return py::make_tuple(headerTuple(s), frames, arrays);
}

// The colours of the palette file `path` as the module loads it (its
// messages printed), as RGBA bytes; None when it does not load.
py::object loadPalette(const std::string& path) {
    PalF palette;
    if (palette.load(path) != 1) return py::none();
    std::string rgba;
    for (const PalF::Color& c : palette.colorList()) rgba += {static_cast<char>(c.r), static_cast<char>(c.g),
                                                              static_cast<char>(c.b), static_cast<char>(c.a)};
    return py::bytes(rgba);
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
// at `offset` (see frameAt), in the palette `colors`.
py::array_t<std::uint8_t> decodeFrame(const py::buffer& data, std::uint64_t offset, std::uint16_t width,
                                      std::uint16_t height, bool shadow, const py::object& colors) {
    const py::buffer_info in = contiguousBytes(data);
    const FrameRenderer renderer(colorTable(colors));
    const ScanFrame frame = frameAt(offset, width, height, shadow);
    requireMemory(rgbaBytes(width, height));
    const ImageArrays onHugePages;
    py::array_t<std::uint8_t> image({py::ssize_t{height}, py::ssize_t{width}, py::ssize_t{4}});
    std::uint8_t* pixels = image.mutable_data();
    std::string messages;
    {
        py::gil_scoped_release unlocked;
        paintFrame(static_cast<const std::uint8_t*>(in.ptr), static_cast<std::size_t>(in.size), frame, renderer,
                   pixels, &messages);
        if (!messages.empty()) std::cerr << messages << std::flush;
    }
    return image;
}

// The palette indices of one frame of the file bytes `data` (the frame at
// `offset`, see frameAt) and the pixels they cover, as new (height, width)
// arrays: uint8 indices and bool coverage, True where decode_frame paints
// the pixel in a palette of `palette_colors` colours (index 0 in a shadow
// frame, whose covered pixels are opaque black).
py::tuple decodeFrameIndices(const py::buffer& data, std::uint64_t offset, std::uint16_t width, std::uint16_t height,
                             bool shadow, std::size_t paletteColors) {
    const py::buffer_info in = contiguousBytes(data);
    const ScanFrame frame = frameAt(offset, width, height, shadow);
    requireMemory(std::uint64_t{width} * height * 2);
    py::array_t<std::uint8_t> indices({py::ssize_t{height}, py::ssize_t{width}});
    py::array_t<bool> covered({py::ssize_t{height}, py::ssize_t{width}});
    static_assert(sizeof(bool) == 1, "coverage is written as bytes of 0 and 1");
    std::uint8_t* indexBytes = indices.mutable_data();
    std::uint8_t* coveredBytes = reinterpret_cast<std::uint8_t*>(covered.mutable_data());
    std::string messages;
    {
        py::gil_scoped_release unlocked;
        paintFrameIndices(static_cast<const std::uint8_t*>(in.ptr), static_cast<std::size_t>(in.size), frame,
                          paletteColors, indexBytes, coveredBytes, &messages);
        if (!messages.empty()) std::cerr << messages << std::flush;
    }
    return py::make_tuple(indices, covered);
}

// PNG row filtering, one row at a time, as Pillow's PNG encoder chooses
// filters by default: of None, Up, Sub and Paeth (tried in that order), the
// one whose bytes, read as signed, add up to the least absolute sum; a
// later filter must be strictly better to be chosen, and none is tried once
// a row sums to 0.
std::uint64_t signedSum(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int v = static_cast<std::int8_t>(bytes[i]);
        sum += static_cast<std::uint32_t>(v < 0 ? -v : v);
    }
    return sum;
}

void upFilter(const std::uint8_t* row, const std::uint8_t* above, std::size_t n, std::size_t, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
}

void subFilter(const std::uint8_t* row, const std::uint8_t*, std::size_t n, std::size_t bpp, std::uint8_t* out) {
    const std::size_t lead = std::min(bpp, n);
    std::memcpy(out, row, lead);
    for (std::size_t i = lead; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
}

void paethFilter(const std::uint8_t* row, const std::uint8_t* above, std::size_t n, std::size_t bpp,
                 std::uint8_t* out) {
    const std::size_t lead = std::min(bpp, n);
    for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
    for (std::size_t i = lead; i < n; ++i) {
        const int a = row[i - bpp], b = above[i], c = above[i - bpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        out[i] = static_cast<std::uint8_t>(row[i] - predicted);
    }
}

// Writes the filter type byte and the filtered bytes of `row` (n bytes,
// `bpp` a pixel) to `out` (n + 1 bytes); `above` is the row before it
// (zeros for the first); `scratch` holds n bytes.
void filterPngRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t n, std::size_t bpp,
                  std::uint8_t* out, std::uint8_t* scratch) {
    std::uint64_t best = signedSum(row, n);
    std::uint8_t chosen = 0;
    const std::uint8_t* bestBytes = row;
    std::uint8_t* trial = out + 1;
    using Filter = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);
    const std::pair<std::uint8_t, Filter> filters[] = {{2, upFilter}, {1, subFilter}, {4, paethFilter}};
    for (const auto& [type, filter] : filters) {
        if (best == 0) break;
        filter(row, above, n, bpp, trial);
        const std::uint64_t sum = signedSum(trial, n);
        if (sum < best) {
            best = sum;
            chosen = type;
            bestBytes = trial;
            trial = trial == out + 1 ? scratch : out + 1;
        }
    }
    if (bestBytes != out + 1) std::memcpy(out + 1, bestBytes, n);
    out[0] = chosen;
}

// The filtered rows of `pixels`, a C-contiguous (height, width, channels)
// uint8 array, as PNG image data before compression: a new (height,
// 1 + width * channels) array. `above` is the row before the first (the
// last row of the previous strip of the same picture), None for a
// picture's first rows.
py::array_t<std::uint8_t> filterPngRows(const py::array_t<std::uint8_t, py::array::c_style>& pixels,
                                        const py::object& above) {
    if (pixels.ndim() != 3) throw py::value_error("expected a (height, width, channels) array");
    const auto height = static_cast<std::size_t>(pixels.shape(0));
    const auto bpp = static_cast<std::size_t>(pixels.shape(2));
    const std::size_t n = static_cast<std::size_t>(pixels.shape(1)) * bpp;
    std::vector<std::uint8_t> zeros;
    const std::uint8_t* first = nullptr;
    if (above.is_none()) {
        zeros.assign(n, 0);
        first = zeros.data();
    } else {
        const py::buffer_info info = contiguousBytes(py::reinterpret_borrow<py::buffer>(above));
        if (static_cast<std::size_t>(info.size) != n) throw py::value_error("the row above is not one row long");
        first = static_cast<const std::uint8_t*>(info.ptr);
    }
    requireMemory(std::uint64_t{height} * (n + 1));
    py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(n + 1)});
    const std::uint8_t* in = pixels.data();
    std::uint8_t* filtered = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        std::vector<std::uint8_t> scratch(n);
        for (std::size_t y = 0; y < height; ++y)
            filterPngRow(in + y * n, y == 0 ? first : in + (y - 1) * n, n, bpp, filtered + y * (n + 1),
                         scratch.data());
    }
    return out;
}

// The palette file that `reference` names for the animation `file_name`,
// searched as the module searches; None when none is found.
py::object findPalette(const std::string& file_name, const std::string& reference) {
    const std::filesystem::path found = referencedPalette(file_name, reference);
    if (found.empty()) return py::none();
    return py::bytes(found.string());
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native scan and decoder of VEK animations for vekanim_tools.native (use that module).";
    m.def("scan", &scan, py::arg("data"), py::arg("file_name"), py::arg("palette_colors") = PalF::kLoadedColors,
          py::arg("max_problems") = 1000, py::arg("max_frames") = SIZE_MAX, py::arg("max_reference") = UINT64_MAX);
    m.def("decode", &decode, py::arg("data"), py::arg("file_name"), py::arg("colors"), py::arg("accept"),
          py::arg("max_reference") = UINT64_MAX, py::arg("threads") = 1);
    m.def("find_palette", &findPalette, py::arg("file_name"), py::arg("reference"));
    m.def("load_palette", &loadPalette, py::arg("path"));
    m.def("decode_frame", &decodeFrame, py::arg("data"), py::arg("offset"), py::arg("width"), py::arg("height"),
          py::arg("shadow"), py::arg("colors"));
    m.def("decode_frame_indices", &decodeFrameIndices, py::arg("data"), py::arg("offset"), py::arg("width"),
          py::arg("height"), py::arg("shadow"), py::arg("palette_colors") = PalF::kLoadedColors);
    // For tests: the pixel loop of the decoders of this module (see PaintLoop).
    m.def("_plain_paint_loop", [](bool plain) { choosePaintLoop(plain ? PaintLoop::Plain : PaintLoop::Fastest); },
          py::arg("plain"));
    m.def("_faster_paint_loop", &fasterPaintLoop);
    m.def("filter_png_rows", &filterPngRows, py::arg("pixels"), py::arg("above") = py::none());
}
