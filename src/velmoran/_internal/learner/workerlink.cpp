// workerlink: the trainer-side end of one relay connection.
//
// An `EnvWorker` dials the service's relay as a `worker`, assigns the environment runners it
// serves (one `assign` per runner, again after every reconnect) and carries request and reply
// exchanges for its owner: awaited on the owner's loop (a gym worker), or blocking on a loop of
// its own that the calling thread drives (a Ray environment). Its shutdown says farewell to
// every runner before the link closes, and a link that is shut down is never dialled again.
//
// A worker whose loop runs on a thread of its own (the gym worker's, the Ray worker's) also
// watches its link while the trainer sends nothing: a link that drops is reopened and every
// runner assigned again at once, as the next request would do, so that the service does not
// give the runners up while the trainer learns, evaluates or waits between two requests.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/handoff.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pylock.hpp>

#include <algorithm>
#include <string>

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

constexpr const char *kModule = "velmoran._internal.learner.workerlink";
constexpr const char *kClass = "EnvWorker";

// Seconds that bound the first opening, each runner assignment and `_run_sync` by default.
constexpr double kTimeout = 30.0;
// Shutdown: the bound of each phase by default, and of closing a link abandoned half-way.
constexpr double kShutdownTimeout = 5.0;
constexpr double kAbandonTimeout = 2.0;
// A report of a failed exchange on the Ray path may hold the calling thread this long.
constexpr double kReportTimeout = 5.0;
// Attempts of one dial (ctrlsock): what one reopening may cost, beside the assignments.
constexpr long kDialAttempts = 3;

// The relay's role, the assignment kind (also the communicator's name) and its texts.
constexpr const char *kWorkerRole = "worker";
constexpr const char *kAssign = "assign";
constexpr const char *kAssigned = "assigned";
constexpr const char *kFarewell = "farewell";

constexpr const char *kShutdownLine = "velmoran worker: the relay link did not close cleanly; the shutdown goes on.";

py::handle this_module() { return pycall::module(kModule); }

py::object dep(const char *name) { return this_module().attr(name); }

// ---- the link's state as the shutdown reads it -------------------------------------------


// Whether the calling thread is the one running `loop` (a callback or coroutine of it).
bool on_loop(const py::object &loop) {
    if (!loop_alive(loop)) {
        return false;
    }
    bool same = false;
    pycall::best_effort([&] { same = pycall::asyncio().attr("events").attr("_get_running_loop")().is(loop); });
    return same;
}

bool communicator_alive(const py::object &self) {
    py::object communicator = attr_or(self, "communicator", py::none());
    return !communicator.is_none() && !truthy(attr_or(communicator, "closed", py::bool_(true)));
}

// ---- watching the link between requests ----------------------------------------------------

// The websocket of a relay, or of the communicator's transport (whose adapter forwards `ws`).
py::object ws_of(const py::object &link) { return link.is_none() ? py::none() : attr_or(link, "ws", py::none()); }

bool gone_or_closed(const py::object &self) {
    return self.is_none() || truthy(attr_or(self, "_closed", py::bool_(true)));
}

// A reopening that gave up is told as a failed request tells it (the error line); the next
// request tries again, as it would have without the watcher.
void report_gave_up(const py::object &failure) {
    pycall::best_effort([&] {
        py::object error = dep("RelayReconnectionFailError")(
            "the relay link dropped while no request was under way and could not be opened again (" +
            pycall::type_name(failure) + ": " + pycall::text_or_type(failure) + "); the next request tries again");
        dep("create_exception")(error);
    });
}

