// `Communicator`: owns one connection, opens it lazily through its opener, reopens it with
// jittered exponential back-off after failures, numbers what it sends and bounds each
// request-and-reply exchange.
//
// However many tasks notice one drop (requests in flight, a request that finds the link closed,
// a watcher of an idle link), the link is reopened once: each reopens under the lock, and only
// when nobody reopened it while it waited.
//
// Beyond the plain retry loop it keeps the promises of the relay protocol: a normal close seen
// while waiting for a message is a connection failure (retried), never a `None` message; every
// request of `send_and_receive` carries an exchange id (`xid`), so that a request resent after a
// time-out runs once on the answering side and a late reply never answers a newer request; a
// reply answers a request only when it comes from the runner the request went to, as the
// service names the sender; and a runner that the service declares gone (or no longer knows)
// fails its requests at once, without a retry (see docs/protocol.md).
//
// The bookkeeping of every exchange (the sequence number, the next exchange id, the ids
// answered lately and the last reply) is a typed object of its own, `_state`; what callers and
// tests may replace (`with_socket`, the opener, the transport) is still reached through Python.
#include "parts.hpp"

#include <array>
#include <optional>
#include <string>

namespace linkretry {

namespace {

namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
namespace aio = velmoran::aio;
using pycall::asyncio;
using pycall::text;
using velmoran::aio::coro;

constexpr const char *PREFIX_FIRST = "opening the connection";
constexpr const char *PREFIX_REOPEN = "reopening the connection";
constexpr const char *TEXT_A = " gave up at attempt ";
constexpr const char *TEXT_B = ": ";
constexpr const char *TEXT_C = " failed at attempt ";
constexpr const char *TEXT_D = "; retrying: ";
constexpr const char *TEXT_E = "the operation failed at run ";

constexpr const char *KIND_RETRY = "warning";
constexpr const char *CATEGORY_RETRY = "connection_retry";
constexpr const char *KIND_GIVE_UP = "error";
constexpr const char *CATEGORY_GIVE_UP = "connection_failed";
constexpr const char *KIND_RECONNECT = "info";
constexpr const char *CATEGORY_RECONNECT = "reconnect";
constexpr const char *MESSAGE_RECONNECT = "connection closed; reconnecting";
constexpr const char *KIND_STALE = "warning";
constexpr const char *CATEGORY_STALE = "stale_reply";
constexpr const char *KIND_MALFORMED = "warning";
constexpr const char *CATEGORY_MALFORMED = "malformed_message";
constexpr const char *KIND_FOREIGN = "warning";
constexpr const char *CATEGORY_FOREIGN = "foreign_reply";

constexpr const char *SEQ = "seq";
constexpr const char *XID = "xid";
constexpr const char *RUNNER_ID = "runner_id";
constexpr const char *NOTICE_CODE_MEMBER = "code";
constexpr long NOTICE_CODE = 4100;
constexpr const char *NOTICE_MEMBER = "notice";
constexpr const char *NOTICE_RUNNER_GONE = "runner_gone";
constexpr const char *NOTICE_RUNNER_BACK = "runner_back";
constexpr std::size_t NOTICE_TEXT_KEPT = 400;  // characters of the service's text quoted in an error
constexpr std::size_t ANSWERED_KEPT = 64;  // exchange ids remembered to drop late duplicates

// --- the typed bookkeeping of one communicator ---------------------------------------------

class exchange_state {
public:
    explicit exchange_state(std::string xid_prefix) : xid_prefix_(std::move(xid_prefix)) {}

    long long seq = 0;           // the next sequence number `send` stamps
    py::object pending_xid;      // the request last handed out by `receive`, not yet answered
    py::object last_xid;         // the request answered last, and its reply
    py::object last_reply;
    py::dict gone;               // runner id (text) -> (error class, message) of runners served no more

    // A new exchange id: unique per communicator, kept across reopenings.
    py::str next_xid() { return py::str(xid_prefix_ + "-" + std::to_string(xid_next_++)); }

    // Whether `xid` is one of the requests answered lately.
    bool answered(py::handle xid) const {
        for (std::size_t i = 0; i < answered_count_; ++i) {
            const int same = PyObject_RichCompareBool(ring_[i].ptr(), xid.ptr(), Py_EQ);
            if (same < 0) {
                throw py::error_already_set();
            }
            if (same) {
                return true;
            }
        }
        return false;
    }

