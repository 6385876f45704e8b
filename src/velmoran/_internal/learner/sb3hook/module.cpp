// sb3hook: Stable-Baselines3's DummyVecEnv, SubprocVecEnv and Monitor, patched so that a vector
// environment steps and resets all its remote sub-environments in one concurrent batch, one
// request per (gym worker, runner), on a private event loop of its own and without
// subprocesses.
//
// `apply_velmoran_sb3` patches the classes in place (every instance is affected);
// `detach_velmoran_sb3` puts back every method the patches replaced. Loading the module imports
// nothing of Stable-Baselines3. Sub-environments that are not remote keep Stable-Baselines3's
// own behaviour.
#include "parts.hpp"

#include <atomic>

namespace velmoran::sb3hook {

namespace {

constexpr const char *kInstalled =
    "velmoran: Stable-Baselines3 hooks installed: DummyVecEnv and SubprocVecEnv step their remote environments "
    "in one batch per simulator runner.";
constexpr const char *kAlready = "velmoran: the Stable-Baselines3 hooks are already installed.";
constexpr const char *kDetached =
    "velmoran: the Stable-Baselines3 hooks are removed; DummyVecEnv, SubprocVecEnv and Monitor are Stable-Baselines3's "
    "own again.";

std::atomic<long> generation_counter{0};

bool flag(const char *name) { return pc::truthy(dep(name)); }

// One class of the removal: binds the kept class back, clears the record and the flag.
void detach_class(const char *flag_name, const char *ref_name, const char *module, const char *class_name) {
    if (!flag(flag_name)) {
        return;
    }
    py::module_ owner = py::module_::import(module);
    py::object kept = dep(ref_name);
    if (!kept.is_none()) {
        restore_methods(kept);
        owner.attr(class_name) = kept;
        set_dep(ref_name, py::none());
    }
    set_dep(flag_name, py::bool_(false));
}

void apply_velmoran_sb3() {
    if (flag("_IS_SB3_PATCHED")) {
        dep("patch_news")(kAlready);
        return;
    }
    if (flag("_IS_S3B_DUMMY_VEC_ENV_PATCHED") && flag("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED") &&
        flag("_IS_S3B_GYM_MONITOR_PATCHED")) {
        return;
    }
    next_generation();
    if (!flag("_IS_S3B_GYM_MONITOR_PATCHED")) {
        dep("patch_gym_monitor")();
    }
    if (!flag("_IS_S3B_DUMMY_VEC_ENV_PATCHED")) {
        dep("patch_dummy_vec_env")();
    }
    if (!flag("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED") && flag("_IS_S3B_DUMMY_VEC_ENV_PATCHED")) {
        dep("patch_subproc_vec_env")();
    }
    set_dep("_IS_SB3_PATCHED", py::bool_(true));
    dep("patch_news")(kInstalled);
}

void detach_velmoran_sb3() {
    if (!flag("_IS_SB3_PATCHED")) {
        return;
    }
    next_generation();
    vlm_stop_all(kCloseLoopTimeout);  // vector environments left open: nothing of them stays running
    detach_class("_IS_S3B_DUMMY_VEC_ENV_PATCHED", "_orig_sb3_dummy_vec_env", kDummyModule, "DummyVecEnv");
    detach_class("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED", "_orig_sb3_sub_proc_vec_env", kSubprocModule, "SubprocVecEnv");
    detach_class("_IS_S3B_GYM_MONITOR_PATCHED", "_orig_sb3_monitor", kMonitorModule, "Monitor");
    set_dep("_IS_SB3_PATCHED", py::bool_(false));
    dep("patch_news")(kDetached);
}

}  // namespace

py::handle this_module() { return pc::module(kModule); }

py::object native_method(const std::string &qualname, py::cpp_function impl, cb::var_names names) {
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    return cb::native_function(std::move(impl), {.name = name, .qualname = qualname, .module = kModule}, names);
}

void replace_method(const py::object &cls, const char *name, py::object value) {
    py::dict saved = dep("_SAVED_METHODS");
    if (!saved.contains(cls)) {
        saved[cls] = py::dict();
    }
    py::dict of_class = saved[cls];
    if (!of_class.contains(name)) {
        py::object own = cls.attr("__dict__");
        bool present = py::bool_(own.attr("__contains__")(name));
        of_class[name] = py::make_tuple(present, present ? py::object(own[py::str(name)]) : py::object(py::none()));
    }
    if (cb::is_native_function(value)) {
        // pickles as a lookup of where it stands, as SB3's own method did
        cb::set_place(value, py::str(cls.attr("__module__")), std::string(py::str(cls.attr("__qualname__"))) + "." + name);
    }
    py::setattr(cls, name, std::move(value));
}

void restore_methods(const py::object &cls) {
    py::dict saved = dep("_SAVED_METHODS");
    if (!saved.contains(cls)) {
        return;
    }
    py::dict of_class = saved[cls];
    for (auto item : of_class) {
        py::tuple record = py::reinterpret_borrow<py::tuple>(item.second);
        if (pc::truthy(record[0])) {
            py::setattr(cls, item.first, record[1]);
        } else if (py::bool_(cls.attr("__dict__").attr("__contains__")(item.first))) {
            py::delattr(cls, item.first);
        }
    }
    PyDict_DelItem(saved.ptr(), cls.ptr());
}

long generation() { return generation_counter.load(); }
void next_generation() { ++generation_counter; }

py::object quiet_boundary() {
    return dep("RemoteHandler")(py::arg("print") = false, py::arg("exit") = false);
}

}  // namespace velmoran::sb3hook