// Waits for the link's websocket to close (a drop, or a keep-alive ping left unanswered), then
// reopens it through the communicator as a request that found it closed would: under the
// communicator's lock, and not at all when a request reopened it meanwhile. A link that the
// communicator closed itself is a failed request's, which reopens it after its pause (and
// starts a new watcher). Holds the worker only weakly while it waits; ends when the worker is
// shut down or gone, when a reopening gives up, and with a connection it cannot watch.
coro watch_link(py::object worker_ref, py::object ws) {
    for (;;) {
        py::object wait_closed = attr_or(ws, "wait_closed", py::none());
        if (wait_closed.is_none()) {
            co_return py::none();
        }
        co_await wait_closed();
        py::object self = worker_ref();
        if (gone_or_closed(self) || self.attr("communicator").attr("transport").is_none()) {
            co_return py::none();
        }
        py::object transport;
        py::object failure;
        try {
            transport = co_await self.attr("communicator").attr("_ensure_socket")();
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
            failure = e.value();
        }
        if (gone_or_closed(self)) {
            co_return py::none();
        }
        if (failure) {
            report_gave_up(failure);
            co_return py::none();
        }
        ws = ws_of(transport);
    }
}

// On the worker's loop, with the relay its opener just opened: one watcher per worker, that
// of the newest opening (a watcher that opened it goes on watching it). A worker whose loop is
// driven by its own calls has nobody to run a watcher between them and watches nothing.
void start_watching(const py::object &self, const py::object &relay) {
    if (!truthy(attr_or(self, "_watch", py::bool_(false))) || gone_or_closed(self)) {
        return;
    }
    py::object loop = self.attr("loop");
    if (!on_loop(loop)) {
        return;
    }
    pycall::best_effort([&] {
        py::object task = attr_or(self, "_watcher", py::none());
        if (!task.is_none() && !truthy(task.attr("done")())) {
            if (task.is(pycall::asyncio().attr("current_task")(loop))) {
                return;
            }
            task.attr("cancel")();  // it watched a link that is gone, or was about to end
        }
        py::object ref = py::module_::import("weakref").attr("ref")(self);
        self.attr("_watcher") = loop.attr("create_task")(watch_link(ref, ws_of(relay)));
    });
}

// On the worker's loop: the watcher cancelled, and waited for (bounded) so that no loop is
// stopped with it half-way.
coro end_watcher(py::object self) {
    py::object task = attr_or(self, "_watcher", py::none());
    if (task.is_none() || truthy(task.attr("done")())) {
        co_return py::none();
    }
    task.attr("cancel")();
    py::list tasks;
    tasks.append(task);
    co_await pycall::asyncio().attr("wait")(tasks, "timeout"_a = kAbandonTimeout);
    co_return py::none();
}

// The watcher ends with the worker: cancelled on the loop itself, waited for from elsewhere.
void stop_watching(const py::object &self) {
    py::object task = attr_or(self, "_watcher", py::none());
    if (task.is_none() || truthy(task.attr("done")())) {
        return;
    }
    py::object loop = attr_or(self, "loop", py::none());
    if (on_loop(loop) || !loop_alive(loop)) {
        pycall::best_effort([&] { task.attr("cancel")(); });
        return;
    }
    pycall::best_effort([&] {
        pycall::asyncio().attr("run_coroutine_threadsafe")(end_watcher(self), loop).attr("result")(kAbandonTimeout + 1.0);
    });
}

// ---- module-level coroutines --------------------------------------------------------------

coro dial_worker(py::object server_url, py::object api_key) {
    py::object relay = dep("RemoteRelay")(api_key);
    co_await relay.attr("dial")(server_url, "role"_a = kWorkerRole,
                                "version"_a = py::module_::import("velmoran").attr("__version__"));
    co_return relay;
}

coro assign_runner_to_worker(py::object relay, py::object session_id, py::object runner_id) {
    py::dict payload;
    payload["session_id"] = session_id;
    payload["runner_id"] = runner_id;
    py::list required;
    required.append(kAssigned);
    co_await relay.attr("promote")("role"_a = kAssign, "payload"_a = payload, "required_keys"_a = required);
    // A refusal is the service's last word on this runner: no retry makes it known again.
    if (!truthy(relay.attr("role_keys").attr("get")(kAssigned))) {
        pycall::raise(PyExc_LookupError, "the service refused to assign runner " + text(runner_id) + " of " +
                                             text(session_id) + " to this worker: it does not know them");
    }
    co_return relay;
}

