// Connection transport: the `Transport` interface and its adapters, the retry and back-off
// policy, and the `Communicator` that owns one connection and reopens it after failures.
#include "parts.hpp"

PYBIND11_MODULE(linkretry, m) {
    velmoran::aio::bind(m);
    velmoran::callable::bind(m);
    m.doc() = "Transport interface and adapters, ConnectionPolicy, and the Communicator.";
    // The codec (its Timeouts are read at every exchange) and the reporter's module (needed at
    // every opening) are imported with this module; the connection modules only when used.
    pybind11::module_::import("velmoran._internal.wirepack");
    m.attr("RemoteLogger") = pybind11::module_::import("velmoran._internal.remotelog").attr("RemoteLogger");
    linkretry::add_transport(m);
    linkretry::add_policy(m);
    linkretry::add_communicator(m);
}
