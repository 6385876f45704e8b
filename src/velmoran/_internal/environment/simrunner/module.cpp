// simrunner: the simulator side of one trainer link.
//
// An `EnvRunner` owns one environment group and one relay `Communicator`; its request loop
// `communicate` receives environment requests, runs them on the group and sends the replies.
// A request that fails is answered with an error reply and the runner keeps serving: one bad
// request must not strand every environment of the link.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>

#include "wire.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace pycall = velmoran::pycall;
using velmoran::pycall::truthy;
namespace cb = velmoran::callable;
using velmoran::aio::coro;
using velmoran::simrunner::to_wire;
using pycall::short_repr;
using pycall::type_name;

namespace {

constexpr const char *kModule = "velmoran._internal.environment.simrunner";
constexpr const char *kClass = "EnvRunner";

// Registration on the relay, also the communicator's name.
constexpr const char *kRegister = "register";
// Role under which a runner's relay connects to the service.
constexpr const char *kRunnerRole = "runner";

// Progress line: printed at counts 1, 2, 4, ... and counting stops at the cap.
constexpr long long kLogGrowth = 2;
constexpr long long kLogCap = 1LL << 20;
constexpr const char *kLogMark = "; later messages are not shown";

// Seconds that shutdown allows for closing the relay connection.
constexpr double kShutdownTimeout = 5.0;

// Reports made through the communicator.
constexpr const char *kReportWarning = "warning";
constexpr const char *kUnknownKindCategory = "unknown_request";
constexpr const char *kMissingKindCategory = "missing_request_kind";
constexpr const char *kCloseFailedCategory = "environment_close_failed";
constexpr const char *kMalformedCategory = "malformed_request";

// The service's notice that the trainer's worker of this runner is gone for good: the link is
// over, as after an `end`.
constexpr const char *kNoticeCodeField = "code";
constexpr long kNoticeCode = 4100;
constexpr const char *kNoticeField = "notice";
constexpr const char *kWorkerGone = "worker_gone";
constexpr const char *kNoticeMessageField = "message";

// The worker's last message on a link (it expects no reply).
constexpr const char *kFarewell = "farewell";

// The field that the relay writes into every decoded message: it is not a request field.
constexpr const char *kRelayKindField = "kind";

const char *const kKinds[] = {"make", "make_vec", "reset", "step", "observation_space",
                              "action_space", "close", "clear", "end"};

py::object dep(const char *name) { return pycall::module(kModule).attr(name); }

using pycall::text;
std::string repr_text(py::handle value) { return py::repr(value); }


// A `_NativeFunction` of this module; its signature is read from the `py::arg` list of `impl`.
py::object function(const std::string &name, const std::string &qualname, py::cpp_function impl, bool is_async) {
    py::object signature = cb::signature_of(impl);
    return cb::make_function(std::move(impl), {.name = name,
                                               .qualname = qualname,
                                               .module = kModule,
                                               .signature = signature,
                                               .is_async = is_async});
}

py::dict fixed_reply(const char *status, const char *message) {
    py::dict d;
    d["status"] = status;
    d["message"] = message;
    return d;
}

py::dict close_all_reply() { return fixed_reply("closed", "All environments of the runner are closed."); }
py::dict clear_reply() { return fixed_reply("cleared", "All environments of the runner are closed and cleared."); }

// --- errors as replies -------------------------------------------------------------------

// "Type: text" of the exception at the root of a chain of converted errors.
std::string root_cause(py::handle exc) {
    py::object current = py::reinterpret_borrow<py::object>(exc);
    for (int i = 0; i < 16; ++i) {
        py::object next = py::getattr(current, "__cause__", py::none());
        if (next.is_none()) {
            next = py::getattr(current, "__context__", py::none());
        }
        if (next.is_none()) {
            break;
        }
        current = next;
    }
    std::string name = py::str(py::type::of(current).attr("__name__"));
    std::string what = pycall::text_or_type(current);
    return what.empty() || what == name ? name : name + ": " + what;
}

// The reply that stands for a failed request: the error's title and message as the error
// boundary made them, and the original cause.
py::dict error_reply(py::handle exc, const std::string &kind, py::handle runner_id) {
    py::dict error;
    error["title"] = py::getattr(exc, "title", py::str(py::type::of(exc).attr("__name__")));
    py::object message = py::getattr(exc, "message", py::none());
    error["message"] = message.is_none() ? pycall::text_or_type(exc) : pycall::text_or_type(message);
    error["cause"] = root_cause(exc);
    dep("warn_news")("velmoran runner " + text(runner_id) + ": the " + kind + " request failed (" +
                     std::string(py::str(error["cause"])) + "); the runner goes on serving");
    py::dict reply;
    reply["error"] = error;
    return reply;
}

// The entry of one environment whose part of a request failed: the error, as the request's
// boundary would have made it, so its caller can tell what went wrong where.
py::dict key_error(py::error_already_set &e, const char *error_class, const std::string &kind, py::handle runner_id) {
    py::object exc = e.value();
    if (!pycall::is_instance(exc, dep("RemoteException"))) {
        py::object described = exc;
        if (!pycall::is_instance(exc, py::tuple(dep("_EXCEPTION_MAP")))) {
            described = dep(error_class)(pycall::type_name(exc) + ": " + pycall::text_or_type(exc));
            pycall::chain(described, exc);
        }
        py::object remote = dep("create_exception")(described, kClass, kind, py::arg("print_line") = false);
        pycall::chain(remote, described);
        exc = remote;
    }
    return error_reply(exc, kind, runner_id);
}

// The (key, value) pairs of a per-key map; none when the value is not a map (the group then
// refuses the whole request with its own error).
py::object map_items(const py::object &value) {
    if (!PyDict_Check(value.ptr())) {
        return py::none();
    }
    return py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
}

// Runs `one` for each key of a per-key request on its own: an environment that fails gets an
// error entry and the others keep their results, in the request's key order.
template <class F>
py::dict per_key(const py::object &self, const py::object &items, const char *error_class, const std::string &kind,
                 F &&one) {
    py::dict result;
    py::object runner_id;  // read for an error entry only
    for (py::handle item : items) {
        py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        try {
            py::dict single;
            single[key] = value;
            py::object answered = one(single);
            if (PyDict_Check(answered.ptr())) {
                if (PyDict_Update(result.ptr(), answered.ptr()) != 0) {
                    throw py::error_already_set();
                }
            } else {
                result.attr("update")(answered);
            }
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
            if (!runner_id) {
                runner_id = self.attr("runner_id");
            }
            result[key] = key_error(e, error_class, kind, runner_id);
        }
    }
    return result;
}

// --- action conversion ---------------------------------------------------------------------

// What converting actions looks up once per request.
struct action_types {
    py::object convert = dep("convert_nested_lists_to_ndarrays");
    py::object spaces = dep("gym").attr("spaces");
    py::object space = spaces.attr("Space");
    py::object dict_space = spaces.attr("Dict");
    py::object tuple_space = spaces.attr("Tuple");
};

// Nested lists back to arrays with the element type of the environment's own action space,
// so that an environment receives the action as a local trainer's policy would give it.
py::object convert_action(const py::object &action, const py::object &space, const action_types &t, int depth = 0) {
    PyObject *a = action.ptr();
    bool is_dict = PyDict_Check(a);
    bool is_sequence = PyList_Check(a) || PyTuple_Check(a);
    if (!is_dict && !is_sequence) {
        return action;  // a number or an array goes to the environment as it is
    }
    if (depth < velmoran::simrunner::kMaxDepth && !space.is_none()) {
        if (is_dict) {
            py::object members = py::none();
            if (PyDict_Check(space.ptr())) {
                members = space;  // a multi-agent group: agent id -> space
            } else if (py::isinstance(space, t.dict_space)) {
                members = space.attr("spaces");
            }
            if (!members.is_none()) {
                py::dict out;
                for (auto item : py::reinterpret_borrow<py::dict>(action)) {
                    py::object sub = members.attr("get")(item.first, py::none());
                    out[item.first] = convert_action(py::reinterpret_borrow<py::object>(item.second), sub, t, depth + 1);
                }
                return out;
            }
        } else if (py::isinstance(space, t.tuple_space) && py::len(action) == py::len(space)) {
            py::tuple out(py::len(action));
            for (size_t i = 0; i < out.size(); ++i) {
                out[i] = convert_action(action[py::int_(i)], space[py::int_(i)], t, depth + 1);
            }
            return out;
        }
        if (py::isinstance(space, t.space)) {
            return t.convert(action, py::arg("dtype") = py::getattr(space, "dtype", py::none()));
        }
    }
    return t.convert(action, py::arg("dtype") = py::none());
}

// --- construction and lifecycle ------------------------------------------------------------

// The opener that the communicator runs for every connection attempt: a new relay, dialled
// and registered; the ids of the newest registration replace the old ones.
coro open_relay(py::object runner_ref) {
    py::object self = runner_ref();
    if (self.is_none()) {
        throw py::value_error("the environment runner that owns this connection no longer exists");
    }
    py::object relay = dep("RemoteRelay")(self.attr("api_key"));
    co_await relay.attr("dial")(self.attr("server_url"), py::arg("role") = kRunnerRole,
                                py::arg("version") = py::module_::import("velmoran").attr("__version__"));
    py::dict payload;
    payload["simulator_id"] = self.attr("simulator_id");
    payload["session_id"] = self.attr("session_id");
    payload["runner_index"] = self.attr("runner_index");
    py::list required;
    required.append("registration_id");
    required.append("runner_id");
    std::exception_ptr failure;
    try {
        co_await relay.attr("promote")(kRegister, py::arg("payload") = payload, py::arg("required_keys") = required);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A registration that failed must not leave its websocket open behind the retry.
        try {
            co_await relay.attr("close")();
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
        }
        std::rethrow_exception(failure);
    }
    py::object keys = relay.attr("role_keys");
    self.attr("registration_id") = py::str(keys["registration_id"]);
    self.attr("runner_id") = py::str(keys["runner_id"]);
    co_return relay;
}

void init(py::object self, py::object server_url, py::object api_key, py::object simulator_id, py::object session_id,
          py::object runner_index, py::object retry) {
    self.attr("server_url") = server_url;
    self.attr("api_key") = api_key;
    self.attr("simulator_id") = simulator_id;
    self.attr("session_id") = session_id;
    self.attr("runner_index") = runner_index;
    self.attr("registration_id") = py::none();
    self.attr("runner_id") = py::none();
    self.attr("envs") = dep("GymGroupEnvs")();
    self.attr("msg_count") = 0;
    self.attr("log_growth") = kLogGrowth;
    self.attr("next_log_at") = 1;
    self.attr("log_cap") = kLogCap;

    // The opener holds the runner weakly: runner -> communicator -> opener must not be a cycle
    // that keeps a finished runner alive.
    py::object ref = py::module_::import("weakref").attr("ref")(self);
    py::object opener = function("_open_fn", std::string(kClass) + ".__init__.<locals>._open_fn",
                                 py::cpp_function([ref]() { return open_relay(ref); }), true);
    py::object asyncio = dep("asyncio");
    py::object loop = py::none();
    try {
        loop = asyncio.attr("get_running_loop")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) {
            throw;
        }
    }
    self.attr("communicator") = dep("Communicator")(py::arg("name") = kRegister, py::arg("opener") = opener,
                                                    py::arg("policy") = truthy(retry) ? retry : dep("DEFAULT_RETRY"),
                                                    py::arg("loop") = loop);
    self.attr("_closed") = false;
}

