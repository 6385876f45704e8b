// gymhook: gymnasium's `make`, `make_vec` and `register` behind the trainer's remote environments.
//
// `apply_velmoran_gym` opens the trainer's "gym" session, builds the session's environment
// pool and then replaces gymnasium's factories and registration: `make` and `make_vec` ask the
// pool for a remote environment and fall back to gymnasium's own when that fails; `register`
// records where an environment's class lives, so that a simulator can import it, and
// registers an `EnvSpec` whose entry points also make remote environments.
// `detach_velmoran_gym` puts gymnasium's functions back.
//
// What a call cannot send to a simulator goes straight to gymnasium: an id that is not a text
// (an `EnvSpec`), an environment registered with an entry point no simulator can import (a
// lambda, a `functools.partial`, a class of the running script), RLlib's own registrations,
// keyword arguments that cannot travel, and the per-environment `wrappers` of `make_vec`.
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pyseq.hpp>

#include <functional>
#include <string>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pycall = velmoran::pycall;
using pycall::truthy;
using velmoran::pyseq::unpack_exactly;

namespace {

constexpr const char *kModule = "velmoran._internal.learner.gymhook";
constexpr const char *kFramework = "gym";

// The suffix that the RLlib hooks append to the environment ids they register with RLlib.
constexpr const char *kRllibTag = "@velmoran";
// RLlib registers environments of its own with gymnasium under ids with this prefix.
constexpr const char *kRllibOwnPrefix = "rllib-";
// ... and with entry points in its own modules.
constexpr const char *kRllibOwnModule = "ray.rllib.";
// Entry points of gymnasium's own environments, which every simulator has.
constexpr const char *kGymnasiumOwnModule = "gymnasium.";

constexpr const char *kAlreadyPatched = "velmoran: the gymnasium hooks are already installed.";
constexpr const char *kDetached = "velmoran: the gymnasium hooks are removed; gymnasium makes its environments locally again.";

// The report that a remote make failed and gymnasium's own factory took over.
constexpr const char *kFallbackKind = "warning";
constexpr const char *kFallbackCategory = "remote_make_failed";

py::handle this_module() { return pycall::module(kModule); }

// Set in the child of a fork: the trainer's gym workers and connections stay with the parent.
bool in_forked_child = false;

py::object dep(const char *name) { return this_module().attr(name); }
void set_dep(const char *name, py::object value) { this_module().attr(name) = std::move(value); }

std::string text(py::handle value) { return py::str(value); }
std::string repr_text(py::handle value) { return py::repr(value); }

bool is_str(py::handle value) { return PyUnicode_Check(value.ptr()); }

std::string cause_text(const py::error_already_set &e) {
    py::object exc = e.value();
    py::object message = pycall::attr_or(exc, "message", py::none());
    if (!message.is_none()) {
        return text(message);
    }
    std::string what = text(exc);
    std::string name = pycall::type_name(exc);
    return what.empty() ? name : name + ": " + what;
}

// ---- what a simulator can be sent ----------------------------------------------------------

// The id without the RLlib hooks' tag.
py::object untagged(const py::object &env_id) {
    std::string id = text(env_id);
    std::string tag = kRllibTag;
    if (id.size() > tag.size() && id.compare(id.size() - tag.size(), tag.size(), tag) == 0) {
        return py::str(id.substr(0, id.size() - tag.size()));
    }
    return env_id;
}

// "module:name" of a callable that a simulator can import by that text, else an empty text: a
// lambda, a partial, a nested or local class, or anything of the running script (`__main__`
// is another program on the simulator).
std::string importable_text(const py::object &entry_point) {
    py::object module = pycall::attr_or(entry_point, "__module__", py::none());
    py::object name = pycall::attr_or(entry_point, "__name__", py::none());
    if (!is_str(module) || !is_str(name) || text(module) == "__main__") {
        return "";
    }
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains(module)) {
        return "";
    }
    if (!pycall::attr_or(modules[module], text(name).c_str(), py::none()).is(entry_point)) {
        return "";
    }
    return text(module) + ":" + text(name);
}

// The text form of an entry point that a simulator can use, or an empty text.
std::string entry_point_text(const py::object &entry_point) {
    if (is_str(entry_point)) {
        return text(entry_point);
    }
    if (PyCallable_Check(entry_point.ptr())) {
        return importable_text(entry_point);
    }
    return "";
}