    // `reply` answered the pending request `xid`.
    void answer(py::object xid, py::object reply) {
        ring_[answered_next_] = xid;
        answered_next_ = (answered_next_ + 1) % ANSWERED_KEPT;
        answered_count_ = std::min(answered_count_ + 1, ANSWERED_KEPT);
        last_xid = std::move(xid);
        last_reply = std::move(reply);
        pending_xid = py::object();
    }

private:
    std::string xid_prefix_;
    unsigned long long xid_next_ = 0;
    std::array<py::object, ANSWERED_KEPT> ring_;
    std::size_t answered_next_ = 0;
    std::size_t answered_count_ = 0;
};

exchange_state &state_of(const py::handle &self) {
    static const py::handle key = py::str("_state").release();
    py::object state = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), key.ptr()));
    if (!state) {
        throw py::error_already_set();
    }
    return state.cast<exchange_state &>();  // the instance keeps it
}

// Equality as the host sees it; an empty object equals nothing.
bool same(const py::object &a, py::handle b) {
    if (!a) {
        return false;
    }
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// The text form of a runner id (requests name runners by number, replies and notices by text).
py::object runner_text(py::handle id) {
    if (PyUnicode_Check(id.ptr())) {
        return py::reinterpret_borrow<py::object>(id);
    }
    PyObject *t = PyObject_Str(id.ptr());
    if (t == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(t);
}

// The runner a request goes to, as text; nothing when it names none.
py::object addressee(const py::dict &request) {
    PyObject *id = PyDict_GetItemString(request.ptr(), RUNNER_ID);  // borrowed
    return id == nullptr ? py::object() : runner_text(id);
}


// The runner a notice of the service of kind `which` names, as text; else nothing.
py::object notice_runner(const py::dict &notice, const char *which) {
    PyObject *kind = PyDict_GetItemString(notice.ptr(), NOTICE_MEMBER);  // borrowed
    PyObject *id = PyDict_GetItemString(notice.ptr(), RUNNER_ID);
    if (kind == nullptr || id == nullptr || !PyUnicode_Check(kind) || PyUnicode_CompareWithASCIIString(kind, which) != 0) {
        return py::object();
    }
    return runner_text(id);
}

// A notice of the service that a runner is gone: its runner id as text, else nothing.
py::object gone_runner_of(const py::dict &notice) { return notice_runner(notice, NOTICE_RUNNER_GONE); }

// The errors after which an operation closes, pauses, reopens and runs again: time-outs (in
// every form), connection errors, runtime errors, and the websocket client's connection-closed
// errors (which are none of these).
py::handle retried_errors() {
    static py::gil_safe_call_once_and_store<py::object> classes;
    return classes
        .call_once_and_store_result([] {
            py::object closed = py::module_::import("websockets.exceptions").attr("ConnectionClosed");
            return py::make_tuple(pycall::timeout_errors(), py::handle(PyExc_ConnectionError),
                                  py::handle(PyExc_RuntimeError), closed);
        })
        .get_stored();
}

// Whether an opening failed for good: the service refused the API key (HTTP 401). Another
// attempt would be refused again and only hold the caller. The dial's refusal reaches here as
// it is or converted by an error boundary, with the refusal as the context it was made from.
bool refused_key(py::handle failure) {
    static pycall::kept invalid_key{"velmoran._internal.errtaxon", "InvalidApiKeyError"};
    static const py::handle context = py::str("__context__").release();
    static const py::handle status = py::str("status").release();
    py::object current = py::reinterpret_borrow<py::object>(failure);
    for (int depth = 0; depth < 8 && !current.is_none(); ++depth) {
        if (pycall::is_instance(current, invalid_key())) {
            py::object code = pycall::attr_or(current, status, py::none());
            return PyLong_Check(code.ptr()) && code.cast<long>() == 401;
        }
        current = pycall::attr_or(current, context, py::none());
    }
    return false;
}

// Read at every exchange: the codec's Timeouts may be changed at run time.
py::object exchange_timeout() {
    static pycall::kept timeouts{"velmoran._internal.wirepack", "Timeouts"};
    return timeouts().attr("EXCHANGE");
}

// Closes a connection object we no longer keep; its own failure to close changes nothing.
coro close_quietly(py::object conn) {
    try {
        py::object close = pycall::attr_or(conn, "close", py::none());
        if (!close.is_none()) {
            py::object result = close();
            if (py::hasattr(result, "__await__")) {
                co_await result;
            }
        }
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
    }
    co_return py::none();
}

// --- construction and state ----------------------------------------------------------------

void init(py::object self, py::object name, py::object opener, py::object policy, py::object loop) {
    py::handle aio = asyncio();
    self.attr("name") = name;
    self.attr("opener") = opener;
    self.attr("policy") = pycall::truthy(policy) ? policy : py::module_::import(kModule).attr("ConnectionPolicy")();
    self.attr("transport") = py::none();
    self.attr("logger") = py::none();
    self.attr("lock") = aio.attr("Lock")();
    // Exchange ids: unique per communicator, kept across reopenings.
    self.attr("_state") = py::cast(exchange_state(py::str(py::module_::import("secrets").attr("token_hex")(4))));
    if (!pycall::truthy(loop)) {
        loop = aio.attr("events").attr("_get_running_loop")();
        if (loop.is_none()) {
            try {
                loop = aio.attr("get_event_loop_policy")().attr("get_event_loop")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_RuntimeError)) {
                    throw;
                }
                loop = py::none();
            }
        }
    }
    self.attr("loop") = loop;
}

