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

// How many runners a session has: written by the build hook, read by the creator's claim.
inline constexpr const char *kSessionRunners = "session_runners";
// The module every agent maps to when the build hook makes a single-agent config multi-agent
// (RLlib's default module id alone would make it single-agent again).
inline constexpr const char *kSharedModule = "shared";
// RLlib's module id of a single-agent configuration.
inline constexpr const char *kDefaultModule = "default_policy";

inline py::handle this_module() { return pycall::module(kModule); }

// `mapping.get(key)`.
inline py::object get(const py::object &mapping, const char *key) { return mapping.attr("get")(key); }

// A runner of the session in `config` that no live environment of the session holds, and
// whether an environment was made on it before.
struct runner_claim {
    py::object runner;
    bool reused;
};
runner_claim claim_runner(const py::object &config);
// Takes the session of the algorithm this process's environment runner belongs to into `config`
// (in place of the registration's, which names the latest build's session).
void take_own_session(py::object &config);
// Whether this is the first environment of an environment runner actor's process: the one its
// constructor makes.
bool first_make_in_actor();
// Keeps, for the algorithm's `train`, that an environment runner could not make its environment in
// its constructor.
void note_unmade_runner(const py::object &session, const py::object &worker_index, const std::string &why);
// Keeps a session opened for an algorithm, to be released when the algorithm stops, velmoran
// shuts down or the process exits.
void keep_session(const py::object &session, const py::object &config, long runners);

// The parts, in the order the module binds them.
void bind_token(py::module_ &m);     // VelmoranConfig and the token codec
void bind_creator(py::module_ &m);   // environment creator, registration, algorithm build
void bind_sessions(py::module_ &m);  // the sessions' runner claims, their release, algorithms bound to them
void bind_runtime(py::module_ &m);   // runtime-environment additions for Ray workers
void bind_install(py::module_ &m);   // Ray start and stop wrappers, installing and removing

}  // namespace velmoran::rllibhook
