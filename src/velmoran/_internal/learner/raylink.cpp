// RayWorker: the link between one Ray multi-agent environment and the remote environment group
// that serves it, inside an RLlib environment-runner process (which has no node).
//
// It owns one EnvWorker. The worker's event loop runs on a daemon thread of its own (made by
// `_start_loop`), so the relay answers the service's keep-alive pings while RLlib learns
// between two steps; every exchange is handed to that loop and the calling thread waits for it.
// A reply that carries the simulator's error is raised as an error that names the cause: a
// failed request never reaches the environment as data.
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pyclass.hpp>

#include <string>

namespace py = pybind11;
namespace cb = velmoran::callable;
using velmoran::pycall::truthy;

namespace {

constexpr const char *kModule = "velmoran._internal.learner.raylink";
constexpr const char *kClass = "RayWorker";

// Configuration entries read besides the primary ones.
constexpr const char *kAltCount = "num_agents";
constexpr const char *kAltEnvId = "env";
constexpr bool kDefaultVectorized = true;

// Reply fields.
constexpr const char *kErrorField = "error";
constexpr const char *kObservationSpace = "observation_space";
constexpr const char *kActionSpace = "action_space";

// Options of the environment worker's shutdown on close.
constexpr double kCloseTimeout = 5.0;
// Seconds `close` waits for the loop thread to end.
constexpr double kJoinTimeout = 5.0;
constexpr const char *kLoopThreadName = "velmoran-ray-worker";
constexpr const char *kThreadAttr = "_velmoran_thread";

py::handle this_module() { return velmoran::pycall::module(kModule); }

py::object get_or(const py::object &mapping, const char *key, py::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

bool has_key(const py::object &mapping, const char *key) { return py::bool_(mapping.attr("__contains__")(key)); }

// ---- the loop thread ---------------------------------------------------------------------------

// A new event loop run by a daemon thread until `_stop_loop`; the thread is kept on the loop.
// The thread runs the loop's own `run_forever`, with no frame of ours beneath it: a loop still
// running when the interpreter exits (an algorithm never stopped) has its thread ended by
// Python at finalization, and no C++ frame of ours is unwound then, whose references would be
// released after the interpreter is gone. The loop makes itself the thread's loop first thing.
py::object start_loop() {
    py::module_ asyncio = py::module_::import("asyncio");
    py::module_ threading = py::module_::import("threading");
    py::object loop = asyncio.attr("new_event_loop")();
    py::object started = threading.attr("Event")();
    loop.attr("call_soon")(asyncio.attr("set_event_loop"), loop);
    loop.attr("call_soon")(started.attr("set"));
    py::object thread = threading.attr("Thread")(py::arg("target") = loop.attr("run_forever"),
                                                 py::arg("name") = kLoopThreadName, py::arg("daemon") = true);
    loop.attr(kThreadAttr) = thread;
    thread.attr("start")();
    if (!truthy(started.attr("wait")(kJoinTimeout))) {
        throw py::value_error("the event loop of the Ray worker did not start");
    }
    return loop;
}

// Stops a loop made by `start_loop`, joins its thread and closes it. Loops of other origins are
// left alone.
void stop_loop(py::object loop) {
    if (loop.is_none() || !py::hasattr(loop, kThreadAttr)) {
        return;
    }
    py::object thread = loop.attr(kThreadAttr);
    if (!truthy(loop.attr("is_closed")())) {
        if (truthy(loop.attr("is_running")())) {
            loop.attr("call_soon_threadsafe")(loop.attr("stop"));
        }
        thread.attr("join")(kJoinTimeout);
        if (!truthy(thread.attr("is_alive")())) {
            loop.attr("close")();
        }
    }
}

// ---- RayWorker ---------------------------------------------------------------------------------

void init(py::object self, py::object env_worker, py::object runner_id, py::object env_config) {
    if (env_config.is_none()) {
        env_config = this_module().attr(kClass).attr("_EMPTY_CONFIG");
    }
    self.attr("env_worker") = env_worker;
    self.attr("runner_id") = runner_id;

    env_worker.attr("register_runner")(runner_id);

    py::object count = get_or(env_config, "num_envs", py::none());
    if (!truthy(count)) {
        count = get_or(env_config, kAltCount, py::none());
    }
    self.attr("num_envs") = count.is_none() ? py::object(py::none()) : velmoran::pycall::to_int(count);
    self.attr("env_id") = has_key(env_config, "env_id") ? py::object(env_config["env_id"])
                                                        : get_or(env_config, kAltEnvId, py::none());
    self.attr("entry_point") = get_or(env_config, "entry_point", py::none());
    self.attr("make_kwargs") = get_or(env_config, "make_kwargs", py::none());
    // The environment configuration of an RLlib creator (`{"config": ..., "worker_index": ...}`),
    // which the simulator hands to the creator; none for gymnasium ids.
    self.attr("creator_config") = get_or(env_config, "creator_config", py::none());
    self.attr("vectorized") = get_or(env_config, "vectorized", py::bool_(kDefaultVectorized));
    self.attr("_closed") = false;
    self.attr("env_config") = env_config;
    self.attr("env_key") = py::str(runner_id);
}

// The simulator answers a request it could not serve with {"error": {title, message, cause}}.
[[noreturn]] void raise_reply_error(const py::object &op, const py::object &error) {
    velmoran::pycall::raise(PyExc_RuntimeError, "the simulator could not serve the '" + velmoran::pycall::text(op) +
                                                    "' request: " + velmoran::pycall::remote_cause(error));
}

py::object send_sync(py::object self, py::object payload) {
    payload["runner_id"] = self.attr("runner_id");
    py::object reply = self.attr("env_worker").attr("send_and_receive_from_ray")(payload);
    if (!PyDict_Check(reply.ptr())) {
        return reply;
    }
    // The error of the whole request, or of this worker's environment entry.
    py::dict whole = py::reinterpret_borrow<py::dict>(reply);
    py::object op = get_or(payload, "op", py::str("?"));
    if (whole.contains(kErrorField)) {
        raise_reply_error(op, whole[kErrorField]);
    }
    py::str key(velmoran::pycall::text(self.attr("runner_id")));
    if (whole.contains(key)) {
        py::object entry = whole[key];
        if (PyDict_Check(entry.ptr()) && py::reinterpret_borrow<py::dict>(entry).contains(kErrorField)) {
            raise_reply_error(op, entry[kErrorField]);
        }
    }
    return reply;
}

py::object entry_of(const py::object &reply, const py::object &env_key) {
    return reply.attr("get")(env_key, py::dict());
}

py::object space_of(const py::object &entry, const char *name, bool optional) {
    py::object d = entry.attr("get")(name, optional ? py::object(py::none()) : py::object(py::dict()));
    if (optional && d.is_none()) {
        return py::none();
    }
    return this_module().attr("space_from_dict")(d);
}

py::dict one(const py::object &key, const py::object &value) {
    py::dict d;
    d[key] = value;
    return d;
}

py::tuple make_call(py::object self, py::object env_key, py::object framework, py::object env_id, py::object make_kwargs,
                    py::object entry_point, py::kwargs) {
    py::dict request;
    request["op"] = "make";
    request["framework"] = one(env_key, framework);
    request["env_id"] = one(env_key, env_id);
    request["make_kwargs"] = one(env_key, make_kwargs);
    request["entry_point"] = one(env_key, entry_point);
    py::object entry = entry_of(self.attr("_send_and_receive_sync")(request), env_key);
    return py::make_tuple(env_key, space_of(entry, kObservationSpace, false), space_of(entry, kActionSpace, false));
}

// The entry point travels as in `make`, so that a simulator that never saw the id (one registered
// in the trainer, or an RLlib creator) makes it from its entry point; an RLlib creator's
// environment configuration travels with it.
py::tuple make_vec_call(py::object self, py::object env_key, py::object framework, py::object env_id,
                        py::object num_envs, py::object make_kwargs, py::object entry_point, py::object creator_config,
                        py::kwargs) {
    py::dict request;
    request["op"] = "make_vec";
    request["framework"] = one(env_key, framework);
    request["num_envs"] = one(env_key, num_envs);
    request["env_id"] = one(env_key, env_id);
    request["make_kwargs"] = one(env_key, make_kwargs);
    request["entry_point"] = one(env_key, entry_point);
    if (!creator_config.is_none()) {
        request["env_config"] = one(env_key, creator_config);
    }
    py::object entry = entry_of(self.attr("_send_and_receive_sync")(request), env_key);
    return py::make_tuple(env_key, space_of(entry, kObservationSpace, true), space_of(entry, kActionSpace, true));
}

// Ends the environment worker once (`end` is given the worker), then stops the loop thread that
// served it.
template <class End>
void end_worker(const py::object &self, End &&end) {
    if (truthy(self.attr("_closed"))) {
        return;
    }
    // Closed by a collector while the interpreter tears down (an algorithm never stopped): no
    // farewell can be sent any more, and the exit must stay as quiet as it is without velmoran.
    if (velmoran::pycall::interpreter_exiting()) {
        self.attr("_closed") = true;
        return;
    }
    py::object worker = self.attr("env_worker");
    end(worker);
    stop_loop(velmoran::pycall::attr_or(worker, "loop", py::none()));
    self.attr("_closed") = true;
}

// Shuts the environment worker down: its runner has its farewell and ends on the simulator.
void close_worker(py::object self) {
    end_worker(self, [](const py::object &worker) {
        worker.attr("shutdown")(py::arg("timeout") = kCloseTimeout, py::arg("force") = false,
                                py::arg("global_shutdown") = false);
    });
}

// Gives the runner back without ending it: its environments are closed there (bounded; what is
// left the runner's next holder closes first) and the link closes without a farewell, so that
// the next environment of the session can take the runner.
void leave_worker(py::object self) {
    end_worker(self, [&self](const py::object &worker) {
        velmoran::pycall::best_effort([&] {
            py::dict request;
            request["op"] = "clear";
            request["runner_id"] = self.attr("runner_id");
            worker.attr("_run_sync")(worker.attr("communicator").attr("send_and_receive")(request),
                                     py::arg("timeout") = kCloseTimeout);
        });
        worker.attr("_leave")(py::arg("timeout") = kCloseTimeout);
    });
}

}  // namespace

PYBIND11_MODULE(raylink, m) {
    cb::bind(m);
    py::object none = py::none();

    m.attr("EnvWorker") = py::module_::import("velmoran._internal.learner.workerlink").attr("EnvWorker");
    m.attr("space_from_dict") = py::module_::import("velmoran._internal.wirepack").attr("space_from_dict");

    velmoran::pyclass::builder cls(kModule, kClass);
    cls.doc("The link of one Ray multi-agent environment to the remote environment group that serves it.");
    cls.method("__init__",
               py::cpp_function(&init, py::arg("self"), py::arg("env_worker"), py::arg("runner_id"),
                                py::arg("env_config") = none));
    cls.method("close", py::cpp_function(&close_worker, py::arg("self")));
    cls.method("_leave", py::cpp_function(&leave_worker, py::arg("self")));
    cls.method("_send_and_receive_sync", py::cpp_function(&send_sync, py::arg("self"), py::arg("payload")));
    cls.method("_make_call",
               py::cpp_function(&make_call, py::arg("self"), py::arg("env_key"), py::arg("framework"),
                                py::arg("env_id"), py::arg("make_kwargs") = none, py::arg("entry_point") = none));
    cls.method("_make_vec_call",
               py::cpp_function(&make_vec_call, py::arg("self"), py::arg("env_key"), py::arg("framework"),
                                py::arg("env_id"), py::arg("num_envs") = none, py::arg("make_kwargs") = none,
                                py::arg("entry_point") = none, py::arg("creator_config") = none));
    cls.attr("_EMPTY_CONFIG", py::dict());
    m.attr(kClass) = cls.build();

    cb::define(m, "_start_loop", py::cpp_function(&start_loop),
               "A new event loop run by a daemon thread, for an environment worker of the Ray path.");
    cb::define(m, "_stop_loop", py::cpp_function(&stop_loop, py::arg("loop")),
               "Stop a loop made by _start_loop, join its thread and close it.");
}
