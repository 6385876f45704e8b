// The environment creator, the registration and the algorithm-build hook.
//
// In the trainer, building an algorithm opens a "ray" session with one runner for each
// environment RLlib will make, fits the configuration to what the service granted and registers
// the environment with RLlib under a tagged id whose creator carries the configuration token.
// In every environment-runner process RLlib calls that creator, which decodes the token, claims
// a runner of the session that no other environment uses and returns a RayEnvWrapper. Nothing
// on these paths catches or prints: every failure reaches RLlib or the caller as it was raised.
// The runners' claims, their release and what binds an algorithm to its session are in
// sessions.cpp.
#include "parts.hpp"

#include <utility>

namespace velmoran::rllibhook {

namespace {

using pycall::truthy;

// The keys the creator takes the tag off.
constexpr const char *kUntagKeys[] = {"env_id"};
// The two registration defaults that are none.
constexpr const char *kNoneKeys[] = {"make_kwargs", "render_mode"};

constexpr const char *kVectorIndexError =
    "velmoran environments are not vectorised by RLlib: the build hook sets one environment per environment "
    "runner and the runner's sub-environments live in that one environment (got vector_index != 0)";
constexpr const char *kNotCallable = "The environment creator must be callable.";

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

py::module_ token_module() { return py::module_::import("velmoran._internal.learner.rllibtoken"); }

py::object token_registrations() { return token_module().attr("_REGISTERED"); }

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

py::object env_creator(py::object env_context, py::object token, py::object creator) {
    // A registration of register_env holds the user's creator, for an algorithm that velmoran did
    // not build (a Ray Tune trial, built in an actor of its own): its token names no session, and
    // RLlib's environment runners make the environment locally, as without velmoran.
    if (!creator.is_none() &&
        get(this_module().attr("VelmoranConfig").attr("from_token")(token), "session_id").is_none()) {
        return creator(env_context);
    }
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
    take_own_session(config);
    const bool constructing = first_make_in_actor();
    try {
        runner_claim claim = claim_runner(config);
        config["runner_id"] = claim.runner;
        if (claim.reused) {
            config["runner_reused"] = true;
        }
        return m.attr("RayEnvWrapper")(config);
    } catch (py::error_already_set &e) {
        if (constructing && pycall::is_ordinary(e)) {
            pycall::best_effort(
                [&] { note_unmade_runner(get(config, "session_id"), worker_index, pycall::message_of(e.value())); });
        }
        throw;
    }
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

void register_config(const py::object &env_id, const py::object &config, const py::object &creator = py::none()) {
    py::object register_env_with_token =
        py::module_::import("velmoran._internal.learner.rllibtoken").attr("register_env_with_token");
    py::object token = this_module().attr("VelmoranConfig")(config).attr("encode")();
    register_env_with_token(env_id, py::arg("token") = token, py::arg("creator") = creator);
}

void patch_rllib_register(py::object env_id, py::object entry_point, py::object base) {
    register_config(env_id, set_default_config(env_id, entry_point, base));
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

// Whether a creator makes an RLlib MultiAgentEnv of the user's own, which a simulator (it serves
// single-agent gymnasium environments) cannot host: a MultiAgentEnv class, a function annotated
// to return one, or a creator that cannot travel anyway (a lambda, a partial), tried once here
// with an empty configuration. An importable function without such an annotation is not run in
// the trainer: the simulator says what it made.
bool makes_multi_agent_env(const py::object &creator) {
    py::object multi_agent = py::module_::import("ray.rllib.env.multi_agent_env").attr("MultiAgentEnv");
    auto is_multi_agent_class = [&](const py::object &cls) {
        return PyType_Check(cls.ptr()) && PyObject_IsSubclass(cls.ptr(), multi_agent.ptr()) == 1;
    };
    if (PyType_Check(creator.ptr())) {
        return is_multi_agent_class(creator);
    }
    bool annotated = false;
    pycall::best_effort([&] {
        annotated = is_multi_agent_class(py::module_::import("inspect").attr("signature")(creator).attr("return_annotation"));
    });
    if (annotated || creator_refusal(creator).empty()) {
        return annotated;
    }
    bool made = false;
    pycall::best_effort([&] {
        py::object context = py::module_::import("ray.rllib.env.env_context").attr("EnvContext");
        py::object env = creator(context(py::dict(), py::arg("worker_index") = 0));
        made = PyObject_IsInstance(env.ptr(), multi_agent.ptr()) == 1;
        pycall::best_effort([&] { env.attr("close")(); });
    });
    return made;
}

void register_env(py::object name, py::object creator, py::object config) {
    if (!PyCallable_Check(creator.ptr())) {
        PyErr_SetObject(PyExc_TypeError, py::make_tuple(kNotCallable, creator).ptr());
        throw py::error_already_set();
    }
    py::set local_multi_agent = this_module().attr("_LOCAL_MULTI_AGENT");
    local_multi_agent.attr("discard")(name);
    if (makes_multi_agent_env(creator)) {
        // RLlib's own registration: its environment runners make it, as without velmoran.
        local_multi_agent.add(name);
        token_module().attr("_follow_current_job")();
        py::module_ registry = py::module_::import("ray.tune.registry");
        registry.attr("_global_registry").attr("register")(registry.attr("ENV_CREATOR"), name, creator);
        token_registrations().attr("pop")(name, py::none());
        py::module_::import("velmoran._internal.consolio")
            .attr("warn_news")("velmoran: " + pycall::quoted(pycall::text(py::repr(name)), 200) +
                               " makes an RLlib MultiAgentEnv of your own: its environments run locally in RLlib's "
                               "environment runners, as RLlib makes them (a simulator hosts gymnasium environments).");
        return;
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
    // The name keeps the creator for RLlib to make locally where no velmoran build opened a session;
    // a build registers the tagged name with its session.
    register_config(name, set_default_config(name, entry_point_text(creator), base), creator);
}

// An id registered earlier through these hooks (by `register_env`, or a tagged id of an
// earlier build) is registered under its tagged id with this build's session. The name given to
// register_env stays as it was registered, without a session: an algorithm that velmoran does not
// build (a Ray Tune trial) makes it locally, and never takes a runner of this build's session.
py::object reregister(const py::object &env_id, const py::object &base) {
    py::object old = this_module().attr("VelmoranConfig").attr("from_token")(token_registrations()[env_id]);
    old.attr("update")(base);
    py::object tagged_id = tagged(env_id);
    register_config(tagged_id, old);
    return tagged_id;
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
    // A simulator that never saw the id makes it as the trainer registered it.
    py::module_ gymhook = py::module_::import("velmoran._internal.learner.gymhook");
    config["make_kwargs"] = gymhook.attr("_registered_make_kwargs")(env_id);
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

// A name in RLlib's environment registry that these hooks did not register: RLlib's own
// `register_env` registered it (imported before velmoran started, or called before it). Its
// creator is made on the simulator like one registered through the hooks; one that cannot
// travel fails the build that uses it.
bool in_rllib_registry(const py::object &env) {
    if (!is_text(env)) {
        return false;
    }
    py::module_ registry = py::module_::import("ray.tune.registry");
    return truthy(registry.attr("_global_registry").attr("contains")(registry.attr("ENV_CREATOR"), env));
}

void adopt_rllib_registration(const py::object &env, const py::object &token) {
    if (!is_text(env) || truthy(token_registrations().attr("__contains__")(env)) || !in_rllib_registry(env) ||
        py::set(this_module().attr("_LOCAL_MULTI_AGENT")).contains(env)) {
        return;
    }
    py::module_ registry = py::module_::import("ray.tune.registry");
    py::object creator = registry.attr("_global_registry").attr("get")(registry.attr("ENV_CREATOR"), env);
    register_env(env, creator, this_module().attr("VelmoranConfig").attr("from_token")(token));
}

// The one line of a Tune trial whose environments would run remotely if this process built it.
void tell_tune_trial(py::object config) {
    py::object env = PyDict_Check(config.ptr()) ? py::reinterpret_borrow<py::dict>(config).attr("get")("env")
                                                : pycall::attr_or(config, "env", py::none());
    if (!runs_remotely(env) && !in_rllib_registry(env)) {
        return;
    }
    py::set told = this_module().attr("_TUNE_TOLD");
    if (told.contains(env)) {
        return;
    }
    told.add(env);
    py::module_::import("velmoran._internal.consolio")
        .attr("warn_news")("velmoran: Ray Tune builds each trial's algorithm in a Ray actor of its own, where velmoran "
                           "does not run: the environments of " +
                           pycall::quoted(pycall::text(py::repr(env)), 200) +
                           " are made locally in the trials' environment runners, not on a simulator. Build the "
                           "algorithm in this process (config.build_algo()) to train it on a simulator.");
}

// An agent that took no step in a sample (it finished and waits for the others of its runner)
// has no value for RLlib's per-agent step count of that sample, which RLlib then reduces to NaN
// and sums into the iteration's step count. A zero for every agent keeps the count a number.
void count_every_agent(py::kwargs kwargs) {
    py::object runner = kwargs.contains("env_runner") ? py::object(kwargs["env_runner"]) : py::object(py::none());
    py::object metrics = kwargs.contains("metrics_logger") ? py::object(kwargs["metrics_logger"]) : py::object(py::none());
    if (runner.is_none() || metrics.is_none()) {
        return;
    }
    py::object envs = pycall::attr_or(pycall::attr_or(runner, "env", py::none()), "envs", py::none());
    if (envs.is_none()) {
        return;
    }
    py::str counter = py::module_::import("ray.rllib.utils.metrics").attr("NUM_AGENT_STEPS_SAMPLED");
    py::set agents;
    for (py::handle env : envs) {
        py::object possible = pycall::attr_or(pycall::attr_or(env, "unwrapped", env), "possible_agents", py::list());
        for (py::handle agent : possible) {
            agents.add(py::str(agent));
        }
    }
    for (py::handle agent : agents) {
        metrics.attr("log_value")(py::make_tuple(counter, agent), 0, py::arg("reduce") = "sum");
    }
}

void fit_replay_buffer(const py::object &algo_config);
void fit_connectors(const py::object &algo_config);
void check_connectors(const py::object &algo_config);

void build_algo(py::object algo_config, py::object token) {
    py::handle m = this_module();
    // An environment RLlib makes locally (a class, a creator of your own) keeps its configuration
    // and needs no session.
    py::object env = algo_config.attr("env");
    if (!runs_remotely(env)) {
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
    if (!truthy(algo_config.attr("is_multi_agent"))) {
        check_connectors(algo_config);  // the build makes it multi-agent below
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
        py::list on_sample_end = py::module_::import("ray.rllib.utils").attr("force_list")(
            pycall::attr_or(algo_config, "callbacks_on_sample_end", py::none()));
        on_sample_end.append(m.attr("_count_every_agent"));
        algo_config.attr("callbacks_on_sample_end") = on_sample_end;
        // RLlib's multi-agent runner steps each new environment once as a check, which its
        // single-agent runner (what the configuration gets without velmoran) does not: a runner
        // restarted while its environment fails would die in its constructor, and Ray does not
        // start an actor again whose creation failed. A RayEnvWrapper needs no check of its form.
        algo_config.attr("disable_env_checking") = true;
        fit_replay_buffer(algo_config);
        fit_connectors(algo_config);
    }
}

py::str map_to_shared(py::object, py::args, py::kwargs) { return py::str(kSharedModule); }

// A piece's state saved by a single-agent algorithm (a checkpoint written without velmoran) is
// keyed by the agent id None: it is given to every agent of the piece.
void fan_out_single_agent_state(const py::handle &piece) {
    py::object original = pycall::attr_or(piece, "set_state", py::none());
    py::object filters_of = pycall::attr_or(piece, "_init_new_filters", py::none());
    if (original.is_none() || filters_of.is_none()) {
        return;  // only pieces that keep per-agent filters (MeanStdFilter)
    }
    py::object ref = py::module_::import("weakref").attr("ref")(piece);
    piece.attr("set_state") = cb::wraps(
        py::cpp_function([ref, original](py::object state) -> py::object {
            py::object self = ref();
            if (!self.is_none() && PyDict_Check(state.ptr()) && py::len(state) == 1 &&
                py::dict(state).contains(py::none())) {
                if (pycall::attr_or(self, "_filters", py::none()).is_none()) {
                    self.attr("_init_new_filters")();
                }
                py::object filters = self.attr("_filters");
                if (PyDict_Check(filters.ptr()) && !py::dict(filters).contains(py::none())) {
                    py::dict fanned;
                    for (auto item : py::dict(filters)) {
                        fanned[item.first] = state[py::none()];
                    }
                    state = fanned;
                }
            }
            return original(state);
        }),
        original, false);
}

// Whether a piece's class takes a `multi_agent` switch when made.
bool takes_multi_agent_switch(const py::handle &piece) {
    try {
        py::object signature = py::module_::import("inspect").attr("signature")(py::type::of(piece));
        return truthy(signature.attr("parameters").attr("__contains__")("multi_agent"));
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        return false;  // no signature to read: nothing to say
    }
}

// A connector piece a user's builder makes, fitted to the multi-agent form: RLlib's pieces with a
// `multi_agent` switch (MeanStdFilter, FrameStacking, FlattenObservations, ...) get it on, as the
// user would have set it for a multi-agent configuration. A pipeline's pieces likewise.
void set_multi_agent(const py::handle &piece, int depth = 0) {
    if (depth > 8) {
        return;
    }
    // The switch as the piece keeps it: RLlib's pieces as `_multi_agent`, a piece of one's own
    // under a name holding "multi_agent".
    bool switched = false;
    py::list off;
    py::object fields = pycall::attr_or(piece, "__dict__", py::none());
    if (PyDict_Check(fields.ptr())) {
        for (auto [name, flag] : py::dict(fields)) {
            if (is_text(name) && PyBool_Check(flag.ptr()) &&
                truthy(py::str(name).attr("lower")().attr("__contains__")("multi_agent"))) {
                switched = true;
                if (!truthy(flag)) {
                    off.append(name);
                }
            }
        }
    }
    for (py::handle name : off) {
        piece.attr(name) = true;
    }
    if (py::len(off) > 0) {
        fan_out_single_agent_state(piece);
    }
    // A piece made with a multi_agent switch that it keeps out of reach would run in its
    // single-agent form on multi-agent episodes: its environment runners would fail at their
    // first sample and Ray would restart them, sampling nothing. The build stops here instead.
    if (!switched && takes_multi_agent_switch(piece)) {
        py::object kind = py::type::of(piece);
        throw py::value_error(
            "velmoran trains this configuration as a multi-agent one (every remote environment is an agent of "
            "the module 'shared'), and the connector piece " +
            pycall::text(kind.attr("__module__")) + "." + pycall::text(kind.attr("__qualname__")) +
            " takes a multi_agent switch but keeps it where velmoran cannot turn it on: keep it in an attribute "
            "whose name holds multi_agent (RLlib's pieces keep self._multi_agent).");
    }
    py::object inner = pycall::attr_or(piece, "connectors", py::none());
    if (PyList_Check(inner.ptr())) {
        for (py::handle sub : inner) {
            set_multi_agent(sub, depth + 1);
        }
    }
}

py::object fit_pieces(py::object made) {
    if (PyList_Check(made.ptr()) || PyTuple_Check(made.ptr())) {
        for (py::handle piece : made) {
            set_multi_agent(piece);
        }
    } else {
        set_multi_agent(made);
    }
    return made;
}

py::object multi_agent_connectors(py::object original, py::args args) { return fit_pieces(original(*args)); }

// The configuration's connector builders, each with the number of arguments RLlib gives it.
constexpr std::pair<const char *, int> kConnectorBuilders[] = {
    {"_env_to_module_connector", 3}, {"_module_to_env_connector", 2}, {"_learner_connector", 2}};

// A piece that cannot be fitted fails the build before a session is opened and before Ray
// starts a runner that would fail the same way: each builder is tried with the arguments RLlib
// may give it (any of them may be None). A builder that needs an environment or spaces is
// checked where the runners make its pieces.
void check_connectors(const py::object &algo_config) {
    for (auto [builder, arguments] : kConnectorBuilders) {
        py::object original = pycall::attr_or(algo_config, builder, py::none());
        if (original.is_none()) {
            continue;
        }
        py::object trial;
        try {
            py::tuple nones(arguments);
            for (int i = 0; i < arguments; ++i) {
                nones[i] = py::none();
            }
            trial = original(*nones);
        } catch (py::error_already_set &e) {
            if (!pycall::is_ordinary(e)) {
                throw;
            }
        }
        if (trial) {
            fit_pieces(trial);
        }
    }
}

void fit_connectors(const py::object &algo_config) {
    py::object partial = py::module_::import("functools").attr("partial");
    for (const auto &builder : kConnectorBuilders) {
        py::object original = pycall::attr_or(algo_config, builder.first, py::none());
        if (!original.is_none()) {
            algo_config.attr(builder.first) = partial(this_module().attr("_multi_agent_connectors"), original);
        }
    }
}

// A replay buffer of single-agent episodes cannot hold the multi-agent episodes the configuration
// now samples (RLlib's own buffer fails at its first sample): the buffer type becomes its
// multi-agent counterpart, every other setting of the buffer as the user gave it.
void fit_replay_buffer(const py::object &algo_config) {
    py::object settings = pycall::attr_or(algo_config, "replay_buffer_config", py::none());
    if (!PyDict_Check(settings.ptr())) {
        return;
    }
    py::object type = py::dict(settings).attr("get")("type");
    py::module_ buffers = py::module_::import("ray.rllib.utils.replay_buffers");
    for (auto [single, multi] : {std::pair{"EpisodeReplayBuffer", "MultiAgentEpisodeReplayBuffer"},
                                 std::pair{"PrioritizedEpisodeReplayBuffer", "MultiAgentPrioritizedEpisodeReplayBuffer"}}) {
        py::object fitted;
        if (is_text(type) && pycall::text(type) == single) {
            fitted = py::str(multi);
        } else if (type.is(buffers.attr(single))) {
            fitted = buffers.attr(multi);
        }
        if (fitted) {
            py::dict copy(settings);
            copy["type"] = fitted;
            algo_config.attr("replay_buffer_config") = copy;
            return;
        }
    }
}

// What an algorithm is built from. Its environment created remotely, the configuration (a copy:
// the caller's stays as it is; a configuration state, as a checkpoint holds it, is made a
// configuration first) is fitted to a new session, and the configuration as the user gave it is
// kept for the algorithm's checkpoints.
py::tuple build_algorithm_config(py::object algo_class, py::object config, py::object token) {
    py::list opened;
    if (config.is_none()) {
        return py::make_tuple(config, py::none(), opened, false);
    }
    py::module_ copy = py::module_::import("copy");
    py::object algo_config;
    if (PyDict_Check(config.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(config);
        py::object config_class = py::module_::import("ray.rllib.algorithms.algorithm_config").attr("AlgorithmConfig");
        algo_config = d.contains("class") ? config_class.attr("from_state")(copy.attr("deepcopy")(d))
                                          : algo_class.attr("get_default_config")().attr("update_from_dict")(d);
    } else {
        algo_config = config.attr("copy")(py::arg("copy_frozen") = false);
    }
    token_module().attr("_follow_current_job")();
    adopt_rllib_registration(algo_config.attr("env"), token);
    py::object eval_overrides = pycall::attr_or(algo_config, "evaluation_config", py::none());
    if (PyDict_Check(eval_overrides.ptr()) && py::reinterpret_borrow<py::dict>(eval_overrides).contains("env")) {
        adopt_rllib_registration(eval_overrides["env"], token);
    }
    if (!runs_remotely(algo_config.attr("env"))) {
        return py::make_tuple(config, py::none(), opened, false);
    }
    py::object user_state = copy.attr("deepcopy")(algo_config.attr("get_state")());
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
    m.attr("RLLIB_ENV_TAG") = kRllibTag;
    m.attr("_LOCAL_MULTI_AGENT") = py::set();  // names whose creators make a MultiAgentEnv: RLlib's own
    cb::define(m, "_multi_agent_connectors",
               py::cpp_function(&multi_agent_connectors, py::arg("original")),
               "The connector pieces original(*args) makes, with their multi_agent switch on.");
    m.attr("SHARED_MODULE_ID") = kSharedModule;

    cb::define(m, "velmoran_env_creator",
               py::cpp_function(&env_creator, py::arg("env_context"), py::arg("token"),
                                py::arg("creator") = py::none()),
               "RLlib's environment creator of the token-bound registrations: a RayEnvWrapper for this runner, or what "
               "the creator given to register_env makes when the token names no session.");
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
    m.attr("_TUNE_TOLD") = py::set();
    cb::define(m, "_tell_tune_trial", py::cpp_function(&tell_tune_trial, py::arg("config")),
               "Say once per environment that a Tune trial's environments are made locally by RLlib.");
    cb::define(m, "_count_every_agent", py::cpp_function(&count_every_agent),
               "RLlib's on_sample_end callback of a configuration made multi-agent: every agent's step count of "
               "the sample is a number, zero when the agent took no step.");
    cb::define(m, "_map_to_shared_module", py::cpp_function(&map_to_shared, py::arg("agent_id")),
               "Policy mapping of a single-agent configuration: every agent to the shared module.");

    cb::define(m, "_build_algorithm_config",
               py::cpp_function(&build_algorithm_config, py::arg("algo_class"), py::arg("config"), py::arg("token")),
               "The configuration an algorithm is built from, fitted to a new session when its environment runs "
               "remotely: (config, the user's configuration state or None, the sessions opened, whether a single-agent "
               "configuration was made multi-agent).");
}

}  // namespace velmoran::rllibhook
