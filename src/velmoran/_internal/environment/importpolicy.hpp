// What a make request may make the simulator import.
//
// The trainer side names the environment to create, and gymnasium imports modules for two
// forms of that name: an environment id written `module:EnvName-v0`, and the `module:attribute`
// entry point of an id that the simulator has not registered. Importing a module runs its
// code, so the simulator accepts only those two forms (no file paths, no code), imports only
// modules that its operator allows, and prints every module it is asked to import.
//
// The operator's setting is the environment variable VELMORAN_SIMULATOR_MODULES: module names
// separated by commas (a name allows its sub-modules too), or `*` for any module. Without it
// only gymnasium's own modules are importable; environment ids that are already registered in
// the simulator process (gymnasium's own, and those of packages the operator imported before
// starting the simulator) need no import and are always served.
#pragma once

#include <pybind11/pybind11.h>

#include <regex>
#include <string>
#include <vector>

namespace velmoran::importpolicy {

namespace py = pybind11;

inline constexpr const char *kSetting = "VELMORAN_SIMULATOR_MODULES";
// Modules every simulator may import: gymnasium's own environments.
inline constexpr const char *kAlwaysAllowed[] = {"gymnasium"};

inline const std::regex &module_pattern() {
    static const std::regex re(R"([A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*)");
    return re;
}

// `[module:][namespace/]name[-vN]` with gymnasium's id characters and nothing else.
inline const std::regex &env_id_pattern() {
    static const std::regex re(
        R"((?:([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*):)?(?:[A-Za-z0-9_.\-]+/)?[A-Za-z0-9_.\-]+)");
    return re;
}

inline const std::regex &entry_point_pattern() {
    static const std::regex re(R"(([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*):[A-Za-z_][A-Za-z0-9_]*)");
    return re;
}

// The operator's list, read at every call so that a change of the setting takes effect.
inline std::vector<std::string> allowed_modules() {
    std::vector<std::string> out(std::begin(kAlwaysAllowed), std::end(kAlwaysAllowed));
    py::object value = py::module_::import("os").attr("environ").attr("get")(kSetting, "");
    std::string setting = py::str(value);
    size_t start = 0;
    while (start <= setting.size()) {
        size_t end = setting.find(',', start);
        if (end == std::string::npos) {
            end = setting.size();
        }
        std::string name = setting.substr(start, end - start);
        size_t a = name.find_first_not_of(" \t");
        size_t b = name.find_last_not_of(" \t");
        if (a != std::string::npos) {
            out.push_back(name.substr(a, b - a + 1));
        }
        start = end + 1;
    }
    return out;
}

inline bool module_allowed(const std::string &module) {
    for (const std::string &allowed : allowed_modules()) {
        if (allowed == "*" || module == allowed ||
            (module.size() > allowed.size() && module.compare(0, allowed.size(), allowed) == 0 &&
             module[allowed.size()] == '.')) {
            return true;
        }
    }
    return false;
}

[[noreturn]] inline void refuse(const std::string &message) {
    py::object cls = py::module_::import("velmoran._internal.errtaxon").attr("EnvRunnerEnvCreationError");
    PyErr_SetObject(cls.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

// Checks that `module` may be imported and prints that the simulator imports it.
inline void admit_module(const std::string &module, const std::string &purpose) {
    if (!module_allowed(module)) {
        refuse("The simulator does not import module '" + module + "' (" + purpose +
               "). Its operator can allow it by setting " + kSetting + "=" + module +
               " (module names separated by commas, or * for any module) before starting the simulator.");
    }
    py::module_::import("velmoran._internal.consolio")
        .attr("info_news")("velmoran simulator: importing module '" + module + "' for " + purpose);
}

inline void check_env_id(py::handle env_id) {
    if (!PyUnicode_Check(env_id.ptr())) {
        refuse("Environment ids must be texts, got " +
               std::string(py::str(py::type::of(env_id).attr("__name__"))));
    }
    std::string id = py::str(env_id);
    std::smatch match;
    if (!std::regex_match(id, match, env_id_pattern())) {
        refuse("'" + id + "' is not an environment id: expected [module:][namespace/]Name[-vN]");
    }
    if (match[1].matched) {
        admit_module(match[1].str(), "environment id '" + id + "'");
    }
}

inline void check_entry_point(py::handle env_id, py::handle entry_point) {
    if (!PyUnicode_Check(entry_point.ptr())) {
        refuse("The entry point of environment " + std::string(py::repr(env_id)) +
               " must be a 'module:attribute' text, got " +
               std::string(py::str(py::type::of(entry_point).attr("__name__"))));
    }
    std::string text = py::str(entry_point);
    std::smatch match;
    if (!std::regex_match(text, match, entry_point_pattern())) {
        refuse("'" + text + "' is not an entry point: expected 'module.path:ClassName'");
    }
    admit_module(match[1].str(), "the entry point '" + text + "' of environment " + std::string(py::repr(env_id)));
}

inline void bind(py::module_ &m) {
    m.attr("IMPORT_SETTING") = kSetting;
}

}  // namespace velmoran::importpolicy
