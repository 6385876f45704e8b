// rllibhook: the RLlib patches. The configuration token and VelmoranConfig, the environment
// creator, registration and algorithm-build hook, the runtime-environment additions for Ray's
// workers, the wrapped ray.init and ray.shutdown, and installing and removing them.
//
// Loading the module changes nothing in Ray or RLlib; `apply_velmoran_rllib` does.
#include "parts.hpp"

namespace rh = velmoran::rllibhook;

PYBIND11_MODULE(rllibhook, m) {
    velmoran::callable::bind(m);
    namespace py = pybind11;

    for (const char *name : {"json", "base64", "secrets", "itertools", "hmac", "hashlib"}) {
        m.attr(name) = py::module_::import(name);
    }
    m.attr("ray") = py::module_::import("ray");
    m.attr("registry") = py::module_::import("gymnasium.envs.registration").attr("registry");
    m.attr("_global_registry") = py::module_::import("ray.tune.registry").attr("_global_registry");

    m.attr("_global_velmoran_registry") =
        py::module_::import("velmoran._internal.learner.gymhook").attr("_global_velmoran_registry");
    m.attr("RayEnvWrapper") = py::module_::import("velmoran._internal.learner.rayagents").attr("RayEnvWrapper");
    m.attr("Trainer") = py::module_::import("velmoran._internal.learner.trainsession").attr("Trainer");
    m.attr("patch_news") = py::module_::import("velmoran._internal.consolio").attr("patch_news");

    m.attr("_orig_ray_init") = py::none();
    m.attr("_orig_ray_shutdown") = py::none();
    m.attr("_orig_rllib_build_algo") = py::none();
    m.attr("_orig_rllib_register_env") = py::none();
    m.attr("_IS_RLLIB_PATCHED") = false;

    rh::bind_token(m);
    rh::bind_creator(m);
    rh::bind_sessions(m);

    for (const char *name : {"os", "functools", "re", "copy", "pathlib"}) {
        m.attr(name) = py::module_::import(name);
    }
    m.attr("iu") = py::module_::import("importlib.util");
    m.attr("importlib") = py::module_::import("importlib");
    py::module_::import("importlib.metadata");
    m.attr("velmoran") = py::module_::import("velmoran");

    rh::bind_runtime(m);
    rh::bind_install(m);
}
