// The control channel: `RemoteControl`, the client end of one websocket connection to the
// service. It dials with the API key, role and version headers, passes the greeting (accepted,
// redirected, denied), registers in a role and carries JSON control messages both ways.
//
// The API key goes only where it should: in the `Authorization` header (which the websocket
// client drops on any cross-origin HTTP redirect), never over plain ws:// to another host than
// a loopback one, never to a host that a redirect or an endpoint names unless it is the
// service's own, and never into a log line, repr or error text.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/keymask.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/wsstate.hpp>

#include <string>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
namespace pycall = velmoran::pycall;
using velmoran::aio::coro;

namespace {

using pycall::asyncio;
using pycall::text;

constexpr const char *kModule = "velmoran._internal.ctrlsock";

// The texts and values of docs/protocol.md.
constexpr const char *API_KEY_HEADER = "Authorization";
constexpr const char *API_KEY_SCHEME = "Bearer ";
constexpr const char *ROLE_HEADER = "X-Velmoran-Role";
constexpr const char *VERSION_HEADER = "X-Velmoran-Version";
constexpr const char *PLACEHOLDER = "unknown";
constexpr int DIAL_ATTEMPTS = 3;
constexpr long MAX_FRAME = 16L * 1024 * 1024;
constexpr const char *TRAINER = "trainer";
constexpr const char *SIMULATOR = "simulator";
constexpr long REDIRECT_CODE = 1000;
constexpr const char *REDIRECT_REASON = "redirected";
constexpr long CLOSE_CODE = 1000;
constexpr const char *CLOSE_REASON = "client closing";
constexpr const char *DENIAL_PREFIX = "The service denied the connection: ";
constexpr const char *DEFAULT_REASON = "no reason given";
// The status with which the service refuses an API key at the opening handshake: final, never
// a broken link to try again.
constexpr long UNAUTHORIZED = 401;

constexpr const char *TYPE = "type";
constexpr const char *DATA = "data";
constexpr const char *LEVEL = "level";
constexpr const char *CATEGORY = "category";
constexpr const char *MESSAGE = "message";
constexpr const char *HELLO = "hello";
constexpr const char *ACCEPTED = "accepted";
constexpr const char *REDIRECT = "redirect";
constexpr const char *DENIED = "denied";
constexpr const char *REPORT = "report";
constexpr const char *VARIABLE_UPDATE = "variable_update";
constexpr const char *UPDATES = "updates";
constexpr const char *ENDPOINT = "endpoint";
constexpr const char *REASON = "reason";
constexpr const char *MAX_WORKERS = "max_workers";
constexpr const char *MAX_ENV_RUNNERS = "max_env_runners";

constexpr const char *MSG_DIAL = "Connecting to the service failed";
constexpr const char *MSG_PROMOTE = "Registering with the service failed";
constexpr const char *MSG_PUSH = "Pushing variable updates to the service failed";

py::object errtaxon(const char *name) { return py::module_::import("velmoran._internal.errtaxon").attr(name); }
py::object ws_errors(const char *name) { return py::module_::import("websockets.exceptions").attr(name); }

// Protected API keys: the websocket client's debug log is filtered against them.
py::set &protected_keys() {
    static py::set *keys = new py::set();
    return *keys;
}

// --- URLs --------------------------------------------------------------------------------

struct url_parts {
    std::string scheme, host;
    py::object port;
    std::string path;
};

url_parts split(py::handle url) {
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(py::str(url));
    py::object host = parts.attr("hostname");
    py::object port;
    try {
        port = parts.attr("port");
    } catch (py::error_already_set &) {
        port = py::none();  // a port that is no number: shown without it, refused by the client
    }
    return {text(parts.attr("scheme").attr("lower")()), host.is_none() ? std::string() : text(host), port,
            text(parts.attr("path"))};
}

// The URL as it may be shown: scheme, host, port and path; no user part, query or fragment.
std::string shown(py::handle url) {
    try {
        url_parts p = split(url);
        std::string out = p.scheme + "://" + p.host;
        if (!p.port.is_none()) {
            out += ":" + text(p.port);
        }
        return out + p.path;
    } catch (py::error_already_set &) {
        return "<unreadable URL>";
    }
}

bool is_ip(const std::string &host) {
    try {
        py::module_::import("ipaddress").attr("ip_address")(host);
        return true;
    } catch (py::error_already_set &) {
        return false;
    }
}

using velmoran::wsstate::is_loopback_host;

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Refuses a URL the key must not be sent to: not ws/wss, no host, or plain ws:// to a host
// that is not loopback.
void check_dial_url(py::handle url) {
    py::object unreachable = errtaxon("ServerUnreachableError");
    if (!py::isinstance<py::str>(url)) {
        pc::raise_object(unreachable("the service URL must be text such as wss://host/path, not " +
                                     pycall::type_name(url)));
    }
    url_parts p = split(url);
    if (p.scheme != "ws" && p.scheme != "wss") {
        pc::raise_object(unreachable("the service URL " + shown(url) + " must start with wss:// (or ws:// for a loopback address)"));
    }
    if (p.host.empty()) {
        pc::raise_object(unreachable("the service URL " + shown(url) + " names no host"));
    }
    if (p.scheme == "ws" && !is_loopback_host(p.host)) {
        pc::raise_object(unreachable("refusing to send the API key in clear to " + shown(url) +
                                     ": plain ws:// is only for loopback addresses; use wss://" + p.host));
    }
}

// Whether a redirect or an accepted endpoint may move the connection (and the key) to `target`:
// wss:// on the dialled host, a sub-domain of it or a sibling under its parent domain; any
// loopback address when the dialled host is loopback.
bool endpoint_allowed(const std::string &origin, py::handle target) {
    if (!py::isinstance<py::str>(target)) {
        return false;
    }
    url_parts o = split(py::str(origin)), t = split(target);
    if ((t.scheme != "ws" && t.scheme != "wss") || t.host.empty()) {
        return false;
    }
    if (is_loopback_host(o.host)) {
        return is_loopback_host(t.host);
    }
    if (t.scheme != "wss") {
        return false;
    }
    if (t.host == o.host) {
        return true;
    }
    if (is_ip(o.host) || is_ip(t.host)) {
        return false;
    }
    if (ends_with(t.host, "." + o.host)) {
        return true;
    }
    auto first_dot = o.host.find('.');
    if (first_dot == std::string::npos) {
        return false;
    }
    std::string parent = o.host.substr(first_dot + 1);
    if (parent.find('.') == std::string::npos) {
        return false;  // never a whole top-level domain
    }
    return t.host == parent || ends_with(t.host, "." + parent);
}

// --- the key-redacting logger of the websocket client -------------------------------------

py::object redact(py::object record) {
    py::object args = record.attr("args");
    if (!py::isinstance<py::tuple>(args)) {
        return py::bool_(true);
    }
    py::tuple a(args);
    py::list out;
    bool changed = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        py::object item = a[i];
        if (i == 1 && a.size() == 2 && py::str(a[0]).attr("lower")().equal(py::str(API_KEY_HEADER).attr("lower")())) {
            item = py::str("<redacted>");
            changed = true;
        } else if (py::len(protected_keys()) > 0) {
            // Frames and other values are logged by their text: replaced only when it quotes a key.
            std::string s = text(item);
            bool quoted = false;
            for (auto key : protected_keys()) {
                std::string k = text(key);
                for (auto at = s.find(k); !k.empty() && at != std::string::npos; at = s.find(k)) {
                    s.replace(at, k.size(), "<redacted>");
                    quoted = true;
                }
            }
            if (quoted) {
                item = py::str(s);
                changed = true;
            }
        }
        out.append(item);
    }
    if (changed) {
        record.attr("args") = py::tuple(out);
    }
    return py::bool_(true);
}

