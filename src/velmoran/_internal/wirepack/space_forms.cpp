// The dictionary form of gymnasium spaces: a `type` tag first, then the fields of the kind.
//
// Besides the fields every peer reads, the form carries what a rebuilt space would otherwise
// lose: the `start` and `dtype` of Discrete and MultiDiscrete. The decoder keeps the key
// order of Dict spaces, accepts a multi-dimensional MultiBinary, and admits only plain
// numeric or boolean dtype texts, so a peer cannot make it allocate beyond the bounds it sent.
// A space form of a few bytes can still declare billions of elements (a MultiBinary's `n`, long
// Box bounds that compress to nothing): `space_from_dict` counts them first and refuses a space
// past the trainer's bound (VELMORAN_MAX_SPACE_ELEMENTS) before it builds anything.
#include "wirepack.hpp"

#include <velmoran/spacefit.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <limits>

namespace velmoran::wirepack {

namespace {

constexpr const char *MAPPING_TAG = "dict";  // a plain dict of spaces
constexpr const char *UNSUPPORTED_SPACE = "Unsupported space type for the wire: ";
constexpr const char *UNKNOWN_TAG = "Unknown space type tag: ";

py::object spaces_attr(const char *name) { return py::reinterpret_borrow<py::object>(R().spaces).attr(name); }

bool is_instance(py::handle o, const char *space_class) {
    const int r = PyObject_IsInstance(o.ptr(), spaces_attr(space_class).ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

py::dict mapping_to_dict(py::handle mapping) {
    py::dict out;
    py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(mapping.ptr()));
    if (!items) {
        throw py::error_already_set();
    }
    for (py::handle pair : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        out[kv[0]] = space_to_dict_raw(kv[1]);
    }
    return out;
}

// (key, space) pairs: gymnasium's Dict keeps the order of a sequence of pairs, while it
// sorts the keys of a plain dict.
py::list pairs_from(py::handle mapping) {
    py::list pairs;
    py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(mapping.ptr()));
    if (!items) {
        throw py::error_already_set();
    }
    for (py::handle pair : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        pairs.append(py::make_tuple(kv[0], space_from_dict_raw(kv[1])));
    }
    return pairs;
}

bool tag_is(py::handle tag, const char *name) {
    const int r = PyObject_RichCompareBool(tag.ptr(), py::str(name).ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

py::object np_array(py::handle values, py::handle dtype) {
    return py::reinterpret_borrow<py::object>(R().np).attr("array")(values, py::arg("dtype") = dtype);
}

py::object integer_dtype(py::handle text, const char *what) {
    py::object dt = safe_dtype(text, what);
    const char kind = py::reinterpret_borrow<py::dtype>(dt).kind();
    if (kind != 'i' && kind != 'u') {
        wire_error(std::string(what) + " dtype must be an integer dtype, not '" + std::string(py::str(text)) + "'");
    }
    return dt;
}

py::object get_or(py::handle d, const char *key, py::object fallback) {
    PyObject *v = PyObject_GetItem(d.ptr(), py::str(key).ptr());
    if (v != nullptr) {
        return py::reinterpret_steal<py::object>(v);
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return fallback;
}

// The elements of the value that `values` (a space form's nested lists, or an array) spells:
// the product of its lengths down its first items.
unsigned long long elements_of_values(py::handle values) {
    if (PyObject_TypeCheck(values.ptr(), R().ndarray)) {
        return py::reinterpret_borrow<py::array>(values).size();
    }
    unsigned long long count = 1;
    py::handle level = values;
    for (int depth = 0; PyList_Check(level.ptr()) || PyTuple_Check(level.ptr()); ++depth) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(level.ptr());
        if (n == 0 || depth > MAX_NESTING) {
            return 0;
        }
        count = spacefit::saturating_mul(count, static_cast<unsigned long long>(n));
        level = PySequence_Fast_GET_ITEM(level.ptr(), 0);
    }
    return count;
}

// The product of a space form's counts (`n` of a MultiBinary, one integer or several).
unsigned long long product_of_counts(py::handle counts) {
    auto one = [](py::handle k) -> unsigned long long {
        if (!PyLong_Check(k.ptr())) {
            return 1;  // not a count: the space's own constructor refuses it
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
        if (overflow > 0) {
            return std::numeric_limits<unsigned long long>::max();
        }
        return overflow < 0 || v < 0 ? 0 : static_cast<unsigned long long>(v);
    };
    if (!PyList_Check(counts.ptr()) && !PyTuple_Check(counts.ptr())) {
        return one(counts);
    }
    unsigned long long product = 1;
    for (py::handle k : counts) {
        product = spacefit::saturating_mul(product, one(k));
    }
    return product;
}

// The elements a space form declares, counted without building anything. Forms that are not
// well made count what they can; the decoder refuses them afterwards.
unsigned long long declared_elements(py::handle d, int depth = 0) {
    if (!PyDict_Check(d.ptr()) || depth > MAX_NESTING) {
        return 0;
    }
    py::dict form = py::reinterpret_borrow<py::dict>(d);
    if (!form.contains("type")) {
        return 0;
    }
    py::object tag = form["type"];
    if (tag_is(tag, "Box")) {
        unsigned long long count = 0;
        for (const char *bound : {"low", "high"}) {
            if (form.contains(bound)) {
                count = std::max(count, elements_of_values(form[bound]));
            }
        }
        return count;
    }
    if (tag_is(tag, "MultiBinary")) {
        return form.contains("n") ? product_of_counts(form["n"]) : 0;
    }
    if (tag_is(tag, "MultiDiscrete")) {
        return form.contains("nvec") ? elements_of_values(form["nvec"]) : 0;
    }
    if (tag_is(tag, "Discrete")) {
        return 1;
    }
    if (!form.contains("spaces")) {
        return 0;
    }
    py::object parts = form["spaces"];
    if (PyDict_Check(parts.ptr())) {
        parts = py::reinterpret_borrow<py::dict>(parts).attr("values")();
    } else if (!PyList_Check(parts.ptr()) && !PyTuple_Check(parts.ptr())) {
        return 0;
    }
    unsigned long long count = 0;
    for (py::handle part : parts) {
        count = spacefit::saturating_add(count, declared_elements(part, depth + 1));
    }
    return count;
}

// The shape a Box's form declares, as a tuple of lengths; None when it names none that can be
// read (not a list of non-negative integers).
py::object declared_shape(py::handle form) {
    py::object shape = get_or(form, "shape", py::none());
    if (!PyList_Check(shape.ptr()) && !PyTuple_Check(shape.ptr())) {
        return py::none();
    }
    py::list dims;
    for (py::handle k : shape) {
        if (!PyLong_Check(k.ptr())) {
            return py::none();
        }
        const long long n = PyLong_AsLongLong(k.ptr());
        if (n < 0 || PyErr_Occurred()) {
            PyErr_Clear();
            return py::none();
        }
        dims.append(py::int_(n));
    }
    return py::tuple(dims);
}

// A Box's bounds in the declared shape, where the nested lists lost it: an axis of length zero
// leaves no list to tell the axes after it ((0, 3) travels as []). Only a shape with the same
// number of elements is taken; anything else leaves the bounds as they are.
py::object in_shape(py::object bounds, const py::object &shape) {
    if (shape.is_none() || py::tuple(bounds.attr("shape")).equal(shape)) {
        return bounds;
    }
    unsigned long long count = 1;
    for (py::handle n : shape) {
        count = spacefit::saturating_mul(count, n.cast<unsigned long long>());
    }
    return bounds.attr("size").cast<unsigned long long>() == count ? bounds.attr("reshape")(shape) : bounds;
}

}  // namespace

py::object space_to_dict_raw(py::handle space) {
    recursion_guard guard(" while converting a space");
    py::dict d;
    if (PyDict_Check(space.ptr())) {
        d["type"] = MAPPING_TAG;
        d["spaces"] = mapping_to_dict(space);
    } else if (is_instance(space, "Box")) {
        d["type"] = "Box";
        d["low"] = space.attr("low").attr("tolist")();
        d["high"] = space.attr("high").attr("tolist")();
        d["shape"] = space.attr("shape");
        d["dtype"] = py::str(space.attr("dtype"));
    } else if (is_instance(space, "Discrete")) {
        d["type"] = "Discrete";
        d["n"] = space.attr("n");
        d["start"] = space.attr("start");
        d["dtype"] = py::str(space.attr("dtype"));
    } else if (is_instance(space, "MultiDiscrete")) {
        d["type"] = "MultiDiscrete";
        d["nvec"] = space.attr("nvec").attr("tolist")();
        d["dtype"] = py::str(space.attr("dtype"));
        d["start"] = space.attr("start").attr("tolist")();
    } else if (is_instance(space, "MultiBinary")) {
        d["type"] = "MultiBinary";
        d["n"] = space.attr("n");
    } else if (is_instance(space, "Tuple")) {
        d["type"] = "Tuple";
        py::list subs;
        for (py::handle s : space.attr("spaces")) {
            subs.append(space_to_dict_raw(s));
        }
        d["spaces"] = subs;
    } else if (is_instance(space, "Dict")) {
        d["type"] = "Dict";
        d["spaces"] = mapping_to_dict(space.attr("spaces"));
    } else {
        const std::string message = UNSUPPORTED_SPACE + std::string(py::str(py::type::of(space)));
        PyErr_SetString(PyExc_NotImplementedError, message.c_str());
        throw py::error_already_set();
    }
    return d;
}

py::object space_from_dict_raw(py::handle d) {
    recursion_guard guard(" while converting a space");
    py::object tag = d["type"];
    if (tag_is(tag, "Box")) {
        py::object dt = safe_dtype(d["dtype"], "a Box space's");
        py::object shape = declared_shape(d);
        py::object low = in_shape(np_array(d["low"], dt), shape);
        py::object high = in_shape(np_array(d["high"], dt), shape);
        return spaces_attr("Box")(py::arg("low") = low, py::arg("high") = high, py::arg("dtype") = dt);
    }
    if (tag_is(tag, MAPPING_TAG) || tag_is(tag, "Dict")) {
        return spaces_attr("Dict")(pairs_from(d["spaces"]));
    }
    if (tag_is(tag, "Discrete")) {
        py::int_ n(d["n"]);
        py::int_ start(get_or(d, "start", py::int_(0)));
        py::object dtype_text = get_or(d, "dtype", py::none());
        if (dtype_text.is_none() || tag_is(dtype_text, "int64")) {
            return spaces_attr("Discrete")(n, py::arg("start") = start);
        }
        return spaces_attr("Discrete")(n, py::arg("start") = start,
                                       py::arg("dtype") = integer_dtype(dtype_text, "a Discrete space's"));
    }
    if (tag_is(tag, "MultiBinary")) {
        py::object n = d["n"];
        if (PyList_Check(n.ptr()) || PyTuple_Check(n.ptr()) || PyObject_TypeCheck(n.ptr(), R().ndarray)) {
            py::list dims;
            for (py::handle k : n) {
                dims.append(py::int_(py::reinterpret_borrow<py::object>(k)));
            }
            return spaces_attr("MultiBinary")(dims);
        }
        return spaces_attr("MultiBinary")(py::int_(n));
    }
    if (tag_is(tag, "MultiDiscrete")) {
        py::object dt = integer_dtype(get_or(d, "dtype", py::str("int64")), "a MultiDiscrete space's");
        py::object nvec = np_array(d["nvec"], dt);
        py::object start = get_or(d, "start", py::none());
        if (!start.is_none()) {
            start = np_array(start, dt);
        }
        return spaces_attr("MultiDiscrete")(nvec, py::arg("dtype") = dt, py::arg("start") = start);
    }
    if (tag_is(tag, "Tuple")) {
        py::list subs;
        for (py::handle s : d["spaces"]) {
            subs.append(space_from_dict_raw(s));
        }
        return spaces_attr("Tuple")(subs);
    }
    throw py::value_error(std::string(UNKNOWN_TAG) + std::string(py::str(tag)));
}

py::object space_to_dict(py::handle space) { return replace_nans_infs(space_to_dict_raw(space)); }

py::object space_from_dict(py::handle d) {
    const std::string refusal = spacefit::over_bound(declared_elements(d), "A space the simulator declared");
    if (!refusal.empty()) {
        wire_error(refusal);
    }
    return space_from_dict_raw(restore_nans_infs(d));
}

}  // namespace velmoran::wirepack
