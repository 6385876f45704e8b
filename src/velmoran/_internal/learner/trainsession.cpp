// trainsession: the trainer's session object.
//
// `Trainer` is the one object per trainer process that asks the service for sessions: it sits
// on the process's node, clamps the requested counts to the limits the service announced,
// sends `session_request` over the node's control connection and waits, on the node's loop,
// for the `session` answer to that very request. Every request carries an id that the service
// echoes, so an answer is never taken for the answer to another request, and a refusal comes
// back as an answer naming its reason instead of a wait that runs out.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>

#include <algorithm>
#include <string>
#include <tuple>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
namespace pycall = velmoran::pycall;
using velmoran::aio::coro;
using namespace pybind11::literals;

namespace {

using pycall::text;
using pycall::truthy;

// Found by `this_module` through `pycall::module`; the same text names the module of
// `_report_through_singleton` and of the class built at the end.
constexpr const char *kModule = "velmoran._internal.learner.trainsession";
// The class is bound under this name at the end of module setup, and `report_through_singleton`
// reads the class's `_instance` through it.
constexpr const char *kClass = "Trainer";
// `init` raises unless the node's role is this exact text.
constexpr const char *kTrainerRole = "trainer";

// Seconds a request waits for its answer. The service answers a request it cannot serve in
// its own time (its wait for simulator room), so this only ends the wait of a service gone quiet.
constexpr double kSessionTimeout = 120.0;
// Beyond the session time-out, how long a caller's thread waits for the node's loop.
constexpr double kHandOverMargin = 30.0;
// A session is granted within milliseconds while a simulator has room; a request still
// waiting after this many seconds is waiting for a simulator, and the console says so.
constexpr double kWaitingNotice = 3.0;

// Control messages and their fields (docs/protocol.md).
constexpr const char *kSessionRequest = "session_request";
constexpr const char *kSession = "session";
// Sent with each request and read back from each answer: `on_session` acts only on an answer whose
// id equals `_pending_request_id`, or on one that carries no id at all.
constexpr const char *kRequestId = "request_id";
constexpr const char *kSessionId = "session_id";
constexpr std::size_t kSessionIdShown = 80;  // characters of the service's session id on the console
constexpr const char *kError = "error";
constexpr const char *kReason = "reason";
// `refusal` picks its error from these: `error` "expired" with `cause` "no_simulator" asks for a
// simulator, "expired" with any other cause says the service ran out of time, and anything else is
// a denial.
constexpr const char *kExpired = "expired";
constexpr const char *kCause = "cause";
constexpr const char *kNoSimulator = "no_simulator";
// `session_config` drops the entry under this key, so the key never travels inside the session
// configuration.
constexpr const char *kApiKey = "api_key";

// Node variables: name, spec, start value (and the default of every read).
constexpr const char *kSessionCount = "session_count";
// `init` declares all three as "int" starting at 0, and every read passes 0 as its default;
// `on_session` counts granted sessions, and `open_session_async` adds each session's runners and
// workers to the totals.
constexpr const char *kTotalEnvRunners = "total_env_runners";
constexpr const char *kTotalWorkers = "total_workers";
constexpr const char *kVarSpec = "int";

// Reports: (kind, category).
constexpr const char *kLimitKind = "error";
// Used once, when the role keys give a limit of 0 or less: reported to the service synchronously,
// just before `init` raises.
constexpr const char *kLimitCategory = "trainer_limit";
constexpr const char *kPendingKind = "warning";
// Reported when a request starts while another one's future is not done yet.
constexpr const char *kPendingCategory = "session_pending";
constexpr const char *kClampKind = "warning";
// Sent only in the equal-count branch of `open_session_async`; the other branch prints its clamp
// warnings without reporting them.
constexpr const char *kClampCategory = "session_limits";
constexpr const char *kInvalidKind = "warning";
// "invalid" marks a malformed answer (not a dict, or no session id and nothing to refuse), while
// "unexpected" marks a well-formed answer that no waiting request can take.
constexpr const char *kInvalidCategory = "invalid_session";
constexpr const char *kUnexpectedKind = "warning";
constexpr const char *kUnexpectedCategory = "unexpected_session";

// Messages of the two RemoteHandler boundaries: the first wraps `_open_session_async`, the second
// `_on_session`.
constexpr const char *kBoundaryMessage = "The training session request failed";
constexpr const char *kHandlerMessage = "The service's session answer could not be handled";

py::handle this_module() { return pycall::module(kModule); }

py::object dep(const char *name) { return this_module().attr(name); }

// The node that `init` stores; every method reaches the service and the loop through it.
py::object node_of(const py::object &self) { return self.attr("node"); }

// Builds an instance of the module attribute named `error_class` (one of the error classes copied
// in at module setup) and raises it.
[[noreturn]] void fail(const char *error_class, const std::string &message) {
    pycall::raise_object(dep(error_class)(message));
}

// Python's `a > b`, so any comparable objects work; a comparison that raises (for example an int
// against None) comes back as `error_already_set`. Example: greater(12, 8) is true, greater(8, 8)
// is false.
bool greater(const py::object &a, const py::object &b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// Python's `value <= 0`: 0 and -3 give true and 1 gives false; an object that cannot be compared
// with 0 raises.
bool not_positive(const py::object &value) {
    const int r = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LE);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// Awaits the node's `report` with the message as a keyword, so a caller's own lines wait until the
// report has been handed over.
coro report(py::object node, const char *kind, const char *category, std::string message) {
    co_await node.attr("report")(kind, category, "message"_a = message);
    co_return py::none();
}

// ---- construction -------------------------------------------------------------------------

py::object new_(py::object cls, py::args, py::kwargs) { return pc::singleton_new(cls); }

// Only the first call needs the API key; later calls return the stored instance and ignore
// whatever key they get. Example: instance() before any instance raises, while instance(key) then
// instance() returns the same object twice.
py::object instance(py::object cls, py::object api_key) {
    if (pycall::attr_or(cls, "_instance", py::none()).is_none()) {
        if (api_key.is_none()) {
            pycall::raise(PyExc_RuntimeError, "The trainer session needs the API key when it is first created: "
                                              "call init_velmoran(api_key, \"trainer\").");
        }
        cls.attr("_instance") = cls(api_key);
    }
    return cls.attr("_instance");
}

// The node lookup and role check run on every call, and the rest only once. Because the limit
// check raises before the variables, handlers and `_initialized` are set, a later call with a
// usable limit repeats the whole setup.
void init(py::object self, py::object api_key) {
    py::object node = py::module_::import("velmoran._internal.nodecore").attr("RemoteNode").attr("instance")(api_key);
    self.attr("node") = node;
    if (!pycall::is_text(node.attr("role"), kTrainerRole)) {
        pycall::raise(PyExc_RuntimeError, "The trainer session needs a node in the trainer role; this node's role is " +
                                              std::string(py::repr(node.attr("role"))) +
                                              ". Start velmoran with init_velmoran(api_key, \"trainer\").");
    }
    // Keeps a repeated call from resetting `request_count`, replacing the request prefix or
    // registering the handler a second time.
    if (truthy(pycall::attr_or(self, "_initialized", py::bool_(false)))) {
        return;
    }
    // `trainer_id` is kept as text and `limit` as an int; the per-request maxima are read later
    // from `node.role_keys`.
    py::object keys = node.attr("control").attr("role_keys");
    self.attr("trainer_id") = py::str(keys["trainer_id"]);
    self.attr("limit") = pycall::to_int(keys["limit"]);
    // Example: a limit of 0 sends an error report to the service and then raises a RuntimeError
    // with the same message.
    if (not_positive(self.attr("limit"))) {
        const std::string message = "The service granted this trainer a session limit of " + text(self.attr("limit")) +
                                    "; no session can be opened. Check the API key's plan with the service.";
        node.attr("report_sync")(kLimitKind, kLimitCategory, "message"_a = message);
        pycall::raise(PyExc_RuntimeError, message);
    }
    // Declared before any request so that the `get_var` reads in `on_session` and
    // `open_session_async` find them.
    for (const char *name : {kSessionCount, kTotalEnvRunners, kTotalWorkers}) {
        node.attr("declare_var")(name, kVarSpec, 0);
    }
    self.attr("request_count") = 0;
    self.attr("_pending_request_id") = py::none();
    // Request ids are unique to this trainer object: an answer meant for another trainer
    // process of the same id (a restart) is never taken for ours.
    self.attr("_request_prefix") = py::module_::import("secrets").attr("token_hex")(4);
    // The registered `_on_session` is the boundary-wrapped method set on the class, so an error
    // while handling an answer goes to that boundary.
    py::dict handlers;
    handlers[kSession] = self.attr("_on_session");
    node.attr("register_handlers")(handlers);
    self.attr("_initialized") = true;
}

// ---- the service's answer -------------------------------------------------------------------

// The error that a refused or expired request ends with.
py::object refusal(const py::object &data, const py::object &request_id) {
    // The reason text goes through `peer_text`, and a missing reason becomes "no reason given".
    // Example: error "expired", cause "no_simulator" gives a TrainerSessionOpenError that asks for
    // a simulator started with the same key.
    py::object reason = data.attr("get")(kReason);
    std::string why = reason.is_none() ? std::string("no reason given") : pycall::peer_text(reason);
    if (pycall::is_text(data.attr("get")(kError), kExpired)) {
        if (pycall::is_text(data.attr("get")(kCause), kNoSimulator)) {
            return dep("TrainerSessionOpenError")(
                "Session request " + text(request_id) + " expired: " + why +
                ". Start a simulator with the same API key (init_velmoran(api_key, \"simulator\")), then start the "
                "trainer again.");
        }
        return dep("TrainerSessionOpenError")("The service could not open session request " + text(request_id) +
                                              " in time: " + why);
    }
    return dep("SessionDeniedError")("The service refused session request " + text(request_id) + ": " + why);
}

// Checks run in a fixed order: the data must be a dict, then the request id must match, then the
// session id must be present; only an answer that passes all three resolves the future. An answer
// with no request id skips the id check and can resolve whatever request is waiting.
coro on_session(py::object self, py::object data) {
    py::object node = node_of(self);
    if (!PyDict_Check(data.ptr())) {
        co_await report(node, kInvalidKind, kInvalidCategory, "Session message without data ignored: " + text(py::repr(data)));
        co_return py::none();
    }
    py::object request_id = data.attr("get")(kRequestId);
    py::object future = node.attr("session_future");
    // A cancelled or already answered future counts as not waiting, so `release` cancelling it is
    // enough to turn away later answers.
    const bool waiting = !future.is_none() && !truthy(future.attr("done")());
    // An answer that names a request other than the one waiting is late (its request timed out
    // or failed): it must not resolve a newer request.
    if (!request_id.is_none() && (!waiting || !request_id.equal(self.attr("_pending_request_id")))) {
        co_await report(node, kUnexpectedKind, kUnexpectedCategory,
                        "An answer to session request " + text(request_id) + " arrived after that request stopped waiting; ignored.");
        co_return py::none();
    }
    py::object session_id = data.attr("get")(kSessionId);
    if (session_id.is_none()) {
        // A refusal fails the request only when it names the waiting request; a refusal without an
        // id ends up as an invalid-message report.
        if (waiting && !request_id.is_none()) {
            future.attr("set_exception")(refusal(data, request_id));
            co_return py::none();
        }
        co_await report(node, kInvalidKind, kInvalidCategory, "Session message without a session id ignored: " + text(py::repr(data)));
        co_return py::none();
    }
    // The grant count is raised before the future resolves, and the waiting request reads it only
    // in its failure messages.
    if (waiting) {
        node.attr("set_var")(kSessionCount, py::object(node.attr("get_var")(kSessionCount, 0)) + py::int_(1));
        future.attr("set_result")(session_id);
        co_return py::none();
    }
    co_await report(node, kUnexpectedKind, kUnexpectedCategory,
                    "Session " + text(session_id) + " arrived while no session request was waiting; ignored.");
    co_return py::none();
}

// ---- requests -----------------------------------------------------------------------------

std::string limit_message(const char *what, const py::object &asked, const py::object &limit) {
    // Example: asked 12, limit 8 gives "Requested 12 workers, but the service allows at most 8;
    // using 8."
    return std::string("Requested ") + text(asked) + " " + what + ", but the service allows at most " + text(limit) +
           "; using " + text(limit) + ".";
}

// Prints the error instance with `as_error` false and raises nothing, so the request goes on with
// the lowered count.
void warn(const char *error_class, const std::string &message) {
    dep("print_exception")(dep(error_class)(message), "as_error"_a = false);
}

// What the service gets of the caller's configuration: every entry but the API key, and only
// values that travel as JSON; anything else is refused before a byte is sent.
py::dict session_config(const py::object &config) {
    // A config of None sends an empty map.
    py::dict out;
    if (config.is_none()) {
        return out;
    }
    // Accepts a dict or any object with `items()`; each item is taken as a (key, value) pair.
    if (!PyDict_Check(config.ptr()) && !py::hasattr(config, "items")) {
        fail("VelmoranConfigError", "The session configuration must be a mapping, got " + pycall::type_name(config) + ".");
    }
    for (py::handle item : py::iter(config.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // The key is matched with `is_text`, so only this exact text key is dropped.
        if (pycall::is_text(pair[0], kApiKey)) {
            continue;
        }
        out[pair[0]] = pair[1];
    }
    // The dump only checks the values and its output is discarded; `out` itself is sent. A set
    // value (TypeError), a circular list (ValueError) or nesting too deep (RecursionError) becomes
    // a config error, and any other failure propagates as it is.
    try {
        pycall::json().attr("dumps")(out);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) {
            throw;
        }
        fail("VelmoranConfigError", "The session configuration cannot be sent to the service (" +
                                        pycall::type_name(e.value()) + ": " + pycall::text_or_type(e.value()) +
                                        "); give it only JSON values: texts, numbers, booleans, None, lists and "
                                        "maps with text keys.");
    }
    return out;
}

// Tells a cancellation of the calling task apart from one aimed only at the awaited future. A task
// without `cancelling` is treated as cancelled, and code with no current task as not cancelled.
bool task_is_cancelled() {
    py::object task = pycall::asyncio().attr("current_task")();
    if (task.is_none()) {
        return false;
    }
    py::object cancelling = pycall::attr_or(task, "cancelling", py::none());
    return cancelling.is_none() || truthy(cancelling());
}

// Runs on the node's loop and returns (session id, workers, environment runners). The order is:
// one request at a time, check the counts, clamp them, check the config, claim the slot, send,
// wait, release, then update the totals. The config check comes before the request id is taken, so
// a bad config uses up no sequence number.
coro open_session_async(py::object self, py::object config, py::object num_workers, py::object num_env_runners,
                        py::object framework) {
    py::object node = node_of(self);
    py::object current = node.attr("session_future");
    // Reported first and then raised, so the service learns of the refusal even though the caller
    // gets an exception.
    if (!current.is_none() && !truthy(current.attr("done")())) {
        co_await report(node, kPendingKind, kPendingCategory, "A session request was refused: another one is still waiting.");
        fail("TrainerSessionCrashedError",
             "Another session request is still waiting for the service's answer; open one session at a time.");
    }

    // The counts as the caller gave them: whole numbers of at least 1, checked before any limit
    // lowers them (a framework with one worker per runner ignores num_workers).
    const bool equal_counts = truthy(dep("EQUAL_COUNT_FRAMEWORKS").attr("__contains__")(framework));
    // The pointers let the loop compare against `num_workers` to skip it under equal counts.
    // Booleans are refused even though Python counts them as ints, and so is anything that is not
    // an index type: 2.0 fails as a float, and 0 or -1 fails as too small.
    for (auto [name, count, cls] : {std::tuple{"environment runners", &num_env_runners, "InvalidNumEnvRunnersError"},
                                    std::tuple{"workers", &num_workers, "InvalidNumWorkersError"}}) {
        if (equal_counts && count == &num_workers) {
            continue;
        }
        const py::object &value = *count;
        if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
            fail(cls, std::string("Cannot open a session with ") + pycall::quoted(text(py::repr(value)), 200) + " " +
                          name + " (" + pycall::type_name(value) + ").");
        }
        if (not_positive(value)) {
            fail(cls, std::string("Cannot open a session with ") + text(value) + " " + name + ".");
        }
    }
    py::object keys = node.attr("role_keys");
    py::object max_workers = keys["max_workers"];
    py::object max_env_runners = keys["max_env_runners"];
    py::object workers, env_runners;
    // Only the runner count is clamped here, and the worker count then equals it. Example:
    // framework "ray", 10 runners with a maximum of 6 gives 6 workers and 6 runners.
    if (equal_counts) {
        if (greater(num_env_runners, max_env_runners)) {
            std::string message = limit_message("environment runners", num_env_runners, max_env_runners);
            co_await report(node, kClampKind, kClampCategory, message);
            warn("EnvRunnerLimitExceededError", message);
            num_env_runners = max_env_runners;
        }
        workers = env_runners = num_env_runners;
    } else {
        if (greater(num_workers, max_workers)) {
            warn("WorkerLimitExceededError", limit_message("workers", num_workers, max_workers));
            num_workers = max_workers;
        }
        if (greater(num_env_runners, max_env_runners)) {
            warn("EnvRunnerLimitExceededError", limit_message("environment runners", num_env_runners, max_env_runners));
            num_env_runners = max_env_runners;
        }
        env_runners = num_env_runners;
        workers = greater(num_workers, env_runners) ? env_runners : num_workers;
    }
    py::dict sent_config = session_config(config);

    // The sequence is raised before sending, so a send that fails still uses its number; the id
    // reads "<prefix>-<sequence>".
    py::object sequence = py::object(self.attr("request_count")) + py::int_(1);
    self.attr("request_count") = sequence;
    py::str request_id = py::str("{}-{}").format(self.attr("_request_prefix"), sequence);
    py::object loop = node.attr("loop");
    // The future lives on the node's loop because `on_session` resolves it there. The node holds
    // the future and the trainer holds the id, and `on_session` matches answers against both.
    py::object future = loop.attr("create_future")();
    node.attr("session_future") = future;
    self.attr("_pending_request_id") = request_id;

    // The slot is given back on every way out, unless a newer request holds it by then.
    auto release = [&]() {
        // Clears the slot only if it still holds this future, so a newer request's slot survives.
        // Cancelling an unfinished future makes any late answer count as unexpected.
        if (py::object(node.attr("session_future")).is(future)) {
            node.attr("session_future") = py::none();
            self.attr("_pending_request_id") = py::none();
        }
        if (!truthy(future.attr("done")())) {
            future.attr("cancel")();
        }
    };

    // The payload carries only the trainer id; the worker count is not sent, and it is only
    // returned and added to the totals.
    py::dict identity;
    identity["trainer_id"] = self.attr("trainer_id");
    py::dict request;
    request[kRequestId] = request_id;
    request["num_env_runners"] = env_runners;
    request["framework"] = framework;
    request["session_config"] = sent_config;
    std::string send_failure;
    try {
        co_await node.attr("control").attr("send_control")(kSessionRequest, "payload"_a = identity, "data"_a = request);
    } catch (py::error_already_set &e) {
        // Errors that `is_ordinary` does not accept are raised again as they are, once the slot is
        // given back.
        if (!pycall::is_ordinary(e)) {
            release();
            throw;
        }
        send_failure = pycall::type_name(e.value()) + ": " + pycall::text_or_type(e.value());
    }
    // An ordinary send failure becomes a TrainerSessionOpenError that names the sequence number
    // and the original error's type and text.
    if (!send_failure.empty()) {
        release();
        fail("TrainerSessionOpenError", "Session request " + text(sequence) + " could not be sent: " + send_failure);
    }

    py::object session_id;
    // Read from the instance, so a value set on the class or the instance replaces the 120 s
    // default.
    py::object timeout = self.attr("SESSION_TIMEOUT");
    try {
        // A short first wait that leaves the future alone, then one line if the session is not
        // there yet, then the rest of the wait.
        py::handle asyncio = pycall::asyncio();
        // Example: a 120 s time-out waits 3 s first; if nothing has come, one line is printed and
        // `wait_for` gets 117 s. `asyncio.wait` neither raises nor cancels on its time-out, and an
        // answer that arrives in the first 3 s is returned by `wait_for` at once.
        const double limit = py::float_(timeout).cast<double>();
        const double first = std::min(kWaitingNotice, limit);
        co_await asyncio.attr("wait")(py::make_tuple(future), "timeout"_a = first);
        py::object left = timeout;
        if (!truthy(future.attr("done")())) {
            dep("info_news")("velmoran trainer: waiting for a simulator to take the session (" + text(env_runners) +
                             " environment runners); is a simulator running with this API key?");
            left = py::float_(limit - first);
        }
        session_id = co_await asyncio.attr("wait_for")(future, left);
    } catch (py::error_already_set &e) {
        release();
        const std::string count = text(node.attr("get_var")(kSessionCount, 0));
        if (pycall::is_timeout(e)) {
            fail("TrainerSessionOpenError", "Session request " + text(sequence) + " got no answer within " + text(timeout) +
                                                " s (sessions received so far: " + count + ").");
        }
        if (e.matches(pycall::asyncio().attr("CancelledError")) && !task_is_cancelled()) {
            fail("TrainerSessionCrashedError", "Session request " + text(sequence) +
                                                   " was cancelled while it waited (the node is shutting down; sessions "
                                                   "received so far: " + count + ").");
        }
        throw;
    }
    // On success the future is already done, so `release` only clears the slot.
    release();

    // The totals add up across every session this trainer opens; they are stored on the node and
    // pushed to the service.
    py::object total_runners = py::object(node.attr("get_var")(kTotalEnvRunners, 0)) + env_runners;
    py::object total_workers = py::object(node.attr("get_var")(kTotalWorkers, 0)) + workers;
    node.attr("set_var")(kTotalEnvRunners, total_runners);
    node.attr("set_var")(kTotalWorkers, total_workers);
    py::dict updates;
    updates[kTotalEnvRunners] = total_runners;
    updates[kTotalWorkers] = total_workers;
    node.attr("control").attr("push_update")("updates"_a = updates);
    // The session's own id: two sessions of one trainer share the trainer's part of it.
    dep("good_news")("velmoran trainer: " + pycall::peer_text(session_id, kSessionIdShown) + " is open; " +
                     text(total_runners) + " environment runners and " + text(total_workers) + " workers in all.");
    // Returns the counts after clamping, which may be lower than the ones asked for.
    co_return py::make_tuple(session_id, workers, env_runners);
}

// Lets another thread open a session by running the coroutine on the node's loop and blocking for
// it. Called on that loop, it would block the very loop that must deliver the answer, so it
// refuses instead; `_get_running_loop` gives None when no loop runs.
py::object open_session(py::object self, py::object config, py::object num_workers, py::object num_env_runners,
                        py::object framework) {
    py::object node = node_of(self);
    py::object loop = node.attr("loop");
    py::object running = pycall::asyncio().attr("events").attr("_get_running_loop")();
    if (running.is(loop)) {
        pycall::raise(PyExc_RuntimeError, "open_session blocks until the node's loop has the answer; on that loop, "
                                          "await _open_session_async instead.");
    }
    py::object co = self.attr("_open_session_async")(config, num_workers, num_env_runners, framework);
    py::object handed = pycall::asyncio().attr("run_coroutine_threadsafe")(co, loop);
    // The caller waits 30 s longer than the request itself, for example 150 s against the default
    // 120 s, so the request's own time-out error can arrive first.
    py::object bound = py::float_(py::float_(self.attr("SESSION_TIMEOUT")).cast<double>() + kHandOverMargin);
    try {
        return handed.attr("result")(bound);
    } catch (py::error_already_set &e) {
        // Errors the coroutine raised, and a time-out from a finished future, pass through; only a
        // wait that ran out while the coroutine was still unfinished is replaced.
        if (!pycall::is_timeout(e) || truthy(handed.attr("done")())) {
            throw;
        }
        // The node's loop never ran the request (it stopped meanwhile).
        handed.attr("cancel")();
        // Built through `create_exception` with `print_line` false, and then raised.
        py::object error = dep("TrainerSessionOpenError")("The node's event loop did not run the session request; "
                                                          "the node has stopped. Start velmoran again.");
        pycall::raise_object(dep("create_exception")(error, "print_line"_a = false));
    }
}

// Returns None when there is no node yet or its `report` is not callable, so a reporter called
// during setup has nothing to await.
py::object report_from_node(py::object self, py::args args, py::kwargs kwargs) {
    py::object node = pycall::attr_or(self, "node", py::none());
    py::object reporter = node.is_none() ? py::object(py::none()) : pycall::attr_or(node, "report", py::none());
    if (reporter.is_none() || !PyCallable_Check(reporter.ptr())) {
        return py::none();
    }
    return reporter(*args, **kwargs);
}

// The reporter of the request's error boundary: the singleton's node report, awaited (the
// boundary starts it as a task and does not wait).
coro report_through_singleton(py::args args, py::kwargs kwargs) {
    // With no instance created yet there is no node to report to, so nothing is reported.
    py::object trainer = pycall::attr_or(dep(kClass), "_instance", py::none());
    if (trainer.is_none()) {
        co_return py::none();
    }
    py::object pending = trainer.attr("report_from_node")(*args, **kwargs);
    if (!pending.is_none() && py::hasattr(pending, "__await__")) {
        co_await pending;
    }
    co_return py::none();
}

}  // namespace

