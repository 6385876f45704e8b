// The addresses the API key may be sent to: a wss:// address of the service's own domain, or
// a ws:// or wss:// address on this machine (the local service), with a valid port when it
// names one. Anything else would send the key to a host the service does not own, or in clear
// over the network. The node applies it to VELMORAN_URL, the RLlib hooks to the address a
// configuration token carries.
#pragma once

#include <velmoran/pycall.hpp>
#include <velmoran/wsstate.hpp>

#include <string>

namespace velmoran::serviceurl {

namespace py = pybind11;

inline constexpr const char *kServiceDomain = "velmoran.io";

// The reason `candidate` is refused, or nothing when the key may go there.
inline std::string refusal(const std::string &candidate) {
    static const std::string rule = std::string("it must be a wss:// address under ") + kServiceDomain +
                                    " or a ws:// or wss:// address on this machine (127.0.0.1, ::1 or localhost)";
    try {
        static pycall::kept urlsplit{"urllib.parse", "urlsplit"};
        py::object parts = urlsplit()(candidate);
        std::string scheme = py::str(parts.attr("scheme"));
        py::object host_obj = parts.attr("hostname");
        if (host_obj.is_none() || (scheme != "ws" && scheme != "wss")) {
            return rule;
        }
        py::object port = parts.attr("port");  // read, so that a malformed or out-of-range port raises
        (void)port;
        std::string host = py::str(host_obj);
        if (wsstate::is_loopback_host(host)) {
            return {};
        }
        const std::string domain = kServiceDomain;
        bool own = host == domain ||
                   (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                    host[host.size() - domain.size() - 1] == '.');
        return scheme == "wss" && own ? std::string() : rule;
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        return "it is not a valid address (" + std::string(py::str(e.value())) + ")";
    }
}

inline bool allowed(const std::string &candidate) { return !candidate.empty() && refusal(candidate).empty(); }

}  // namespace velmoran::serviceurl