// Made once per process (the GIL-safe once: the first call may release the GIL) and kept.
py::handle client_logger() {
    static py::gil_safe_call_once_and_store<py::object> logger;
    return logger
        .call_once_and_store_result([] {
            py::object lg = pycall::logger("velmoran.websockets");
            lg.attr("addFilter")(cb::native_function(
                py::cpp_function(&redact, py::arg("record")),
                {.name = "_redact_api_key", .module = kModule}));
            return lg;
        })
        .get_stored();
}

// --- sending, receiving, closing -------------------------------------------------------------

py::object ws_or_fail(py::handle self) { return velmoran::wsstate::open_ws(self, "connection"); }

coro send_control(py::object self, py::object kind, py::object payload, py::object data, py::object level,
                  py::object category, py::object message) {
    py::dict obj;
    obj[TYPE] = kind;
    if (!payload.is_none()) {
        static pycall::kept mapping{"collections.abc", "Mapping"};
        if (!pycall::is_instance(payload, mapping())) {
            pc::raise(PyExc_TypeError, "the payload of a control message must be a mapping, not " +
                                           pycall::type_name(payload));
        }
        for (auto item : payload.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            obj[kv[0]] = kv[1];
        }
    }
    const std::pair<const char *, py::object *> optional[] = {
        {DATA, &data}, {LEVEL, &level}, {CATEGORY, &category}, {MESSAGE, &message}};
    for (const auto &[name, value] : optional) {
        if (!value->is_none()) {
            obj[name] = *value;
        }
    }
    py::object frame = pycall::json().attr("dumps")(obj);
    py::object ws = ws_or_fail(self);
    co_await ws.attr("send")(frame);
    co_return py::none();
}