// Copies the helpers and error classes onto the module, because `dep` finds them there by name.
PYBIND11_MODULE(trainsession, m) {
    velmoran::aio::bind(m);
    cb::bind(m);
    m.doc() = "The trainer's session object: session requests within the limits the service announced.";

    py::module_ consolio = py::module_::import("velmoran._internal.consolio");
    m.attr("good_news") = consolio.attr("good_news");
    m.attr("info_news") = consolio.attr("info_news");
    m.attr("extract_trainer_id") = consolio.attr("extract_trainer_id");
    py::module_ faultgate = py::module_::import("velmoran._internal.faultgate");
    py::object remote_handler = faultgate.attr("RemoteHandler");
    m.attr("RemoteHandler") = remote_handler;
    m.attr("print_exception") = faultgate.attr("print_exception");
    m.attr("create_exception") = faultgate.attr("create_exception");
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    for (const char *name : {"TrainerSessionCrashedError", "TrainerSessionOpenError", "SessionDeniedError",
                             "InvalidNumWorkersError", "InvalidNumEnvRunnersError", "WorkerLimitExceededError",
                             "EnvRunnerLimitExceededError", "VelmoranConfigError"}) {
        m.attr(name) = errtaxon.attr(name);
    }

    // Frameworks whose worker count follows the env-runner count (RLlib: one worker per runner).
    m.attr("EQUAL_COUNT_FRAMEWORKS") = py::module_::import("builtins").attr("frozenset")(py::make_tuple("ray"));

    // An async native function used as the reporter of the request boundary.
    m.attr("_report_through_singleton") = cb::native_function(
        py::cpp_function(&report_through_singleton),
        {.name = "_report_through_singleton",
         .qualname = "_report_through_singleton",
         .module = kModule,
         .is_async = true,
         .doc = ""});

    py::object none = py::none();
    py::object builtins = py::module_::import("builtins");
    // Wraps `fn` in a RemoteHandler that uses TrainerSessionCrashedError as its exception class
    // and takes the given message, reporter and print flag.
    auto boundary = [&](py::object fn, const char *message, py::object reporter, bool print) {
        return remote_handler("exc_cls"_a = m.attr("TrainerSessionCrashedError"), "message"_a = message,
                              "reporter"_a = reporter, "print"_a = print)(fn);
    };

    // The class starts with no instance and a 120 s SESSION_TIMEOUT, which both session coroutines
    // read from the instance.
    pc::builder c(kModule, kClass);
    c.doc("The trainer's session object: opens sessions with the service within the limits it announced.")
        .attr("_instance", none)
        .attr("SESSION_TIMEOUT", py::float_(kSessionTimeout));
    // A staticmethod, as Python expects of `__new__`; it returns what `singleton_new` gives for
    // the class.
    c.attr("__new__", builtins.attr("staticmethod")(c.function(
                          "__new__", py::cpp_function(&new_, py::arg("cls")))));
    // A classmethod whose `api_key` defaults to None, so later calls can leave the key out.
    c.attr("instance", builtins.attr("classmethod")(c.function(
                           "instance", py::cpp_function(&instance, py::arg("cls"), py::arg("api_key") = none), false,
                           "The process's trainer session, created with the API key on the first call.")));
    c.method("__init__", py::cpp_function(&init, py::arg("self"), py::arg("api_key")));
    // No reporter and no printed line: a failure while handling an answer goes only through the
    // boundary's exception class and message.
    c.attr("_on_session",
           boundary(c.function("_on_session", py::cpp_function(&on_session, py::arg("self"), py::arg("data")), true),
                    kHandlerMessage, none, false));
    c.method("report_from_node", py::cpp_function(&report_from_node, py::arg("self")), false,
             "Hand a report to the node's report; returns what it returns (an awaitable), or None.");
    c.method("open_session",
             py::cpp_function(&open_session, py::arg("self"), py::arg("config"), py::arg("num_workers"),
                              py::arg("num_env_runners"), py::arg("framework")), false,
             "Open a session and return (session id, workers, environment runners); blocks until the service answers.");
    // Prints its line and reports through the singleton, so a caller awaiting this coroutine
    // directly gets the same handling as `open_session`.
    c.attr("_open_session_async",
           boundary(c.function("_open_session_async",
                               py::cpp_function(&open_session_async, py::arg("self"), py::arg("config"),
                                                py::arg("num_workers"), py::arg("num_env_runners"), py::arg("framework")), true),
                    // A session that cannot be opened stops the caller's training: the line says why.
                    kBoundaryMessage, m.attr("_report_through_singleton"), true));
    // The class is bound on the module only after all its methods have been added.
    m.attr(kClass) = c.build();
}