// A runner whose assignment the service refused when the link was reopened: it no longer knows
// the runner (it restarted without its records, or the session ended). The other runners of the
// link go on; this one's requests fail at once, naming the cause. The network is fine here: the
// error's class says that the session is over and is to be opened again.
void forget_refused(const py::object &self, const py::object &runner) {
    self.attr("communicator").attr("_forget_runner")(
        runner, dep("TrainerSessionCrashedError"),
        "The service no longer knows runner " + text(runner) + " of " + text(self.attr("session_id")) +
            ": it refused to assign the runner again when the relay link was reopened (a service that restarted "
            "without its records, or a session that ended). Start the training again to open a new session.");
}

// Closes a relay we do not keep; bounded, and its own failure is not the news.
coro close_quietly(py::object relay) {
    try {
        co_await pycall::asyncio().attr("wait_for")(relay.attr("close")(), kAbandonTimeout);
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
    }
    co_return py::none();
}

[[noreturn]] void refuse_closed() {
    pycall::raise(PyExc_ConnectionError, "the environment worker is shut down; its relay link is not opened again");
}

// The communicator's opener: a new relay, dialled, with every registered runner assigned in
// ascending order. A worker that is shut down is never dialled again.
coro open_link(py::object worker_ref) {
    py::object self = worker_ref();
    if (self.is_none()) {
        pycall::raise(PyExc_ConnectionError, "the environment worker that owned this link no longer exists");
    }
    if (truthy(attr_or(self, "_closed", py::bool_(false)))) {
        refuse_closed();
    }
    py::object relay = co_await dep("dial_worker")(self.attr("server_url"), self.attr("api_key"));
    std::exception_ptr failure;
    try {
        py::list runners = py::module_::import("builtins").attr("sorted")(self.attr("runner_ids"));
        py::object assign = dep("assign_runner_to_worker");
        for (py::handle runner : runners) {
            try {
                co_await assign(relay, self.attr("session_id"), runner);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_LookupError)) {
                    throw;
                }
                forget_refused(self, py::reinterpret_borrow<py::object>(runner));
            }
        }
        if (truthy(attr_or(self, "_closed", py::bool_(false)))) {
            refuse_closed();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await close_quietly(relay);  // a half-opened link must not stay behind the retry
        std::rethrow_exception(failure);
    }
    start_watching(self, relay);
    co_return relay;
}

// ---- running coroutines on the worker's loop ------------------------------------------------

py::object run_sync(py::object self, py::object co, py::object timeout) {
    if (timeout.is_none()) {
        timeout = self.attr("TIMEOUT");
    }
    py::object loop = self.attr("loop");
    py::handle aio = pycall::asyncio();
    if (truthy(loop.attr("is_closed")())) {
        co.attr("close")();
        pycall::raise(PyExc_RuntimeError, "the environment worker's event loop is closed");
    }
    if (!truthy(loop.attr("is_running")())) {
        return loop.attr("run_until_complete")(aio.attr("wait_for")(co, timeout));
    }
    if (on_loop(loop)) {
        co.attr("close")();
        pycall::raise(PyExc_RuntimeError, "a blocking call of the environment worker was made on its own event loop, "
                                          "where it would wait for itself; await the coroutine instead");
    }
    // Handed over as `run_coroutine_threadsafe` would, with one native callback each way.
    velmoran::handoff::blocking_task handed(loop, co);
    if (handed.wait(timeout.cast<double>())) {
        return handed.outcome();
    }
    handed.cancel();  // what we stop waiting for does not go on behind our back
    pycall::raise(PyExc_TimeoutError, "the environment worker's operation did not finish within " + text(timeout) + " s");
}

// Closes what a constructor that failed had opened, and the loop it made.
void abandon(const py::object &self) {
    self.attr("_closed") = true;
    stop_watching(self);
    py::object loop = self.attr("loop");
    py::object communicator = attr_or(self, "communicator", py::none());
    if (!communicator.is_none()) {
        pycall::best_effort([&] {
            py::object co = pycall::asyncio().attr("wait_for")(communicator.attr("close")(), kAbandonTimeout);
            if (loop_alive(loop)) {
                pycall::asyncio().attr("run_coroutine_threadsafe")(co, loop).attr("result")(kAbandonTimeout + 1.0);
            } else if (!truthy(loop.attr("is_closed")())) {
                loop.attr("run_until_complete")(co);
            } else {
                co.attr("close")();
            }
        });
    }
    if (truthy(attr_or(self, "owns_loop", py::bool_(false))) && !truthy(loop.attr("is_running")())) {
        pycall::best_effort([&] { loop.attr("close")(); });
    }
}

