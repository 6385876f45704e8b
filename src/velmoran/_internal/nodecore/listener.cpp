// The message listener, the handler table, the built-in heartbeat and log handlers, and the
// node's reports to the service.
//
// The listener reads the control connection in a task of its own and hands each frame, in
// arrival order, to the dispatch loop that awaits the handlers. A slow handler therefore
// delays later messages but never stops the reading: the websocket's incoming queue keeps
// draining, so keep-alive pongs are seen and the connection is not dropped as dead.
#include "node.hpp"

#include <velmoran/keymask.hpp>

#include <algorithm>
#include <optional>

namespace velmoran::nodecore {

namespace {

using namespace pybind11::literals;

constexpr const char *kHandlerText1 = ": handler ";
constexpr const char *kHandlerText2 = " failed: ";
constexpr const char *kLogLabel = "service";
constexpr const char *kLogUnit = "";
constexpr long kLogValue = 0;
constexpr double kReaderHandoverTimeout = 2.0;  // seconds a new listener waits for the old reader

// The console module, for the lines the built-in handlers print at every message.
py::handle console() {
    static pycall::kept module{"velmoran._internal.consolio"};
    return module();
}

// ---- handler table ----

void register_handlers(py::object self, py::object mapping) {
    py::dict handlers = self.attr("handlers");
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        handlers[pair[0]] = pair[1];
    }
}

void unregister_handlers(py::object self, py::object kinds) {
    py::dict handlers = self.attr("handlers");
    for (py::handle kind : kinds) {
        handlers.attr("pop")(kind, py::none());
    }
}

// ---- listener ----

coro read_frames(py::object ws, py::object queue) {
    py::object frames = ws.attr("__aiter__")();
    std::exception_ptr failure;
    try {
        while (true) {
            py::object frame;
            try {
                frame = co_await frames.attr("__anext__")();
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_StopAsyncIteration)) {
                    break;
                }
                throw;
            }
            queue.attr("put_nowait")(frame);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    queue.attr("put_nowait")(py::none());  // end of the stream, however it ended
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return py::none();
}

std::string handler_label(const py::object &handler) {
    for (const char *name : {"__qualname__", "__name__"}) {
        py::object value = pycall::attr_or(handler, name, py::none());
        if (py::isinstance<py::str>(value) && py::len(value) > 0) {
            return value.cast<std::string>();
        }
    }
    return py::repr(handler);
}

std::string format_traceback(const py::error_already_set &e) {
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    py::object lines = py::module_::import("traceback").attr("format_exception")(e.type(), e.value(), trace);
    return py::str(py::str("").attr("join")(lines));
}

py::object lookup_handler(const py::object &self, const py::object &kind) {
    try {
        return py::dict(self.attr("handlers")).attr("get")(kind);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
        return py::none();  // an unhashable kind has no handler
    }
}

// One frame: decode, find the handler, await it. Handler failures are reported, not raised.
coro dispatch_frame(py::object self, py::object frame) {
    if (py::len(frame) == 0) {
        co_return py::none();
    }
    py::object message;
    std::string decode_error;
    try {
        // Whatever the service quotes of the key is masked before any handler sees it.
        message = pycall::json().attr("loads")(velmoran::keymask::mask_frame(frame, velmoran::keymask::api_key_of(self)));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            throw;
        }
        decode_error = error_text(e.value());
    }
    if (!message) {
        co_await self.attr("report")(kBadFrameKind, kBadFrameCategory, "message"_a = decode_error);
        co_return py::none();
    }
    if (!py::isinstance<py::dict>(message)) {
        // A frame of valid JSON that is no object carries no kind: skip it, keep listening.
        std::string type_name = py::str(py::type::of(message).attr("__name__"));
        co_await self.attr("report")(kBadFrameKind, kBadFrameCategory,
                                     "message"_a = "control frame is a JSON " + type_name +
                                                   ", not an object; skipped");
        co_return py::none();
    }
    py::object kind = message.attr("get")("type");
    if (kind.is_none()) {
        co_return py::none();
    }
    py::object handler = lookup_handler(self, kind);
    if (handler.is_none()) {
        co_return py::none();
    }
    py::object data = message.attr("get")("data");