// Every call into a runner's environments (make, reset, step, close, clear) runs on the
// runner's own thread, made on first use: the node's loop stays free to answer the service's
// pings however long an environment computes, one runner's slow environment holds up only that
// runner, and an environment always sees the same thread.
py::object env_thread(const py::object &self) {
    py::object executor = pycall::attr_or(self, "_env_thread", py::none());
    if (executor.is_none()) {
        executor = dep("ThreadPoolExecutor")(py::arg("max_workers") = 1,
                                             py::arg("thread_name_prefix") = "velmoran-runner-" + text(self.attr("runner_index")));
        self.attr("_env_thread") = executor;
    }
    return executor;
}

// `fn()` on the runner's thread, awaited on the loop.
py::object on_env_thread(const py::object &self, const py::object &fn) {
    return dep("asyncio").attr("get_running_loop")().attr("run_in_executor")(env_thread(self), fn);
}

coro shutdown(py::object self, py::object timeout) {
    if (truthy(py::getattr(self, "_closed", py::bool_(false)))) {
        co_return py::none();
    }
    self.attr("_closed") = true;
    std::optional<py::error_already_set> clear_failure;
    py::object executor = pycall::attr_or(self, "_env_thread", py::none());
    try {
        if (executor.is_none()) {
            self.attr("clear")();  // no environment was ever made
        } else {
            // Behind a call still under way, on the environments' own thread; waited for within
            // the shutdown's time, and the thread ends once it is done.
            py::object closing = executor.attr("submit")(self.attr("clear"));
            executor.attr("shutdown")(py::arg("wait") = false);
            py::object aio = dep("asyncio");
            py::object waiting = aio.attr("wait_for")(aio.attr("wrap_future")(closing), timeout);
            co_await waiting;
        }
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        clear_failure = e;
    }
    // The connection is closed even when an environment failed to close.
    try {
        co_await dep("asyncio").attr("wait_for")(self.attr("communicator").attr("close")(), timeout);
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
    }
    if (clear_failure) {
        throw *clear_failure;
    }
    co_return py::none();
}