// Control frames come from the service: whatever they quote of the key is masked before
// anything reads them, so no reason, line or error made of them shows it.
coro receive_frames(py::object ws, py::object expect, std::string key) {
    bool wanted_any = expect.is_none() || !py::bool_(expect);
    for (;;) {
        py::object frame = co_await velmoran::wsstate::next_frame(ws);
        if (frame.is_none()) {
            co_return py::none();  // a normal close
        }
        if (py::len(frame) == 0) {
            continue;
        }
        // While a reply of a given kind is awaited (a registration), a frame that holds no JSON
        // object is passed over: on a relay link the service may relay a runner's data (slices,
        // packed Base64 text) to it as soon as the runner is assigned, before the assignment's
        // reply is read. A request whose reply is passed over this way is sent again and answered
        // again by its runner.
        py::object obj;
        try {
            obj = pycall::json().attr("loads")(velmoran::keymask::mask_frame(frame, key));
        } catch (py::error_already_set &e) {
            // JSONDecodeError and UnicodeDecodeError are ValueErrors
            if (wanted_any || !e.matches(PyExc_ValueError)) {
                throw;
            }
            continue;
        }
        if (!py::isinstance<py::dict>(obj)) {
            if (!wanted_any) {
                continue;
            }
            pc::raise(PyExc_ValueError, "a control frame holds JSON that is not an object");
        }
        py::object kind = obj.attr("get")(TYPE);
        if (!wanted_any && !expect.contains(kind)) {
            continue;
        }
        co_return py::make_tuple(kind, obj.attr("get")(DATA));
    }
}

coro receive_control(py::object self, py::object expect, py::object timeout) {
    py::object ws = ws_or_fail(self);
    py::object inner = py::cast(receive_frames(ws, expect, velmoran::keymask::api_key_of(self)));
    if (!timeout.is_none() && py::bool_(timeout)) {
        co_return co_await asyncio().attr("wait_for")(inner, timeout);
    }
    co_return co_await inner;
}

coro push_update_async(py::object self, py::object updates) {
    py::dict data;
    data[UPDATES] = updates;
    try {
        co_await self.attr("send_control")(VARIABLE_UPDATE, py::arg("data") = data);
    } catch (py::error_already_set &e) {
        // A closed connection loses the update quietly: the next one carries the new values.
        if (!e.matches(ws_errors("ConnectionClosed")) && !e.matches(PyExc_ConnectionError)) {
            throw;
        }
    }
    co_return py::none();
}

