// The patched SubprocVecEnv: a facade over one patched DummyVecEnv built in this process from
// the same environment factories. The remote environments already step concurrently on the
// simulators, so no worker process, pipe or start method is needed.
#include "parts.hpp"

namespace velmoran::sb3hook {

namespace {

// Each forwarding method below reaches the DummyVecEnv through this attribute; init sets it before
// the base initializer runs.
py::object inner_of(const py::object &self) { return self.attr("_inner_vec_env"); }

// Any constructor arguments besides env_fns land in args and kwargs and are ignored. The inner
// DummyVecEnv is built first so the base initializer can take its counts and spaces.
void init(py::object self, py::object env_fns, py::args, py::kwargs) {
    py::object dummy = py::module_::import(kDummyModule).attr("DummyVecEnv");
    py::object inner = dummy(env_fns);
    self.attr("_inner_vec_env") = inner;
    // The base VecEnv initializer gives the facade its own seed and option lists, which reset
    // later hands to the inner environment.
    py::module_::import(kBaseModule)
        .attr("VecEnv")
        .attr("__init__")(self, inner.attr("num_envs"), inner.attr("observation_space"), inner.attr("action_space"));
    // These bind the inner environment's objects on the facade, so they are found without going
    // through __getattr__.
    for (const char *name : {"envs", "num_envs", "observation_space", "action_space", "reset_infos"}) {
        self.attr(name) = inner.attr(name);
    }
    // A missing metadata becomes an empty dict.
    self.attr("metadata") = pc::attr_or(inner, "metadata", py::dict());
    // close reads this flag so that a second close does nothing.
    self.attr("closed") = false;
    self.attr("waiting") = false;
    // The rewards are kept as the environments return them and stacked at each step, as
    // SubprocVecEnv stacks them (float64 for Python floats), not in DummyVecEnv's float32 buffer.
    inner.attr("buf_rews") = dep("np").attr("zeros")(inner.attr("num_envs"), py::arg("dtype") = "O");
}

void step_async(py::object self, py::object actions) {
    // waiting stays true from step_async until step_wait collects the batch.
    self.attr("waiting") = true;
    inner_of(self).attr("step_async")(actions);
}

py::object step_wait(py::object self) {
    self.attr("waiting") = false;
    py::object inner = inner_of(self);
    // A result that does not have four parts is returned as the inner environment gave it.
    py::tuple result = py::tuple(inner.attr("step_wait")());
    // The inner step can rebind reset_infos, for example on an automatic reset, so the facade
    // takes the current list after each step.
    self.attr("reset_infos") = inner.attr("reset_infos");
    if (py::len(result) != 4) {
        return result;
    }
    // Rewards of 1.0, 0.5 and 2 stack into the float64 array [1.0, 0.5, 2.0].
    py::object rewards = dep("np").attr("stack")(py::list(result[1]));
    return py::make_tuple(result[0], rewards, result[2], result[3]);
}

// The seeds and options given to the facade (`seed`, `set_options`, `make_vec_env(seed=...)`)
// are the ones the batched reset sends; each serves one reset.
py::object reset(py::object self) {
    py::object inner = inner_of(self);
    // The inner environment gets copies of the lists, so clearing the facade's own lists
    // afterwards leaves the reset it just ran unaffected.
    inner.attr("_seeds") = py::list(self.attr("_seeds"));
    inner.attr("_options") = py::list(self.attr("_options"));
    py::object obs = inner.attr("reset")();
    // Clearing only after the reset ensures that each seed and option serves exactly one reset.
    self.attr("_reset_seeds")();
    self.attr("_reset_options")();
    self.attr("reset_infos") = inner.attr("reset_infos");
    return obs;
}

void close(py::object self) {
    // A second close returns here without closing the inner environment again.
    if (pc::truthy(self.attr("closed"))) {
        return;
    }
    inner_of(self).attr("close")();
    self.attr("closed") = true;
}

py::object get_attr(py::object self, py::object name, py::object indices) {
    return inner_of(self).attr("get_attr")(name, indices);
}

py::object set_attr(py::object self, py::object name, py::object value, py::object indices) {
    return inner_of(self).attr("set_attr")(name, value, indices);
}

py::object env_method(py::object self, py::object name, py::args args, py::object indices, py::kwargs kwargs) {
    // The indices go by keyword because the positional method arguments come before them.
    return inner_of(self).attr("env_method")(name, *args, py::arg("indices") = indices, **kwargs);
}

py::object env_is_wrapped(py::object self, py::object wrapper_class, py::object indices) {
    return inner_of(self).attr("env_is_wrapped")(wrapper_class, indices);
}

py::object has_attr(py::object self, py::object name) { return inner_of(self).attr("has_attr")(name); }

// The length is the number of sub-environments.
py::object length(py::object self) { return self.attr("num_envs"); }

py::object get_images(py::object self, py::args args, py::kwargs kwargs) {
    return inner_of(self).attr("get_images")(*args, **kwargs);
}

// Only names the facade lacks arrive here; a facade without its inner environment (its
// construction failed early) has nothing to forward to.
py::object getattr_(py::object self, py::str name) {
    // Reading __dict__ directly avoids calling this same __getattr__ again when _inner_vec_env is
    // absent, which would recurse.
    py::object own = pc::attr_or(self, "__dict__", py::none());
    PyObject *inner = PyDict_Check(own.ptr()) ? PyDict_GetItemString(own.ptr(), "_inner_vec_env") : nullptr;
    if (inner == nullptr) {
        pc::raise(PyExc_AttributeError,
                  "'" + pc::type_name(self) + "' object has no attribute '" + std::string(name) + "'");
    }
    // PyDict_GetItemString gives a borrowed reference, hence the borrow.
    return py::reinterpret_borrow<py::object>(inner).attr(name);
}

}  // namespace

void patch_subproc_vec_env() {
    // All three modules are imported before the check, so each is loaded whenever patching is
    // asked for.
    py::module_ owner = py::module_::import(kSubprocModule);
    py::module_::import(kDummyModule);
    py::module_::import(kBaseModule);
    // A recorded original means the class is already patched, so a second call changes nothing.
    if (!dep("_orig_sb3_sub_proc_vec_env").is_none()) {
        return;
    }
    // The original class is recorded before any method is replaced, so removing the hooks can bind
    // it back.
    set_dep("_orig_sb3_sub_proc_vec_env", owner.attr("SubprocVecEnv"));

    py::object none = py::none();
    const std::string q = "SubprocVecEnv.";
    // replace_method saves what the class held under each name before overwriting it, so every
    // method installed here can be restored.
    auto install = [&](const char *name, py::cpp_function impl, cb::var_names names = {}) {
        replace_method(owner.attr("SubprocVecEnv"), name, native_method(q + name, std::move(impl), names));
    };
    install("__init__", py::cpp_function(&init, py::arg("self"), py::arg("env_fns")));
    install("step_async", py::cpp_function(&step_async, py::arg("self"), py::arg("actions")));
    install("step_wait", py::cpp_function(&step_wait, py::arg("self")));
    install("reset", py::cpp_function(&reset, py::arg("self")));
    install("close", py::cpp_function(&close, py::arg("self")));
    install("get_attr", py::cpp_function(&get_attr, py::arg("self"), py::arg("attr_name"), py::arg("indices") = none));
    install("set_attr", py::cpp_function(&set_attr, py::arg("self"), py::arg("attr_name"), py::arg("value"),
                                         py::arg("indices") = none));
    install("env_method",
            py::cpp_function(&env_method, py::arg("self"), py::arg("method_name"), py::arg("indices") = none),
            {.args = "method_args", .kwargs = "method_kwargs"});
    install("env_is_wrapped",
            py::cpp_function(&env_is_wrapped, py::arg("self"), py::arg("wrapper_class"), py::arg("indices") = none));
    install("__len__", py::cpp_function(&length, py::arg("self")));
    install("get_images", py::cpp_function(&get_images, py::arg("self")));
    // Attributes the facade lacks are looked up on the inner environment.
    install("__getattr__", py::cpp_function(&getattr_, py::arg("self"), py::arg("name")));
    install("has_attr", py::cpp_function(&has_attr, py::arg("self"), py::arg("attr_name")));
    // The flag is set only after every method is installed.
    set_dep("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED", py::bool_(true));
}

}  // namespace velmoran::sb3hook