py::object clear(py::object self) {
    std::optional<py::error_already_set> failure;
    try {
        self.attr("envs").attr("close")();
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        failure = e;
    }
    self.attr("envs") = dep("GymGroupEnvs")();
    if (failure) {
        throw *failure;
    }
    return clear_reply();
}

// --- request handlers ------------------------------------------------------------------------

// make and make_vec answer per environment: one that cannot be made gets an error entry, and the
// ones made keep theirs (none is left on the runner unanswered).
py::object make(py::object self, py::object env_id, py::kwargs kwargs) {
    py::object envs = self.attr("envs");
    py::object items = map_items(env_id);
    if (items.is_none()) {
        return envs.attr("make")(env_id, **kwargs);
    }
    return per_key(self, items, "EnvMakeError", "make", [&](const py::dict &one) { return envs.attr("make")(one, **kwargs); });
}

py::object make_vec(py::object self, py::object env_id, py::object num_envs, py::kwargs kwargs) {
    py::object envs = self.attr("envs");
    py::object items = map_items(env_id);
    if (items.is_none()) {
        return envs.attr("make_vec")(env_id, num_envs, **kwargs);
    }
    return per_key(self, items, "EnvMakeError", "make_vec",
                   [&](const py::dict &one) { return envs.attr("make_vec")(one, num_envs, **kwargs); });
}

