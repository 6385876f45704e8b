// The data relay: `RemoteRelay`, a RemoteControl that also sends relay messages as numbered
// slice frames and reassembles them on the way in, accepts whole-message frames, and answers
// the service's JSON notices.
//
// Frames are cut and read as bytes in C++: a message is packed by the codec core (compiled into
// this module) straight into the text of its frames, and a frame's header is read and its
// piece decoded where the frame holds it, without splitting or joining Python strings.
//
// Frame headers come from the network: slice totals, the number and size of unfinished
// messages are bounded, and a frame or message that cannot be read is logged and dropped;
// the wait goes on. Nothing a peer sends ends the receiving call with an error.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/keymask.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/wirecodec/wirecodec.hpp>
#include <velmoran/wsframes.hpp>
#include <velmoran/wsstate.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
namespace pycall = velmoran::pycall;
namespace wp = velmoran::wirepack;
using velmoran::aio::coro;

namespace {

using pycall::text;

constexpr const char *kModule = "velmoran._internal.relaysock";

// The texts and values of docs/protocol.md.
constexpr char SEP = '|';
constexpr const char *KIND = "kind";
constexpr const char *RUNNER_ID = "runner_id";
constexpr const char *DEFAULT_KIND = "message";
constexpr const char *DEFAULT_RUNNER_ID = "0";
constexpr const char *NOTICE_CODE_MEMBER = "code";
constexpr long NOTICE_CODE = 4100;
constexpr const char *NOTICE_ACK = "notice_ack";
constexpr long long MAX_MESSAGE_CHARS = 256LL * 1024 * 1024;  // packed text of one message
constexpr std::size_t MAX_UNFINISHED = 64;                    // unfinished messages per receive
constexpr long long MAX_SLICES = (MAX_MESSAGE_CHARS + wp::SLICE_SIZE - 1) / wp::SLICE_SIZE;

// Slices cut the Base64 text on whole groups of four characters, so every slice is the Base64
// text of its own stretch of the compressed bytes and can be written straight into its frame.
static_assert(wp::SLICE_SIZE % 4 == 0);
constexpr std::size_t SLICE_BYTES = wp::SLICE_SIZE / 4 * 3;

void dropped(const std::string &why) { pycall::logger("velmoran.relay").attr("warning")("relay frame dropped: %s", why); }

py::object ws_or_fail(py::handle self) { return velmoran::wsstate::open_ws(self, "relay connection"); }

// msg.get(key, fallback), with a plain dictionary read directly.
py::object get_or(const py::object &msg, const char *key, const char *fallback) {
    if (PyDict_CheckExact(msg.ptr())) {
        PyObject *value = PyDict_GetItemString(msg.ptr(), key);  // borrowed; no error for a missing key
        return value != nullptr ? py::reinterpret_borrow<py::object>(value) : py::object(py::str(fallback));
    }
    return msg.attr("get")(key, fallback);
}

// The UTF-8 bytes of a text.
std::string_view utf8_of(const py::str &s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p == nullptr) {
        throw py::error_already_set();
    }
    return {p, static_cast<std::size_t>(n)};
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

// --- sending -------------------------------------------------------------------------------------

// The slice frames of one packed message, "<ident>|<index>|<total>|<kind>|<piece>", each
// piece the Base64 text of its stretch of `compressed`.
std::vector<py::object> frames_of(const wp::byte_buffer &compressed, const py::str &ident, const py::str &kind) {
    const std::size_t n = compressed.size();
    const std::size_t text_len = wp::base64_encoded_size(n);
    const std::size_t total = (text_len + wp::SLICE_SIZE - 1) / wp::SLICE_SIZE;
    const std::string total_text = std::to_string(total);
    const std::string_view ident_text = utf8_of(ident), kind_text = utf8_of(kind);
    const bool ascii = is_ascii(ident_text) && is_ascii(kind_text);
    std::vector<py::object> frames;
    frames.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        std::string header;
        header.reserve(ident_text.size() + kind_text.size() + 2 * total_text.size() + 4);
        header.append(ident_text).push_back(SEP);
        header.append(std::to_string(i)).push_back(SEP);
        header.append(total_text).push_back(SEP);
        header.append(kind_text).push_back(SEP);
        const std::size_t from = i * SLICE_BYTES;
        const std::size_t bytes = std::min(SLICE_BYTES, n - from);
        const std::size_t piece = wp::base64_encoded_size(bytes);
        if (ascii) {
            PyObject *frame = PyUnicode_New(static_cast<Py_ssize_t>(header.size() + piece), 127);
            if (frame == nullptr) {
                throw py::error_already_set();
            }
            char *out = static_cast<char *>(PyUnicode_DATA(frame));
            std::memcpy(out, header.data(), header.size());
            wp::base64_encode_large(compressed.data() + from, bytes, out + header.size());
            frames.push_back(py::reinterpret_steal<py::object>(frame));
        } else {
            // A header with other characters than ASCII: the text is put together as text.
            py::str head = py::reinterpret_steal<py::str>(
                PyUnicode_DecodeUTF8(header.data(), static_cast<Py_ssize_t>(header.size()), "strict"));
            PyObject *body = PyUnicode_New(static_cast<Py_ssize_t>(piece), 127);
            if (!head || body == nullptr) {
                Py_XDECREF(body);
                throw py::error_already_set();
            }
            py::object body_text = py::reinterpret_steal<py::object>(body);
            wp::base64_encode_large(compressed.data() + from, bytes, static_cast<char *>(PyUnicode_DATA(body)));
            PyObject *frame = PyUnicode_Concat(head.ptr(), body);
            if (frame == nullptr) {
                throw py::error_already_set();
            }
            frames.push_back(py::reinterpret_steal<py::object>(frame));
        }
    }
    return frames;
}

