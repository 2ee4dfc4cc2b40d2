// Palette files: the search of the module for the file an animation names,
// and loading one as the module loads it, its messages handed back.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "animation/vekf.h"
#include "base/diagnostics.h"
#include "decode/palette_source.h"
#include "native_bindings/registration.h"
#include "native_bindings/source.h"
#include "palette/palf.h"

namespace vekanim::native {

namespace {

// A palette file as the module loads it: its colours as RGBA bytes (None
// when it does not load) and what the loader said.
struct LoadedPalette {
    py::typing::Optional<py::bytes> colors;
    py::typing::List<py::str> messages;
};

LoadedPalette loadPalette(const py::bytes& file) {
    const std::string path(file);
    PalF palette;
    std::string said;
    std::int32_t status = 0;
    {
        py::gil_scoped_release unlocked;
        MessageCollector loading;
        status = palette.load(path);
        said = std::move(loading.text());
    }
    LoadedPalette result{py::none(), py::reinterpret_borrow<py::typing::List<py::str>>(messageList(said))};
    if (status != 1) return result;
    std::string rgba;
    for (const PalF::Color& c : palette.colorList()) rgba += {static_cast<char>(c.r), static_cast<char>(c.g),
                                                              static_cast<char>(c.b), static_cast<char>(c.a)};
    result.colors = py::bytes(rgba);
    return result;
}

// The palette file that `reference` names for the animation `file_name`,
// searched as the module searches; None when none is found.
py::typing::Optional<py::bytes> findPalette(const py::bytes& fileName, const py::bytes& reference) {
    const std::filesystem::path found = VekF::resolvePalPath(std::filesystem::path(std::string(fileName)),
                                                             std::filesystem::path(referenceLocation(reference)));
    if (found.empty()) return py::none();
    return py::bytes(found.string());
}

}  // namespace

void registerPalette(py::module_& m) {
    py::class_<LoadedPalette>(m, "LoadedPalette", py::is_final(), "A palette file as the module loads it.")
        .def_property_readonly("colors", [](const LoadedPalette& p) { return p.colors; },
                               "RGBA bytes of its 256 colours; None when it does not load.")
        .def_property_readonly("messages", [](const LoadedPalette& p) { return p.messages; });
    m.def("find_palette", &findPalette, py::arg("file_name"), py::arg("reference"));
    m.def("load_palette", &loadPalette, py::arg("path"));
}

}  // namespace vekanim::native
