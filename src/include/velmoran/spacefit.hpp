// What a trainer accepts from a simulator as the values of a declared space.
//
// A space's layout is read once (`layout_of`): per leaf its NumPy dtype and shape, per Tuple or
// Dict its parts. `fit` then takes a value as it came off the wire (nested lists, numbers, the
// codec's arrays) and returns what the same environment made locally returns: arrays of the
// space's dtype and shape, `Discrete` values as NumPy integer scalars of the space's dtype,
// tuples for `Tuple`, dicts for `Dict` (in the order the simulator sent their keys). Numbers are
// cast to the space's dtype, as gymnasium's own spaces cast them; a value whose shape or
// structure does not fit, or that is not numbers at all, throws `misfit`, which names where in
// the value it lies. Values outside the space's bounds pass: gymnasium does not check them
// either.
//
// The flags and rewards of a result are checked here too (`flag`, `reward`), and so is the
// size of a declared space (`check_elements`): a space of a few bytes on the wire can declare
// billions of elements, which building it (or batching it) would allocate.
#pragma once

#include <velmoran/pycall.hpp>

#include <pybind11/numpy.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace velmoran::spacefit {

namespace py = pybind11;

// The setting that bounds the elements of a declared space (an environment variable of the
// trainer process, read at every make), and its default.
inline constexpr const char *kMaxElementsSetting = "VELMORAN_MAX_SPACE_ELEMENTS";
inline constexpr unsigned long long kDefaultMaxElements = 32'000'000ULL;
// Deeper nesting of Tuple and Dict spaces than this is refused rather than followed.
inline constexpr int kMaxDepth = 64;

// What a trainer's error says after a result of the simulator that does not fit: the caller's
// action or seed is not the cause, the simulator's reply is.
inline constexpr const char *kReplyMisfitAdvice =
    ". The simulator's reply does not fit the environment's spaces (nothing you passed causes this): check what "
    "the environment returns on the simulator, and that trainer and simulator run the same velmoran version.";

// A value that does not fit: where in the value (`[key]` steps from its root) and why.
struct misfit {
    std::string where;
    std::string why;
    std::string text(const std::string &root) const { return root + where + " " + why; }
};

// Whether the list `p` holds only lists and plain numbers (bool, int, float), at any depth:
// NumPy then builds the array in one call and never parses texts as numbers.
inline bool numeric_lists(PyObject *p, int depth = 0) {
    if (depth > 32) {
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(p);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(p, i);
        if (PyList_Check(item)) {
            if (!numeric_lists(item, depth + 1)) {
                return false;
            }
        } else if (!PyFloat_CheckExact(item) && !PyLong_CheckExact(item) && !PyBool_Check(item)) {
            return false;
        }
    }
    return true;
}

// ---- what is looked up once -----------------------------------------------------------------

struct refs {
    py::object box, discrete, multi_binary, multi_discrete, tuple, dict;
    py::object ndarray, generic, array, bool_;
};

inline const refs &R() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<refs> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ spaces = py::module_::import("gymnasium.spaces");
            py::module_ np = py::module_::import("numpy");
            return refs{spaces.attr("Box"),   spaces.attr("Discrete"), spaces.attr("MultiBinary"),
                        spaces.attr("MultiDiscrete"), spaces.attr("Tuple"), spaces.attr("Dict"),
                        np.attr("ndarray"), np.attr("generic"), np.attr("array"), np.attr("bool_")};
        })
        .get_stored();
}

inline unsigned long long saturating_mul(unsigned long long a, unsigned long long b) {
    if (a != 0 && b > std::numeric_limits<unsigned long long>::max() / a) {
        return std::numeric_limits<unsigned long long>::max();
    }
    return a * b;
}

inline unsigned long long saturating_add(unsigned long long a, unsigned long long b) {
    return b > std::numeric_limits<unsigned long long>::max() - a ? std::numeric_limits<unsigned long long>::max()
                                                                    : a + b;
}

// ---- the layout of a space ------------------------------------------------------------------

struct layout {
    enum class kind { array, discrete, tuple, dict, other };
    kind k = kind::other;
    py::object dtype;                 // array, discrete: the space's dtype
    py::object scalar;                // discrete: the dtype's scalar type
    py::tuple shape;                  // array
    std::vector<Py_ssize_t> dims;     // array: the shape as numbers
    unsigned long long elements = 0;  // every kind: the elements of one value (saturating)
    std::vector<layout> parts;        // tuple, dict: the sub-spaces in order
    py::dict index;                   // dict: key -> position in `parts`
};

