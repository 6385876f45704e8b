// bootstart: the start function `init_velmoran` and the framework availability probes.
//
// The role wiring (trainer session, gym, Stable-Baselines3 and RLlib hooks, simulator session)
// is imported by name when a start needs it. A piece that fails to import ends the start with
// a line that names it, never with a crash.
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pylock.hpp>

#include <functional>
#include <optional>
#include <string>
#include <tuple>

namespace py = pybind11;
namespace cb = velmoran::callable;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "velmoran._internal.bootstart";

constexpr const char *kTrainerRole = "trainer";
constexpr const char *kSimulatorRole = "simulator";
constexpr const char *kNodeRole = "observer";  // the third role: the node and its control connection only

constexpr const char *kDistribution = "velmoran";
constexpr const char *kPlaceholderVersion = "0.0.0";

constexpr long kDefaultWorkers = 1;
constexpr long kDefaultEnvRunners = 1;

constexpr const char *kStartCategory = "startup";
constexpr const char *kStartKindSuffix = "_startup_failed";
constexpr const char *kPatchCategory = "patch";
constexpr double kReportWait = 5.0;  // seconds a start waits for a report to go out

constexpr const char *kTrainsession = "velmoran._internal.learner.trainsession";
constexpr const char *kGymhook = "velmoran._internal.learner.gymhook";
constexpr const char *kSb3hook = "velmoran._internal.learner.sb3hook";
constexpr const char *kRllibhook = "velmoran._internal.learner.rllibhook";
constexpr const char *kSimsession = "velmoran._internal.environment.simsession";


py::object taxon(const char *name) { return py::module_::import("velmoran._internal.errtaxon").attr(name); }

using velmoran::pycall::is_text;

std::string error_text(const py::error_already_set &e) {
    try {
        py::object value = e.value();
        if (py::isinstance(value, taxon("RemoteException"))) {
            py::object message = velmoran::pycall::attr_or(value, "message", py::none());
            if (!message.is_none()) {
                return py::str(message);
            }
        }
        std::string text = py::str(value);
        return text.empty() ? std::string(py::str(e.type().attr("__name__"))) : text;
    } catch (py::error_already_set &) {
        return "unprintable error";
    }
}

// Prints an error class's line, with the cause's text so that the line names it.
void print_startup_error(const char *cls, const std::string &cause) {
    py::object print_exception = py::module_::import("velmoran._internal.faultgate").attr("print_exception");
    py::object error = cause.empty() ? taxon(cls)() : taxon(cls)(cause);
    print_exception(error);
}

// A step of the start that may fail. A RemoteException was handled where it was raised; any
// other ordinary error runs `on_error`. Returns whether the step succeeded.
bool guarded(const std::function<void()> &step, const std::function<void(py::error_already_set &)> &on_error) {
    try {
        step();
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(taxon("RemoteException"))) {
            return false;
        }
        if (!velmoran::pycall::is_ordinary(e)) {
            throw;
        }
        on_error(e);
        return false;
    }
}

// Imports a piece of the role wiring; a missing piece is a failed step with a clear cause.
py::module_ import_piece(const char *name, const char *what) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        std::string text = std::string("the ") + what + " (" + name + ") cannot be imported: " + error_text(e);
        PyErr_SetString(PyExc_ImportError, text.c_str());
        throw py::error_already_set();
    }
}

std::string detect_version() {
    py::module_ metadata = py::module_::import("importlib.metadata");
    try {
        return py::str(metadata.attr("version")(kDistribution));
    } catch (py::error_already_set &e) {
        if (!e.matches(metadata.attr("PackageNotFoundError"))) {
            throw;
        }
        return kPlaceholderVersion;
    }
}

// Sends one report and waits (bounded) until it has been handed to the connection: a failed
// start shuts the node down right after, which would otherwise cancel a report still queued.
void report(const py::object &node, const std::string &kind, const char *category, const py::object &message) {
    py::object coroutine = node.attr("report")(kind, category, "message"_a = message);
    py::module_::import("asyncio")
        .attr("run_coroutine_threadsafe")(coroutine, node.attr("loop"))
        .attr("result")(kReportWait);
}

// The report of a failure: best effort, its own failure must not hide the failure it reports.
void report_failure(const py::object &node, const std::string &kind, const char *category,
                    const py::object &message) {
    velmoran::pycall::best_effort([&] { report(node, kind, category, message); });
}

// Undoes a start that failed after the node was created: the node goes, and with it (through
// its hook) the package shutdown removes whatever this start installed. The process is then
// as before the call, so a later call can try again.
void undo_start(const py::object &node) {
    velmoran::pycall::best_effort([&] { node.attr("shutdown")(); });
}

