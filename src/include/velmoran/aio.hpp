// C++20 coroutines that are asyncio coroutines.
//
// A function declared to return `velmoran::aio::coro` is a C++ coroutine whose Python face is a
// coroutine object (`__await__`, `send`, `throw`, `close`), so asyncio tasks, `gather`,
// `wait_for` and `run_coroutine_threadsafe` accept it. Inside, `co_await` of any Python
// awaitable drives that awaitable's `__await__` iterator: every value it yields (an asyncio
// future) goes up to the task unchanged, so the task parks instead of spinning; its return
// value resumes the C++ coroutine; a Python exception resumes it by throwing
// `py::error_already_set`. `throw()` (cancellation) is forwarded to the awaitable in flight;
// `close()` destroys the frame.
//
// The Python type is a plain C type with the `am_send` slot: a task (and `await` in Python
// code, and one native coroutine awaiting another) steps it and takes its result without an
// exception, C++ or Python. A C++ exception is thrown only where an error really happens.
//
// Every module that uses this header calls `velmoran::aio::bind(m)` once in its module body.
#pragma once

#include <velmoran/pycall.hpp>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace velmoran::aio {

namespace py = pybind11;

namespace detail {

// The pending Python error as one exception object (its traceback attached), cleared.
inline py::object fetch_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) {
        PyException_SetTraceback(value, tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(value);
}

// Makes the exception object `exc` the pending Python error, as it is.
inline void restore_error(py::handle exc) {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
}

// The C++ exception being handled, as a Python exception object (pybind11's own translation:
// `py::error_already_set` as it is, `py::value_error` as ValueError, and so on).
inline py::object current_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return fetch_error();
}

// Ends a `send` that returned `value`: StopIteration(value), built explicitly so that a tuple
// stays one value.
inline void set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
}

}  // namespace detail

class coro;

// The Python type of native coroutines in this module (set by `bind`).
inline PyTypeObject *&coroutine_type() {
    static PyTypeObject *type = nullptr;
    return type;
}

// A native coroutine object: a Python object that owns the C++ coroutine.
inline py::object wrap(coro &&c);

class coro {
public:
    struct promise_type {
        py::object result = py::none();
        py::object error;         // the exception that ended the coroutine
        py::object inner;         // `__await__` iterator of the awaitable in flight
        py::object yielded;       // what that iterator yielded last, for the task
        py::object resume_value;  // what the awaitable returned
        py::object resume_error;  // what the awaitable raised

        // Declared so that the promise is no aggregate: a coroutine's arguments would otherwise
        // initialise its members (a coroutine tries its promise's constructor with them first).
        promise_type() {}

        coro get_return_object() {
            return coro(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(py::object value) { result = std::move(value); }
        void unhandled_exception() { error = detail::current_error(); }

        struct awaiter {
            promise_type &p;
            py::object awaitable;

            bool await_ready() {
                p.inner = await_iter(awaitable);
                awaitable = py::object();
                return p.step_send(Py_None);
            }
            void await_suspend(std::coroutine_handle<>) noexcept {}
            py::object await_resume() {
                if (p.resume_error) {
                    py::object error = std::exchange(p.resume_error, py::object());
                    detail::restore_error(error);
                    throw py::error_already_set();
                }
                return std::exchange(p.resume_value, py::object());
            }
        };

        awaiter await_transform(py::object awaitable) { return awaiter{*this, std::move(awaitable)}; }
        awaiter await_transform(coro &&other) { return awaiter{*this, wrap(std::move(other))}; }

        // Steps the inner iterator. Returns true when it finished (value or error is set and
        // the C++ side may continue), false when it yielded (the value is in `yielded`).
        bool step_send(PyObject *value) {
            PyObject *out = nullptr;
            const PySendResult r = PyIter_Send(inner.ptr(), value, &out);
            if (r == PYGEN_NEXT) {
                yielded = py::reinterpret_steal<py::object>(out);
                return false;
            }
            inner = py::object();
            if (r == PYGEN_RETURN) {
                resume_value = py::reinterpret_steal<py::object>(out);
            } else {
                resume_error = detail::fetch_error();
            }
            return true;
        }

        bool step_throw(py::handle exc) {
            PyObject *thrower = PyObject_GetAttrString(inner.ptr(), "throw");
            if (thrower == nullptr) {
                PyErr_Clear();
                inner = py::object();
                resume_error = py::reinterpret_borrow<py::object>(exc);
                return true;
            }
            PyObject *out = PyObject_CallOneArg(thrower, exc.ptr());
            Py_DECREF(thrower);
            if (out != nullptr) {
                yielded = py::reinterpret_steal<py::object>(out);
                return false;
            }
            inner = py::object();
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                // The awaitable caught the exception and returned: its StopIteration value.
                py::object stop = detail::fetch_error();
                PyObject *value = PyObject_GetAttrString(stop.ptr(), "value");
                if (value == nullptr) {
                    PyErr_Clear();
                    value = Py_NewRef(Py_None);
                }
                resume_value = py::reinterpret_steal<py::object>(value);
                return true;
            }
            resume_error = detail::fetch_error();
            return true;
        }

        // The iterator that `await awaitable` drives.
        static py::object await_iter(const py::object &awaitable) {
            PyObject *o = awaitable.ptr();
            if (PyCoro_CheckExact(o) || PyGen_CheckExact(o) || Py_TYPE(o) == coroutine_type()) {
                return awaitable;
            }
            PyAsyncMethods *am = Py_TYPE(o)->tp_as_async;
            if (am != nullptr && am->am_await != nullptr) {
                PyObject *it = am->am_await(o);
                if (it == nullptr) {
                    throw py::error_already_set();
                }
                return py::reinterpret_steal<py::object>(it);
            }
            py::object await_fn = py::getattr(awaitable, "__await__", py::none());
            if (await_fn.is_none()) {
                throw py::type_error("object " + std::string(py::str(py::type::of(awaitable).attr("__name__"))) +
                                     " can't be used in 'await' expression");
            }
            return await_fn();
        }
    };

