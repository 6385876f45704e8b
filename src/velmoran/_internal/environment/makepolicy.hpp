// What a make request may decide about how the simulator runs.
//
// A request's `make_kwargs` go to gymnasium's `make` / `make_vec`, and some of their arguments
// are not the environment's but the simulator's: how many environments it hosts, whether it
// starts processes for them (`vectorization_mode="async"`), what it hands the vectorizer or
// wraps around each copy, and whether it opens windows to render. Those belong to the operator:
// a request may use them only as far as the operator's settings allow. The environment's own
// constructor arguments pass unchanged.
//
// Settings (environment variables of the simulator process, read at every request):
// - VELMORAN_SIMULATOR_MAX_ENVS: the most environments one runner may host, counting every
//   copy of a vector environment and of a multi-agent group (default 256).
// - VELMORAN_SIMULATOR_RENDER_MODES: the render modes a request may ask for, separated by
//   commas (default `rgb_array`); no rendering is always allowed.
// - VELMORAN_SIMULATOR_MAKE_OPTIONS: which of `vectorization_mode`, `vector_kwargs` and
//   `wrappers` a request may set freely (default none). Without it, `vectorization_mode` may
//   only be `sync` or `vector_entry_point`: both keep the environments in the simulator's own
//   process.
#pragma once

#include <velmoran/pycall.hpp>

#include "settings.hpp"

#include <string>

namespace velmoran::makepolicy {

namespace py = pybind11;
using simsettings::refuse;

inline constexpr const char *kMaxEnvsSetting = "VELMORAN_SIMULATOR_MAX_ENVS";
inline constexpr long long kDefaultMaxEnvs = 256;
inline constexpr const char *kRenderModesSetting = "VELMORAN_SIMULATOR_RENDER_MODES";
inline constexpr const char *kDefaultRenderModes = "rgb_array";
inline constexpr const char *kOptionsSetting = "VELMORAN_SIMULATOR_MAKE_OPTIONS";

// Arguments of gymnasium's factories that decide processes and what runs around each copy.
inline constexpr const char *kOperatorOptions[] = {"vectorization_mode", "vector_kwargs", "wrappers"};
// Vectorisation modes that keep every environment in the simulator's own process.
inline constexpr const char *kInProcessModes[] = {"sync", "vector_entry_point"};

inline long long max_envs() {
    const std::string text = simsettings::read_text(kMaxEnvsSetting);
    if (text.empty()) {
        return kDefaultMaxEnvs;
    }
    try {
        size_t used = 0;
        const long long n = std::stoll(text, &used);
        if (used == text.size() && n >= 1) {
            return n;
        }
    } catch (const std::exception &) {
    }
    refuse("The simulator's setting " + std::string(kMaxEnvsSetting) + "='" + text +
           "' is not a whole number of at least 1; its operator must correct it.");
}

// Refuses the arguments of `factory` (the keyword arguments for gymnasium's make or make_vec)
// that the operator has not allowed.
inline void check_arguments(const py::dict &factory, py::handle env_id) {
    const auto allowed = simsettings::read_list(kOptionsSetting);
    const std::string where = " (environment " + std::string(py::repr(env_id)) + ")";
    for (const char *option : kOperatorOptions) {
        if (!factory.contains(option) || simsettings::listed(allowed, option)) {
            continue;
        }
        py::object value = factory[option];
        if (std::string(option) == "vectorization_mode" &&
            (value.is_none() || velmoran::pycall::is_text(value, kInProcessModes[0]) ||
             velmoran::pycall::is_text(value, kInProcessModes[1]))) {
            continue;
        }
        refuse("The simulator does not accept " + std::string(option) + "=" + std::string(py::repr(value)) + where +
               ": how the simulator runs its environments is its operator's choice. " +
               (std::string(option) == "vectorization_mode" ? "Use 'sync' (the default), or ask the operator to "
                                                              "allow it"
                                                            : "Ask the operator to allow it") +
               " by setting " + kOptionsSetting + "=" + option + " (names separated by commas).");
    }
    if (factory.contains("render_mode")) {
        py::object mode = factory["render_mode"];
        if (mode.is_none()) {
            return;
        }
        const auto modes = simsettings::read_list(kRenderModesSetting, kDefaultRenderModes);
        if (!PyUnicode_Check(mode.ptr()) || !simsettings::listed(modes, mode.cast<std::string>())) {
            refuse("The simulator does not render in mode " + std::string(py::repr(mode)) + where +
                   ": it renders only in the modes its operator allows in " + kRenderModesSetting + " (now '" +
                   simsettings::read_text(kRenderModesSetting, kDefaultRenderModes) + "'), or not at all.");
        }
    }
}

// The number of environments a request asks for, as a positive whole number.
inline long long count_of(py::handle value, const char *what, py::handle env_id) {
    const std::string whose = std::string(what) + " of environment " + std::string(py::repr(env_id));
    if (!PyIndex_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        refuse(whose + " must be a whole number, got " + velmoran::pycall::type_name(value));
    }
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || n < 1) {
        refuse(whose + " must be at least 1 (and within the operator's cap), got " + std::string(py::str(index)));
    }
    return n;
}

// Refuses a creation of `wanted` environments when the runner already hosts `hosted`.
inline void check_count(long long hosted, long long wanted, py::handle env_id) {
    const long long cap = max_envs();
    if (wanted > cap - hosted) {
        refuse("Environment " + std::string(py::repr(env_id)) + " would bring this runner to " +
               std::to_string(hosted) + " + " + std::to_string(wanted) + " environments; its operator allows at most " +
               std::to_string(cap) + " per runner (" + kMaxEnvsSetting + "). Close environments first, or use more "
               "runners.");
    }
}

inline void bind(py::module_ &m) {
    m.attr("MAX_ENVS_SETTING") = kMaxEnvsSetting;
    m.attr("DEFAULT_MAX_ENVS") = kDefaultMaxEnvs;
    m.attr("RENDER_MODES_SETTING") = kRenderModesSetting;
    m.attr("MAKE_OPTIONS_SETTING") = kOptionsSetting;
}

}  // namespace velmoran::makepolicy
