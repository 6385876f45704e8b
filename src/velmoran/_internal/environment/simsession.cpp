// simsession: the simulator's session object.
//
// `Simulator` answers the service's invitations and, for every session the service assigns,
// opens the requested environment runners concurrently, runs their request loops on the
// node's event loop and keeps the node variable `active_runners` true: it drops by one as
// each runner ends, so a runner that fails neither under-counts the others nor strands them.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
namespace pycall = velmoran::pycall;
using velmoran::pycall::truthy;
namespace cb = velmoran::callable;
using velmoran::aio::coro;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "velmoran._internal.environment.simsession";
constexpr const char *kClass = "Simulator";
constexpr const char *kSimulatorRole = "simulator";

// Node variable and control texts shared with the service.
constexpr const char *kActiveRunners = "active_runners";
constexpr const char *kInviteAck = "invite_ack";
constexpr const char *kUnknownTrainer = "unknown";
constexpr const char *kTrackerPrefix = "session-tracker:";

// Reports: (kind, category).
constexpr const char *kRoleKind = "error";
constexpr const char *kRoleCategory = "simulator_role";
constexpr const char *kSessionKind = "warning";
constexpr const char *kSessionCategory = "invalid_session";
constexpr const char *kCreateKind = "error";
constexpr const char *kCreateCategory = "runner_creation";
constexpr const char *kRunnerKind = "error";
constexpr const char *kRunnerCategory = "runner_failed";

// Seconds allowed for cancelled runner creations and runner loops to finish their clean-up.
constexpr double kCleanupTimeout = 10.0;

py::object dep(const char *name) { return pycall::module(kModule).attr(name); }
py::object asyncio() { return dep("asyncio"); }

using pycall::is_ordinary;
using pycall::text;

// "Type: text" of an exception, a RemoteException's own message when it has one.
std::string error_text(py::handle exc) {
    py::object message = py::getattr(exc, "message", py::none());
    if (!message.is_none()) {
        return text(message);
    }
    std::string what = pycall::text_or_type(exc);
    std::string name = py::str(py::type::of(exc).attr("__name__"));
    return what.empty() ? name : name + ": " + what;
}

// The runner count of a session message: missing or false is 0; an integer stays; a number
// is cut to its integer part; a decimal text is parsed.
long long runner_count(const py::object &value) {
    if (value.is_none() || !truthy(value)) {
        return 0;
    }
    return py::module_::import("builtins").attr("int")(value).cast<long long>();
}

// The node's control object pushes the new value; a push that cannot go out now (the control
// connection is being reopened) is dropped: the service asks for the count again on reconnect,
// and the value the node holds stays true either way.
void push_active(const py::object &node, const py::object &value) {
    py::dict updates;
    updates[kActiveRunners] = value;
    try {
        py::object control = node.attr("control");
        if (!control.is_none()) {
            control.attr("push_update")("updates"_a = updates);
        }
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            throw;
        }
    }
}

// Sets `active_runners` to the number of request loops this simulator runs now and pushes it.
// The simulator's own tasks are the truth: a value the service pushed after a reconnect (it may
// not see runner links that are being dialled again, nor runners of a service that restarted)
// is put right at the next change.
py::object publish_active(const py::object &self) {
    py::object node = self.attr("node");
    py::int_ value(py::len(self.attr("_live")));
    node.attr("set_var")(kActiveRunners, value);
    push_active(node, value);
    return value;
}

// The most runners this simulator serves at once, as the service (the one connected now) said.
long long runner_limit(const py::object &self) {
    long long limit = self.attr("runner_limit").cast<long long>();  // what the first service said
    pycall::best_effort([&] {
        limit = py::module_::import("builtins").attr("int")(self.attr("node").attr("role_keys")["runner_limit"]).cast<long long>();
    });
    return limit;
}

