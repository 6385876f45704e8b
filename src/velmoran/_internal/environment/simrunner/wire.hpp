// Conversions between the environments' values and what crosses the relay.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace velmoran::simrunner {

namespace py = pybind11;

// Nesting deeper than this is refused instead of recursing without bound (an info dictionary
// that contains itself would otherwise overflow the stack).
inline constexpr int kMaxDepth = 100;

struct wire_types {
    py::object ndarray;
    py::object generic;
};

inline const wire_types &numpy_types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<wire_types> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ np = py::module_::import("numpy");
            return wire_types{np.attr("ndarray"), np.attr("generic")};
        })
        .get_stored();
}

inline bool is_instance(py::handle value, const py::object &cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// Whether the codec carries the array with its dtype and shape: plain numeric and boolean
// elements. Arrays of texts, objects and the like travel as nested lists.
inline bool typed_on_wire(py::handle array) {
    const char kind = py::reinterpret_borrow<py::array>(array).dtype().kind();
    return std::string_view("biufc").find(kind) != std::string_view::npos;
}

// `value` as plain wire values: arrays of numbers and booleans stay arrays, which the codec
// carries with their dtype and shape from their buffers (an image observation costs a copy, not
// a Python number per pixel); other arrays become nested lists, NumPy scalars (booleans
// included) become the interpreter's own numbers, booleans and texts, containers are rebuilt;
// anything else is kept. Dictionary keys that are NumPy scalars become plain values too.
inline py::object to_wire(py::handle value, const wire_types &t, int depth = 0) {
    PyObject *o = value.ptr();
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
        PyBytes_CheckExact(o)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (depth > kMaxDepth) {
        throw py::value_error("an environment result nests deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (PyDict_Check(o)) {
        py::dict out;
        PyObject *k = nullptr;
        PyObject *v = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v)) {
            py::handle key(k);
            py::object wire_key = !PyUnicode_CheckExact(k) && is_instance(key, t.generic) ? key.attr("item")()
                                                                                           : py::reinterpret_borrow<py::object>(key);
            out[wire_key] = to_wire(v, t, depth + 1);
        }
        return out;
    }
    if (PyList_Check(o)) {
        Py_ssize_t n = PyList_GET_SIZE(o);
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            out[i] = to_wire(PyList_GET_ITEM(o, i), t, depth + 1);
        }
        return out;
    }
    if (PyTuple_Check(o)) {
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        py::tuple out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            out[i] = to_wire(PyTuple_GET_ITEM(o, i), t, depth + 1);
        }
        return out;
    }
    if (is_instance(value, t.ndarray)) {
        if (typed_on_wire(value)) {
            return py::reinterpret_borrow<py::object>(value);
        }
        py::object nested = value.attr("tolist")();
        // Object arrays hold arbitrary values: walk what tolist gave back.
        if (py::bool_(value.attr("dtype").attr("hasobject"))) {
            return to_wire(nested, t, depth + 1);
        }
        return nested;
    }
    if (is_instance(value, t.generic)) {
        return value.attr("item")();
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace velmoran::simrunner