// Whether the id is registered with gymnasium only for this process: through gymnasium's own
// `register` with an entry point that no simulator can import (RLlib's own registrations are
// of this kind).
bool local_only(const py::object &env_id) {
    py::object recorded = py::dict(dep("_global_velmoran_registry")).attr("get")(env_id);
    if (!recorded.is_none()) {
        // RLlib's own modules register (and make) environments when they are imported: Tune
        // imports every RLlib algorithm to find one given by name.
        return is_str(recorded) && text(recorded).rfind(kRllibOwnModule, 0) == 0;
    }
    if (text(env_id).rfind(kRllibOwnPrefix, 0) == 0) {
        return true;
    }
    py::object spec = dep("registry").attr("get")(env_id);
    if (spec.is_none()) {
        return false;
    }
    py::object entry_point = pycall::attr_or(spec, "entry_point", py::none());
    return !entry_point.is_none() && !is_str(entry_point) && entry_point_text(entry_point).empty();
}

// An id registered with gymnasium before the start under an entry point no simulator can import
// (a lambda, a local class, one of the running script) is made locally: one line says so, once
// per id, as the hooks' own registration says it.
void tell_local_registration(const py::object &env_id) {
    if (text(env_id).rfind(kRllibOwnPrefix, 0) == 0 || py::dict(dep("_global_velmoran_registry")).contains(env_id)) {
        return;
    }
    py::object spec = dep("registry").attr("get")(env_id);
    py::object told = dep("_TOLD_LOCAL_IDS");
    if (spec.is_none() || truthy(told.attr("__contains__")(env_id))) {
        return;
    }
    told.attr("add")(env_id);
    dep("safe_print")("velmoran: " + repr_text(env_id) + " is made locally: its entry point " +
                      repr_text(spec.attr("entry_point")) +
                      " cannot be imported by a simulator (use a class or function defined at the top level of a module).");
}

// Whether the keyword arguments survive the trip to a simulator.
bool packable(const py::object &value) {
    try {
        py::dict probe;
        probe["make_kwargs"] = value;
        dep("pack_request")(probe);
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError)) {
            return false;
        }
        throw;
    }
}

// An enum member as its value (VectorizeMode.SYNC -> "sync"), anything else as it is.
py::object plain_value(const py::object &value) {
    if (pycall::is_instance(value, dep("Enum"))) {
        return value.attr("value");
    }
    return value;
}

// The spec of an id registered with gymnasium before the hooks were installed (the usual
// `import my_envs` first) whose entry point a simulator can import: it travels as one registered
// through the hooks does. gymnasium's own environments are left out: every simulator has them.
py::object preregistered_spec(const py::object &env_id) {
    if (py::dict(dep("_LOCAL_SPECS")).contains(env_id)) {
        return py::none();
    }
    py::object spec = dep("registry").attr("get")(env_id);
    if (spec.is_none()) {
        return spec;
    }
    const std::string ep = entry_point_text(pycall::attr_or(spec, "entry_point", py::none()));
    if (ep.empty() || ep.rfind(kGymnasiumOwnModule, 0) == 0 || ep.find(':') == std::string::npos) {
        return py::none();
    }
    return spec;
}

// What the registration recorded for the id (its constructor arguments, time limit and, for a
// single environment, checker setting), as keyword arguments of the factory: the hooks'
// registration, or gymnasium's of an id registered before the start.
py::dict registered_kwargs(const py::object &env_id, bool vector) {
    py::dict out;
    py::object spec = py::dict(dep("_LOCAL_SPECS")).attr("get")(env_id);
    if (spec.is_none()) {
        spec = preregistered_spec(env_id);
    }
    if (!spec.is_none()) {
        py::object registered = spec.attr("kwargs");
        if (truthy(registered)) {
            out.attr("update")(registered);
        }
        py::object steps = spec.attr("max_episode_steps");
        if (!steps.is_none()) {
            out["max_episode_steps"] = steps;
        }
        if (!vector && truthy(spec.attr("disable_env_checker"))) {
            out["disable_env_checker"] = true;
        }
    }
    return out;
}

// The keyword arguments of the remote factory call: what the registration recorded for the id,
// then what the caller gave.
py::dict remote_kwargs(const py::object &env_id, const py::object &max_episode_steps,
                       const py::object &disable_env_checker, const py::kwargs &kwargs, bool vector) {
    py::dict out = registered_kwargs(env_id, vector);
    if (!max_episode_steps.is_none()) {
        out["max_episode_steps"] = max_episode_steps;
    }
    if (!disable_env_checker.is_none()) {
        out["disable_env_checker"] = disable_env_checker;
    }
    for (auto item : kwargs) {
        out[item.first] = item.second;
    }
    return out;
}

// ---- the spec a remote environment shows ----------------------------------------------------

