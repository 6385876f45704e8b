// The wire forms of NumPy arrays.
//
// - one-dimensional float32 in native byte order (the codec's fixed element type): extension
//   code 0 holding the raw element bytes. It comes back one-dimensional, as a float32 array.
// - any other plain numeric or boolean array (bool, int8..int64, uint8..uint64, float16,
//   float32 of other than one dimension, float64, complex64, complex128, either byte order):
//   extension code 1 holding a MessagePack triple [dtype text, shape, raw C-order bytes]. It
//   comes back with the same dtype and shape. Writing these as code 0 would make them come
//   back as float32 garbage (an int64 [1, 2] would read as four tiny floats) or flat.
// - anything else (text, bytes, object, datetime, record or long double arrays): the array's
//   nested lists, packed as ordinary MessagePack values.
#include "wirecodec.hpp"

#include <msgpack/pack.hpp>
#include <pybind11/numpy.h>

#include <bit>
#include <vector>

namespace velmoran::wirepack {

namespace {

using packer = msgpack::packer<byte_buffer>;

// The three wire forms an array can take, as chosen by form_of. Fixed becomes extension code 0
// with the raw float32 bytes. Typed becomes extension code 1 with a [dtype, shape, bytes] header.
// Lists become ordinary nested MessagePack values.
enum class array_form { fixed, typed, lists };

// '=' means native order and '|' means byte order does not apply, as for one-byte types. On a
// little-endian host only '<' counts as native, so a '>f4' array is not native and falls to the
// typed form.
bool native_order(char byteorder) {
    constexpr char native = std::endian::native == std::endian::little ? '<' : '>';
    return byteorder == '=' || byteorder == '|' || byteorder == native;
}

// Accepts only the kind and size pairs listed here: bool of one byte, 1 to 8 byte integers, 2 to 8
// byte floats, and 8 or 16 byte complex. A long double (kind 'f', size 16) or any other kind
// returns false and is sent as lists.
bool typed_kind(char kind, py::ssize_t size) {
    switch (kind) {
    case 'b':
        return size == 1;
    case 'i':
    case 'u':
        return size == 1 || size == 2 || size == 4 || size == 8;
    case 'f':
        return size == 2 || size == 4 || size == 8;
    case 'c':
        return size == 8 || size == 16;
    default:
        return false;
    }
}

// Fixed needs all four conditions at once. A float32 array of shape (2, 3) is typed, and so is a
// '>f4' one-dimensional array on a little-endian host. A datetime array (kind 'M') is lists.
array_form form_of(const py::array &a, const py::dtype &dt) {
    const char kind = dt.kind();
    const py::ssize_t size = dt.itemsize();
    if (kind == 'f' && size == 4 && a.ndim() == 1 && native_order(dt.byteorder())) {
        return array_form::fixed;
    }
    return typed_kind(kind, size) ? array_form::typed : array_form::lists;
}

// The array's elements as contiguous C-order bytes, kept alive by `keep`.
struct raw_bytes {
    // Holds either the original array or its contiguous copy, so that `data` stays valid for as
    // long as this struct lives.
    py::array keep;
    const char *data;
    std::size_t size;
};

// A C-contiguous array lends its own buffer. A view such as a transpose or a strided slice is
// copied into C order by NumPy's ascontiguousarray. The call returns a new reference, hence the
// steal, and a null result means a Python error is already set.
raw_bytes raw_of(const py::array &a) {
    if (a.flags() & py::array::c_style) {
        return {a, static_cast<const char *>(a.data()), static_cast<std::size_t>(a.nbytes())};
    }
    py::array c = py::reinterpret_steal<py::array>(
        PyObject_CallMethod(R().np, "ascontiguousarray", "O", a.ptr()));
    if (!c) {
        throw py::error_already_set();
    }
    return {c, static_cast<const char *>(c.data()), static_cast<std::size_t>(c.nbytes())};
}

// MessagePack's ext and bin lengths are 32-bit, so any larger size is refused with a ValueError
// rather than truncated.
std::uint32_t ext_len(std::size_t n) {
    if (n > 0xffffffffULL) {
        throw py::value_error("an array of more than 4 GiB cannot be packed");
    }
    return static_cast<std::uint32_t>(n);
}

// The typed form's header: everything in front of the raw bytes.
void typed_header(const py::array &a, const py::dtype &dt, std::size_t nbytes, byte_buffer &meta) {
    // dtype.str carries the byte order, such as '<i8' or '>f4', so the receiver rebuilds the same
    // byte order. The text bytes are written straight after the str header.
    const std::string text = py::str(dt.attr("str"));
    packer mp(meta);
    mp.pack_array(3);
    mp.pack_str(static_cast<std::uint32_t>(text.size()));
    meta.write(text.data(), text.size());
    mp.pack_array(static_cast<std::uint32_t>(a.ndim()));
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        mp.pack_uint64(static_cast<std::uint64_t>(a.shape(i)));
    }
    // Only the bin header is written here. The caller appends the raw bytes, so the header's size
    // can be added into the ext length first.
    mp.pack_bin(ext_len(nbytes));
}

// ---- a small strict reader of the typed form's header -----------------------------------------

struct reader {
    // The payload being read; `i` is the cursor and never passes `n`.
    const unsigned char *p;
    std::size_t n;
    std::size_t i = 0;

