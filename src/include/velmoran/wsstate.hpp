// Websocket connections: whether one reports itself closed, reading its next frame, and the
// hosts that plain ws:// may go to.
//
// The current `websockets` connections have no `closed` flag: they report `state` (CONNECTING,
// OPEN, CLOSING, CLOSED). Objects that do carry a `closed` flag (older connections, stand-ins
// in tests) are read by it. A connection that is closing counts as closed: nothing more can
// be sent on it.
#pragma once

#include <velmoran/aio.hpp>
#include <velmoran/pycall.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace velmoran::wsstate {

namespace py = pybind11;

// Whether the connection's state is CLOSED (or, with `closing_too`, CLOSING). The open state
// of the websockets client is recognised by identity, without reading its name.
inline bool state_is(py::handle ws, bool closing_too) {
    static const py::handle state_key = py::str("state").release();
    static const py::handle name_key = py::str("name").release();
    py::object state = pycall::attr_or(ws, state_key, py::none());
    if (state.is_none()) {
        return false;
    }
    static pycall::kept states{"websockets.protocol", "State"};
    if (state.is(states().attr("OPEN"))) {
        return false;
    }
    py::object name = pycall::attr_or(state, name_key, py::none());
    if (name.is_none()) {
        return false;
    }
    std::string n = py::str(name);
    return n == "CLOSED" || (closing_too && n == "CLOSING");
}

// The connection's own closed flag, when it has one: true, false, or none.
inline py::object flag_of(py::handle ws) {
    static const py::handle closed_key = py::str("closed").release();
    return pycall::attr_or(ws, closed_key, py::none());
}

// The connection's own closed flag: `closed` when it has one, else its state is CLOSED.
inline bool closed_flag(py::handle ws) {
    py::object flag = flag_of(ws);
    if (!flag.is_none()) {
        return pycall::truthy(flag);
    }
    return state_is(ws, false);
}

// The flag, or when it is false the second indicator: a state of CLOSING or CLOSED.
inline bool reports_closed(py::handle ws) {
    if (ws.is_none()) {
        return false;
    }
    py::object flag = flag_of(ws);
    if (!flag.is_none() && pycall::truthy(flag)) {
        return true;
    }
    return state_is(ws, true);
}

// Whether `host` is this machine ("localhost" or a loopback address): the only place plain
// ws:// (and with it the API key in clear) may go.
inline bool is_loopback_host(const std::string &host) {
    if (host == "localhost") {
        return true;
    }
    static pycall::kept ip_address{"ipaddress", "ip_address"};
    try {
        return pycall::truthy(ip_address()(host).attr("is_loopback"));
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        return false;  // not an address: a name other than localhost
    }
}

// The websocket of a connection object (its `ws`); ConnectionError when it has none yet.
inline py::object open_ws(py::handle connection, const std::string &what) {
    py::object ws = pycall::attr_or(connection, "ws", py::none());
    if (ws.is_none()) {
        pycall::raise(PyExc_ConnectionError, "the " + what + " is not open; dial the service first");
    }
    return ws;
}

// The next frame `ws` receives, or None once the peer has closed the connection normally
// (ConnectionClosedOK); any other failure of the receive passes, cancellation included.
inline aio::coro next_frame(py::object ws) {
    static pycall::kept closed_ok{"websockets.exceptions", "ConnectionClosedOK"};
    try {
        co_return co_await ws.attr("recv")();
    } catch (py::error_already_set &e) {
        if (!e.matches(closed_ok())) {
            throw;
        }
    }
    co_return py::none();
}

}  // namespace velmoran::wsstate
