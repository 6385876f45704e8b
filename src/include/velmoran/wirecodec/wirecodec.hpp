// The core of the wire codec: packed messages (MessagePack, LZ4 frame, Base64 text) and the
// array forms inside them.
//
// Static internal code: compiled into every module that reads or writes packed messages (the
// codec module `wirepack`, the relay `relaysock`), which call it directly instead of through
// Python. Each such module calls `init_refs` once while it loads, with the codec module's
// `ExtType` and `WireFormatError`, so that every module raises the one error class.
#pragma once

#define MSGPACK_NO_BOOST 1

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace velmoran::wirepack {

namespace py = pybind11;

// ---- fixed values of the wire format ----------------------------------------------------------

// Extension code of an array of the fixed element type (float32): the raw element bytes.
inline constexpr int ARRAY_EXT_CODE = 0;
// Extension code of an array of any other plain numeric or boolean element type: a
// MessagePack triple [dtype text, shape, raw C-order bytes], so nothing is reinterpreted.
inline constexpr int TYPED_ARRAY_EXT_CODE = 1;

// Slices of a packed message (the relay sends each as one websocket text frame).
inline constexpr std::size_t SLICE_SIZE = 256 * 1024;  // characters of packed text per slice
inline constexpr std::string_view SLICE_SEP = "|";     // never a Base64 character or a digit
inline constexpr std::string_view SLICE_DEFAULT_IDENT = "anon";

// Markers of NaN and the infinities inside space dictionaries.
inline constexpr std::string_view NAN_MARKER = "__velmoran_nan__";
inline constexpr std::string_view POS_INF_MARKER = "__velmoran_+inf__";
inline constexpr std::string_view NEG_INF_MARKER = "__velmoran_-inf__";
// The two bound texts that the Box decoder replaces in object-dtype bounds.
inline constexpr std::string_view BOX_LOW_INF_TEXT = "-inf";
inline constexpr std::string_view BOX_HIGH_INF_TEXT = "inf";  // the name of numpy's `np.inf`

// ---- limits on what a peer can make us do ------------------------------------------------------

// Largest MessagePack payload that one packed message may decompress to.
inline constexpr std::size_t MAX_UNPACKED_SIZE = std::size_t(128) << 20;
// Most that the Python objects decoded from one message may cost, in bytes of memory as
// estimated by `decoded_cost` (unpacker.cpp): empty maps or lists cost about 72 bytes of
// objects per byte of MessagePack, so the size bound alone would let 128 MiB become 9 GiB.
inline constexpr std::size_t MAX_DECODED_SIZE = std::size_t(512) << 20;
// Deepest nesting of lists, maps and typed extension values, packing and unpacking.
inline constexpr int MAX_NESTING = 512;
// Most dimensions of an array in the typed form (numpy's own limit).
inline constexpr int MAX_ARRAY_DIMS = 64;
// Buffers at least this large are compressed and Base64-coded with the GIL released.
inline constexpr std::size_t RELEASE_GIL_FROM = 64 * 1024;

// ---- growable byte buffer ----------------------------------------------------------------------

// A byte buffer with amortised appends; the MessagePack packer's stream.
class byte_buffer {
public:
    byte_buffer() = default;
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer() { std::free(data_); }

    char *data() { return data_; }
    const char *data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    void clear() { size_ = 0; }
    void resize(std::size_t n) {
        reserve(n);
        size_ = n;
    }

    void reserve(std::size_t n) {
        if (n > cap_) {
            grow(n);
        }
    }

    // Frees the memory when it holds more than `keep` bytes (after a very large message).
    void trim(std::size_t keep) {
        if (cap_ > keep) {
            std::free(data_);
            data_ = nullptr;
            cap_ = size_ = 0;
        }
    }

    // The packer's stream interface.
    void write(const char *p, std::size_t n) {
        if (n > cap_ - size_) {
            grow(size_ + n);
        }
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }

    // Room for `n` more bytes; the caller fills them and calls `commit(n)`.
    char *extend(std::size_t n) {
        if (n > cap_ - size_) {
            grow(size_ + n);
        }
        return data_ + size_;
    }
    void commit(std::size_t n) { size_ += n; }

private:
    void grow(std::size_t need) {
        std::size_t cap = cap_ ? cap_ : 4096;
        while (cap < need) {
            cap = cap * 2 > cap ? cap * 2 : need;
        }
        void *p = std::realloc(data_, cap);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        data_ = static_cast<char *>(p);
        cap_ = cap;
    }

    char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// A per-thread scratch buffer, handed out once at a time: a nested use on the same thread (a
// finaliser that packs while a message is being packed) gets a fresh buffer of its own.
class scratch_lease {
public:
    explicit scratch_lease(int slot);
    ~scratch_lease();
    scratch_lease(const scratch_lease &) = delete;
    scratch_lease &operator=(const scratch_lease &) = delete;
    byte_buffer &operator*() { return *buf_; }
    byte_buffer *operator->() { return buf_; }

private:
    int slot_;
    byte_buffer *buf_;
    byte_buffer own_;
    bool leased_ = false;
};

enum scratch_slot : int { SCRATCH_PACKED = 0, SCRATCH_COMPRESSED = 1, SCRATCH_DECODED = 2, SCRATCH_RAW = 3 };

// ---- Python objects the codec needs, looked up once -------------------------------------------

struct refs {
    PyTypeObject *ndarray;     // numpy.ndarray
    PyTypeObject *generic;     // numpy.generic: the scalars
    PyTypeObject *floating;    // numpy.floating
    PyObject *ext_type;        // the codec's ExtType record class
    PyObject *wire_error;      // WireFormatError
    PyObject *np;              // the numpy module
    PyObject *spaces;          // gymnasium.spaces
    PyObject *nan;             // the restored NaN and infinities: one object each
    PyObject *pos_inf;
    PyObject *neg_inf;
    PyObject *nan_marker;      // the three marker texts as str objects
    PyObject *pos_inf_marker;
    PyObject *neg_inf_marker;
};

// Filled by `init_refs` while the module loads; never freed (the module lives until exit).
const refs &R();
void init_refs(py::object ext_type, py::object wire_error);

// Raises WireFormatError with `message`.
[[noreturn]] void wire_error(const std::string &message);

// Holds one level of Python's recursion limit, so a structure that contains itself ends in
// RecursionError instead of overflowing the C stack.
class recursion_guard {
public:
    explicit recursion_guard(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) {
            throw py::error_already_set();
        }
    }
    ~recursion_guard() { Py_LeaveRecursiveCall(); }
    recursion_guard(const recursion_guard &) = delete;
    recursion_guard &operator=(const recursion_guard &) = delete;
};

// ---- the three stages --------------------------------------------------------------------------

// Base64, standard alphabet, padded, no line breaks.
std::size_t base64_encoded_size(std::size_t n);
void base64_encode(const unsigned char *src, std::size_t n, char *out);
// Returns false with `bad_at` set to the offset of the first character that does not belong.
bool base64_decode(const char *src, std::size_t n, byte_buffer &out, std::size_t &bad_at, std::string &why);

// LZ4 frame format with the library's default settings, content size stored.
void lz4_compress(const char *src, std::size_t n, byte_buffer &out);
// Returns an empty string on success, else the reason (the caller raises it).
std::string lz4_decompress(const char *src, std::size_t n, byte_buffer &out, std::size_t limit);

// MessagePack: one pass over the Python object into `out`.
void pack_object(PyObject *obj, byte_buffer &out);
// The same, for a value found at nesting depth `depth` of a message.
void pack_object_at(PyObject *obj, byte_buffer &out, int depth);
// MessagePack: the Python object that `data` holds (one value, nothing after it).
py::object unpack_object(const char *data, std::size_t n);

// ---- array forms ------------------------------------------------------------------------------

// Writes a numpy array in its wire form; `depth` is the nesting depth of the array itself.
void pack_ndarray(PyObject *arr, byte_buffer &out, int depth);
// The array that an extension value of code 0 or the typed code holds.
py::object float32_array_from(const char *p, std::size_t n);
py::object typed_array_from(const char *p, std::size_t n);
// The extension value, or array, of one extension code and payload (the unpacking hook).
py::object ext_value(int code, const char *p, std::size_t n);
// What the packing hook returns for an array: an ExtType, or the array's nested lists.
py::object array_default(PyObject *arr);

// Checks a dtype text from a peer and returns the numpy dtype; only plain numeric and
// boolean dtypes pass (no sub-arrays, records, strings or objects), so no dtype text can
// make an array's allocation larger than the data it comes with.
py::object safe_dtype(py::handle text, std::string_view what);

// ---- packed messages ----------------------------------------------------------------------------

// MessagePack, then LZ4 (frame format) of `obj`, into `compressed`: the packed message before
// its Base64 text. A message whose MessagePack exceeds `max_packed` bytes is refused with a
// WireFormatError naming both sizes, before anything is compressed.
void pack_compressed(py::handle obj, byte_buffer &compressed, std::size_t max_packed = SIZE_MAX);

// Writes the Base64 text of `src` (n bytes) at `out`, with the GIL released for large buffers.
// The caller owns `out` alone (a new object not yet handed out).
void base64_encode_large(const char *src, std::size_t n, char *out);

// The object that a packed message holds: Base64 text (or its bytes) at `data`, `n` bytes.
// Raises WireFormatError for input that does not decode.
py::object unpack_packed(const char *data, std::size_t n);

// Packs a message into text: MessagePack, then LZ4 (frame format), then Base64.
py::str pack_request(py::handle obj);
// Unpacks a packed message (text or a bytes-like object) into the object it holds.
py::object unpack_response(py::handle data);

}  // namespace velmoran::wirepack
