// The environment creator, the registration and the algorithm-build hook, and the release of
// a session's runners.
//
// In the trainer, building an algorithm opens a "ray" session with one runner for each
// environment RLlib will make, fits the configuration to what the service granted and registers
// the environment with RLlib under a tagged id whose creator carries the configuration token.
// In every environment-runner process RLlib calls that creator, which decodes the token, claims
// a runner of the session that no other environment uses and returns a RayEnvWrapper. Nothing
// on these paths catches or prints: every failure reaches RLlib or the caller as it was raised.
//
// A runner is released by the environment that claimed it (its close says farewell and marks
// the claim released). What no Ray process released (environments of actors that were killed,
// runners never claimed) the trainer releases itself when the algorithm stops, velmoran shuts
// down or the process exits: it says farewell to those runners over a relay link of its own.
#include "parts.hpp"

#include <vector>

namespace velmoran::rllibhook {

namespace {

using pycall::truthy;

// The keys the creator takes the tag off.
constexpr const char *kUntagKeys[] = {"env_id"};
// The two registration defaults that are none.
constexpr const char *kNoneKeys[] = {"make_kwargs", "render_mode"};
// How many runners the session has: written by the build hook, read by the creator's claim.
constexpr const char *kSessionRunners = "session_runners";
// The module every agent maps to when the build hook makes a single-agent config multi-agent
// (RLlib's default module id alone would make it single-agent again).
constexpr const char *kSharedModule = "shared";
// RLlib's module id of a single-agent configuration.
constexpr const char *kDefaultModule = "default_policy";
// Where the runner claims of a session live in Ray's key-value store, and the value of a claim
// whose runner was released.
constexpr const char *kClaimNamespace = "velmoran";
constexpr const char *kReleased = "released";
// The prefix of the claim of a runner that the service said is gone (the reason follows).
constexpr const char *kGone = "gone:";
// Bounds of the trainer's own release: one attempt to dial, each wait this long.
constexpr double kReleaseTimeout = 10.0;

constexpr const char *kVectorIndexError =
    "velmoran environments are not vectorised by RLlib: the build hook sets one environment per environment "
    "runner and the runner's sub-environments live in that one environment (got vector_index != 0)";
constexpr const char *kNotCallable = "The environment creator must be callable.";

py::object get(const py::object &mapping, const char *key) { return mapping.attr("get")(key); }

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

bool ends_with_tag(const py::object &value) {
    return is_text(value) && truthy(value.attr("endswith")(kRllibTag));
}

py::object untag(const py::object &value) {
    std::string text = value.cast<std::string>();
    return py::str(text.substr(0, text.size() - std::string(kRllibTag).size()));
}

py::object tagged(const py::object &env_id) {
    return ends_with_tag(env_id) ? env_id : py::object(py::str(env_id.cast<std::string>() + kRllibTag));
}

// "module:name" of a callable, as gymnasium writes entry points.
py::str entry_point_text(const py::object &fn) {
    py::object module = pycall::attr_or(fn, "__module__", py::none());
    if (module.is_none()) {
        module = py::type::of(fn).attr("__module__");
    }
    py::object name = pycall::attr_or(fn, "__name__", py::none());
    if (name.is_none()) {
        name = py::type::of(fn).attr("__qualname__");
    }
    return py::str(pycall::text(module) + kEntryPointSep + pycall::text(name));
}

// The gym hooks' registry of entry points as it is bound now (a removal of the gym hooks binds a
// new one), or the one bound when this module loaded.
py::object velmoran_registry() {
    return pycall::attr_or(py::module_::import("velmoran._internal.learner.gymhook"), "_global_velmoran_registry",
                           this_module().attr("_global_velmoran_registry"));
}

bool in_velmoran_registry(const py::object &env_id) { return truthy(velmoran_registry().attr("__contains__")(env_id)); }

py::object token_registrations() {
    return py::module_::import("velmoran._internal.learner.rllibtoken").attr("_REGISTERED");
}

// ---- claiming a runner -----------------------------------------------------------------------

py::module_ ray_kv() { return py::module_::import("ray.experimental.internal_kv"); }

// Ray's key-value store, when this process is connected to a Ray cluster.
bool kv_ready() { return truthy(ray_kv().attr("_internal_kv_initialized")()); }

std::string claim_key(const py::object &session, long runner) {
    return "runner/" + pycall::text(session) + "/" + std::to_string(runner);
}

// The claim of a runner as Ray's store holds it ("" when there is none or no store).
std::string claim_of(const py::object &session, long runner) {
    if (!kv_ready()) {
        return "";
    }
    py::object value =
        ray_kv().attr("_internal_kv_get")(claim_key(session, runner), py::arg("namespace") = kClaimNamespace);
    return PyBytes_Check(value.ptr()) ? std::string(py::bytes(value)) : std::string();
}

// Why a runner is gone, when its claim says so; empty otherwise.
std::string gone_reason(const py::object &session, long runner) {
    std::string claim = claim_of(session, runner);
    return claim.rfind(kGone, 0) == 0 ? claim.substr(std::string(kGone).size()) : std::string();
}

bool claim_in_ray(const std::string &key, const std::string &holder) {
    bool existed = truthy(ray_kv().attr("_internal_kv_put")(key, holder, false, py::arg("namespace") = kClaimNamespace));
    return !existed;
}

bool try_claim(const py::object &session, long runner) {
    std::string key = claim_key(session, runner);
    if (kv_ready()) {
        std::string holder = std::to_string(py::module_::import("os").attr("getpid")().cast<long>());
        return claim_in_ray(key, holder);
    }
    py::set local = this_module().attr("_LOCAL_CLAIMS");
    py::str k(key);
    if (local.contains(k)) {
        return false;
    }
    local.add(k);
    return true;
}

// A runner of the session that no other environment of this session has claimed: the runner
// numbered like the environment runner when it is free, else the first free one. Evaluation
// runners (numbered from 1 like the training ones), recreated runners and environments that
// RLlib makes again after a failure thereby never share a runner with a live environment; the
// simulator ends a runner once its environment has said farewell, so a claim is never returned.
py::object claim_runner(const py::object &config) {
    py::object total_obj = get(config, kSessionRunners);
    py::object preferred = get(config, "worker_index");
    if (total_obj.is_none()) {
        return preferred;
    }
    long total = total_obj.cast<long>();
    py::object session = get(config, "session_id");
    std::vector<long> order;
    long first = preferred.is_none() ? -1 : preferred.cast<long>();
    if (first >= 0 && first < total) {
        order.push_back(first);
    }
    for (long r = 0; r < total; ++r) {
        if (r != first) {
            order.push_back(r);
        }
    }
    for (long r : order) {
        if (try_claim(session, r)) {
            return py::int_(r);
        }
    }
    // Nothing free: an environment runner recreated after its simulator died finds its runner gone.
    for (long r : order) {
        std::string why = gone_reason(session, r);
        if (!why.empty()) {
            pycall::raise(PyExc_RuntimeError, "runner " + std::to_string(r) + " of session " + pycall::text(session) +
                                                  " is gone, so this environment cannot be made: " + why);
        }
    }
    pycall::raise(PyExc_RuntimeError,
                  "every environment runner of session " + pycall::text(session) + " (" + std::to_string(total) +
                      ") is in use by another environment; evaluation runners and recreated environment runners "
                      "each need a runner of their own: ask for fewer, or raise the service's runner limit");
}

// ---- releasing runners ------------------------------------------------------------------------

// The claim of a runner whose environment said farewell: released for good (a runner that said
// farewell is over, so it is never claimed again). Without Ray's store there is nothing to mark.
void mark_released(const py::object &session, long runner) {
    // A runner that is gone stays so: the environment that closes after it says farewell in vain.
    if (kv_ready() && claim_of(session, runner).rfind(kGone, 0) != 0) {
        ray_kv().attr("_internal_kv_put")(claim_key(session, runner), kReleased, true,
                                          py::arg("namespace") = kClaimNamespace);
    }
}

// A runner that had its farewell, or that is gone, needs none from the trainer.
bool released(const py::object &session, long runner) {
    std::string claim = claim_of(session, runner);
    return claim == kReleased || claim.rfind(kGone, 0) == 0;
}

// Called by a RayEnvWrapper whose request failed because the service said its runner is gone.
void mark_runner_gone(py::object session, py::object runner, py::object why) {
    if (kv_ready()) {
        ray_kv().attr("_internal_kv_put")(claim_key(session, runner.cast<long>()), std::string(kGone) + pycall::text(why),
                                          true, py::arg("namespace") = kClaimNamespace);
    }
}

// Called by a RayEnvWrapper of a session that closed: its runner has had its farewell.
void release_claim(py::object session, py::object runner) {
    mark_released(session, runner.cast<long>());
}

// Farewell, from the trainer, to every runner of the session that no environment released: over
// a relay link of its own (one dial, each runner assigned to it, then the farewells and the
// close). Never raises: a session whose runners cannot be reached is told in one line, and the
// service ends those runners after its worker grace.
void release_session(py::object session) {
    py::handle m = this_module();
    py::dict open = m.attr("_OPEN_SESSIONS");
    if (!open.contains(session)) {
        return;
    }
    py::object entry = open[session];
    PyDict_DelItem(open.ptr(), session.ptr());
    const long runners = get(entry, kSessionRunners).cast<long>();
    py::list held;
    bool checked = pycall::best_effort([&] {
        for (long r = 0; r < runners; ++r) {
            if (!released(session, r)) {
                held.append(r);
            }
        }
    });
    if (!checked) {  // Ray's store is out of reach: every runner gets its farewell
        held = py::list();
        for (long r = 0; r < runners; ++r) {
            held.append(r);
        }
    }
    if (py::len(held) == 0) {
        return;
    }
    try {
        py::module_ link = py::module_::import("velmoran._internal.learner.workerlink");
        py::object policy =
            link.attr("ConnectionPolicy")(py::arg("max_attempts") = 1, py::arg("timeout") = kReleaseTimeout);
        py::object worker = link.attr("EnvWorker")("ray", get(entry, "server_url"), get(entry, "api_key"), session,
                                                   held[0], py::arg("policy") = policy);
        for (py::handle r : held) {
            worker.attr("register_runner")(r);
        }
        worker.attr("shutdown")(py::arg("timeout") = kReleaseTimeout);
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        // A RemoteException carries its cause in `message`.
        py::object message = pycall::attr_or(e.value(), "message", py::none());
        std::string cause = pycall::text_or_type(message.is_none() ? e.value() : message);
        pycall::best_effort([&] {
            py::module_::import("velmoran._internal.consolio").attr("warn_news")(
                "velmoran: the environment runners " + pycall::text(py::repr(held)) + " of session " +
                pycall::text(session) + " could not be released (" + cause +
                "); the service ends them after its worker grace.");
        });
        return;
    }
    for (py::handle r : held) {
        pycall::best_effort([&] { mark_released(session, r.cast<long>()); });
    }
}

// Every session this process opened for an algorithm and has not released yet: at velmoran's
// shutdown and at exit.
void release_sessions() {
    py::list sessions(py::dict(this_module().attr("_OPEN_SESSIONS")).attr("keys")());
    for (py::handle session : sessions) {
        release_session(py::reinterpret_borrow<py::object>(session));
    }
}

// A session opened for an algorithm: released when the algorithm stops, at velmoran's shutdown,
// or at exit, whichever comes first.
void keep_session(const py::object &session, const py::object &config, long runners) {
    py::handle m = this_module();
    py::dict entry;  // kept as a VelmoranConfig: its repr never shows the key
    entry["server_url"] = get(config, "server_url");
    entry["api_key"] = get(config, "api_key");
    entry[kSessionRunners] = runners;
    m.attr("_OPEN_SESSIONS")[session] = m.attr("VelmoranConfig")(entry);
    m.attr("_SESSION_RUNNERS")[session] = runners;
    if (!truthy(m.attr("_RELEASE_AT_EXIT"))) {
        py::module_::import("atexit").attr("register")(m.attr("_release_sessions"));
        m.attr("_RELEASE_AT_EXIT") = true;
    }
}

// Raises when a runner of one of `sessions` is gone: training would only go on without samples.
void raise_if_runners_gone(const py::list &sessions) {
    for (py::handle session : sessions) {
        py::object entry = py::dict(this_module().attr("_SESSION_RUNNERS")).attr("get")(session);
        if (entry.is_none()) {
            continue;
        }
        const long runners = entry.cast<long>();
        std::vector<long> gone;
        std::string first;
        for (long r = 0; r < runners; ++r) {
            std::string why = gone_reason(py::reinterpret_borrow<py::object>(session), r);
            if (!why.empty()) {
                gone.push_back(r);
                if (first.empty()) {
                    first = why;
                }
            }
        }
        if (gone.empty()) {
            continue;
        }
        std::string list;
        for (long r : gone) {
            list += (list.empty() ? "" : ", ") + std::to_string(r);
        }
        static pycall::kept crashed{"velmoran._internal.errtaxon", "EnvRunnerCrashedError"};
        pycall::raise_object(pycall::told_exception(
            crashed(), "Training cannot go on: the simulator's runner" + std::string(gone.size() > 1 ? "s " : " ") + list +
                           " of this algorithm's session " + pycall::text(session) + (gone.size() > 1 ? " are" : " is") +
                           " gone (" + first + "). Save the algorithm (algo.save()), start a simulator, call "
                           "shutdown_velmoran() and init_velmoran(), then go on from the checkpoint "
                           "(Algorithm.from_checkpoint())."));
    }
}

// A checkpoint of an algorithm whose single-agent configuration these hooks made multi-agent holds
// the shared module's state under RLlib's default module id too (its files and its optimizer's
// state), as a single-agent algorithm writes them: the configuration the checkpoint holds (the
// user's, single-agent) then restores the trained module without velmoran, while a velmoran
// trainer restores the shared module as it was saved. Local checkpoint folders only.
void alias_shared_module(const py::object &path) {
    py::module_ pathlib = py::module_::import("pathlib");
    py::object learner = pathlib.attr("Path")(path).attr("__truediv__")("learner_group").attr("__truediv__")("learner");
    py::object modules = learner.attr("__truediv__")("rl_module");
    py::object shared = modules.attr("__truediv__")(kSharedModule);
    py::object single = modules.attr("__truediv__")(kDefaultModule);
    if (truthy(shared.attr("is_dir")()) && !truthy(single.attr("exists")())) {
        py::module_::import("shutil").attr("copytree")(shared, single);
    }
    py::object state_file = learner.attr("__truediv__")("state.pkl");
    if (!truthy(state_file.attr("is_file")())) {
        return;  // a msgpack checkpoint: the module's files alone
    }
    py::module_ pickle = py::module_::import("pickle");
    py::object state = pickle.attr("loads")(state_file.attr("read_bytes")());
    py::object optimizers = PyDict_Check(state.ptr()) ? state.attr("get")("optimizer") : py::none();
    if (!PyDict_Check(optimizers.ptr())) {
        return;
    }
    py::dict named = py::reinterpret_borrow<py::dict>(optimizers);
    const std::string prefix = std::string(kSharedModule) + "_";
    bool changed = false;
    for (auto item : py::dict(named.attr("copy")())) {
        const std::string name = pycall::text(item.first);
        if (!PyDict_Check(item.second.ptr()) || name.rfind(prefix, 0) != 0 ||
            !py::str(kSharedModule).equal(item.second.attr("get")("module_id"))) {
            continue;
        }
        py::dict alias = py::reinterpret_steal<py::dict>(PyDict_Copy(item.second.ptr()));
        alias["module_id"] = kDefaultModule;
        named[py::str(std::string(kDefaultModule) + "_" + name.substr(prefix.size()))] = alias;
        changed = true;
    }
    if (changed) {
        state_file.attr("write_bytes")(pickle.attr("dumps")(state));
    }
}

// Binds an algorithm built on sessions of these hooks to them: its `stop` releases their runners
// once RLlib's own stop has run (which closes every environment RLlib made); its `train` raises
// once a runner of theirs is gone; and a checkpoint of it holds `user_state`, the configuration
// as the user gave it (no tagged id, no moved counts), so that it restores with or without
// velmoran. The wrappers hold the algorithm weakly.
void track_algorithm(py::object algo, py::object sessions, py::object user_state, bool alias_module) {
    py::object ref = py::module_::import("weakref").attr("ref")(algo);
    if (alias_module) {
        algo.attr("save_to_path") = cb::wraps(
            py::cpp_function([ref](py::args args, py::kwargs kwargs) -> py::object {
                py::object algo = ref();
                py::object path = py::type::of(algo).attr("save_to_path")(algo, *args, **kwargs);
                const bool local = !kwargs.contains("filesystem") || py::object(kwargs["filesystem"]).is_none();
                if (local && kwargs.attr("get")("state").is_none()) {
                    alias_shared_module(path);
                }
                return path;
            }),
            algo.attr("save_to_path"), false);
    }
    if (!user_state.is_none()) {
        algo.attr("get_ctor_args_and_kwargs") = cb::wraps(
            py::cpp_function([user_state]() {
                return py::make_tuple(py::make_tuple(py::module_::import("copy").attr("deepcopy")(user_state)), py::dict());
            }),
            algo.attr("get_ctor_args_and_kwargs"), false);
    }
    if (py::len(sessions) == 0) {
        return;
    }
    py::list ids(sessions);
    py::object stop = cb::wraps(py::cpp_function([ref, ids]() {
                                    py::object algo = ref();
                                    std::exception_ptr failure;
                                    try {
                                        if (!algo.is_none()) {
                                            py::type::of(algo).attr("stop")(algo);
                                        }
                                    } catch (...) {
                                        failure = std::current_exception();
                                    }
                                    for (py::handle session : ids) {
                                        release_session(py::reinterpret_borrow<py::object>(session));
                                    }
                                    if (failure) {
                                        std::rethrow_exception(failure);
                                    }
                                }),
                                algo.attr("stop"), false);
    algo.attr("stop") = stop;
    py::object train = cb::wraps(py::cpp_function([ref, ids](py::args args, py::kwargs kwargs) -> py::object {
                                     py::object algo = ref();
                                     raise_if_runners_gone(ids);
                                     py::object result;
                                     try {
                                         result = py::type::of(algo).attr("train")(algo, *args, **kwargs);
                                     } catch (py::error_already_set &e) {
                                         if (pycall::is_ordinary(e)) {
                                             // The cause of a failed iteration, when it is the simulator's end.
                                             raise_if_runners_gone(ids);
                                         }
                                         throw;
                                     }
                                     raise_if_runners_gone(ids);
                                     return result;
                                 }),
                                 algo.attr("train"), false);
    algo.attr("train") = train;
}

// ---- the functions ---------------------------------------------------------------------------

py::object update_env_config(py::object config, py::object worker_index, py::object vector_index, py::object num_envs) {
    py::object copy = config.attr("copy")();
    py::dict indices;
    indices["worker_index"] = worker_index;
    indices["vector_index"] = vector_index;
    copy.attr("update")(indices);
    bool first = py::int_(0).equal(vector_index);
    copy["num_envs"] = first ? num_envs : py::object(py::none());
    copy["vectorized"] = py::bool_(first);
    return copy;
}

py::object env_creator(py::object env_context, py::object token) {
    py::object worker_index = env_context.attr("worker_index");
    py::object vector_index = env_context.attr("vector_index");
    if (!py::int_(0).equal(vector_index)) {
        throw py::value_error(kVectorIndexError);
    }
    py::object count = env_context.attr("get")("num_envs");
    py::handle m = this_module();
    py::object config = m.attr("VelmoranConfig").attr("from_token")(token);
    config = update_env_config(config, worker_index, vector_index, count);
    for (const char *key : kUntagKeys) {
        if (truthy(config.attr("__contains__")(key)) && ends_with_tag(config[key])) {
            config[key] = untag(config[key]);
        }
    }
    // RLlib's environment configuration (without the sub-environment count these hooks moved
    // there) reaches the environment as without velmoran: an RLlib creator gets it on the
    // simulator, a gymnasium id gets it as keyword arguments of gymnasium.make.
    py::dict user_config;
    if (PyDict_Check(env_context.ptr())) {  // RLlib's EnvContext is a dict
        for (auto item : py::reinterpret_borrow<py::dict>(env_context)) {
            if (!py::str("num_envs").equal(item.first)) {
                user_config[item.first] = item.second;
            }
        }
    }
    if (truthy(get(config, "env_creator"))) {
        py::dict sent;
        sent["config"] = user_config;
        sent["worker_index"] = worker_index;
        config["creator_config"] = sent;
    } else if (!user_config.empty()) {
        py::dict make_kwargs;
        py::object registered = get(config, "make_kwargs");
        if (PyDict_Check(registered.ptr())) {
            make_kwargs.attr("update")(registered);
        }
        make_kwargs.attr("update")(user_config);
        config["make_kwargs"] = make_kwargs;
    }
    config["runner_id"] = claim_runner(config);
    return m.attr("RayEnvWrapper")(config);
}

py::object set_default_config(py::object env_id, py::object entry_point, py::object base) {
    py::object copy = base.attr("copy")();
    py::dict defaults;
    defaults["env_id"] = env_id;
    defaults["worker_index"] = 0;
    defaults["vector_index"] = 0;
    for (const char *key : kNoneKeys) {
        defaults[key] = py::none();
    }
    defaults["vectorized"] = true;
    defaults["entry_point"] = entry_point;
    copy.attr("update")(defaults);
    return copy;
}

void register_config(const py::object &env_id, const py::object &config) {
    py::object register_env_with_token =
        py::module_::import("velmoran._internal.learner.rllibtoken").attr("register_env_with_token");
    py::object token = this_module().attr("VelmoranConfig")(config).attr("encode")();
    register_env_with_token(env_id, py::arg("token") = token);
}

void patch_rllib_register(py::object env_id, py::object entry_point, py::object base) {
    register_config(env_id, set_default_config(env_id, entry_point, base));
}

// What an id registered through the gym hooks was registered with besides its entry point (its
// keyword arguments, time limit and checker setting), as keyword arguments of gymnasium.make: a
// simulator that never saw the id makes it as the trainer registered it. None for other ids.
py::object registered_make_kwargs(const py::object &env_id) {
    py::object spec = py::dict(py::module_::import("velmoran._internal.learner.gymhook").attr("_LOCAL_SPECS"))
                          .attr("get")(env_id);
    if (spec.is_none()) {
        return py::none();
    }
    py::dict out;
    py::object registered = spec.attr("kwargs");
    if (truthy(registered)) {
        out.attr("update")(registered);
    }
    py::object steps = spec.attr("max_episode_steps");
    if (!steps.is_none()) {
        out["max_episode_steps"] = steps;
    }
    if (truthy(spec.attr("disable_env_checker"))) {
        out["disable_env_checker"] = true;
    }
    return out.empty() ? py::object(py::none()) : py::object(out);
}

// Why a creator cannot be made on a simulator, which imports it by its entry point: empty when
// it can (a top-level function or class of an importable module).
std::string creator_refusal(const py::object &creator) {
    py::object name = pycall::attr_or(creator, "__name__", py::none());
    py::object qualname = pycall::attr_or(creator, "__qualname__", py::none());
    py::object module = pycall::attr_or(creator, "__module__", py::none());
    if (!is_text(name) || !is_text(module)) {
        return "has no name a simulator could import (a functools.partial or a callable object)";
    }
    const std::string n = pycall::text(name);
    if (n == "<lambda>") {
        return "is a lambda";
    }
    if (pycall::text(module) == "__main__") {
        return "is defined in the running script (__main__), which a simulator does not import";
    }
    if (!qualname.equal(name)) {
        return "is not defined at the top level of its module (" + pycall::text(qualname) + ")";
    }
    py::object found = py::none();
    pycall::best_effort([&] {
        found = pycall::attr_or(py::module_::import(pycall::text(module).c_str()), n.c_str(), py::none());
    });
    if (!found.is(creator)) {
        return "cannot be imported as " + pycall::text(module) + kEntryPointSep + n;
    }
    return "";
}

void register_env(py::object name, py::object creator, py::object config) {
    if (!PyCallable_Check(creator.ptr())) {
        PyErr_SetObject(PyExc_TypeError, py::make_tuple(kNotCallable, creator).ptr());
        throw py::error_already_set();
    }
    // The simulator makes the environment from the creator's entry point, with RLlib's environment
    // configuration; a creator that cannot travel fails the build that uses it, naming it.
    py::object base = config.attr("copy")();
    base["env_creator"] = true;
    std::string refusal = creator_refusal(creator);
    if (!refusal.empty()) {
        base["creator_refusal"] = "The environment creator " + pycall::quoted(pycall::text(py::repr(creator)), 200) +
                                  " registered as " + pycall::quoted(pycall::text(py::repr(name)), 200) +
                                  " cannot be made on a simulator: it " + refusal +
                                  ". A simulator imports the creator by its module and name: register a top-level "
                                  "function (or class) of a module the simulator can import, and have its operator "
                                  "allow that module in VELMORAN_SIMULATOR_MODULES.";
    }
    patch_rllib_register(name, entry_point_text(creator), base);
}

// An id registered earlier through these hooks (by `register_env`, or a tagged id of an
// earlier build) is registered again with this build's session.
py::object reregister(const py::object &env_id, const py::object &base) {
    py::handle m = this_module();
    py::object old = m.attr("VelmoranConfig").attr("from_token")(token_registrations()[env_id]);
    old.attr("update")(base);
    py::object token = old.attr("encode")();
    py::module_::import("velmoran._internal.learner.rllibtoken").attr("register_env_with_token")(env_id, py::arg("token") = token);
    return env_id;
}

py::object untag_registered_env(py::object env_id, py::object base) {
    if (!is_text(env_id)) {
        return env_id;
    }
    if (truthy(token_registrations().attr("__contains__")(env_id))) {
        return reregister(env_id, base);
    }
    // Ids registered through the gym hooks live in this process's gymnasium registry only;
    // Ray's environment runners do not have them, so they travel like gymnasium's own ids.
    py::object entry_point;
    if (in_velmoran_registry(env_id)) {
        entry_point = velmoran_registry()[env_id];
    } else {
        py::object registry = this_module().attr("registry");
        if (!truthy(registry.attr("__contains__")(env_id))) {
            return env_id;
        }
        py::object spec_entry = registry[env_id].attr("entry_point");
        entry_point = PyCallable_Check(spec_entry.ptr()) ? py::object(entry_point_text(spec_entry)) : spec_entry;
    }
    py::object tagged_id = tagged(env_id);
    if (in_velmoran_registry(tagged_id)) {
        return tagged_id;
    }
    py::object config = set_default_config(tagged_id, entry_point, base);
    config["make_kwargs"] = registered_make_kwargs(env_id);
    register_config(tagged_id, config);
    return tagged_id;
}

py::tuple open_remote_envs(py::object config, py::object n) {
    py::object trainer = this_module().attr("Trainer").attr("instance")(get(config, "api_key"));
    // The service needs no API key in a session's settings: it is left out of what is sent.
    py::object settings = config.attr("copy")();
    settings.attr("pop")("api_key", py::none());
    py::object result = trainer.attr("open_session")(settings, py::arg("num_workers") = n,
                                                     py::arg("num_env_runners") = n, py::arg("framework") = "ray");
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(result.ptr()));
    if (!items) {
        throw py::error_already_set();
    }
    if (items.size() != 3) {
        throw py::value_error(items.size() > 3 ? "too many values to unpack (expected 3)"
                                               : "not enough values to unpack (expected 3, got " +
                                                     std::to_string(items.size()) + ")");
    }
    return py::make_tuple(items[0], items[1], items[2]);
}

// ---- how many environments RLlib makes -------------------------------------------------------

bool flag(const py::object &config, const char *name, bool fallback) {
    return truthy(pycall::attr_or(config, name, py::bool_(fallback)));
}

// One group of environment runners as RLlib's new API stack builds it: `remote` actors, each of
// which makes an environment, and a local runner in the driver, which makes one only when the
// group has no actors or `create_env_on_local_worker` asks for it.
struct runner_group {
    bool exists = false;       // the algorithm builds this group at all
    bool keeps_local = false;  // create_local_env_runner
    bool env_on_local = false; // create_env_on_local_worker