py::object step(py::object self, py::object actions) {
    py::object envs = self.attr("envs");
    if (!PyDict_Check(actions.ptr())) {
        return to_wire(envs.attr("step")(actions), velmoran::simrunner::numpy_types());
    }
    // Each environment steps on its own: one that fails gets an error entry, and the others'
    // results (their environments have moved on) reach their callers.
    py::dict spaces = envs.attr("action_space")();
    action_types types;
    py::object group_step = envs.attr("step");
    py::dict result = per_key(self, map_items(actions), "EnvStepError", "step", [&](py::dict &one) {
        // One key: its action converted in place.
        PyObject *key = nullptr;
        PyObject *action = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(one.ptr(), &pos, &key, &action)) {
            PyObject *a = action;
            if (PyDict_Check(a) || PyList_Check(a) || PyTuple_Check(a)) {
                PyObject *space = PyDict_GetItemWithError(spaces.ptr(), key);
                if (space == nullptr && PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                py::object converted = convert_action(py::reinterpret_borrow<py::object>(a),
                                                      space ? py::reinterpret_borrow<py::object>(space) : py::object(py::none()),
                                                      types);
                if (PyDict_SetItem(one.ptr(), key, converted.ptr()) != 0) {
                    throw py::error_already_set();
                }
            }
        }
        return group_step(one);
    });
    return to_wire(result, velmoran::simrunner::numpy_types());
}