// ---- construction ---------------------------------------------------------------------------

void init(py::object self, py::object framework, py::object server_url, py::object api_key, py::object session_id,
          py::object primary_runner_id, py::object policy, py::object loop) {
    py::handle aio = pycall::asyncio();
    self.attr("framework") = framework;
    self.attr("server_url") = server_url;
    self.attr("api_key") = api_key;
    self.attr("session_id") = session_id;
    self.attr("primary_runner_id") = primary_runner_id;
    self.attr("runner_ids") = py::set();
    self.attr("_closed") = false;
    self.attr("_close_lock") = py::module_::import("threading").attr("Lock")();
    self.attr("_shutdown_task") = py::none();

    const bool given = !loop.is_none() && pycall::is_instance(loop, aio.attr("AbstractEventLoop"));
    self.attr("owns_loop") = !given;
    self.attr("loop") = given ? loop : pycall::new_event_loop();
    // A given loop that already runs (on its owner's thread) runs the link's watcher too.
    self.attr("_watch") = given && truthy(loop.attr("is_running")()) && !on_loop(loop);
    self.attr("_watcher") = py::none();
    self.attr("policy") = policy.is_none() ? dep("ConnectionPolicy")("timeout"_a = self.attr("TIMEOUT")) : policy;

    // The opener holds the worker weakly: worker -> communicator -> opener is no cycle.
    py::object ref = py::module_::import("weakref").attr("ref")(self);
    py::object opener = cb::native_function(py::cpp_function([ref]() { return open_link(ref); }),
                                          {.name = "_open_fn",
                                           .qualname = "EnvWorker.__init__.<locals>._open_fn",
                                           .module = kModule,
                                           .is_async = true,
                                           .doc = ""});
    self.attr("communicator") = dep("Communicator")("name"_a = kAssign, "opener"_a = opener,
                                                    "policy"_a = self.attr("policy"), "loop"_a = self.attr("loop"));
    try {
        self.attr("_run_sync")(self.attr("communicator").attr("open")(), "timeout"_a = self.attr("TIMEOUT"));
    } catch (py::error_already_set &) {
        abandon(self);
        throw;
    }
}

// ---- operations -----------------------------------------------------------------------------

py::object register_runner(py::object self, py::object runner_id) {
    py::object runners = self.attr("runner_ids");
    if (truthy(runners.attr("__contains__")(runner_id))) {
        return py::none();
    }
    if (truthy(attr_or(self, "_closed", py::bool_(false)))) {
        pycall::raise(PyExc_RuntimeError, "the environment worker is shut down; no runner can be assigned to it");
    }
    runners.attr("add")(runner_id);  // before sending: a reconnect meanwhile assigns it too
    py::object step = self.attr("communicator").attr("with_socket")(dep("assign_runner_to_worker"),
                                                                    self.attr("session_id"), runner_id);
    self.attr("_run_sync")(step, "timeout"_a = self.attr("TIMEOUT"));
    return py::none();
}

coro report(py::object self, py::args args, py::kwargs kwargs) {
    py::object communicator = attr_or(self, "communicator", py::none());
    if (communicator.is_none() || truthy(attr_or(communicator, "closed", py::bool_(true)))) {
        co_return py::none();
    }
    co_await communicator.attr("report")(*args, **kwargs);
    co_return py::none();
}

// A RemoteException that passes an exchange goes to this worker's report, once.
void report_passing(const py::error_already_set &e, const py::object &reporter) {
    if (e.matches(dep("RemoteException"))) {
        dep("report_exception")(e.value(), reporter);
    }
}

