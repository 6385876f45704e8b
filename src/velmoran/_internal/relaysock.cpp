// The data relay: `RemoteRelay`, a RemoteControl that also sends relay messages as numbered
// slice frames and reassembles them on the way in, accepts whole-message frames, and answers
// the service's JSON notices.
//
// Frame headers come from the network: slice totals, the number and size of unfinished
// messages are bounded, and a frame or message that cannot be read is logged and dropped;
// the wait goes on. Nothing a peer sends ends the receiving call with an error.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/wsstate.hpp>

#include <map>
#include <string>
#include <vector>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
namespace pycall = velmoran::pycall;
using velmoran::aio::coro;

namespace {

using pycall::text;

constexpr const char *MODULE = "velmoran._internal.relaysock";

// The texts and values of docs/protocol.md.
constexpr const char *SEP = "|";
constexpr long SPLIT_LIMIT = 4;
constexpr const char *ENCODING = "utf-8";
constexpr const char *ERRORS = "strict";
constexpr const char *KIND = "kind";
constexpr const char *RUNNER_ID = "runner_id";
constexpr const char *DEFAULT_KIND = "message";
constexpr const char *DEFAULT_RUNNER_ID = "0";
constexpr const char *NOTICE_CODE_MEMBER = "code";
constexpr long NOTICE_CODE = 4100;
constexpr const char *NOTICE_ACK = "notice_ack";
constexpr long long MAX_MESSAGE_CHARS = 256LL * 1024 * 1024;  // packed text of one message
constexpr std::size_t MAX_UNFINISHED = 64;                    // unfinished messages per receive

void dropped(const std::string &why) { pycall::logger("velmoran.relay").attr("warning")("relay frame dropped: %s", why); }

// A function or value of the codec, looked up where it is used (once per message).
py::object wirepack(const char *name) {
    static pycall::kept module{"velmoran._internal.wirepack"};
    return module().attr(name);
}

long long max_slices() {
    static py::gil_safe_call_once_and_store<long long> n;
    return n
        .call_once_and_store_result([] {
            long long size = wirepack("SLICE_SIZE").cast<long long>();
            return (MAX_MESSAGE_CHARS + size - 1) / size;
        })
        .get_stored();
}

py::object ws_or_fail(py::handle self) {
    py::object ws = py::getattr(self, "ws", py::none());
    if (ws.is_none()) {
        pc::raise(PyExc_ConnectionError, "the relay connection is not open; dial the service first");
    }
    return ws;
}

coro send_relay(py::object self, py::object msg) {
    py::object kind = msg.attr("get")(KIND, DEFAULT_KIND);
    py::object ident = py::str(msg.attr("get")(RUNNER_ID, DEFAULT_RUNNER_ID));
    py::object packed = wirepack("pack_request")(msg);
    py::list slices = wirepack("slice_data")(packed, kind, ident);
    py::object ws = ws_or_fail(self);
    for (auto frame : slices) {
        co_await ws.attr("send")(py::reinterpret_borrow<py::object>(frame));
    }
    co_return py::none();
}

// One unfinished message of a receive call.
struct buffer {
    std::vector<py::object> places;
    std::size_t filled = 0;
    long long chars = 0;
    long order = 0;
};

// Decodes a packed message; a message that does not decode is dropped (None), not raised.
py::object decode(py::object data) {
    try {
        return wirepack("unpack_response")(data);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        dropped("a message that does not decode (" + pycall::type_name(e.value()) + ": " + text(e.value()) + ")");
        return py::none();
    }
}

py::object with_kind(py::object message, py::object kind) {
    if (message.is_none()) {
        return message;
    }
    if (!py::isinstance<py::dict>(message)) {
        dropped("a decoded message that is not a dictionary");
        return py::none();
    }
    message[KIND] = kind;
    return message;
}

coro receive_relay(py::object self) {
    py::object ws = ws_or_fail(self);
    py::object text_sep = py::str(SEP);
    py::object bin_sep = py::bytes(SEP);
    std::map<std::pair<std::string, std::string>, buffer> table;
    long long buffered = 0;
    long order = 0;

    for (;;) {
        py::object frame = co_await velmoran::wsstate::next_frame(ws);
        if (frame.is_none()) {
            co_return py::none();  // a normal close; whatever was buffered is dropped
        }
        bool binary = !py::isinstance<py::str>(frame);
        if (binary && !py::isinstance<py::bytes>(frame)) {
            frame = py::bytes(frame);
        }

        // Notice frames: JSON objects from the service, never a slice or packed text.
        if (!binary && py::bool_(frame.attr("startswith")("{"))) {
            py::object notice;
            try {
                notice = pycall::json().attr("loads")(frame);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) {
                    throw;
                }
                dropped("a notice that is not valid JSON");
                continue;
            }
            if (!py::isinstance<py::dict>(notice) || !notice.attr("get")(NOTICE_CODE_MEMBER).equal(py::int_(NOTICE_CODE))) {
                continue;  // not a notice for us
            }
            py::dict ack;
            ack[NOTICE_CODE_MEMBER] = NOTICE_CODE;
            ack["status"] = "received";
            try {
                co_await self.attr("send_control")(NOTICE_ACK, py::arg("payload") = ack);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
            }
            co_return notice;
        }

        py::list fields = frame.attr("split")(binary ? bin_sep : text_sep, SPLIT_LIMIT);
        if (py::len(fields) != 5) {
            // A whole-message frame: one packed message without header.
            py::object data = binary ? frame : py::object(frame.attr("encode")(ENCODING, ERRORS));
            py::object message = decode(data);
            if (message.is_none()) {
                continue;
            }
            co_return message;
        }
        py::object ident = fields[0], kind = fields[3], piece = fields[4];
        long long index = 0, total = 0;
        try {
            index = pycall::to_int(fields[1]).cast<long long>();
            total = pycall::to_int(fields[2]).cast<long long>();
            if (binary) {
                ident = ident.attr("decode")(ENCODING, ERRORS);
                kind = kind.attr("decode")(ENCODING, ERRORS);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            dropped("a slice header that is not readable");
            continue;
        } catch (py::cast_error &) {
            dropped("a slice header with numbers out of range");
            continue;
        }
        if (total == 1) {
            // A whole message in one slice: the table is not consulted.
            if (py::len(piece) == 0) {
                py::dict message;
                message[KIND] = kind;
                message[RUNNER_ID] = ident;
                co_return message;
            }
            py::object message = with_kind(decode(binary ? piece : py::object(piece.attr("encode")(ENCODING, ERRORS))), kind);
            if (message.is_none()) {
                continue;
            }
            co_return message;
        }
        if (total < 1 || total > max_slices()) {
            dropped("a slice total of " + std::to_string(total) + " (at most " + std::to_string(max_slices()) + " accepted)");
            continue;
        }
        auto key = std::make_pair(text(kind), text(ident));
        auto found = table.find(key);
        if (found == table.end()) {
            if (table.size() >= MAX_UNFINISHED) {
                auto oldest = table.begin();
                for (auto it = table.begin(); it != table.end(); ++it) {
                    if (it->second.order < oldest->second.order) {
                        oldest = it;
                    }
                }
                buffered -= oldest->second.chars;
                table.erase(oldest);
                dropped("too many unfinished messages; the oldest was dropped");
            }
            buffer b;
            b.places.resize(static_cast<std::size_t>(total));
            b.order = order++;
            found = table.emplace(key, std::move(b)).first;
        }
        buffer &b = found->second;
        if (index < 0 || index >= static_cast<long long>(b.places.size())) {
            dropped("slice index " + std::to_string(index) + " outside 0.." + std::to_string(b.places.size() - 1));
            continue;
        }
        long long length = static_cast<long long>(py::len(piece));
        py::object &place = b.places[static_cast<std::size_t>(index)];
        if (place) {
            b.chars -= static_cast<long long>(py::len(place));
            buffered -= static_cast<long long>(py::len(place));
        } else {
            ++b.filled;
        }
        place = piece;
        b.chars += length;
        buffered += length;
        if (buffered > MAX_MESSAGE_CHARS) {
            buffered -= b.chars;
            table.erase(found);
            dropped("unfinished messages exceed " + std::to_string(MAX_MESSAGE_CHARS) + " characters");
            continue;
        }
        if (b.filled < b.places.size()) {
            continue;
        }
        // Complete: join in index order, as bytes when the last piece came as bytes.
        py::list pieces;
        for (auto &p : b.places) {
            pieces.append(p);
        }
        buffered -= b.chars;
        table.erase(found);
        py::object joined;
        try {
            joined = binary ? py::bytes("").attr("join")(pieces)
                            : py::object(py::str("").attr("join")(pieces).attr("encode")(ENCODING, ERRORS));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            dropped("a message whose slices came partly as text and partly as bytes");
            continue;
        }
        py::object message = with_kind(decode(joined), kind);
        if (message.is_none()) {
            continue;
        }
        co_return message;
    }
}

}  // namespace

PYBIND11_MODULE(relaysock, m) {
    velmoran::aio::bind(m);
    velmoran::callable::bind(m);
    m.doc() = "The data relay: RemoteRelay sends and receives sliced relay messages.";

    py::object control = py::module_::import("velmoran._internal.ctrlsock").attr("RemoteControl");
    py::module_::import("velmoran._internal.wirepack");

    m.attr("WS_SLICE_SEP_TEXT") = py::str(SEP);
    m.attr("WS_SLICE_SEP_BIN") = py::bytes(SEP);

    pc::builder r(MODULE, "RemoteRelay");
    r.doc("The data connection: a RemoteControl that also carries relay messages as numbered slice frames.")
        .method("send_relay", py::cpp_function(&send_relay, py::arg("self"), py::arg("msg")), {{"self"}, {"msg"}}, true,
                "Packs msg and sends it as slice frames, one after another.")
        .method("receive_relay", py::cpp_function(&receive_relay, py::arg("self")), {{"self"}}, true,
                "The next relay message (a dictionary), an answered notice, or None when the connection ends normally.");
    m.attr("RemoteRelay") = r.build(py::make_tuple(control));
}