    using handle_type = std::coroutine_handle<promise_type>;

    coro() = default;
    explicit coro(handle_type h) : h_(h) {}
    coro(coro &&other) noexcept : h_(std::exchange(other.h_, nullptr)), started_(other.started_) {}
    coro &operator=(coro &&other) noexcept {
        if (this != &other) {
            destroy();
            h_ = std::exchange(other.h_, nullptr);
            started_ = other.started_;
        }
        return *this;
    }
    coro(const coro &) = delete;
    coro &operator=(const coro &) = delete;
    ~coro() { destroy(); }

    // --- the Python coroutine protocol, in the C API's terms ---
    //
    // Each returns PYGEN_NEXT with the value to yield in `*out`, PYGEN_RETURN with the
    // coroutine's result in `*out`, or PYGEN_ERROR with a Python error set. None throws.

    PySendResult send(PyObject *value, PyObject **out) noexcept {
        *out = nullptr;
        if (!usable()) {
            return PYGEN_ERROR;
        }
        running_guard guard(running_);
        auto &p = h_.promise();
        if (!started_) {
            if (value != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            started_ = true;
        } else if (p.inner && !p.step_send(value)) {
            *out = p.yielded.release().ptr();
            return PYGEN_NEXT;
        }
        return resume(out);
    }

    // `exc` is an exception instance.
    PySendResult throw_(py::handle exc, PyObject **out) noexcept {
        *out = nullptr;
        if (!h_ || h_.done() || !started_) {
            // Nothing runs any more (or never ran): the exception ends the coroutine here.
            destroy();
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
            return PYGEN_ERROR;
        }
        if (!usable()) {
            return PYGEN_ERROR;
        }
        running_guard guard(running_);
        auto &p = h_.promise();
        if (p.inner) {
            if (!p.step_throw(exc)) {
                *out = p.yielded.release().ptr();
                return PYGEN_NEXT;
            }
        } else {
            p.resume_error = py::reinterpret_borrow<py::object>(exc);
        }
        return resume(out);
    }

    // 0, or -1 with a Python error set.
    int close() noexcept {
        if (!h_) {
            return 0;
        }
        if (running_) {
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return -1;
        }
        py::object inner = h_.done() ? py::object() : std::move(h_.promise().inner);
        destroy();
        if (inner) {
            PyObject *closer = PyObject_GetAttrString(inner.ptr(), "close");
            if (closer == nullptr) {
                PyErr_Clear();
                return 0;
            }
            PyObject *r = PyObject_CallNoArgs(closer);
            Py_DECREF(closer);
            if (r == nullptr) {
                return -1;
            }
            Py_DECREF(r);
        }
        return 0;
    }

    bool running() const { return running_; }
    bool done() const { return !h_ || h_.done(); }
    py::object awaiting() const {
        if (h_ && !h_.done() && h_.promise().inner) {
            return h_.promise().inner;
        }
        return py::none();
    }

private:
    struct running_guard {
        bool &flag;
        explicit running_guard(bool &f) : flag(f) { flag = true; }
        ~running_guard() { flag = false; }
    };

    bool usable() const {
        if (!h_ || h_.done()) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return false;
        }
        if (running_) {
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return false;
        }
        return true;
    }

    // Runs the frame to its next suspension or its end.
    PySendResult resume(PyObject **out) {
        h_.resume();
        auto &p = h_.promise();
        if (!h_.done()) {
            *out = p.yielded.release().ptr();
            return PYGEN_NEXT;
        }
        py::object error = std::move(p.error);
        py::object result = std::move(p.result);
        destroy();
        if (error) {
            detail::restore_error(error);
            return PYGEN_ERROR;
        }
        *out = result.release().ptr();
        return PYGEN_RETURN;
    }