    std::optional<py::error_already_set> failure;
    try {
        py::object result = handler(data);
        co_await result;
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            throw;
        }
        failure = e;
    } catch (py::builtin_exception &e) {
        failure = pycall::as_python_error(e);  // raised by the await itself, for a result that cannot be awaited
    }
    if (failure) {
        std::string report_message = std::string(py::str(kind)) + kHandlerText1 + handler_label(handler) +
                                     kHandlerText2 + error_text(failure->value());
        py::dict extra;
        extra["traceback"] = format_traceback(*failure);
        co_await self.attr("report")(kHandlerKind, kHandlerCategory, "message"_a = report_message,
                                     "extra"_a = extra);
    }
    co_return py::none();
}

// Says on the console that the control connection is gone, unless the node is shutting down.
void announce_end(const py::object &self, const std::string &failure) {
    if (truthy(pycall::attr_or(self, "closed", py::bool_(false)))) {
        return;
    }
    std::string role = py::str(self.attr("role"));
    std::string consequence = "; this " + role + " no longer receives messages from the service.";
    if (failure.empty()) {
        import_attr("velmoran._internal.consolio", "warn_news")("The service closed the control connection" +
                                                                consequence);
    } else {
        import_attr("velmoran._internal.consolio", "bad_news")("The control connection to the service failed (" +
                                                               failure + ")" + consequence);
    }
}

bool node_closed(const py::object &self) { return truthy(pycall::attr_or(self, "closed", py::bool_(false))); }

// A normal closure (1000) is the service ending the connection on purpose; any other end (no
// close frame, a reset, a keepalive time-out, the service going away) is a fault of the network
// or a service that restarts, and the connection is dialled again.
bool closed_on_purpose(const py::object &ws) {
    py::object code = pycall::attr_or(ws, "close_code", py::none());
    return PyLong_Check(code.ptr()) && code.cast<long>() == 1000;
}

std::string close_text(const py::object &ws) {
    py::object code = pycall::attr_or(ws, "close_code", py::none());
    py::object reason = pycall::attr_or(ws, "close_reason", py::none());
    std::string text = "closed with code " + pycall::text_or_type(code);
    if (py::isinstance<py::str>(reason) && py::len(reason) > 0) {
        text += " (" + pycall::quoted(reason.cast<std::string>(), 200) + ")";
    }
    return text;
}

// Dials the control connection again, with the communicator's jittered back-off, for as long as
// the node runs or until the service refuses the key; then adopts it as the node's connection.
// Answers whether it is back.
coro redial(py::object self) {
    py::object communicator = self.attr("communicator");
    py::object policy = communicator.attr("policy");
    py::object refused = import_attr("velmoran._internal.linkretry", "_refused_key");
    long round = 0;
    for (;;) {
        if (node_closed(self)) {
            co_return py::bool_(false);
        }
        py::object failure;
        try {
            py::object closing = communicator.attr("close")();
            co_await closing;
            py::object opening = communicator.attr("_open_socket")();
            co_await opening;
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) {
                throw;
            }
            failure = e.value();
        }
        if (!failure) {
            break;
        }
        if (truthy(refused(failure))) {
            pycall::raise_object(failure);
        }
        round = std::min(round + 1, 16L);
        py::object pause = asyncio().attr("sleep")(policy.attr("compute_delay")(round));
        co_await pause;
    }
    if (node_closed(self)) {
        co_return py::bool_(false);
    }
    py::object control = communicator.attr("transport");
    self.attr("control") = control;
    self.attr("logger") = import_attr("velmoran._internal.remotelog", "RemoteLogger")(control);
    py::object keys = self.attr("role_keys");
    for (const char *id : {"trainer_id", "simulator_id"}) {
        py::object value = keys.attr("get")(id);
        if (!value.is_none()) {
            self.attr(id) = value;  // a service that restarted knows this node by a new id
        }
    }
    co_return py::bool_(true);
}