    [[noreturn]] static void bad(const std::string &what) {
        wire_error("a typed array value is malformed: " + what);
    }
    // Reads a big-endian unsigned number of `bytes` bytes. Since i never exceeds n, `n - i` cannot
    // wrap.
    std::uint64_t be(int bytes) {
        if (n - i < static_cast<std::size_t>(bytes)) {
            bad("it is truncated");
        }
        std::uint64_t v = 0;
        for (int k = 0; k < bytes; ++k) {
            v = (v << 8) | p[i++];
        }
        return v;
    }
    unsigned char byte() { return static_cast<unsigned char>(be(1)); }

    // Accepts fixarray (0x90 to 0x9f), array16 and array32. bad() does not return, so control
    // never runs off the end.
    std::uint64_t array_header() {
        const unsigned char h = byte();
        if ((h & 0xf0) == 0x90) return h & 0x0f;
        if (h == 0xdc) return be(2);
        if (h == 0xdd) return be(4);
        bad("expected a list");
    }
    // Accepts fixstr (0xa0 to 0xbf), str8, str16 and str32.
    std::uint64_t str_header() {
        const unsigned char h = byte();
        if ((h & 0xe0) == 0xa0) return h & 0x1f;
        if (h == 0xd9) return be(1);
        if (h == 0xda) return be(2);
        if (h == 0xdb) return be(4);
        bad("expected the dtype text");
    }
    std::uint64_t bin_header() {
        const unsigned char h = byte();
        if (h == 0xc4) return be(1);
        if (h == 0xc5) return be(2);
        if (h == 0xc6) return be(4);
        bad("expected the element bytes");
    }
    // Accepts positive fixint, uint8 to uint64, and int8 to int64 as long as the sign bit is
    // clear. For example, 0xd0 0xff is -1 and is rejected. A negative fixint (0xe0 and up) reaches
    // the final bad().
    std::uint64_t dim() {
        const unsigned char h = byte();
        if (h <= 0x7f) return h;
        if (h == 0xcc) return be(1);
        if (h == 0xcd) return be(2);
        if (h == 0xce) return be(4);
        if (h == 0xcf) return be(8);
        if (h >= 0xd0 && h <= 0xd3) {
            const int bytes = 1 << (h - 0xd0);
            const std::uint64_t v = be(bytes);
            if (v >> (bytes * 8 - 1)) {
                bad("a negative dimension");
            }
            return v;
        }
        bad("expected a dimension");
    }
};

}  // namespace

