// Python classes made at run time from native functions.
//
// `builder` collects a class namespace (methods as `_NativeFunction`s with signatures, so they
// bind as methods and `inspect` reads them; properties; plain attributes) and makes the class
// with `type(name, bases, namespace)` or a given metaclass. Modules that use `builder` call
// `velmoran::callable::bind(m)`.
#pragma once

#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>

#include <string>
#include <utility>
#include <vector>

namespace velmoran::pyclass {

namespace py = pybind11;
namespace cb = velmoran::callable;

// Raising Python errors from C++ (pycall.hpp), under the names this header has always offered.
using pycall::is_instance;
using pycall::raise;
using pycall::raise_in_context;
using pycall::raise_object;

// The body of a singleton class's `__new__(cls, *args, **kwargs)`: the object in the class's
// `_instance` when there is one, else a new object stored there before `__init__` runs (so an
// initialisation that fails leaves the uninitialised object in place).
inline py::object singleton_new(const py::object &cls) {
    py::object existing = pycall::attr_or(cls, "_instance", py::none());
    if (!existing.is_none()) {
        return existing;
    }
    py::object obj = py::module_::import("builtins").attr("object").attr("__new__")(cls);
    cls.attr("_instance") = obj;
    return obj;
}

class builder {
public:
    builder(std::string module, std::string name) : module_(std::move(module)), name_(std::move(name)) {
        ns_["__module__"] = module_;
        ns_["__qualname__"] = name_;
    }

    builder &doc(const std::string &text) {
        ns_["__doc__"] = text;
        return *this;
    }

    // A method; `params` describe it for `inspect.signature`, `self` included.
    builder &method(const std::string &name, py::cpp_function impl, std::vector<cb::param> params,
                    bool is_async = false, const std::string &doc = "") {
        ns_[name.c_str()] = function(name, std::move(impl), std::move(params), is_async, doc);
        return *this;
    }

    // A method already made (for example one wrapped by an error boundary).
    builder &attr(const std::string &name, py::object value) {
        ns_[name.c_str()] = std::move(value);
        return *this;
    }

    builder &property(const std::string &name, py::cpp_function getter, const std::string &doc = "") {
        py::object prop = py::module_::import("builtins").attr("property")(getter, py::none(), py::none(),
                                                                           doc.empty() ? py::object(py::none()) : py::str(doc));
        ns_[name.c_str()] = prop;
        return *this;
    }

    // A `_NativeFunction` named as a member of this class, not yet put into the namespace.
    py::object function(const std::string &name, py::cpp_function impl, std::vector<cb::param> params,
                        bool is_async = false, const std::string &doc = "") const {
        return cb::make_function(std::move(impl), {.name = name,
                                                   .qualname = name_ + "." + name,
                                                   .module = module_,
                                                   .signature = cb::signature(params),
                                                   .is_async = is_async,
                                                   .doc = doc});
    }

    py::dict &ns() { return ns_; }
    const std::string &name() const { return name_; }
    const std::string &module() const { return module_; }

    py::object build(py::tuple bases = py::tuple()) {
        if (bases.empty()) {
            bases = py::make_tuple(py::module_::import("builtins").attr("object"));
        }
        return py::module_::import("builtins").attr("type")(name_, bases, ns_);
    }

    py::object build_with(py::handle metaclass, py::tuple bases) { return metaclass(name_, bases, ns_); }

private:
    std::string module_;
    std::string name_;
    py::dict ns_;
};

}  // namespace velmoran::pyclass