// Every wait of one exchange: its attempts, the pauses between them and the reopenings
// (dials and assignments) before each retry.
py::object exchange_budget(const py::object &self) {
    py::object policy = self.attr("policy");
    py::object timeouts = dep("Timeouts");
    const double attempts = py::float_(policy.attr("max_attempts")).cast<double>();
    const double exchange = py::float_(timeouts.attr("EXCHANGE")).cast<double>();
    const double dial = py::float_(timeouts.attr("DIAL")).cast<double>();
    const double promote = py::float_(timeouts.attr("PROMOTE")).cast<double>();
    const double pauses = py::float_(policy.attr("total_timeout")).cast<double>();
    const double runners = std::max<double>(1.0, static_cast<double>(py::len(self.attr("runner_ids"))));
    const double reopen = kDialAttempts * dial + runners * promote;
    return py::float_(attempts * exchange + pauses + std::max(0.0, attempts - 1.0) * reopen);
}

py::object send_and_receive_from_ray(py::object self, py::object request) {
    if (truthy(attr_or(self, "_closed", py::bool_(false)))) {
        pycall::raise(PyExc_ConnectionError, "the environment worker is shut down; it sends no more requests");
    }
    try {
        return self.attr("_run_sync")(self.attr("communicator").attr("send_and_receive")(request),
                                      "timeout"_a = exchange_budget(self));
    } catch (py::error_already_set &e) {
        // Off the loop: the report runs on the worker's loop, driven here for a bounded time.
        py::cpp_function reporter([self](py::args args) {
            pycall::best_effort([&] { self.attr("_run_sync")(self.attr("report")(*args), "timeout"_a = kReportTimeout); });
        });
        report_passing(e, reporter);
        throw;
    }
}

coro send_and_receive_from_gym(py::object self, py::object request) {
    if (truthy(attr_or(self, "_closed", py::bool_(false)))) {
        pycall::raise(PyExc_ConnectionError, "the environment worker is shut down; it sends no more requests");
    }
    try {
        co_return co_await self.attr("communicator").attr("send_and_receive")(request);
    } catch (py::error_already_set &e) {
        report_passing(e, self.attr("report"));
        throw;
    }
}

py::object exit_(py::object self, py::args) {
    self.attr("shutdown")();
    return py::none();
}

// ---- shutdown -------------------------------------------------------------------------------

// One farewell per runner, one after another, without waiting for replies. A failed send ends
// the farewells; the set of runners is emptied in every case.
coro farewell(py::object self) {
    if (!communicator_alive(self) || truthy(attr_or(self, "_leaving", py::bool_(false)))) {
        co_return py::none();
    }
    py::object communicator = self.attr("communicator");
    py::set runners = self.attr("runner_ids");
    py::list targets(runners);
    if (py::len(targets) == 0) {
        targets.append(self.attr("primary_runner_id"));
    }
    std::exception_ptr interrupted;
    for (py::handle target : targets) {
        py::dict message;
        message["op"] = kFarewell;
        message["runner_id"] = target;
        bool sent = false;
        try {
            co_await communicator.attr("send")(message);
            sent = true;
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                interrupted = std::current_exception();
            }
        }
        if (!sent) {
            break;
        }
    }
    runners.clear();
    if (interrupted) {
        std::rethrow_exception(interrupted);
    }
    co_return py::none();
}

void print_line() {
    pycall::best_effort([] { dep("safe_print")(kShutdownLine); });
}

// Runs one phase's coroutine on the worker's loop from outside it: handed to the loop when
// another thread runs it, driven here when nobody does. Bounded by `timeout`; what runs past
// the bound is cancelled.
void run_phase(const py::object &self, const py::object &make_co, const py::object &timeout, bool farewell_phase) {
    py::object loop = attr_or(self, "loop", py::none());
    py::handle aio = pycall::asyncio();
    try {
        if (loop_alive(loop)) {
            py::object handed = aio.attr("run_coroutine_threadsafe")(make_co(), loop);
            try {
                handed.attr("result")(timeout);
            } catch (py::error_already_set &e) {
                if (!truthy(handed.attr("done")())) {
                    handed.attr("cancel")();
                }
                throw;
            }
        } else if (!loop.is_none() && !truthy(loop.attr("is_closed")())) {
            loop.attr("run_until_complete")(aio.attr("wait_for")(make_co(), timeout));
        }
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        // A farewell that ran out of time or found the loop gone is no news.
        if (farewell_phase && (e.matches(PyExc_RuntimeError) || pycall::is_timeout(e))) {
            return;
        }
        print_line();
    }
}