coro send_relay(py::object self, py::object msg) {
    py::object kind = get_or(msg, KIND, DEFAULT_KIND);
    py::str ident = py::str(get_or(msg, RUNNER_ID, DEFAULT_RUNNER_ID));
    std::vector<py::object> frames;
    {
        wp::scratch_lease compressed(wp::SCRATCH_COMPRESSED);
        // Nothing goes out that the receiving end would refuse to unpack: the sender hears why.
        wp::pack_compressed(msg, *compressed, wp::MAX_UNPACKED_SIZE);
        frames = frames_of(*compressed, ident, pycall::format(kind));
    }
    py::object ws = ws_or_fail(self);
    // The frames of one message go out back to back, written straight to the connection's
    // transport when nothing stands in the way; otherwise through the client's own send.
    switch (velmoran::wsframes::write_texts(ws, frames)) {
    case velmoran::wsframes::written::all:
        co_return py::none();
    case velmoran::wsframes::written::all_wait_drain:
        co_await ws.attr("drain")();
        co_return py::none();
    case velmoran::wsframes::written::none:
        break;
    }
    for (py::object &frame : frames) {
        co_await ws.attr("send")(std::move(frame));
    }
    co_return py::none();
}

// --- receiving -----------------------------------------------------------------------------------

// Decodes a packed message; a message that does not decode is dropped (None), not raised. Why
// it did not decode is kept by sender (`_unreadable`: runner id -> (steady seconds, why)), so that
// an exchange that then gets no reply can say that one came and could not be read.
py::object decode(std::string_view data, const py::str &sender = py::str("")) {
    try {
        return wp::unpack_packed(data.data(), data.size());
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        const std::string why = pycall::type_name(e.value()) + ": " + pycall::quoted(pycall::text_or_type(e.value()), 400);
        dropped("a message that does not decode (" + why + ")");
        static pycall::kept unreadable{"velmoran._internal.relaysock", "_unreadable"};
        py::dict kept = py::reinterpret_borrow<py::dict>(unreadable());
        if (py::len(kept) >= 64) {
            kept.clear();  // bounded: only the newest matter
        }
        kept[sender] = py::make_tuple(pycall::steady_seconds(), why);
        return py::none();
    }
}

