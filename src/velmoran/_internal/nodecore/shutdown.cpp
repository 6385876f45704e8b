// The node's ordered teardown and the simulator's blocking wait.
//
// shutdown may run on any thread: the main thread (exit hook, interrupt, failed start), a
// thread that asks the shutdown manager to stop the package (a gym worker's, say), or the
// node's own loop thread (from a task or handler). Work reaches the loop only through its
// thread-safe submission or call-soon; every blocking wait is bounded by `timeout` and skipped
// on the loop thread, where the remaining work is chained on the loop instead.
#include "node.hpp"

#include <optional>

namespace velmoran::nodecore {

namespace {

using namespace pybind11::literals;

constexpr const char *kDrainWarning = "Some tasks of the velmoran node did not finish in time; the shutdown goes on.";

struct node_view {
    py::object self;

    py::object loop() const { return attr_or_none(self, "loop"); }
    py::object thread() const { return attr_or_none(self, "thread"); }

    bool loop_alive() const {
        py::object l = loop();
        return !l.is_none() && truthy(l.attr("is_running")()) && !truthy(l.attr("is_closed")());
    }
    bool thread_alive() const {
        py::object t = thread();
        return !t.is_none() && truthy(t.attr("is_alive")());
    }
    bool in_thread() const {
        py::object t = thread();
        return !t.is_none() && py::module_::import("threading").attr("current_thread")().is(t);
    }
};

bool communicator_alive(const py::object &communicator) {
    if (communicator.is_none()) {
        return false;
    }
    py::object closed = pycall::attr_or(communicator, "closed", py::bool_(true));
    return !truthy(closed);
}

// Blocks on a thread-safe future for at most `timeout`; true when it finished in time without
// error. Every ordinary failure of the wait, the time-out included, is swallowed.
bool guarded_wait(const py::object &future, const py::object &timeout) {
    return pycall::best_effort([&] { future.attr("result")(timeout); });
}

// Asks for a task's or future's cancellation in a way that is safe from the calling thread.
void request_cancel(const node_view &node, const py::object &loop, const py::object &target) {
    bool asyncio_future = py::isinstance(target, asyncio().attr("Future"));
    if (!asyncio_future || node.in_thread()) {
        target.attr("cancel")();
    } else {
        loop.attr("call_soon_threadsafe")(target.attr("cancel"));
    }
}

coro drain(py::object self, py::object tasks) {
    py::list list(tasks);
    co_await asyncio().attr("gather")(*list, "return_exceptions"_a = true);
    co_return py::none();
}

// On the loop thread the loop cannot be stopped before the drain and the close have had their
// turn: this task waits for them (bounded) and then stops the loop.
coro stop_after(py::object loop, py::list pending, py::object timeout) {
    try {
        co_await asyncio().attr("wait")(pending, "timeout"_a = timeout);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            loop.attr("stop")();
            throw;
        }
    }
    loop.attr("stop")();
    co_return py::none();
}

// Runs one teardown step; an ordinary failure is kept (the first one) and the next step runs.
template <typename F>
void step(std::optional<py::error_already_set> &first, F &&f) {
    try {
        f();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            throw;
        }
        if (!first) {
            first = e;
        }
    }
}

