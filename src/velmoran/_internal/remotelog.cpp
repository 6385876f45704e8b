// The package's reporter, `RemoteLogger`: built on one connection, it sends each report as
// one `report` control message on that connection (level, category, message, extra fields in
// `data`). Reporting must never end the caller: a closed or missing connection, a send that
// fails, or extra values without a JSON form make the report fall back to a local log line,
// never an error. The connection's API key is masked out of everything sent.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/keymask.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>

#include <string>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
namespace pycall = velmoran::pycall;
using velmoran::aio::coro;

namespace {

using pycall::asyncio;

constexpr const char *kModule = "velmoran._internal.remotelog";
constexpr const char *REPORT_KIND = "report";
// A report is one control frame: its message and extra fields are bounded, far below the
// frame limit of the service (16 MiB), whatever a caller hands in.
constexpr std::size_t MAX_MESSAGE_CHARS = 8192;
constexpr std::size_t MAX_EXTRA_CHARS = 256 * 1024;

py::object local_log() { return pycall::logger("velmoran.report"); }

using velmoran::keymask::api_key_of;
using velmoran::keymask::mask;

// The extra fields as a JSON object: `extra` (a mapping, or any value under "extra") merged
// with the other named values; values without a JSON form become their text.
py::object extra_data(py::dict fields, const std::string &key) {
    py::dict out;
    if (fields.contains("extra")) {
        py::object extra = fields["extra"];
        static pycall::kept mapping{"collections.abc", "Mapping"};
        if (pycall::is_instance(extra, mapping())) {
            for (auto item : extra.cast<py::dict>()) {
                out[item.first] = item.second;
            }
        } else if (!extra.is_none()) {
            out["extra"] = extra;
        }
    }
    for (auto item : fields) {
        std::string name = py::str(item.first);
        if (name != "extra" && name != "loop") {
            out[item.first] = item.second;
        }
    }
    if (out.empty()) {
        return py::none();
    }
    py::handle json = pycall::json();
    py::handle builtins_str = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    std::string text = mask(json.attr("dumps")(out, py::arg("default") = builtins_str).cast<std::string>(), key);
    if (text.size() > MAX_EXTRA_CHARS) {
        py::dict cut;
        cut["excerpt"] = pycall::excerpt(text, MAX_MESSAGE_CHARS);
        return cut;
    }
    return json.attr("loads")(text);
}

coro emit_async(py::object self, py::object kind, py::object category, py::object message, py::kwargs fields) {
    py::object connection = pycall::attr_or(self, "connection", py::none());
    std::string key = api_key_of(connection);
    std::string text = pycall::excerpt(mask(pycall::text_or_type(message), key), MAX_MESSAGE_CHARS);
    py::object send = pycall::attr_or(connection, "send_control", py::none());
    if (send.is_none()) {
        local_log().attr("debug")("report [%s/%s] not sent (no control connection): %s", kind, category, text);
        co_return py::none();
    }
    bool sent = false;
    try {
        py::object data = extra_data(py::dict(fields), key);
        co_await send(REPORT_KIND, py::arg("data") = data, py::arg("level") = kind, py::arg("category") = category,
                      py::arg("message") = text);
        sent = true;
    } catch (py::error_already_set &e) {
        // Cancellation passes; every ordinary failure of reporting stays here.
        if (!pycall::is_ordinary(e)) {
            throw;
        }
    }
    if (!sent) {
        local_log().attr("debug")("report [%s/%s] not sent: %s", kind, category, text);
    }
    co_return py::none();
}

// Keeps fire-and-forget report tasks alive until they finish.
py::object pending_tasks() {
    static py::object *tasks = new py::object(py::set());
    return *tasks;
}

py::object loop_of(py::handle connection) {
    py::object ws = pycall::attr_or(connection, "ws", py::none());
    return ws.is_none() ? py::object(py::none()) : pycall::attr_or(ws, "loop", py::none());
}

py::object emit(py::object self, py::object kind, py::object category, py::object message, py::kwargs fields) {
    py::handle aio = asyncio();
    py::object loop = fields.contains("loop") ? py::object(fields["loop"]) : py::object(py::none());
    if (loop.is_none() || !py::isinstance(loop, aio.attr("AbstractEventLoop"))) {
        loop = loop_of(pycall::attr_or(self, "connection", py::none()));
    }
    py::object running = aio.attr("events").attr("_get_running_loop")();
    if (loop.is_none()) {
        loop = running;
    }
    if (loop.is_none() || py::bool_(loop.attr("is_closed")())) {
        const std::string text = pycall::excerpt(
            mask(pycall::text_or_type(message), api_key_of(pycall::attr_or(self, "connection", py::none()))),
            MAX_MESSAGE_CHARS);
        local_log().attr("debug")("report [%s/%s] not sent (no event loop): %s", kind, category, text);
        return py::none();
    }
    py::object co = self.attr("emit_async")(kind, category, message, **fields);
    if (running.is(loop)) {
        py::object task = loop.attr("create_task")(co);
        py::object tasks = pending_tasks();
        tasks.attr("add")(task);
        task.attr("add_done_callback")(tasks.attr("discard"));
    } else if (py::bool_(loop.attr("is_running")())) {
        aio.attr("run_coroutine_threadsafe")(co, loop);
    } else {
        co.attr("close")();
    }
    return py::none();
}

void init(py::object self, py::object connection) {
    self.attr("connection") = connection;
    self.attr("enabled") = true;
}

py::str repr(py::object self) {
    py::object connection = pycall::attr_or(self, "connection", py::none());
    return py::str("<RemoteLogger on {} enabled={}>")
        .format(py::type::of(connection).attr("__name__"), pycall::attr_or(self, "enabled", py::bool_(false)));
}

}  // namespace

PYBIND11_MODULE(remotelog, m) {
    velmoran::aio::bind(m);
    velmoran::callable::bind(m);

    m.doc() = "The reporter bound to one connection: reports go to the service as control messages.";

    pc::builder logger(kModule, "RemoteLogger");
    logger.doc(
              "Reporter bound to one connection (a RemoteControl, a RemoteRelay or an adapter of one).\n\n"
              "emit_async/emit send one `report` control message; failures to send are logged at debug\n"
              "level on the `velmoran.report` logger and never raised.")
        .method("__init__", py::cpp_function(&init, py::arg("self"), py::arg("connection")))
        .method("emit_async",
                py::cpp_function(&emit_async, py::arg("self"), py::arg("kind"), py::arg("category"), py::arg("message")),
                true, "", {.kwargs = "fields"})
        .method("emit", py::cpp_function(&emit, py::arg("self"), py::arg("kind"), py::arg("category"), py::arg("message")),
                false, "", {.kwargs = "fields"})
        .method("__repr__", py::cpp_function(&repr, py::arg("self")));
    m.attr("RemoteLogger") = logger.build();
}