py::object pending_tasks() {
    static py::object *tasks = new py::object(py::set());
    return *tasks;
}

py::object push_update(py::object self, py::object updates) {
    if (pycall::attr_or(self, "ws", py::none()).is_none()) {
        pc::raise(PyExc_RuntimeError, "cannot push variable updates: the control connection is not open");
    }
    py::handle aio = asyncio();
    py::object co = self.attr("push_update_async")(py::arg("updates") = updates);
    py::object running = aio.attr("events").attr("_get_running_loop")();
    py::object loop = pycall::attr_or(self, "loop", py::none());
    if (loop.is_none()) {
        loop = running;
    }
    if (!running.is_none() && running.is(loop)) {
        py::object task = loop.attr("create_task")(co);
        pending_tasks().attr("add")(task);
        task.attr("add_done_callback")(pending_tasks().attr("discard"));
        return py::none();
    }
    if (loop.is_none()) {
        co.attr("close")();
        pc::raise(PyExc_RuntimeError,
                  "push_update needs the event loop of the connection: call it from a coroutine on that loop");
    }
    try {
        aio.attr("run_coroutine_threadsafe")(co, loop);
    } catch (...) {
        co.attr("close")();
        throw;
    }
    return py::none();
}

coro close_connection(py::object self, py::object code, py::object reason) {
    py::object ws = pycall::attr_or(self, "ws", py::none());
    if (ws.is_none()) {
        co_return py::none();
    }
    bool retry_plain = false;
    try {
        if (!velmoran::wsstate::closed_flag(ws)) {
            co_await ws.attr("close")(code, reason);
            co_await ws.attr("wait_closed")();
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) {
            self.attr("ws") = py::none();
            throw;
        }
        retry_plain = true;
    }
    if (retry_plain) {
        try {
            py::object result = ws.attr("close")(code, reason);
            if (py::hasattr(result, "close") && py::hasattr(result, "send")) {
                result.attr("close")();  // a coroutine not awaited: started nothing, so drop it quietly
            }
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                self.attr("ws") = py::none();
                throw;
            }
        }
    }
    self.attr("ws") = py::none();
    co_return py::none();
}

coro close_quietly(py::object self) {
    try {
        co_await self.attr("close")();
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
    }
    co_return py::none();
}

bool closed(py::object self) {
    py::object ws = pycall::attr_or(self, "ws", py::none());
    if (ws.is_none()) {
        return true;
    }
    return velmoran::wsstate::reports_closed(ws);
}

bool opened(py::object self) {
    try {
        return !py::bool_(self.attr("closed"));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_AttributeError)) {
            return false;
        }
        throw;
    }
}

coro aenter(py::object self) { co_return self; }

coro aexit(py::object self, py::args exc) {
    co_await self.attr("close")();
    co_return py::none();
}

void init(py::object self, py::object api_key, py::kwargs options) {
    self.attr("api_key") = api_key;
    self.attr("role") = py::none();
    self.attr("ws") = py::none();
    self.attr("extra_options") = py::dict(options);
    self.attr("url") = py::none();
    self.attr("role_keys") = py::dict();
}

py::str repr(py::object self) {
    py::object url = pycall::attr_or(self, "url", py::none());
    return py::str("<{} url={} role={} {}>")
        .format(py::type::of(self).attr("__name__"), url.is_none() ? std::string("None") : "'" + shown(url) + "'",
                py::repr(pycall::attr_or(self, "role", py::none())), opened(self) ? "open" : "closed");
}

// --- dial ----------------------------------------------------------------------------------

// Whether the websocket client's connect takes a `proxy` option (it does from websockets 15).
bool connect_takes_proxy() {
    static py::gil_safe_call_once_and_store<bool> takes;
    return takes
        .call_once_and_store_result([] {
            py::object connect = py::module_::import("websockets.asyncio.client").attr("connect");
            py::object params = py::module_::import("inspect").attr("signature")(connect).attr("parameters");
            return params.contains("proxy");
        })
        .get_stored();
}

