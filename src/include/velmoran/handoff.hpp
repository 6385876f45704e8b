// Handing a coroutine to the event loop that another thread runs.
//
// `asyncio.run_coroutine_threadsafe` and `asyncio.wrap_future` chain a thread-safe future to the
// task in Python code (a condition variable, state copies and callbacks both ways) for every
// request: on the hot path that costs more than the request's own work on the loop. These do
// the same with one callback each way: the task is created on its loop by a callback handed
// over with `call_soon_threadsafe`, and its done callback either releases the lock on which a
// thread without a loop sleeps (with the GIL released) or settles a future of the waiting loop.
// Outcomes are what the asyncio pair gives: the task's result, its exception object as it is,
// and `concurrent.futures.CancelledError` for a blocked thread whose task was cancelled.
#pragma once

#include <velmoran/pycall.hpp>

#include <pybind11/pybind11.h>

#include <memory>

namespace velmoran::handoff {

namespace py = pybind11;

namespace detail {

struct names {
    py::str create_task{"create_task"}, add_done_callback{"add_done_callback"};
    py::str call_soon_threadsafe{"call_soon_threadsafe"}, create_future{"create_future"};
    py::str cancelled{"cancelled"}, exception{"exception"}, result{"result"}, cancel{"cancel"}, done{"done"};
    py::str set_result{"set_result"}, set_exception{"set_exception"}, close{"close"};
};

inline const names &N() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<names> storage;
    return storage.call_once_and_store_result([] { return names{}; }).get_stored();
}

// What a finished task left: its result, its exception, or that it was cancelled.
struct outcome {
    bool cancelled = false;
    py::object result, error;

    void take(const py::object &task) {
        const names &n = N();
        if (pycall::truthy(task.attr(n.cancelled)())) {
            cancelled = true;
            return;
        }
        py::object exc = task.attr(n.exception)();
        if (!exc.is_none()) {
            error = exc;
            return;
        }
        result = task.attr(n.result)();
    }
};

}  // namespace detail

// A coroutine running as a task on `loop`, waited for by a thread that runs no loop. The
// coroutine is handed over at construction; a loop that is closed refuses it there (the
// coroutine is closed and the loop's error raised), as `run_coroutine_threadsafe` does.
class blocking_task {
public:
    blocking_task(py::object loop, py::object coro) : s_(std::make_shared<state>()) {
        s_->loop = loop;
        s_->lock = PyThread_allocate_lock();
        if (s_->lock == nullptr) {
            pycall::raise(PyExc_MemoryError, "cannot allocate a lock");
        }
        PyThread_acquire_lock(s_->lock, WAIT_LOCK);  // released once, when the task has ended
        std::shared_ptr<state> s = s_;
        py::cpp_function start([s, coro]() { start_on_loop(s, coro); });
        try {
            loop.attr(detail::N().call_soon_threadsafe)(start);
        } catch (py::error_already_set &) {
            pycall::best_effort([&] { coro.attr(detail::N().close)(); });
            throw;
        }
    }
    blocking_task(const blocking_task &) = delete;
    blocking_task &operator=(const blocking_task &) = delete;

    // Waits, with the GIL released, at most `seconds` (negative: no limit) for the task to end;
    // true when it has. A signal's handler runs while waiting, and its error is raised.
    bool wait(double seconds) {
        if (s_->taken) {
            return true;
        }
        // No limit for a negative, unbounded or unreadable number of seconds.
        const bool bounded = seconds >= 0 && seconds * 1e6 < static_cast<double>(PY_TIMEOUT_MAX);
        const PY_TIMEOUT_T micros = bounded ? static_cast<PY_TIMEOUT_T>(seconds * 1e6) : -1;
        for (;;) {
            PyLockStatus r;
            {
                py::gil_scoped_release nogil;
                r = PyThread_acquire_lock_timed(s_->lock, micros, 1);
            }
            if (r == PY_LOCK_ACQUIRED) {
                s_->taken = true;
                return true;
            }
            if (r == PY_LOCK_FAILURE) {
                return false;
            }
            if (PyErr_CheckSignals() < 0) {  // interrupted: the handler's error leaves the wait
                throw py::error_already_set();
            }
        }
    }

    // Whether the task has ended (read under the GIL, which its loop's thread holds to end it).
    bool done() const { return s_->finished; }

    // Whether the task that ended was cancelled (its outcome is then a cancellation error).
    bool cancelled() const { return s_->finished && s_->out.cancelled; }

