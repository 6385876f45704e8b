// `Communicator`: owns one connection, opens it lazily through its opener, reopens it with
// jittered exponential back-off after failures, numbers what it sends and bounds each
// request-and-reply exchange.
//
// Beyond the plain retry loop it keeps two promises of the relay protocol: a normal close seen
// while waiting for a message is a connection failure (retried), never a `None` message; and
// every request of `send_and_receive` carries an exchange id (`xid`), so that a request resent
// after a time-out runs once on the answering side and a late reply never answers a newer
// request (see docs/protocol.md).
#include "parts.hpp"

#include <string>

namespace linkretry {

namespace {

namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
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

constexpr const char *SEQ = "seq";
constexpr const char *XID = "xid";
constexpr const char *NOTICE_CODE_MEMBER = "code";
constexpr long NOTICE_CODE = 4100;
constexpr long ANSWERED_KEPT = 64;  // exchange ids remembered to drop late duplicates

// The errors after which an operation closes, pauses, reopens and runs again: the event
// loop's time-out, connection errors, runtime errors, and the websocket client's
// connection-closed errors (which are none of these).
py::handle retried_errors() {
    static py::gil_safe_call_once_and_store<py::object> classes;
    return classes
        .call_once_and_store_result([] {
            py::object closed = py::module_::import("websockets.exceptions").attr("ConnectionClosed");
            return py::make_tuple(asyncio().attr("TimeoutError"), py::handle(PyExc_TimeoutError),
                                  py::handle(PyExc_ConnectionError), py::handle(PyExc_RuntimeError), closed);
        })
        .get_stored();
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
        if (!e.matches(PyExc_Exception)) {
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
    self.attr("policy") = py::bool_(policy) ? policy : py::module_::import(MODULE).attr("ConnectionPolicy")();
    self.attr("transport") = py::none();
    self.attr("logger") = py::none();
    self.attr("lock") = aio.attr("Lock")();
    self.attr("seq") = py::int_(0);
    if (!py::bool_(loop)) {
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
    // Exchange ids: unique per communicator, kept across reopenings.
    self.attr("_xid_prefix") = py::module_::import("secrets").attr("token_hex")(4);
    self.attr("_xid_next") = py::int_(0);
    self.attr("_pending_xid") = py::none();
    self.attr("_answered") = py::module_::import("collections").attr("deque")(py::arg("maxlen") = ANSWERED_KEPT);
    self.attr("_last_xid") = py::none();
    self.attr("_last_reply") = py::none();
}

py::object closed(py::object self) {
    py::object transport = self.attr("transport");
    if (transport.is_none()) {
        return py::bool_(true);
    }
    return pycall::attr_or(transport, "closed", py::bool_(true));
}

py::str repr(py::object self) {
    return py::str("<Communicator {} {}>")
        .format(py::repr(self.attr("name")), py::bool_(closed(self)) ? "closed" : "open");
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
    py::object make_logger = py::module_::import(MODULE).attr("RemoteLogger");
    py::object adapt = py::module_::import(MODULE).attr("adapt_socket");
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
            if (!e.matches(PyExc_Exception)) {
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
        if (py::int_(counter) >= policy.attr("max_attempts")) {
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

coro ensure_socket(py::object self) {
    if (!py::bool_(self.attr("closed"))) {
        co_return self.attr("transport");
    }
    if (!self.attr("transport").is_none()) {
        co_await self.attr("report")(KIND_RECONNECT, CATEGORY_RECONNECT, py::arg("message") = MESSAGE_RECONNECT);
    }
    py::object lock = self.attr("lock");
    co_await lock.attr("acquire")();
    try {
        co_await self.attr("_open_socket")();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    co_return self.attr("transport");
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
    try {
        co_await transport.attr("close")();
    } catch (...) {
        self.attr("transport") = py::none();
        throw;
    }
    self.attr("transport") = py::none();
    co_return py::none();
}

coro handle_failure(py::object self, py::object exc, py::object attempt) {
    py::object policy = self.attr("policy");
    if (attempt >= policy.attr("max_attempts")) {
        py::object error = py::handle(PyExc_RuntimeError)(TEXT_E + text(attempt) + TEXT_B + text(exc));
        pc::raise_in_context(error, exc);
    }
    py::object delay = policy.attr("compute_delay")(attempt);
    co_await self.attr("close")();
    co_await asyncio().attr("sleep")(delay);
    co_await self.attr("_open_socket")();
    co_return py::none();
}

coro with_socket(py::object self, py::object fn, py::args args, py::kwargs kwargs) {
    long attempt = 0;
    for (;;) {
        ++attempt;
        py::object failure;
        try {
            py::object transport = co_await self.attr("_ensure_socket")();
            co_return co_await fn(transport, *args, **kwargs);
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

// --- operations ----------------------------------------------------------------------------

// The step of `send`: the transport's send with the message as its one positional argument.
py::object send_op(py::object transport, py::object msg) { return transport.attr("send")(msg); }

coro send(py::object self, py::object payload) {
    payload[SEQ] = self.attr("seq");
    self.attr("seq") = py::object(self.attr("seq")) + py::int_(1);
    py::object xid = self.attr("_pending_xid");
    if (!xid.is_none()) {
        payload[XID] = xid;  // this message answers the request last handed out by `receive`
    }
    static pycall::kept op{MODULE, "_send_op"};
    py::object result = co_await self.attr("with_socket")(op(), py::arg("msg") = payload);
    if (!xid.is_none() && xid.is(self.attr("_pending_xid"))) {
        self.attr("_answered").attr("append")(xid);
        self.attr("_last_xid") = xid;
        self.attr("_last_reply") = payload;
        self.attr("_pending_xid") = py::none();
    }
    co_return result;
}

// Waits for one message; answers duplicates of already answered requests itself.
coro receive_op(py::object self, py::object transport, py::object timeout) {
    py::object wait_for = asyncio().attr("wait_for");
    for (;;) {
        py::object msg = co_await wait_for(transport.attr("receive")(), timeout);
        if (msg.is_none()) {
            pc::raise(PyExc_ConnectionError, "the connection was closed while waiting for a message");
        }
        if (!py::isinstance<py::dict>(msg) || !msg.contains(XID)) {
            co_return msg;
        }
        py::object xid = msg[XID];
        if (!PyUnicode_Check(xid.ptr())) {
            // Exchange ids are texts; anything else cannot be compared safely or answered.
            co_await self.attr("report")(KIND_MALFORMED, CATEGORY_MALFORMED,
                                         py::arg("message") = "dropped a request whose exchange id is a " +
                                                              pycall::type_name(xid) + ", not a text");
            continue;
        }
        if (xid.equal(self.attr("_last_xid")) && !self.attr("_last_reply").is_none()) {
            co_await transport.attr("send")(self.attr("_last_reply"));  // the reply was lost: send it again
            continue;
        }
        if (self.attr("_answered").contains(xid) || xid.equal(self.attr("_pending_xid"))) {
            continue;  // a late copy of a request that was answered or is being answered
        }
        py::dict(msg).attr("pop")(XID);
        self.attr("_pending_xid") = xid;
        co_return msg;
    }
}

coro receive(py::object self, py::object timeout) {
    co_return co_await self.attr("with_socket")(self.attr("_receive_op"), py::arg("timeout") = timeout);
}

coro op_internal(py::object self, py::object transport, py::object payload) {
    co_await transport.attr("send")(py::arg("msg") = payload);
    py::object xid = payload[XID];
    for (;;) {
        py::object reply = co_await transport.attr("receive")();
        if (reply.is_none()) {
            pc::raise(PyExc_ConnectionError, "the connection was closed before the reply arrived");
        }
        if (py::isinstance<py::dict>(reply)) {
            py::dict d(reply);
            // Fields of a peer's message are type-checked before they are compared.
            if (d.contains(XID) && PyUnicode_Check(py::object(d[XID]).ptr()) && py::object(d[XID]).equal(xid)) {
                d.attr("pop")(XID);
                co_return reply;
            }
            if (!d.contains(XID) && d.contains(NOTICE_CODE_MEMBER) &&
                PyLong_CheckExact(py::object(d[NOTICE_CODE_MEMBER]).ptr()) &&
                py::object(d[NOTICE_CODE_MEMBER]).equal(py::int_(NOTICE_CODE))) {
                pc::raise(PyExc_ConnectionError,
                          "the service could not deliver the request: " + text(d.attr("get")("message", d)));
            }
        }
        std::string kind = py::isinstance<py::dict>(reply) ? pycall::text_or_type(py::dict(reply).attr("get")("kind"))
                                                           : pycall::type_name(reply);
        co_await self.attr("report")(KIND_STALE, CATEGORY_STALE,
                                     py::arg("message") = "dropped a reply that answers no pending request (kind " + kind + ")");
    }
}

py::object exchange_op(py::object self, py::object transport, py::object payload, py::object timeout) {
    return asyncio().attr("wait_for")(self.attr("_op_internal")(transport, payload), timeout);
}

coro send_and_receive(py::object self, py::object payload) {
    py::object n = self.attr("_xid_next");
    self.attr("_xid_next") = n + py::int_(1);
    py::dict msg(py::handle(reinterpret_cast<PyObject *>(&PyDict_Type))(payload));  // a copy, as dict(payload)
    msg[XID] = py::str("{}-{}").format(self.attr("_xid_prefix"), n);
    co_return co_await self.attr("with_socket")(self.attr("_exchange_op"), py::arg("payload") = msg,
                                                py::arg("timeout") = exchange_timeout());
}

}  // namespace

void add_communicator(py::module_ &m) {
    m.attr("_send_op") = cb::make_function(py::cpp_function(&send_op, py::arg("transport"), py::arg("msg")),
                                           {.name = "_send_op", .module = MODULE, .signature = cb::signature({{"transport"}, {"msg"}})});

    using K = cb::kind;
    py::object none = py::none();
    pc::builder c(MODULE, "Communicator");
    c.doc("Owner of one connection: lazy open, retry with back-off, reopen after failures, "
          "sequence-numbered send and bounded request-and-reply exchanges.")
        .method("__init__",
                py::cpp_function(&init, py::arg("self"), py::kw_only(), py::arg("name") = none, py::arg("opener") = none,
                                 py::arg("policy") = none, py::arg("loop") = none),
                {{"self"}, {"name", K::keyword_only, none}, {"opener", K::keyword_only, none},
                 {"policy", K::keyword_only, none}, {"loop", K::keyword_only, none}})
        .property("closed", py::cpp_function(&closed, py::arg("self")), "True when there is no usable transport.")
        .method("open", py::cpp_function(&open_transport, py::arg("self")), {{"self"}}, true, "Opens the connection when there is none.")
        .method("close", py::cpp_function(&close_transport, py::arg("self")), {{"self"}}, true, "Closes and drops the connection.")
        .method("with_socket", py::cpp_function(&with_socket, py::arg("self"), py::arg("fn")),
                {{"self"}, {"fn"}, {"args", K::var_positional}, {"kwargs", K::var_keyword}}, true,
                "Runs fn(transport, *args, **kwargs) on an open transport, reopening and running again after "
                "time-outs and connection failures, up to the policy's attempts.")
        .method("_ensure_socket", py::cpp_function(&ensure_socket, py::arg("self")), {{"self"}}, true)
        .method("_open_socket", py::cpp_function(&open_socket, py::arg("self"), py::kw_only(), py::arg("first") = false),
                {{"self"}, {"first", K::keyword_only, py::bool_(false)}}, true)
        .method("handle_failure", py::cpp_function(&handle_failure, py::arg("self"), py::arg("exc"), py::arg("attempt")),
                {{"self"}, {"exc"}, {"attempt"}}, true)
        .method("send", py::cpp_function(&send, py::arg("self"), py::arg("payload")), {{"self"}, {"payload"}}, true,
                "Stamps the next sequence number into payload and sends it.")
        .method("receive", py::cpp_function(&receive, py::arg("self"), py::kw_only(), py::arg("timeout") = none),
                {{"self"}, {"timeout", K::keyword_only, none}}, true,
                "The next message; timeout bounds each wait (none: no limit).")
        .method("send_and_receive", py::cpp_function(&send_and_receive, py::arg("self"), py::arg("payload")),
                {{"self"}, {"payload"}}, true, "One request and its reply, bounded by Timeouts.EXCHANGE per run.")
        .method("report",
                py::cpp_function(&report, py::arg("self"), py::arg("kind") = "info", py::arg("category") = "general",
                                 py::arg("message") = "", py::kw_only(), py::arg("extra") = none),
                {{"self"}, {"kind", py::str("info")}, {"category", py::str("general")}, {"message", py::str("")},
                 {"extra", K::keyword_only, none}},
                true, "Hands one report to the reporter of the current connection.")
        .method("_receive_op", py::cpp_function(&receive_op, py::arg("self"), py::arg("transport"), py::arg("timeout") = none),
                {{"self"}, {"transport"}, {"timeout", none}}, true)
        .method("_exchange_op",
                py::cpp_function(&exchange_op, py::arg("self"), py::arg("transport"), py::arg("payload"), py::arg("timeout")),
                {{"self"}, {"transport"}, {"payload"}, {"timeout"}})
        .method("_op_internal", py::cpp_function(&op_internal, py::arg("self"), py::arg("transport"), py::arg("payload")),
                {{"self"}, {"transport"}, {"payload"}}, true)
        .method("__repr__", py::cpp_function(&repr, py::arg("self")), {{"self"}});
    m.attr("Communicator") = c.build();
}

}  // namespace linkretry