// Only a str is accepted. It must be 1 to 32 letters, digits or byte order signs before NumPy ever
// parses it, and the parsed kind must be one of b, i, u, f or c. For example, 'int64' passes,
// while 'U10' parses but is rejected by its kind.
py::object safe_dtype(py::handle text, std::string_view what) {
    if (!PyUnicode_Check(text.ptr())) {
        wire_error(std::string(what) + " dtype must be a text such as 'float32', not " +
                   std::string(Py_TYPE(text.ptr())->tp_name));
    }
    const std::string s = py::str(text);
    bool plain = !s.empty() && s.size() <= 32;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '<' ||
                        c == '>' || c == '|' || c == '=';
        plain = plain && ok;
    }
    if (plain) {
        // An unknown name such as 'foo' makes np.dtype raise. That Python error propagates from
        // here.
        py::object dt = py::reinterpret_borrow<py::object>(R().np).attr("dtype")(s);
        const char kind = py::reinterpret_borrow<py::dtype>(dt).kind();
        if (std::string_view("biufc").find(kind) != std::string_view::npos) {
            return dt;
        }
    }
    wire_error(std::string(what) + " dtype text '" + s.substr(0, 64) +
               "' is not a plain numeric or boolean dtype (such as 'float32', 'int64' or 'bool')");
}

void pack_ndarray(PyObject *arr, byte_buffer &out, int depth) {
    py::array a = py::reinterpret_borrow<py::array>(arr);
    py::dtype dt = a.dtype();
    packer pk(out);
    switch (form_of(a, dt)) {
    case array_form::fixed: {
        raw_bytes raw = raw_of(a);
        // The ext code is cast to int8 as MessagePack requires. The array bytes follow the header
        // in native order.
        pk.pack_ext(ext_len(raw.size), static_cast<std::int8_t>(ARRAY_EXT_CODE));
        out.write(raw.data, raw.size);
        return;
    }
    case array_form::typed: {
        raw_bytes raw = raw_of(a);
        byte_buffer meta;
        typed_header(a, dt, raw.size, meta);
        // The ext length covers both the header and the element bytes.
        pk.pack_ext(ext_len(meta.size() + raw.size), static_cast<std::int8_t>(TYPED_ARRAY_EXT_CODE));
        out.write(meta.data(), meta.size());
        out.write(raw.data, raw.size);
        return;
    }
    case array_form::lists: {
        // tolist turns every element into a Python object, which is packed at the array's own
        // depth.
        py::object lists = a.attr("tolist")();
        pack_object_at(lists.ptr(), out, depth);
        return;
    }
    }
}

// Builds the same payload bytes as pack_ndarray for the fixed and typed forms, but returns them as
// an ext type object. Otherwise it returns the nested lists.
py::object array_default(PyObject *arr) {
    py::array a = py::reinterpret_borrow<py::array>(arr);
    py::dtype dt = a.dtype();
    py::object ext_type = py::reinterpret_borrow<py::object>(R().ext_type);
    switch (form_of(a, dt)) {
    case array_form::fixed: {
        raw_bytes raw = raw_of(a);
        return ext_type(ARRAY_EXT_CODE, py::bytes(raw.data, raw.size));
    }
    case array_form::typed: {
        raw_bytes raw = raw_of(a);
        byte_buffer payload;
        typed_header(a, dt, raw.size, payload);
        payload.write(raw.data, raw.size);
        return ext_type(TYPED_ARRAY_EXT_CODE, py::bytes(payload.data(), payload.size()));
    }
    case array_form::lists:
        break;
    }
    return a.attr("tolist")();
}

py::object float32_array_from(const char *p, std::size_t n) {
    // For example, 10 bytes is rejected. Zero bytes gives an empty float32 array.
    if (n % 4 != 0) {
        wire_error("an array value of " + std::to_string(n) +
                   " bytes is not a whole number of float32 elements (4 bytes each)");
    }
    py::array_t<float> a(static_cast<py::ssize_t>(n / 4));
    if (n) {
        std::memcpy(a.mutable_data(), p, n);
    }
    return a;
}