    void destroy() {
        if (h_) {
            h_.destroy();
            h_ = nullptr;
        }
    }

    handle_type h_;
    bool started_ = false;
    bool running_ = false;
};

namespace detail {

// The Python object of a native coroutine.
struct coroutine_object {
    PyObject_HEAD
    coro c;
    PyObject *weakrefs;
};

inline coroutine_object *as_coroutine(PyObject *self) { return reinterpret_cast<coroutine_object *>(self); }

inline void coroutine_dealloc(PyObject *self) {
    coroutine_object *o = as_coroutine(self);
    if (o->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    {
        // Frees the frame (and what it holds); an error raised there cannot escape a dealloc.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        o->c.~coro();
        PyErr_Restore(type, value, tb);
    }
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PySendResult coroutine_am_send(PyObject *self, PyObject *arg, PyObject **result) {
    return as_coroutine(self)->c.send(arg, result);
}

inline PyObject *coroutine_await(PyObject *self) { return Py_NewRef(self); }

// `send(value)` and `__next__` as the iterator protocol has them: the result ends as StopIteration.
inline PyObject *finish_as_iterator(PySendResult r, PyObject *out) {
    if (r == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
        return nullptr;
    }
    return out;  // the yielded value, or nullptr with the error set
}

inline PyObject *coroutine_iternext(PyObject *self) {
    PyObject *out = nullptr;
    const PySendResult r = as_coroutine(self)->c.send(Py_None, &out);
    return finish_as_iterator(r, out);
}

inline PyObject *coroutine_send(PyObject *self, PyObject *value) {
    PyObject *out = nullptr;
    const PySendResult r = as_coroutine(self)->c.send(value, &out);
    return finish_as_iterator(r, out);
}

// throw(typ[, val[, tb]]): the exception instance those describe.
inline PyObject *normalized_exception(PyObject *typ, PyObject *val, PyObject *tb) {
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val == nullptr || val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyExceptionInstance_Check(val)) {
            exc = Py_NewRef(val);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        return nullptr;
    }
    if (exc != nullptr && tb != nullptr && tb != Py_None) {
        PyException_SetTraceback(exc, tb);
    }
    return exc;
}

inline PyObject *coroutine_throw(PyObject *self, PyObject *args) {
    PyObject *typ = nullptr, *val = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) {
        return nullptr;
    }
    PyObject *exc = normalized_exception(typ, val, tb);
    if (exc == nullptr) {
        return nullptr;
    }
    PyObject *out = nullptr;
    const PySendResult r = as_coroutine(self)->c.throw_(exc, &out);
    Py_DECREF(exc);
    return finish_as_iterator(r, out);
}

inline PyObject *coroutine_close(PyObject *self, PyObject *) {
    if (as_coroutine(self)->c.close() != 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

inline PyObject *coroutine_running(PyObject *self, void *) { return PyBool_FromLong(as_coroutine(self)->c.running()); }
inline PyObject *coroutine_done(PyObject *self, void *) { return PyBool_FromLong(as_coroutine(self)->c.done()); }
inline PyObject *coroutine_awaiting(PyObject *self, void *) { return as_coroutine(self)->c.awaiting().release().ptr(); }

}  // namespace detail

inline py::object wrap(coro &&c) {
    PyTypeObject *type = coroutine_type();
    if (type == nullptr) {
        throw py::type_error("native coroutines are not set up in this module: velmoran::aio::bind was not called");
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        throw py::error_already_set();
    }
    auto *o = detail::as_coroutine(self);
    new (&o->c) coro(std::move(c));
    o->weakrefs = nullptr;
    return py::reinterpret_steal<py::object>(self);
}

// Raises the exception object `exc` again as it is (its traceback and chain untouched), as the
// C++ error that coroutine code catches.
[[noreturn]] inline void rethrow(py::handle exc) {
    detail::restore_error(exc);
    throw py::error_already_set();
}

// Awaits `awaitable` for at most `timeout` seconds (none: no limit) in the calling task, as
// `async with asyncio.timeout(timeout)` does: no task of its own, the task cancelled when the
// time is up and that cancellation raised here as TimeoutError (from it), unless the task was
// also cancelled by someone else. The deadline is a timer handle of the loop, kept natively.
// Outside a task, or where asyncio has no `timeout` (before Python 3.11), through
// `asyncio.wait_for`.
inline coro within(py::object awaitable, py::object timeout) {
    if (timeout.is_none()) {
        co_return co_await std::move(awaitable);
    }
    // Names looked up per exchange, made once.
    struct names {
        py::str timeout{"timeout"}, events{"events"}, get_running_loop{"_get_running_loop"};
        py::str current_task{"current_task"}, wait_for{"wait_for"}, cancelling{"cancelling"};
        py::str uncancel{"uncancel"}, cancel{"cancel"}, time{"time"}, call_at{"call_at"}, call_soon{"call_soon"};
        py::str cancelled_error{"CancelledError"};
    };
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<names> storage;
    const names &n = storage.call_once_and_store_result([] { return names{}; }).get_stored();

    py::handle asyncio = pycall::asyncio();
    py::object loop = py::none();
    py::object task = py::none();
    if (!pycall::attr_or(asyncio, n.timeout, py::none()).is_none()) {
        loop = asyncio.attr(n.events).attr(n.get_running_loop)();
        if (!loop.is_none()) {
            task = asyncio.attr(n.current_task)(loop);
        }
    }
    if (task.is_none()) {
        co_return co_await asyncio.attr(n.wait_for)(std::move(awaitable), timeout);
    }
    struct deadline_state {
        bool expired = false;
    };
    auto state = std::make_shared<deadline_state>();
    const long cancelling = task.attr(n.cancelling)().cast<long>();
    py::object now = loop.attr(n.time)();
    py::object when = now + timeout;
    py::cpp_function on_timeout([state, task]() {
        state->expired = true;
        task.attr("cancel")();
    });
    py::object handle = when <= now ? loop.attr(n.call_soon)(on_timeout) : loop.attr(n.call_at)(when, on_timeout);
    py::object result;
    py::object failure;
    try {
        result = co_await std::move(awaitable);
    } catch (py::error_already_set &e) {
        e.restore();
        failure = detail::fetch_error();  // with its traceback
    }
    handle.attr(n.cancel)();
    if (state->expired) {
        const long left = task.attr(n.uncancel)().cast<long>();
        if (failure && left <= cancelling && pycall::is_instance(failure, asyncio.attr(n.cancelled_error))) {
            py::object timed_out = py::handle(PyExc_TimeoutError)();
            PyException_SetCause(timed_out.ptr(), Py_NewRef(failure.ptr()));
            PyException_SetContext(timed_out.ptr(), Py_NewRef(failure.ptr()));
            rethrow(timed_out);
        }
    }
    if (failure) {
        rethrow(failure);
    }
    co_return result;
}

// Makes the coroutine type of module `m` (`m._NativeCoroutine`). Safe to call from every module
// of the package: the type is local to the module.
inline void bind(py::module_ &m) {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(detail::coroutine_send), METH_O,
         "send(value) -> the next value the coroutine yields; StopIteration(result) when it ends."},
        {"throw", reinterpret_cast<PyCFunction>(detail::coroutine_throw), METH_VARARGS,
         "throw(typ[, val[, tb]]) -> raises the exception where the coroutine waits."},
        {"close", reinterpret_cast<PyCFunction>(detail::coroutine_close), METH_NOARGS,
         "close() -> None: destroys the coroutine's frame."},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"cr_running", detail::coroutine_running, nullptr, nullptr, nullptr},
        {"cr_await", detail::coroutine_awaiting, nullptr, nullptr, nullptr},
        {"cr_done", detail::coroutine_done, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, offsetof(detail::coroutine_object, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(detail::coroutine_dealloc)},
        {Py_am_await, reinterpret_cast<void *>(detail::coroutine_await)},
        {Py_am_send, reinterpret_cast<void *>(detail::coroutine_am_send)},
        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void *>(detail::coroutine_iternext)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {Py_tp_doc, const_cast<char *>("A C++ coroutine with the face of a Python coroutine.")},
        {0, nullptr}};
    coroutine_type() = pycall::module_type(m, "_NativeCoroutine", static_cast<int>(sizeof(detail::coroutine_object)),
                                           Py_TPFLAGS_DEFAULT, slots);
    // Coroutine by the abc's own test: it has __await__, send, throw and close.
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(m.attr("_NativeCoroutine"));
}

}  // namespace velmoran::aio

namespace pybind11::detail {

// A function bound with pybind11 that returns `velmoran::aio::coro` returns the coroutine object.
template <>
class type_caster<velmoran::aio::coro> {
public:
    static constexpr auto name = const_name("collections.abc.Coroutine");

    bool load(handle, bool) { return false; }  // never taken as an argument

    static handle cast(velmoran::aio::coro &&src, return_value_policy, handle) {
        return velmoran::aio::wrap(std::move(src)).release();
    }

    template <typename T>
    using cast_op_type = velmoran::aio::coro &&;
    explicit operator velmoran::aio::coro &&() { return std::move(value_); }

private:
    velmoran::aio::coro value_;
};

}  // namespace pybind11::detail
