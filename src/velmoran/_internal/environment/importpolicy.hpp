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
// only gymnasium's own modules are importable, and an entry point in them must name an
// environment class; environment ids that are already registered in the simulator process
// (gymnasium's own, and those of packages the operator imported before starting the simulator)
// need no import and are always served.
#pragma once

#include <pybind11/pybind11.h>

#include "settings.hpp"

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
inline std::vector<std::string> operator_modules() { return simsettings::read_list(kSetting); }

// Whether `module` is `allowed` or one of its sub-modules (`*` allows every module).
inline bool covers(const std::string &allowed, const std::string &module) {
    return allowed == "*" || module == allowed ||
           (module.size() > allowed.size() && module.compare(0, allowed.size(), allowed) == 0 &&
            module[allowed.size()] == '.');
}

inline bool operator_allows(const std::string &module) {
    for (const std::string &allowed : operator_modules()) {
        if (covers(allowed, module)) {
            return true;
        }
    }
    return false;
}

inline bool module_allowed(const std::string &module) {
    for (const char *always : kAlwaysAllowed) {
        if (covers(always, module)) {
            return true;
        }
    }
    return operator_allows(module);
}

using simsettings::refuse;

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
        refuse("Environment ids must be texts, got " + velmoran::pycall::type_name(env_id));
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

// What an entry point may be registered as with gymnasium.
enum class entry_kind { single, vector };

// Checks an entry point and says how to register it. Its module must be importable under the
// rules above. Gymnasium's own modules hold more than environments: functions that create
// environments (or import modules) from names given as arguments, which a request could then
// pass through `make_kwargs`. So an entry point in a module that the operator did not list
// explicitly must name an environment class: a `gymnasium.Env` subclass, or, for make_vec, a
// `gymnasium.vector.VectorEnv` subclass.
inline entry_kind check_entry_point(py::handle env_id, py::handle entry_point, bool vector) {
    if (!PyUnicode_Check(entry_point.ptr())) {
        refuse("The entry point of environment " + std::string(py::repr(env_id)) +
               " must be a 'module:attribute' text, got " + velmoran::pycall::type_name(entry_point));
    }
    std::string text = py::str(entry_point);
    std::smatch match;
    if (!std::regex_match(text, match, entry_point_pattern())) {
        refuse("'" + text + "' is not an entry point: expected 'module.path:ClassName'");
    }
    const std::string module = match[1].str();
    const std::string attribute = text.substr(module.size() + 1);
    admit_module(module, "the entry point '" + text + "' of environment " + std::string(py::repr(env_id)));
    if (operator_allows(module)) {
        return entry_kind::single;  // the operator vouches for everything in the module
    }
    py::object target = velmoran::pycall::attr_or(py::module_::import(module.c_str()), attribute.c_str(), py::none());
    py::module_ gym = py::module_::import("gymnasium");
    auto subclass_of = [&](py::handle base) {
        const int r = PyType_Check(target.ptr()) ? PyObject_IsSubclass(target.ptr(), base.ptr()) : 0;
        if (r < 0) {
            throw py::error_already_set();
        }
        return r == 1;
    };
    if (subclass_of(gym.attr("Env"))) {
        return entry_kind::single;
    }
    if (vector && subclass_of(gym.attr("vector").attr("VectorEnv"))) {
        return entry_kind::vector;
    }
    refuse("The entry point '" + text + "' of environment " + std::string(py::repr(env_id)) +
           " is not an environment class: in a module the operator has not listed in " + kSetting +
           ", an entry point must name a gymnasium.Env subclass" +
           (vector ? " (or a gymnasium.vector.VectorEnv subclass)" : "") + ".");
}

inline void bind(py::module_ &m) {
    m.attr("IMPORT_SETTING") = kSetting;
}

}  // namespace velmoran::importpolicy