// Parses the typed form strictly. First come the three-item list and the dtype text, then the
// shape and the bin header, which must end the payload exactly. Then the dtype is checked and
// count times itemsize must equal the byte count. For example, '<i8' with shape [2, 3] needs
// exactly 48 bytes.
py::object typed_array_from(const char *p, std::size_t n) {
    reader r{reinterpret_cast<const unsigned char *>(p), n};
    if (r.array_header() != 3) {
        reader::bad("expected [dtype, shape, bytes]");
    }
    const std::uint64_t text_len = r.str_header();
    // The last test keeps the text inside the payload before it is read.
    if (text_len == 0 || text_len > 32 || n - r.i < text_len) {
        reader::bad("the dtype text is missing or too long");
    }
    for (std::uint64_t k = 0; k < text_len; ++k) {
        if (static_cast<unsigned char>(p[r.i + k]) > 0x7f) {
            reader::bad("the dtype text is not plain ASCII");
        }
    }
    py::str text(p + r.i, static_cast<std::size_t>(text_len));
    r.i += static_cast<std::size_t>(text_len);
    const std::uint64_t ndim = r.array_header();
    if (ndim > static_cast<std::uint64_t>(MAX_ARRAY_DIMS)) {
        reader::bad("more than " + std::to_string(MAX_ARRAY_DIMS) + " dimensions");
    }
    std::vector<py::ssize_t> shape;
    std::uint64_t count = 1;
    // The product of the dimensions that are not 0: the strides of an empty array are built
    // from it too, so it must fit even when another dimension makes the array empty.
    std::uint64_t span = 1;
    bool empty = false;
    for (std::uint64_t d = 0; d < ndim; ++d) {
        const std::uint64_t len = r.dim();
        // Each dimension is capped at 2^40 and the product of the non-zero ones at 2^56. For
        // example, [0, 2^40, 2^40] is rejected even though it is empty.
        if (len > (std::uint64_t(1) << 40)) {
            reader::bad("an absurd dimension of " + std::to_string(len));
        }
        empty = empty || len == 0;
        if (len != 0 && (__builtin_mul_overflow(span, len, &span) || span > (std::uint64_t(1) << 56))) {
            reader::bad("the shape overflows");
        }
        shape.push_back(static_cast<py::ssize_t>(len));
    }
    // Any zero dimension makes the element count 0, whatever `span` is.
    count = empty ? 0 : span;
    const std::uint64_t nbytes = r.bin_header();
    // Rejects both truncated element bytes and trailing bytes after them.
    if (nbytes != n - r.i) {
        reader::bad("the element bytes do not end the value");
    }
    py::object dt_obj;
    try {
        dt_obj = safe_dtype(text, "a typed array's");
    } catch (py::error_already_set &e) {
        // A wire error from safe_dtype, such as a wrong kind, passes through unchanged. Any other
        // Python error, such as np.dtype rejecting a name, becomes a malformed-value error.
        if (e.matches(R().wire_error)) {
            throw;
        }
        reader::bad("unknown dtype '" + std::string(text) + "'");
    }
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dt_obj);
    std::uint64_t expect = 0;
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(dt.itemsize()), &expect) || expect != nbytes) {
        reader::bad(std::to_string(nbytes) + " element bytes do not fit the shape and dtype '" + std::string(text) +
                    "'");
    }
    py::array a;
    try {
        // A new C-order array, matching the order the sender wrote. A NumPy ValueError, for
        // example when the size is too large, is reported as a malformed value.
        a = py::array(dt, shape);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        reader::bad("NumPy cannot make its array (" + std::string(py::str(e.value())) + ")");
    }
    if (nbytes) {
        // The bytes are copied as they are. The dtype text already states their byte order.
        std::memcpy(a.mutable_data(), p + r.i, static_cast<std::size_t>(nbytes));
    }
    return a;
}

py::object ext_value(int code, const char *p, std::size_t n) {
    if (code == ARRAY_EXT_CODE) {
        return float32_array_from(p, n);
    }
    if (code == TYPED_ARRAY_EXT_CODE) {
        return typed_array_from(p, n);
    }
    // Any other code comes back as the ext type, holding its code and a copy of the bytes.
    return py::reinterpret_borrow<py::object>(R().ext_type)(code, py::bytes(p, n));
}

}  // namespace velmoran::wirepack
