// What the package adds to the runtime environment that Ray's worker processes start with.
//
// RLlib creates the remote environments in Ray's environment-runner processes, so velmoran must
// be importable there. It ships as the installed package itself: its directory in Ray's
// `py_modules`, which Ray uploads and puts on the workers' import path. A published release
// can be installed instead through the override variable (pip). The caller's runtime
// environment is never changed: the result is a deep copy with the additions.
#include "parts.hpp"

namespace velmoran::rllibhook {

namespace {

using pycall::truthy;

constexpr const char *kPackage = "velmoran";
constexpr const char *kOverrideVar = "VELMORAN_RAY_REQUIREMENT";
constexpr const char *kLatestWords[] = {"latest", "newest", "any", "*"};
constexpr const char *kMarkers[] = {"==", ">=", "<=", "~=", "!=", "<", ">", "@", "/", "\\", ".whl", ".tar.gz", "["};
constexpr const char *kVersionPattern = R"([0-9]+(\.[0-9]+)*([a-zA-Z0-9.+!-]*)?)";
constexpr const char *kPinPrefix = "velmoran==";
constexpr const char *kFallbackVersion = "0.0.0";
constexpr const char *kPlaceholders[] = {"", "0.0.0", "0+unknown", "unknown"};

constexpr const char *kModulesField = "py_modules";
constexpr const char *kSingleField = "conda";
constexpr const char *kSingleDefault = "";

constexpr const char *kAlreadyShipped = "The Ray runtime environment already provides velmoran; nothing is added.";
constexpr const char *kNoVirtualenv =
    "VELMORAN_RAY_REQUIREMENT is set, but Ray installs pip requirements with virtualenv, which is not installed; "
    "velmoran ships to Ray's workers as the installed package instead.";

bool contains_package(const py::object &text) { return truthy(text.attr("__contains__")(kPackage)); }

// The requirement texts of Ray's `pip` field in any of its forms: a list, a text (the path of a
// requirements file, read as Ray reads it) or a dictionary with `packages`.
py::list pip_packages(const py::object &pip) {
    if (pip.is_none()) {
        return py::list();
    }
    if (PyList_Check(pip.ptr()) || PyTuple_Check(pip.ptr())) {
        return py::list(pip);
    }
    py::object parse = py::module_::import("ray._private.runtime_env.validation").attr("parse_and_validate_pip");
    return py::list(parse(pip)["packages"]);
}

bool have_virtualenv() {
    try {
        py::module_::import("virtualenv");
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) {
            throw;
        }
        return false;
    }
}

py::str pin_or_latest() {
    py::handle m = this_module();
    py::object environ = m.attr("os").attr("environ");
    if (truthy(environ.attr("__contains__")(kOverrideVar))) {
        py::object value = environ[kOverrideVar].attr("strip")();
        std::string word = py::str(value.attr("lower")());
        for (const char *latest : kLatestWords) {
            if (word == latest) {
                return py::str(kPackage);
            }
        }
        for (const char *marker : kMarkers) {
            if (truthy(value.attr("__contains__")(marker))) {
                return value;
            }
        }
        if (truthy(value.attr("startswith")(kPackage))) {
            return value;
        }
        if (!m.attr("re").attr("fullmatch")(kVersionPattern, value).is_none()) {
            return py::str(kPinPrefix + value.cast<std::string>());
        }
        return value;
    }
    py::object version;
    try {
        version = pycall::attr_or(m.attr("velmoran"), "__version__", py::str(""));
        if (!truthy(version)) {
            version = py::str(kFallbackVersion);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(m.attr("importlib").attr("metadata").attr("PackageNotFoundError"))) {
            throw;
        }
        version = py::str("");
    }
    if (truthy(m.attr("_PLACEHOLDER").attr("__contains__")(version))) {
        return py::str(kPackage);
    }
    return py::str(kPinPrefix + pycall::text(version));
}

bool user_already_provided(py::object runtime_env) {
    py::object modules = runtime_env.attr("get")(kModulesField, py::list());
    if (!modules.is_none()) {
        for (py::handle item : modules) {
            if (contains_package(py::str(item))) {
                return true;
            }
        }
    }
    if (contains_package(py::str(runtime_env.attr("get")(kSingleField, kSingleDefault)))) {
        return true;
    }
    for (py::handle item : pip_packages(runtime_env.attr("get")("pip", py::none()))) {
        if (PyUnicode_Check(item.ptr()) && contains_package(py::reinterpret_borrow<py::object>(item))) {
            return true;
        }
    }
    return false;
}

// The directory of the installed package, as Ray ships a module directory.
py::str package_dir() {
    py::handle m = this_module();
    py::object path = m.attr("pathlib").attr("Path")(m.attr("velmoran").attr("__file__")).attr("resolve")();
    return py::str(path.attr("parent"));
}

py::dict detect_velmoran_env(py::object runtime_env) {
    py::handle m = this_module();
    py::dict additions;
    if (truthy(m.attr("_user_already_provided")(runtime_env))) {
        m.attr("patch_news")(kAlreadyShipped);
        return additions;
    }
    if (truthy(m.attr("os").attr("environ").attr("__contains__")(kOverrideVar))) {
        if (truthy(m.attr("_have_virtualenv")())) {
            py::list pip;
            pip.append(m.attr("_pin_or_latest")());
            additions["pip"] = pip;
            return additions;
        }
        m.attr("patch_news")(kNoVirtualenv);
    }
    py::list modules;
    modules.append(package_dir());
    additions[kModulesField] = modules;
    return additions;
}

// Appends `items` to the list under `field` of `env`, keeping what is there; a `pip` text (a
// requirements file) or dictionary becomes Ray's dictionary form with the file's requirements.
void append_field(py::dict &env, const py::object &field, const py::object &items) {
    py::object existing = env.attr("get")(field, py::none());
    py::list target;
    if (existing.is_none()) {
        env[field] = target;
    } else if (PyList_Check(existing.ptr())) {
        target = py::reinterpret_borrow<py::list>(existing);
    } else if (py::str("pip").equal(field)) {
        py::dict form;
        if (PyDict_Check(existing.ptr())) {
            form = py::reinterpret_steal<py::dict>(PyDict_Copy(existing.ptr()));
        }
        target = pip_packages(existing);
        form["packages"] = target;
        env[field] = form;
    } else {
        target.append(existing);
        env[field] = target;
    }
    for (py::handle item : items) {
        if (!truthy(target.attr("__contains__")(item))) {
            target.append(item);
        }
    }
}

py::dict merge_runtime_env(py::object runtime_env) {
    py::handle m = this_module();
    py::dict merged;
    if (truthy(runtime_env)) {
        merged = m.attr("copy").attr("deepcopy")(runtime_env);
    }
    py::dict additions = m.attr("_detect_velmoran_env")(merged);
    for (auto item : additions) {
        py::object field = py::reinterpret_borrow<py::object>(item.first);
        if (py::str("working_dir").equal(field)) {
            merged.attr("setdefault")(field, item.second);
        } else {
            append_field(merged, field, py::reinterpret_borrow<py::object>(item.second));
        }
    }
    return merged;
}

}  // namespace

void bind_runtime(py::module_ &m) {
    py::set placeholders;
    for (const char *p : kPlaceholders) {
        placeholders.add(py::str(p));
    }
    m.attr("_PLACEHOLDER") = placeholders;
    m.attr("REQUIREMENT_VARIABLE") = kOverrideVar;

    cb::define(m, "_have_virtualenv", py::cpp_function(&have_virtualenv), "Whether virtualenv can be imported.");
    cb::define(m, "_pin_or_latest", py::cpp_function(&pin_or_latest),
               "The pip requirement of the package for Ray's workers (VELMORAN_RAY_REQUIREMENT, else the installed "
               "version).");
    cb::define(m, "_user_already_provided", py::cpp_function(&user_already_provided, py::arg("runtime_env")),
               "Whether a runtime environment already ships the package.");
    cb::define(m, "_detect_velmoran_env", py::cpp_function(&detect_velmoran_env, py::arg("runtime_env")),
               "The runtime-environment entries that ship the package to Ray's workers.");
    cb::define(m, "_merge_runtime_env", py::cpp_function(&merge_runtime_env, py::arg("runtime_env") = py::none()),
               "A deep copy of the runtime environment with the package's entries added; the argument is unchanged.");
}

}  // namespace velmoran::rllibhook
