// Callables that frameworks can introspect.
//
// pybind11 functions have no `inspect.signature`, take no `functools.wraps` attributes and do
// not bind as methods inside classes made at run time with `type()`. `_NativeFunction` does:
// it has `__call__`, binds through `__get__`, has a `__dict__` for `__signature__`,
// `__wrapped__`, `__name__`, `__qualname__`, `__module__` and `__doc__`, and pickles by
// reference to its module (Ray pickles what RLlib registers).
//
// It is a small C type: a call goes straight to the wrapped callable through vectorcall, and a
// method call on an instance (`obj.method(...)`) passes `obj` in front without making a bound
// method first, as for a Python function.
//
// Every module that uses this header calls `velmoran::callable::bind(m)` once in its body.
#pragma once

#include <velmoran/pycall.hpp>

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::callable {

namespace py = pybind11;

namespace detail {

struct function_object {
    PyObject_HEAD
    PyObject *impl;  // the wrapped callable
    PyObject *dict;
    PyObject *weakrefs;
    vectorcallfunc vectorcall;
};

inline function_object *as_function(PyObject *self) { return reinterpret_cast<function_object *>(self); }

inline PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(as_function(self)->impl, args, nargsf, kwnames);
}

inline PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_function(self)->impl);
    Py_VISIT(as_function(self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

inline int function_clear(PyObject *self) {
    Py_CLEAR(as_function(self)->impl);
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

inline void function_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Pickled by reference: the name under which its module holds it. A function installed in a
// framework's place (a patched `ray.init`, a method of a Stable-Baselines3 class) names that
// place in `__velmoran_place__` ("module:qualname") and pickles as a lookup of it, which gives
// whatever stands there in the process that unpickles it.
inline PyObject *function_reduce(PyObject *self, PyObject *) {
    PyObject *dict = as_function(self)->dict;
    PyObject *place = dict == nullptr ? nullptr : PyDict_GetItemString(dict, "__velmoran_place__");
    if (place == nullptr) {
        return PyObject_GetAttrString(self, "__qualname__");
    }
    PyObject *pkgutil = PyImport_ImportModule("pkgutil");
    if (pkgutil == nullptr) {
        return nullptr;
    }
    PyObject *resolve = PyObject_GetAttrString(pkgutil, "resolve_name");
    Py_DECREF(pkgutil);
    if (resolve == nullptr) {
        return nullptr;
    }
    return Py_BuildValue("(N(O))", resolve, place);
}

inline PyObject *function_repr(PyObject *self) {
    PyObject *name = PyObject_GetAttrString(self, "__qualname__");
    if (name == nullptr) {
        return nullptr;
    }
    PyObject *r = PyUnicode_FromFormat("<function %S>", name);
    Py_DECREF(name);
    return r;
}

}  // namespace detail

// Whether `obj` is a native function of any of the package's modules (each has its own type).
inline bool is_native_function(py::handle obj) {
    const std::string_view name = Py_TYPE(obj.ptr())->tp_name;
    constexpr std::string_view own = "_NativeFunction";
    return name.size() >= own.size() && name.substr(name.size() - own.size()) == own;
}

// Marks a native function installed as `qualname` of `module` (see `function_reduce`).
inline void set_place(const py::object &fn, const std::string &module, const std::string &qualname) {
    py::setattr(fn, "__velmoran_place__", py::str(module + ":" + qualname));
}

// The Python type of native functions in this module (set by `bind`).
inline PyTypeObject *&function_type() {
    static PyTypeObject *type = nullptr;
    return type;
}

// A new `_NativeFunction` that calls `impl`, with an empty `__dict__`.
inline py::object new_function(py::object impl) {
    PyTypeObject *type = function_type();
    if (type == nullptr) {
        throw py::type_error("native functions are not set up in this module: velmoran::callable::bind was not called");
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        throw py::error_already_set();
    }
    auto *f = detail::as_function(self);
    f->impl = impl.release().ptr();
    f->dict = PyDict_New();
    f->weakrefs = nullptr;
    f->vectorcall = detail::function_vectorcall;
    if (f->dict == nullptr) {
        Py_DECREF(self);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(self);
}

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

// The names a signature gives `*args` and `**kwargs` (pybind11 takes no `py::arg` for them).
struct var_names {
    const char *args = "args";
    const char *kwargs = "kwargs";
};

// The `inspect.Signature` of a function made with pybind11, read from the `py::arg` list it
// was made with: names, defaults, positional-only and keyword-only parameters, `*args` and
// `**kwargs`. Every parameter needs its `py::arg`, so that a signature is declared only once.
inline py::object signature_of(py::handle f, var_names names = {}) {
    py::handle fn = py::detail::get_function(f);
    if (!fn || !PyCFunction_Check(fn.ptr())) {
        throw py::type_error("signature_of needs a function made with pybind11");
    }
    const py::detail::function_record *rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn.ptr()));
    if (rec == nullptr) {
        throw py::type_error("signature_of needs a function made with pybind11");
    }
    const std::size_t named = rec->args.size();
    if (named != static_cast<std::size_t>(rec->nargs - rec->has_args - rec->has_kwargs)) {
        throw py::type_error(std::string("every parameter of ") + rec->name + " needs a py::arg name");
    }
    std::vector<param> params;
    auto add = [&](std::size_t i, kind k) {
        const py::detail::argument_record &a = rec->args[i];
        params.emplace_back(a.name, k, a.value ? py::reinterpret_borrow<py::object>(a.value) : py::object());
    };
    for (std::size_t i = 0; i < rec->nargs_pos && i < named; ++i) {
        add(i, i < rec->nargs_pos_only ? kind::positional_only : kind::positional_or_keyword);
    }
    if (rec->has_args) {
        params.emplace_back(names.args, kind::var_positional);
    }
    for (std::size_t i = rec->nargs_pos; i < named; ++i) {
        add(i, kind::keyword_only);
    }
    if (rec->has_kwargs) {
        params.emplace_back(names.kwargs, kind::var_keyword);
    }
    return signature(params);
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
    std::string name{};
    std::string qualname{};  // defaults to `name`
    std::string module{};
    py::object signature = py::object();  // empty: none is set
    bool is_async = false;
    std::string doc{};
};

// Wraps any Python callable (a `py::cpp_function` in most cases) as a `_NativeFunction`.
inline py::object make_function(py::object impl, const options &o) {
    py::object f = new_function(std::move(impl));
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

// A `_NativeFunction` of a pybind11 function whose signature is read from its `py::arg` list
// (`o.signature` is not given).
inline py::object native_function(py::cpp_function impl, options o, var_names names = {}) {
    o.signature = signature_of(impl, names);
    return make_function(std::move(impl), o);
}

// Sets `m.<name>` to a `_NativeFunction` of `impl` whose signature is read from its `py::arg`
// list: a module-level function, as `pyclass::builder::method` makes a method.
inline void define(py::module_ &m, const char *name, py::cpp_function impl, const std::string &doc = "",
                   bool is_async = false, var_names names = {}) {
    m.attr(name) = native_function(std::move(impl),
                                   {.name = name, .module = py::str(m.attr("__name__")), .is_async = is_async, .doc = doc},
                                   names);
}

// A `_NativeFunction` that carries `wrapped`'s name, qualified name, module, doc, dict and
// signature, with `__wrapped__` set: the counterpart of `functools.wraps`.
inline py::object wraps(py::object impl, const py::object &wrapped, bool is_async) {
    py::object f = new_function(std::move(impl));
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
    static PyMethodDef methods[] = {
        {"__reduce__", reinterpret_cast<PyCFunction>(detail::function_reduce), METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(detail::function_object, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(detail::function_object, weakrefs), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(detail::function_object, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(detail::function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(detail::function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(detail::function_clear)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(detail::function_get)},
        {Py_tp_repr, reinterpret_cast<void *>(detail::function_repr)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {Py_tp_doc, const_cast<char *>("A native function with the introspectable face of a Python function.")},
        {0, nullptr}};
    function_type() = pycall::module_type(m, "_NativeFunction", static_cast<int>(sizeof(detail::function_object)),
                                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                              Py_TPFLAGS_METHOD_DESCRIPTOR,
                                          slots);
}

}  // namespace velmoran::callable
