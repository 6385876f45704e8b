// The configuration token: the session settings, API key included, as one opaque text that
// RLlib carries to its environment-runner processes.
//
// Layout (standard Base64 of): nonce (16 random bytes) | HMAC-SHA256 of the body keyed with the
// nonce (32 bytes) | body = UTF-8 JSON text XORed with the nonce repeated. The tag detects
// damage, not forgery: its key travels in the token, so anyone can make a token that passes.
// Anyone who holds a token can read it, so a token is handled like the API key itself: no
// repr, copy or error shows the key, and the decoded service address must be one the key may
// be sent to (a wss:// address of the service, or one on this machine).
#include "parts.hpp"

#include <velmoran/pyclass.hpp>
#include <velmoran/serviceurl.hpp>

namespace velmoran::rllibhook {

namespace {

constexpr const char *kClass = "VelmoranConfig";
constexpr Py_ssize_t kNonceSize = 16;
constexpr const char *kHash = "sha256";
constexpr const char *kMasked[] = {"key", "token"};
constexpr const char *kMask = "***";
constexpr const char *kReprPrefix = "VelmoranConfig(";
constexpr const char *kReprSuffix = ")";

constexpr const char *kBadTag = "the configuration token was changed or damaged: its integrity tag does not match";

py::bytes xor_bytes(const py::bytes &data, const py::bytes &key) {
    std::string d = data, k = key;
    if (k.empty()) {
        return py::bytes();
    }
    for (size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<char>(d[i] ^ k[i % k.size()]);
    }
    return py::bytes(d);
}

py::bytes digest(const py::bytes &nonce, const py::bytes &body) {
    py::module_ hmac = py::module_::import("hmac");
    return hmac.attr("new")(nonce, body, kHash).attr("digest")();
}

py::str encode_dict(const py::object &config) {
    py::handle m = this_module();
    py::bytes nonce = m.attr("secrets").attr("token_bytes")(kNonceSize);
    py::object text = m.attr("json").attr("dumps")(config, py::arg("separators") = py::make_tuple(",", ":"),
                                                    py::arg("ensure_ascii") = false, py::arg("allow_nan") = false);
    py::bytes plain = text.attr("encode")("utf-8");
    py::bytes body = xor_bytes(plain, nonce);
    py::bytes tag = digest(nonce, body);
    std::string whole = std::string(nonce) + std::string(tag) + std::string(body);
    return m.attr("base64").attr("b64encode")(py::bytes(whole)).attr("decode")("ascii");
}

// The service address a decoded token names must be one the API key may go to.
void check_server_url(const py::object &decoded) {
    py::dict d = py::reinterpret_borrow<py::dict>(decoded);
    if (!d.contains("server_url") || d["server_url"].is_none()) {
        return;
    }
    py::object url = d["server_url"];
    if (!PyUnicode_Check(url.ptr()) || !velmoran::serviceurl::allowed(url.cast<std::string>())) {
        std::string shown = PyUnicode_Check(url.ptr()) ? std::string(py::repr(url)) : "a " + pycall::type_name(url);
        pycall::raise(PyExc_ValueError,
                      "the configuration token names the service address " + shown +
                          ", which is neither a wss:// address of " + velmoran::serviceurl::kServiceDomain +
                          " nor an address on this machine; the API key is not sent there");
    }
}

py::object decode_token(const py::object &token) {
    if (!PyUnicode_Check(token.ptr()) && !PyBytes_Check(token.ptr())) {
        pycall::raise(PyExc_TypeError, "a configuration token is a text, not " + pycall::type_name(token));
    }
    py::handle m = this_module();
    // Strict Base64: characters outside the alphabet and bad padding are refused.
    std::string raw = py::bytes(m.attr("base64").attr("b64decode")(token, py::arg("validate") = true));
    const size_t tag_size = 32;
    if (raw.size() < kNonceSize + tag_size) {
        pycall::raise(PyExc_ValueError, kBadTag);
    }
    py::bytes nonce(raw.substr(0, kNonceSize));
    py::bytes tag(raw.substr(kNonceSize, tag_size));
    py::bytes body(raw.substr(kNonceSize + tag_size));
    if (!pycall::truthy(py::module_::import("hmac").attr("compare_digest")(digest(nonce, body), tag))) {
        pycall::raise(PyExc_ValueError, kBadTag);
    }
    py::object decoded = m.attr("json").attr("loads")(xor_bytes(body, nonce));
    if (!PyDict_Check(decoded.ptr())) {
        pycall::raise(PyExc_ValueError, "the configuration token does not carry a configuration (a JSON object)");
    }
    check_server_url(decoded);
    return decoded;
}

py::object config_repr(py::object self) {
    py::dict shown;
    for (auto item : py::reinterpret_borrow<py::dict>(self)) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        bool masked = false;
        for (const char *part : kMasked) {
            masked = masked || pycall::truthy(key.attr("__contains__")(part));
        }
        shown[key] = masked ? py::object(py::str(kMask)) : py::reinterpret_borrow<py::object>(item.second);
    }
    return py::str(std::string(kReprPrefix) + std::string(py::repr(shown)) + kReprSuffix);
}

py::dict reveal(py::object self) { return py::reinterpret_steal<py::dict>(PyDict_Copy(self.ptr())); }

py::object copy(py::object self) { return py::type::of(self)(self); }

py::object from_token(py::object cls, py::object token) { return cls(decode_token(token)); }

}  // namespace

void bind_token(py::module_ &m) {
    cb::define(m, "_xor", py::cpp_function(&xor_bytes, py::arg("data"), py::arg("key")),
               "The data XORed with the key repeated; an empty key gives empty bytes.");
    cb::define(m, "_encode_dict", py::cpp_function(&encode_dict, py::arg("config")),
               "The configuration token of a dictionary.");
    cb::define(m, "_decode_token", py::cpp_function(&decode_token, py::arg("token")),
               "The dictionary a configuration token carries; ValueError for a changed or damaged token.");

    velmoran::pyclass::builder cls(kModule, kClass);
    cls.doc("The session settings that travel to Ray's environment runners in a configuration token. A dict "
            "whose repr and copies never show the API key.");
    cls.attr("__slots__", py::tuple());
    cls.method("__repr__", py::cpp_function(&config_repr, py::arg("self")));
    cls.method("reveal", py::cpp_function(&reveal, py::arg("self")),
               false, "A plain dict of every entry, nothing masked.");
    cls.method("encode", py::cpp_function([](py::object self) { return encode_dict(self); }, py::arg("self")), false, "The configuration as a token.");
    cls.method("copy", py::cpp_function(&copy, py::arg("self")), false,
               "A shallow copy of the same class, so the copy masks its key too.");
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    cls.attr("from_token", classmethod(cls.function("from_token",
                                                    py::cpp_function(&from_token, py::arg("cls"), py::arg("token")), false,
                                                    "A configuration of this class from a token.")));
    m.attr(kClass) = cls.build(py::make_tuple(py::module_::import("builtins").attr("dict")));
}

}  // namespace velmoran::rllibhook
