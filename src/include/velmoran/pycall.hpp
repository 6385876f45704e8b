// Small helpers for calling into Python from C++, shared by the package's modules: the host's
// truth and instance tests, the texts of objects, raising Python errors and chaining them, and
// modules (or their members) looked up once per process for code that runs per message.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmoran::pycall {

namespace py = pybind11;

// ---- tests ------------------------------------------------------------------------------------

// bool(value) as the host evaluates it; an error it raises propagates.
inline bool truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// isinstance(obj, types): `types` is a class or a tuple of classes.
inline bool is_instance(py::handle obj, py::handle types) {
    const int r = PyObject_IsInstance(obj.ptr(), types.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// Whether a caught error is an ordinary failure (an Exception). Cancellation, interrupts and
// exit requests are not, and pass every handler meant for failures.
inline bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Whether `value` is a text equal to `expected`.
inline bool is_text(py::handle value, const char *expected) {
    return PyUnicode_Check(value.ptr()) && value.cast<std::string>() == expected;
}

// getattr(obj, name, fallback) for a member that is missing or fails to read. Cancellation,
// interrupts and exit requests raised while it is read pass: pybind11's own getattr with a
// default swallows them too. A missing member costs no exception object.
inline py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    const int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found > 0) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return py::reinterpret_borrow<py::object>(fallback);
}

inline py::object attr_or(py::handle obj, const char *name, py::handle fallback) {
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!key) {
        throw py::error_already_set();
    }
    return attr_or(obj, key, fallback);
}

// Runs `step` for what it is worth: an ordinary failure ends it quietly (false); cancellation,
// interrupts and exit requests pass.
template <class F>
bool best_effort(F &&step) {
    try {
        step();
        return true;
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            throw;
        }
        return false;
    }
}

// ---- conversions and texts --------------------------------------------------------------------

// int(value)
inline py::object to_int(py::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// str(obj)
inline std::string text(py::handle obj) { return py::str(obj); }

// type(obj).__name__
inline std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// str(obj), or the name of its type when str() itself fails (an exception whose __str__ raises
// must not turn the report of a failure into a failure of its own). Cancellation, interrupts
// and exit requests pass.
inline std::string text_or_type(py::handle obj) {
    if (PyObject *s = PyObject_Str(obj.ptr())) {
        return py::reinterpret_steal<py::str>(s).cast<std::string>();
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return type_name(obj);
}

// What an error says: a RemoteException's `message` (its cause, without the help text around
// it), else the error's own text (or its type's name).
inline std::string message_of(py::handle error) {
    py::object message = attr_or(error, "message", py::none());
    return message.is_none() ? text_or_type(error) : text_or_type(message);
}

// `text` cut to at most `limit` characters (a prefix, then how long the whole was): what a
// report or a log line quotes of something a peer sent.
inline std::string excerpt(const std::string &text, std::size_t limit = 2000) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;  // never inside a UTF-8 sequence
    }
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

// `text` (UTF-8) with its control characters shown as escapes (`\n`, `\t`, `\x1b`, `\x9b`):
// C0 controls, DEL and the C1 controls, which a terminal would act on (move the cursor,
// clear the screen, set the window title, colour what follows). Everything else is kept.
inline std::string escape_controls(const std::string &text) {
    auto is_control = [&](std::size_t i, std::size_t &width) {
        const auto c = static_cast<unsigned char>(text[i]);
        width = 1;
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
        if (c == 0xC2 && i + 1 < text.size()) {  // U+0080 to U+009F
            const auto next = static_cast<unsigned char>(text[i + 1]);
            width = 2;
            return next >= 0x80 && next <= 0x9f;
        }
        return false;
    };
    std::string out;
    std::size_t width = 1;
    std::size_t i = 0;
    for (; i < text.size() && !is_control(i, width); ++i) {
    }
    if (i == text.size()) {
        return text;  // the common case: nothing to escape
    }
    out.reserve(text.size() + 16);
    out.append(text, 0, i);
    static constexpr char hex[] = "0123456789abcdef";
    while (i < text.size()) {
        if (!is_control(i, width)) {
            out.push_back(text[i++]);
            continue;
        }
        const unsigned code = width == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i + 1]);
        switch (code) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out.push_back(hex[code >> 4]);
                out.push_back(hex[code & 0xf]);
        }
        i += width;
    }
    return out;
}

// How much of one text a peer sent (a simulator's error entry, a reason the service gives) an
// error or a console line quotes.
inline constexpr std::size_t PEER_TEXT_LIMIT = 2000;

