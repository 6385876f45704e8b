// The package-wide stop: one ShutdownManager per process that stops the node and the
// environment pool and removes the framework patches, at most once per manager.
//
// At load this module needs nothing of the package. Everything it stops or undoes is looked up
// when the shutdown runs, and only in modules that are already loaded: a module that was never
// imported holds no singleton and installed no patch, so there is nothing to undo in it (and
// nothing gets imported while the interpreter exits).
#include <velmoran/callable.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pylock.hpp>

#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
using velmoran::py_lock_guard;

namespace {

constexpr const char *kModule = "velmoran._internal.stopmgr";

// The one option passed to both singletons' shutdown: the only name both methods share.
constexpr double kSingletonTimeout = 3.0;

constexpr const char *kClosingLine = "velmoran has shut down.";
constexpr const char *kClosingLineWithErrors = "velmoran has shut down, with the errors shown above.";

struct singleton_target {
    const char *module;
    const char *cls;
    const char *warning;
};

// The pool goes first: its gym workers stop stepping before the node's control connection
// closes.
constexpr singleton_target kSingletons[] = {
    {"velmoran._internal.learner.poolkeep", "RemoteEnvPool",
     "The environment pool did not shut down cleanly; the shutdown goes on."},
    {"velmoran._internal.nodecore", "RemoteNode", "The velmoran node did not shut down cleanly; the shutdown goes on."},
};

struct patch_target {
    const char *module;
    const char *detach;
    const char *flag;  // availability flag of bootstart, or nullptr: always looked at
    const char *what;
};

constexpr patch_target kPatches[] = {
    {"velmoran._internal.learner.rllibhook", "detach_velmoran_rllib", "_RAY_AVAILABLE", "RLlib"},
    {"velmoran._internal.learner.sb3hook", "detach_velmoran_sb3", "_SB3_AVAILABLE", "Stable-Baselines3"},
    {"velmoran._internal.learner.gymhook", "detach_velmoran_gym", nullptr, "gymnasium"},
};

// What a start leaves behind besides the singletons and the patches: the start function's
// guard and the session objects bound to the node that was stopped. Forgetting them lets a
// later init_velmoran start again for real instead of answering True with nothing running.
struct start_state {
    const char *module;
    const char *owner;  // a class of the module, or nullptr: the module itself
    const char *name;
    bool value_is_false;  // false: the slot becomes none
};

constexpr start_state kStartState[] = {
    {"velmoran._internal.learner.trainsession", "Trainer", "_instance", false},
    {"velmoran._internal.environment.simsession", "Simulator", "_instance", false},
    {"velmoran._internal.bootstart", nullptr, "_started_with", false},
    {"velmoran._internal.bootstart", nullptr, "_initialized", true},
};

// The module object when it is loaded, else none.
py::object loaded_module(const char *name) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(name)) {
        return modules[name];
    }
    return py::none();
}

using velmoran::pycall::is_ordinary;

std::string error_text(const py::error_already_set &e) {
    try {
        py::object value = e.value();
        if (py::hasattr(value, "message") && !py::getattr(value, "message").is_none()) {
            return py::str(value.attr("message"));
        }
        std::string text = py::str(value);
        return text.empty() ? std::string(py::str(e.type().attr("__name__"))) : text;
    } catch (py::error_already_set &) {
        return "unprintable error";
    }
}

py::object printer(const char *name) {
    try {
        return py::module_::import("velmoran._internal.consolio").attr(name);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            throw;
        }
        // The console module is missing or broken: the shutdown still has to run and say so.
        return py::module_::import("builtins").attr("print");
    }
}

// ---- _SingletonMeta ----

py::object meta_call(py::object cls, py::args args, py::kwargs kwargs) {
    if (velmoran::pycall::attr_or(cls, "_instance", py::none()).is_none()) {
        py_lock_guard guard(cls.attr("_lock"));
        if (velmoran::pycall::attr_or(cls, "_instance", py::none()).is_none()) {
            py::object type = py::module_::import("builtins").attr("type");
            py::object obj = type.attr("__call__")(cls, *args, **kwargs);
            py::setattr(cls, "_instance", obj);
        }
    }
    return cls.attr("_instance");
}

// ---- ShutdownManager ----

void mgr_init(py::object self) {
    py::module_ threading = py::module_::import("threading");
    self.attr("_request_lock") = threading.attr("RLock")();
    self.attr("_requested") = false;
    self.attr("_locked") = false;
}

void mgr_drop_singleton(py::object self) {
    py::object cls = velmoran::pycall::module(kModule).attr("ShutdownManager");
    {
        py_lock_guard guard(velmoran::pycall::module(kModule).attr("_SingletonMeta").attr("_lock"));
        if (velmoran::pycall::attr_or(cls, "_instance", py::none()).is(self)) {
            py::setattr(cls, "_instance", py::none());
        }
    }
    py::handle m = velmoran::pycall::module(kModule);
    py_lock_guard guard(m.attr("_mgr_lock"));
    if (py::object(m.attr("_mgr")).is(self)) {
        m.attr("_mgr") = py::none();
    }
}