// On the worker's own loop: the farewells, then the close, each bounded, in one task.
coro farewell_then_close(py::object self, py::object timeout) {
    py::handle aio = pycall::asyncio();
    bool failed = false;
    try {
        co_await aio.attr("wait_for")(farewell(self), timeout);
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        failed = !(e.matches(PyExc_RuntimeError) || pycall::is_timeout(e));
    }
    if (failed) {
        print_line();
    }
    failed = false;
    if (communicator_alive(self)) {
        try {
            co_await aio.attr("wait_for")(self.attr("communicator").attr("close")(), timeout);
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
            failed = true;
        }
    }
    if (failed) {
        print_line();
    }
    co_return py::none();
}

// A later shutdown from another thread waits (bounded) for the farewells that a shutdown on
// the loop scheduled, so that whoever stops the loop next does not cut them off.
void wait_for_scheduled(const py::object &self, const py::object &timeout) {
    py::object task = attr_or(self, "_shutdown_task", py::none());
    py::object loop = attr_or(self, "loop", py::none());
    if (task.is_none() || truthy(task.attr("done")()) || !loop_alive(loop) || on_loop(loop)) {
        return;
    }
    pycall::best_effort([&] {
        py::handle aio = pycall::asyncio();
        py::list tasks;
        tasks.append(task);
        py::object waiting = aio.attr("run_coroutine_threadsafe")(aio.attr("wait")(tasks, "timeout"_a = timeout), loop);
        waiting.attr("result")(py::float_(timeout) + py::float_(1.0));
    });
}

py::object shutdown(py::object self, py::object timeout, py::object force, py::object global_shutdown) {
    bool first = false;
    {
        velmoran::py_lock_guard guard(self.attr("_close_lock"));
        first = !truthy(attr_or(self, "_closed", py::bool_(false)));
        self.attr("_closed") = true;
    }
    if (!first) {
        wait_for_scheduled(self, timeout);
        return py::none();
    }
    const bool owns = truthy(attr_or(self, "owns_loop", py::bool_(false)));
    stop_watching(self);  // before the farewells: nothing reopens the link behind them
    py::object loop = attr_or(self, "loop", py::none());

    if (on_loop(loop)) {
        // On the loop itself nothing may block: the farewells and the close run as one task
        // once the caller yields.
        if (communicator_alive(self)) {
            self.attr("_shutdown_task") = loop.attr("create_task")(farewell_then_close(self, timeout));
        }
    } else {
        if (communicator_alive(self)) {
            run_phase(self, py::cpp_function([self]() { return farewell(self); }), timeout, true);
        }
        if (communicator_alive(self)) {
            run_phase(self, py::cpp_function([self]() { return self.attr("communicator").attr("close")(); }), timeout,
                      false);
        }
    }

    loop = attr_or(self, "loop", py::none());
    if (owns && !loop.is_none() && !truthy(loop.attr("is_running")()) && !truthy(loop.attr("is_closed")())) {
        loop.attr("close")();
    }
    if (truthy(global_shutdown)) {
        py::module_::import("velmoran._internal.stopmgr").attr("shutdown_velmoran")();
    }
    return py::none();
}

// The link closes without a farewell: its runners go on serving their session on the simulator,
// for another link of the session to take within the service's worker grace.
py::object leave(py::object self, py::object timeout) {
    self.attr("_leaving") = true;
    return shutdown(self, timeout, py::bool_(false), py::bool_(false));
}

}  // namespace

