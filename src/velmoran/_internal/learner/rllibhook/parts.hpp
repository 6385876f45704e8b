// Shared declarations of the RLlib hooks' source files.
//
// Every function the module offers is a native function made introspectable (callable.hpp) and
// registered on the module by `module.cpp` in the order the module binds its names. State lives
// in module globals, read and written by name at call time.
#pragma once

#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>

#include <string>

namespace velmoran::rllibhook {

namespace py = pybind11;
namespace cb = velmoran::callable;

inline constexpr const char *kModule = "velmoran._internal.learner.rllibhook";

// The suffix that marks an environment id registered with RLlib by these hooks.
inline constexpr const char *kRllibTag = "@velmoran";  // the same as the gym hooks strip
// Module path and attribute name of an entry point are joined by gymnasium's separator.
inline constexpr const char *kEntryPointSep = ":";

inline py::handle this_module() { return pycall::module(kModule); }

// The parts, in the order the module binds them.
void bind_token(py::module_ &m);     // VelmoranConfig and the token codec
void bind_creator(py::module_ &m);   // environment creator, registration, algorithm build
void bind_runtime(py::module_ &m);   // runtime-environment additions for Ray workers
void bind_install(py::module_ &m);   // Ray start and stop wrappers, installing and removing

}  // namespace velmoran::rllibhook