// The registered spec of an id known in this process (through the hooks' registration, the
// entry point behind it), copied; none for an id only a simulator knows.
py::object registered_spec(const py::object &env_id) {
    py::object spec = py::dict(dep("_LOCAL_SPECS")).attr("get")(env_id);
    if (spec.is_none()) {
        std::string id = text(env_id);
        if (id.find(':') != std::string::npos) {
            return py::none();  // "module:Env-v0" names a module this process need not import
        }
        pycall::best_effort([&] { spec = dep("gym").attr("spec")(env_id); });
    }
    return spec.is_none() ? spec : dep("deepcopy")(spec);
}

// What gymnasium's `make` gives as the environment's spec: the registered one with the call's
// keyword arguments, the time limit applied and whether the checker wraps it.
py::object make_spec(const py::object &env_id, const py::object &max_episode_steps,
                     const py::object &disable_env_checker, const py::kwargs &kwargs) {
    py::object spec = registered_spec(env_id);
    if (spec.is_none()) {
        return spec;
    }
    py::dict env_kwargs = spec.attr("kwargs");  // the copy's own
    for (auto item : kwargs) {
        env_kwargs[item.first] = item.second;
    }
    if (!max_episode_steps.is_none()) {  // -1: no time limit
        spec.attr("max_episode_steps") = py::int_(-1).equal(max_episode_steps) ? py::object(py::none()) : max_episode_steps;
    }
    if (!disable_env_checker.is_none()) {
        spec.attr("disable_env_checker") = py::bool_(truthy(disable_env_checker));
    }
    return spec;
}

// What gymnasium's `make_vec` gives as the vector environment's spec.
py::object make_vec_spec(const py::object &env_id, py::object num_envs, py::object vectorization_mode,
                         py::object vector_kwargs, py::object wrappers, const py::kwargs &kwargs) {
    py::object spec = registered_spec(env_id);
    if (spec.is_none()) {
        return spec;
    }
    py::dict env_kwargs = spec.attr("kwargs");
    spec.attr("kwargs") = py::dict();
    num_envs = env_kwargs.attr("pop")("num_envs", num_envs);
    vectorization_mode = env_kwargs.attr("pop")("vectorization_mode", vectorization_mode);
    vector_kwargs = env_kwargs.attr("pop")("vector_kwargs", vector_kwargs);
    wrappers = env_kwargs.attr("pop")("wrappers", wrappers);
    for (auto item : kwargs) {
        env_kwargs[item.first] = item.second;
    }
    py::object mode_cls = dep("VectorizeMode");
    py::object mode;
    if (vectorization_mode.is_none()) {
        mode = mode_cls.attr(spec.attr("vector_entry_point").is_none() ? "SYNC" : "VECTOR_ENTRY_POINT");
    } else {
        mode = mode_cls(plain_value(vectorization_mode));
    }
    if (mode.is(mode_cls.attr("VECTOR_ENTRY_POINT")) && !spec.attr("max_episode_steps").is_none() &&
        !env_kwargs.contains("max_episode_steps")) {
        env_kwargs["max_episode_steps"] = spec.attr("max_episode_steps");
    }
    py::dict shown = env_kwargs.attr("copy")();
    if (!py::int_(1).equal(num_envs)) {
        shown["num_envs"] = num_envs;
    }
    shown["vectorization_mode"] = mode.attr("value");
    if (!vector_kwargs.is_none() && truthy(vector_kwargs)) {
        shown["vector_kwargs"] = vector_kwargs;
    }
    if (!wrappers.is_none() && truthy(wrappers)) {
        shown["wrappers"] = wrappers;
    }
    spec.attr("kwargs") = shown;
    return spec;
}

// The remote environment shows the spec its local twin would: code reads `env.spec.id` and
// `env.spec.max_episode_steps`.
py::object with_spec(py::object env, const std::function<py::object()> &spec) {
    pycall::best_effort([&] { env.attr("spec") = spec(); });
    return env;
}

// ---- the remote factories ------------------------------------------------------------------

py::object new_manager() { return dep("RemoteEnvManager")(dep("_global_gateway_pool")); }

// An id registered through the hooks travels with its entry point, for make and make_vec
// alike: the simulator registers it first when it has never seen the id.
void add_entry_point(py::dict &merged, const py::object &env_id) {
    py::object entry_point = py::dict(dep("_global_velmoran_registry")).attr("get")(env_id);
    if (!entry_point.is_none()) {
        merged["entry_point"] = entry_point;
        return;
    }
    py::object spec = preregistered_spec(env_id);
    if (!spec.is_none()) {
        merged["entry_point"] = py::str(entry_point_text(spec.attr("entry_point")));
    }
}

// The one line a fallback prints, and the report to the service through the running node
// (none is started for it).
void announce_fallback(const std::string &line) {
    py::object node = pycall::attr_or(dep("RemoteNode"), "_instance", py::none());
    if (!node.is_none()) {
        node.attr("report_sync")(kFallbackKind, kFallbackCategory, py::arg("message") = line);
    }
    dep("safe_print")(line);
}

