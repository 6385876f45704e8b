// Callables that frameworks can introspect.
//
// pybind11 functions have no `inspect.signature`, take no `functools.wraps` attributes and do
// not bind as methods inside classes made at run time with `type()`. `_NativeFunction` does:
// it has `__call__`, binds through `__get__`, has a `__dict__` for `__signature__`,
// `__wrapped__`, `__name__`, `__qualname__`, `__module__` and `__doc__`, and pickles by
// reference to its module (Ray pickles what RLlib registers).
//
// Every module that uses this header calls `velmoran::callable::bind(m)` once in its body.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::callable {

namespace py = pybind11;

struct native_function {
    py::object impl;
};

enum class kind { positional_only = 0, positional_or_keyword = 1, var_positional = 2, keyword_only = 3, var_keyword = 4 };

struct param {
    std::string name;
    kind k = kind::positional_or_keyword;
    py::object default_value = py::object();  // empty: the parameter has no default

    param(std::string n) : name(std::move(n)) {}
    param(std::string n, kind kk) : name(std::move(n)), k(kk) {}
    param(std::string n, kind kk, py::object d) : name(std::move(n)), k(kk), default_value(std::move(d)) {}
    param(std::string n, py::object d) : name(std::move(n)), default_value(std::move(d)) {}
};

// An `inspect.Signature` from a parameter list.
inline py::object signature(const std::vector<param> &params) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list items;
    for (const param &p : params) {
        py::dict kw;
        kw["kind"] = py::int_(static_cast<int>(p.k));
        if (p.default_value) {
            kw["default"] = p.default_value;
        }
        items.append(parameter(p.name, **kw));
    }
    return inspect.attr("Signature")(items);
}

// Marks `f` so that `asyncio.iscoroutinefunction` and `inspect.iscoroutinefunction` say yes.
inline void mark_coroutine_function(py::object f) {
    py::module_ inspect = py::module_::import("inspect");
    if (py::hasattr(inspect, "markcoroutinefunction")) {
        inspect.attr("markcoroutinefunction")(f);
    }
    py::object coroutines = py::module_::import("asyncio.coroutines");
    if (py::hasattr(coroutines, "_is_coroutine")) {
        f.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
    }
}

struct options {
    std::string name;
    std::string qualname;  // defaults to `name`
    std::string module;
    py::object signature = py::object();  // empty: none is set
    bool is_async = false;
    std::string doc;
};

// Wraps any Python callable (a `py::cpp_function` in most cases) as a `_NativeFunction`.
inline py::object make_function(py::object impl, const options &o) {
    py::object f = py::cast(native_function{std::move(impl)});
    f.attr("__name__") = o.name;
    f.attr("__qualname__") = o.qualname.empty() ? o.name : o.qualname;
    f.attr("__module__") = o.module;
    f.attr("__doc__") = o.doc.empty() ? py::object(py::none()) : py::object(py::str(o.doc));
    if (o.signature) {
        f.attr("__signature__") = o.signature;
    }
    if (o.is_async) {
        mark_coroutine_function(f);
    }
    return f;
}

// A `_NativeFunction` that carries `wrapped`'s name, qualified name, module, doc, dict and
// signature, with `__wrapped__` set: the counterpart of `functools.wraps`.
inline py::object wraps(py::object impl, const py::object &wrapped, bool is_async) {
    py::object f = py::cast(native_function{std::move(impl)});
    py::module_::import("functools").attr("update_wrapper")(f, wrapped);
    // `update_wrapper` copies the wrapped function's `__dict__`, coroutine marks included;
    // take them away again where the wrapper is of the other kind.
    py::dict d = f.attr("__dict__");
    if (!is_async) {
        for (const char *key : {"_is_coroutine", "_is_coroutine_marker"}) {
            if (d.contains(key)) {
                PyDict_DelItemString(d.ptr(), key);
            }
        }
    }
    try {
        d["__signature__"] = py::module_::import("inspect").attr("signature")(wrapped);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) {
            throw;
        }
    }
    if (is_async) {
        mark_coroutine_function(f);
    }
    return f;
}

inline void bind(py::module_ &m) {
    py::class_<native_function>(m, "_NativeFunction", py::dynamic_attr(), py::module_local())
        .def("__call__", [](native_function &self, py::args args, py::kwargs kwargs) {
            return self.impl(*args, **kwargs);
        })
        .def(
            "__get__",
            [](py::object self, py::object obj, py::object) -> py::object {
                if (obj.is_none()) {
                    return self;
                }
                return py::reinterpret_steal<py::object>(PyMethod_New(self.ptr(), obj.ptr()));
            },
            py::arg("obj"), py::arg("objtype") = py::none())
        .def("__reduce__", [](py::object self) { return self.attr("__qualname__"); })
        .def("__repr__", [](py::object self) {
            return "<function " + std::string(py::str(self.attr("__qualname__"))) + ">";
        });
}

}  // namespace velmoran::callable
