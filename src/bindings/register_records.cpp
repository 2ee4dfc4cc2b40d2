#include <pybind11/stl.h>

#include "bindings/registration.h"
#include "model/records.h"

namespace py = pybind11;

namespace vekanim::bindings {
namespace {

// A Python object that shares the anchor of a VekData's frame storage: views
// of frames hold one, so replacing the frames cannot free what they show.
py::capsule anchorCapsule(VekData& data) {
    auto* anchor = new std::shared_ptr<RetiredFrames>(frameViewAnchor(data));
    return py::capsule(anchor, [](void* p) { delete static_cast<std::shared_ptr<RetiredFrames>*>(p); });
}

// A new list of views into `items`, each keeping `owner` (and `anchor`,
// when given) alive. A view that exists already is listed as it is: it holds
// what it needs since it was made, and tying it again on every read would
// pile up ties for as long as it lives.
template <typename Item>
py::list viewList(std::vector<Item>& items, py::handle owner, py::handle anchor = py::handle()) {
    const py::detail::type_info* type = py::detail::get_type_info(typeid(Item));
    py::list out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto view = py::reinterpret_steal<py::object>(py::detail::find_registered_python_instance(&items[i], type));
        if (!view) {
            view = py::cast(&items[i], py::return_value_policy::reference_internal, owner);
            if (anchor) py::detail::keep_alive_impl(view, anchor);
        }
        out[i] = std::move(view);
    }
    return out;
}

}  // namespace

void registerRecords(py::module_& m) {
    constexpr auto internal = py::return_value_policy::reference_internal;

    py::class_<VekInfo>(m, "VekInfo")
        .def_readwrite("speed", &VekInfo::speed)
        .def_readwrite("frame_count", &VekInfo::frame_count);

    py::class_<VekData, std::shared_ptr<VekData>>(m, "VekData")
        .def_readonly("info", &VekData::info)
        .def_property_readonly(
            "frames",
            [](py::object self) {
                VekData& data = self.cast<VekData&>();
                if (data.frames.empty()) return py::list();
                return viewList(data.frames, self, anchorCapsule(data));
            },
            internal)
        .def_readonly("palette", &VekData::palette)
        .def_property(
            "has_background", [](const VekData& data) { return data.has_background; },
            // Marked even when the value does not change: the next load keeps it.
            [](VekData& data, bool value) {
                data.has_background = value;
                data.backgroundSetByCaller = true;
            });

    py::class_<VekFrame>(m, "VekFrame")
        .def_readwrite("frame_size", &VekFrame::frame_size)
        .def_readwrite("height", &VekFrame::height)
        .def_readwrite("is_shadow", &VekFrame::is_shadow)
        .def_readwrite("width", &VekFrame::width)
        .def_readwrite("y_offset", &VekFrame::y_offset)
        .def_readwrite("x_offset", &VekFrame::x_offset)
        .def_readwrite("unk1", &VekFrame::unk1)
        .def_readwrite("unk2", &VekFrame::unk2)
        .def_property_readonly(
            "pixel_sets", [](py::object self) { return viewList(self.cast<VekFrame&>().pixel_sets, self); }, internal);

    py::class_<VekPixelSet>(m, "VekPixelSet")
        .def_readwrite("block_count", &VekPixelSet::block_count)
        .def_property_readonly(
            "blocks", [](py::object self) { return viewList(self.cast<VekPixelSet&>().blocks, self); }, internal);

    py::class_<VekPixelBlock>(m, "VekPixelBlock")
        .def_readwrite("offset", &VekPixelBlock::offset)
        .def_readwrite("color_count", &VekPixelBlock::color_count)
        .def_readonly("colors", &VekPixelBlock::colors);
}

}  // namespace vekanim::bindings