// The id as gymnasium's own factory takes it: a registration made through the hooks falls
// back to its real entry point, not to the remote one in gymnasium's registry.
py::object local_id(const py::object &env_id) {
    py::object spec = py::dict(dep("_LOCAL_SPECS")).attr("get")(env_id);
    return spec.is_none() ? env_id : spec;
}

py::object call_original_make(const py::object &original, const py::object &env_id, const py::object &max_episode_steps,
                              const py::object &disable_env_checker, const py::kwargs &kwargs) {
    return original(env_id, py::arg("max_episode_steps") = max_episode_steps,
                    py::arg("disable_env_checker") = disable_env_checker, **kwargs);
}

// A process forked from the trainer (gymnasium's AsyncVectorEnv, multiprocessing) makes its
// environments with gymnasium's own factories; one line says so, once per process.
bool made_locally_in_forked_child(const py::object &env_id) {
    if (!in_forked_child) {
        return false;
    }
    if (!truthy(dep("_TOLD_FORKED_CHILD"))) {
        set_dep("_TOLD_FORKED_CHILD", py::bool_(true));
        dep("safe_print")("velmoran: " + repr_text(env_id) +
                          " is made locally: this process was forked from the trainer (gymnasium's AsyncVectorEnv, "
                          "multiprocessing), and environments made in child processes do not run on a simulator. "
                          "For remote vector environments use gym.make_vec(id, num_envs=...) in the trainer.");
    }
    return true;
}

// The id as gymnasium's own factory takes it in a forked child: without the RLlib hooks' tag, and
// a registration made through the hooks as its real spec.
py::object forked_local_id(const py::object &env_id) { return is_str(env_id) ? local_id(untagged(env_id)) : env_id; }

py::object custom_make(const py::object &config, py::object env_id,
                       py::object max_episode_steps, py::object disable_env_checker, py::kwargs kwargs) {
    py::object original = dep("_ORIGINAL_GYM_MAKE");
    if (made_locally_in_forked_child(env_id)) {
        return call_original_make(original, forked_local_id(env_id), max_episode_steps, disable_env_checker, kwargs);
    }
    if (!is_str(env_id)) {
        return call_original_make(original, env_id, max_episode_steps, disable_env_checker, kwargs);
    }
    env_id = untagged(env_id);
    if (local_only(env_id)) {
        tell_local_registration(env_id);
        return call_original_make(original, local_id(env_id), max_episode_steps, disable_env_checker, kwargs);
    }
    py::dict make_kwargs = remote_kwargs(env_id, max_episode_steps, disable_env_checker, kwargs, false);
    if (!packable(make_kwargs)) {
        dep("safe_print")("velmoran: " + repr_text(env_id) +
                          " is made locally: some of its keyword arguments cannot be sent to a simulator.");
        return call_original_make(original, local_id(env_id), max_episode_steps, disable_env_checker, kwargs);
    }

    py::dict merged;
    merged["make_kwargs"] = make_kwargs.empty() ? py::object(py::none()) : py::object(make_kwargs);
    merged.attr("update")(config);
    add_entry_point(merged, env_id);
    try {
        return with_spec(new_manager().attr("create_gym_env")(env_id, **merged),
                         [&] { return make_spec(env_id, max_episode_steps, disable_env_checker, kwargs); });
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        // The line names the remote cause; gymnasium's own error, if its make fails too, comes
        // alone (no chain that would tell the same cause again).
        announce_fallback("velmoran: could not make " + repr_text(env_id) + " on a simulator (" + cause_text(e) +
                          "); using gymnasium's own make instead.");
        return call_original_make(original, local_id(env_id), max_episode_steps, disable_env_checker, kwargs);
    }
}

py::object call_original_make_vec(const py::object &env_id, const py::object &num_envs,
                                  const py::object &vectorization_mode, const py::object &vector_kwargs,
                                  const py::object &wrappers, const py::kwargs &kwargs) {
    py::object original = dep("_ORIGINAL_GYM_MAKE_VEC");
    if (original.is_none()) {
        original = dep("_ORIGINAL_GYM_VECTOR_MAKE");
    }
    if (original.is_none()) {
        pycall::raise(PyExc_RuntimeError,
                  "gymnasium offers no make_vec to fall back on; make the vector environment another way");
    }
    return original(env_id, num_envs, py::arg("vectorization_mode") = vectorization_mode,
                    py::arg("vector_kwargs") = vector_kwargs, py::arg("wrappers") = wrappers, **kwargs);
}

