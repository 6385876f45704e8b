// What the files of sb3hook share: the module's own state, the record of the methods the patches
// replace, and the pieces one patch takes from another.
#pragma once

#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/handoff.hpp>
#include <velmoran/pycall.hpp>

#include <string>
#include <vector>

namespace velmoran::sb3hook {

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pycall;

inline constexpr const char *kModule = "velmoran._internal.learner.sb3hook";

// Where the patched classes live in Stable-Baselines3; each patch reads its class from, and the
// removal binds it back into, the same module.
inline constexpr const char *kDummyModule = "stable_baselines3.common.vec_env.dummy_vec_env";
inline constexpr const char *kSubprocModule = "stable_baselines3.common.vec_env.subproc_vec_env";
inline constexpr const char *kMonitorModule = "stable_baselines3.common.monitor";
inline constexpr const char *kBaseModule = "stable_baselines3.common.vec_env.base_vec_env";

// The SB3 info keys of the time-limit truncation flag and the final observation.
inline constexpr const char *kTruncatedKey = "TimeLimit.truncated";
inline constexpr const char *kTerminalKey = "terminal_observation";

// The module object (kept once: the hot path reads its state).
py::handle this_module();
inline py::object dep(const char *name) { return this_module().attr(name); }
inline void set_dep(const char *name, py::object value) { this_module().attr(name) = std::move(value); }

// A method for `cls` made from a native function: it binds as a method and `inspect` reads its
// signature, which comes from the `py::arg` list of `impl`.
py::object native_method(const std::string &qualname, py::cpp_function impl, cb::var_names names = {});

// Sets `cls.<name>` and keeps what the class itself held under that name (or that it held
// nothing), once per installation, so that the removal puts every class back as it was.
void replace_method(const py::object &cls, const char *name, py::object value);
void restore_methods(const py::object &cls);

// Counts installations and removals: a vector environment's cached view of its
// sub-environments is rebuilt when the patches in force have changed since.
long generation();
void next_generation();

// `RemoteHandler(...)` with the options every patched method of this module uses: no printed
// line and never an exit of the process (library code runs inside these boundaries).
py::object quiet_boundary();

// The three patches and their module-level registration.
void patch_dummy_vec_env();
void patch_subproc_vec_env();
void patch_gym_monitor();
void bind_batch(py::module_ &m);
void bind_monitor(py::module_ &m);

// The private loop of a patched DummyVecEnv and the concurrent fan-out run on it.
void vlm_start_loop(py::object self);
void vlm_close_loop(py::object self, py::object timeout);
void vlm_stop_all(double timeout);
aio::coro concurrent_gateway_call(py::object groups, py::object build_kwargs);
inline constexpr double kCloseLoopTimeout = 5.0;

// A batched step result on its way to a patched Monitor's `step` (see monitor.cpp).
py::object batch_result(py::object entry);
// A Monitor's refusals, raised before a batch steps or resets its environment.
void check_monitor_step(const py::object &monitor);
void check_monitor_reset(const py::object &monitor);

}  // namespace velmoran::sb3hook
