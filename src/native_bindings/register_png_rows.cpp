// PNG row filtering for the converter's encoder, at native speed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "native_bindings/registration.h"
#include "native_bindings/source.h"

namespace vekanim::native {

namespace {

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
                                        const py::typing::Optional<py::buffer>& above) {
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

}  // namespace

void registerPngRows(py::module_& m) {
    m.def("filter_png_rows", &filterPngRows, py::arg("pixels"), py::arg("above") = py::none());
}

}  // namespace vekanim::native
