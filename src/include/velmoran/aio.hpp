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
// Every module that uses this header calls `velmoran::aio::bind(m)` once in its module body.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <string>
#include <utility>

namespace velmoran::aio {

namespace py = pybind11;

class coro {
public:
    struct promise_type {
        py::object result = py::none();
        std::exception_ptr error;      // the exception that ended the coroutine
        py::object inner;              // `__await__` iterator of the awaitable in flight
        py::object yielded;            // what that iterator yielded last, for the task
        py::object resume_value;       // what the awaitable returned
        std::exception_ptr resume_error;  // what the awaitable raised

        coro get_return_object() {
            return coro(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(py::object value) { result = std::move(value); }
        void unhandled_exception() { error = std::current_exception(); }

        struct awaiter {
            promise_type &p;
            py::object awaitable;

            bool await_ready() {
                p.inner = await_iter(awaitable);
                awaitable = py::object();
                return p.step_send(py::none());
            }
            void await_suspend(std::coroutine_handle<>) noexcept {}
            py::object await_resume() {
                if (p.resume_error) {
                    std::exception_ptr e = std::exchange(p.resume_error, nullptr);
                    std::rethrow_exception(e);
                }
                return std::exchange(p.resume_value, py::object());
            }
        };

        awaiter await_transform(py::object awaitable) { return awaiter{*this, std::move(awaitable)}; }
        awaiter await_transform(coro &&other);

        // Steps the inner iterator. Returns true when it finished (value or error is set and
        // the C++ side may continue), false when it yielded (the value is in `yielded`).
        bool step_send(py::handle value) {
            PyObject *out = nullptr;
            PySendResult r = PyIter_Send(inner.ptr(), value.ptr(), &out);
            return settle(r, out);
        }

        bool step_throw(py::handle exc) {
            py::object thrower = py::getattr(inner, "throw", py::none());
            if (thrower.is_none()) {
                inner = py::object();
                resume_error = as_exception_ptr(exc);
                return true;
            }
            PyObject *out = PyObject_CallOneArg(thrower.ptr(), exc.ptr());
            if (out != nullptr) {
                yielded = py::reinterpret_steal<py::object>(out);
                return false;
            }
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyObject *value = nullptr;
                // Turns the pending StopIteration into its value (None when it has none).
                if (stop_iteration_value(&value)) {
                    inner = py::object();
                    resume_value = py::reinterpret_steal<py::object>(value);
                    return true;
                }
            }
            inner = py::object();
            resume_error = std::make_exception_ptr(py::error_already_set());
            return true;
        }

        static py::object await_iter(const py::object &awaitable) {
            if (PyCoro_CheckExact(awaitable.ptr()) || PyGen_CheckExact(awaitable.ptr())) {
                return awaitable;
            }
            py::object await_fn = py::getattr(awaitable, "__await__", py::none());
            if (await_fn.is_none()) {
                throw py::type_error("object " + std::string(py::str(py::type::of(awaitable).attr("__name__"))) +
                                     " can't be used in 'await' expression");
            }
            return await_fn();
        }

        static std::exception_ptr as_exception_ptr(py::handle exc) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
            return std::make_exception_ptr(py::error_already_set());
        }

    private:
        bool settle(PySendResult r, PyObject *out) {
            if (r == PYGEN_NEXT) {
                yielded = py::reinterpret_steal<py::object>(out);
                return false;
            }
            inner = py::object();
            if (r == PYGEN_RETURN) {
                resume_value = py::reinterpret_steal<py::object>(out);
            } else {
                resume_error = std::make_exception_ptr(py::error_already_set());
            }
            return true;
        }