    // The result of the task that ended; its exception or its cancellation is raised.
    py::object outcome() const {
        const detail::outcome &o = s_->out;
        if (o.cancelled) {
            static pycall::kept cancelled_error{"concurrent.futures", "CancelledError"};
            pycall::raise_object(cancelled_error()());
        }
        if (o.error) {
            pycall::raise_object(o.error);
        }
        return o.result;
    }

    // Calls the task off, from any thread; nothing when it has ended or its loop is closed.
    void cancel() {
        if (s_->finished) {
            return;
        }
        s_->cancel_asked = true;
        if (s_->task) {
            py::object cancel = s_->task.attr(detail::N().cancel);
            pycall::best_effort([&] { s_->loop.attr(detail::N().call_soon_threadsafe)(cancel); });
        }
    }

private:
    struct state {
        py::object loop, task;
        PyThread_type_lock lock = nullptr;
        bool finished = false;      // the task ended (set on the loop's thread)
        bool taken = false;         // the waiter saw it end
        bool cancel_asked = false;  // called off before or while it ran
        detail::outcome out;

        ~state() {
            if (lock != nullptr) {
                PyThread_free_lock(lock);
            }
        }

        void finish() {
            finished = true;
            task = py::object();
            PyThread_release_lock(lock);
        }
    };

    // On the loop's thread: the task, and its done callback, which holds the state until it runs.
    static void start_on_loop(const std::shared_ptr<state> &s, const py::object &coro) {
        const detail::names &n = detail::N();
        if (s->cancel_asked) {
            pycall::best_effort([&] { coro.attr(n.close)(); });
            s->out.cancelled = true;
            s->finish();
            return;
        }
        try {
            s->task = s->loop.attr(n.create_task)(coro);
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
            s->out.error = e.value();
            s->finish();
            return;
        }
        s->task.attr(n.add_done_callback)(py::cpp_function([s](py::object task) {
            s->out.take(task);
            s->finish();
        }));
    }

    std::shared_ptr<state> s_;
};

// Runs `coro` as a task on `other`, the loop of another thread, and returns a future of
// `here`, the running loop, that ends as the task ends: `run_coroutine_threadsafe` followed by
// `wrap_future`, with one callback each way. Cancelling the returned future cancels the task. A
// closed `other` refuses the coroutine at once (it is closed, and the loop's error raised).
inline py::object run_elsewhere(py::object other, py::object coro, py::object here) {
    struct link {
        py::object other, here, future, task;
        bool cancel_asked = false;
    };
    const detail::names &n = detail::N();
    auto l = std::make_shared<link>();
    l->other = other;
    l->here = here;
    l->future = here.attr(n.create_future)();

    // On `here`'s thread: the task's outcome into the future, unless the future gave up.
    auto settle = [l](const detail::outcome &o) {
        const detail::names &n = detail::N();
        if (pycall::truthy(l->future.attr(n.done)())) {
            return;
        }
        if (o.cancelled) {
            l->future.attr(n.cancel)();
        } else if (o.error) {
            l->future.attr(n.set_exception)(o.error);
        } else {
            l->future.attr(n.set_result)(o.result);
        }
    };
    // On `other`'s thread: hands the outcome over to `here` (a closed `here` takes nothing).
    auto hand_back = [l, settle](detail::outcome o) {
        py::cpp_function deliver([settle, o]() { settle(o); });
        pycall::best_effort([&] { l->here.attr(detail::N().call_soon_threadsafe)(deliver); });
    };
    py::cpp_function start([l, coro, hand_back]() {
        const detail::names &n = detail::N();
        if (l->cancel_asked) {
            pycall::best_effort([&] { coro.attr(n.close)(); });
            return;
        }
        try {
            l->task = l->other.attr(n.create_task)(coro);
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
            detail::outcome o;
            o.error = e.value();
            hand_back(o);
            return;
        }
        l->task.attr(n.add_done_callback)(py::cpp_function([l, hand_back](py::object task) {
            detail::outcome o;
            o.take(task);
            l->task = py::object();
            hand_back(o);
        }));
    });
    try {
        other.attr(n.call_soon_threadsafe)(start);
    } catch (py::error_already_set &) {
        pycall::best_effort([&] { coro.attr(n.close)(); });
        throw;
    }
    l->future.attr(n.add_done_callback)(py::cpp_function([l](py::object future) {
        const detail::names &n = detail::N();
        if (!pycall::truthy(future.attr(n.cancelled)())) {
            return;
        }
        l->cancel_asked = true;
        if (l->task) {
            py::object cancel = l->task.attr(n.cancel);
            pycall::best_effort([&] { l->other.attr(n.call_soon_threadsafe)(cancel); });
        }
    }));
    return l->future;
}

}  // namespace velmoran::handoff
