// Small Python-call helpers for code that takes apart what environments return.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velmoran::pyseq {

namespace py = pybind11;

// Unpacks `value` like `a, b, ... = value` with exactly `n` targets: any iterable is taken,
// and a different count raises the interpreter's own ValueError texts.
inline py::tuple unpack_exactly(const py::object &value, size_t n) {
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value.ptr()));
    if (!items) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error("cannot unpack non-iterable " +
                                 std::string(py::str(py::type::of(value).attr("__name__"))) + " object");
        }
        throw py::error_already_set();
    }
    if (items.size() > n) {
        throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (items.size() < n) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(items.size()) + ")");
    }
    return items;
}

}  // namespace velmoran::pyseq