void stop_singletons(const py::object &warn) {
    py::dict options;
    options["timeout"] = kSingletonTimeout;
    for (const singleton_target &t : kSingletons) {
        bool stopped = velmoran::pycall::best_effort([&] {
            py::object module = loaded_module(t.module);
            if (module.is_none()) {
                return;
            }
            py::object inst = velmoran::pycall::attr_or(module.attr(t.cls), "_instance", py::none());
            if (!inst.is_none() && py::hasattr(inst, "shutdown")) {
                inst.attr("shutdown")(**options);
            }
        });
        if (!stopped) {
            warn(t.warning);
        }
    }
}

// True when bootstart is not loaded or has not probed the framework yet (nothing tells us the
// framework is absent), or its flag is set. The flag is read without probing: a shutdown never
// imports a framework.
bool framework_may_be_patched(const char *flag) {
    if (flag == nullptr) {
        return true;
    }
    py::object bootstart = loaded_module("velmoran._internal.bootstart");
    if (bootstart.is_none()) {
        return true;
    }
    py::dict names = bootstart.attr("__dict__");
    return !names.contains(flag) || py::bool_(names[flag]);
}

void mgr_do_shutdown(py::object self) {
    py::object good = printer("good_news");
    py::object warn = printer("warn_news");

    stop_singletons(warn);

    // Every removal runs even when an earlier one failed, so one broken framework does not
    // leave the others patched; the first failure is raised once all steps have run.
    std::optional<py::error_already_set> first_error;
    for (const patch_target &p : kPatches) {
        try {
            if (!framework_may_be_patched(p.flag)) {
                continue;
            }
            py::object module = loaded_module(p.module);
            if (module.is_none()) {
                continue;  // never loaded: nothing was patched
            }
            module.attr(p.detach)();
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) {
                throw;
            }
            warn(std::string("Removing the ") + p.what + " patches failed: " + error_text(e));
            if (!first_error) {
                first_error = e;
            }
        }
    }

    for (const start_state &st : kStartState) {
        velmoran::pycall::best_effort([&] {
            py::object module = loaded_module(st.module);
            if (module.is_none()) {
                return;
            }
            py::object owner = st.owner == nullptr ? module : py::object(module.attr(st.owner));
            py::setattr(owner, st.name, st.value_is_false ? py::object(py::bool_(false)) : py::object(py::none()));
        });
    }

    if (first_error) {
        warn(kClosingLineWithErrors);
        throw *first_error;
    }
    good(kClosingLine);
}

void mgr_request(py::object self) {
    if (py::bool_(self.attr("_locked"))) {
        return;
    }
    if (py::bool_(self.attr("_requested"))) {
        return;
    }
    {
        py_lock_guard guard(self.attr("_request_lock"));
        if (py::bool_(self.attr("_requested"))) {
            return;
        }
        self.attr("_requested") = true;
    }
    try {
        self.attr("_do_shutdown")();
    } catch (py::error_already_set &) {
        self.attr("_drop_singleton")();
        throw;
    }
    self.attr("_drop_singleton")();
}

// ---- module functions ----

py::object get_shutdown_manager() {
    py::handle m = velmoran::pycall::module(kModule);
    py::object mgr = m.attr("_mgr");
    if (!mgr.is_none() && py::isinstance(mgr, m.attr("ShutdownManager"))) {
        return mgr;
    }
    return py::none();
}

void shutdown_velmoran() {
    py::object mgr = get_shutdown_manager();
    if (!mgr.is_none()) {
        mgr.attr("request")();
    }
}

py::object ensure_shutdown_manager() {
    py::handle m = velmoran::pycall::module(kModule);
    if (m.attr("_mgr").is_none()) {
        py_lock_guard guard(m.attr("_mgr_lock"));
        if (m.attr("_mgr").is_none()) {
            m.attr("_mgr") = m.attr("ShutdownManager")();
        }
    }
    return m.attr("_mgr");
}

void set_locked(bool locked) { ensure_shutdown_manager().attr("_locked") = locked; }

// ---- a process forked from a running velmoran ----

// The singletons whose threads, connections and exit hooks belong to the process they started in.
constexpr singleton_target kForkedSingletons[] = {
    {"velmoran._internal.nodecore", "RemoteNode", nullptr},
    {"velmoran._internal.learner.trainsession", "Trainer", nullptr},
    {"velmoran._internal.environment.simsession", "Simulator", nullptr},
    {"velmoran._internal.learner.poolkeep", "RemoteEnvPool", nullptr},
};