// What init_velmoran can tell wrong from its arguments alone, before it dials anything: a role
// it does not know, an API key no service can accept (control characters such as a line
// break, which cannot travel in a header), counts that are not whole numbers of at least 1.
// Prints the one line and answers false; nothing was started, so nothing is shut down.
bool arguments_refused(const py::object &api_key, const py::object &role, const py::object &num_workers,
                       const py::object &num_env_runners) {
    if (!is_text(role, kTrainerRole) && !is_text(role, kSimulatorRole) && !is_text(role, kNodeRole)) {
        py::module_::import("velmoran._internal.consolio")
            .attr("warn_news")("init_velmoran: unknown role " + std::string(py::repr(role)) +
                               "; use \"trainer\", \"simulator\" or \"observer\". Nothing was started.");
        return true;
    }
    if (PyUnicode_Check(api_key.ptr())) {
        std::string key = py::str(api_key);
        for (unsigned char c : key) {
            if (c < 0x20 || c == 0x7f) {
                print_startup_error("InvalidApiKeyError",
                                    "the API key holds a control character (a line break or tab copied with it?); "
                                    "remove it and try again");
                return true;
            }
        }
    }
    if (!is_text(role, kTrainerRole)) {
        return false;
    }
    for (auto [name, value, cls] : {std::tuple{"num_workers", &num_workers, "InvalidNumWorkersError"},
                                    std::tuple{"num_env_runners", &num_env_runners, "InvalidNumEnvRunnersError"}}) {
        const py::object &count = *value;
        std::string shown = velmoran::pycall::quoted(py::repr(count).cast<std::string>(), 200);
        if (PyBool_Check(count.ptr()) || !PyIndex_Check(count.ptr())) {
            print_startup_error(cls, std::string(name) + " must be a whole number, not " + shown + " (" +
                                         velmoran::pycall::type_name(count) + ")");
            return true;
        }
        if (py::int_(count) < py::int_(1)) {
            print_startup_error(cls, std::string(name) + " is " + shown + "; it must be at least 1");
            return true;
        }
    }
    return false;
}

struct start_outcome {
    bool result = false;
    bool set_up = false;   // the role is set up: later calls answer true at once
    py::object node;       // the simulator's node, to serve on after the lock
};