py::object custom_make_vec(const py::object &config, py::object env_id, py::object num_envs,
                           py::object vectorization_mode, py::object vector_kwargs, py::object wrappers,
                           py::kwargs kwargs) {
    if (made_locally_in_forked_child(env_id)) {
        return call_original_make_vec(forked_local_id(env_id), num_envs, vectorization_mode, vector_kwargs, wrappers,
                                      kwargs);
    }
    if (!is_str(env_id)) {
        return call_original_make_vec(env_id, num_envs, vectorization_mode, vector_kwargs, wrappers, kwargs);
    }
    env_id = untagged(env_id);
    if (local_only(env_id)) {
        tell_local_registration(env_id);
        return call_original_make_vec(local_id(env_id), num_envs, vectorization_mode, vector_kwargs, wrappers, kwargs);
    }
    if (!wrappers.is_none() && truthy(wrappers)) {
        dep("safe_print")("velmoran: the vector environment " + repr_text(env_id) +
                          " is made locally: wrappers for its sub-environments cannot be sent to a simulator.");
        return call_original_make_vec(local_id(env_id), num_envs, vectorization_mode, vector_kwargs, wrappers, kwargs);
    }

    py::object none = py::none();
    py::dict make_kwargs = remote_kwargs(env_id, none, none, kwargs, true);
    if (!vectorization_mode.is_none()) {
        make_kwargs["vectorization_mode"] = plain_value(vectorization_mode);
    }
    if (!vector_kwargs.is_none() && truthy(vector_kwargs)) {
        py::dict sent;
        for (auto item : py::dict(vector_kwargs)) {
            sent[item.first] = plain_value(py::reinterpret_borrow<py::object>(item.second));
        }
        make_kwargs["vector_kwargs"] = sent;
    }
    if (!packable(make_kwargs)) {
        dep("safe_print")("velmoran: the vector environment " + repr_text(env_id) +
                          " is made locally: some of its keyword arguments cannot be sent to a simulator.");
        return call_original_make_vec(local_id(env_id), num_envs, vectorization_mode, vector_kwargs, wrappers, kwargs);
    }

    py::dict merged;
    merged["make_kwargs"] = make_kwargs.empty() ? py::object(py::none()) : py::object(make_kwargs);
    merged.attr("update")(config);
    add_entry_point(merged, env_id);
    try {
        return with_spec(new_manager().attr("create_gym_env")(env_id, num_envs, **merged), [&] {
            return make_vec_spec(env_id, num_envs, vectorization_mode, vector_kwargs, wrappers, kwargs);
        });
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        announce_fallback("velmoran: could not make the vector environment " + repr_text(env_id) +
                          " on a simulator (" + cause_text(e) + "); using gymnasium's own make_vec instead.");
        return call_original_make_vec(local_id(env_id), num_envs, vectorization_mode, vector_kwargs, wrappers, kwargs);
    }
}

// ---- registration ---------------------------------------------------------------------------

// Called by gymnasium's own factory for an `EnvSpec` registered through the hooks (code that
// reached gymnasium's `make` without the hooks, and vector entry points). gymnasium hands over
// the registry entry's keyword arguments with the caller's.
py::object gateway_entry_point(const py::object &env_id, const py::object &config, const py::object &registered,
                               py::kwargs kwargs) {
    py::dict make_kwargs;
    if (truthy(registered)) {
        make_kwargs.attr("update")(registered);
    }
    py::object num_envs = py::none();
    for (auto item : kwargs) {
        if (text(item.first) == "num_envs") {
            num_envs = py::reinterpret_borrow<py::object>(item.second);
        } else {
            make_kwargs[item.first] = item.second;
        }
    }
    py::dict merged;
    merged["make_kwargs"] = make_kwargs.empty() ? py::object(py::none()) : py::object(make_kwargs);
    merged.attr("update")(config);
    merged["entry_point"] = py::dict(dep("_global_velmoran_registry"))[env_id];
    merged["num_envs"] = num_envs;
    return new_manager().attr("create_gym_env")(env_id, **merged);
}

py::object forwarder(const py::object &env_id, const py::object &config, const py::object &registered, const char *name) {
    return cb::native_function(
        py::cpp_function([env_id, config, registered](py::kwargs kwargs) {
            return gateway_entry_point(env_id, config, registered, kwargs);
        }),
        {.name = name,
         .qualname = std::string("_velmoran_register.<locals>.") + name,
         .module = kModule});
}

// The registration fields of gymnasium's `register`, besides the id and the entry point.
const char *const kSpecFields[] = {"reward_threshold",  "nondeterministic",    "max_episode_steps",
                                   "order_enforce",     "disable_env_checker", "additional_wrappers",
                                   "vector_entry_point", "kwargs"};

