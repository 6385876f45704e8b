// Small helpers shared by the node's source files.
#include "node.hpp"

namespace velmoran::nodecore {

py::handle this_module() { return velmoran::pycall::module(kModule); }

// The class is read from the module on every call, so this works only once module load has stored
// RemoteNode there.
py::object node_class() { return this_module().attr("RemoteNode"); }

// A None object yields None without any attribute lookup.
py::object attr_or_none(const py::handle &obj, const char *name) {
    if (obj.is_none()) {
        return py::none();
    }
    return pycall::attr_or(obj, name, py::none());
}

// Tries, in order, a RemoteException's non-None message, then str(exc), then the type's name, then
// fixed text; a failed import of errtaxon only skips the first step.
std::string error_text(const py::handle &exc) {
    try {
        py::object remote = import_attr("velmoran._internal.errtaxon", "RemoteException");
        if (py::isinstance(exc, remote)) {
            py::object message = pycall::attr_or(exc, "message", py::none());
            if (!message.is_none()) {
                return py::str(message);
            }
        }
    } catch (py::error_already_set &) {
        // No taxonomy to consult: fall back to the plain text.
    }
    try {
        std::string text = py::str(exc);
        // Errors raised with no arguments print as empty text, so Exception() shows as
        // "Exception".
        if (text.empty()) {
            text = py::str(py::type::of(exc).attr("__name__"));
        }
        return text;
    } catch (py::error_already_set &) {
        return "unprintable error";
    }
}

py::object import_attr(const char *module, const char *name) { return py::module_::import(module).attr(name); }

py::object remote_handler(py::object fn, const char *exc_cls, const char *message) {
    py::object handler = import_attr("velmoran._internal.faultgate", "RemoteHandler");
    py::object cls = import_attr("velmoran._internal.errtaxon", exc_cls);
    // RemoteHandler is a decorator factory: called first with the error class and message, then
    // applied to fn.
    return handler(py::arg("exc_cls") = cls, py::arg("message") = message)(fn);
}

void class_builder::method(py::cpp_function impl, const char *name, bool is_async, const char *exc_cls,
                           const char *message, const char *doc, cb::var_names names) {
    py::object fn = function(std::move(impl), name, is_async, doc, names);
    if (exc_cls != nullptr) {
        fn = remote_handler(fn, exc_cls, message);
    }
    ns[name] = fn;
}

void class_builder::property(py::cpp_function getter, const char *name, const char *doc) {
    py::object fn = function(std::move(getter), name, false, doc);
    // Getter only, with None setter and deleter, so the property is read-only.
    ns[name] = py::module_::import("builtins").attr("property")(fn, py::none(), py::none(), doc);
}

}  // namespace velmoran::nodecore