py::object reset(py::object self, py::object seed, py::object options) {
    py::object envs = self.attr("envs");
    py::object items = map_items(seed);
    if (items.is_none()) {
        return to_wire(envs.attr("reset")(py::arg("seed") = seed, py::arg("options") = options),
                       velmoran::simrunner::numpy_types());
    }
    py::object group_reset = envs.attr("reset");
    py::dict result = per_key(self, items, "EnvResetError", "reset", [&](const py::dict &one) {
        return group_reset(py::arg("seed") = one, py::arg("options") = options);
    });
    return to_wire(result, velmoran::simrunner::numpy_types());
}

py::object observation_space(py::object self) {
    return dep("space_to_dict")(self.attr("envs").attr("observation_space")());
}

py::object action_space(py::object self) { return dep("space_to_dict")(self.attr("envs").attr("action_space")()); }

py::object close_envs(py::object self, py::object env_ids) {
    py::object keys = env_ids;
    if (PyUnicode_Check(env_ids.ptr())) {
        py::list one;
        one.append(env_ids);
        keys = one;
    } else if (!env_ids.is_none()) {
        keys = py::reinterpret_steal<py::list>(PySequence_List(env_ids.ptr()));
        if (!keys) {
            throw py::error_already_set();
        }
    }
    self.attr("envs").attr("close")(keys);
    if (keys.is_none()) {
        self.attr("envs") = dep("GymGroupEnvs")();
        return close_all_reply();
    }
    py::dict reply;
    reply["status"] = "closed";
    reply["message"] = "Closed environments " + repr_text(keys) + ".";
    return reply;
}

// The link is over: every environment is closed, and the connection too even when an
// environment's close failed (that failure is reported, not raised).
coro end(py::object self) {
    std::optional<std::string> failure;
    try {
        py::object cleared = on_env_thread(self, self.attr("clear"));
        co_await cleared;
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        failure = root_cause(e.value());
    }
    py::object communicator = self.attr("communicator");
    if (failure) {
        co_await communicator.attr("report")(kReportWarning, kCloseFailedCategory,
                                             py::arg("message") = "Closing the environments at the end of the link failed: " + *failure);
    }
    co_await communicator.attr("close")();
    co_return py::none();
}

coro send(py::object self, py::object payload) {
    co_await self.attr("communicator").attr("send")(payload);
    co_return py::none();
}

void maybe_log_progress(py::object self, py::object msg) {
    py::object count = self.attr("msg_count");
    py::object next = self.attr("next_log_at");
    if (count < next) {
        return;
    }
    next = next * self.attr("log_growth");
    self.attr("next_log_at") = next;
    bool capped = !(next < self.attr("log_cap"));
    // What the line quotes of the message is cut short: it came from a peer.
    py::object kind = msg.attr("get")("op", "?");
    std::string k = pycall::excerpt(pycall::text_or_type(kind), 64);
    std::string line = "velmoran runner message " + text(count) + " (" + k;
    if (k == "make" || k == "make_vec") {
        line += " of " + pycall::excerpt(pycall::text_or_type(msg.attr("get")("env_id", "?")), 200);
    }
    line += ") on runner " + text(self.attr("runner_id")) + (capped ? kLogMark : "");
    dep("no_news")(line);
}

// --- the request loop --------------------------------------------------------------------------

bool is_worker_gone(const py::dict &msg) {
    PyObject *code = PyDict_GetItemString(msg.ptr(), kNoticeCodeField);
    PyObject *notice = PyDict_GetItemString(msg.ptr(), kNoticeField);
    if (code == nullptr || notice == nullptr || !PyLong_CheckExact(code)) {
        return false;
    }
    int overflow = 0;
    return PyLong_AsLongAndOverflow(code, &overflow) == kNoticeCode && overflow == 0 &&
           pycall::is_text(notice, kWorkerGone);
}