long long get_seq(py::object self) { return state_of(self).seq; }
void set_seq(py::object self, long long value) { state_of(self).seq = value; }

// The current transport when it is usable, else nothing.
py::object open_transport_now(const py::handle &self) {
    static const py::handle transport_key = py::str("transport").release();
    static const py::handle closed_key = py::str("closed").release();
    py::object transport = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), transport_key.ptr()));
    if (!transport) {
        throw py::error_already_set();
    }
    if (transport.is_none()) {
        return py::object();
    }
    // One of this module's adapters is asked as its `closed` would ask, without the property.
    py::object sock = adapter_socket(transport, false);
    const bool is_closed = sock ? wrapped_closed(sock) : pycall::truthy(pycall::attr_or(transport, closed_key, Py_True));
    return is_closed ? py::object() : transport;
}

// The class's own functions, as made by this module; an operation whose override points
// (with_socket, the steps below it) are still these runs them natively instead of through
// Python attribute calls, which gives the same result.
struct own_functions {
    py::handle with_socket, receive_op, exchange_op, op_internal;
};
own_functions originals;

// Whether `name` on `self` is still `original`: neither a subclass nor the instance replaced it.
bool is_own(const py::handle &self, const char *name, py::handle original) {
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!key) {
        throw py::error_already_set();
    }
    if (_PyType_Lookup(Py_TYPE(self.ptr()), key.ptr()) != original.ptr()) {
        return false;
    }
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict) {
        throw py::error_already_set();
    }
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return found == nullptr;
}

bool closed(py::object self) { return !open_transport_now(self); }

// --- runners served no more ----------------------------------------------------------------

// Records that `runner` is served no more; its requests fail with `error_class(message)`.
void mark_gone(const py::object &self, const py::object &runner, py::handle error_class, const std::string &message) {
    state_of(self).gone[runner_text(runner)] = py::make_tuple(error_class, message);
}

