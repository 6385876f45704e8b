// Whether a websocket connection reports itself closed.
//
// The current `websockets` connections have no `closed` flag: they report `state` (CONNECTING,
// OPEN, CLOSING, CLOSED). Objects that do carry a `closed` flag (older connections, stand-ins
// in tests) are read by it. A connection that is closing counts as closed: nothing more can
// be sent on it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velmoran::wsstate {

namespace py = pybind11;

inline bool state_is(py::handle ws, bool closing_too) {
    py::object state = py::getattr(ws, "state", py::none());
    if (state.is_none()) {
        return false;
    }
    py::object name = py::getattr(state, "name", py::none());
    if (name.is_none()) {
        return false;
    }
    std::string n = py::str(name);
    return n == "CLOSED" || (closing_too && n == "CLOSING");
}

// The connection's own closed flag: `closed` when it has one, else its state is CLOSED.
inline bool closed_flag(py::handle ws) {
    py::object flag = py::getattr(ws, "closed", py::none());
    if (!flag.is_none()) {
        return py::bool_(flag);
    }
    return state_is(ws, false);
}

// The flag, or when it is false the second indicator: a state of CLOSING or CLOSED.
inline bool reports_closed(py::handle ws) {
    if (ws.is_none()) {
        return false;
    }
    if (closed_flag(ws)) {
        return true;
    }
    return state_is(ws, true);
}

}  // namespace velmoran::wsstate