py::object rejection_errors() {
    return py::make_tuple(ws_errors("InvalidStatus"), ws_errors("InvalidUpgrade"));
}

std::string describe(py::handle exc) {
    std::string s = text(exc);
    std::string name = pycall::type_name(exc);
    return s.empty() ? name : name + ": " + s;
}

// "Type: text" of a connection's failure as an error quotes it: its text may quote the service
// (a close reason), so the key is masked out first, then it is bounded and escaped as a peer's
// text.
std::string describe_failure(py::handle exc, const std::string &key) {
    return pycall::quoted(velmoran::keymask::mask(describe(exc), key));
}

// The websocket client's options for one attempt.
py::dict connect_options(const py::object &url, const py::list &headers, const py::object &timeout) {
    py::dict options;
    options["additional_headers"] = headers;
    options["open_timeout"] = py::bool_(timeout) ? timeout : py::object(py::none());
    options["max_size"] = MAX_FRAME;
    options["compression"] = py::none();  // packed relay text is LZ4-compressed already
    options["logger"] = client_logger();
    if (is_loopback_host(split(url).host) && connect_takes_proxy()) {
        options["proxy"] = py::none();  // loopback never goes through a proxy
    }
    return options;
}

// What keeps the service's answer to the greeting from being used, or nothing: its failure
// (a time-out among them), a close before it, no data, or no endpoint where one is due.
std::string greeting_problem(const py::object &reply, const py::object &failure, const py::object &timeout,
                             const std::string &key) {
    if (failure) {
        // A close by the service carries its reason in the error's text.
        return pycall::is_instance(failure, pycall::timeout_errors())
                   ? "no answer to the greeting within " + text(timeout) + " s"
                   : "the greeting failed: " + describe_failure(failure, key);
    }
    if (reply.is_none()) {
        return "the connection was closed before the service answered the greeting";
    }
    py::object kind = reply[py::int_(0)], data = reply[py::int_(1)];
    if (!py::isinstance<py::dict>(data)) {
        return "the service's answer '" + text(kind) + "' carries no data";
    }
    if (!kind.equal(py::str(DENIED)) && !py::isinstance<py::str>(data.attr("get")(ENDPOINT))) {
        return "the service's answer '" + text(kind) + "' names no endpoint";
    }
    return {};
}

