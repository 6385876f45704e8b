// Packed messages: MessagePack, then LZ4 (frame format), then Base64 text, and back.
#include "wirecodec.hpp"

#include <cstdio>

namespace velmoran::wirepack {

namespace {

// The bytes behind `unpack_response`'s argument: ASCII text as it is, or any bytes-like object.
class input_bytes {
public:
    // Text must be all ASCII and is read in place. Any other bytes-like object is held through a
    // buffer view until destruction.
    explicit input_bytes(py::handle data) {
        PyObject *o = data.ptr();
        if (PyUnicode_Check(o)) {
#if PY_VERSION_HEX < 0x030C0000
            if (PyUnicode_READY(o) != 0) {
                throw py::error_already_set();
            }
#endif
            if (!PyUnicode_IS_ASCII(o)) {
                // Packed text is Base64, plain ASCII: anything else is malformed input.
                const Py_ssize_t length = PyUnicode_GET_LENGTH(o);
                Py_ssize_t at = 0;
                // Only used to find the first non-ASCII position for the error message.
                while (at < length && PyUnicode_READ_CHAR(o, at) < 0x80) {
                    ++at;
                }
                wire_error("the packed message is not valid Base64: a character outside ASCII at position " +
                           std::to_string(at));
            }
            Py_ssize_t n = 0;
            // For ASCII text the UTF-8 form is the characters themselves. The pointer is owned by
            // the str, so it stays valid while the caller holds `data`.
            ptr_ = PyUnicode_AsUTF8AndSize(o, &n);  // ASCII: the text's own characters
            if (ptr_ == nullptr) {
                throw py::error_already_set();
            }
            size_ = static_cast<std::size_t>(n);
            return;
        }
        if (!PyObject_CheckBuffer(o)) {
            throw py::type_error(std::string("unpack_response() takes packed text (str) or bytes, not '") +
                                 Py_TYPE(o)->tp_name + "'");
        }
        set_from_buffer(o);
    }
    // Only the buffer path acquires a view, and only that path releases one.
    ~input_bytes() {
        if (has_view_) {
            PyBuffer_Release(&view_);
        }
    }
    // A copy would release the same view twice.
    input_bytes(const input_bytes &) = delete;
    input_bytes &operator=(const input_bytes &) = delete;

    const char *data() const { return ptr_; }
    std::size_t size() const { return size_; }

private:
    void set_from_buffer(PyObject *o) {
        // PyBUF_SIMPLE demands contiguous bytes, so a non-contiguous exporter fails here with its
        // Python error.
        if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
        has_view_ = true;
        ptr_ = static_cast<const char *>(view_.buf);
        size_ = static_cast<std::size_t>(view_.len);
    }

    Py_buffer view_{};
    bool has_view_ = false;
    const char *ptr_ = nullptr;
    std::size_t size_ = 0;
};

// Base64-decodes and decompresses; returns the reason of a failure, or an empty string.
std::string decode_layers(const char *data, std::size_t n, byte_buffer &compressed, byte_buffer &raw) {
    // Touches no Python objects, so it can run without the GIL. Failures therefore come back as
    // text instead of being raised.
    std::size_t bad_at = 0;
    std::string why;
    if (!base64_decode(data, n, compressed, bad_at, why)) {
        // bad_at equal to n means the length is at fault, and no position is given.
        const std::string where = bad_at < n ? " at position " + std::to_string(bad_at) : "";
        return "the packed message is not valid Base64: " + why + where;
    }
    // Decompressed output is capped at MAX_UNPACKED_SIZE whatever the frame declares.
    std::string reason = lz4_decompress(compressed.data(), compressed.size(), raw, MAX_UNPACKED_SIZE);
    if (!reason.empty()) {
        return "the packed message is broken: " + reason;
    }
    return {};
}

}  // namespace

void pack_compressed(py::handle obj, byte_buffer &compressed, std::size_t max_packed) {
    // Packing calls into Python, so it keeps the GIL. The size check comes before any compression
    // work.
    scratch_lease packed(SCRATCH_PACKED);
    pack_object(obj.ptr(), *packed);
    if (packed->size() > max_packed) {
        constexpr double mib = 1024.0 * 1024.0;
        char sizes[96];
        std::snprintf(sizes, sizeof sizes, "%.1f MiB of MessagePack; at most %.0f MiB", packed->size() / mib,
                      max_packed / mib);
        wire_error(std::string("the message packs to ") + sizes +
                   " are carried in one relay message, the most its receiver unpacks (MAX_UNPACKED_SIZE)");
    }
    if (packed->size() >= RELEASE_GIL_FROM) {
        // Compression reads only the scratch bytes, so it can run without the GIL for large
        // messages.
        py::gil_scoped_release nogil;
        lz4_compress(packed->data(), packed->size(), compressed);
    } else {
        lz4_compress(packed->data(), packed->size(), compressed);
    }
}

// `out` must have room for base64_encoded_size(n) characters.
void base64_encode_large(const char *src, std::size_t n, char *out) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(src);
    if (n >= RELEASE_GIL_FROM) {
        py::gil_scoped_release nogil;
        base64_encode(bytes, n, out);
    } else {
        base64_encode(bytes, n, out);
    }
}

py::str pack_request(py::handle obj) {
    scratch_lease compressed(SCRATCH_COMPRESSED);
    pack_compressed(obj, *compressed);
    const std::size_t text_len = base64_encoded_size(compressed->size());
    // A maximum character of 127 makes a compact ASCII string that stores one byte per character,
    // so Base64 can be written into it directly.
    py::str text = py::reinterpret_steal<py::str>(PyUnicode_New(static_cast<Py_ssize_t>(text_len), 127));
    if (!text) {
        throw py::error_already_set();
    }
    // The new text is ours alone until it is returned, so it can be filled without the GIL.
    base64_encode_large(compressed->data(), compressed->size(), static_cast<char *>(PyUnicode_DATA(text.ptr())));
    return text;
}

py::object unpack_packed(const char *data, std::size_t n) {
    scratch_lease compressed(SCRATCH_DECODED);
    scratch_lease raw(SCRATCH_RAW);
    std::string failure;
    if (n >= RELEASE_GIL_FROM) {
        py::gil_scoped_release nogil;
        failure = decode_layers(data, n, *compressed, *raw);
    } else {
        failure = decode_layers(data, n, *compressed, *raw);
    }
    // The error is raised only after the GIL is held again.
    if (!failure.empty()) {
        wire_error(failure);
    }
    return unpack_object(raw->data(), raw->size());
}

py::object unpack_response(py::handle data) {
    // `in` outlives the unpacking, so the borrowed pointer stays valid throughout.
    input_bytes in(data);
    return unpack_packed(in.data(), in.size());
}

}  // namespace velmoran::wirepack
