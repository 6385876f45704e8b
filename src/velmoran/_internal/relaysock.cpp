// The data relay: `RemoteRelay`, a RemoteControl that also sends relay messages as numbered
// slice frames and reassembles them on the way in, accepts whole-message frames, and answers
// the service's JSON notices.
//
// Frame headers come from the network: slice totals, the number and size of unfinished
// messages are bounded, and a frame or message that cannot be read is logged and dropped;
// the wait goes on. Nothing a peer sends ends the receiving call with an error.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/keymask.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/wsstate.hpp>

#include <map>
#include <optional>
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

py::object ws_or_fail(py::handle self) { return velmoran::wsstate::open_ws(self, "relay connection"); }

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

// Decodes a packed message; a message that does not decode is dropped (None), not raised.
py::object decode(py::object data) {
    try {
        return wirepack("unpack_response")(data);
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        dropped("a message that does not decode (" + pycall::type_name(e.value()) + ": " + pycall::text_or_type(e.value()) + ")");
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

// Packed text as the codec reads it: bytes as they came, text encoded.
py::object packed_bytes(const py::object &data, bool binary) {
    return binary ? data : py::object(data.attr("encode")(ENCODING, ERRORS));
}

// A notice for us: a JSON object with the notice code. Anything else gives nothing (a notice
// that cannot be read, invalid JSON or JSON nested too deeply for the decoder, is dropped with
// a line; other JSON is not ours).
py::object notice_of(const py::object &frame, const std::string &key) {
    py::object notice;
    try {
        notice = pycall::json().attr("loads")(velmoran::keymask::mask_frame(frame, key));
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        dropped("a notice that cannot be read (" + pycall::type_name(e.value()) + ")");
        return py::object();
    }
    if (!py::isinstance<py::dict>(notice) || !notice.attr("get")(NOTICE_CODE_MEMBER).equal(py::int_(NOTICE_CODE))) {
        return py::object();
    }
    return notice;
}

// One slice frame: "<ident>|<index>|<total>|<kind>|<piece>", ident and kind as text.
struct slice {
    py::object ident, kind, piece;
    long long index = 0, total = 0;
};

// The slice of a frame's five fields; a header that cannot be read is dropped (nothing).
std::optional<slice> read_slice(const py::list &fields, bool binary) {
    slice s{fields[0], fields[3], fields[4]};
    try {
        s.index = pycall::to_int(fields[1]).cast<long long>();
        s.total = pycall::to_int(fields[2]).cast<long long>();
        if (binary) {
            s.ident = s.ident.attr("decode")(ENCODING, ERRORS);
            s.kind = s.kind.attr("decode")(ENCODING, ERRORS);
        }
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        dropped("a slice header that is not readable");
        return std::nullopt;
    } catch (py::cast_error &) {
        dropped("a slice header with numbers out of range");
        return std::nullopt;
    }
    return s;
}

// The unfinished messages of one receive call, bounded in number and in characters.
class reassembly {
public:
    // Files one slice of a message of several slices. Returns the message's packed bytes once
    // its last slice is in, else nothing (still incomplete, or dropped with a line).
    py::object add(const slice &s, bool binary) {
        if (s.total < 1 || s.total > max_slices()) {
            dropped("a slice total of " + std::to_string(s.total) + " (at most " + std::to_string(max_slices()) +
                    " accepted)");
            return py::object();
        }
        auto found = find_or_open(std::make_pair(text(s.kind), text(s.ident)), s.total);
        buffer &b = found->second;
        if (s.index < 0 || s.index >= static_cast<long long>(b.places.size())) {
            dropped("slice index " + std::to_string(s.index) + " outside 0.." + std::to_string(b.places.size() - 1));
            return py::object();
        }
        py::object &place = b.places[static_cast<std::size_t>(s.index)];
        if (place) {
            b.chars -= static_cast<long long>(py::len(place));
            buffered_ -= static_cast<long long>(py::len(place));
        } else {
            ++b.filled;
        }
        place = s.piece;
        const auto length = static_cast<long long>(py::len(s.piece));
        b.chars += length;
        buffered_ += length;
        if (buffered_ > MAX_MESSAGE_CHARS) {
            close(found);
            dropped("unfinished messages exceed " + std::to_string(MAX_MESSAGE_CHARS) + " characters");
            return py::object();
        }
        if (b.filled < b.places.size()) {
            return py::object();
        }
        // Complete: join in index order, as bytes when the last piece came as bytes.
        py::list pieces;
        for (auto &p : b.places) {
            pieces.append(p);
        }
        close(found);
        try {
            return binary ? py::bytes("").attr("join")(pieces) : packed_bytes(py::str("").attr("join")(pieces), false);
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
            dropped("a message whose slices came partly as text and partly as bytes");
            return py::object();
        }
    }

private:
    struct buffer {
        std::vector<py::object> places;
        std::size_t filled = 0;
        long long chars = 0;
        long order = 0;
    };
    using table = std::map<std::pair<std::string, std::string>, buffer>;

    // The buffer of a message; a new one drops the oldest when MAX_UNFINISHED are open.
    table::iterator find_or_open(const table::key_type &key, long long total) {
        auto found = table_.find(key);
        if (found != table_.end()) {
            return found;
        }
        if (table_.size() >= MAX_UNFINISHED) {
            auto oldest = table_.begin();
            for (auto it = table_.begin(); it != table_.end(); ++it) {
                if (it->second.order < oldest->second.order) {
                    oldest = it;
                }
            }
            close(oldest);
            dropped("too many unfinished messages; the oldest was dropped");
        }
        buffer b;
        b.places.resize(static_cast<std::size_t>(total));
        b.order = order_++;
        return table_.emplace(key, std::move(b)).first;
    }

    void close(table::iterator it) {
        buffered_ -= it->second.chars;
        table_.erase(it);
    }

    table table_;
    long long buffered_ = 0;
    long order_ = 0;
};

coro receive_relay(py::object self) {
    py::object ws = ws_or_fail(self);
    py::object text_sep = py::str(SEP);
    py::object bin_sep = py::bytes(SEP);
    reassembly unfinished;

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
            py::object notice = notice_of(frame, velmoran::keymask::api_key_of(self));
            if (!notice) {
                continue;
            }
            py::dict ack;
            ack[NOTICE_CODE_MEMBER] = NOTICE_CODE;
            ack["status"] = "received";
            try {
                co_await self.attr("send_control")(NOTICE_ACK, py::arg("payload") = ack);
            } catch (py::error_already_set &e) {
                if (!pycall::is_ordinary(e)) {
                    throw;
                }
            }
            co_return notice;
        }

        py::list fields = frame.attr("split")(binary ? bin_sep : text_sep, SPLIT_LIMIT);
        if (py::len(fields) != 5) {
            // A whole-message frame: one packed message without header.
            py::object message = decode(packed_bytes(frame, binary));
            if (message.is_none()) {
                continue;
            }
            co_return message;
        }
        std::optional<slice> s = read_slice(fields, binary);
        if (!s) {
            continue;
        }
        if (s->total == 1 && py::len(s->piece) == 0) {
            py::dict message;  // an empty message in one slice: its kind and runner only
            message[KIND] = s->kind;
            message[RUNNER_ID] = s->ident;
            co_return message;
        }
        // A whole message in one slice does not go through the table.
        py::object data = s->total == 1 ? packed_bytes(s->piece, binary) : unfinished.add(*s, binary);
        if (!data) {
            continue;
        }
        py::object message = with_kind(decode(data), s->kind);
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