void velmoran_register(py::object env_id, py::object entry_point, py::object config, py::kwargs kwargs) {
    std::string ep_text = entry_point_text(entry_point);
    if (ep_text.empty()) {
        ep_text = text(entry_point);
    }
    py::object registered = kwargs.contains("kwargs") ? py::object(kwargs["kwargs"]) : py::object(py::none());
    if (registered.is_none()) {
        registered = py::dict();
    }

    py::object env_spec = dep("EnvSpec");
    py::dict remote_fields;
    py::dict local_fields;
    for (const char *field : kSpecFields) {
        if (kwargs.contains(field)) {
            local_fields[field] = kwargs[field];
            if (std::string(field) != "vector_entry_point" && std::string(field) != "additional_wrappers") {
                remote_fields[field] = kwargs[field];
            }
        }
    }
    remote_fields["kwargs"] = registered;
    py::object spec = env_spec(py::arg("id") = env_id,
                               py::arg("entry_point") = forwarder(env_id, config, registered, "entry_point"),
                               py::arg("vector_entry_point") = forwarder(env_id, config, registered, "vector_entry_point"),
                               **remote_fields);
    py::object local = env_spec(py::arg("id") = env_id, py::arg("entry_point") = entry_point, **local_fields);

    dep("registry")[spec.attr("id")] = spec;
    py::dict(dep("_global_velmoran_registry"))[env_id] = py::str(ep_text);
    py::dict(dep("_LOCAL_SPECS"))[env_id] = local;
}

// gymnasium's `register`, for the trainer: an environment whose entry point a simulator can
// import is made remotely; any other registration is gymnasium's own.
void custom_register(const py::object &config, py::object env_id, py::object entry_point, py::kwargs fields) {
    auto own = [&]() { dep("_ORIGINAL_GYM_REGISTER")(env_id, py::arg("entry_point") = entry_point, **fields); };
    if (!is_str(env_id) || entry_point.is_none()) {
        own();
        return;
    }
    bool rllib_own = text(env_id).rfind(kRllibOwnPrefix, 0) == 0;
    std::string reason;
    if (entry_point_text(entry_point).empty()) {
        reason = "its entry point " + repr_text(entry_point) +
                 " cannot be imported by a simulator (use a class or function defined at the top level of a module)";
    } else if (fields.contains("additional_wrappers") && truthy(fields["additional_wrappers"])) {
        reason = "its additional wrappers cannot be applied on a simulator";
    }
    if (rllib_own || !reason.empty()) {
        if (!rllib_own) {
            dep("safe_print")("velmoran: " + repr_text(env_id) + " is registered for local environments only: " + reason +
                              ".");
            dep("_TOLD_LOCAL_IDS").attr("add")(env_id);  // said here: its makes say nothing more
        }
        own();
        return;
    }
    dep("_velmoran_register")(env_id, entry_point, config, **fields);
}

// ---- installing and removing ----------------------------------------------------------------

// The session's configuration that `make` and `make_vec` use; none while the hooks are not
// installed in this process.
py::object gym_config() { return dep("_GYM_CONFIG"); }

// A spawned or forkserver child of the trainer (or any process that unpickled the patched
// functions) has no velmoran running: its environments are gymnasium's own, with one line.
bool made_locally_without_velmoran(const py::object &env_id) {
    if (!gym_config().is_none()) {
        return false;
    }
    if (!truthy(dep("_TOLD_NOT_RUNNING"))) {
        set_dep("_TOLD_NOT_RUNNING", py::bool_(true));
        dep("safe_print")("velmoran: " + repr_text(env_id) +
                          " is made locally: velmoran does not run in this process (a spawned or forkserver child "
                          "of the trainer, or after shutdown_velmoran()), and only the trainer's own environments run "
                          "on a simulator. For remote vector environments use gym.make_vec(id, num_envs=...) in the "
                          "trainer.");
    }
    return true;
}

// gymnasium's own factory: the one the hooks replaced, or the registry's where they never ran.
py::object own_make() {
    py::object original = dep("_ORIGINAL_GYM_MAKE");
    return original.is_none() ? py::module_::import("gymnasium.envs.registration").attr("make") : original;
}

py::object module_make(py::object id, py::object max_episode_steps, py::object disable_env_checker,
                       py::kwargs kwargs) {
    if (made_locally_without_velmoran(id)) {
        return call_original_make(own_make(), forked_local_id(id), max_episode_steps, disable_env_checker, kwargs);
    }
    return custom_make(gym_config(), id, max_episode_steps, disable_env_checker, kwargs);
}