start_outcome start_locked(const py::object &api_key, const py::object &role, const py::object &num_workers,
                           const py::object &num_env_runners) {
    start_outcome out;
    bool trainer = is_text(role, kTrainerRole);
    bool simulator = is_text(role, kSimulatorRole);
    if (arguments_refused(api_key, role, num_workers, num_env_runners)) {
        return out;
    }

    py::module_::import("velmoran._internal.stopmgr").attr("ensure_shutdown_manager")();

    std::string version = detect_version();
    if (version == kPlaceholderVersion) {
        py::module_::import("velmoran._internal.faultgate")
            .attr("print_exception")(taxon("VelmoranVersionMissingErorr")(), "as_error"_a = false);
    }

    py::object node;
    bool created = guarded(
        [&] {
            node = velmoran::pycall::module(kModule).attr("RemoteNode").attr("instance")(api_key, "role"_a = role, "version"_a = version,
                                                                     "is_simulator"_a = simulator);
        },
        [&](py::error_already_set &e) {
            if (trainer) {
                print_startup_error("TrainerStartupError", error_text(e));
            } else if (simulator) {
                print_startup_error("SimulatorStartupError", error_text(e));
            }
        });
    if (!created) {
        return out;
    }
    py::object ws_url = node.attr("ws_url");

    auto fail = [&]() {
        undo_start(node);
        return out;
    };

    if (trainer) {
        auto start_failed = [&](py::error_already_set &e) {
            std::string text = error_text(e);
            report_failure(node, std::string(kTrainerRole) + kStartKindSuffix, kStartCategory,
                           py::str(std::string(kTrainerRole) + " failed to start: " + text));
            print_startup_error("TrainerStartupError", text);
        };
        py::object trainer_obj;
        if (!guarded([&] { trainer_obj = import_piece(kTrainsession, "trainer session").attr("Trainer").attr("instance")(api_key); },
                     start_failed)) {
            return fail();
        }
        py::object trainer_id = trainer_obj.attr("trainer_id");

        auto patch_failed = [&](const char *kind, const char *what, const char *cls) {
            return [&node, kind, what, cls](py::error_already_set &e) {
                std::string text = error_text(e);
                report_failure(node, kind, kPatchCategory,
                               py::str(std::string("installing the ") + what + " hooks failed: " + text));
                print_startup_error(cls, text);
            };
        };
        if (!guarded(
                [&] {
                    import_piece(kGymhook, "gymnasium hooks")
                        .attr("apply_velmoran_gym")(ws_url, api_key, trainer_id, "num_workers"_a = num_workers,
                                                    "num_env_runners"_a = num_env_runners);
                },
                patch_failed("gym_patch_failed", "gymnasium", "GymnasiumPatchError"))) {
            return fail();
        }
        if (py::bool_(velmoran::pycall::module(kModule).attr("_SB3_AVAILABLE")) &&
            !guarded([&] { import_piece(kSb3hook, "Stable-Baselines3 hooks").attr("apply_velmoran_sb3")(); },
                     patch_failed("sb3_patch_failed", "Stable-Baselines3", "StableBaselines3PatchError"))) {
            return fail();
        }
        if (py::bool_(velmoran::pycall::module(kModule).attr("_RAY_AVAILABLE")) &&
            !guarded(
                [&] {
                    import_piece(kRllibhook, "RLlib hooks").attr("apply_velmoran_rllib")(ws_url, api_key, trainer_id);
                },
                patch_failed("rllib_patch_failed", "RLlib", "RayRLlibPatchError"))) {
            return fail();
        }
        out.result = true;
        out.set_up = true;
        return out;
    }

    if (simulator) {
        if (!guarded([&] { import_piece(kSimsession, "simulator session").attr("Simulator").attr("instance")(api_key); },
                     [&](py::error_already_set &e) {
                         std::string text = error_text(e);
                         report_failure(node, std::string(kSimulatorRole) + kStartKindSuffix, kStartCategory,
                                        e.value());
                         print_startup_error("SimulatorStartupError", text);
                     })) {
            return fail();
        }
        out.set_up = true;
        out.node = node;
        return out;
    }

    if (is_text(role, kNodeRole)) {
        // The node alone is what this role asks for: it stays up; the answer is false because no
        // trainer or simulator was set up.
        guarded(
            [&] {
                report(node, "node_started", kStartCategory,
                       py::str("started as a plain node: no trainer or simulator is wired in this process"));
            },
            [&](py::error_already_set &e) { print_startup_error("VelmoranConfigError", error_text(e)); });
        out.set_up = true;
        return out;
    }

    std::string shown = py::repr(role);
    guarded(
        [&] {
            report(node, "unknown_role", kStartCategory,
                   py::str("init_velmoran was called with the unknown role " + shown + "; the start was refused"));
        },
        [&](py::error_already_set &e) { print_startup_error("VelmoranConfigError", error_text(e)); });
    py::module_::import("velmoran._internal.consolio")
        .attr("warn_news")("init_velmoran: unknown role " + shown + "; use \"trainer\" or \"simulator\".");
    return fail();
}

// What a start was called with, kept to tell a later call that its own settings are not used.
// The key is kept only as a digest: nothing here may show it.
py::dict start_settings(const py::object &api_key, const py::object &role, const py::object &num_workers,
                        const py::object &num_env_runners) {
    py::dict settings;
    settings["role"] = role;
    settings["key_digest"] = py::module_::import("hashlib")
                                 .attr("sha256")(py::str(py::repr(api_key)).attr("encode")())
                                 .attr("hexdigest")();
    settings["num_workers"] = num_workers;
    settings["num_env_runners"] = num_env_runners;
    return settings;
}

// A call while started answers True; one whose settings differ from the start's says, in one
// line, that the first settings stay.
bool answer_started(const py::object &api_key, const py::object &role, const py::object &num_workers,
                    const py::object &num_env_runners) {
    py::object first = velmoran::pycall::attr_or(velmoran::pycall::module(kModule), "_started_with", py::none());
    if (!PyDict_Check(first.ptr())) {
        return true;
    }
    py::dict was = py::reinterpret_borrow<py::dict>(first);
    py::dict now = start_settings(api_key, role, num_workers, num_env_runners);
    std::string differs;
    auto add = [&](const std::string &part) { differs += (differs.empty() ? "" : ", ") + part; };
    if (!now["role"].equal(was["role"])) {
        add("role " + std::string(py::repr(role)) + " instead of " + std::string(py::repr(was["role"])));
    }
    if (!now["key_digest"].equal(was["key_digest"])) {
        add("another API key");
    }
    for (const char *count : {"num_workers", "num_env_runners"}) {
        if (!now[count].equal(was[count])) {
            add(std::string(count) + "=" + std::string(py::repr(now[count])) + " instead of " +
                std::string(py::repr(was[count])));
        }
    }
    if (!differs.empty()) {
        py::module_::import("velmoran._internal.consolio")
            .attr("warn_news")("velmoran is already started; the settings of this call are not used (" + differs +
                               "): the first settings stay. Call shutdown_velmoran() first to start again with "
                               "new settings.");
    }
    return true;
}

