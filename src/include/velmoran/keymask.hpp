// Keeps an API key out of texts: what the package sends in reports, and what the service sends
// (a denial reason, a status line, a notice, a close reason) before it is printed, logged or
// put into an error.
#pragma once

#include <velmoran/pycall.hpp>

#include <string>

namespace velmoran::keymask {

namespace py = pybind11;

inline constexpr const char *kRedacted = "<redacted>";

// `text` with every occurrence of `key` replaced by the placeholder.
inline std::string mask(std::string text, const std::string &key) {
    if (key.size() < 4) {
        return text;  // too short to tell apart from ordinary text
    }
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), kRedacted);
        at += std::char_traits<char>::length(kRedacted);
    }
    return text;
}

// The `api_key` of a connection (or any object that holds one) as text, empty when it has none.
inline std::string api_key_of(py::handle holder) {
    py::object key = pycall::attr_or(holder, "api_key", py::none());
    return py::isinstance<py::str>(key) ? key.cast<std::string>() : std::string();
}

// A control or notice frame from the service (text, or UTF-8 bytes) with the key masked, both
// as it stands and as JSON escapes it. A frame that does not quote the key comes back as it is.
inline py::object mask_frame(const py::object &frame, const std::string &key) {
    if (key.size() < 4 || !(PyUnicode_Check(frame.ptr()) || PyBytes_Check(frame.ptr()))) {
        return frame;
    }
    const bool binary = PyBytes_Check(frame.ptr());
    std::string text;
    if (binary) {
        text = frame.cast<std::string>();
    } else {
        Py_ssize_t n = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(frame.ptr(), &n);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return frame;  // not encodable (lone surrogates): left for the reader to refuse
        }
        text.assign(utf8, static_cast<std::size_t>(n));
    }
    std::string masked = mask(text, key);
    bool plain = true;  // printable ASCII without quote or backslash: JSON writes it as it is
    for (const char c : key) {
        plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    }
    if (!plain) {
        std::string escaped = pycall::json().attr("dumps")(key).cast<std::string>();
        masked = mask(masked, escaped.substr(1, escaped.size() - 2));
    }
    if (masked.size() == text.size() && masked == text) {
        return frame;
    }
    return binary ? py::object(py::bytes(masked)) : py::object(py::str(masked));
}

}  // namespace velmoran::keymask