// The layout of an array of `dtype` and `shape` (for a vector environment's rewards).
inline layout array_layout(py::handle dtype, const py::tuple &shape) {
    layout l;
    l.k = layout::kind::array;
    l.dtype = py::reinterpret_borrow<py::object>(dtype);
    l.shape = shape;
    l.elements = 1;
    for (py::handle d : shape) {
        const Py_ssize_t n = d.cast<Py_ssize_t>();
        l.dims.push_back(n);
        l.elements = saturating_mul(l.elements, static_cast<unsigned long long>(n < 0 ? 0 : n));
    }
    return l;
}

inline layout layout_of(py::handle space, int depth = 0) {
    const refs &r = R();
    if (depth > kMaxDepth) {
        throw py::value_error("the space nests Tuple and Dict spaces deeper than " + std::to_string(kMaxDepth) +
                              " levels");
    }
    if (pycall::is_instance(space, r.box) || pycall::is_instance(space, r.multi_binary) ||
        pycall::is_instance(space, r.multi_discrete)) {
        return array_layout(space.attr("dtype"), py::tuple(space.attr("shape")));
    }
    layout l;
    if (pycall::is_instance(space, r.discrete)) {
        l.k = layout::kind::discrete;
        l.dtype = space.attr("dtype");
        l.scalar = l.dtype.attr("type");
        l.elements = 1;
        return l;
    }
    const bool is_tuple = pycall::is_instance(space, r.tuple);
    if (is_tuple || pycall::is_instance(space, r.dict)) {
        l.k = is_tuple ? layout::kind::tuple : layout::kind::dict;
        py::object subspaces = space.attr("spaces");
        py::object items = is_tuple ? subspaces : subspaces.attr("items")();
        for (py::handle item : items) {
            py::handle sub = item;
            if (!is_tuple) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                l.index[kv[0]] = py::int_(l.parts.size());
                sub = kv[1];
            }
            l.parts.push_back(layout_of(sub, depth + 1));
            l.elements = saturating_add(l.elements, l.parts.back().elements);
        }
        return l;
    }
    return l;  // a space of another kind: its values pass as they came
}

// ---- the bound on declared spaces -----------------------------------------------------------

// The most elements a declared space may have: the setting, or its default.
inline unsigned long long max_elements() {
    static pycall::kept environ{"os", "environ"};
    const std::string text = py::str(environ().attr("get")(kMaxElementsSetting, "").attr("strip")());
    if (text.empty()) {
        return kDefaultMaxElements;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || n == 0 || text[0] == '-' || text[0] == '+') {
        throw py::value_error("The setting " + std::string(kMaxElementsSetting) + "='" + text +
                              "' is not a whole number of at least 1; correct it or unset it (default " +
                              std::to_string(kDefaultMaxElements) + ").");
    }
    return n;
}

// The refusal of a space of `elements` elements (`what` names it) past the bound; empty when it
// is within.
inline std::string over_bound(unsigned long long elements, const std::string &what) {
    const unsigned long long bound = max_elements();
    if (elements <= bound) {
        return {};
    }
    const std::string count = elements == std::numeric_limits<unsigned long long>::max()
                                  ? "more than " + std::to_string(elements)
                                  : std::to_string(elements);
    return what + " has " + count + " elements, more than the " + std::to_string(bound) +
           " this trainer accepts, and was not built. If the environment's spaces really are this large, raise " +
           kMaxElementsSetting + " in the trainer's environment.";
}

// ---- fitting values -------------------------------------------------------------------------

inline std::string describe(py::handle value) {
    return pycall::short_repr(value) + " (" + pycall::type_name(value) + ")";
}

inline std::string shape_text(const py::array &a) {
    std::string out = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        out += std::to_string(a.shape(i)) + (a.ndim() == 1 || i + 1 < a.ndim() ? "," : "");
        if (i + 1 < a.ndim()) {
            out += " ";
        }
    }
    return out + ")";
}

inline bool numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// Whether `value` is a plain number or a NumPy scalar of a numeric kind.
inline bool is_number(py::handle value) {
    PyObject *p = value.ptr();
    if (PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p)) {
        return true;
    }
    return pycall::is_instance(value, R().generic) && numeric_kind(py::reinterpret_borrow<py::object>(value)
                                                                       .attr("dtype")
                                                                       .cast<py::dtype>()
                                                                       .kind());
}

