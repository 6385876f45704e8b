// `Transport`, the structural interface a Communicator moves messages through, and the two
// adapters that present a RemoteRelay or a RemoteControl as one. The connection modules are
// imported only when an adapter is chosen, never while this module loads.
#include "parts.hpp"

#include <velmoran/wsstate.hpp>

namespace linkretry {

namespace {

namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
using velmoran::aio::coro;

// --- the interface: declarations only ------------------------------------------------------

coro transport_send(py::object self, py::args args, py::kwargs kwargs) { co_return py::none(); }
coro transport_receive(py::object self) { co_return py::none(); }
py::object transport_closed(py::object self) { return py::none(); }

// --- the adapters -------------------------------------------------------------------------

void adapter_init(py::object self, py::object sock) { self.attr("_sock") = sock; }

// send and receive of an adapter: the wrapped connection's own pair of methods.
coro forward_send(py::object self, const char *method, py::args args, py::kwargs kwargs) {
    co_await self.attr("_sock").attr(method)(*args, **kwargs);
    co_return py::none();
}

coro forward_receive(py::object self, const char *method) { co_return co_await self.attr("_sock").attr(method)(); }

// The two adapter classes, once made.
py::handle relay_adapter;
py::handle control_adapter;

// True only while the wrapped connection holds a websocket that reports itself closed.
bool adapter_closed(py::object self) { return wrapped_closed(self.attr("__dict__")["_sock"]); }

py::object adapter_getattr(py::object self, py::str name) {
    py::dict d = self.attr("__dict__");
    if (!d.contains("_sock")) {
        // Not constructed (for example while being copied): no wrapped connection to ask.
        pc::raise(PyExc_AttributeError, name.cast<std::string>());
    }
    return py::getattr(d["_sock"], name);
}

py::str adapter_repr(py::object self) {
    py::object sock = self.attr("__dict__").attr("get")("_sock");
    return py::str("<{} of {}>").format(py::type::of(self).attr("__name__"), py::repr(sock));
}

py::object build_adapter(const char *name, const char *send, const char *receive, const char *doc) {
    pc::builder b(kModule, name);
    b.doc(doc)
        .method("__init__", py::cpp_function(&adapter_init, py::arg("self"), py::arg("sock")))
        .method("send",
                py::cpp_function([send](py::object self, py::args args,
                                        py::kwargs kwargs) { return forward_send(self, send, args, kwargs); },
                                 py::arg("self")), true)
        .method("receive",
                py::cpp_function([receive](py::object self) { return forward_receive(self, receive); }, py::arg("self")), true)
        .property("closed", py::cpp_function(&adapter_closed, py::arg("self")),
                  "True only while the wrapped connection's websocket reports itself closed.")
        .method("__getattr__", py::cpp_function(&adapter_getattr, py::arg("self"), py::arg("name")))
        .method("__repr__", py::cpp_function(&adapter_repr, py::arg("self")));
    return b.build();
}

py::object adapt_socket(py::object sock) {
    py::module_ m = py::module_::import(kModule);
    if (pc::is_instance(sock, m.attr("Transport"))) {
        return sock;
    }
    py::object relay = py::module_::import("velmoran._internal.relaysock").attr("RemoteRelay");
    if (pc::is_instance(sock, relay)) {
        return m.attr("_RelayAdapter")(sock);
    }
    py::object control = py::module_::import("velmoran._internal.ctrlsock").attr("RemoteControl");
    if (pc::is_instance(sock, control)) {
        return m.attr("_ControlAdapter")(sock);
    }
    pc::raise(PyExc_TypeError,
              "adapt_socket needs a RemoteRelay, a RemoteControl or a Transport, not '" + pycall::type_name(sock) + "'");
}

}  // namespace

bool wrapped_closed(py::handle sock) {
    static const py::handle ws_key = py::str("ws").release();
    return velmoran::wsstate::reports_closed(pycall::attr_or(sock, ws_key, py::none()));
}

py::object adapter_socket(py::handle transport, bool relay_only) {
    PyTypeObject *type = Py_TYPE(transport.ptr());
    const bool ours = reinterpret_cast<PyObject *>(type) == relay_adapter.ptr() ||
                      (!relay_only && reinterpret_cast<PyObject *>(type) == control_adapter.ptr());
    if (!ours) {
        return py::object();
    }
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(transport.ptr(), nullptr));
    if (!dict) {
        throw py::error_already_set();
    }
    PyObject *sock = PyDict_GetItemString(dict.ptr(), "_sock");  // borrowed
    return sock != nullptr ? py::reinterpret_borrow<py::object>(sock) : py::object();
}

void add_transport(py::module_ &m) {
    // The interface: a runtime-checkable protocol, so any object that offers send, receive
    // and closed passes `isinstance(obj, Transport)` without a base class.
    py::object typing = py::module_::import("typing");
    py::object protocol = typing.attr("Protocol");
    pc::builder iface(kModule, "Transport");
    iface.doc("Anything with an asynchronous send, an asynchronous receive and a closed property.")
        .method("send", py::cpp_function(&transport_send, py::arg("self")), true)
        .method("receive", py::cpp_function(&transport_receive, py::arg("self")), true)
        .property("closed", py::cpp_function(&transport_closed, py::arg("self")));
    py::object transport = iface.build_with(py::type::of(protocol), py::make_tuple(protocol));
    m.attr("Transport") = typing.attr("runtime_checkable")(transport);

    m.attr("_RelayAdapter") = build_adapter(
        "_RelayAdapter", "send_relay", "receive_relay",
        "A RemoteRelay as a Transport: send is send_relay, receive is receive_relay; every other "
        "member is the relay's own.");
    m.attr("_ControlAdapter") = build_adapter(
        "_ControlAdapter", "send_control", "receive_control",
        "A RemoteControl as a Transport: send is send_control, receive is receive_control; every "
        "other member is the connection's own.");
    relay_adapter = py::object(m.attr("_RelayAdapter")).release();  // kept with the module
    control_adapter = py::object(m.attr("_ControlAdapter")).release();

    m.attr("adapt_socket") = cb::native_function(
        py::cpp_function(&adapt_socket, py::arg("sock")),
        {.name = "adapt_socket",
         .module = kModule,
         .doc = "The Transport for a raw connection: itself, a _RelayAdapter or a _ControlAdapter."});
}

}  // namespace linkretry