bool is_known_kind(const std::string &kind) {
    for (const char *k : kKinds) {
        if (kind == k) {
            return true;
        }
    }
    return false;
}

// Runs one request on its handler. Returns the handler's result, or the error reply when the
// handler (or taking the request apart) failed with an ordinary error.
py::object dispatch(py::object self, const std::string &kind, py::dict msg) {
    try {
        if (kind == "make") {
            py::object env_id = msg.attr("pop")("env_id");
            return self.attr("make")(env_id, **msg);
        }
        if (kind == "make_vec") {
            py::object env_id = msg.attr("pop")("env_id");
            py::object num_envs = msg.attr("pop")("num_envs");
            return self.attr("make_vec")(env_id, num_envs, **msg);
        }
        if (kind == "reset") {
            return self.attr("reset")(msg.attr("get")("seed"), msg.attr("get")("options"));
        }
        if (kind == "step") {
            return self.attr("step")(msg.attr("get")("actions"));
        }
        if (kind == "observation_space") {
            return self.attr("observation_space")();
        }
        if (kind == "action_space") {
            return self.attr("action_space")();
        }
        if (kind == "close") {
            return self.attr("close")(msg.attr("get")("env_ids"));
        }
        return self.attr("clear")();
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        return error_reply(e.value(), kind, self.attr("runner_id"));
    }
}

coro serve(py::object self) {
    py::object communicator = self.attr("communicator");
    while (true) {
        py::object received = co_await communicator.attr("receive")();
        if (received.is_none()) {
            continue;
        }
        // Reports quote what a peer sent as a short excerpt: a whole message may be larger than
        // the service takes in one frame.
        if (!PyDict_Check(received.ptr())) {
            co_await communicator.attr("report")(kReportWarning, kMissingKindCategory,
                                                 py::arg("message") = "Relay message that is not a map skipped: " +
                                                                      short_repr(received));
            continue;
        }
        py::dict msg = received;
        if (is_worker_gone(msg)) {
            // The service's own words say why: a trainer that went away, or this runner given up
            // while its simulator did not answer (the trainer may still run).
            PyObject *why = PyDict_GetItemString(msg.ptr(), kNoticeMessageField);
            std::string said = why != nullptr && PyUnicode_Check(why)
                                   ? " (" + pycall::quoted(text(py::handle(why)), 300) + ")"
                                   : std::string();
            dep("warn_news")("velmoran runner " + text(self.attr("runner_id")) +
                             ": the service says its trainer's worker is gone" + said +
                             "; the runner closes its environments and ends");
            co_await self.attr("end")();
            co_return py::none();
        }
        msg.attr("pop")(kRelayKindField, py::none());
        if (self.attr("msg_count") < self.attr("log_cap")) {
            self.attr("msg_count") = py::object(self.attr("msg_count")) + py::int_(1);
            self.attr("_maybe_log_progress")(msg);
        }
        if (!msg.contains("op")) {
            // Notices of the service arrive this way too: reported, and the runner goes on.
            co_await communicator.attr("report")(kReportWarning, kMissingKindCategory,
                                                 py::arg("message") = "Relay message without a request kind skipped: " +
                                                                      short_repr(msg));
            continue;
        }
        py::object op = msg.attr("pop")("op");
        if (!PyUnicode_Check(op.ptr())) {
            co_await communicator.attr("report")(kReportWarning, kMalformedCategory,
                                                 py::arg("message") = "Request whose kind is a " + type_name(op) +
                                                                      ", not a text, skipped: " + short_repr(msg));
            continue;
        }
        std::string kind = text(op);
        if (kind == "end" || kind == kFarewell) {
            // The worker's farewell ends the link the way `end` does, quietly: its worker is gone.
            co_await self.attr("end")();
            co_return py::none();
        }
        if (!is_known_kind(kind)) {
            co_await communicator.attr("report")(kReportWarning, kUnknownKindCategory,
                                                 py::arg("message") = "Unknown request kind " + short_repr(op) +
                                                                      "; the runner stops serving this link. Message: " +
                                                                      short_repr(msg));
            co_return py::none();
        }

        // Named before it is awaited: GCC 12 destroys temporaries of a co_await operand twice.
        py::object call = py::cpp_function([self, kind, msg]() { return dispatch(self, kind, msg); });
        py::object handled = on_env_thread(self, call);
        py::object result = co_await handled;
        result["kind"] = op;
        result["runner_id"] = self.attr("runner_id");
        std::optional<py::error_already_set> refused;
        try {
            co_await self.attr("_send")(result);
        } catch (py::error_already_set &e) {
            // The codec refuses a result that holds values it cannot pack: the trainer gets an
            // error reply instead. Connection failures end the loop as before.
            if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))) {
                throw;
            }
            refused = e;
        }
        if (refused) {
            py::dict reply = error_reply(refused->value(), kind, self.attr("runner_id"));
            reply["kind"] = op;
            reply["runner_id"] = self.attr("runner_id");
            co_await self.attr("_send")(reply);
        }
    }
}