py::object module_make_vec(py::object id, py::object num_envs, py::object vectorization_mode, py::object vector_kwargs,
                           py::object wrappers, py::kwargs kwargs) {
    if (made_locally_without_velmoran(id)) {
        if (dep("_ORIGINAL_GYM_MAKE_VEC").is_none() && dep("_ORIGINAL_GYM_VECTOR_MAKE").is_none()) {
            return py::module_::import("gymnasium.envs.registration")
                .attr("make_vec")(forked_local_id(id), num_envs, py::arg("vectorization_mode") = vectorization_mode,
                                  py::arg("vector_kwargs") = vector_kwargs, py::arg("wrappers") = wrappers, **kwargs);
        }
        return call_original_make_vec(forked_local_id(id), num_envs, vectorization_mode, vector_kwargs, wrappers,
                                      kwargs);
    }
    return custom_make_vec(gym_config(), id, num_envs, vectorization_mode, vector_kwargs, wrappers, kwargs);
}

void patch_gym_functions(py::object config) {
    py::object gym = dep("gym");
    py::object none = py::none();
    py::object make = pycall::attr_or(gym, "make", none);
    py::object make_vec = pycall::attr_or(gym, "make_vec", none);
    py::object vector_make = pycall::attr_or(gym.attr("vector"), "make", none);
    set_dep("_ORIGINAL_GYM_MAKE", make);
    set_dep("_ORIGINAL_GYM_MAKE_VEC", make_vec);
    set_dep("_ORIGINAL_GYM_VECTOR_MAKE", vector_make);
    set_dep("_GYM_CONFIG", std::move(config));

    // Module-level functions: they pickle by reference (functools.partial(gym.make, id) for a
    // spawned AsyncVectorEnv), and unpickled where velmoran does not run they make locally.
    if (truthy(make)) {
        gym.attr("make") = dep("custom_make");
    }
    if (truthy(make_vec)) {
        gym.attr("make_vec") = dep("custom_make_vec");
    }
    if (truthy(vector_make)) {
        gym.attr("vector").attr("make") = dep("custom_make_vec");
    }
}

py::object register_forwarder(const py::object &config) {
    py::object none = py::none();
    return cb::native_function(
        py::cpp_function(
            [config](py::object id, py::object entry_point, py::kwargs fields) {
                custom_register(config, id, entry_point, fields);
            },
            py::arg("id"), py::arg("entry_point") = none),
        {.name = "register",
         .qualname = "apply_velmoran_gym.<locals>.register",
         .module = kModule,
         .doc = "gymnasium.register, with the environment made on a simulator when one can import its entry point."});
}

void apply_velmoran_gym(py::object server_url, py::object api_key, py::object trainer_id, py::object num_workers,
                        py::object num_env_runners) {
    if (truthy(dep("_IS_GYM_PATCHED"))) {
        dep("patch_news")(kAlreadyPatched);
        return;
    }
    py::dict config;
    config["server_url"] = server_url;
    config["api_key"] = api_key;
    config["trainer_id"] = trainer_id;

    py::object trainer = dep("Trainer").attr("instance")(api_key);
    py::tuple granted = unpack_exactly(trainer.attr("open_session")(config, num_workers, num_env_runners, kFramework), 3);
    num_workers = granted[1];
    num_env_runners = granted[2];
    config["session_id"] = granted[0];
    config["num_workers"] = num_workers;
    config["num_env_runners"] = num_env_runners;

    set_dep("_global_gateway_pool", dep("RemoteEnvPool")(config));
    dep("patch_gym_functions")(config);

    py::object gym = dep("gym");
    set_dep("_ORIGINAL_GYM_REGISTER", gym.attr("register"));
    py::object forwarder = register_forwarder(config);
    cb::set_place(forwarder, "gymnasium", "register");
    gym.attr("register") = forwarder;
    set_dep("_IS_GYM_PATCHED", py::bool_(true));

    dep("patch_news")("velmoran: gymnasium hooks installed with " + text(num_workers) + " gym workers and " +
                      text(num_env_runners) + " environment runners: gymnasium.make and make_vec now make environments on "
                      "simulators.");
}

void detach_velmoran_gym() {
    if (!truthy(dep("_IS_GYM_PATCHED"))) {
        return;
    }
    py::object gym = py::module_::import("gymnasium");
    struct restore {
        const char *variable;
        const char *name;
        bool on_vector;
    };
    for (const restore &r : {restore{"_ORIGINAL_GYM_MAKE", "make", false}, restore{"_ORIGINAL_GYM_MAKE_VEC", "make_vec", false},
                             restore{"_ORIGINAL_GYM_VECTOR_MAKE", "make", true},
                             restore{"_ORIGINAL_GYM_REGISTER", "register", false}}) {
        py::object original = dep(r.variable);
        if (!original.is_none()) {
            py::setattr(r.on_vector ? py::object(gym.attr("vector")) : gym, r.name, original);
            set_dep(r.variable, py::none());
        }
    }
    set_dep("_global_velmoran_registry", py::dict());
    set_dep("_LOCAL_SPECS", py::dict());
    set_dep("_global_gateway_pool", py::none());
    set_dep("_GYM_CONFIG", py::none());
    set_dep("_IS_GYM_PATCHED", py::bool_(false));
    dep("patch_news")(kDetached);
}

}  // namespace

