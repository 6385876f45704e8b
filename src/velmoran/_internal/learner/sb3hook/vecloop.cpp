// The private event loop of a patched DummyVecEnv, and the fan-out that runs on it: one request
// per (gym worker, runner) group, all groups in flight at once, each on its gym worker's loop.
#include "parts.hpp"

#include <functional>

namespace velmoran::sb3hook {

namespace {

constexpr const char *kThreadName = "velmoran-vec-env-loop";
constexpr const char *kWorkerGone =
    "The gym worker of these environments is shut down (velmoran was stopped); make a new vector environment "
    "after starting velmoran again.";
constexpr const char *kWorkerStopped =
    "The gym worker of these environments shut down before it answered the batch.";

py::handle threading() {
    static pc::kept module{"threading"};
    return module();
}

// The result map's key of one environment.
py::tuple result_key(const py::handle &runner_id, const py::handle &env_id) {
    return py::make_tuple(runner_id, py::str(env_id));
}

void store_for_each(py::dict &results, const py::object &runner_id, const py::object &entry,
                    const std::function<py::object()> &value) {
    for (py::handle env_id : py::list(entry["env_ids"])) {
        results[result_key(runner_id, env_id)] = value();
    }
}

struct sent_group {
    py::object runner_id;
    py::object entry;
};

}  // namespace

// Stops a vector environment's loop from any thread; its thread then closes it. A loop that is
// closed already, or closing, needs nothing.
void stop_loop(py::object loop) {
    pc::best_effort([&] {
        if (!pc::truthy(loop.attr("is_closed")())) {
            loop.attr("call_soon_threadsafe")(loop.attr("stop"));
        }
    });
}

void vlm_start_loop(py::object self) {
    if (!pc::attr_or(self, "_vlm_loop", py::none()).is_none()) {
        return;
    }
    py::object loop = pc::new_event_loop();
    self.attr("_vlm_loop") = loop;
    // The thread's body: makes the loop its own, runs it until it is stopped, and closes it, so
    // that a loop stopped by a finalizer or a shutdown leaves no descriptor open.
    py::cpp_function runner([](py::object loop) {
        pc::asyncio().attr("set_event_loop")(loop);
        try {
            loop.attr("run_forever")();
        } catch (py::error_already_set &) {
            pc::best_effort([&] { loop.attr("close")(); });
            throw;
        }
        pc::best_effort([&] {
            if (!pc::truthy(loop.attr("is_running")()) && !pc::truthy(loop.attr("is_closed")())) {
                loop.attr("close")();
            }
        });
    });
    py::object thread = threading().attr("Thread")(py::arg("target") = runner, py::arg("args") = py::make_tuple(loop),
                                                   py::arg("name") = kThreadName, py::arg("daemon") = true);
    self.attr("_vlm_thread") = thread;
    // A vector environment dropped without close() stops its loop when it is collected; one still
    // alive at velmoran's shutdown is stopped then (`vlm_stop_all`).
    static pc::kept finalize{"weakref", "finalize"};
    py::object finalizer = finalize()(self, py::cpp_function(&stop_loop), loop);
    finalizer.attr("atexit") = false;
    self.attr("_vlm_finalizer") = finalizer;
    dep("_vlm_owners").attr("add")(self);
    thread.attr("start")();
}

// At velmoran's shutdown: the loops of every vector environment still alive are stopped and
// their threads joined. Their next step or reset says that velmoran was shut down.
void vlm_stop_all(double timeout) {
    py::list owners(dep("_vlm_owners"));
    for (py::handle owner : owners) {
        pc::best_effort([&] {
            vlm_close_loop(py::reinterpret_borrow<py::object>(owner), py::float_(timeout));
            owner.attr("_vlm_shut_down") = true;
        });
    }
}

void vlm_close_loop(py::object self, py::object timeout) {
    py::object loop = pc::attr_or(self, "_vlm_loop", py::none());
    py::object thread = pc::attr_or(self, "_vlm_thread", py::none());
    if (loop.is_none() || thread.is_none()) {
        return;
    }
    // The stop is queued whether or not the loop runs yet: a thread that has not reached
    // `run_forever` finds it there and returns at once.
    stop_loop(loop);
    thread.attr("join")(timeout);
    if (!pc::truthy(loop.attr("is_closed")()) && !pc::truthy(loop.attr("is_running")())) {
        loop.attr("close")();
    }
    self.attr("_vlm_loop") = py::none();
    self.attr("_vlm_thread") = py::none();
    py::object finalizer = pc::attr_or(self, "_vlm_finalizer", py::none());
    if (!finalizer.is_none()) {
        finalizer.attr("detach")();
    }
    pc::best_effort([&] { dep("_vlm_owners").attr("discard")(self); });
}

aio::coro concurrent_gateway_call(py::object groups, py::object build_kwargs) {
    py::dict results;
    py::dict group_map = groups;
    if (group_map.empty()) {
        co_return results;
    }
    py::handle aio = pc::asyncio();
    py::object loop = aio.attr("get_running_loop")();
    py::object none = py::none();

    // Groups whose gym worker is gone get their error here; the others are sent.
    std::vector<std::pair<py::object, sent_group>> pending;
    for (auto item : group_map) {
        py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
        py::object worker = key[0];
        py::object runner_id = key[1];
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        if (worker.is_none() || pc::truthy(pc::attr_or(worker, "closed", py::bool_(false)))) {
            store_for_each(results, runner_id, entry,
                           [] { return py::handle(PyExc_RuntimeError)(kWorkerGone); });
            continue;
        }
        pending.push_back({worker, sent_group{runner_id, entry}});
    }
    if (pending.empty()) {
        co_return results;
    }

    py::list futures;
    std::vector<sent_group> sent;
    try {
        for (auto &[worker, group] : pending) {
            py::object worker_loop = pc::attr_or(worker, "loop", none);
            py::dict kwargs = build_kwargs(group.entry);
            py::object request = worker.attr("async_request_process")(group.runner_id, group.entry["env_ids"], **kwargs);
            // On the worker's loop, awaited on this one (a refused request is closed there).
            futures.append(velmoran::handoff::run_elsewhere(worker_loop, request, loop));
            sent.push_back(group);
        }
    } catch (py::error_already_set &) {
        // The groups sent so far are called off: their answers would be read by nobody.
        for (py::handle future : futures) {
            future.attr("cancel")();
        }
        throw;
    }

    py::object outcomes = co_await aio.attr("gather")(*futures, py::arg("return_exceptions") = true);
    py::list listed(outcomes);
    for (size_t i = 0; i < sent.size(); ++i) {
        py::object outcome = listed[i];
        const sent_group &group = sent[i];
        if (PyExceptionInstance_Check(outcome.ptr())) {
            // A cancelled request (its gym worker shut down) is a failure of the group too.
            if (!pc::is_instance(outcome, PyExc_Exception)) {
                outcome = py::handle(PyExc_RuntimeError)(kWorkerStopped);
            }
            store_for_each(results, group.runner_id, group.entry, [&] { return outcome; });
            continue;
        }
        if (!PyDict_Check(outcome.ptr())) {
            py::object error = py::handle(PyExc_TypeError)("The gym worker answered the batch with a " +
                                                          pc::type_name(outcome) + " instead of the runner's reply.");
            store_for_each(results, group.runner_id, group.entry, [&] { return error; });
            continue;
        }
        for (py::handle env_id : py::list(group.entry["env_ids"])) {
            py::str text(env_id);
            PyObject *value = PyDict_GetItemWithError(outcome.ptr(), text.ptr());
            if (value == nullptr && PyErr_Occurred()) {
                throw py::error_already_set();
            }
            results[result_key(group.runner_id, text)] =
                value == nullptr ? none : py::reinterpret_borrow<py::object>(value);
        }
    }
    co_return results;
}

}  // namespace velmoran::sb3hook