// The header's kind written into the message; so is the header's runner id, where the message
// names another: on a worker's connection the service writes the id of the runner that sent
// the message into every header, whatever the runner wrote into the message itself.
py::object with_header(py::object message, const py::str &kind, const py::str &ident) {
    if (message.is_none()) {
        return message;
    }
    if (!py::isinstance<py::dict>(message)) {
        dropped("a decoded message that is not a dictionary");
        return py::none();
    }
    message[KIND] = kind;
    PyObject *named = PyDict_GetItemString(message.ptr(), RUNNER_ID);  // borrowed
    if (named != nullptr) {
        py::object as_text = PyUnicode_Check(named) ? py::reinterpret_borrow<py::object>(named)
                                                    : py::reinterpret_steal<py::object>(PyObject_Str(named));
        if (!as_text) {
            throw py::error_already_set();
        }
        const int same = PyUnicode_Compare(as_text.ptr(), ident.ptr());
        if (same == -1 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (same != 0) {
            message[RUNNER_ID] = ident;
        }
    }
    return message;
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

// One received frame as bytes: the text's UTF-8 (a Base64 frame is ASCII, whose UTF-8 is the
// text's own storage) or the bytes as they came. The frame object keeps them alive.
struct frame_bytes {
    py::object frame;
    std::string_view data;
    bool binary = false;
};

frame_bytes bytes_of(py::object frame) {
    frame_bytes f;
    if (PyUnicode_Check(frame.ptr())) {
        f.frame = std::move(frame);
        f.data = utf8_of(py::reinterpret_borrow<py::str>(f.frame));
        return f;
    }
    if (!PyBytes_Check(frame.ptr())) {
        frame = py::bytes(frame);  // bytearray, memoryview: as bytes
    }
    f.frame = std::move(frame);
    f.binary = true;
    f.data = {PyBytes_AS_STRING(f.frame.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(f.frame.ptr()))};
    return f;
}

// A header number: plain decimal digits are read here; anything else the host's int() reads
// (signs, spaces, underscores), from the field as the frame holds it (text or bytes).
// Nothing when it is no number; nothing with `out_of_range` set when it does not fit.
std::optional<long long> header_number(std::string_view field, bool binary, bool &out_of_range) {
    long long value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error == std::errc() && end == field.data() + field.size() && !field.empty() && field[0] != '-') {
        return value;
    }
    py::object raw = binary ? py::object(py::bytes(field.data(), field.size()))
                            : py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                                  field.data(), static_cast<Py_ssize_t>(field.size()), "strict"));
    if (!raw) {
        throw py::error_already_set();
    }
    PyObject *number = PyNumber_Long(raw.ptr());
    if (number == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (overflow != 0) {
        out_of_range = true;
        return std::nullopt;
    }
    return value;
}

// One slice frame's header and piece.
struct slice {
    py::str ident, kind;
    long long index = 0, total = 0;
    std::string_view piece;
};

// The fields of a frame with at least four separators. A header that cannot be read is
// dropped (nothing).
std::optional<slice> read_slice(const frame_bytes &f, const std::array<std::size_t, 4> &at) {
    const std::string_view d = f.data;
    slice s;
    bool out_of_range = false;
    std::optional<long long> index = header_number(d.substr(at[0] + 1, at[1] - at[0] - 1), f.binary, out_of_range);
    std::optional<long long> total =
        index ? header_number(d.substr(at[1] + 1, at[2] - at[1] - 1), f.binary, out_of_range) : std::nullopt;
    if (!index || !total) {
        dropped(out_of_range ? "a slice header with numbers out of range" : "a slice header that is not readable");
        return std::nullopt;
    }
    PyObject *ident = PyUnicode_DecodeUTF8(d.data(), static_cast<Py_ssize_t>(at[0]), "strict");
    PyObject *kind = ident == nullptr ? nullptr
                                      : PyUnicode_DecodeUTF8(d.data() + at[2] + 1,
                                                             static_cast<Py_ssize_t>(at[3] - at[2] - 1), "strict");
    if (kind == nullptr) {
        Py_XDECREF(ident);
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        dropped("a slice header that is not readable");
        return std::nullopt;
    }
    s.ident = py::reinterpret_steal<py::str>(ident);
    s.kind = py::reinterpret_steal<py::str>(kind);
    s.index = *index;
    s.total = *total;
    s.piece = d.substr(at[3] + 1);
    return s;
}