bool init_velmoran(py::object api_key, py::object role, py::object num_workers, py::object num_env_runners) {
    py::handle m = velmoran::pycall::module(kModule);
    if (py::bool_(m.attr("_initialized"))) {
        return answer_started(api_key, role, num_workers, num_env_runners);
    }
    bool simulator = is_text(role, kSimulatorRole);
    start_outcome out;
    {
        velmoran::py_lock_guard guard(m.attr("_init_lock"));
        if (py::bool_(m.attr("_initialized"))) {
            return answer_started(api_key, role, num_workers, num_env_runners);
        }
        out = start_locked(api_key, role, num_workers, num_env_runners);
        if (out.set_up) {
            m.attr("_initialized") = true;
            m.attr("_started_with") = start_settings(api_key, role, num_workers, num_env_runners);
        }
        if (!simulator || !out.set_up) {
            return out.result;
        }
    }

    // Serving, outside the lock: other threads calling meanwhile get their answer at once.
    py::object node = out.node;
    bool served = false;
    try {
        served = guarded(
            [&] {
                std::string role_text = py::str(role.attr("capitalize")());
                m.attr("good_news")("velmoran " + role_text + " is serving; stop it with Ctrl+C.");
                node.attr("wait_until_complete")();
            },
            [&](py::error_already_set &e) { print_startup_error("SimulatorCrashedError", error_text(e)); });
    } catch (py::error_already_set &e) {
        // The banner invites Ctrl+C: one that lands just before the wait stops serving the
        // same way as one during it.
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            throw;
        }
        node.attr("shutdown")();
        return true;
    }
    if (!served) {
        undo_start(node);
        m.attr("_initialized") = false;  // a failed serve is no start: a later call may try again
        return false;
    }
    return true;
}

// The probe imports "from <module> import <name>": ImportError (a missing name included) means
// the framework cannot be used; any other error fails the load of this module.
bool probe(const char *module, const char *name) {
    try {
        py::object mod = py::module_::import(module);
        if (name != nullptr && !py::hasattr(mod, name)) {
            return false;
        }
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return false;
    }
}

// The framework flags, probed when first read (a start reads them after its arguments are
// checked, so that a plainly wrong call is refused at once, without importing torch, SB3 or Ray)
// and kept on the module from then on.
py::object probed_flag(const py::str &name) {
    const std::string wanted = name;
    bool available;
    if (wanted == "_SB3_AVAILABLE") {
        available = probe("stable_baselines3", nullptr);
    } else if (wanted == "_RAY_AVAILABLE") {
        available = probe("ray.rllib.env.multi_agent_env", "MultiAgentEnv");
    } else {
        velmoran::pycall::raise(PyExc_AttributeError, "module '" + std::string(kModule) + "' has no attribute '" + wanted + "'");
    }
    py::object flag = py::bool_(available);
    velmoran::pycall::module(kModule).attr(name) = flag;
    return flag;
}

}  // namespace

PYBIND11_MODULE(bootstart, m) {
    velmoran::callable::bind(m);

    m.def("__getattr__", &probed_flag, py::arg("name"));

    m.attr("good_news") = py::module_::import("velmoran._internal.consolio").attr("good_news");
    m.attr("RemoteNode") = py::module_::import("velmoran._internal.nodecore").attr("RemoteNode");

    m.attr("_initialized") = false;
    m.attr("_started_with") = py::none();
    m.attr("_init_lock") = py::module_::import("threading").attr("Lock")();

    m.attr("init_velmoran") = cb::native_function(
        py::cpp_function(&init_velmoran, py::arg("api_key"), py::arg("role"), py::kw_only(),
                         py::arg("num_workers") = kDefaultWorkers, py::arg("num_env_runners") = kDefaultEnvRunners),
        {.name = "init_velmoran",
         .qualname = "init_velmoran",
         .module = kModule,
         .is_async = false,
         .doc = "Start velmoran in this process as a \"trainer\" or a \"simulator\" (or \"observer\": the control "
                "connection only). Returns True once the role is set up (a simulator: once it has finished "
                "serving) and False after a failure, which is printed."});

    py::list all;
    all.append("init_velmoran");
    m.attr("__all__") = all;
}
