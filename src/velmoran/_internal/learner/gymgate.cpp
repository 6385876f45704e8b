// gymgate: the gym worker, which multiplexes the requests of many environment proxies onto one
// environment worker.
//
// A `GymWorker` owns an event loop run by a daemon thread of its own, a request queue, the map
// of requests that wait for their reply and one `EnvWorker` (its relay link). Callers on any
// thread hand a request to the loop and wait; the gateway coroutine takes everything queued,
// groups it by (operation, runner), sends one request per group and resolves every waiting
// caller of the group with the one reply. An environment that failed on the simulator fails its
// own callers only, with the error class of the operation and the remote cause; the worker and
// its other environments go on.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/handoff.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
namespace pycall = velmoran::pycall;
using velmoran::aio::coro;
using namespace pybind11::literals;

namespace {

using pycall::attr_or;
using pycall::loop_alive;
using pycall::text;
using pycall::truthy;

constexpr const char *kModule = "velmoran._internal.learner.gymgate";
constexpr const char *kClass = "GymWorker";

// The framework label this worker gives its environment worker, also the default framework of
// a make request.
constexpr const char *kGym = "gym";
// Seconds the constructor waits for its loop to run before it builds the environment worker.
constexpr double kReadyTimeout = 10.0;
// A blocking request looks at the loop this often while it waits, so that a loop that stopped
// does not hold its caller for ever.
constexpr double kWaitSlice = 1.0;
// Shutdown: the default bound of each wait, and the options of the environment worker's
// shutdown when the gateway ends.
constexpr double kShutdownTimeout = 5.0;
constexpr double kEndTimeout = 5.0;

// The report of a group whose operation has no builder.
constexpr const char *kUnknownKind = "warning";
constexpr const char *kUnknownCategory = "unknown_operation";

constexpr const char *kRequestMessage = "The gym worker could not serve the request";

// Why a request of a worker that was shut down is refused, or ended while it waited.
constexpr const char *kShutDown =
    "velmoran was shut down (shutdown_velmoran() or the end of the program), so this environment no longer runs. "
    "Start velmoran again and make a new environment.";
constexpr const char *kShutDownWhileWaiting =
    "velmoran was shut down (shutdown_velmoran() or the end of the program) while this request waited for the "
    "simulator's answer, so this environment no longer runs. Start velmoran again and make a new environment.";

// Record fields (beside the caller's own).
// Set on the error of a request whose exchange got no readable reply (shared with gymproxy).
constexpr const char *kNoReply = "_velmoran_no_reply";
constexpr const char *kIsList = "is_list";
constexpr const char *kEnvKeys = "env_keys";
constexpr const char *kRunnerId = "runner_id";
constexpr const char *kPendingKey = "pending_key";
constexpr const char *kOp = "op";
constexpr const char *kError = "error";

py::handle this_module() { return pycall::module(kModule); }

py::object dep(const char *name) { return this_module().attr(name); }

std::string worker_name(const py::object &self) { return "gym worker " + text(attr_or(self, "worker_index", py::str("?"))); }


// Names read per request, made once.
struct names {
    py::str closed{"closed"}, gateway_open{"_gateway_open"}, loop{"loop"}, create_future{"create_future"};
    py::str serial{"_serial"}, pending{"pending"}, queue{"queue"}, put_nowait{"put_nowait"}, get_nowait{"get_nowait"};
    py::str done{"done"}, set_result{"set_result"}, set_exception{"set_exception"}, get{"get"}, pop{"pop"};
    py::str append{"append"}, qsize{"qsize"}, empty{"empty"}, env_worker{"env_worker"};
    py::str send_and_receive_from_gym{"send_and_receive_from_gym"}, async_request_process{"async_request_process"};
    py::str is_list{kIsList}, env_keys{kEnvKeys}, runner_id{kRunnerId}, pending_key{kPendingKey}, op{kOp};
    py::str actions{"actions"};
};

const names &N() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<names> storage;
    return storage.call_once_and_store_result([] { return names{}; }).get_stored();
}