// The unfinished messages of one receive call, bounded in number and in characters.
class reassembly {
public:
    // Files one slice of a message of several slices. Returns the message's packed bytes once
    // its last slice is in, else nothing (still incomplete, or dropped with a line).
    std::optional<std::string> add(const slice &s, const frame_bytes &f) {
        if (s.total < 1 || s.total > MAX_SLICES) {
            dropped("a slice total of " + std::to_string(s.total) + " (at most " + std::to_string(MAX_SLICES) +
                    " accepted)");
            return std::nullopt;
        }
        auto found = find_or_open(std::make_pair(std::string(utf8_of(s.kind)), std::string(utf8_of(s.ident))), s.total);
        buffer &b = found->second;
        if (s.index < 0 || s.index >= static_cast<long long>(b.places.size())) {
            dropped("slice index " + std::to_string(s.index) + " outside 0.." + std::to_string(b.places.size() - 1));
            return std::nullopt;
        }
        place &p = b.places[static_cast<std::size_t>(s.index)];
        if (p.frame) {
            b.chars -= static_cast<long long>(p.piece.size());
            buffered_ -= static_cast<long long>(p.piece.size());
        } else {
            ++b.filled;
        }
        p = place{f.frame, s.piece, f.binary};
        b.chars += static_cast<long long>(s.piece.size());
        buffered_ += static_cast<long long>(s.piece.size());
        if (buffered_ > MAX_MESSAGE_CHARS) {
            close(found);
            dropped("unfinished messages exceed " + std::to_string(MAX_MESSAGE_CHARS) + " characters");
            return std::nullopt;
        }
        if (b.filled < b.places.size()) {
            return std::nullopt;
        }
        // Complete: the pieces in index order, all of one form (text or bytes).
        std::string joined;
        joined.reserve(static_cast<std::size_t>(b.chars));
        bool mixed = false;
        for (const place &q : b.places) {
            mixed = mixed || q.binary != f.binary;
            joined.append(q.piece);
        }
        close(found);
        if (mixed) {
            dropped("a message whose slices came partly as text and partly as bytes");
            return std::nullopt;
        }
        return joined;
    }

private:
    struct place {
        py::object frame;  // keeps `piece` alive
        std::string_view piece;
        bool binary = false;
    };
    struct buffer {
        std::vector<place> places;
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

// Where the first four separators of a frame are; fewer than four make a whole-message frame.
std::optional<std::array<std::size_t, 4>> separators(std::string_view d) {
    std::array<std::size_t, 4> at{};
    std::size_t from = 0;
    for (std::size_t &pos : at) {
        pos = d.find(SEP, from);
        if (pos == std::string_view::npos) {
            return std::nullopt;
        }
        from = pos + 1;
    }
    return at;
}

coro receive_relay(py::object self) {
    py::object ws = ws_or_fail(self);
    static pycall::kept closed_ok{"websockets.exceptions", "ConnectionClosedOK"};
    reassembly unfinished;

    for (;;) {
        py::object raw;
        try {
            raw = co_await ws.attr("recv")();
        } catch (py::error_already_set &e) {
            if (!e.matches(closed_ok())) {
                throw;
            }
        }
        if (!raw || raw.is_none()) {
            co_return py::none();  // a normal close; whatever was buffered is dropped
        }
        const frame_bytes f = bytes_of(std::move(raw));

        // Notice frames: JSON objects from the service, never a slice or packed text.
        if (!f.binary && !f.data.empty() && f.data.front() == '{') {
            py::object notice = notice_of(f.frame, velmoran::keymask::api_key_of(self));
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

        const auto at = separators(f.data);
        if (!at) {
            // A whole-message frame: one packed message without header.
            py::object message = decode(f.data);
            if (message.is_none()) {
                continue;
            }
            co_return message;
        }
        std::optional<slice> s = read_slice(f, *at);
        if (!s) {
            continue;
        }
        if (s->total == 1 && s->piece.empty()) {
            py::dict message;  // an empty message in one slice: its kind and runner only
            message[KIND] = s->kind;
            message[RUNNER_ID] = s->ident;
            co_return message;
        }
        // A whole message in one slice does not go through the table.
        py::object message;
        if (s->total == 1) {
            message = decode(s->piece, s->ident);
        } else if (std::optional<std::string> joined = unfinished.add(*s, f)) {
            message = decode(*joined, s->ident);
        } else {
            continue;
        }
        message = with_header(std::move(message), s->kind, s->ident);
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
    // The codec core is compiled in; it raises the codec module's own error class.
    py::module_ codec = py::module_::import("velmoran._internal.wirepack");
    wp::init_refs(codec.attr("ExtType"), codec.attr("WireFormatError"));

    m.attr("_unreadable") = py::dict();
    m.attr("WS_SLICE_SEP_TEXT") = py::str(wp::SLICE_SEP.data(), wp::SLICE_SEP.size());
    m.attr("WS_SLICE_SEP_BIN") = py::bytes(wp::SLICE_SEP.data(), wp::SLICE_SEP.size());

    pc::builder r(kModule, "RemoteRelay");
    r.doc("The data connection: a RemoteControl that also carries relay messages as numbered slice frames.")
        .method("send_relay", py::cpp_function(&send_relay, py::arg("self"), py::arg("msg")), true,
                "Packs msg and sends it as slice frames, one after another.")
        .method("receive_relay", py::cpp_function(&receive_relay, py::arg("self")), true,
                "The next relay message (a dictionary), an answered notice, or None when the connection ends normally.");
    m.attr("RemoteRelay") = r.build(py::make_tuple(control));
}
