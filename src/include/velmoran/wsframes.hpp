// Text frames written straight to a `websockets` connection's transport.
//
// The websockets client's `send` runs an asynchronous context manager, makes a frame object and
// serialises it for every frame: most of what a small relay message costs on its way out. On an
// open connection with no extension, no fragmented message in progress, nothing the protocol
// still has to write and no flow-control pause, a text frame is the same bytes whoever writes
// it, so it is built here (masked with a fresh random key on the client side, as the protocol
// requires) and handed to the transport in one write. Anything else goes through `send`.
#pragma once

#include <velmoran/pycall.hpp>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <vector>

#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define VELMORAN_HAS_GETRANDOM 1
#endif

namespace velmoran::wsframes {

namespace py = pybind11;

enum class written {
    none,            // nothing written: send the frames through the connection's own `send`
    all,             // every frame is with the transport
    all_wait_drain,  // every frame is with the transport, whose buffer is now above its limit
};

namespace detail {

struct names {
    py::object connection_cls;  // websockets.asyncio.connection.Connection, or None
    py::object open_state, client_side;
    py::str protocol{"protocol"}, transport{"transport"}, send_in_progress{"send_in_progress"}, paused{"paused"};
    py::str state{"state"}, side{"side"}, extensions{"extensions"}, writes{"writes"};
    py::str expect_continuation{"expect_continuation_frame"}, is_closing{"is_closing"}, write{"write"};
};

inline const names &N() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<names> storage;
    return storage
        .call_once_and_store_result([] {
            names n;
            n.connection_cls = py::none();
            n.open_state = py::none();
            n.client_side = py::none();
            try {
                py::module_ protocol = py::module_::import("websockets.protocol");
                n.open_state = protocol.attr("State").attr("OPEN");
                n.client_side = protocol.attr("Side").attr("CLIENT");
                n.connection_cls = py::module_::import("websockets.asyncio.connection").attr("Connection");
            } catch (py::error_already_set &e) {
                if (!pycall::is_ordinary(e)) {
                    throw;
                }
                n.connection_cls = py::none();  // another websockets: every frame goes through `send`
            }
            return n;
        })
        .get_stored();
}

// The attribute `name` of `obj`; an empty object when it has none (a websockets release that
// keeps its state under other names), any other error raised.
inline py::object get(py::handle obj, py::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return py::object();
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// Four unpredictable bytes for a client frame's mask.
inline void mask_key(unsigned char key[4]) {
#ifdef VELMORAN_HAS_GETRANDOM
    if (getrandom(key, 4, 0) == 4) {
        return;
    }
#endif
    static pycall::kept urandom{"os", "urandom"};
    py::bytes drawn = urandom()(4);
    std::memcpy(key, PyBytes_AS_STRING(drawn.ptr()), 4);
}

// One text frame (FIN set) carrying `payload`, masked when `masked`.
inline py::object text_frame(const char *payload, std::size_t n, bool masked) {
    unsigned char head[14];
    std::size_t h = 0;
    head[h++] = 0x81;
    const unsigned char mask_bit = masked ? 0x80 : 0x00;
    if (n < 126) {
        head[h++] = static_cast<unsigned char>(mask_bit | n);
    } else if (n < 65536) {
        head[h++] = mask_bit | 126;
        head[h++] = static_cast<unsigned char>(n >> 8);
        head[h++] = static_cast<unsigned char>(n);
    } else {
        head[h++] = mask_bit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) {
            head[h++] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> shift);
        }
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
        mask_key(key);
        std::memcpy(head + h, key, 4);
        h += 4;
    }
    PyObject *frame = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(h + n));
    if (frame == nullptr) {
        throw py::error_already_set();
    }
    auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(frame));
    std::memcpy(out, head, h);
    out += h;
    if (!masked) {
        std::memcpy(out, payload, n);
    } else {
        std::uint64_t wide;
        std::memcpy(&wide, key, 4);
        std::memcpy(reinterpret_cast<unsigned char *>(&wide) + 4, key, 4);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, payload + i, 8);
            chunk ^= wide;
            std::memcpy(out + i, &chunk, 8);
        }
        for (; i < n; ++i) {
            out[i] = static_cast<unsigned char>(payload[i]) ^ key[i % 4];
        }
    }
    return py::reinterpret_steal<py::object>(frame);
}

// Whether nothing stands between a new frame and the transport of `ws`; its transport and
// whether frames are masked (client side) when so. A connection without the state this reads
// (another websockets release) is never ready: its frames go through `send`.
inline bool ready(py::handle ws, py::object &transport, bool &masked) {
    const names &n = N();
    if (n.connection_cls.is_none() || !pycall::is_instance(ws, n.connection_cls)) {
        return false;
    }
    py::object in_progress = get(ws, n.send_in_progress), paused = get(ws, n.paused);
    if (!in_progress || !in_progress.is_none() || !paused || pycall::truthy(paused)) {
        return false;
    }
    py::object protocol = get(ws, n.protocol);
    if (!protocol) {
        return false;
    }
    py::object state = get(protocol, n.state), continuation = get(protocol, n.expect_continuation);
    py::object extensions = get(protocol, n.extensions), writes = get(protocol, n.writes);
    py::object side = get(protocol, n.side);
    if (!state || !state.is(n.open_state) || !continuation || pycall::truthy(continuation) || !extensions ||
        pycall::truthy(extensions) || !writes || pycall::truthy(writes) || !side) {
        return false;
    }
    transport = get(ws, n.transport);
    if (!transport || transport.is_none() || pycall::truthy(transport.attr(n.is_closing)())) {
        return false;
    }
    masked = side.is(n.client_side);
    return true;
}

}  // namespace detail

// Writes `texts` as text frames, in order, to the transport of `ws` when the connection allows
// it (see above); `written::none` when it does not, and nothing was written.
inline written write_texts(py::handle ws, const std::vector<py::object> &texts) {
    py::object transport;
    bool masked = false;
    if (!detail::ready(ws, transport, masked)) {
        return written::none;
    }
    const detail::names &n = detail::N();
    py::object write = transport.attr(n.write);
    for (const py::object &text : texts) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (data == nullptr) {
            throw py::error_already_set();
        }
        write(detail::text_frame(data, static_cast<std::size_t>(size), masked));
    }
    py::object paused = detail::get(ws, n.paused);
    return paused && pycall::truthy(paused) ? written::all_wait_drain : written::all;
}

}  // namespace velmoran::wsframes