std::string short_id(const py::object &value) {
    try {
        return text(dep("extract_trainer_id")(PyUnicode_Check(value.ptr()) ? value : py::str(value)));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            throw;
        }
        return text(value);
    }
}

// ---- construction -----------------------------------------------------------------------------

py::object new_(py::object cls, py::args, py::kwargs) { return velmoran::pyclass::singleton_new(cls); }

py::object instance(py::object cls, py::object api_key) {
    if (py::getattr(cls, "_instance", py::none()).is_none()) {
        if (api_key.is_none()) {
            py::object error = dep("NoApiKeyError")("The simulator needs the API key when it is first created: "
                                                    "call init_velmoran(api_key, \"simulator\").");
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
        cls.attr("_instance") = cls(api_key);
    }
    return cls.attr("_instance");
}

void init(py::object self, py::object api_key) {
    py::object node = py::module_::import("velmoran._internal.nodecore").attr("RemoteNode").attr("instance")(api_key);
    self.attr("node") = node;
    if (text(node.attr("role")) != kSimulatorRole) {
        std::string message = "The simulator session needs a node in the simulator role; this node's role is " +
                              std::string(py::repr(node.attr("role"))) + ".";
        node.attr("report_sync")(kRoleKind, "message"_a = message);
        throw std::runtime_error(message);
    }
    if (truthy(py::getattr(self, "_init_done", py::bool_(false)))) {
        return;
    }
    py::object keys = node.attr("role_keys");
    self.attr("simulator_id") = py::str(keys["simulator_id"]);
    self.attr("runner_limit") = py::module_::import("builtins").attr("int")(keys["runner_limit"]);
    self.attr("_served") = py::dict();
    self.attr("_live") = py::set();  // request loops of every session, while they run
    node.attr("declare_var")(kActiveRunners, "int", 0);
    py::dict handlers;
    handlers["invite"] = self.attr("_on_invite");
    handlers["session"] = self.attr("_on_session");
    node.attr("register_handlers")(handlers);
    self.attr("_init_done") = true;
}

// ---- invitations --------------------------------------------------------------------------------

// The simulator's id as the service knows it now: a service that restarted gives the node a new
// one when its control connection is dialled again.
void follow_node_id(const py::object &self, const py::object &node) {
    py::object id = pycall::attr_or(node, "simulator_id", py::none());
    if (!id.is_none()) {
        self.attr("simulator_id") = py::str(id);
    }
}

coro on_invite(py::object self, py::object data) {
    py::object trainer = data.attr("get")("trainer_id", kUnknownTrainer);
    try {
        dep("good_news")("velmoran simulator: invited by trainer " + text(dep("extract_trainer_id")(trainer)));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            throw;
        }
    }
    py::object node = self.attr("node");
    follow_node_id(self, node);
    py::dict ack;
    ack["trainer_id"] = trainer;
    ack["simulator_id"] = self.attr("simulator_id");
    py::dict load;
    load[kActiveRunners] = publish_active(self);
    co_await node.attr("control").attr("send_control")(kInviteAck, "payload"_a = ack, "data"_a = load);
    co_return py::none();
}

// ---- sessions -----------------------------------------------------------------------------------

// Cancels the creations still running, waits (bounded) for them to unwind, and shuts down every
// runner that was created, so that no link of a failed session stays open.
coro discard_creations(py::list tasks) {
    py::list unfinished;
    for (py::handle t : tasks) {
        if (!truthy(t.attr("done")())) {
            t.attr("cancel")();
            unfinished.append(t);
        }
    }
    if (py::len(unfinished) > 0) {
        try {
            co_await asyncio().attr("wait")(unfinished, "timeout"_a = kCleanupTimeout);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) {
                throw;
            }
        }
    }
    for (py::handle t : tasks) {
        py::object runner = py::none();
        try {
            if (truthy(t.attr("done")()) && !truthy(t.attr("cancelled")())) {
                runner = t.attr("result")();
            }
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) {
                throw;
            }
        }
        if (runner.is_none() || !py::hasattr(runner, "shutdown")) {
            continue;
        }
        try {
            co_await runner.attr("shutdown")();
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) {
                throw;
            }
        }
    }
    co_return py::none();
}