// Whether `value` is one number: as `is_number`, or a NumPy array of no dimensions holding one.
inline bool is_one_number(py::handle value) {
    if (is_number(value)) {
        return true;
    }
    if (!pycall::is_instance(value, R().ndarray)) {
        return false;
    }
    py::array a = py::reinterpret_borrow<py::array>(value);
    return a.ndim() == 0 && numeric_kind(a.dtype().kind());
}

// Runs a NumPy conversion; its refusal of the value (ragged lists, a number out of the dtype's
// range) is a misfit.
template <class F>
py::object converted(F &&convert, const char *what) {
    try {
        return convert();
    } catch (py::error_already_set &e) {
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))) {
            throw;
        }
        throw misfit{"", std::string(what) + ": " + pycall::text_or_type(e.value())};
    }
}

inline py::object fit_array(const layout &l, py::handle value) {
    const refs &r = R();
    PyObject *p = value.ptr();
    py::object arr;
    const bool given_array = pycall::is_instance(value, r.ndarray);
    if (given_array) {
        const char kind = py::reinterpret_borrow<py::array>(value).dtype().kind();
        if (!numeric_kind(kind)) {
            throw misfit{"", "is an array of " + pycall::text(value.attr("dtype")) + ", not of numbers"};
        }
        arr = py::reinterpret_borrow<py::object>(value);
    } else if (PyList_Check(p)) {
        if (!numeric_lists(p)) {
            throw misfit{"", "holds values that are not numbers: " + pycall::short_repr(value)};
        }
        arr = converted([&] { return r.array(value, py::arg("dtype") = l.dtype); }, "does not fit the space's dtype or shape");
    } else if (is_number(value)) {
        arr = converted([&] { return r.array(value, py::arg("dtype") = l.dtype); }, "does not fit the space's dtype");
    } else {
        throw misfit{"", "is " + describe(value) + ", not an array of numbers"};
    }
    py::array a = py::reinterpret_borrow<py::array>(arr);
    bool same_shape = a.ndim() == static_cast<py::ssize_t>(l.dims.size());
    for (size_t i = 0; same_shape && i < l.dims.size(); ++i) {
        same_shape = a.shape(static_cast<py::ssize_t>(i)) == l.dims[i];
    }
    if (!same_shape) {
        // The codec's float32 form carries no shape: it arrives flat.
        const bool flat_float32 = given_array && a.ndim() == 1 && a.dtype().kind() == 'f' && a.dtype().itemsize() == 4 &&
                                  static_cast<unsigned long long>(a.size()) == l.elements;
        if (!flat_float32) {
            throw misfit{"", "has shape " + shape_text(a) + ", but the space's shape is " + pycall::text(l.shape)};
        }
        arr = arr.attr("reshape")(l.shape);
    }
    py::object dtype = arr.attr("dtype");
    if (!dtype.is(l.dtype) && !dtype.equal(l.dtype)) {
        arr = arr.attr("astype")(l.dtype);
    }
    return arr;
}

inline py::object fit_discrete(const layout &l, py::handle value) {
    if (!is_one_number(value) || PyBool_Check(value.ptr())) {
        throw misfit{"", "is " + describe(value) + ", but the space holds one integer"};
    }
    return converted([&] { return l.scalar(value); }, "does not fit the space's dtype");
}

inline py::object fit(const layout &l, py::handle value, int depth = 0);

// The parts of a Tuple or Dict value, and the flags of a vector environment: a misfit in a part
// names its place (`place` is made only then).
template <class F, class P>
auto in_part(P &&place, F &&each) {
    try {
        return each();
    } catch (misfit &m) {
        m.where = "[" + std::string(py::repr(place())) + "]" + m.where;
        throw;
    }
}

inline py::object fit_tuple(const layout &l, py::handle value, int depth) {
    PyObject *p = value.ptr();
    if (!PyList_Check(p) && !PyTuple_Check(p)) {
        throw misfit{"", "is " + describe(value) + ", but the space is a Tuple of " + std::to_string(l.parts.size())};
    }
    py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    if (static_cast<size_t>(py::len(items)) != l.parts.size()) {
        throw misfit{"", "has " + std::to_string(py::len(items)) + " items, but the space is a Tuple of " +
                             std::to_string(l.parts.size())};
    }
    py::tuple out(l.parts.size());
    for (size_t i = 0; i < l.parts.size(); ++i) {
        out[i] = in_part([i] { return py::int_(i); }, [&] { return fit(l.parts[i], items[i], depth + 1); });
    }
    return out;
}

