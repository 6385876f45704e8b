// The node singleton and its start-up: `instance`, the constructor, the control connection's
// opener, the loop thread's body, and the read-only views of the connection.
#include "node.hpp"

#include <velmoran/wsstate.hpp>

#include <stdexcept>

namespace velmoran::nodecore {

namespace {

using namespace pybind11::literals;

constexpr const char *kTrainerGrantError =
    "The service registered this trainer without a trainer id or without workers (trainer_limit must be above 0); "
    "check the API key's plan with the service.";
constexpr const char *kSimulatorGrantError =
    "The service registered this simulator without a simulator_limit; check the API key's plan with the service.";

// Bound of closing a connection whose opening failed half-way.
constexpr double kAbandonCloseTimeout = 2.0;

py::object resolve_node(const py::object &ref) {
    py::object node = ref();
    if (node.is_none()) {
        throw std::runtime_error("the velmoran node this connection belonged to no longer exists");
    }
    return node;
}

py::object limit_default() { return py::int_(kDefaultLimit); }

bool limit_missing_or_not_positive(const py::object &limit) {
    if (limit.is_none()) {
        return true;
    }
    int r = PyObject_RichCompareBool(limit.ptr(), py::int_(0).ptr(), Py_LE);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

bool trainer_granted(const py::object &keys) {
    return !limit_missing_or_not_positive(keys["trainer_limit"]) && !py::object(keys["trainer_id"]).is_none();
}

bool simulator_granted(const py::object &keys) { return !py::object(keys["simulator_limit"]).is_none(); }

// What the registration in a role names (the node's id in it, none on a first start) and needs
// in the reply: the id, the limit and what the role's session reads. A first grant is checked.
struct registration {
    const char *role;
    const char *id_key;
    const char *required[3];
    bool (*granted)(const py::object &keys);
    const char *refusal;
};

const registration kRegistrations[] = {
    {kTrainerRole, "trainer_id", {"trainer_id", "trainer_limit", "limit"}, &trainer_granted, kTrainerGrantError},
    {kSimulatorRole, "simulator_id", {"simulator_id", "simulator_limit", "runner_limit"}, &simulator_granted,
     kSimulatorGrantError},
};

// Registers a freshly dialled control in the node's role. Runs inside the opener.
coro promote_in_role(py::object node, py::object control) {
    py::object role = node.attr("role");
    for (const registration &r : kRegistrations) {
        if (!is_text(role, r.role)) {
            continue;
        }
        py::object known = pycall::attr_or(node, r.id_key, py::none());
        py::dict payload;
        payload[r.id_key] = known;
        py::list required;
        for (const char *key : r.required) {
            required.append(key);
        }
        co_await control.attr("promote")(r.role, "payload"_a = payload, "required_keys"_a = required);
        if (!truthy(known) && !r.granted(control.attr("role_keys"))) {
            throw std::runtime_error(r.refusal);
        }
        break;
    }
    co_return py::none();
}

// The communicator's opener: a new RemoteControl, dialled and registered in the node's role.
coro create_control(py::object node_ref, py::object api_key) {
    py::object node = resolve_node(node_ref);
    py::object control = import_attr("velmoran._internal.ctrlsock", "RemoteControl")(api_key);
    std::exception_ptr failure;
    try {
        py::object url = co_await control.attr("dial")(node.attr("url"), "role"_a = node.attr("role"),
                                                       "version"_a = node.attr("version"));
        if (!url.is_none()) {
            node.attr("url") = url;
        }
        co_await promote_in_role(node, control);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The communicator drops a failed opening; close what this one opened so that no
        // socket stays behind. Closing is bounded and its own failure is not the news; a
        // cancellation meanwhile is, and passes (the communicator would retry the failure).
        try {
            co_await asyncio().attr("wait_for")(control.attr("close")(), kAbandonCloseTimeout);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) {
                throw;
            }
        }
        std::rethrow_exception(failure);
    }
    co_return control;
}

py::object make_opener(const py::object &node, const py::object &api_key) {
    // A weak reference: the communicator keeps the opener, and the node keeps the communicator.
    py::object ref = py::module_::import("weakref").attr("ref")(node);
    py::cpp_function impl([ref, api_key]() { return create_control(ref, api_key); });
    return cb::native_function(std::move(impl), {.name = "create_control",
                                                 .qualname = "RemoteNode.__init__.<locals>.create_control",
                                                 .module = kModule,
                                                 .is_async = true,
                                                 .doc = "Dial and register a new control connection."});
}

// A failed start: the node is stopped (nothing else was started on its behalf, so the package
// shutdown is not asked for) and the caller receives the converted error.
[[noreturn]] void fail_start(py::object self, py::error_already_set &e) {
    bool ordinary = is_ordinary(e);
    py::object original = e.value();
    self.attr("shutdown")("hook"_a = false);
    if (!ordinary) {
        throw e;
    }
    // create_exception prints the error line of an ordinary error; a RemoteException (the dial's
    // or the registration's own) was converted unprinted, so its line is printed here: a failed
    // start always says why, once.
    if (py::isinstance(original, import_attr("velmoran._internal.errtaxon", "RemoteException"))) {
        try {
            import_attr("velmoran._internal.consolio", "bad_news")(
                "[velmoran] " + std::string(py::str(original.attr("title"))) + ": " +
                std::string(py::str(original.attr("help_text"))));
        } catch (py::error_already_set &printing) {
            if (!is_ordinary(printing)) {
                throw;
            }
        }
    }
    py::object converted = import_attr("velmoran._internal.faultgate", "create_exception")(original);
    raise_in_context(converted, original);
}

void node_init(py::object self, py::object api_key, py::object role, py::object version, py::object is_simulator) {
    py::object cls = node_class();
    py::module_ threading = py::module_::import("threading");

    py::object refused = cls.attr("_WS_REFUSED");
    if (!refused.is_none()) {
        pycall::raise(import_attr("velmoran._internal.errtaxon", "VelmoranConfigError"), py::str(refused));
    }
    self.attr("url") = cls.attr("WS");
    self.attr("role") = role;
    self.attr("version") = version;
    self.attr("handlers") = py::dict();
    self.attr("var_specs") = py::dict();
    self.attr("var_values") = py::dict();
    self.attr("tasks") = py::dict();
    self.attr("is_simulator") = is_simulator;
    self.attr("banner") = import_attr("velmoran._internal.consolio", "BannerDisplay")(role);
    self.attr("api_key") = api_key;
    self.attr("control") = py::none();
    self.attr("listener") = py::none();
    self.attr("session_future") = py::none();

    py::object loop = pycall::new_event_loop();
    self.attr("loop") = loop;
    py::object thread =
        threading.attr("Thread")("target"_a = self.attr("_run_loop"), "name"_a = kThreadName, "daemon"_a = true);
    self.attr("thread") = thread;
    thread.attr("start")();

    py::object opener = make_opener(self, api_key);
    try {
        py::object communicator = import_attr("velmoran._internal.linkretry", "Communicator")(
            "name"_a = role, "opener"_a = opener, "policy"_a = py::none(), "loop"_a = loop);
        self.attr("communicator") = communicator;
        py::object future =
            asyncio().attr("run_coroutine_threadsafe")(communicator.attr("open")(), loop);
        try {
            future.attr("result")(kStartTimeout);
        } catch (py::error_already_set &e) {
            if (pycall::is_timeout(e)) {
                // The bare time-out says nothing; say what did not happen in time.
                PyErr_SetString(PyExc_TimeoutError,
                                ("the service did not accept and register the control connection within " +
                                 std::to_string(static_cast<int>(kStartTimeout)) + " s")
                                    .c_str());
                throw py::error_already_set();
            }
            throw;
        }

        py::object control = communicator.attr("transport");
        self.attr("control") = control;
        py::object keys = self.attr("role_keys");
        self.attr("trainer_id") = keys.attr("get")("trainer_id");
        self.attr("simulator_id") = keys.attr("get")("simulator_id");
        self.attr("simulator_limit") = keys.attr("get")("simulator_limit", limit_default());
        self.attr("trainer_limit") = keys.attr("get")("trainer_limit", limit_default());
        self.attr("logger") = import_attr("velmoran._internal.remotelog", "RemoteLogger")(control);

        py::dict handlers = self.attr("handlers");
        for (auto item : py::dict(cls.attr("_builtin_handlers"))) {
            handlers[item.first] = item.second.attr("__get__")(self, cls);
        }
        py::dict heartbeat;
        heartbeat[kKindHeartbeat] = self.attr("_on_heartbeat");
        self.attr("register_handlers")(heartbeat);
        py::dict log;
        log[kKindLog] = self.attr("_on_log");
        self.attr("register_handlers")(log);
        self.attr("start_listener")();
        py::module_::import("atexit").attr("register")(self.attr("shutdown"));
    } catch (py::error_already_set &e) {
        fail_start(self, e);
    }
}

py::object node_instance(py::object cls, py::object api_key, py::object role, py::object version,
                         py::object is_simulator) {
    velmoran::py_lock_guard guard(cls.attr("_lock"));
    py::object current = pycall::attr_or(cls, "_instance", py::none());
    // A node whose shutdown has begun (on another thread, still under way) is not handed out:
    // the caller gets a new node, and the old one's shutdown leaves the new one in the slot.
    if (current.is_none() || truthy(pycall::attr_or(current, "closed", py::bool_(false)))) {
        if (api_key.is_none()) {
            py::object error = import_attr("velmoran._internal.errtaxon", "NoApiKeyError")();
            raise_object(error);
        }
        py::object node = cls(api_key, "role"_a = role, "version"_a = version, "is_simulator"_a = is_simulator);
        py::setattr(cls, "_instance", node);
    }
    return cls.attr("_instance");
}

// Gathers the loop's unfinished tasks after cancelling them, then closes the loop.
void finish_loop(const py::object &loop) {
    py::handle aio = asyncio();
    py::list pending;
    for (py::handle task : aio.attr("all_tasks")(loop)) {
        if (!truthy(task.attr("done")())) {
            pending.append(task);
        }
    }
    for (py::handle task : pending) {
        task.attr("cancel")();
    }
    if (py::len(pending) > 0) {
        loop.attr("run_until_complete")(aio.attr("gather")(*pending, "return_exceptions"_a = true));
    }
    loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
    loop.attr("close")();
}

void node_run_loop(py::object self) {
    py::object loop = self.attr("loop");
    asyncio().attr("set_event_loop")(loop);
    try {
        loop.attr("run_forever")();
    } catch (py::error_already_set &) {
        try {
            finish_loop(loop);
        } catch (py::error_already_set &cleanup) {
            cleanup.discard_as_unraisable("cleaning up the velmoran node's event loop");
        }
        throw;
    }
    finish_loop(loop);
}

py::object node_ws(py::object self) {
    py::object control = attr_or_none(self, "control");
    if (control.is_none()) {
        return py::none();
    }
    try {
        return control.attr("ws");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) {
            throw;
        }
        return py::none();
    }
}

py::object node_role_keys(py::object self) {
    py::object control = attr_or_none(self, "control");
    if (control.is_none()) {
        return py::dict();
    }
    try {
        return control.attr("role_keys");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) {
            throw;
        }
        return py::dict();
    }
}

