// Rewriting nested payloads: arrays to nested lists and back, and NaN and the infinities to
// marker texts and back. Lists, tuples and dicts (subclasses included) are rebuilt as new
// plain containers; every other leaf that is not converted comes back as the very object.
#include "wirepack.hpp"

#include <velmoran/pycall.hpp>
#include <velmoran/spacefit.hpp>

#include <cmath>

namespace velmoran::wirepack {

namespace {

// Rebuilds `o` if it is a list, tuple or dict, applying `leaf` to the elements (to the
// values of a dict); returns an empty object when `o` is not a container.
template <typename F>
py::object rebuild(py::handle o, F &&each) {
    PyObject *p = o.ptr();
    if (PyList_Check(p)) {
        py::list out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, i));
            out.append(each(item));
        }
        return out;
    }
    if (PyTuple_Check(p)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(p);
        py::tuple out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(out.ptr(), i, each(py::handle(PyTuple_GET_ITEM(p, i))).release().ptr());
        }
        return out;
    }
    if (PyDict_Check(p)) {
        py::dict out;
        if (PyDict_CheckExact(p)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(p, &pos, &k, &v)) {
                py::object key = py::reinterpret_borrow<py::object>(k);
                py::object value = py::reinterpret_borrow<py::object>(v);
                out[key] = each(value);
            }
            return out;
        }
        // A subclass (OrderedDict) keeps its order in its own `items()`.
        py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(p));
        if (!items) {
            throw py::error_already_set();
        }
        for (py::handle pair : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            out[kv[0]] = each(kv[1]);
        }
        return out;
    }
    return py::object();
}

using velmoran::spacefit::numeric_lists;

}  // namespace

py::object convert_ndarrays_to_nested_lists(py::handle obj) {
    recursion_guard guard(" while converting arrays to nested lists");
    if (PyObject_TypeCheck(obj.ptr(), R().ndarray)) {
        return obj.attr("tolist")();
    }
    py::object rebuilt = rebuild(obj, [](py::handle v) { return convert_ndarrays_to_nested_lists(v); });
    return rebuilt ? rebuilt : py::reinterpret_borrow<py::object>(obj);
}

py::object convert_nested_lists_to_ndarrays(py::handle obj, py::handle dtype) {
    recursion_guard guard(" while converting nested lists to arrays");
    PyObject *p = obj.ptr();
    if (PyObject_TypeCheck(p, R().ndarray) || !(PyList_Check(p) || PyTuple_Check(p) || PyDict_Check(p))) {
        return py::reinterpret_borrow<py::object>(obj);
    }
    if (PyDict_Check(p)) {
        // Values below a dict take the element type NumPy infers.
        return rebuild(obj, [](py::handle v) { return convert_nested_lists_to_ndarrays(v, py::none()); });
    }
    py::object array = py::reinterpret_borrow<py::object>(R().np).attr("array");
    // The common case of every step (observations, rewards, flags, actions): one call. A shape
    // or value NumPy refuses takes the element-by-element path below.
    if (PyList_Check(p) && numeric_lists(p)) {
        try {
            return array(obj, py::arg("dtype") = dtype);
        } catch (py::error_already_set &e) {
            if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))) {
                throw;
            }
        }
    }
    py::object converted = rebuild(obj, [&](py::handle v) { return convert_nested_lists_to_ndarrays(v, dtype); });
    if (PyTuple_Check(p)) {
        return converted;
    }
    try {
        return array(converted, py::arg("dtype") = dtype);
    } catch (py::error_already_set &e) {
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))) {
            throw;
        }
    }
    try {
        return array(converted);
    } catch (py::error_already_set &e) {
        if (!velmoran::pycall::is_ordinary(e)) {
            throw;
        }
    }
    return converted;
}

py::object replace_nans_infs(py::handle obj) {
    recursion_guard guard(" while replacing NaN and infinities");
    py::object rebuilt = rebuild(obj, [](py::handle v) { return replace_nans_infs(v); });
    if (rebuilt) {
        return rebuilt;
    }
    PyObject *p = obj.ptr();
    if (!PyFloat_Check(p) && !PyObject_TypeCheck(p, R().floating)) {
        return py::reinterpret_borrow<py::object>(obj);
    }
    const double d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (std::isnan(d)) {
        return py::reinterpret_borrow<py::object>(R().nan_marker);
    }
    if (std::isinf(d)) {
        return py::reinterpret_borrow<py::object>(d > 0 ? R().pos_inf_marker : R().neg_inf_marker);
    }
    if (PyFloat_CheckExact(p)) {
        return py::reinterpret_borrow<py::object>(obj);
    }
    return py::float_(d);
}

py::object restore_nans_infs(py::handle obj) {
    recursion_guard guard(" while restoring NaN and infinities");
    py::object rebuilt = rebuild(obj, [](py::handle v) { return restore_nans_infs(v); });
    if (rebuilt) {
        return rebuilt;
    }
    PyObject *p = obj.ptr();
    if (PyUnicode_Check(p)) {
        const refs &r = R();
        if (PyUnicode_Compare(p, r.nan_marker) == 0) {
            return py::reinterpret_borrow<py::object>(r.nan);
        }
        if (PyUnicode_Compare(p, r.pos_inf_marker) == 0) {
            return py::reinterpret_borrow<py::object>(r.pos_inf);
        }
        if (PyUnicode_Compare(p, r.neg_inf_marker) == 0) {
            return py::reinterpret_borrow<py::object>(r.neg_inf);
        }
    }
    return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace velmoran::wirepack