void shutdown(py::object self, py::object join, py::object timeout, py::object spare, py::object hook) {
    // Once per node. The test and the set run under the GIL with no Python code between them,
    // so of two concurrent first calls exactly one goes on.
    if (truthy(pycall::attr_or(self, "closed", py::bool_(false)))) {
        return;
    }
    self.attr("closed") = true;

    node_view node{self};
    py::handle aio = asyncio();
    bool in_thread = node.in_thread();
    py::list tasks;
    py::list pending;  // work chained on the loop when running on its own thread

    // Cancel phase.
    if (node.loop_alive()) {
        pycall::best_effort([&] {
            py::object loop = node.loop();
            py::object current = aio.attr("current_task")(loop);
            for (py::handle task : aio.attr("all_tasks")(loop)) {
                if (!task.is(current) && !truthy(task.attr("done")())) {
                    tasks.append(task);
                }
            }
            for (py::handle task : tasks) {
                request_cancel(node, loop, py::reinterpret_borrow<py::object>(task));
            }
            py::object session = attr_or_none(self, "session_future");
            if (!session.is_none() && !truthy(session.attr("done")())) {
                request_cancel(node, loop, session);
            }
            if (!in_thread) {
                guarded_wait(aio.attr("run_coroutine_threadsafe")(aio.attr("sleep")(kYieldDelay), node.loop()),
                             timeout);
            }
        });
    }

    // Drain phase.
    if (node.loop_alive() && py::len(tasks) > 0) {
        bool handed_over = pycall::best_effort([&] {
            if (in_thread) {
                pending.append(node.loop().attr("create_task")(self.attr("_drain")(tasks)));
            } else {
                py::object future = aio.attr("run_coroutine_threadsafe")(self.attr("_drain")(tasks), node.loop());
                if (!guarded_wait(future, timeout)) {
                    future.attr("cancel")();
                    import_attr("velmoran._internal.consolio", "warn_news")(kDrainWarning);
                }
            }
        });
        if (!handed_over) {
            import_attr("velmoran._internal.consolio", "warn_news")(kDrainWarning);
        }
    }

    // Close phase: the control connection.
    py::object communicator = attr_or_none(self, "communicator");
    if (node.loop_alive() && communicator_alive(communicator)) {
        pycall::best_effort([&] {
            if (in_thread) {
                pending.append(node.loop().attr("create_task")(communicator.attr("close")()));
            } else {
                guarded_wait(aio.attr("run_coroutine_threadsafe")(communicator.attr("close")(), node.loop()),
                             timeout);
            }
        });
    }

    // From here on every step runs even when an earlier one failed, so that a failure never
    // leaves a dead node in the process slot or the package shutdown unasked; the first
    // failure is raised at the end.
    std::optional<py::error_already_set> first;

    step(first, [&] {
        if (!node.loop_alive()) {
            return;
        }
        py::object loop = node.loop();
        if (!in_thread) {
            loop.attr("call_soon_threadsafe")(loop.attr("stop"));
        } else if (py::len(pending) > 0) {
            loop.attr("create_task")(py::cast(stop_after(loop, pending, timeout)));
        } else {
            loop.attr("stop")();
        }
    });
    step(first, [&] {
        if (truthy(join) && node.thread_alive() && !in_thread) {
            node.thread().attr("join")(timeout);
        }
    });
    step(first, [&] {
        // A loop that still runs, or whose thread is still alive, is closed by that thread
        // itself once it stops; closing it here would pull it from under the thread.
        py::object loop = node.loop();
        if (!loop.is_none() && !truthy(loop.attr("is_closed")()) && !truthy(loop.attr("is_running")()) &&
            !node.thread_alive()) {
            loop.attr("close")();
        }
    });
    step(first, [&] {
        py::object cls = node_class();
        if (pycall::attr_or(cls, "_instance", py::none()).is(self)) {
            py::setattr(cls, "_instance", py::none());
        }
    });
    step(first, [&] { py::module_::import("atexit").attr("unregister")(self.attr("shutdown")); });
    step(first, [&] {
        if (truthy(hook)) {
            import_attr("velmoran._internal.stopmgr", "shutdown_velmoran")();
        }
    });
    if (first) {
        throw *first;
    }
}

// One check of the wait: true when the wait is over.
bool serving_ended(const py::object &self) {
    py::object listener = attr_or_none(self, "listener");
    if (listener.is_none()) {
        listener = attr_or_none(self, "_listener_last");
    }
    if (!listener.is_none() && truthy(listener.attr("done")())) {
        // Serving has ended: the service closed the connection or the listener failed (the
        // listener has said so on the console). Stop the node, then hand on the outcome.
        if (!truthy(pycall::attr_or(self, "closed", py::bool_(false)))) {
            self.attr("shutdown")();
        }
        if (!truthy(listener.attr("cancelled")())) {
            listener.attr("result")();
        }
        return true;
    }
    return truthy(pycall::attr_or(self, "closed", py::bool_(false)));
}

void wait_until_complete(py::object self, py::object interval) {
    py::object sleep = py::module_::import("time").attr("sleep");
    while (true) {
        // Ctrl+C stops the node wherever in the loop it lands, not only during the sleep.
        try {
            if (serving_ended(self)) {
                return;
            }
            sleep(interval);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) {
                throw;
            }
            self.attr("shutdown")();
            return;
        }
    }
}

}  // namespace

void add_shutdown(class_builder &b) {
    b.method(py::cpp_function(&shutdown, py::arg("self"), py::kw_only(), py::arg("join") = true,
                              py::arg("timeout") = kShutdownTimeout, py::arg("spare") = py::none(),
                              py::arg("hook") = true),
             "shutdown",
             false, "ShutdownCrashedError", "The velmoran node did not shut down cleanly",
             "Stop the node once: cancel its tasks, close the control connection, stop its loop and thread, free "
             "the process slot and, with hook, ask for the package-wide shutdown.");
    b.method(py::cpp_function([](py::object self, py::object tasks) { return drain(self, tasks); }, py::arg("self"), py::arg("tasks")), "_drain", true);
    b.method(py::cpp_function(&wait_until_complete, py::arg("self"), py::arg("interval") = kWaitInterval),
             "wait_until_complete", false, nullptr, nullptr,
             "Block until the node has finished serving; a keyboard interrupt shuts the node down.");
}

}  // namespace velmoran::nodecore
