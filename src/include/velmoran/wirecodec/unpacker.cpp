// MessagePack reader: msgpack-cxx's parser drives a visitor that builds the Python objects
// directly (no intermediate object tree), as Python's `msgpack.unpackb(data, raw=False,
// strict_map_key=False, ext_hook=_ext_hook)` would return them.
//
// The data comes from a peer, so the visitor bounds what it is told: nesting depth, the
// element counts that lists and maps declare before their elements arrive (all open
// containers together may not claim more elements than there are bytes in the input, since
// every element takes at least one byte), and what the decoded objects cost in memory
// (MAX_DECODED_SIZE): a message that could cost more is first measured without building
// anything, and refused.
#include "wirecodec.hpp"

#include <msgpack/unpack.hpp>
#include <msgpack/parse.hpp>

#include <algorithm>
#include <vector>

namespace velmoran::wirepack {

namespace {

// Texts that recur from message to message (map keys above all: field names, environment
// keys) are kept in a small cache, so each is decoded and hashed once instead of every time.
// Only touched with the GIL held; the cached objects live until the process ends.
class text_cache {
public:
    static constexpr std::size_t MAX_LEN = 32;

    // A new reference to the text of `p[0..n)`; null with a Python error on invalid UTF-8.
    PyObject *get(const char *p, std::size_t n) {
        if (n > MAX_LEN) {
            return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
        }
        std::uint64_t h = 0xcbf29ce484222325ULL ^ n;
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ULL;
        }
        PyObject *&slot = slots_[(h ^ (h >> 29)) & (SLOTS - 1)];
        if (slot != nullptr) {
            Py_ssize_t len = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(slot, &len);
            // An empty text may come with no data pointer at all: nothing to compare.
            if (static_cast<std::size_t>(len) == n && (n == 0 || std::memcmp(utf8, p, n) == 0)) {
                return Py_NewRef(slot);
            }
        }
        PyObject *text = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
        if (text == nullptr) {
            return nullptr;
        }
        if (PyObject_Hash(text) == -1) {  // computed once, kept by the text
            PyErr_Clear();
        }
        Py_XSETREF(slot, Py_NewRef(text));
        return text;
    }

private:
    static constexpr std::size_t SLOTS = 2048;
    PyObject *slots_[SLOTS] = {};
};

text_cache g_texts;

// The visitor calls of msgpack-cxx that neither visitor below needs.
struct visitor_hooks {
    bool start_array_item() { return true; }
    bool end_array_item() { return true; }
    bool start_map_key() { return true; }
    bool end_map_key() { return true; }
    bool start_map_value() { return true; }
    bool end_map_value() { return true; }
    void insufficient_bytes(std::size_t, std::size_t) {}
    bool referenced() const { return false; }
    void set_referenced(bool) {}
    void init() {}
};

// ---- what decoded objects cost --------------------------------------------------------------
//
// An estimate in bytes of memory per MessagePack value, each including the 8-byte slot that
// holds it in its container (CPython 3.11, 64-bit). No value costs more than
// MAX_COST_PER_BYTE per byte of its encoding (an empty map: 1 byte, 72), so a message of at
// most MAX_DECODED_SIZE / MAX_COST_PER_BYTE bytes cannot exceed the bound and is not measured.
namespace cost {
constexpr std::uint64_t SLOT = 8;
constexpr std::uint64_t MAX_COST_PER_BYTE = 72;
inline std::uint64_t singleton() { return SLOT; }  // none, true, false: shared objects
inline std::uint64_t integer(bool cached) { return cached ? SLOT : SLOT + 32; }
inline std::uint64_t real() { return SLOT + 24; }
inline std::uint64_t text(std::uint64_t n) { return SLOT + 49 + n; }
inline std::uint64_t bytes(std::uint64_t n) { return SLOT + 33 + n; }
inline std::uint64_t extension(std::uint64_t n) { return SLOT + 112 + n; }  // an array and its data
inline std::uint64_t list() { return SLOT + 56; }                             // + its items
inline std::uint64_t map(std::uint64_t n) { return SLOT + 64 + 16 * n; }      // + its keys and values
inline bool cached_int(std::int64_t v) { return v >= -5 && v <= 256; }
}  // namespace cost

// Measures what a message would cost once decoded, building nothing; refuses it (and what it
// nests too deeply) as soon as it goes over the bound.
class cost_meter : public visitor_hooks {
public:
    bool visit_nil() { return add(cost::singleton()); }
    bool visit_boolean(bool) { return add(cost::singleton()); }
    bool visit_positive_integer(std::uint64_t v) { return add(cost::integer(v <= 256)); }
    bool visit_negative_integer(std::int64_t v) { return add(cost::integer(cost::cached_int(v))); }
    bool visit_float32(float) { return add(cost::real()); }
    bool visit_float64(double) { return add(cost::real()); }
    bool visit_str(const char *, std::uint32_t n) { return add(cost::text(n)); }
    bool visit_bin(const char *, std::uint32_t n) { return add(cost::bytes(n)); }
    bool visit_ext(const char *, std::uint32_t n) { return add(cost::extension(n)); }
    bool start_array(std::uint32_t) { return open() && add(cost::list()); }
    bool end_array() { return close(); }
    bool start_map(std::uint32_t n) { return open() && add(cost::map(n)); }
    bool end_map() { return close(); }
    void parse_error(std::size_t, std::size_t) {}

private:
    bool add(std::uint64_t c) {
        total_ += c;
        if (total_ > MAX_DECODED_SIZE) {
            wire_error("the packed message would decode to more than " + std::to_string(MAX_DECODED_SIZE >> 20) +
                       " MiB of objects (MAX_DECODED_SIZE)");
        }
        return true;
    }
    bool open() {
        if (++depth_ > MAX_NESTING) {
            wire_error("the packed message is nested deeper than " + std::to_string(MAX_NESTING) +
                       " levels (MAX_NESTING)");
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::uint64_t total_ = 0;
    int depth_ = 0;
};

// Runs a msgpack-cxx visitor over the data; a malformed stream ends in the builder's own parse.
template <class Visitor>
msgpack::parse_return run_parser(const char *data, std::size_t n, std::size_t &off, Visitor &v) {
    try {
        return msgpack::detail::parse_imp(data, n, off, v);
    } catch (py::error_already_set &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        wire_error(std::string("the packed message's MessagePack data is invalid (") + e.what() + ")");
    }
}

class builder : public visitor_hooks {
public:
    explicit builder(std::size_t input_size) : input_size_(input_size) { stack_.reserve(16); }
    builder(const builder &) = delete;
    builder &operator=(const builder &) = delete;
    ~builder() {
        for (frame &f : stack_) {
            Py_XDECREF(f.key);
            Py_XDECREF(f.obj);
        }
        Py_XDECREF(root_);
    }

    py::object take_root() {
        PyObject *r = root_;
        root_ = nullptr;
        return py::reinterpret_steal<py::object>(r);
    }
    std::size_t error_offset() const { return error_offset_; }

    // ---- the visitor interface of msgpack-cxx ----
    bool visit_nil() { return add(Py_NewRef(Py_None)); }
    bool visit_boolean(bool v) { return add(Py_NewRef(v ? Py_True : Py_False)); }
    bool visit_positive_integer(std::uint64_t v) {
        return add(v <= 0x7fffffffffffffffULL ? PyLong_FromLongLong(static_cast<long long>(v))
                                              : PyLong_FromUnsignedLongLong(v));
    }
    bool visit_negative_integer(std::int64_t v) { return add(PyLong_FromLongLong(v)); }
    bool visit_float32(float v) { return add(PyFloat_FromDouble(v)); }
    bool visit_float64(double v) { return add(PyFloat_FromDouble(v)); }
    bool visit_str(const char *p, std::uint32_t n) {
        PyObject *text = g_texts.get(p, n);
        if (text == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            wire_error("a text in the packed message is not valid UTF-8");
        }
        return add(text);
    }
    bool visit_bin(const char *p, std::uint32_t n) { return add(PyBytes_FromStringAndSize(p, n)); }
    bool visit_ext(const char *p, std::uint32_t n) {
        // `p[0]` is the extension code, the payload follows.
        const int code = static_cast<std::int8_t>(p[0]);
        return add(ext_value(code, p + 1, n - 1).release().ptr());
    }
    bool start_array(std::uint32_t n) {
        claim(n);
        PyObject *list = PyList_New(n);
        if (list == nullptr) {
            throw py::error_already_set();
        }
        stack_.push_back(frame{list, nullptr, n, 0, false});
        return true;
    }
    bool end_array() { return close_container(); }
    bool start_map(std::uint32_t n) {
        claim(static_cast<std::uint64_t>(n) * 2);
#if PY_VERSION_HEX < 0x030D0000
        PyObject *dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
#else
        PyObject *dict = PyDict_New();
#endif
        if (dict == nullptr) {
            throw py::error_already_set();
        }
        stack_.push_back(frame{dict, nullptr, n, 0, true});
        return true;
    }
    bool end_map() { return close_container(); }
    void parse_error(std::size_t, std::size_t error_offset) { error_offset_ = error_offset; }

private:
    struct frame {
        PyObject *obj;       // the list or dict being filled (owned)
        PyObject *key;       // a map key waiting for its value (owned)
        std::uint32_t size;  // declared elements (pairs for a map)
        std::uint32_t filled;
        bool is_map;
    };

    void claim(std::uint64_t slots) {
        if (static_cast<int>(stack_.size()) >= MAX_NESTING) {
            wire_error("the packed message is nested deeper than " + std::to_string(MAX_NESTING) +
                       " levels (MAX_NESTING)");
        }
        if (slots > input_size_ - std::min(outstanding_, input_size_)) {
            wire_error("a list or map in the packed message declares " + std::to_string(slots) +
                       " elements, more than the message can hold");
        }
        outstanding_ += slots;
    }

    bool close_container() {
        frame f = stack_.back();
        stack_.pop_back();
        // The container now belongs to `add`.
        return add(f.obj);
    }

    // Steals `v` (a new reference, or null after a Python error).
    bool add(PyObject *v) {
        if (v == nullptr) {
            throw py::error_already_set();
        }
        if (stack_.empty()) {
            root_ = v;
            return true;
        }
        --outstanding_;
        frame &f = stack_.back();
        if (!f.is_map) {
            PyList_SET_ITEM(f.obj, f.filled, v);
            ++f.filled;
            return true;
        }
        if (f.key == nullptr) {
            f.key = v;
            return true;
        }
        PyObject *key = f.key;
        f.key = nullptr;
        const int r = PyDict_SetItem(f.obj, key, v);
        Py_DECREF(v);
        if (r != 0) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                const std::string type = Py_TYPE(key)->tp_name;
                Py_DECREF(key);
                wire_error("a map key of type '" + type + "' in the packed message is not hashable");
            }
            Py_DECREF(key);
            throw py::error_already_set();
        }
        Py_DECREF(key);
        ++f.filled;
        return true;
    }