// Why `runner` is served no more, or nothing.
py::object gone_reason(const py::object &self, const py::object &runner) {
    const py::dict &gone = state_of(self).gone;
    if (PyDict_GET_SIZE(gone.ptr()) == 0) {
        return py::object();
    }
    PyObject *why = PyDict_GetItemWithError(gone.ptr(), runner_text(runner).ptr());  // borrowed
    if (why == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return why == nullptr ? py::object() : py::reinterpret_borrow<py::object>(why);
}

// The Python face of the two: for the owner of the link, which learns of a runner that the
// service no longer knows when it assigns it again, and which keeps a runner's failure to
// that runner's requests.
void forget_runner(py::object self, py::object runner, py::object error_class, py::object message) {
    mark_gone(self, runner, error_class, text(message));
}

// A request to a runner served no more fails with the runner's error, raised anew each time.
void raise_if_gone(const py::object &self, const py::object &runner) {
    if (!runner) {
        return;  // a request that names no runner
    }
    if (py::object why = gone_reason(self, runner)) {
        pc::raise_object(why[py::int_(0)](why[py::int_(1)]));
    }
}

py::object runner_gone(py::object self, py::object runner) {
    py::object why = gone_reason(self, runner);
    return why ? py::object(why[py::int_(1)]) : py::object(py::none());
}

py::str repr(py::object self) {
    return py::str("<Communicator {} {}>").format(py::repr(self.attr("name")), closed(self) ? "closed" : "open");
}

// --- opening, closing, retrying ------------------------------------------------------------

coro report(py::object self, py::object kind, py::object category, py::object message, py::object extra) {
    py::object logger = self.attr("logger");
    if (logger.is_none()) {
        co_return py::none();
    }
    co_await logger.attr("emit_async")(kind, category, message, py::arg("extra") = extra);
    co_return py::none();
}

coro open_socket(py::object self, bool first) {
    const std::string prefix = first ? PREFIX_FIRST : PREFIX_REOPEN;
    py::object policy = self.attr("policy");
    py::module_ module = py::module_::import(kModule);
    py::object make_logger = module.attr("RemoteLogger");
    py::object adapt = module.attr("adapt_socket");
    long counter = 0;
    for (;;) {
        ++counter;
        py::object raw;
        py::object failure;
        py::object replaced;
        try {
            raw = co_await self.attr("opener")();
            self.attr("logger") = make_logger(raw);
            py::object transport = adapt(raw);
            replaced = self.attr("transport");
            self.attr("transport") = transport;
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
            failure = e.value();
        }
        if (!failure) {
            // A transport replaced by this opening (two tasks reopening in turn) is not left open.
            if (replaced && !replaced.is_none() && !replaced.is(self.attr("transport"))) {
                co_await close_quietly(replaced);
            }
            co_return py::none();
        }
        if (raw && !raw.is_none()) {
            co_await close_quietly(raw);  // opened, but not usable as a transport
        }
        if (py::int_(counter) >= policy.attr("max_attempts") || refused_key(failure)) {
            co_await self.attr("report")(KIND_GIVE_UP, CATEGORY_GIVE_UP,
                                         py::arg("message") = prefix + TEXT_A + std::to_string(counter) + TEXT_B + text(failure));
            pc::raise_object(failure);
        }
        py::object delay = policy.attr("compute_delay")(counter);
        co_await self.attr("report")(KIND_RETRY, CATEGORY_RETRY,
                                     py::arg("message") = prefix + TEXT_C + std::to_string(counter) + TEXT_D + text(failure));
        co_await asyncio().attr("sleep")(delay);
    }
}

// Opens a connection under the lock, unless another task opened one while this one waited for
// it: tasks that notice the same drop (requests, a watcher of an idle link) reopen it once.
coro reopen_once(py::object self) {
    py::object lock = self.attr("lock");
    co_await lock.attr("acquire")();
    try {
        if (!open_transport_now(self)) {
            co_await self.attr("_open_socket")();
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    co_return self.attr("transport");
}

coro ensure_socket(py::object self) {
    if (py::object transport = open_transport_now(self)) {
        co_return transport;
    }
    if (!self.attr("transport").is_none()) {
        co_await self.attr("report")(KIND_RECONNECT, CATEGORY_RECONNECT, py::arg("message") = MESSAGE_RECONNECT);
    }
    co_return co_await reopen_once(self);
}

coro open_transport(py::object self) {
    if (self.attr("transport").is_none()) {
        co_await self.attr("_open_socket")(py::arg("first") = true);
    }
    co_return py::none();
}

coro close_transport(py::object self) {
    py::object transport = self.attr("transport");
    if (transport.is_none()) {
        co_return py::none();
    }
    // Dropped only while it is still the one closed: another task may have reopened the
    // connection while this close was under way, and its transport stays.
    try {
        co_await transport.attr("close")();
    } catch (...) {
        if (py::object(self.attr("transport")).is(transport)) {
            self.attr("transport") = py::none();
        }
        throw;
    }
    if (py::object(self.attr("transport")).is(transport)) {
        self.attr("transport") = py::none();
    }
    co_return py::none();
}

coro handle_failure(py::object self, py::object exc, py::object attempt) {
    py::object policy = self.attr("policy");
    if (attempt >= policy.attr("max_attempts")) {
        // A time-out has no text of its own: its type names the cause.
        std::string cause = text(exc);
        py::object error = py::handle(PyExc_RuntimeError)(TEXT_E + text(attempt) + TEXT_B +
                                                           (cause.empty() ? pycall::type_name(exc) : cause));
        pc::raise_in_context(error, exc);
    }
    py::object delay = policy.attr("compute_delay")(attempt);
    co_await self.attr("close")();
    co_await asyncio().attr("sleep")(delay);
    co_await reopen_once(self);
    co_return py::none();
}

// Runs `op(transport)` on an open transport, reopening and running again after time-outs and
// connection failures, up to the policy's attempts: the loop of `with_socket`. Callers name the
// coroutine before awaiting it (`coro run = retrying(...); co_await std::move(run);`): GCC 12
// destroys a lambda made inside a co_await operand twice.
template <class Op>
coro retrying(py::object self, Op op) {
    long attempt = 0;
    for (;;) {
        ++attempt;
        py::object failure;
        try {
            // An open transport is taken as it is; only a closed one goes through the reopening.
            py::object transport = open_transport_now(self);
            if (!transport) {
                transport = co_await self.attr("_ensure_socket")();
            }
            co_return co_await op(transport);
        } catch (py::error_already_set &e) {
            if (!e.matches(retried_errors())) {
                throw;
            }
            failure = e.value();
        }
        try {
            co_await self.attr("handle_failure")(failure, attempt);
        } catch (py::error_already_set &e) {
            pycall::chain(e.value(), failure);
            throw;
        }
    }
}

coro with_socket(py::object self, py::object fn, py::args args, py::kwargs kwargs) {
    return retrying(std::move(self), [fn = std::move(fn), args = std::move(args), kwargs = std::move(kwargs)](
                                         const py::object &transport) -> py::object {
        const std::size_t n = args.size();
        py::tuple call_args(n + 1);
        call_args[0] = transport;
        for (std::size_t i = 0; i < n; ++i) {
            call_args[i + 1] = args[i];
        }
        PyObject *r = PyObject_Call(fn.ptr(), call_args.ptr(), kwargs.ptr());
        if (r == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(r);
    });
}

// --- operations ----------------------------------------------------------------------------

// The step of `send`: the transport's send with the message as its one positional argument.
py::object send_op(py::object transport, py::object msg) { return transport.attr("send")(msg); }

// transport.send(msg=payload); the relay adapter's connection is called as the adapter calls it.
py::object transport_send(const py::object &transport, const py::object &payload, bool by_name) {
    if (py::object sock = adapter_socket(transport, true)) {
        return by_name ? sock.attr("send_relay")(py::arg("msg") = payload) : sock.attr("send_relay")(payload);
    }
    return by_name ? transport.attr("send")(py::arg("msg") = payload) : transport.attr("send")(payload);
}

// transport.receive(); likewise.
py::object transport_receive(const py::object &transport) {
    if (py::object sock = adapter_socket(transport, true)) {
        return sock.attr("receive_relay")();
    }
    return transport.attr("receive")();
}

coro send(py::object self, py::object payload) {
    exchange_state &state = state_of(self);
    payload[SEQ] = py::int_(state.seq++);
    py::object xid = state.pending_xid;
    if (xid) {
        payload[XID] = xid;  // this message answers the request last handed out by `receive`
    }
    py::object result;
    if (is_own(self, "with_socket", originals.with_socket)) {
        coro run = retrying(self, [payload](const py::object &transport) {
            // The adapter's send completes with no result; the relay's send_relay does too.
            return transport_send(transport, payload, false);
        });
        result = co_await std::move(run);
    } else {
        static pycall::kept op{kModule, "_send_op"};
        result = co_await self.attr("with_socket")(op(), py::arg("msg") = payload);
    }
    if (xid) {
        exchange_state &after = state_of(self);
        if (xid.is(after.pending_xid)) {
            after.answer(xid, payload);
        }
    }
    co_return result;
}

// Waits for one message; answers duplicates of already answered requests itself.
coro receive_op(py::object self, py::object transport, py::object timeout) {
    for (;;) {
        py::object msg;
        if (timeout.is_none()) {
            msg = co_await transport_receive(transport);
        } else {
            msg = co_await aio::within(transport_receive(transport), timeout);
        }
        if (msg.is_none()) {
            pc::raise(PyExc_ConnectionError, "the connection was closed while waiting for a message");
        }
        if (!PyDict_Check(msg.ptr())) {
            co_return msg;
        }
        PyObject *found = PyDict_GetItemString(msg.ptr(), XID);  // borrowed
        if (found == nullptr) {
            co_return msg;
        }
        py::object xid = py::reinterpret_borrow<py::object>(found);
        if (!PyUnicode_Check(xid.ptr())) {
            // Exchange ids are texts; anything else cannot be compared safely or answered.
            co_await self.attr("report")(KIND_MALFORMED, CATEGORY_MALFORMED,
                                         py::arg("message") = "dropped a request whose exchange id is a " +
                                                              pycall::type_name(xid) + ", not a text");
            continue;
        }
        exchange_state &state = state_of(self);
        if (same(state.last_xid, xid) && state.last_reply && !state.last_reply.is_none()) {
            co_await transport_send(transport, state.last_reply, false);  // the reply was lost: send it again
            continue;
        }
        if (state.answered(xid) || same(state.pending_xid, xid)) {
            continue;  // a late copy of a request that was answered or is being answered
        }
        if (PyDict_DelItemString(msg.ptr(), XID) != 0) {
            throw py::error_already_set();
        }
        state.pending_xid = xid;
        co_return msg;
    }
}

coro receive(py::object self, py::object timeout) {
    if (is_own(self, "with_socket", originals.with_socket) && is_own(self, "_receive_op", originals.receive_op)) {
        coro run = retrying(self, [self, timeout](const py::object &transport) {
            return receive_op(self, transport, timeout);
        });
        co_return co_await std::move(run);
    }
    co_return co_await self.attr("with_socket")(self.attr("_receive_op"), py::arg("timeout") = timeout);
}

// Whether a notice of the service says that a runner is gone; the runner is then recorded.
bool note_gone_runner(const py::object &self, const py::dict &notice) {
    py::object runner = gone_runner_of(notice);
    if (!runner) {
        return false;
    }
    static pycall::kept crashed{"velmoran._internal.errtaxon", "EnvRunnerCrashedError"};
    const std::string said = pycall::peer_text(notice.attr("get")("message", ""), NOTICE_TEXT_KEPT);
    mark_gone(self, runner, crashed(),
              "Runner " + text(runner) + " is gone and serves no more requests: the service says " +
                  (said.empty() ? std::string("so") : said) +
                  ". The session's simulator is gone: to go on, start a simulator, then call shutdown_velmoran() and "
                  "init_velmoran() in the trainer (a new session on it) and make the environments again");
    return true;
}

coro op_internal(py::object self, py::object transport, py::object payload) {
    const py::dict request = py::reinterpret_borrow<py::dict>(payload);
    const py::object runner = addressee(request);
    raise_if_gone(self, runner);  // nothing is sent to a runner that is gone
    co_await transport_send(transport, payload, true);
    py::object xid = payload[XID];
    for (;;) {
        py::object reply = co_await transport_receive(transport);
        if (reply.is_none()) {
            pc::raise(PyExc_ConnectionError, "the connection was closed before the reply arrived");
        }
        if (PyDict_Check(reply.ptr())) {
            // Fields of a peer's message are type-checked before they are compared.
            PyObject *found = PyDict_GetItemString(reply.ptr(), XID);  // borrowed
            if (found != nullptr && PyUnicode_Check(found) && same(py::reinterpret_borrow<py::object>(found), xid)) {
                // The reply's runner is the one the service named as its sender.
                PyObject *sender = PyDict_GetItemString(reply.ptr(), RUNNER_ID);  // borrowed
                if (!runner || (sender != nullptr && same(runner, runner_text(sender)))) {
                    if (PyDict_DelItemString(reply.ptr(), XID) != 0) {
                        throw py::error_already_set();
                    }
                    co_return reply;
                }
                const std::string from = sender == nullptr ? std::string("no runner") : "runner " + pycall::peer_text(runner_text(sender), 64);
                co_await self.attr("report")(KIND_FOREIGN, CATEGORY_FOREIGN,
                                             py::arg("message") = "dropped a reply from " + from + " to a request for runner " +
                                                                  text(runner));
                continue;
            }
            py::dict d = py::reinterpret_borrow<py::dict>(reply);
            if (found == nullptr && d.contains(NOTICE_CODE_MEMBER) &&
                PyLong_CheckExact(py::object(d[NOTICE_CODE_MEMBER]).ptr()) &&
                py::object(d[NOTICE_CODE_MEMBER]).equal(py::int_(NOTICE_CODE))) {
                if (note_gone_runner(self, d)) {
                    raise_if_gone(self, runner);
                    continue;  // another runner's: its own requests fail when they come
                }
                if (py::object back = notice_runner(d, NOTICE_RUNNER_BACK)) {
                    // The runner's link dropped and is back: the request (or the runner's reply)
                    // may have been lost with it. Asked again at once; the runner runs a request
                    // once and answers a repeat with the same reply.
                    if (runner && same(runner, back)) {
                        co_await transport_send(transport, payload, true);
                    }
                    continue;
                }
                pc::raise(PyExc_ConnectionError,
                          "the service could not deliver the request: " + pycall::peer_text(d.attr("get")("message", d)));
            }
        }
        std::string kind = PyDict_Check(reply.ptr()) ? pycall::text_or_type(reply.attr("get")("kind"))
                                                     : pycall::type_name(reply);
        co_await self.attr("report")(KIND_STALE, CATEGORY_STALE,
                                     py::arg("message") = "dropped a reply that answers no pending request (kind " + kind + ")");
    }
}

// The exchange on one transport, bounded as a whole (sending and receiving) by `timeout`.
coro exchange_op(py::object self, py::object transport, py::object payload, py::object timeout) {
    co_return co_await aio::within(self.attr("_op_internal")(transport, payload), timeout);
}

// Why a message from the request's runner could not be read, when one came during this
// exchange (the relay keeps the newest such failure of each sender).
std::optional<std::string> unreadable_reply(const py::dict &request, double since) {
    PyObject *runner = PyDict_GetItemString(request.ptr(), RUNNER_ID);  // borrowed
    if (runner == nullptr) {
        return std::nullopt;
    }
    py::object relaysock = py::module_::import("sys").attr("modules").attr("get")("velmoran._internal.relaysock");
    if (relaysock.is_none()) {
        return std::nullopt;
    }
    py::dict kept = relaysock.attr("_unreadable");
    py::object key = runner_text(py::reinterpret_borrow<py::object>(runner));
    py::object seen = kept.attr("pop")(key, py::none());
    if (seen.is_none() || seen[py::int_(0)].cast<double>() < since) {
        return std::nullopt;
    }
    return text(seen[py::int_(1)]);
}

coro send_and_receive(py::object self, py::object payload) {
    py::dict msg = PyDict_CheckExact(payload.ptr())
                       ? py::reinterpret_steal<py::dict>(PyDict_Copy(payload.ptr()))
                       : py::dict(py::handle(reinterpret_cast<PyObject *>(&PyDict_Type))(payload));  // dict(payload)
    if (!msg) {
        throw py::error_already_set();
    }
    msg[XID] = state_of(self).next_xid();
    py::object timeout = exchange_timeout();
    const double started = pycall::steady_seconds();  // no call into Python on this road
    try {
        if (is_own(self, "with_socket", originals.with_socket) && is_own(self, "_exchange_op", originals.exchange_op) &&
            is_own(self, "_op_internal", originals.op_internal)) {
            coro run = retrying(self, [self, msg, timeout](const py::object &transport) {
                return aio::within(py::cast(op_internal(self, transport, msg)), timeout);
            });
            co_return co_await std::move(run);
        }
        co_return co_await self.attr("with_socket")(self.attr("_exchange_op"), py::arg("payload") = msg,
                                                    py::arg("timeout") = timeout);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) {
            throw;
        }
        // The last run timed out: say how long each ask waited and how to wait longer.
        py::object last = pycall::attr_or(e.value(), "__context__", py::none());
        if (last.is_none() || !PyErr_GivenExceptionMatches(last.ptr(), pycall::timeout_errors().ptr())) {
            throw;
        }
        py::object attempts = self.attr("policy").attr("max_attempts");
        if (std::optional<std::string> why = unreadable_reply(msg, started)) {
            py::object error = py::handle(PyExc_RuntimeError)(
                "the simulator's reply could not be read (" + *why + "), asked " + text(attempts) +
                " times; the simulator sent something this trainer cannot decode (a different velmoran version, or a "
                "broken simulator)");
            pc::raise_in_context(error, e.value());
        }
        py::object error = py::handle(PyExc_RuntimeError)(
            "no reply within " + text(timeout) + " s, asked " + text(attempts) +
            " times (Timeouts.EXCHANGE = " + text(timeout) +
            " s for each ask); the simulator may still be computing it. For slower environments raise the wait "
            "before the call: from velmoran._internal.wirepack import Timeouts; Timeouts.EXCHANGE = 600");
        pc::raise_in_context(error, e.value());
    }
}

}  // namespace

void add_communicator(py::module_ &m) {
    py::class_<exchange_state>(m, "_ExchangeState", py::module_local())
        .def_readwrite("seq", &exchange_state::seq)
        .doc() = "The bookkeeping of one Communicator's exchanges.";

    m.def("_refused_key", [](py::handle failure) { return refused_key(failure); }, py::arg("failure"),
          "Whether a failed opening is the service refusing the API key (which no retry changes).");
    m.attr("_send_op") = cb::native_function(py::cpp_function(&send_op, py::arg("transport"), py::arg("msg")),
                                           {.name = "_send_op", .module = kModule});

    py::object none = py::none();
    pc::builder c(kModule, "Communicator");
    c.doc("Owner of one connection: lazy open, retry with back-off, reopen after failures, "
          "sequence-numbered send and bounded request-and-reply exchanges.")
        .method("__init__",
                py::cpp_function(&init, py::arg("self"), py::kw_only(), py::arg("name") = none, py::arg("opener") = none,
                                 py::arg("policy") = none, py::arg("loop") = none))
        .property("closed", py::cpp_function(&closed, py::arg("self")), "True when there is no usable transport.")
        .attr("seq", py::module_::import("builtins").attr("property")(
                         py::cpp_function(&get_seq, py::arg("self")), py::cpp_function(&set_seq, py::arg("self"), py::arg("value")),
                         py::none(), "The next sequence number that send stamps."))
        .method("open", py::cpp_function(&open_transport, py::arg("self")), true, "Opens the connection when there is none.")
        .method("close", py::cpp_function(&close_transport, py::arg("self")), true, "Closes and drops the connection.")
        .method("with_socket", py::cpp_function(&with_socket, py::arg("self"), py::arg("fn")), true,
                "Runs fn(transport, *args, **kwargs) on an open transport, reopening and running again after "
                "time-outs and connection failures, up to the policy's attempts.")
        .method("_ensure_socket", py::cpp_function(&ensure_socket, py::arg("self")), true)
        .method("_open_socket", py::cpp_function(&open_socket, py::arg("self"), py::kw_only(), py::arg("first") = false), true)
        .method("handle_failure", py::cpp_function(&handle_failure, py::arg("self"), py::arg("exc"), py::arg("attempt")), true)
        .method("send", py::cpp_function(&send, py::arg("self"), py::arg("payload")), true,
                "Stamps the next sequence number into payload and sends it.")
        .method("receive", py::cpp_function(&receive, py::arg("self"), py::kw_only(), py::arg("timeout") = none), true,
                "The next message; timeout bounds each wait (none: no limit).")
        .method("send_and_receive", py::cpp_function(&send_and_receive, py::arg("self"), py::arg("payload")), true, "One request and its reply, bounded by Timeouts.EXCHANGE per run.")
        .method("report",
                py::cpp_function(&report, py::arg("self"), py::arg("kind") = "info", py::arg("category") = "general",
                                 py::arg("message") = "", py::kw_only(), py::arg("extra") = none),
                true, "Hands one report to the reporter of the current connection.")
        .method("_receive_op", py::cpp_function(&receive_op, py::arg("self"), py::arg("transport"), py::arg("timeout") = none), true)
        .method("_exchange_op",
                py::cpp_function(&exchange_op, py::arg("self"), py::arg("transport"), py::arg("payload"), py::arg("timeout")))
        .method("_op_internal", py::cpp_function(&op_internal, py::arg("self"), py::arg("transport"), py::arg("payload")), true)
        .method("_forget_runner",
                py::cpp_function(&forget_runner, py::arg("self"), py::arg("runner_id"), py::arg("error_class"), py::arg("message")),
                false, "Fails every later request to runner_id with error_class(message), without sending it.")
        .method("_runner_gone", py::cpp_function(&runner_gone, py::arg("self"), py::arg("runner_id")), false,
                "Why runner_id is served no more, or None.")
        .method("__repr__", py::cpp_function(&repr, py::arg("self")));
    py::object cls = c.build();
    auto own = [&cls](const char *name) { return py::object(cls.attr("__dict__")[name]).release(); };
    originals = {own("with_socket"), own("_receive_op"), own("_exchange_op"), own("_op_internal")};  // kept with the module
    m.attr("Communicator") = cls;
}

}  // namespace linkretry
