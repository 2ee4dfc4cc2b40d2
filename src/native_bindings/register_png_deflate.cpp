// Whole-buffer zlib streams for the converter's PNG pictures, compressed
// with the interpreter let go: libdeflate where the build found it, zlib
// otherwise.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "native_bindings/registration.h"
#include "native_bindings/source.h"

#ifdef VEKANIM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace vekanim::native {

namespace {

#ifdef VEKANIM_HAVE_LIBDEFLATE
constexpr int kMostLevel = 12;
constexpr const char* kLibrary = "libdeflate " LIBDEFLATE_VERSION_STRING;

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A compressor per thread and level, made on first use: making one costs
// more than compressing a small frame.
libdeflate_compressor* compressorFor(int level) {
    // One slot for each level from 0 to kMostLevel, 13 in all, so the level must be checked before
    // it is used as an index here. Keeping the slots per thread stops two callers that run without
    // the interpreter lock from sharing one compressor's working state.
    thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> made[kMostLevel + 1];
    auto& c = made[level];
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    if (!c) throw std::bad_alloc();
    return c.get();
}

std::vector<std::uint8_t> zlibStream(const std::uint8_t* in, std::size_t n, int level) {
    libdeflate_compressor* c = compressorFor(level);
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c, n));
    // The buffer starts at the worst-case size and is cut to the bytes written. libdeflate returns
    // 0 when the output does not fit, which leaves the vector empty for the test below.
    out.resize(libdeflate_zlib_compress(c, in, n, out.data(), out.size()));
    if (out.empty()) throw std::runtime_error("libdeflate: the bound of the compressed size was too small");
    return out;
}
#else
constexpr int kMostLevel = Z_BEST_COMPRESSION;
constexpr const char* kLibrary = "zlib " ZLIB_VERSION;

std::vector<std::uint8_t> zlibStream(const std::uint8_t* in, std::size_t n, int level) {
    z_stream z{};
    // Window bits of 15 ask for the zlib wrapper and a 32 KiB window.
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(n)));
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    // The count is read before deflateEnd frees the stream state, and the status is tested only
    // after that, so the throw leaks nothing.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("zlib: the bound of the compressed size was too small");
    return out;
}
#endif

// `data` as one zlib stream at `level` (0 to DEFLATE_MOST_LEVEL).
py::bytes deflateZlib(const py::buffer& data, int level) {
    if (level < 0 || level > kMostLevel)
        throw py::value_error("compression level " + std::to_string(level) + " is not 0 to " +
                              std::to_string(kMostLevel));
    // Declared outside the unlocked block, so the buffer stays held while it is read and is let go
    // only once the interpreter lock is back.
    const py::buffer_info info = contiguousBytes(data);
    const auto* in = static_cast<const std::uint8_t*>(info.ptr);
    const auto n = static_cast<std::size_t>(info.size);
#ifndef VEKANIM_HAVE_LIBDEFLATE
    // zlibStream casts the size to zlib's 32-bit uInt, which would silently cut off a larger one.
    if (n > 0xFFFFFFFFu) throw py::value_error("zlib compresses at most 4 GiB at once");
#endif
    std::vector<std::uint8_t> out;
    {
        py::gil_scoped_release unlocked;
        out = zlibStream(in, n, level);
    }
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

void registerPngDeflate(py::module_& m) {
    m.def("deflate_zlib", &deflateZlib, py::arg("data"), py::arg("level"));
    m.attr("DEFLATE_LIBRARY") = kLibrary;
    m.attr("DEFLATE_MOST_LEVEL") = kMostLevel;
}

}  // namespace vekanim::native