inline py::object fit_dict(const layout &l, py::handle value, int depth) {
    if (!PyDict_Check(value.ptr())) {
        throw misfit{"", "is " + describe(value) + ", but the space is a Dict"};
    }
    py::dict d = py::reinterpret_borrow<py::dict>(value);
    py::dict out;
    for (auto item : d) {
        PyObject *at = PyDict_GetItemWithError(l.index.ptr(), item.first.ptr());
        if (at == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            throw misfit{"", "has the key " + pycall::short_repr(item.first) + ", which the space does not have"};
        }
        const layout &part = l.parts[py::reinterpret_borrow<py::int_>(at).cast<size_t>()];
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        out[key] = in_part([&] { return key; }, [&] { return fit(part, item.second, depth + 1); });
    }
    if (out.size() != l.parts.size()) {
        for (auto item : l.index) {
            if (!out.contains(item.first)) {
                throw misfit{"", "lacks the key " + pycall::short_repr(item.first) + " of the space"};
            }
        }
    }
    return out;
}

inline py::object fit(const layout &l, py::handle value, int depth) {
    if (depth > kMaxDepth) {
        throw misfit{"", "nests deeper than its space"};
    }
    switch (l.k) {
    case layout::kind::array:
        return fit_array(l, value);
    case layout::kind::discrete:
        return fit_discrete(l, value);
    case layout::kind::tuple:
        return fit_tuple(l, value, depth);
    case layout::kind::dict:
        return fit_dict(l, value, depth);
    default:
        return py::reinterpret_borrow<py::object>(value);
    }
}

// ---- flags and rewards ----------------------------------------------------------------------

// A termination or truncation flag: a boolean, or the integer 0 or 1 (NumPy's included).
inline py::bool_ flag(py::handle value) {
    PyObject *p = value.ptr();
    if (PyBool_Check(p)) {
        return py::reinterpret_borrow<py::bool_>(value);
    }
    const refs &r = R();
    if (pycall::is_instance(value, r.bool_)) {
        return py::bool_(pycall::truthy(value));
    }
    if (PyLong_Check(p) || (pycall::is_instance(value, r.generic) &&
                            std::string("iu").find(py::reinterpret_borrow<py::object>(value)
                                                       .attr("dtype")
                                                       .cast<py::dtype>()
                                                       .kind()) != std::string::npos)) {
        const int zero = PyObject_RichCompareBool(p, py::int_(0).ptr(), Py_EQ);
        const int one = PyObject_RichCompareBool(p, py::int_(1).ptr(), Py_EQ);
        if (zero < 0 || one < 0) {
            throw py::error_already_set();
        }
        if (zero || one) {
            return py::bool_(one == 1);
        }
    }
    throw misfit{"", "is " + describe(value) + ", but a flag is a boolean (or 0 or 1)"};
}

// The flags of `n` environments as a boolean array of shape (n,).
inline py::object flags(py::handle value, Py_ssize_t n) {
    const refs &r = R();
    py::object items = py::reinterpret_borrow<py::object>(value);
    if (pycall::is_instance(value, r.ndarray)) {
        if (py::reinterpret_borrow<py::array>(value).dtype().kind() == 'b') {
            return fit_array(array_layout(py::dtype::of<bool>(), py::make_tuple(n)), value);
        }
        items = value.attr("tolist")();
    }
    PyObject *p = items.ptr();
    if (!PyList_Check(p) || PyList_GET_SIZE(p) != n) {
        throw misfit{"", "is " + describe(value) + ", but the flags of " + std::to_string(n) +
                             " environments are a list of " + std::to_string(n) + " booleans"};
    }
    bool plain = true;
    for (Py_ssize_t i = 0; plain && i < n; ++i) {
        plain = PyBool_Check(PyList_GET_ITEM(p, i));
    }
    if (!plain) {
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            out[i] = in_part([i] { return py::int_(i); }, [&] { return flag(PyList_GET_ITEM(p, i)); });
        }
        items = out;
    }
    return r.array(items, py::arg("dtype") = r.bool_);
}

// One environment's reward: a plain number passes as it came; a NumPy number becomes a float.
inline py::object reward(py::handle value) {
    PyObject *p = value.ptr();
    if (PyFloat_CheckExact(p) || PyLong_CheckExact(p)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (!is_one_number(value)) {
        throw misfit{"", "is " + describe(value) + ", but a reward is a number"};
    }
    return py::float_(py::reinterpret_borrow<py::object>(value));
}

}  // namespace velmoran::spacefit