// Runs in the child of every fork (gymnasium's AsyncVectorEnv and multiprocessing fork by default
// on Linux). The child has none of the parent's threads, and its copies of the parent's sockets
// and locks are not its own to use: it forgets velmoran's singletons and exit hooks (their
// objects are kept, not closed, so that nothing is sent on the parent's connections) and gets
// fresh locks, so that nothing in it waits on a thread or a lock holder that does not exist there.
void after_fork_in_child() {
    py::handle m = velmoran::pycall::module(kModule);
    py::module_ threading = py::module_::import("threading");
    py::object atexit = py::module_::import("atexit");
    py::list leftovers = m.attr("_FORKED_LEFTOVERS");
    for (const singleton_target &t : kForkedSingletons) {
        velmoran::pycall::best_effort([&] {
            py::object module = loaded_module(t.module);
            if (module.is_none()) {
                return;
            }
            py::object cls = module.attr(t.cls);
            py::object inst = velmoran::pycall::attr_or(cls, "_instance", py::none());
            if (!inst.is_none()) {
                leftovers.append(inst);
                velmoran::pycall::best_effort([&] { atexit.attr("unregister")(inst.attr("shutdown")); });
                py::setattr(cls, "_instance", py::none());
            }
        });
    }
    velmoran::pycall::best_effort([&] {
        py::object nodecore = loaded_module("velmoran._internal.nodecore");
        if (!nodecore.is_none()) {
            nodecore.attr("RemoteNode").attr("_lock") = threading.attr("RLock")();
        }
    });
    // Module-level exit hooks that would reach the parent's pool or sessions.
    for (const auto &[module_name, hook] : {std::pair{"velmoran._internal.learner.poolkeep", "_shutdown_current_pool"},
                                            std::pair{"velmoran._internal.learner.rllibhook", "_release_sessions"}}) {
        velmoran::pycall::best_effort([&] {
            py::object module = loaded_module(module_name);
            if (!module.is_none()) {
                atexit.attr("unregister")(module.attr(hook));
            }
        });
    }
    velmoran::pycall::best_effort([&] {
        py::object bootstart = loaded_module("velmoran._internal.bootstart");
        if (!bootstart.is_none()) {
            bootstart.attr("_init_lock") = threading.attr("Lock")();
        }
    });
    if (!m.attr("_mgr").is_none()) {
        leftovers.append(m.attr("_mgr"));
    }
    m.attr("_mgr") = py::none();
    m.attr("_mgr_lock") = threading.attr("Lock")();
    m.attr("_SingletonMeta").attr("_lock") = threading.attr("Lock")();
    m.attr("_SingletonMeta").attr("_instance") = py::none();
    py::setattr(m.attr("ShutdownManager"), "_instance", py::none());
}

}  // namespace

PYBIND11_MODULE(stopmgr, m) {
    velmoran::callable::bind(m);
    py::module_ threading = py::module_::import("threading");
    py::object type = py::module_::import("builtins").attr("type");

    pc::builder meta(kModule, "_SingletonMeta");
    meta.doc("Metaclass that makes every class created with it a process-wide singleton.")
        .attr("_lock", threading.attr("Lock")())
        .attr("_instance", py::none())
        .method("__call__", py::cpp_function(&meta_call, py::arg("cls")));
    m.attr("_SingletonMeta") = meta.build(py::make_tuple(type));

    m.attr("_mgr_lock") = threading.attr("Lock")();
    m.attr("_mgr") = py::none();

    pc::builder mgr(kModule, "ShutdownManager");
    mgr.doc("The process's one package-wide stop: runs the package shutdown at most once per manager; "
            "while locked, requests are ignored.")
        .method("__init__", py::cpp_function(&mgr_init, py::arg("self")))
        .method("request", py::cpp_function(&mgr_request, py::arg("self")))
        .method("_drop_singleton", py::cpp_function(&mgr_drop_singleton, py::arg("self")))
        .method("_do_shutdown", py::cpp_function(&mgr_do_shutdown, py::arg("self")));
    m.attr("ShutdownManager") = mgr.build_with(m.attr("_SingletonMeta"), py::tuple());

    m.def("shutdown_velmoran", &shutdown_velmoran,
          "Ask the process's shutdown manager, if there is one, for the package-wide shutdown.");
    m.def("ensure_shutdown_manager", &ensure_shutdown_manager,
          "Return the process's shutdown manager, creating it when there is none.");
    m.def("get_shutdown_manager", &get_shutdown_manager, "Return the process's shutdown manager, or None.");
    m.def("lock_shutdown_manager", [] { set_locked(true); }, "Make the shutdown manager ignore requests.");
    m.def("unlock_shutdown_manager", [] { set_locked(false); }, "Make the shutdown manager accept requests again.");

    // What a forked child forgot of its parent's velmoran, kept so that nothing of it is closed.
    m.attr("_FORKED_LEFTOVERS") = py::list();
    m.def("_after_fork_in_child", &after_fork_in_child,
          "Forget the parent's velmoran in a forked child: singletons, exit hooks and locks.");
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = m.attr("_after_fork_in_child"));

    py::list all;
    for (const char *name : {"shutdown_velmoran", "ensure_shutdown_manager", "ShutdownManager"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
}