// Watches the request loops of one session. `active_runners` drops as each loop ends; a loop
// that fails is reported and the others keep running and keep being watched. Cancelled (the
// node shuts down), it cancels the loops, lets them shut down and ends normally.
coro track(py::object self, py::list tasks, std::string short_trainer) {
    py::object node = self.attr("node");
    py::object live = self.attr("_live");
    py::object aio = asyncio();
    py::object pending = py::set(tasks);
    bool cancelled = false;
    while (py::len(pending) > 0) {
        py::tuple outcome;
        try {
            outcome = co_await aio.attr("wait")(pending, "return_when"_a = aio.attr("FIRST_COMPLETED"));
        } catch (py::error_already_set &e) {
            if (is_ordinary(e)) {
                throw;
            }
            cancelled = true;
        }
        if (cancelled) {
            break;
        }
        py::object done = outcome[0];
        pending = outcome[1];
        for (py::handle t : done) {
            live.attr("discard")(t);
        }
        publish_active(self);
        std::vector<std::string> failures;
        for (py::handle t : done) {
            if (truthy(t.attr("cancelled")())) {
                continue;
            }
            py::object error = t.attr("exception")();
            if (!error.is_none()) {
                failures.push_back(error_text(error));
            }
        }
        for (const std::string &failure : failures) {
            co_await node.attr("report")(kRunnerKind, kRunnerCategory,
                                         "message"_a = "An environment runner of trainer " + short_trainer +
                                                       " ended with an error: " + failure);
        }
    }
    if (cancelled) {
        for (py::handle t : pending) {
            t.attr("cancel")();
        }
        try {
            co_await aio.attr("wait")(pending, "timeout"_a = kCleanupTimeout);
        } catch (py::error_already_set &e) {
            if (is_ordinary(e)) {
                throw;
            }
        }
        for (py::handle t : pending) {
            live.attr("discard")(t);
        }
    }
    py::object now = publish_active(self);
    dep("good_news")("velmoran simulator: finished serving trainer " + short_trainer + "; active runners: " + text(now));
    co_return py::none();
}