bool is_sequence(py::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// ---- construction and the loop thread ---------------------------------------------------------

void run_loop(py::object self) {
    py::object loop = self.attr("loop");
    pycall::asyncio().attr("set_event_loop")(loop);
    self.attr("queue") = pycall::asyncio().attr("Queue")();
    loop.attr("call_soon")(self.attr("_ready").attr("set"));
    loop.attr("run_forever")();
}

void init(py::object self, py::object worker_index, py::object config) {
    py::object cfg = config.is_none() ? py::object(py::dict()) : config;
    py::handle aio = pycall::asyncio();
    py::module_ threading = py::module_::import("threading");
    self.attr("worker_index") = worker_index;
    self.attr("pending") = py::dict();
    self.attr("_serial") = 0;
    self.attr("_gateway_open") = true;
    self.attr("queue") = py::none();
    self.attr("env_worker") = py::none();
    self.attr("loop") = pycall::new_event_loop();
    self.attr("_ready") = threading.attr("Event")();
    self.attr("thread") = threading.attr("Thread")("target"_a = self.attr("_run_loop"),
                                                   "name"_a = "velmoran-gym-worker-" + text(worker_index), "daemon"_a = true);
    self.attr("thread").attr("start")();
    self.attr("sentinel") = py::module_::import("builtins").attr("object")();
    self.attr("gateway_future") = aio.attr("run_coroutine_threadsafe")(self.attr("_loop_gateway")(), self.attr("loop"));
    for (const char *name : {"server_url", "api_key", "session_id"}) {
        self.attr(name) = cfg.attr("get")(name);
    }
    self.attr("shutdown_started") = false;
    self.attr("closed") = false;
    try {
        // The environment worker chooses how it opens its link by whether the loop runs: it must.
        if (!truthy(self.attr("_ready").attr("wait")(kReadyTimeout))) {
            pycall::raise(PyExc_RuntimeError, "the event loop of " + worker_name(self) + " did not start within " +
                                                  text(py::float_(kReadyTimeout)) + " s");
        }
        self.attr("env_worker") = dep("EnvWorker")("framework"_a = kGym, "server_url"_a = self.attr("server_url"),
                                                   "api_key"_a = self.attr("api_key"),
                                                   "session_id"_a = self.attr("session_id"),
                                                   "primary_runner_id"_a = worker_index, "loop"_a = self.attr("loop"));
    } catch (py::error_already_set &) {
        // What was started goes again: the thread, the loop and the gateway.
        pycall::best_effort([&] { self.attr("shutdown")("timeout"_a = kShutdownTimeout); });
        throw;
    }
}

py::object exit_(py::object self, py::args) {
    self.attr("shutdown")();
    return py::none();
}

py::object register_runner(py::object self, py::object runner_id) {
    self.attr("env_worker").attr("register_runner")(runner_id);
    return py::none();
}

// ---- the request path -------------------------------------------------------------------------

// A `RemoteException` of `error_class` saying `message`, made here without a line on the
// console: the boundaries it leaves through pass it on as it is, with no chain of exceptions
// that would repeat its cause.
py::object converted(const char *error_class, const std::string &message) {
    return dep("create_exception")(dep(error_class)(message), "print_line"_a = false);
}

// A request this worker cannot serve (its loop stopped): refused at once.
[[noreturn]] void refuse(const std::string &message) { pycall::raise_object(converted("WorkerCrashedError", message)); }

// A request of a worker that was shut down: refused saying so, and only that (nothing went wrong
// that error lines would tell).
[[noreturn]] void refuse_shut_down(const char *message) {
    pycall::raise_object(pycall::told_exception(dep("WorkerCrashedError"), message));
}

bool is_shut_down(const py::object &self) { return truthy(attr_or(self, N().closed, py::bool_(false))); }

py::object request_process(py::object self, py::object runner_id, py::object env_keys, py::kwargs fields) {
    if (is_shut_down(self)) {
        refuse_shut_down(kShutDown);  // its loop is stopping or closed: nothing is handed to it
    }
    py::object loop = self.attr("loop");
    if (!truthy(loop.attr("is_running")()) && !truthy(loop.attr("is_closed")())) {
        refuse("The event loop of " + worker_name(self) + " has stopped; the worker takes no more requests.");
    }
    // Handed to the loop as `run_coroutine_threadsafe` would, without its Python-level chain
    // of futures: one callback each way.
    velmoran::handoff::blocking_task handed(loop, self.attr(N().async_request_process)(runner_id, env_keys, **fields));
    while (!handed.wait(kWaitSlice)) {
        if (!loop_alive(loop)) {
            handed.cancel();
            if (is_shut_down(self)) {
                refuse_shut_down(kShutDownWhileWaiting);
            }
            refuse("The event loop of " + worker_name(self) + " stopped before the request was answered.");
        }
    }
    if (handed.cancelled() && is_shut_down(self)) {
        refuse_shut_down(kShutDownWhileWaiting);  // the shutdown released the waiting requests
    }
    return handed.outcome();
}

coro async_request_process(py::object self, py::object runner_id, py::object env_keys, py::kwargs fields) {
    const names &n = N();
    if (is_shut_down(self)) {
        refuse_shut_down(kShutDown);
    }
    if (!truthy(self.attr(n.gateway_open))) {
        pycall::raise(PyExc_RuntimeError,
                      "The gateway of " + worker_name(self) + " has ended after an error; it takes no more requests.");
    }
    const bool is_list = is_sequence(env_keys);
    if (is_list && py::len(env_keys) == 0) {
        pycall::raise(PyExc_ValueError, "env_keys is an empty list; name at least one environment.");
    }
    py::object future = self.attr(n.loop).attr(n.create_future)();
    py::object first = env_keys;
    if (is_list) {
        first = env_keys[py::int_(0)];
    }
    // A serial number makes every pending key unique: two requests never share a future.
    py::object serial = py::object(self.attr(n.serial)) + py::int_(1);
    self.attr(n.serial) = serial;
    py::tuple pending_key = py::make_tuple(runner_id, first, serial);
    fields[n.is_list] = py::bool_(is_list);
    fields[n.env_keys] = env_keys;
    fields[n.runner_id] = runner_id;
    fields[n.pending_key] = pending_key;
    py::dict pending = self.attr(n.pending);
    pending[pending_key] = future;

    py::object result;
    std::exception_ptr failure;
    try {
        self.attr(n.queue).attr(n.put_nowait)(fields);
        result = co_await future;
    } catch (py::error_already_set &e) {
        if (pycall::is_ordinary(e) && !truthy(future.attr(n.done)())) {
            future.attr(n.set_exception)(e.value());
        }
        failure = std::current_exception();
    }
    // The entry goes with its request, however it ended (a caller that gave up included).
    if (PyDict_GetItemWithError(pending.ptr(), pending_key.ptr()) == future.ptr()) {
        PyDict_DelItem(pending.ptr(), pending_key.ptr());
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

// ---- payload builders -----------------------------------------------------------------------

py::str wire_key(py::handle key) { return py::str(key); }

// One value per key: a list (or tuple) is walked element by element, anything else repeated.
py::list per_key_values(const py::object &value, size_t n) {
    if (is_sequence(value)) {
        return py::list(value);
    }
    py::list out;
    for (size_t i = 0; i < n; ++i) {
        out.append(value);
    }
    return out;
}

struct field_rule {
    const char *name;
    bool required;
    const char *fallback;  // the value of an absent optional field (nullptr: None)
};

// The per-key maps of one operation, walked record by record in queue order; a later record
// naming a key again overwrites it.
py::dict build_per_key(const py::list &records, const char *op, const std::vector<field_rule> &rules) {
    std::vector<py::dict> maps(rules.size());
    for (py::handle item : records) {
        py::dict record = py::reinterpret_borrow<py::dict>(item);
        py::object keys = record[kEnvKeys];
        const bool is_list = truthy(record[kIsList]);
        std::vector<py::object> values;
        for (const field_rule &rule : rules) {
            if (rule.required) {
                values.push_back(record[rule.name]);
            } else {
                py::object fallback = rule.fallback ? py::object(py::str(rule.fallback)) : py::object(py::none());
                values.push_back(record.attr("get")(rule.name, fallback));
            }
        }
        if (!is_list) {
            py::str key = wire_key(keys);
            for (size_t i = 0; i < rules.size(); ++i) {
                maps[i][key] = values[i];
            }
            continue;
        }
        const size_t n = py::len(keys);
        std::vector<py::list> columns;
        size_t rows = n;
        for (const py::object &value : values) {
            columns.push_back(per_key_values(value, n));
            rows = std::min(rows, py::len(columns.back()));
        }
        py::list key_list(keys);
        for (size_t row = 0; row < rows; ++row) {
            py::str key = wire_key(key_list[row]);
            for (size_t i = 0; i < rules.size(); ++i) {
                maps[i][key] = columns[i][row];
            }
        }
    }
    py::dict request;
    request[kOp] = op;
    for (size_t i = 0; i < rules.size(); ++i) {
        request[rules[i].name] = maps[i];
    }
    return request;
}

py::dict build_step(py::object, py::list records) {
    py::dict actions;
    for (py::handle item : records) {
        py::dict record = py::reinterpret_borrow<py::dict>(item);
        py::object keys = record[kEnvKeys];
        const bool is_list = truthy(record[kIsList]);
        py::object given = record["actions"];
        if (!is_list) {
            actions[wire_key(keys)] = given;
            continue;
        }
        // Row by row, never repeated: an array of actions gives each key its row, which the
        // codec carries as an array.
        py::object rows = given;
        py::iterator key_it = py::iter(keys);
        py::iterator row_it = py::iter(rows);
        for (; key_it != py::iterator::sentinel() && row_it != py::iterator::sentinel(); ++key_it, ++row_it) {
            actions[wire_key(*key_it)] = *row_it;
        }
    }
    py::dict request;
    request[kOp] = "step";
    request["actions"] = actions;
    return request;
}

py::dict build_reset(py::object, py::list records) {
    return build_per_key(records, "reset", {{"seed", false, nullptr}, {"options", false, nullptr}});
}

py::dict build_make(py::object, py::list records) {
    return build_per_key(records, "make",
                         {{"framework", false, kGym}, {"env_id", true, nullptr}, {"entry_point", false, nullptr},
                          {"make_kwargs", false, nullptr}});
}

py::dict build_make_vec(py::object, py::list records) {
    return build_per_key(records, "make_vec",
                         {{"framework", true, nullptr}, {"env_id", true, nullptr}, {"num_envs", true, nullptr},
                          {"entry_point", false, nullptr}, {"make_kwargs", false, nullptr}});
}

py::dict build_close(py::object, py::list records) {
    py::list env_ids;
    for (py::handle item : records) {
        py::dict record = py::reinterpret_borrow<py::dict>(item);
        py::object keys = record[kEnvKeys];
        if (truthy(record[kIsList])) {
            for (py::handle key : keys) {
                env_ids.append(wire_key(key));
            }
        } else {
            env_ids.append(wire_key(keys));
        }
    }
    py::dict request;
    request[kOp] = "close";
    request["env_ids"] = env_ids;
    return request;
}

// ---- the gateway ----------------------------------------------------------------------------

// The error class that names the failure of an operation on the simulator.
const char *error_class_of(const std::string &op) {
    if (op == "make" || op == "make_vec") {
        return "EnvMakeError";
    }
    if (op == "reset") {
        return "EnvResetError";
    }
    if (op == "step") {
        return "EnvStepError";
    }
    if (op == "close") {
        return "EnvCloseError";
    }
    if (op == "observation_space") {
        return "EnvObservationSpaceError";
    }
    if (op == "action_space") {
        return "EnvActionSpaceError";
    }
    return "WorkerCrashedError";
}

bool answers_per_key(const std::string &op) { return op == "make" || op == "make_vec" || op == "reset" || op == "step"; }

// The error that a runner's error reply stands for, naming the remote cause (bounded, its
// control characters escaped: it is the simulator's text).
py::object remote_failure(const std::string &op, const py::object &runner_id, const py::object &key,
                          const py::object &error) {
    std::string what = key.is_none() ? "the " + op + " request" : "the " + op + " of environment " + text(py::repr(key));
    return converted(error_class_of(op),
                     "Runner " + text(runner_id) + " could not serve " + what + " on the simulator: " + pycall::remote_cause(error));
}

// The error entry of a reply under `key`, or nothing.
py::object error_entry(const py::dict &reply, py::handle key) {
    PyObject *entry = PyDict_GetItemWithError(reply.ptr(), wire_key(key).ptr());
    if (entry == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::object();
    }
    if (!PyDict_Check(entry)) {
        return py::object();
    }
    PyObject *error = PyDict_GetItemString(entry, kError);
    return error == nullptr ? py::object() : py::reinterpret_borrow<py::object>(error);
}

// Takes a record's future out of `pending`; nothing when it is gone or already done.
py::object take_future(const py::dict &pending, const py::dict &record) {
    py::object key = record.attr(N().get)(N().pending_key);
    if (key.is_none()) {
        return py::object();
    }
    py::object future = pending.attr(N().pop)(key, py::none());
    if (future.is_none() || truthy(future.attr(N().done)())) {
        return py::object();
    }
    return future;
}

void fail_records(const py::dict &pending, const py::list &records, const py::object &error) {
    for (py::handle item : records) {
        py::object future = take_future(pending, py::reinterpret_borrow<py::dict>(item));
        if (future) {
            future.attr(N().set_exception)(error);
        }
    }
}

// Every caller of the group gets the one reply; a caller whose environment failed on the
// simulator gets that environment's error instead.
void resolve(const py::dict &pending, const py::list &records, const py::object &reply, const std::string &op,
             const py::object &runner_id) {
    py::object whole;
    if (PyDict_Check(reply.ptr())) {
        PyObject *error = PyDict_GetItemString(reply.ptr(), kError);
        if (error != nullptr) {
            whole = py::reinterpret_borrow<py::object>(error);
        }
    }
    const bool per_key = answers_per_key(op) && PyDict_Check(reply.ptr());
    for (py::handle item : records) {
        py::dict record = py::reinterpret_borrow<py::dict>(item);
        py::object future = take_future(pending, record);
        if (!future) {
            continue;
        }
        if (whole) {
            future.attr("set_exception")(remote_failure(op, runner_id, py::none(), whole));
            continue;
        }
        py::object failed;
        py::object failed_key;
        if (per_key) {
            py::dict replied = py::reinterpret_borrow<py::dict>(reply);
            py::object keys = record[N().env_keys];
            if (truthy(record[N().is_list])) {
                for (py::handle key : keys) {
                    failed = error_entry(replied, key);
                    if (failed) {
                        failed_key = wire_key(key);
                        break;
                    }
                }
            } else {
                failed = error_entry(replied, keys);
                failed_key = wire_key(keys);
            }
        }
        if (failed) {
            future.attr("set_exception")(remote_failure(op, runner_id, failed_key, failed));
        } else {
            future.attr(N().set_result)(reply);
        }
    }
}

// The group's request; an ordinary failure of the builder comes back in `error`.
py::object build_request(const py::object &builder, const py::list &records, py::object &error) {
    try {
        return builder(records);
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        error = e.value();
    }
    return py::none();
}

// What a field of a record is called for its caller.
std::string argument_name(const std::string &field) { return field == "actions" ? "action" : field; }

// Fields of a record that the gateway itself writes.
bool own_field(const std::string &field) {
    return field == kIsList || field == kEnvKeys || field == kRunnerId || field == kPendingKey || field == kOp;
}

// When the group's request holds a value the wire cannot carry (an integer beyond 64 bits, a
// set, an arbitrary object), nothing was sent: every record with such a value fails at once
// with its operation's error naming the argument and why, the others go back to the queue and
// travel in the next pass. Answers whether that was the case; the worker goes on either way.
bool refuse_unsendable(const py::object &self, const py::dict &pending, const py::list &records,
                       const py::object &request, const std::string &op) {
    py::object unsendable = dep("_unsendable");
    if (unsendable(request).is_none()) {
        return false;
    }
    py::object queue = self.attr("queue");
    for (py::handle item : records) {
        py::dict record = py::reinterpret_borrow<py::dict>(item);
        std::string refusal;
        for (auto field : record) {
            const std::string name = text(field.first);
            if (own_field(name)) {
                continue;
            }
            py::object why = unsendable(field.second);
            if (!why.is_none()) {
                refusal = argument_name(name) + " " + pycall::quoted(text(py::repr(field.second)), 200) +
                          " cannot be sent to the simulator: " + text(why) + ".";
                break;
            }
        }
        if (refusal.empty()) {
            queue.attr(N().put_nowait)(record);
            continue;
        }
        py::object future = take_future(pending, record);
        if (future) {
            future.attr(N().set_exception)(converted(error_class_of(op), refusal));
        }
    }
    return true;
}

// One group: built, sent, answered. An exchange that fails (no reply in time, a reply that
// cannot be read, a runner that is gone) fails the group's callers only: the worker and its
// other environments go on. Only an interrupt or a cancellation ends the gateway.
coro serve_group(py::object self, py::object op, py::object runner_id, py::list records, py::dict builders) {
    py::dict pending = self.attr(N().pending);
    std::string op_text;
    if (PyUnicode_Check(op.ptr())) {
        op_text = text(op);
    }
    py::object builder = builders.attr(N().get)(op);
    if (builder.is_none()) {
        py::object env_worker = self.attr("env_worker");
        if (!env_worker.is_none()) {
            co_await env_worker.attr("communicator").attr("report")(
                kUnknownKind, kUnknownCategory,
                "message"_a = worker_name(self) + " cannot send requests of operation " + text(py::repr(op)) +
                              "; their callers were failed.");
        }
        py::object error = py::handle(PyExc_ValueError)("The " + worker_name(self) + " cannot send requests of operation " +
                                                        text(py::repr(op)) +
                                                        "; it sends make, make_vec, reset, step and close.");
        fail_records(pending, records, error);
        co_return py::none();
    }
    py::object build_error;
    py::object request = build_request(builder, records, build_error);
    if (build_error) {
        // A malformed request fails its own group, not every environment of the worker.
        fail_records(pending, records, build_error);
        co_return py::none();
    }
    request[N().runner_id] = runner_id;
    py::object reply;
    std::exception_ptr failure;
    py::object env_worker = self.attr(N().env_worker);
    try {
        reply = co_await env_worker.attr(N().send_and_receive_from_gym)(request);
    } catch (py::error_already_set &e) {
        if (pycall::is_ordinary(e)) {
            if (refuse_unsendable(self, pending, records, request, op_text)) {
                co_return py::none();
            }
            // An error of the link itself names the operation whose reply is missing; one the
            // link's own boundary converted says so already.
            py::object error = e.value();
            if (!pycall::is_instance(error, dep("RemoteException"))) {
                error = converted(error_class_of(op_text), "Runner " + text(runner_id) + " gave no reply to the " +
                                                               op_text + " request: " + pycall::type_name(error) + ": " +
                                                               pycall::text_or_type(error));
            }
            // Marked as a request that got no readable reply, which close() tells from a failure
            // of the environment's own close on the simulator.
            pycall::best_effort([&] { py::setattr(error, kNoReply, py::bool_(true)); });
            fail_records(pending, records, error);
            co_return py::none();
        }
        failure = std::current_exception();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    resolve(pending, records, reply, op_text, runner_id);
    co_return py::none();
}

void add_to_group(py::dict &groups, const py::object &record) {
    py::tuple key = py::make_tuple(record.attr(N().get)(N().op), record.attr(N().get)(N().runner_id));
    py::object list = groups.attr(N().get)(key);
    if (list.is_none()) {
        list = py::list();
        groups[key] = list;
    }
    list.attr(N().append)(record);
}

// The groups of one pass: `first` and every record queued now, by (operation, runner) in the
// order each group first appeared. Never waits; a sentinel met goes back to the tail.
py::dict drain(const py::object &queue, const py::object &sentinel, const py::object &first) {
    py::dict groups;
    add_to_group(groups, first);
    const size_t waiting = queue.attr(N().qsize)().cast<size_t>();
    for (size_t i = 0; i < waiting; ++i) {
        py::object next = queue.attr(N().get_nowait)();
        if (next.is(sentinel)) {
            queue.attr(N().put_nowait)(next);
            break;
        }
        add_to_group(groups, next);
    }
    return groups;
}

coro serve_queue(py::object self) {
    py::object queue = self.attr("queue");
    py::object sentinel = self.attr("sentinel");
    py::dict pending = self.attr("pending");
    py::dict builders;
    builders["step"] = self.attr("_build_step_payload");
    builders["reset"] = self.attr("_build_reset_payload");
    builders["make"] = self.attr("_build_make_payload");
    builders["make_vec"] = self.attr("_build_make_vec_payload");
    builders["close"] = self.attr("_build_close_payload");
    for (;;) {
        py::object item;
        if (truthy(queue.attr(N().empty)())) {
            item = co_await queue.attr("get")();
        } else {
            item = queue.attr(N().get_nowait)();
        }
        if (item.is(sentinel)) {
            // Requests queued behind the sentinel are served first; with nothing left to serve
            // the gateway ends, whatever futures remain (the end steps release them).
            if (py::len(pending) == 0 || truthy(queue.attr(N().empty)())) {
                co_return py::none();
            }
            queue.attr("put_nowait")(sentinel);
            continue;
        }
        py::dict groups = drain(queue, sentinel, item);
        for (auto group : groups) {
            py::tuple key = py::reinterpret_borrow<py::tuple>(group.first);
            co_await serve_group(self, key[0], key[1], py::reinterpret_borrow<py::list>(group.second), builders);
        }
    }
}

// On the loop, however the gateway ended: no request waits any more, nothing stays queued, and
// the environment worker says farewell and closes its link.
void end_gateway(const py::object &self) {
    self.attr("_gateway_open") = false;
    py::dict pending = self.attr("pending");
    py::list futures(pending.attr("values")());
    for (py::handle future : futures) {
        future.attr("cancel")();
    }
    pending.clear();
    py::object queue = self.attr("queue");
    while (!queue.is_none() && !truthy(queue.attr("empty")())) {
        queue.attr("get_nowait")();
    }
    py::object env_worker = attr_or(self, "env_worker", py::none());
    if (!env_worker.is_none()) {
        pycall::best_effort([&] {
            env_worker.attr("shutdown")("timeout"_a = kEndTimeout, "force"_a = false, "global_shutdown"_a = false);
        });
    }
}

coro loop_gateway(py::object self) {
    std::exception_ptr failure;
    try {
        co_await serve_queue(self);
    } catch (...) {
        failure = std::current_exception();
    }
    end_gateway(self);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return py::none();
}

// ---- shutdown -------------------------------------------------------------------------------

// No new request, no waiting request, and the sentinel queued: run on the worker's loop.
void stop_requests(const py::object &self) {
    py::dict pending = attr_or(self, "pending", py::dict());
    py::list futures(pending.attr("values")());
    for (py::handle future : futures) {
        pycall::best_effort([&] { future.attr("cancel")(); });
    }
    pending.clear();
    py::object queue = attr_or(self, "queue", py::none());
    if (!queue.is_none()) {
        pycall::best_effort([&] { queue.attr("put_nowait")(self.attr("sentinel")); });
    }
}

py::object shutdown(py::object self, py::object timeout, py::object force, py::object global_shutdown) {
    if (truthy(attr_or(self, "shutdown_started", py::bool_(false)))) {
        return py::none();
    }
    self.attr("shutdown_started") = true;
    self.attr("closed") = true;

    py::handle aio = pycall::asyncio();
    py::object loop = attr_or(self, "loop", py::none());
    py::object thread = attr_or(self, "thread", py::none());
    const bool in_thread = !thread.is_none() && py::module_::import("threading").attr("current_thread")().is(thread);

    // The waiting requests are cancelled on the loop that owns them, never from this thread
    // while the loop runs; then the sentinel stops the gateway.
    if (loop_alive(loop) && !in_thread) {
        py::object done = py::module_::import("threading").attr("Event")();
        pycall::best_effort([&] {
            loop.attr("call_soon_threadsafe")(py::cpp_function([self, done]() {
                stop_requests(self);
                done.attr("set")();
            }));
            done.attr("wait")(timeout);
        });
    } else {
        stop_requests(self);
    }

    py::object gateway = attr_or(self, "gateway_future", py::none());
    if (!gateway.is_none() && !truthy(gateway.attr("done")())) {
        if (in_thread) {
            gateway.attr("cancel")();
        } else {
            bool waited = pycall::best_effort([&] { gateway.attr("result")(timeout); });
            if (!waited) {
                gateway.attr("cancel")();
            }
        }
    }

    py::object env_worker = attr_or(self, "env_worker", py::none());
    if (!env_worker.is_none() && py::hasattr(env_worker, "shutdown")) {
        pycall::best_effort([&] {
            env_worker.attr("shutdown")("timeout"_a = timeout, "force"_a = force, "global_shutdown"_a = false);
        });
    }

    if (loop_alive(loop)) {
        loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    }
    if (!thread.is_none() && truthy(thread.attr("is_alive")()) && !in_thread) {
        thread.attr("join")(timeout);
    }
    if (!loop.is_none()) {
        pycall::best_effort([&] {
            if (truthy(loop.attr("is_running")()) || truthy(loop.attr("is_closed")())) {
                return;
            }
            py::list tasks(aio.attr("all_tasks")(loop));
            for (py::handle task : tasks) {
                task.attr("cancel")();
            }
            if (py::len(tasks) > 0) {
                loop.attr("run_until_complete")(aio.attr("gather")(*tasks, "return_exceptions"_a = true));
            }
            loop.attr("close")();
        });
    }
    if (truthy(global_shutdown)) {
        py::module_::import("velmoran._internal.stopmgr").attr("shutdown_velmoran")();
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(gymgate, m) {
    velmoran::aio::bind(m);
    cb::bind(m);
    m.doc() = "The gym worker: many environment proxies share one relay link through a batching gateway.";

    m.attr("EnvWorker") = py::module_::import("velmoran._internal.learner.workerlink").attr("EnvWorker");
    m.attr("_unsendable") = py::module_::import("velmoran._internal.wirepack").attr("_unsendable");
    py::module_ faultgate = py::module_::import("velmoran._internal.faultgate");
    py::object remote_handler = faultgate.attr("RemoteHandler");
    m.attr("RemoteHandler") = remote_handler;
    m.attr("create_exception") = faultgate.attr("create_exception");
    m.attr("SHUT_DOWN_MESSAGE") = kShutDown;
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    for (const char *name : {"GymWorkerStartupError", "WorkerCrashedError", "GymWorkerCrashedError",
                             "ShutdownCrashedError", "EnvMakeError", "EnvResetError", "EnvStepError", "EnvCloseError",
                             "EnvObservationSpaceError", "EnvActionSpaceError", "RemoteException"}) {
        m.attr(name) = errtaxon.attr(name);
    }

    py::object none = py::none();
    auto boundary = [&](py::object fn, const char *error_class, const char *message) {
        if (error_class == nullptr) {
            return remote_handler(fn);
        }
        return remote_handler("exc_cls"_a = m.attr(error_class), "message"_a = message)(fn);
    };
    py::object timeout_default = py::float_(kShutdownTimeout);

    pc::builder c(kModule, kClass);
    c.doc("Multiplexes the environment requests of many proxies onto one environment worker.");
    c.attr("__init__",
           boundary(c.function("__init__",
                               py::cpp_function(&init, py::arg("self"), py::arg("worker_index"), py::arg("config") = none)),
                    "GymWorkerStartupError", "The gym worker could not start"));
    c.attr("__exit__", boundary(c.function("__exit__", py::cpp_function(&exit_, py::arg("self")), false, "", {.args = "exc_info"}),
                                nullptr, nullptr));
    c.attr("register_runner",
           boundary(c.function("register_runner", py::cpp_function(&register_runner, py::arg("self"), py::arg("runner_id")), false, "Assign an environment runner to this worker's link."),
                    "GymWorkerStartupError", "The gym worker could not take the environment runner"));
    c.method("_run_loop", py::cpp_function(&run_loop, py::arg("self")));
    c.method("request_process",
             py::cpp_function(&request_process, py::arg("self"), py::arg("runner_id"), py::arg("env_keys")), false,
             "Send one request through the gateway and return the runner's reply; blocks this thread.",
             {.kwargs = "fields"});
    c.attr("async_request_process",
           boundary(c.function("async_request_process",
                               py::cpp_function(&async_request_process, py::arg("self"), py::arg("runner_id"),
                                                py::arg("env_keys")), true,
                               "Queue one request for the gateway and await the runner's reply (on the worker's loop).",
                               {.kwargs = "fields"}),
                    "WorkerCrashedError", kRequestMessage));
    c.method("_build_step_payload", py::cpp_function(&build_step, py::arg("self"), py::arg("records")));
    c.method("_build_reset_payload", py::cpp_function(&build_reset, py::arg("self"), py::arg("records")));
    c.method("_build_make_payload", py::cpp_function(&build_make, py::arg("self"), py::arg("records")));
    c.method("_build_make_vec_payload", py::cpp_function(&build_make_vec, py::arg("self"), py::arg("records")));
    c.method("_build_close_payload", py::cpp_function(&build_close, py::arg("self"), py::arg("records")));
    c.attr("_loop_gateway",
           boundary(c.function("_loop_gateway", py::cpp_function(&loop_gateway, py::arg("self")), true),
                    "GymWorkerCrashedError", kRequestMessage));
    c.attr("shutdown",
           boundary(c.function("shutdown",
                               py::cpp_function(&shutdown, py::arg("self"), py::kw_only(), py::arg("timeout") = timeout_default,
                                                py::arg("force") = false, py::arg("global_shutdown") = false),
                               false, "Stop taking requests, release the waiting ones, close the link and the loop."),
                    "ShutdownCrashedError", "Shutting down the gym worker failed"));
    m.attr(kClass) = c.build();
}