coro dial(py::object self, py::object url, py::object role, py::object version, py::object timeout) {
    self.attr("url") = url;
    long redirects = 0, rejections = 0, denials = 0;
    py::object last_reason = py::none();
    std::string last_status;
    check_dial_url(url);
    const std::string origin = text(url);

    py::object key = self.attr("api_key");
    if (py::isinstance<py::str>(key) && py::len(key) >= 4) {
        protected_keys().add(key);
    }
    py::list headers;
    headers.append(py::make_tuple(API_KEY_HEADER, py::str(API_KEY_SCHEME) + py::str(key)));
    headers.append(py::make_tuple(ROLE_HEADER, role));
    headers.append(py::make_tuple(VERSION_HEADER, py::bool_(version) ? py::object(version) : py::str(PLACEHOLDER)));
    bool greets = role.equal(py::str(TRAINER)) || role.equal(py::str(SIMULATOR));
    py::object connect = py::module_::import("websockets.asyncio.client").attr("connect");
    py::object unreachable = errtaxon("ServerUnreachableError");

    for (int i = 0; i < DIAL_ATTEMPTS; ++i) {
        py::object ws, failure;
        bool rejected = false;
        try {
            check_dial_url(self.attr("url"));
            ws = co_await connect(self.attr("url"), **connect_options(self.attr("url"), headers, timeout));
        } catch (py::error_already_set &e) {
            if (e.matches(rejection_errors())) {
                rejected = true;
                py::object response = pycall::attr_or(e.value(), "response", py::none());
                if (!response.is_none()) {
                    py::object status = pycall::attr_or(response, "status_code", py::str("?"));
                    if (PyLong_Check(status.ptr()) && status.cast<long>() == UNAUTHORIZED) {
                        // The refusal carries its status: whoever opens connections through this
                        // dial (the communicator) tells by it that trying again is pointless.
                        py::object refusal = errtaxon("InvalidApiKeyError")(
                            "the service refused the API key (HTTP 401); check that the key was copied whole");
                        refusal.attr("status") = status;
                        pc::raise_object(refusal);
                    }
                    last_status = text(status);
                }
            } else if (e.matches(errtaxon("VelmoranError")) || !pycall::is_ordinary(e)) {
                throw;
            } else {
                failure = e.value();
            }
        }
        if (failure) {
            pc::raise_in_context(unreachable("cannot connect to " + shown(self.attr("url")) + ": " +
                                             describe_failure(failure, velmoran::keymask::api_key_of(self))),
                                 failure);
        }
        if (rejected) {
            ++rejections;
            continue;
        }
        self.attr("ws") = ws;
        if (!greets) {
            co_return self.attr("url");
        }

        // The greeting, on every attempt that opened: a denied client never gets in without one,
        // and a trainer always learns its limits.
        py::object reply, greeting_failure;
        try {
            co_await self.attr("send_control")(HELLO);
            py::list expect;
            expect.append(ACCEPTED);
            expect.append(REDIRECT);
            expect.append(DENIED);
            reply = co_await self.attr("receive_control")(expect, timeout);
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
            greeting_failure = e.value();
        }
        const std::string problem = greeting_problem(reply, greeting_failure, timeout, velmoran::keymask::api_key_of(self));
        if (!problem.empty()) {
            co_await close_quietly(self);  // a connection that failed the greeting is not kept
            py::object error = unreachable("the service at " + shown(self.attr("url")) + " did not complete the greeting: " + problem);
            if (greeting_failure) {
                pc::raise_in_context(error, greeting_failure);
            }
            pc::raise_object(error);
        }

        py::object kind = reply[py::int_(0)], data = reply[py::int_(1)];
        if (kind.equal(py::str(REDIRECT))) {
            py::object target = data[ENDPOINT];
            if (!endpoint_allowed(origin, target)) {
                co_await close_quietly(self);
                pc::raise_object(errtaxon("GlobalRedirectionError")(
                    "refused the service's redirect to " + shown(target) + ": it is not the service's own host (" +
                    split(py::str(origin)).host + "), so the API key must not go there"));
            }
            co_await self.attr("close")(REDIRECT_CODE, REDIRECT_REASON);
            self.attr("url") = target;
            ++redirects;
            continue;
        }
        if (kind.equal(py::str(ACCEPTED))) {
            py::object endpoint = data[ENDPOINT];
            if (endpoint_allowed(origin, endpoint)) {
                self.attr("url") = endpoint;
            } else {
                py::module_::import("velmoran._internal.consolio")
                    .attr("warn_news")("Ignored the endpoint " + shown(endpoint) + " named by the service: it is not the "
                                       "service's own host; keeping " + shown(self.attr("url")));
            }
            if (role.equal(py::str(TRAINER))) {
                py::object limits_failure;
                try {
                    py::dict keys = self.attr("role_keys");
                    keys[MAX_WORKERS] = pycall::to_int(data[MAX_WORKERS]);
                    keys[MAX_ENV_RUNNERS] = pycall::to_int(data[MAX_ENV_RUNNERS]);
                } catch (py::error_already_set &e) {
                    if (!pycall::is_ordinary(e)) {
                        throw;
                    }
                    limits_failure = e.value();
                }
                if (limits_failure) {
                    co_await close_quietly(self);
                    pc::raise_in_context(unreachable("the service accepted the trainer without valid limits (" +
                                                     describe(limits_failure) + ")"),
                                         limits_failure);
                }
            }
            self.attr("handshake") = py::make_tuple(kind, data);
            co_return self.attr("url");
        }
        ++denials;
        py::object reason = data.attr("get")(REASON, DEFAULT_REASON);
        if (py::bool_(reason)) {
            last_reason = reason;
        }
        py::module_::import("velmoran._internal.consolio").attr("bad_news")(std::string(DENIAL_PREFIX) + pycall::peer_text(reason));
        co_await close_quietly(self);  // a denied connection is closed before the next attempt
    }

    if (redirects > 0) {
        pc::raise_object(errtaxon("GlobalRedirectionError")(
            "gave up after " + std::to_string(redirects) + " redirect(s) without reaching an accepting endpoint (last: " +
            shown(self.attr("url")) + "); check the service URL"));
    }
    if (rejections > 0) {
        pc::raise_object(errtaxon("InvalidApiKeyError")(
            "the service refused the connection " + std::to_string(rejections) + " time(s)" +
            (last_status.empty() ? std::string() : " (HTTP " + last_status + ")") + "; check that the API key is valid"));
    }
    if (denials > 0) {
        pc::raise_object(errtaxon("VelmoranAuthError")("the service denied the connection " + std::to_string(denials) +
                                                       " time(s): " + (last_reason.is_none() ? std::string(PLACEHOLDER) : pycall::peer_text(last_reason))));
    }
    pc::raise_object(errtaxon("ServerReachFailedError")("no connection attempt was made (" + std::to_string(DIAL_ATTEMPTS) + " attempts)"));
}