PYBIND11_MODULE(gymhook, m) {
    cb::bind(m);
    py::object none = py::none();

    py::module_ gym = py::module_::import("gymnasium");
    m.attr("gym") = gym;
    py::module_ registration = py::module_::import("gymnasium.envs.registration");
    m.attr("EnvSpec") = registration.attr("EnvSpec");
    m.attr("registry") = registration.attr("registry");
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("VectorizeMode") = registration.attr("VectorizeMode");
    m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");

    m.attr("Trainer") = py::module_::import("velmoran._internal.learner.trainsession").attr("Trainer");
    m.attr("RemoteNode") = py::module_::import("velmoran._internal.nodecore").attr("RemoteNode");
    py::module_ consolio = py::module_::import("velmoran._internal.consolio");
    m.attr("patch_news") = consolio.attr("patch_news");
    m.attr("safe_print") = consolio.attr("safe_print");
    py::module_ poolkeep = py::module_::import("velmoran._internal.learner.poolkeep");
    m.attr("RemoteEnvManager") = poolkeep.attr("RemoteEnvManager");
    m.attr("RemoteEnvPool") = poolkeep.attr("RemoteEnvPool");
    m.attr("pack_request") = py::module_::import("velmoran._internal.wirepack").attr("pack_request");

    m.attr("RLLIB_ENV_TAG") = kRllibTag;
    m.attr("_TOLD_FORKED_CHILD") = false;
    m.attr("_TOLD_NOT_RUNNING") = false;
    m.attr("_TOLD_LOCAL_IDS") = py::set();  // ids registered before the start that are made locally, told once
    m.attr("_GYM_CONFIG") = none;
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { in_forked_child = true; }));
    m.attr("_global_velmoran_registry") = py::dict();
    m.attr("_LOCAL_SPECS") = py::dict();
    m.attr("_global_gateway_pool") = none;
    m.attr("_IS_GYM_PATCHED") = false;
    m.attr("_ORIGINAL_GYM_MAKE") = none;
    m.attr("_ORIGINAL_GYM_MAKE_VEC") = none;
    m.attr("_ORIGINAL_GYM_VECTOR_MAKE") = none;
    m.attr("_ORIGINAL_GYM_REGISTER") = none;

    cb::define(m, "apply_velmoran_gym",
               py::cpp_function(&apply_velmoran_gym, py::arg("server_url"), py::arg("api_key"), py::arg("trainer_id"),
                                py::arg("num_workers"), py::arg("num_env_runners")),
               "Open the trainer's gym session, start its gym workers and make gymnasium's make, make_vec and register "
               "create environments on simulators.");
    cb::define(m, "detach_velmoran_gym", py::cpp_function(&detach_velmoran_gym),
               "Give gymnasium its own make, make_vec and register back.");
    cb::define(m, "patch_gym_functions", py::cpp_function(&patch_gym_functions, py::arg("config")),
               "Install the remote make and make_vec for a session's configuration.");
    m.attr("custom_make") = cb::native_function(
        py::cpp_function(&module_make, py::arg("id"), py::arg("max_episode_steps") = none,
                         py::arg("disable_env_checker") = none),
        {.name = "custom_make",
         .qualname = "custom_make",
         .module = kModule,
         .doc = "gymnasium.make, with the environment made on a simulator."});
    m.attr("custom_make_vec") = cb::native_function(
        py::cpp_function(&module_make_vec, py::arg("id"), py::arg("num_envs") = 1,
                         py::arg("vectorization_mode") = none, py::arg("vector_kwargs") = none,
                         py::arg("wrappers") = none),
        {.name = "custom_make_vec",
         .qualname = "custom_make_vec",
         .module = kModule,
         .doc = "gymnasium.make_vec, with the vector environment made on a simulator."});
    cb::define(m, "_registered_make_kwargs",
               py::cpp_function(
                   [](py::object env_id) -> py::object {
                       py::dict out = registered_kwargs(env_id, false);
                       return out.empty() ? py::object(py::none()) : py::object(out);
                   },
                   py::arg("env_id")),
               "What the registration through the hooks recorded for an id, as keyword arguments of "
               "gymnasium.make (none when nothing).");
    cb::define(m, "_velmoran_register",
               py::cpp_function(&velmoran_register, py::arg("env_id"), py::arg("entry_point"), py::arg("config")),
               "Register an environment whose entry point a simulator imports.");
}
