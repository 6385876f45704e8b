// The simulator operator's settings: environment variables of the simulator process, read at
// every use so that a change takes effect without a restart, and the refusal that a make
// request gets when it asks for more than they allow.
#pragma once

#include <velmoran/pycall.hpp>

#include <string>
#include <vector>

namespace velmoran::simsettings {

namespace py = pybind11;

// The setting's text, stripped; `fallback` when it is not set.
inline std::string read_text(const char *name, const char *fallback = "") {
    static velmoran::pycall::kept environ{"os", "environ"};
    py::object value = environ().attr("get")(name, fallback);
    return py::str(value.attr("strip")());
}

// The setting as a list of names separated by commas (blanks around a name are dropped).
inline std::vector<std::string> read_list(const char *name, const char *fallback = "") {
    const std::string setting = read_text(name, fallback);
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= setting.size()) {
        size_t end = setting.find(',', start);
        if (end == std::string::npos) {
            end = setting.size();
        }
        const std::string item = setting.substr(start, end - start);
        const size_t a = item.find_first_not_of(" \t");
        if (a != std::string::npos) {
            out.push_back(item.substr(a, item.find_last_not_of(" \t") - a + 1));
        }
        start = end + 1;
    }
    return out;
}

inline bool listed(const std::vector<std::string> &items, const std::string &name) {
    for (const std::string &item : items) {
        if (item == name) {
            return true;
        }
    }
    return false;
}

// Refuses the make request: an `EnvRunnerEnvCreationError` with `message`, which the runner
// sends back to the trainer as the error reply.
[[noreturn]] inline void refuse(const std::string &message) {
    static velmoran::pycall::kept cls{"velmoran._internal.errtaxon", "EnvRunnerEnvCreationError"};
    velmoran::pycall::raise(cls(), message);
}

}  // namespace velmoran::simsettings
