// nodecore: the node runtime. One RemoteNode per process owns an event loop on a daemon
// thread, the control connection to the service, the message listener and its handlers, the
// node variables, named tasks, reports and the ordered shutdown.
#include "node.hpp"

namespace py = pybind11;
namespace nc = velmoran::nodecore;

PYBIND11_MODULE(nodecore, m) {
    velmoran::aio::bind(m);
    velmoran::callable::bind(m);

    // What the node uses of the package, imported while the module loads.
    for (const char *name : {"velmoran._internal.errtaxon", "velmoran._internal.consolio",
                             "velmoran._internal.faultgate", "velmoran._internal.ctrlsock",
                             "velmoran._internal.linkretry", "velmoran._internal.remotelog"}) {
        py::module_::import(name);
    }

    py::module_ typing = py::module_::import("typing");
    m.attr("Handler") = typing.attr("Callable")[py::make_tuple(
        py::list(py::make_tuple(py::module_::import("builtins").attr("dict"))),
        typing.attr("Awaitable")[py::none()])];

    m.def("get_ws_url", &nc::get_ws_url,
          "The service address this process dials: VELMORAN_URL when it is valid, else the address of the stage in "
          "VELMORAN_STAGE.");

    nc::class_builder b;
    b.cls.doc(
        "The process's node: its event-loop thread, its control connection to the service, the handlers of the "
        "service's messages, node variables, named tasks, reports and the ordered shutdown.");
    // A refused VELMORAN_URL does not stop the import: every node refuses to start with it.
    try {
        b.ns["WS"] = nc::get_ws_url();
        b.ns["_WS_REFUSED"] = py::none();
    } catch (py::error_already_set &e) {
        if (!e.matches(nc::import_attr("velmoran._internal.errtaxon", "VelmoranConfigError"))) {
            throw;
        }
        b.ns["WS"] = py::none();
        b.ns["_WS_REFUSED"] = py::str(e.value());
    }
    b.ns["_instance"] = py::none();
    b.ns["_lock"] = py::module_::import("threading").attr("RLock")();
    b.ns["_builtin_handlers"] = py::none();  // filled below, once _handle_variables exists
    nc::add_startup(b);
    nc::add_listener(b);
    nc::add_state(b);
    nc::add_shutdown(b);
    py::dict builtin;
    builtin[nc::kKindVariables] = b.ns["_handle_variables"];
    b.ns["_builtin_handlers"] = builtin;

    m.attr("RemoteNode") = b.cls.build();

    py::list all;
    all.append("RemoteNode");
    all.append("get_ws_url");
    m.attr("__all__") = all;
}