coro listen(py::object self) {
    py::handle aio = asyncio();
    for (;;) {
        py::object ws = self.attr("ws");
        if (ws.is_none()) {
            throw std::runtime_error("the node has no control connection to listen on");
        }
        // One reader per connection: a listener started right after a pause waits until the
        // reader of the paused one has let go of the websocket.
        py::object previous = attr_or_none(self, "_reader");
        if (!previous.is_none() && !truthy(previous.attr("done")())) {
            previous.attr("cancel")();
            py::list pending;
            pending.append(previous);
            co_await aio.attr("wait")(pending, "timeout"_a = kReaderHandoverTimeout);
        }
        py::object queue = aio.attr("Queue")();
        py::object reader = aio.attr("get_running_loop")().attr("create_task")(py::cast(read_frames(ws, queue)));
        self.attr("_reader") = reader;

        std::exception_ptr failure;
        std::string failure_text;
        bool cancelled = false;
        try {
            while (true) {
                py::object frame = co_await queue.attr("get")();
                if (frame.is_none()) {
                    break;
                }
                co_await dispatch_frame(self, frame);
            }
            co_await reader;  // the reader's outcome: an abnormal close raises here
        } catch (py::error_already_set &e) {
            if (e.matches(aio.attr("CancelledError"))) {
                cancelled = true;
            } else {
                failure = std::current_exception();
                // A close by the service carries its reason in the error's text.
                failure_text = velmoran::keymask::mask(error_text(e.value()), velmoran::keymask::api_key_of(self));
            }
        } catch (...) {
            failure = std::current_exception();
            failure_text = "internal error";
        }
        if (!truthy(reader.attr("done")())) {
            reader.attr("cancel")();
        }
        if (cancelled) {
            co_return py::none();  // stopped on purpose: a normal end
        }
        if (node_closed(self) || closed_on_purpose(ws)) {
            announce_end(self, failure_text);
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return py::none();
        }
        // The connection dropped: one line now, one when it is back. Relay links are not touched;
        // what the service says meanwhile is lost, and a refused key ends the node as at the start.
        std::string role = py::str(self.attr("role"));
        import_attr("velmoran._internal.consolio", "warn_news")(
            "The control connection to the service dropped (" + (failure_text.empty() ? close_text(ws) : failure_text) +
            "); this " + role + " dials it again.");
        py::object back;
        std::exception_ptr refusal;
        try {
            py::object redialling = py::cast(redial(self));
            back = co_await redialling;
        } catch (py::error_already_set &e) {
            if (e.matches(aio.attr("CancelledError"))) {
                co_return py::none();
            }
            refusal = std::current_exception();
            failure_text = velmoran::keymask::mask(error_text(e.value()), velmoran::keymask::api_key_of(self));
        }
        if (refusal || !truthy(back)) {
            announce_end(self, failure_text.empty() ? "it could not be dialled again" : failure_text);
            if (refusal) {
                std::rethrow_exception(refusal);
            }
            co_return py::none();
        }
        import_attr("velmoran._internal.consolio", "good_news")("The control connection to the service is back; this " +
                                                                role + " goes on.");
    }
}

void start_listener(py::object self) {
    if (!attr_or_none(self, "listener").is_none()) {
        return;
    }
    py::object coroutine = self.attr("_listen")();
    py::object future;
    try {
        future = asyncio().attr("run_coroutine_threadsafe")(coroutine, self.attr("loop"));
    } catch (py::error_already_set &) {
        coroutine.attr("close")();
        throw;
    }
    self.attr("listener") = future;
    self.attr("_listener_last") = future;
    // The ending listener drops the node's reference, but only while it is still its own: a
    // listener started after a pause must not lose its reference to an old one unwinding.
    py::object ref = py::module_::import("weakref").attr("ref")(self);
    future.attr("add_done_callback")(py::cpp_function([ref](py::object done) {
        py::object node = ref();
        if (!node.is_none() && attr_or_none(node, "listener").is(done)) {
            node.attr("listener") = py::none();
        }
    }));
}

void pause_listener(py::object self) {
    py::object future = attr_or_none(self, "listener");
    if (!future.is_none() && !truthy(future.attr("done")())) {
        future.attr("cancel")();
        try {
            future.attr("result")(0);
        } catch (py::error_already_set &e) {
            if (!velmoran::pycall::is_ordinary(e) && !e.matches(asyncio().attr("CancelledError"))) {
                throw;
            }
        }
    }
    self.attr("listener") = py::none();
    self.attr("_listener_last") = py::none();
}