        static bool stop_iteration_value(PyObject **value) {
            PyObject *type, *exc, *tb;
            PyErr_Fetch(&type, &exc, &tb);
            PyErr_NormalizeException(&type, &exc, &tb);
            PyObject *v = exc ? PyObject_GetAttrString(exc, "value") : nullptr;
            Py_XDECREF(type);
            Py_XDECREF(exc);
            Py_XDECREF(tb);
            if (v == nullptr) {
                PyErr_Clear();
                v = Py_NewRef(Py_None);
            }
            *value = v;
            return true;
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

    // --- the Python coroutine protocol ---

    py::object send(py::object value) {
        check_usable();
        running_guard guard(running_);
        auto &p = h_.promise();
        if (!started_) {
            if (!value.is_none()) {
                throw py::type_error("can't send non-None value to a just-started coroutine");
            }
            started_ = true;
            h_.resume();
        } else if (p.inner && !p.step_send(value)) {
            return std::exchange(p.yielded, py::object());
        } else {
            h_.resume();
        }
        return finish_or_yield();
    }

    py::object throw_(py::object typ, py::object val, py::object tb) {
        py::object exc = normalize_exception(typ, val, tb);
        if (!h_ || h_.done() || !started_) {
            // Nothing runs any more (or never ran): the exception ends the coroutine here.
            destroy();
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
            throw py::error_already_set();
        }
        check_usable();
        running_guard guard(running_);
        auto &p = h_.promise();
        if (p.inner) {
            if (!p.step_throw(exc)) {
                return std::exchange(p.yielded, py::object());
            }
        } else {
            p.resume_error = promise_type::as_exception_ptr(exc);
        }
        h_.resume();
        return finish_or_yield();
    }

    void close() {
        if (!h_) {
            return;
        }
        if (running_) {
            throw py::value_error("coroutine already executing");
        }
        py::object inner = h_.done() ? py::object() : h_.promise().inner;
        destroy();
        if (inner) {
            py::object closer = py::getattr(inner, "close", py::none());
            if (!closer.is_none()) {
                closer();
            }
        }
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

    void check_usable() const {
        if (!h_ || h_.done()) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            throw py::error_already_set();
        }
        if (running_) {
            throw py::value_error("coroutine already executing");
        }
    }

    py::object finish_or_yield() {
        auto &p = h_.promise();
        if (!h_.done()) {
            return std::exchange(p.yielded, py::object());
        }
        std::exception_ptr error = std::exchange(p.error, nullptr);
        py::object result = std::exchange(p.result, py::object());
        destroy();
        if (error) {
            std::rethrow_exception(error);
        }
        // StopIteration(result) built explicitly: a tuple result must not become its args.
        PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result.ptr());
        if (stop == nullptr) {
            throw py::error_already_set();
        }
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
        throw py::error_already_set();
    }

    static py::object normalize_exception(py::object typ, py::object val, py::object tb) {
        py::object exc;
        if (PyExceptionInstance_Check(typ.ptr())) {
            exc = typ;
        } else if (PyExceptionClass_Check(typ.ptr())) {
            exc = val.is_none() ? typ() : (PyExceptionInstance_Check(val.ptr()) ? val : typ(val));
        } else {
            throw py::type_error("exceptions must be classes or instances deriving from BaseException");
        }
        if (!tb.is_none()) {
            PyException_SetTraceback(exc.ptr(), tb.ptr());
        }
        return exc;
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

inline coro::promise_type::awaiter coro::promise_type::await_transform(coro &&other) {
    return awaiter{*this, py::cast(std::move(other))};
}

// Registers the coroutine type in module `m`. Safe to call from every module of the package:
// the registration is local to the module.
inline void bind(py::module_ &m) {
    py::class_<coro>(m, "_NativeCoroutine", py::module_local())
        .def("send", &coro::send, py::arg("value"))
        .def("throw", &coro::throw_, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
        .def("close", &coro::close)
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](coro &self) { return self.send(py::none()); })
        .def_property_readonly("cr_running", &coro::running)
        .def_property_readonly("cr_await", &coro::awaiting)
        .def_property_readonly("cr_done", &coro::done);
    // Coroutine by the abc's own test: it has __await__, send, throw and close.
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(m.attr("_NativeCoroutine"));
}

}  // namespace velmoran::aio
