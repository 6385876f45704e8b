// The wire codec: packed messages (MessagePack, LZ4 frame, Base64 text), slices, array
// conversion with NaN and infinity markers, the dictionary form of spaces, the records of
// wire defaults and time-outs, and guarded awaiting.
#include "wirepack.hpp"

#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>

namespace py = pybind11;
namespace wp = velmoran::wirepack;

// init_refs gets the exception class and the ExtType class before any hook or function of the
// module can be called.
PYBIND11_MODULE(wirepack, m) {
    velmoran::aio::bind(m);
    velmoran::callable::bind(m);

    m.doc() = "The wire codec of velmoran's relay messages.";

    // What the module imports and keeps.
    m.attr("np") = py::module_::import("numpy");
    // Imported at load, so without gymnasium the module import itself fails.
    m.attr("spaces") = py::module_::import("gymnasium.spaces");

    // Errors and values of the wire format.
    py::object wire_error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "velmoran._internal.wirepack.WireFormatError",
        "A packed message from a peer is malformed: bad Base64, a corrupt or truncated LZ4 frame, "
        "truncated or trailing MessagePack data, or a size or nesting beyond the codec's limits.",
        PyExc_ValueError, nullptr));
    // PyErr_NewExceptionWithDoc returns null with a Python error set; reinterpret_steal takes
    // ownership of the new reference. As a subclass of ValueError it is also caught by handlers
    // for ValueError.
    if (!wire_error) {
        throw py::error_already_set();
    }
    m.attr("WireFormatError") = wire_error;
    // Passing module makes ExtType's __module__ name this module, which is where it is stored.
    py::object ext_type = py::module_::import("collections")
                              .attr("namedtuple")("ExtType", "code data", py::arg("module") = "velmoran._internal.wirepack");
    ext_type.attr("__doc__") = "A MessagePack extension value that the codec has no form for: its code and payload.";
    m.attr("ExtType") = ext_type;
    wp::init_refs(ext_type, wire_error);

    m.attr("ARRAY_EXT_CODE") = wp::ARRAY_EXT_CODE;
    m.attr("TYPED_ARRAY_EXT_CODE") = wp::TYPED_ARRAY_EXT_CODE;
    m.attr("MAX_UNPACKED_SIZE") = wp::MAX_UNPACKED_SIZE;
    m.attr("MAX_DECODED_SIZE") = wp::MAX_DECODED_SIZE;
    m.attr("MAX_NESTING") = wp::MAX_NESTING;
    m.attr("SLICE_SIZE") = wp::SLICE_SIZE;
    // The texts are built from data and size, so they do not rely on a closing null.
    m.attr("SLICE_SEP") = py::str(wp::SLICE_SEP.data(), wp::SLICE_SEP.size());
    m.attr("SLICE_DEFAULT_IDENT") = py::str(wp::SLICE_DEFAULT_IDENT.data(), wp::SLICE_DEFAULT_IDENT.size());
    // Borrowed: R() keeps its own reference, so the module attribute takes an extra one.
    m.attr("NAN_MARKER") = py::reinterpret_borrow<py::object>(wp::R().nan_marker);
    m.attr("POS_INF_MARKER") = py::reinterpret_borrow<py::object>(wp::R().pos_inf_marker);
    m.attr("NEG_INF_MARKER") = py::reinterpret_borrow<py::object>(wp::R().neg_inf_marker);
    m.attr("BOX_LOW_INF_TEXT") = py::str(wp::BOX_LOW_INF_TEXT.data(), wp::BOX_LOW_INF_TEXT.size());
    m.attr("BOX_HIGH_INF_TEXT") = py::str(wp::BOX_HIGH_INF_TEXT.data(), wp::BOX_HIGH_INF_TEXT.size());
    m.attr("NAN") = py::reinterpret_borrow<py::object>(wp::R().nan);
    m.attr("POS_INF") = py::reinterpret_borrow<py::object>(wp::R().pos_inf);
    m.attr("NEG_INF") = py::reinterpret_borrow<py::object>(wp::R().neg_inf);

    // Both records are built once, at import.
    m.attr("WireDefaults") = wp::make_wire_defaults();
    m.attr("Timeouts") = wp::make_timeouts();

    m.def("_default", &wp::py_default, py::arg("obj"), py::pos_only(),
          "Packing hook: an array's wire form, or a NumPy scalar's plain value; TypeError(type) otherwise.");
    m.def("_ext_hook", &wp::py_ext_hook, py::arg("code"), py::arg("data"),
          "Unpacking hook: the array of code 0 or of the typed code; an ExtType for any other code.");
    m.def(
        "_unsendable",
        [](py::handle obj) -> py::object {
            // Why a value cannot be packed, as a clause of a sentence; None when it can. Packs it
            // into a buffer that is thrown away: a check for the failure path, not the hot one.
            try {
                wp::byte_buffer scratch;
                // Runs the real packer, so its verdict matches what pack_request would do with the
                // same value.
                wp::pack_object(obj.ptr(), scratch);
                return py::none();
            } catch (py::error_already_set &e) {
                // A TypeError from packing carries the rejected type as its single argument, as
                // py_default raises it; when that type is int, the value is reported as an integer
                // outside the 64-bit range.
                if (e.matches(PyExc_TypeError)) {
                    py::object arg = e.value().attr("args");
                    py::object first = py::len(arg) == 1 ? py::object(arg[py::int_(0)]) : py::object(py::none());
                    if (first.is(py::handle(reinterpret_cast<PyObject *>(&PyLong_Type)))) {
                        return py::str("integers travel as 64-bit numbers (from -2**63 to 2**64 - 1)");
                    }
                    // tp_name when the argument is a type, else the error's whole text, since a
                    // TypeError may come from elsewhere with a message instead.
                    std::string type = PyType_Check(first.ptr())
                                           ? std::string(reinterpret_cast<PyTypeObject *>(first.ptr())->tp_name)
                                           : std::string(py::str(e.value()));
                    return py::str("a value of type '" + type +
                                   "' does not travel (numbers, booleans, texts, bytes, lists, tuples, dicts and "
                                   "NumPy arrays of numbers do)");
                }
                // These errors already hold a readable clause, so their text is returned
                // unchanged; any other error is raised again at 779.
                if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) || e.matches(PyExc_RecursionError)) {
                    return py::str(py::str(e.value()));
                }
                throw;
            }
        },
        py::arg("obj"), py::pos_only(), "Why a value cannot be packed (a text), or None when it can.");
    m.def("pack_request", &wp::pack_request, py::arg("obj"), py::pos_only(),
          "Packs a message into text: MessagePack, then LZ4 (frame format), then Base64.");
    m.def("unpack_response", &wp::unpack_response, py::arg("data"), py::pos_only(),
          "Unpacks a packed message (text or bytes) into the object it holds.");
    m.def("slice_data", &wp::slice_data, py::arg("data"), py::arg("kind"), py::arg("ident"),
          "Cuts packed text into slices 'ident|index|total|kind|piece' of at most SLICE_SIZE characters.");
    m.def("convert_nested_lists_to_ndarrays", &wp::convert_nested_lists_to_ndarrays, py::arg("obj"),
          py::arg("dtype") = py::none(), "Turns the lists inside a value into NumPy arrays of `dtype`.");
    m.def("convert_ndarrays_to_nested_lists", &wp::convert_ndarrays_to_nested_lists, py::arg("obj"),
          "Turns every NumPy array inside a value into nested lists.");
    m.def("replace_nans_infs", &wp::replace_nans_infs, py::arg("obj"),
          "Replaces NaN and infinite floats by their marker texts; other floats become plain floats.");
    m.def("restore_nans_infs", &wp::restore_nans_infs, py::arg("obj"),
          "Replaces the NaN and infinity marker texts by their floats.");
    // The underscore forms skip the NaN and infinity markers that space_to_dict and
    // space_from_dict add or read.
    m.def("_space_to_dict", &wp::space_to_dict_raw, py::arg("space"), "A space's dictionary form, without markers.");
    m.def("_space_from_dict", &wp::space_from_dict_raw, py::arg("d"), "The space of a dictionary form without markers.");
    m.def("space_to_dict", &wp::space_to_dict, py::arg("space"),
          "A space (or a dict of spaces) in its dictionary form, NaN and infinities as markers.");
    m.def("space_from_dict", &wp::space_from_dict, py::arg("d"), "The gymnasium space that a dictionary form describes.");
    // An async native function: swallow_exc must be awaited, and on an ordinary failure it returns
    // None after awaiting on_error.
    m.attr("swallow_exc") = wp::make_swallow_exc();
}
