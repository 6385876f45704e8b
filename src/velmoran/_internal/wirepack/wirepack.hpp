// Declarations of the `wirepack` module's own files, beside the codec core they build on.
#pragma once

#include <velmoran/wirecodec/wirecodec.hpp>

namespace velmoran::wirepack {

// ---- what Python sees ---------------------------------------------------------------------------

py::object py_default(py::handle obj);
py::object py_ext_hook(int code, py::handle data);
py::list slice_data(py::handle data, py::handle kind, py::handle ident);

py::object convert_ndarrays_to_nested_lists(py::handle obj);
py::object convert_nested_lists_to_ndarrays(py::handle obj, py::handle dtype);
py::object replace_nans_infs(py::handle obj);
py::object restore_nans_infs(py::handle obj);

py::object space_to_dict_raw(py::handle space);   // `_space_to_dict`
py::object space_from_dict_raw(py::handle d);     // `_space_from_dict`
py::object space_to_dict(py::handle space);
py::object space_from_dict(py::handle d);

// The records `WireDefaults` and `Timeouts`, and the coroutine function `swallow_exc`.
py::object make_wire_defaults();
py::object make_timeouts();
py::object make_swallow_exc();

}  // namespace velmoran::wirepack