coro on_session(py::object self, py::object data) {
    py::object node = self.attr("node");
    follow_node_id(self, node);
    py::object session = data.attr("get")("session_id");
    long long n = runner_count(data.attr("get")("runner_count"));
    if (!truthy(session) || n <= 0) {
        co_await node.attr("report")(kSessionKind, kSessionCategory,
                                     "message"_a = "Session message ignored: session " + std::string(py::repr(session)) +
                                                   " with " + std::to_string(n) + " runners; data: " +
                                                   std::string(py::repr(data)));
        co_return py::none();
    }

    // Runners of every session count, also those still draining from before a reconnect or a
    // restart of the service: a session that would take the simulator past its limit is refused.
    long long serving = static_cast<long long>(py::len(self.attr("_live")));
    long long limit = runner_limit(self);
    if (serving + n > limit) {
        std::string message = "Session " + text(session) + " asks for " + std::to_string(n) +
                              " runners, but this simulator serves " + std::to_string(serving) + " of its limit of " +
                              std::to_string(limit) + "; the session was not taken.";
        dep("warn_news")("velmoran simulator: " + message);
        co_await node.attr("report")(kSessionKind, kSessionCategory, "message"_a = message);
        co_return py::none();
    }

    py::object aio = asyncio();
    py::object loop = aio.attr("get_running_loop")();
    py::object create_runner = dep("create_runner");
    py::list creations;
    for (long long i = 0; i < n; ++i) {
        creations.append(loop.attr("create_task")(create_runner(
            "server_url"_a = node.attr("ws_url"), "api_key"_a = node.attr("api_key"),
            "simulator_id"_a = self.attr("simulator_id"), "session_id"_a = session, "runner_index"_a = i)));
    }
    py::object runners;
    std::string failure;
    std::exception_ptr cancellation;
    try {
        runners = co_await aio.attr("gather")(*creations);
    } catch (py::error_already_set &e) {
        if (is_ordinary(e)) {
            failure = error_text(e.value());
        } else {
            cancellation = std::current_exception();
        }
    }
    if (cancellation || !failure.empty()) {
        if (!failure.empty()) {
            co_await node.attr("report")(kCreateKind, kCreateCategory,
                                         "message"_a = "Opening the environment runners of session " + text(session) +
                                                       " failed: " + failure);
        }
        co_await discard_creations(creations);
        if (cancellation) {
            std::rethrow_exception(cancellation);
        }
        co_return py::none();
    }

    py::list loops;
    py::object live = self.attr("_live");
    for (py::handle runner : runners) {
        py::object task = loop.attr("create_task")(runner.attr("communicate")());
        loops.append(task);
        live.attr("add")(task);
    }
    py::object now = publish_active(self);
    std::string short_trainer = short_id(session);
    dep("good_news")("velmoran simulator: serving trainer " + short_trainer + " with " + std::to_string(n) +
                     " runners; active runners: " + text(now));
    // A session value served before gets a numbered tracker name, so its runners are watched too.
    py::dict served = self.attr("_served");
    long long seen = served.attr("get")(session, 0).cast<long long>() + 1;
    served[session] = seen;
    std::string name = kTrackerPrefix + text(session) + (seen > 1 ? "#" + std::to_string(seen) : "");
    node.attr("add_task")(name, py::cast(track(self, loops, short_trainer)));
    co_return py::none();
}

}  // namespace

PYBIND11_MODULE(simsession, m) {
    velmoran::aio::bind(m);
    cb::bind(m);

    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("CancelledError") = m.attr("asyncio").attr("CancelledError");
    m.attr("create_runner") = py::module_::import("velmoran._internal.environment.simrunner").attr("create_runner");
    py::module_ consolio = py::module_::import("velmoran._internal.consolio");
    m.attr("good_news") = consolio.attr("good_news");
    m.attr("warn_news") = consolio.attr("warn_news");
    m.attr("extract_trainer_id") = consolio.attr("extract_trainer_id");
    py::object remote_handler = py::module_::import("velmoran._internal.faultgate").attr("RemoteHandler");
    m.attr("RemoteHandler") = remote_handler;
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    for (const char *name : {"SimulatorSessionOpenError", "SimulatorSessionCrashedError", "NoApiKeyError"}) {
        m.attr(name) = errtaxon.attr(name);
    }

    py::object none = py::none();
    py::object builtins = py::module_::import("builtins");
    velmoran::pyclass::builder c(kModule, kClass);
    c.doc("The simulator's session object: answers invitations and serves the sessions the service assigns.")
        .attr("_instance", none)
        .attr("__new__", builtins.attr("staticmethod")(c.function("__new__", py::cpp_function(&new_, py::arg("cls")))))
        .attr("instance", builtins.attr("classmethod")(c.function(
                              "instance", py::cpp_function(&instance, py::arg("cls"), py::arg("api_key") = none))))
        .method("__init__", py::cpp_function(&init, py::arg("self"), py::arg("api_key")));
    auto boundary = [&](const char *error_class) { return remote_handler("exc_cls"_a = m.attr(error_class)); };
    c.attr("_on_invite", boundary("SimulatorSessionOpenError")(c.function(
                             "_on_invite", py::cpp_function(&on_invite, py::arg("self"), py::arg("data")), true)));
    c.attr("_on_session", boundary("SimulatorSessionCrashedError")(c.function(
                              "_on_session", py::cpp_function(&on_session, py::arg("self"), py::arg("data")), true)));
    m.attr(kClass) = c.build();
}