    std::vector<frame> stack_;
    PyObject *root_ = nullptr;
    std::size_t input_size_;
    std::uint64_t outstanding_ = 0;
    std::size_t error_offset_ = 0;
};

}  // namespace

py::object unpack_object(const char *data, std::size_t n) {
    if (n == 0) {
        wire_error("the packed message holds no MessagePack data");
    }
    if (n > MAX_DECODED_SIZE / cost::MAX_COST_PER_BYTE) {
        cost_meter meter;
        std::size_t measured = 0;
        run_parser(data, n, measured, meter);
    }
    builder b(n);
    std::size_t off = 0;
    msgpack::parse_return ret = run_parser(data, n, off, b);
    switch (ret) {
    case msgpack::PARSE_SUCCESS:
        return b.take_root();
    case msgpack::PARSE_EXTRA_BYTES:
        wire_error("the packed message has " + std::to_string(n - off) +
                   " bytes of trailing data after its MessagePack value");
    case msgpack::PARSE_CONTINUE:
        wire_error("the packed message's MessagePack data is truncated (" + std::to_string(n) + " bytes)");
    case msgpack::PARSE_PARSE_ERROR:
        wire_error("the packed message's MessagePack data is invalid at byte " + std::to_string(b.error_offset()));
    default:
        wire_error("the packed message's MessagePack data could not be read");
    }
}

}  // namespace velmoran::wirepack