coro communicate(py::object self) {
    std::exception_ptr failure;
    try {
        co_await serve(self);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await self.attr("shutdown")();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return py::none();
}

coro create_runner(py::object server_url, py::object api_key, py::object simulator_id, py::object session_id,
                   py::object runner_index, py::object retry) {
    py::object runner = dep(kClass)(server_url, api_key, simulator_id, session_id, runner_index,
                                    py::arg("retry") = truthy(retry) ? retry : dep("DEFAULT_RETRY"));
    co_await runner.attr("communicator").attr("open")();
    co_return runner;
}

coro aenter(py::object self) { co_return self; }

coro aexit(py::object self, py::args) {
    co_await self.attr("shutdown")();
    co_return py::none();
}

// Importing the runner makes gymnasium's deprecation notices silent, process-wide: on a
// simulator they concern requests of remote trainers, whose own console is where they belong.
// The original stays reachable as `gymnasium.logger._velmoran_deprecation`.
void quiet_gymnasium(const py::object &gym) {
    py::object logger = gym.attr("logger");
    if (py::hasattr(logger, "_velmoran_deprecation")) {
        return;
    }
    logger.attr("_velmoran_deprecation") = logger.attr("deprecation");
    logger.attr("deprecation") = function("_no_op", "_no_op", py::cpp_function([](py::args, py::kwargs) {}), false);
}

}  // namespace