PYBIND11_MODULE(sb3hook, m) {
    namespace sb = velmoran::sb3hook;
    namespace py = pybind11;
    velmoran::aio::bind(m);
    velmoran::callable::bind(m);
    m.doc() = "Stable-Baselines3 hooks: vector environments step their remote environments in one batch.";

    m.attr("np") = py::module_::import("numpy");
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("_global_num_workers") =
        py::module_::import("velmoran._internal.learner.workercount").attr("_global_num_workers");
    m.attr("patch_news") = py::module_::import("velmoran._internal.consolio").attr("patch_news");
    m.attr("RemoteHandler") = py::module_::import("velmoran._internal.faultgate").attr("RemoteHandler");
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    for (const char *name : {"EnvStepError", "EnvResetError", "RemoteException"}) {
        m.attr(name) = errtaxon.attr(name);
    }

    m.attr("_IS_SB3_PATCHED") = false;
    m.attr("_orig_sb3_dummy_vec_env") = py::none();
    m.attr("_orig_sb3_sub_proc_vec_env") = py::none();
    m.attr("_orig_sb3_monitor") = py::none();
    m.attr("_IS_S3B_DUMMY_VEC_ENV_PATCHED") = false;
    m.attr("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED") = false;
    m.attr("_IS_S3B_GYM_MONITOR_PATCHED") = false;
    // What the patches replaced, per class: name -> (the class held it itself, what it held).
    m.attr("_SAVED_METHODS") = py::dict();
    // Vector environments whose private loop runs, held weakly.
    m.attr("_vlm_owners") = py::module_::import("weakref").attr("WeakSet")();
    // Seconds a step or reset waits for the replies of its whole batch.
    m.attr("FANOUT_TIMEOUT") = 600.0;

    sb::bind_batch(m);
    sb::bind_monitor(m);

    auto plain = [&](const char *name, void (*fn)(), const char *doc) {
        m.attr(name) = velmoran::callable::native_function(
            py::cpp_function(fn), {.name = name, .qualname = name, .module = sb::kModule, .doc = doc});
    };
    plain("patch_dummy_vec_env", &sb::patch_dummy_vec_env,
          "Make DummyVecEnv step and reset its remote sub-environments in one batch.");
    plain("patch_subproc_vec_env", &sb::patch_subproc_vec_env,
          "Make SubprocVecEnv a facade over a patched DummyVecEnv, without subprocesses.");
    plain("patch_gym_monitor", &sb::patch_gym_monitor,
          "Let Monitor take batched step and reset results of its remote environment.");
    plain("apply_velmoran_sb3", &sb::apply_velmoran_sb3, "Install the Stable-Baselines3 hooks.");
    plain("detach_velmoran_sb3", &sb::detach_velmoran_sb3, "Remove the Stable-Baselines3 hooks.");
}