PYBIND11_MODULE(workerlink, m) {
    velmoran::aio::bind(m);
    cb::bind(m);
    m.doc() = "The trainer-side end of one relay connection: EnvWorker and its dial and assignment steps.";

    m.attr("RemoteRelay") = py::module_::import("velmoran._internal.relaysock").attr("RemoteRelay");
    py::module_ linkretry = py::module_::import("velmoran._internal.linkretry");
    m.attr("Communicator") = linkretry.attr("Communicator");
    m.attr("ConnectionPolicy") = linkretry.attr("ConnectionPolicy");
    m.attr("Timeouts") = py::module_::import("velmoran._internal.wirepack").attr("Timeouts");
    m.attr("safe_print") = py::module_::import("velmoran._internal.consolio").attr("safe_print");
    py::module_ faultgate = py::module_::import("velmoran._internal.faultgate");
    py::object remote_handler = faultgate.attr("RemoteHandler");
    m.attr("RemoteHandler") = remote_handler;
    m.attr("report_exception") = faultgate.attr("report_exception");
    m.attr("create_exception") = faultgate.attr("create_exception");
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    for (const char *name : {"RemoteException", "EnvRunnerStartupError", "WorkerRelayTimeoutError",
                             "RelayReconnectionFailError", "ShutdownCrashedError", "TrainerSessionCrashedError"}) {
        m.attr(name) = errtaxon.attr(name);
    }

    py::object none = py::none();

    cb::define(m, "dial_worker", py::cpp_function(&dial_worker, py::arg("server_url"), py::arg("api_key")), "", true);
    cb::define(m, "assign_runner_to_worker",
               py::cpp_function(&assign_runner_to_worker, py::arg("relay"), py::arg("session_id"), py::arg("runner_id")),
               "", true);

    auto boundary = [&](py::object fn, const char *error_class, const char *message) {
        return remote_handler("exc_cls"_a = m.attr(error_class), "message"_a = message)(fn);
    };
    py::object timeout_default = py::float_(kShutdownTimeout);

    pc::builder c(kModule, kClass);
    c.doc("The trainer-side end of one relay connection to the environment runners of a session.")
        .attr("TIMEOUT", py::float_(kTimeout));
    c.method("__init__",
             py::cpp_function(&init, py::arg("self"), py::arg("framework"), py::arg("server_url"), py::arg("api_key"),
                              py::arg("session_id"), py::arg("primary_runner_id"), py::kw_only(),
                              py::arg("policy") = none, py::arg("loop") = none));
    c.method("_run_sync",
             py::cpp_function(&run_sync, py::arg("self"), py::arg("coro"), py::kw_only(), py::arg("timeout") = none), false,
             "Run a coroutine on the worker's loop and return its result, blocking this thread for at most timeout "
             "seconds (TIMEOUT by default).");
    c.attr("register_runner",
           boundary(c.function("register_runner", py::cpp_function(&register_runner, py::arg("self"), py::arg("runner_id")), false, "Assign an environment runner to this link (once)."),
                    "EnvRunnerStartupError", "Assigning the environment runner to the worker failed"));
    c.method("report", py::cpp_function(&report, py::arg("self")), true,
             "Pass a report to the service through the link, unless it is closed.");
    c.attr("send_and_receive_from_ray",
           boundary(c.function("send_and_receive_from_ray",
                               py::cpp_function(&send_and_receive_from_ray, py::arg("self"), py::arg("request")), false, "One request and its reply, blocking this thread."),
                    "WorkerRelayTimeoutError", "The environment runner did not answer the request"));
    c.attr("send_and_receive_from_gym",
           boundary(c.function("send_and_receive_from_gym",
                               py::cpp_function(&send_and_receive_from_gym, py::arg("self"), py::arg("request")), true, "One request and its reply, awaited on the worker's loop."),
                    "WorkerRelayTimeoutError", "The environment runner did not answer the request"));
    c.method("__exit__", py::cpp_function(&exit_, py::arg("self")), false, "", {.args = "exc_info"});
    c.attr("shutdown",
           boundary(c.function("shutdown",
                               py::cpp_function(&shutdown, py::arg("self"), py::kw_only(), py::arg("timeout") = timeout_default,
                                                py::arg("force") = false, py::arg("global_shutdown") = false),
                               false, "Say farewell to every runner, close the link and, when asked, velmoran."),
                    "ShutdownCrashedError", "Shutting down the environment worker failed"));
    c.method("_leave", py::cpp_function(&leave, py::arg("self"), py::kw_only(), py::arg("timeout") = timeout_default),
             false, "Close the link without a farewell, leaving its runners to the next link of the session.");
    m.attr(kClass) = c.build();
}
