// The pieces of `linkretry`, each registered by module.cpp in the order the module defines them.
#pragma once

#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>

namespace linkretry {

namespace py = pybind11;
namespace pycall = velmoran::pycall;

inline constexpr const char *kModule = "velmoran._internal.linkretry";

void add_policy(py::module_ &m);        // dataclass_py310, ConnectionPolicy
void add_transport(py::module_ &m);     // Transport, _RelayAdapter, _ControlAdapter, adapt_socket
void add_communicator(py::module_ &m);  // Communicator

// The connection that `transport` wraps when it is exactly one of this module's adapters (the
// relay adapter only, with `relay_only`), else nothing: the communicator then reads and calls
// that connection itself, as the adapter would.
py::object adapter_socket(py::handle transport, bool relay_only);
// An adapter's `closed`, from the connection it wraps.
bool wrapped_closed(py::handle sock);

}  // namespace linkretry