PYBIND11_MODULE(simrunner, m) {
    velmoran::aio::bind(m);
    cb::bind(m);

    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("ThreadPoolExecutor") = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor");
    m.attr("np") = py::module_::import("numpy");
    py::object gym = py::module_::import("gymnasium");
    m.attr("gym") = gym;
    m.attr("GymGroupEnvs") = py::module_::import("velmoran._internal.environment.envgroup").attr("GymGroupEnvs");
    quiet_gymnasium(gym);

    m.attr("RemoteRelay") = py::module_::import("velmoran._internal.relaysock").attr("RemoteRelay");
    py::module_ linkretry = py::module_::import("velmoran._internal.linkretry");
    m.attr("Communicator") = linkretry.attr("Communicator");
    m.attr("ConnectionPolicy") = linkretry.attr("ConnectionPolicy");
    py::module_ consolio = py::module_::import("velmoran._internal.consolio");
    m.attr("no_news") = consolio.attr("no_news");
    m.attr("warn_news") = consolio.attr("warn_news");
    py::module_ faultgate = py::module_::import("velmoran._internal.faultgate");
    py::object remote_handler = faultgate.attr("RemoteHandler");
    m.attr("RemoteHandler") = remote_handler;
    m.attr("create_exception") = faultgate.attr("create_exception");
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    m.attr("RemoteException") = errtaxon.attr("RemoteException");
    m.attr("_EXCEPTION_MAP") = errtaxon.attr("_EXCEPTION_MAP");
    for (const char *name : {"EnvRunnerStartupError", "EnvRunnerCrashedError", "EnvMakeError", "EnvStepError",
                             "EnvResetError", "EnvCloseError", "EnvObservationSpaceError", "EnvActionSpaceError",
                             "ShutdownCrashedError"}) {
        m.attr(name) = errtaxon.attr(name);
    }

    // Every runner retries a lost relay link: five attempts, 1 s growing to at most 15 s apart.
    m.attr("DEFAULT_RETRY") = m.attr("ConnectionPolicy")(py::arg("max_attempts") = 5, py::arg("base_delay") = 1.0,
                                                        py::arg("max_delay") = 15.0, py::arg("jitter") = 0.25);

    py::module_ wirepack = py::module_::import("velmoran._internal.wirepack");
    for (const char *name : {"convert_ndarrays_to_nested_lists", "convert_nested_lists_to_ndarrays", "space_to_dict"}) {
        m.attr(name) = wirepack.attr(name);
    }

    auto boundary = [&](const char *error_class) { return remote_handler(py::arg("exc_cls") = m.attr(error_class)); };
    py::object none = py::none();

    velmoran::pyclass::builder c(kModule, kClass);
    c.doc("The simulator side of one trainer link: an environment group served over one relay connection.");
    c.attr("__init__", boundary("EnvRunnerStartupError")(c.function(
                           "__init__", py::cpp_function(&init, py::arg("self"), py::arg("server_url"), py::arg("api_key"),
                                                        py::arg("simulator_id"), py::arg("session_id"),
                                                        py::arg("runner_index"), py::kw_only(), py::arg("retry") = none))));
    c.attr("shutdown", boundary("ShutdownCrashedError")(
        c.function("shutdown", py::cpp_function(&shutdown, py::arg("self"), py::arg("timeout") = kShutdownTimeout), true)));
    c.method("__aenter__", py::cpp_function(&aenter, py::arg("self")), true);
    c.method("__aexit__", py::cpp_function(&aexit, py::arg("self")), true);
    c.method("_maybe_log_progress", py::cpp_function(&maybe_log_progress, py::arg("self"), py::arg("msg")));
    c.attr("communicate", boundary("EnvRunnerCrashedError")(
        c.function("communicate", py::cpp_function(&communicate, py::arg("self")), true)));
    c.attr("make", boundary("EnvMakeError")(c.function("make", py::cpp_function(&make, py::arg("self"), py::arg("env_id")))));
    c.attr("make_vec", boundary("EnvMakeError")(
        c.function("make_vec", py::cpp_function(&make_vec, py::arg("self"), py::arg("env_id"), py::arg("num_envs")))));
    c.attr("step", boundary("EnvStepError")(
        c.function("step", py::cpp_function(&step, py::arg("self"), py::arg("actions")))));
    c.attr("reset", boundary("EnvResetError")(
        c.function("reset", py::cpp_function(&reset, py::arg("self"), py::arg("seed"), py::arg("options") = none))));
    c.attr("observation_space", boundary("EnvObservationSpaceError")(
        c.function("observation_space", py::cpp_function(&observation_space, py::arg("self")))));
    c.attr("action_space", boundary("EnvActionSpaceError")(
        c.function("action_space", py::cpp_function(&action_space, py::arg("self")))));
    c.attr("close", boundary("EnvCloseError")(
        c.function("close", py::cpp_function(&close_envs, py::arg("self"), py::arg("env_ids") = none))));
    c.attr("clear", boundary("EnvCloseError")(c.function("clear", py::cpp_function(&clear, py::arg("self")))));
    c.attr("end", boundary("EnvCloseError")(c.function("end", py::cpp_function(&end, py::arg("self")), true)));
    c.method("_send", py::cpp_function(&send, py::arg("self"), py::arg("payload")), true);
    m.attr(kClass) = c.build();

    m.attr("create_runner") = boundary("EnvRunnerStartupError")(function(
        "create_runner", "create_runner",
        py::cpp_function(&create_runner, py::arg("server_url"), py::arg("api_key"), py::arg("simulator_id"),
                         py::arg("session_id"), py::arg("runner_index"), py::kw_only(), py::arg("retry") = none),
        true));
}
