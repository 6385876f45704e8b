// Shared declarations of the node runtime's source files.
//
// `RemoteNode` is a class made with `type()` at module load; its methods are native functions
// (callable.hpp) and its asynchronous methods C++ coroutines (aio.hpp). Every piece of node
// state lives in the instance's attributes, so that code on any thread (and the tests) sees
// the same fields.
#pragma once

#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pylock.hpp>

#include <string>
#include <utility>
#include <vector>

namespace velmoran::nodecore {

namespace py = pybind11;
namespace cb = velmoran::callable;
using aio::coro;

inline constexpr const char *kModule = "velmoran._internal.nodecore";

// ---- role names, also the registration kinds and the dial's role header ----
inline constexpr const char *kTrainerRole = "trainer";
inline constexpr const char *kSimulatorRole = "simulator";

// ---- control kinds and fields the node reads ----
inline constexpr const char *kKindVariables = "variables";
inline constexpr const char *kKindHeartbeat = "heartbeat";
inline constexpr const char *kKindLog = "log";

// ---- start-up ----
inline constexpr double kStartTimeout = 30.0;          // seconds the caller waits for the connection
inline constexpr const char *kThreadName = "velmoran-node";
inline constexpr long kDefaultLimit = 0;               // granted limit when the service names none

// ---- shutdown ----
inline constexpr double kShutdownTimeout = 3.0;        // default bound of each wait of shutdown
inline constexpr double kYieldDelay = 0.05;            // lets cancelled tasks start to unwind
inline constexpr double kWaitInterval = 0.5;           // poll interval of wait_until_complete

// ---- reports: (kind, category) pairs, pairwise different ----
inline constexpr const char *kReportKind = "node";     // default kind of report and report_sync
inline constexpr const char *kReportCategory = "node"; // default category
inline constexpr const char *kBadFrameKind = "warning";
inline constexpr const char *kBadFrameCategory = "control_frame";
inline constexpr const char *kHandlerKind = "error";
inline constexpr const char *kHandlerCategory = "handler";
inline constexpr const char *kVariableKind = "warning";
inline constexpr const char *kVariableCategory = "variables";
inline constexpr const char *kTaskKind = "error";
inline constexpr const char *kTaskCategory = "tasks";

// ---- helpers (common.cpp) ----
py::handle this_module();
py::object node_class();
py::object attr_or_none(const py::handle &obj, const char *name);
using pycall::asyncio;
using pycall::is_ordinary;
using pycall::is_text;
using pycall::raise_in_context;
using pycall::raise_object;
using pycall::truthy;
// The text an error shows a person: a RemoteException's message, else its str, else its type.
std::string error_text(const py::handle &exc);
py::object import_attr(const char *module, const char *name);
// RemoteHandler(exc_cls=<errtaxon.exc_cls>, message=message)(fn)
py::object remote_handler(py::object fn, const char *exc_cls, const char *message);

// Collects the namespace of the class, in the order the methods are added.
struct class_builder {
    pyclass::builder cls{kModule, "RemoteNode"};
    py::dict &ns = cls.ns();

    // Signatures are read from the `py::arg` lists of the functions.
    py::object function(py::cpp_function impl, const char *name, bool is_async = false, const char *doc = "",
                        cb::var_names names = {}) {
        return cls.function(name, std::move(impl), is_async, doc, names);
    }
    // Adds a method; wrapped by RemoteHandler when `exc_cls` is given.
    void method(py::cpp_function impl, const char *name, bool is_async = false, const char *exc_cls = nullptr,
                const char *message = nullptr, const char *doc = "", cb::var_names names = {});
    void property(py::cpp_function getter, const char *name, const char *doc);
};

// ---- the parts of the class, each in its own file ----
py::str get_ws_url();                       // url.cpp
void add_startup(class_builder &b);         // startup.cpp: instance, __init__, _run_loop, ws, role_keys, ...
void add_listener(class_builder &b);        // listener.cpp: handler table, listener, reports
void add_state(class_builder &b);           // state.cpp: node variables, named tasks
void add_shutdown(class_builder &b);        // shutdown.cpp: shutdown, _drain, wait_until_complete

}  // namespace velmoran::nodecore