// --- promote -------------------------------------------------------------------------------

coro promote(py::object self, py::object role, py::object payload, py::object required_keys, py::object timeout) {
    self.attr("role") = role;
    co_await self.attr("send_control")(role, py::arg("payload") = payload);
    if (required_keys.is_none() || !py::bool_(required_keys)) {
        co_return py::none();
    }
    py::list expect;
    expect.append(role);
    py::object reply;
    bool timed_out = false;
    try {
        reply = co_await self.attr("receive_control")(expect, timeout);
    } catch (py::error_already_set &e) {
        if (!pycall::is_timeout(e)) {
            throw;
        }
        timed_out = true;
    }
    const std::string r = text(role);
    if (timed_out) {
        const std::string suffix = text(timeout) + " s";
        py::dict report;
        report[LEVEL] = "error";
        report[CATEGORY] = "registration_timeout";
        report[MESSAGE] = "registration as " + r + " got no reply within " + suffix;
        co_await self.attr("send_control")(REPORT, py::arg("payload") = report);
        if (r == TRAINER) {
            pc::raise_object(errtaxon("TrainerSessionOpenError")("the service did not answer the trainer registration in time"));
        }
        pc::raise_object(errtaxon("ServerReachFailedError")(r + ": no reply to the " + r + " registration within " + suffix));
    }
    if (reply.is_none()) {
        pc::raise(PyExc_ConnectionError, "the connection was closed before the service answered the registration as " + r);
    }
    py::object data = reply[py::int_(1)];
    if (!py::isinstance<py::dict>(data)) {
        pc::raise(PyExc_ValueError, "the service answered the registration as " + r + " without data");
    }
    py::list missing;
    for (auto key : required_keys) {
        if (!data.contains(key)) {
            missing.append(key);
        }
    }
    if (py::len(missing) > 0) {
        py::object said = data.attr("get")(REASON);
        py::dict report;
        report[LEVEL] = "error";
        report[CATEGORY] = "registration_incomplete";
        report[MESSAGE] = "registration as " + r + ": the reply lacks " + text(py::repr(missing));
        co_await self.attr("send_control")(REPORT, py::arg("payload") = report);
        pc::raise(PyExc_RuntimeError, "registration as " + r + " failed: the reply lacks " + text(py::repr(missing)) +
                                          (said.is_none() ? std::string() : "; the service said: " + text(said)));
    }
    py::dict keys = self.attr("role_keys");
    for (auto key : required_keys) {
        keys[key] = data[key];
    }
    co_return py::none();
}

}  // namespace