// ---- built-in handlers ----

coro on_heartbeat(py::object self, py::object data) {
    py::object remaining = data.attr("get")("remaining");
    if (remaining.is_none()) {
        co_return py::none();
    }
    py::object note = data.attr("get")("note");
    if (truthy(note) && !py::isinstance<py::str>(note)) {
        note = py::str(note);  // the banner joins text; a number from the service must not break it
    }
    py::object banner = self.attr("banner");
    banner.attr("update")("remaining"_a = remaining, "extra"_a = note);
    console().attr("info_news")(banner.attr("display")());
    co_return py::none();
}

coro on_log(py::object self, py::object data) {
    py::object label = data.attr("get")("label", kLogLabel);
    py::object value = data.attr("get")("value", kLogValue);
    py::object unit = data.attr("get")("unit", kLogUnit);
    py::object extra = data.attr("get")("extra");
    console().attr("service_info")("label"_a = label, "value"_a = value, "unit"_a = unit, "detail"_a = extra);
    co_return py::none();
}

// ---- reports ----

py::object enabled_logger(const py::object &self) {
    py::object logger = attr_or_none(self, "logger");
    if (logger.is_none() || !truthy(pycall::attr_or(logger, "enabled", py::bool_(false)))) {
        return py::none();
    }
    return logger;
}

coro report(py::object self, py::object kind, py::object category, py::object message, py::object extra) {
    py::object logger = enabled_logger(self);
    if (!logger.is_none()) {
        co_await logger.attr("emit_async")(kind, category, message, "extra"_a = extra);
    }
    co_return py::none();
}

void report_sync(py::object self, py::object kind, py::object category, py::object message, py::object extra,
                 py::object loop) {
    py::object logger = enabled_logger(self);
    if (logger.is_none()) {
        return;
    }
    logger.attr("emit")(kind, category, message, "extra"_a = extra, "loop"_a = loop);
}

}  // namespace

void add_listener(class_builder &b) {
    b.method(py::cpp_function(&register_handlers, py::arg("self"), py::arg("mapping")), "register_handlers", false, nullptr,
             nullptr, "Add (or replace) handlers: a mapping from message kind to an async handler of one argument.");
    b.method(py::cpp_function(&unregister_handlers, py::arg("self"), py::arg("kinds")), "unregister_handlers", false, nullptr,
             nullptr, "Remove the handlers of the given kinds; unknown kinds are ignored.");
    b.method(py::cpp_function(&start_listener, py::arg("self")), "start_listener");
    b.method(py::cpp_function(&pause_listener, py::arg("self")), "_pause_listener");
    b.method(py::cpp_function([](py::object self) { return listen(self); }, py::arg("self")), "_listen", true,
             "ServerListenFailedError", "The node stopped listening to the service");
    b.method(py::cpp_function([](py::object self, py::object data) { return on_heartbeat(self, data); }, py::arg("self"), py::arg("data")),
             "_on_heartbeat", true, "ServerListenFailedError",
             "The node could not show the service's heartbeat");
    b.method(py::cpp_function([](py::object self, py::object data) { return on_log(self, data); }, py::arg("self"), py::arg("data")), "_on_log", true, "ServerListenFailedError", "The node could not show the service's log line");
    b.method(py::cpp_function(
                 [](py::object self, py::object kind, py::object category, py::object message, py::object extra) {
                     return report(self, kind, category, message, extra);
                 },
                 py::arg("self"), py::arg("kind") = kReportKind, py::arg("category") = kReportCategory,
                 py::arg("message") = "", py::kw_only(), py::arg("extra") = py::none()),
             "report",
             true, nullptr, nullptr, "Send one report to the service through the node's reporter, when enabled.");
    b.method(py::cpp_function(&report_sync, py::arg("self"), py::arg("kind") = kReportKind,
                              py::arg("category") = kReportCategory, py::arg("message") = "", py::kw_only(),
                              py::arg("extra") = py::none(), py::arg("loop") = py::none()),
             "report_sync",
             false, nullptr, nullptr, "The synchronous twin of report, for callers outside the event loop.");
}

}  // namespace velmoran::nodecore