// True while the listener runs on an open control connection: a trainer can ask whether the
// service still hears it.
bool node_connected(py::object self) {
    if (truthy(pycall::attr_or(self, "closed", py::bool_(false)))) {
        return false;
    }
    py::object listener = attr_or_none(self, "listener");
    if (listener.is_none() || truthy(listener.attr("done")())) {
        return false;
    }
    py::object ws = node_ws(self);
    return !ws.is_none() && !velmoran::wsstate::reports_closed(ws);
}

}  // namespace

void add_startup(class_builder &b) {
    py::object builtins = py::module_::import("builtins");

    py::object instance = b.function(
        py::cpp_function(&node_instance, py::arg("cls"), py::arg("api_key") = py::none(), py::kw_only(),
                         py::arg("role") = kTrainerRole, py::arg("version") = "", py::arg("is_simulator") = false),
        "instance",
        false,
        "Return the process's node, creating and connecting it on the first call (which needs the API key).");
    b.ns["instance"] = builtins.attr("classmethod")(instance);

    b.method(py::cpp_function(&node_init, py::arg("self"), py::arg("api_key"), py::arg("role"), py::arg("version"),
                              py::kw_only(), py::arg("is_simulator") = false),
             "__init__");
    b.method(py::cpp_function(&node_run_loop, py::arg("self")), "_run_loop");
    b.property(py::cpp_function(&node_ws, py::arg("self")), "ws", "The control connection's websocket, or None.");
    b.property(py::cpp_function(&node_role_keys, py::arg("self")), "role_keys",
               "The values the service granted to the control connection (a new empty dict when there are none).");
    b.property(py::cpp_function([](py::object self) { return self.attr("url"); }, py::arg("self")), "ws_url",
               "The service address the node dials (the address of its last successful dial).");
    b.property(py::cpp_function(&node_connected, py::arg("self")), "connected",
               "True while the node listens on an open control connection.");
    b.method(py::cpp_function([](py::object self) { return self; }, py::arg("self")), "__enter__");
    b.method(py::cpp_function([](py::object self, py::args) { self.attr("shutdown")(); }, py::arg("self")), "__exit__", false,
             nullptr, nullptr, "", {.args = "exc_info"});
}

}  // namespace velmoran::nodecore