PYBIND11_MODULE(ctrlsock, m) {
    velmoran::aio::bind(m);
    velmoran::callable::bind(m);
    m.doc() = "The control channel: RemoteControl dials the service and carries JSON control messages.";

    // Imported with the module: the codec's time-outs, the error boundary, console and errors.
    py::object timeouts = py::module_::import("velmoran._internal.wirepack").attr("Timeouts");
    py::object remote_handler = py::module_::import("velmoran._internal.faultgate").attr("RemoteHandler");
    py::module_::import("velmoran._internal.consolio");
    py::object unreachable = errtaxon("ServerUnreachableError");
    py::object reach_failed = errtaxon("ServerReachFailedError");
    auto guarded = [&](py::object fn, py::object cls, const char *message) {
        return remote_handler(py::arg("exc_cls") = cls, py::arg("message") = message)(fn);
    };

    py::object none = py::none();
    pc::builder c(kModule, "RemoteControl");
    c.doc("The control connection to the service: dial with the API key and role, greeting, registration, "
          "JSON control messages both ways, pushed variable updates.");
    c.method("__init__", py::cpp_function(&init, py::arg("self"), py::arg("api_key")), false, "", {.kwargs = "options"});
    c.method("__repr__", py::cpp_function(&repr, py::arg("self")));
    c.attr("dial", guarded(c.function("dial",
                                      py::cpp_function(&dial, py::arg("self"), py::arg("url"), py::arg("role"),
                                                       py::arg("version") = "", py::kw_only(),
                                                       py::arg("timeout") = timeouts.attr("DIAL")),
                                      true, "Opens the connection, passes the greeting and returns the URL it ended with."),
                           unreachable, MSG_DIAL));
    c.attr("promote", guarded(c.function("promote",
                                         py::cpp_function(&promote, py::arg("self"), py::arg("role"), py::kw_only(),
                                                          py::arg("payload") = none, py::arg("required_keys") = none,
                                                          py::arg("timeout") = timeouts.attr("PROMOTE")),
                                         true, "Registers the connection in a role and keeps the required keys of the reply."),
                              reach_failed, MSG_PROMOTE));
    c.method("send_control",
             py::cpp_function(&send_control, py::arg("self"), py::arg("kind"), py::pos_only(), py::kw_only(),
                              py::arg("payload") = none, py::arg("data") = none, py::arg("level") = none,
                              py::arg("category") = none, py::arg("message") = none),
             true, "Sends one control message: {type: kind, payload entries..., data, level, category, message}.");
    c.method("receive_control",
             py::cpp_function(&receive_control, py::arg("self"), py::arg("expect") = none, py::arg("timeout") = none), true,
             "The (kind, data) of the next control message of an expected kind; None when the connection ends normally.");
    c.method("push_update_async", py::cpp_function(&push_update_async, py::arg("self"), py::kw_only(), py::arg("updates")), true);
    c.attr("push_update", guarded(c.function("push_update",
                                             py::cpp_function(&push_update, py::arg("self"), py::kw_only(), py::arg("updates")), false,
                                             "Schedules one variable update on the connection's loop and returns at once."),
                                  reach_failed, MSG_PUSH));
    c.method("close",
             py::cpp_function(&close_connection, py::arg("self"), py::arg("close_code") = CLOSE_CODE, py::arg("close_reason") = CLOSE_REASON), true);
    c.property("closed", py::cpp_function(&closed, py::arg("self")));
    c.property("opened", py::cpp_function(&opened, py::arg("self")));
    c.method("__aenter__", py::cpp_function(&aenter, py::arg("self")), true);
    c.method("__aexit__", py::cpp_function(&aexit, py::arg("self")), true, "", {.args = "exc"});
    m.attr("RemoteControl") = c.build();

    // Where a redirect or an accepted endpoint may take the connection (for the tests).
    m.def("_endpoint_allowed", [](const std::string &origin, py::object target) { return endpoint_allowed(origin, target); },
          py::arg("origin"), py::arg("target"));
}