// `text` fit for an exception or the console: cut as `excerpt` cuts it, then its control
// characters shown escaped. A huge text costs one pass over its first `limit`.
inline std::string quoted(const std::string &text, std::size_t limit = PEER_TEXT_LIMIT) {
    return escape_controls(excerpt(text, limit));
}

// A text a peer sent, quoted: bounded to `limit` characters, its control characters escaped.
inline std::string peer_text(py::handle value, std::size_t limit = PEER_TEXT_LIMIT) {
    return quoted(text_or_type(value), limit);
}

// The cause that a simulator's error entry ({"title", "message", "cause"}) names: its first
// non-empty `cause`, `message` or `title`, else the entry's own text, as `peer_text` quotes it.
// What the trainer side puts into the error it raises for a request the simulator could not
// serve.
inline std::string remote_cause(py::handle error) {
    if (PyDict_Check(error.ptr())) {
        for (const char *key : {"cause", "message", "title"}) {
            PyObject *value = PyDict_GetItemString(error.ptr(), key);
            if (value != nullptr && PyObject_IsTrue(value) == 1) {
                return peer_text(value);
            }
        }
    }
    return peer_text(error);
}

// format(value, spec): the text an f-string shows for `value`.
inline py::str format(py::handle value, const char *spec = "") {
    PyObject *s = PyObject_Format(value.ptr(), py::str(spec).ptr());
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

// ---- raising ----------------------------------------------------------------------------------
//
// Each sets a Python error and throws `py::error_already_set`, so C++ code (coroutines
// included) catches every failure in one form.

// Raises `type(message)`.
[[noreturn]] inline void raise(py::handle type, const std::string &message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

// Raises an exception object as it is.
[[noreturn]] inline void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Raises `exc` with `context` as its `__context__`, as a raise inside an except block would.
[[noreturn]] inline void raise_in_context(py::handle exc, py::handle context) {
    if (context && !context.is_none() && !context.is(exc)) {
        PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    }
    raise_object(exc);
}

// Raises `type(message)` while `cause` is handled: `cause` is its `__cause__` and its
// `__context__`, as `raise type(message) from cause` inside an except block would make it.
[[noreturn]] inline void raise_from(py::handle type, const std::string &message, py::handle cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    raise_object(exc);
}

// Makes `context` the `__context__` of the exception `exc` unless it has one already: for an
// error raised while `context` was being handled.
inline void chain(py::handle exc, py::handle context) {
    if (!context || exc.is(context) || !PyExceptionInstance_Check(exc.ptr())) {
        return;
    }
    PyObject *existing = PyException_GetContext(exc.ptr());  // a new reference
    if (existing != nullptr) {
        Py_DECREF(existing);
        return;
    }
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
}

// The Python error that a pybind11 exception of the C++ side (`py::type_error`, …, raised by
// pybind11 itself, the asyncio bridge included) stands for, in the form every handler takes.
inline py::error_already_set as_python_error(const py::builtin_exception &e) {
    e.set_error();
    return py::error_already_set();
}

// ---- lookups kept for the process -------------------------------------------------------------

// A module, or one member of it, looked up on first use and kept for the life of the process:
// for code that runs per message. Declare it static (`static pycall::kept json{"json"};`); the
// first lookup may release the GIL without deadlocking threads that wait for it, and the object
// is never released (the interpreter may be gone when static destructors run).
class kept {
public:
    constexpr explicit kept(const char *module, const char *member = nullptr) : module_(module), member_(member) {}
    kept(const kept &) = delete;
    kept &operator=(const kept &) = delete;

    py::handle operator()() {
        return store_
            .call_once_and_store_result([this]() -> py::object {
                py::object m = py::module_::import(module_);
                return member_ == nullptr ? m : m.attr(member_);
            })
            .get_stored();
    }

private:
    const char *module_;
    const char *member_;
    py::gil_safe_call_once_and_store<py::object> store_;
};

// Seconds of the steady clock, for times that modules compare with each other without calling
// into Python.
inline double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether the interpreter is tearing down (after the exit hooks: modules are being cleared, no
// import works). Asks `sys` without importing anything.
inline bool interpreter_exiting() {
    PyObject *meta_path = PySys_GetObject("meta_path");  // borrowed
    if (meta_path == nullptr || meta_path == Py_None) {
        return true;
    }
    PyObject *is_finalizing = PySys_GetObject("is_finalizing");  // borrowed
    if (is_finalizing == nullptr) {
        return false;
    }
    PyObject *answer = PyObject_CallNoArgs(is_finalizing);
    if (answer == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool exiting = PyObject_IsTrue(answer) == 1;
    Py_DECREF(answer);
    return exiting;
}

// A RemoteException of `error_class` (an error class of the package) whose help text and message
// are `text` alone: for a failure whose text says both what happened and what to do, where the
// class's general help (check the action, read the error lines above) would mislead.
inline py::object told_exception(py::handle error_class, const std::string &text) {
    static kept create{"velmoran._internal.faultgate", "create_exception"};
    py::object exc = create()(error_class(text), py::arg("print_line") = false);
    exc.attr("help_text") = text;
    exc.attr("message") = text;
    return exc;
}

// The module `name`, imported on first use and kept for the process: for a module's own name,
// where its functions look up its members at call time (so that tests can replace them). A
// lookup after the first costs no allocation.
inline py::handle module(const char *name) {
    struct text_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static auto *loaded = new std::unordered_map<std::string, py::object, text_hash, std::equal_to<>>();  // never released
    auto found = loaded->find(std::string_view(name));
    if (found != loaded->end()) {
        return found->second;
    }
    py::object m = py::module_::import(name);  // may release the GIL; a second import is harmless
    return loaded->try_emplace(name, std::move(m)).first->second;
}

// A C type named `<module>.<name>` made from `slots`, set on module `m` and kept for the
// process (returned borrowed). The type keeps pointing at its name and spec (before Python
// 3.12), so both are made once and never freed.
inline PyTypeObject *module_type(py::module_ &m, const char *name, int basicsize, unsigned int flags,
                                 PyType_Slot *slots) {
    const auto *qualified = new std::string(py::str(m.attr("__name__")).cast<std::string>() + "." + name);
    auto *spec = new PyType_Spec{qualified->c_str(), basicsize, 0, flags, slots};
    PyObject *type = PyType_FromSpec(spec);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    m.attr(name) = py::reinterpret_borrow<py::object>(type);
    return reinterpret_cast<PyTypeObject *>(type);  // its first reference stays with the process
}

// The `asyncio` module (its members are read at every use: tests replace some of them).
inline py::handle asyncio() {
    static kept module{"asyncio"};
    return module();
}

// The classes a time-out comes as: the built-in `TimeoutError`, and asyncio's and
// concurrent.futures' own, which are classes of their own before Python 3.11 (and the built-in
// one after). Looked up once; wherever a time-out is told apart, it is matched against these.
inline py::handle timeout_errors() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    return store
        .call_once_and_store_result([]() -> py::object {
            return py::make_tuple(py::handle(PyExc_TimeoutError), py::module_::import("asyncio").attr("TimeoutError"),
                                  py::module_::import("concurrent.futures").attr("TimeoutError"));
        })
        .get_stored();
}

// Whether a caught error is a time-out, in any of the forms above.
inline bool is_timeout(const py::error_already_set &e) { return e.matches(timeout_errors()); }

// Whether `loop` (an asyncio event loop, or None) is present, running and not closed: a loop
// that some thread runs and that work can be handed to.
inline bool loop_alive(py::handle loop) {
    return !loop.is_none() && truthy(loop.attr("is_running")()) && !truthy(loop.attr("is_closed")());
}

// A new event loop for a thread of the package's own: uvloop's when uvloop is installed (it
// steps tasks and sockets faster), else asyncio's.
inline py::object new_event_loop() {
    static py::gil_safe_call_once_and_store<py::object> make;
    py::handle factory = make
                             .call_once_and_store_result([]() -> py::object {
                                 try {
                                     return py::module_::import("uvloop").attr("new_event_loop");
                                 } catch (py::error_already_set &e) {
                                     if (!e.matches(PyExc_ImportError)) {
                                         throw;
                                     }
                                     return asyncio().attr("new_event_loop");
                                 }
                             })
                             .get_stored();
    return factory();
}

// The `json` module.
inline py::handle json() {
    static kept module{"json"};
    return module();
}

// logging.getLogger(name)
inline py::object logger(const char *name) {
    static kept get_logger{"logging", "getLogger"};
    return get_logger()(name);
}

// A short representation of `value`: containers, texts and long numbers abbreviated (the
// standard library's reprlib, limits set once), so that quoting a huge message costs little
// and stays small.
inline std::string short_repr(py::handle value) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    py::handle repr = store
                          .call_once_and_store_result([] {
                              py::object r = py::module_::import("reprlib").attr("Repr")();
                              r.attr("maxstring") = 200;
                              r.attr("maxother") = 200;
                              r.attr("maxlong") = 60;
                              r.attr("maxlevel") = 4;
                              for (const char *name : {"maxdict", "maxlist", "maxtuple", "maxset"}) {
                                  r.attr(name) = 16;
                              }
                              return r;
                          })
                          .get_stored();
    return excerpt(text_or_type(repr.attr("repr")(value)));
}

}  // namespace velmoran::pycall