    long environments(long remote) const {
        if (!exists) {
            return 0;
        }
        const bool local = remote == 0 || keeps_local;
        return remote + ((local && (remote == 0 || env_on_local)) ? 1 : 0);
    }
};

runner_group group_of(const py::object &config, bool exists) {
    return {exists, flag(config, "create_local_env_runner", true), flag(config, "create_env_on_local_worker", false)};
}

// Whether RLlib would create `env` through these hooks: an id registered with a token, an id of
// the gym hooks' registry or of gymnasium's.
bool runs_remotely(const py::object &env) {
    if (!is_text(env)) {
        return false;
    }
    return truthy(token_registrations().attr("__contains__")(env)) || in_velmoran_registry(env) ||
           truthy(this_module().attr("registry").attr("__contains__")(env));
}

// The training group: built for online training. The evaluation group: built when evaluation
// runs on environment runners (evaluation_num_env_runners > 0 or an evaluation interval) rather
// than on a data set, from the evaluation config, whose num_env_runners is
// evaluation_num_env_runners. A group whose environment RLlib makes locally needs no runner.
struct environment_plan {
    runner_group training, evaluation;
    long remote_training = 0, remote_evaluation = 0;

    long environments(long training_remote, long evaluation_remote) const {
        return training.environments(training_remote) + evaluation.environments(evaluation_remote);
    }
};

environment_plan plan_of(const py::object &algo_config) {
    environment_plan plan;
    plan.remote_training = algo_config.attr("num_env_runners").cast<long>();
    plan.training = group_of(algo_config, flag(algo_config, "is_online", true));
    py::object eval_config = algo_config.attr("get_evaluation_config_object")();
    plan.remote_evaluation = eval_config.attr("evaluation_num_env_runners").cast<long>();
    const bool offline_estimates =
        truthy(pycall::attr_or(eval_config, "off_policy_estimation_methods", py::none())) &&
        !flag(eval_config, "ope_split_batch_by_episode", true);
    const bool evaluates =
        plan.remote_evaluation > 0 || truthy(pycall::attr_or(eval_config, "evaluation_interval", py::none()));
    plan.evaluation = group_of(eval_config, evaluates && !offline_estimates && runs_remotely(eval_config.attr("env")));
    return plan;
}

// A name registered with RLlib's own register_env (before velmoran started, or after it stopped)
// is made by RLlib itself: one line says so.
void tell_if_registered_with_rllib(const py::object &env) {
    if (!is_text(env)) {
        return;
    }
    py::module_ registry = py::module_::import("ray.tune.registry");
    if (!truthy(registry.attr("_global_registry").attr("contains")(registry.attr("ENV_CREATOR"), env))) {
        return;
    }
    py::module_::import("velmoran._internal.consolio")
        .attr("warn_news")("velmoran: " + pycall::quoted(pycall::text(py::repr(env)), 200) +
                           " was registered with RLlib's own register_env (before velmoran started), so RLlib creates "
                           "it locally in its environment runners; register it after init_velmoran() to create it on a "
                           "simulator.");
}

void build_algo(py::object algo_config, py::object token) {
    py::handle m = this_module();
    // An environment RLlib makes locally (a class, a creator of your own) keeps its configuration
    // and needs no session.
    py::object env = algo_config.attr("env");
    if (!runs_remotely(env)) {
        tell_if_registered_with_rllib(env);
        return;
    }
    if (truthy(token_registrations().attr("__contains__")(env))) {
        py::object registered = m.attr("VelmoranConfig").attr("from_token")(token_registrations()[env]);
        py::object refusal = get(registered, "creator_refusal");
        if (!refusal.is_none()) {
            throw py::value_error(pycall::text(refusal));
        }
    }
    py::object decoded = m.attr("VelmoranConfig").attr("from_token")(token);

    py::object env_config = algo_config.attr("env_config");
    py::object count = env_config.attr("get")("num_envs", algo_config.attr("num_envs_per_env_runner"));
    py::dict update;
    update["num_envs"] = count;
    env_config.attr("update")(update);
    algo_config.attr("num_envs_per_env_runner") = 1;

    // One runner for each environment RLlib will make remotely, nothing more.
    environment_plan plan = plan_of(algo_config);
    long requested = plan.environments(plan.remote_training, plan.remote_evaluation);
    if (requested == 0) {
        return;
    }
    py::tuple granted = open_remote_envs(decoded, py::int_(requested));
    py::object session = granted[0];
    long runners = py::int_(granted[2]).cast<long>();
    keep_session(session, decoded, runners);

    // Fewer granted (the trainer's limit): fewer training actors first, then evaluation actors.
    long training = plan.remote_training, evaluation = plan.remote_evaluation;
    while (training > 0 && plan.environments(training, evaluation) > runners) {
        --training;
    }
    while (evaluation > 0 && plan.environments(training, evaluation) > runners) {
        --evaluation;
    }
    algo_config.attr("num_env_runners") = py::int_(training);
    if (evaluation != plan.remote_evaluation) {
        algo_config.attr("evaluation_num_env_runners") = py::int_(evaluation);
    }

    decoded["session_id"] = session;
    decoded[kSessionRunners] = py::int_(runners);
    env = untag_registered_env(env, decoded);
    algo_config.attr("env") = env;
    py::object eval_overrides = pycall::attr_or(algo_config, "evaluation_config", py::none());
    if (PyDict_Check(eval_overrides.ptr()) && py::reinterpret_borrow<py::dict>(eval_overrides).contains("env")) {
        eval_overrides["env"] = untag_registered_env(eval_overrides["env"], decoded);
    }

    // RayEnvWrapper is a multi-agent environment: a single-agent configuration gets RLlib's
    // multi-agent runner with every agent (sub-environment) on one shared module.
    if (truthy(token_registrations().attr("__contains__")(env)) && !truthy(algo_config.attr("is_multi_agent"))) {
        py::set policies;
        policies.add(py::str(kSharedModule));
        // Every agent step is one sub-environment's step: batches count them, so that an iteration
        // samples and trains on as many steps as the configuration does without velmoran.
        algo_config.attr("multi_agent")(py::arg("policies") = policies,
                                        py::arg("policy_mapping_fn") = m.attr("_map_to_shared_module"),
                                        py::arg("count_steps_by") = "agent_steps");
    }
}

py::str map_to_shared(py::object, py::args, py::kwargs) { return py::str(kSharedModule); }

// What an algorithm is built from. Its environment created remotely, the configuration (a copy:
// the caller's stays as it is; a configuration state, as a checkpoint holds it, is made a
// configuration first) is fitted to a new session, and the configuration as the user gave it is
// kept for the algorithm's checkpoints.
py::tuple build_algorithm_config(py::object algo_class, py::object config, py::object token) {
    py::list opened;
    if (config.is_none()) {
        return py::make_tuple(config, py::none(), opened, false);
    }
    py::object algo_config;
    if (PyDict_Check(config.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(config);
        algo_config = d.contains("class")
                          ? py::object(py::module_::import("ray.rllib.algorithms.algorithm_config")
                                           .attr("AlgorithmConfig").attr("from_state")(py::module_::import("copy").attr("deepcopy")(d)))
                          : py::object(algo_class.attr("get_default_config")().attr("update_from_dict")(d));
    } else {
        algo_config = config.attr("copy")(py::arg("copy_frozen") = false);
    }
    if (!runs_remotely(algo_config.attr("env"))) {
        tell_if_registered_with_rllib(algo_config.attr("env"));
        return py::make_tuple(config, py::none(), opened, false);
    }
    py::object user_state = py::module_::import("copy").attr("deepcopy")(algo_config.attr("get_state")());
    const bool single_agent = !truthy(algo_config.attr("is_multi_agent"));
    py::handle m = this_module();
    py::set before(m.attr("_OPEN_SESSIONS"));
    build_algo(algo_config, token);
    for (auto item : py::dict(m.attr("_OPEN_SESSIONS"))) {
        if (!before.contains(item.first)) {
            opened.append(item.first);
        }
    }
    return py::make_tuple(algo_config, user_state, opened, single_agent && truthy(algo_config.attr("is_multi_agent")));
}

}  // namespace

void bind_creator(py::module_ &m) {
    py::dict empty;  // the default base: only copied or passed on, never changed
    m.attr("_DEFAULT_BASE") = empty;
    m.attr("_LOCAL_CLAIMS") = py::set();
    m.attr("RLLIB_ENV_TAG") = kRllibTag;
    m.attr("SHARED_MODULE_ID") = kSharedModule;

    cb::define(m, "velmoran_env_creator", py::cpp_function(&env_creator, py::arg("env_context"), py::arg("token")),
               "RLlib's environment creator of the token-bound registrations: a RayEnvWrapper for this runner.");
    cb::define(m, "_update_env_config",
               py::cpp_function(&update_env_config, py::arg("config"), py::arg("worker_index"), py::arg("vector_index"),
                                py::arg("num_envs")),
               "A copy of the configuration with the runner entries set.");
    cb::define(m, "_set_default_config",
               py::cpp_function(&set_default_config, py::arg("env_id"), py::arg("entry_point") = py::none(),
                                py::arg("base") = empty),
               "A copy of the base with the registration defaults set.");
    cb::define(m, "velmoran_register_env",
               py::cpp_function(&register_env, py::arg("name"), py::arg("creator"), py::arg("config")),
               "RLlib's register_env while the hooks are installed: the environment is created remotely; only the "
               "creator's entry point travels.");
    cb::define(m, "_patch_rllib_register",
               py::cpp_function(&patch_rllib_register, py::arg("env_id"), py::arg("entry_point") = py::none(),
                                py::arg("base") = empty),
               "Register an id with RLlib through the token-bound registration.");
    cb::define(m, "untag_registered_env",
               py::cpp_function(&untag_registered_env, py::arg("env_id"), py::arg("base") = empty),
               "The id under which RLlib is to create the environment, registering the tagged id when needed.");
    cb::define(m, "open_remote_envs", py::cpp_function(&open_remote_envs, py::arg("config"), py::arg("n")),
               "Open a \"ray\" session for n workers and n environment runners.");
    cb::define(m, "velmoran_build_algo", py::cpp_function(&build_algo, py::arg("algo_config"), py::arg("token")),
               "Fit an algorithm configuration to a new session before RLlib builds the algorithm.");
    cb::define(m, "_map_to_shared_module", py::cpp_function(&map_to_shared, py::arg("agent_id")),
               "Policy mapping of a single-agent configuration: every agent to the shared module.");

    // The sessions opened for algorithms and not yet released: session id -> VelmoranConfig of
    // server_url, api_key and session_runners.
    m.attr("_OPEN_SESSIONS") = py::dict();
    // Session id -> its number of runners, for every session opened for an algorithm.
    m.attr("_SESSION_RUNNERS") = py::dict();
    m.attr("_RELEASE_AT_EXIT") = false;
    cb::define(m, "_release_claim", py::cpp_function(&release_claim, py::arg("session_id"), py::arg("runner_id")),
               "Mark the claim of a runner whose environment said farewell as released.");
    cb::define(m, "_release_session", py::cpp_function(&release_session, py::arg("session_id")),
               "Say farewell to every runner of a session that no environment released.");
    cb::define(m, "_release_sessions", py::cpp_function(&release_sessions),
               "Release every session opened for an algorithm and not released yet.");
    cb::define(m, "_track_algorithm",
               py::cpp_function(&track_algorithm, py::arg("algo"), py::arg("sessions"), py::arg("user_state") = py::none(),
                                py::arg("alias_module") = false),
               "Bind an algorithm to its sessions (stop releases their runners, train raises once one is gone) and its "
               "checkpoints to the configuration as the user gave it.");
    cb::define(m, "_mark_runner_gone",
               py::cpp_function(&mark_runner_gone, py::arg("session_id"), py::arg("runner_id"), py::arg("why")),
               "Mark the claim of a runner that the service said is gone.");
    cb::define(m, "_build_algorithm_config",
               py::cpp_function(&build_algorithm_config, py::arg("algo_class"), py::arg("config"), py::arg("token")),
               "The configuration an algorithm is built from, fitted to a new session when its environment runs "
               "remotely: (config, the user's configuration state or None, the sessions opened, whether a single-agent "
               "configuration was made multi-agent).");
}

}  // namespace velmoran::rllibhook
