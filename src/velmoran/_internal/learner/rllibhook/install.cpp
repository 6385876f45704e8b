// The wrappers of `ray.init` and `ray.shutdown`, and installing and removing the RLlib hooks.
//
// While Ray runs through the wrapped `ray.init`, package-wide shutdown requests are ignored, so
// that a component ending early does not pull velmoran away from Ray's workers; the wrapped
// `ray.shutdown` stops velmoran (removing these hooks) and then Ray.
#include "parts.hpp"

namespace velmoran::rllibhook {

namespace {

using pycall::truthy;

constexpr const char *kAlreadyInstalled = "The RLlib hooks are already installed.";
constexpr const char *kInstalled = "RLlib hooks installed: algorithms (build_algo(), Algorithm.from_checkpoint()) step "
                                   "their environments remotely, and ray.init ships velmoran to Ray's workers.";
constexpr const char *kDetached = "RLlib hooks removed.";
constexpr const char *kAnnouncement = "Ray runtime environment additions for velmoran: ";

py::module_ stopmgr() { return py::module_::import("velmoran._internal.stopmgr"); }

py::module_ registration_module() { return py::module_::import("ray.tune.registry"); }

// Wraps Ray's own init, passed in as `ray_init`, so it is never the wrapper itself. It holds
// shutdown requests, adds the package's runtime-environment entries, announces them and starts
// Ray. If the start fails, the earlier lock state is put back and the error is raised again.
py::object patched_init(const py::object &ray_init, py::args args, py::kwargs kwargs) {
    py::handle m = this_module();
    // The state to return to when this start fails: a failed start must not leave shutdown
    // requests ignored (nor lift a hold that an earlier start put on them).
    py::object manager = stopmgr().attr("ensure_shutdown_manager")();
    // A manager without `_locked` counts as unlocked, so a failed start then unlocks it.
    py::object was_locked = pycall::attr_or(manager, "_locked", py::bool_(false));
    stopmgr().attr("lock_shutdown_manager")();
    try {
        // A missing `runtime_env` is treated as an empty dict, so `_merge_runtime_env` always
        // receives a mapping.
        py::object caller_env = kwargs.contains("runtime_env") ? py::object(kwargs["runtime_env"]) : py::object(py::dict());
        py::dict merged = m.attr("_merge_runtime_env")(caller_env);
        kwargs["runtime_env"] = merged;
        py::dict added;
        // When the caller passed nothing, an empty value or a non-dict, every merged field counts
        // as added. For example, caller {"pip": ["x"]} merged into {"pip": ["x", ...],
        // "py_modules": [dir]} gives `added` = {"py_modules": [dir]}: `pip` is left out because
        // the caller had that key.
        bool had = truthy(caller_env) && PyDict_Check(caller_env.ptr());
        for (auto item : merged) {
            if (!had || !py::reinterpret_borrow<py::dict>(caller_env).contains(item.first)) {
                added[item.first] = item.second;
            }
        }
        m.attr("patch_news")(std::string(kAnnouncement) + std::string(py::repr(added)));
        // Ray's start runs inside the try, so a failure there also restores the lock state. On
        // success the lock stays until the wrapped shutdown.
        return ray_init(*args, **kwargs);
    } catch (py::error_already_set &) {
        pycall::best_effort([&] {
            // best_effort keeps a failure here from replacing Ray's error, which `throw` passes
            // on.
            stopmgr().attr(truthy(was_locked) ? "lock_shutdown_manager" : "unlock_shutdown_manager")();
        });
        throw;
    }
}

py::object patched_shutdown(const py::object &ray_shutdown, py::args args, py::kwargs kwargs) {
    py::module_ s = stopmgr();
    // The lock is lifted first; while it holds, the package's shutdown requests are ignored, so
    // `shutdown_velmoran` would do nothing.
    s.attr("unlock_shutdown_manager")();
    s.attr("shutdown_velmoran")();
    return ray_shutdown(*args, **kwargs);
}

// Reads `ray.init` and `ray.shutdown` as they are now and replaces them with wrappers that call
// exactly those. The caller keeps the returned pair to put them back.
py::tuple patch_rllib_ray_switch() {
    py::handle m = this_module();
    py::object ray = m.attr("ray");
    py::object ray_init = ray.attr("init");
    py::object ray_shutdown = ray.attr("shutdown");
    py::object init_wrapper = cb::wraps(
        py::cpp_function([ray_init](py::args a, py::kwargs k) { return patched_init(ray_init, a, k); }), ray_init, false);
    py::object shutdown_wrapper = cb::wraps(
        py::cpp_function([ray_shutdown](py::args a, py::kwargs k) { return patched_shutdown(ray_shutdown, a, k); }),
        ray_shutdown, false);
    // The wrappers are given the "ray" place with the names of the functions they replace.
    cb::set_place(init_wrapper, "ray", "init");
    cb::set_place(shutdown_wrapper, "ray", "shutdown");
    ray.attr("init") = init_wrapper;
    ray.attr("shutdown") = shutdown_wrapper;
    return py::make_tuple(ray_init, ray_shutdown);
}

void apply_velmoran_rllib(py::object server_url, py::object api_key, py::object trainer_id) {
    py::handle m = this_module();
    // Installs once: a second call only announces that the hooks are already there.
    if (truthy(m.attr("_IS_RLLIB_PATCHED"))) {
        m.attr("patch_news")(kAlreadyInstalled);
        return;
    }
    py::dict config;
    config["server_url"] = server_url;
    config["api_key"] = api_key;
    config["trainer_id"] = trainer_id;
    // The three settings travel as one encoded token, which the registration and build hooks are
    // bound to.
    py::object token = m.attr("VelmoranConfig")(config).attr("encode")();

    py::module_ tokens = py::module_::import("velmoran._internal.learner.rllibtoken");
    py::object bind_register_env = tokens.attr("bind_register_env");
    py::object bind_build_algo = tokens.attr("bind_build_algo");

    // An original can be recorded while the flag is still false, after an earlier install stopped
    // partway. Restoring it first means the new binding replaces RLlib's function, not a leftover
    // hook, and what it returns is kept as the original.
    if (truthy(m.attr("_orig_rllib_build_algo"))) {
        tokens.attr("_restore_build_algo")(m.attr("_orig_rllib_build_algo"));
    }
    m.attr("_orig_rllib_build_algo") = bind_build_algo(token);
    if (truthy(m.attr("_orig_rllib_register_env"))) {
        tokens.attr("_restore_register_env")(m.attr("_orig_rllib_register_env"));
    }
    m.attr("_orig_rllib_register_env") = bind_register_env(token);
    // Ray's functions are put back before they are read again. Otherwise the pair kept as
    // originals would be the old wrappers.
    if (truthy(m.attr("_orig_ray_init")) || truthy(m.attr("_orig_ray_shutdown"))) {
        m.attr("ray").attr("init") = m.attr("_orig_ray_init");
        m.attr("ray").attr("shutdown") = m.attr("_orig_ray_shutdown");
    }
    py::tuple originals = patch_rllib_ray_switch();
    m.attr("_orig_ray_init") = originals[0];
    m.attr("_orig_ray_shutdown") = originals[1];
    // The flag is set only once every piece is in place. An error before this line leaves it
    // false, and the next call restores the recorded pieces.
    m.attr("_IS_RLLIB_PATCHED") = true;
    m.attr("patch_news")(kInstalled);
}

void detach_velmoran_rllib() {
    py::handle m = this_module();
    // velmoran is shutting down: the runners of the algorithms' sessions are given back.
    m.attr("_release_sessions")();
    if (!truthy(m.attr("_IS_RLLIB_PATCHED"))) {
        return;
    }
    registration_module();
    py::module_ tokens = py::module_::import("velmoran._internal.learner.rllibtoken");
    py::object restore_register_env = tokens.attr("_restore_register_env");
    // Each restored original is cleared to None, so a later install finds nothing to restore.
    if (truthy(m.attr("_orig_rllib_build_algo"))) {
        tokens.attr("_restore_build_algo")(m.attr("_orig_rllib_build_algo"));
        m.attr("_orig_rllib_build_algo") = py::none();
    }
    if (truthy(m.attr("_orig_rllib_register_env"))) {
        restore_register_env(m.attr("_orig_rllib_register_env"));
        m.attr("_orig_rllib_register_env") = py::none();
    }
    if (truthy(m.attr("_orig_ray_init"))) {
        m.attr("ray").attr("init") = m.attr("_orig_ray_init");
        m.attr("_orig_ray_init") = py::none();
    }
    if (truthy(m.attr("_orig_ray_shutdown"))) {
        m.attr("ray").attr("shutdown") = m.attr("_orig_ray_shutdown");
        m.attr("_orig_ray_shutdown") = py::none();
    }
    // Set false only after every recorded original has been put back.
    m.attr("_IS_RLLIB_PATCHED") = false;
    m.attr("patch_news")(kDetached);
}

}  // namespace

// Registers the install functions on the module.
void bind_install(py::module_ &m) {
    cb::define(m, "patch_rllib_ray_switch", py::cpp_function(&patch_rllib_ray_switch),
               "Put the wrappers in place of ray.init and ray.shutdown; returns Ray's own two functions.");
    cb::define(m, "apply_velmoran_rllib",
               py::cpp_function(&apply_velmoran_rllib, py::arg("server_url"), py::arg("api_key"), py::arg("trainer_id")),
               "Install the RLlib hooks (once): token-bound registration and algorithm build, wrapped ray.init and "
               "ray.shutdown.");
    cb::define(m, "detach_velmoran_rllib", py::cpp_function(&detach_velmoran_rllib),
               "Remove the RLlib hooks, putting RLlib's and Ray's own functions back.");
}

}  // namespace velmoran::rllibhook
