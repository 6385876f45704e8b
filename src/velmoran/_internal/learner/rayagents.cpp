// RayEnvWrapper: the remote environments behind one environment runner of a session, presented
// as one RLlib multi-agent environment with agents "0" … "n-1" (n sub-environments).
//
// The class is made at load with `type()` so that it is a real subclass of RLlib's
// `MultiAgentEnv`. Every reset and step is one request and one reply over the relay, through
// the RayWorker it owns. What comes back is turned into arrays of each agent's own space
// (dtype and shape) before RLlib sees it; a failed request raises, it never yields made-up data.
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pyseq.hpp>
#include <velmoran/spacefit.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace sf = velmoran::spacefit;
using velmoran::pycall::is_instance;
using velmoran::pycall::truthy;

namespace {

constexpr const char *kModule = "velmoran._internal.learner.rayagents";
constexpr const char *kClass = "RayEnvWrapper";

// The framework tag under which the simulator builds multi-agent groups.
constexpr const char *kFramework = "ray";
// The factories' environment-id key: one the Ray worker reads, so the id reaches the simulator.
constexpr const char *kFactoryEnvId = "env_id";
// RLlib's whole-episode key in the terminated and truncated dictionaries.
constexpr const char *kAllAgents = "__all__";

constexpr const char *kNoAgents =
    "the runner configuration asks for no sub-environments: set num_envs (the environments per environment runner) "
    "to 1 or more";
constexpr const char *kCreationFailed = "the remote environment could not be created";

py::handle this_module() { return velmoran::pycall::module(kModule); }

py::object get_or_empty(const py::object &mapping, const char *key) { return mapping.attr("get")(key, py::dict()); }

// ---- turning replies back into the values of each agent's space ---------------------------------

// gymnasium's Dict space, looked up once.
py::handle dict_space() {
    static velmoran::pycall::kept dict{"gymnasium.spaces", "Dict"};
    return dict();
}

// Each agent's observation layout, read once from the observation spaces.
struct agent_forms {
    bool known = false;  // whether the make reply declared the spaces
    py::dict index;      // agent id -> position in `layouts`
    std::vector<sf::layout> layouts;
};

void set_agent_forms(const py::object &self, const py::object &observation_spaces) {
    auto forms = std::make_unique<agent_forms>();
    forms->known = PyDict_Check(observation_spaces.ptr());
    if (forms->known) {
        for (auto item : py::reinterpret_borrow<py::dict>(observation_spaces)) {
            forms->index[item.first] = py::int_(forms->layouts.size());
            forms->layouts.push_back(sf::layout_of(item.second));
        }
    }
    self.attr("_agent_forms") = py::capsule(forms.release(), [](void *p) { delete static_cast<agent_forms *>(p); });
}

// A per-agent field of a reply, each value checked by `fit` (given the agent id and the value);
// a misfit is the operation's error, naming the agent, the runner and the place in the value.
template <class F>
py::dict per_agent_values(const py::object &self, const py::object &values, const char *what, const char *field,
                          F &&fit) {
    // The failure's texts are made only when there is one.
    auto fail = [&](const std::string &detail) {
        py::object error_class = this_module().attr(std::string(what) == "reset" ? "EnvResetError" : "EnvStepError");
        velmoran::pycall::raise_object(velmoran::pycall::told_exception(
            error_class, "The simulator's " + std::string(what) + " result for runner " +
                             velmoran::pycall::text(self.attr("env_key")) + " does not fit: " + field + detail +
                             sf::kReplyMisfitAdvice));
    };
    if (!PyDict_Check(values.ptr())) {
        fail(" is " + sf::describe(values) + ", not a dict keyed by agent");
    }
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(values)) {
        try {
            out[item.first] = fit(item.first, item.second);
        } catch (sf::misfit &m) {
            fail("[" + std::string(py::repr(item.first)) + "]" + m.where + " " + m.why);
        }
    }
    return out;
}

// Each agent's observation as a value of its own observation space.
py::dict observations_of(const py::object &self, const py::object &obs, const char *what) {
    const agent_forms &forms = *self.attr("_agent_forms").cast<py::capsule>().get_pointer<agent_forms>();
    return per_agent_values(self, obs, what, "obs", [&](py::handle agent, py::handle value) -> py::object {
        if (!forms.known) {
            return py::reinterpret_borrow<py::object>(value);
        }
        PyObject *at = PyDict_GetItemWithError(forms.index.ptr(), agent.ptr());
        if (at == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            throw sf::misfit{"", "is the observation of an agent this environment does not have"};
        }
        return sf::fit(forms.layouts[py::reinterpret_borrow<py::int_>(at).cast<size_t>()], value);
    });
}

// The spaces of a make reply as a dict from agent id to space: the simulator's multi-agent group
// sends one Dict space over its agents; a single space serves every agent; none stays none.
py::object per_agent(const py::object &spaces, const py::list &agents) {
    if (spaces.is_none()) {
        return spaces;
    }
    if (is_instance(spaces, dict_space())) {
        return py::module_::import("builtins").attr("dict")(spaces.attr("spaces"));
    }
    if (PyDict_Check(spaces.ptr())) {
        return py::reinterpret_steal<py::dict>(PyDict_Copy(spaces.ptr()));
    }
    py::dict out;
    for (py::handle agent : agents) {
        out[agent] = spaces;
    }
    return out;
}

// ---- RayEnvWrapper -------------------------------------------------------------------------------

// Whether this environment holds a claim of a session's runner (made by the RLlib environment
// creator).
bool holds_claim(const py::object &self) {
    return truthy(self.attr("ray_worker").attr("env_config").attr("__contains__")("session_runners"));
}

// Ends this environment's link. One that holds a session's runner gives the runner back for the
// environment RLlib makes next (after a failure, or when Ray starts its environment runner
// again); the trainer says farewell to the session's runners when the algorithm stops. Any other
// says farewell itself.
void end_link(const py::object &self) {
    if (!holds_claim(self)) {
        self.attr("ray_worker").attr("close")();
        return;
    }
    std::exception_ptr failure;
    try {
        self.attr("ray_worker").attr("_leave")();
    } catch (...) {
        failure = std::current_exception();
    }
    velmoran::pycall::best_effort([&] {
        py::module_::import("velmoran._internal.learner.rllibhook")
            .attr("_free_claim")(self.attr("session_id"), self.attr("runner_id"));
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool note_if_gone(const py::object &self);

void init(const py::object &base, py::object self, py::object env_config) {
    base.attr("__init__")(self);
    if (env_config.is_none()) {
        env_config = py::dict();
    }
    py::handle m = this_module();
    self.attr("api_key") = env_config.attr("get")("api_key");
    self.attr("server_url") = env_config.attr("get")("server_url");
    py::object runner_id = py::bool_(env_config.attr("__contains__")("runner_id")) ? py::object(env_config["runner_id"])
                                                                                   : env_config.attr("get")("worker_index");
    self.attr("runner_id") = runner_id;
    self.attr("session_id") = env_config.attr("get")("session_id");
    if (self.attr("session_id").is_none()) {
        // Nothing to dial: the service would refuse the runner of no session.
        py::object env_id = env_config.attr("get")(kFactoryEnvId);
        throw py::value_error(
            "the environment " + velmoran::pycall::quoted(velmoran::pycall::text(py::repr(env_id)), 200) +
            " has no session on a simulator (its configuration names no session_id). velmoran makes environments "
            "remotely for the environment runners of an algorithm built in a velmoran trainer (config.build_algo() "
            "after init_velmoran()), whose build opens their session; an algorithm built elsewhere (a Ray Tune trial, "
            "a process without velmoran) has none, and RLlib makes its environments locally from the creator given "
            "to register_env.");
    }

    // The environment worker's loop runs on a thread of its own, so that its relay stays alive
    // (keep-alive pings answered) while RLlib is busy between two steps.
    py::object loop = m.attr("_start_loop")();
    py::object env_worker;
    try {
        env_worker = m.attr("EnvWorker")(py::arg("framework") = kFramework, py::arg("server_url") = self.attr("server_url"),
                                         py::arg("api_key") = self.attr("api_key"),
                                         py::arg("session_id") = self.attr("session_id"),
                                         py::arg("primary_runner_id") = runner_id, py::arg("loop") = loop);
    } catch (py::error_already_set &) {
        velmoran::pycall::best_effort([&] { m.attr("_stop_loop")(loop); });
        throw;
    }
    py::object ray_worker;
    try {
        ray_worker = m.attr("RayWorker")(env_worker, runner_id, env_config);
    } catch (py::error_already_set &) {
        // The worker is this constructor's: nobody else would close its link and thread.
        velmoran::pycall::best_effort([&] {
            env_worker.attr("shutdown")(py::arg("timeout") = 5.0, py::arg("force") = false,
                                        py::arg("global_shutdown") = false);
        });
        velmoran::pycall::best_effort([&] { m.attr("_stop_loop")(loop); });
        throw;
    }
    self.attr("ray_worker") = ray_worker;

    auto fail = [&](auto &&raise) {
        velmoran::pycall::best_effort([&] { end_link(self); });
        raise();
    };

    py::object n = ray_worker.attr("num_envs");
    if (!truthy(n)) {
        fail([] { throw py::value_error(kNoAgents); });
    }
    py::list agents;
    long count = n.cast<long>();
    for (long i = 0; i < count; ++i) {
        agents.append(py::str(std::to_string(i)));
    }
    self.attr("agents") = agents;
    // A list of its own: py::list(agents) would be the same list object.
    self.attr("possible_agents") = py::reinterpret_steal<py::list>(PySequence_List(agents.ptr()));
    py::str env_key(velmoran::pycall::text(runner_id));
    self.attr("env_key") = env_key;

    py::tuple spaces;
    try {
        // A runner an earlier environment held: what that one left there is closed first (a make
        // on a key the runner has would hand back the old environment).
        if (truthy(env_config.attr("get")("runner_reused"))) {
            py::dict clear;
            clear["op"] = "clear";
            ray_worker.attr("_send_and_receive_sync")(clear);
        }
        py::object triple;
        if (truthy(ray_worker.attr("vectorized"))) {
            triple = ray_worker.attr("_make_vec_call")(env_key, kFramework, ray_worker.attr("env_id"),
                                                       py::arg("num_envs") = n,
                                                       py::arg("make_kwargs") = ray_worker.attr("make_kwargs"),
                                                       py::arg("entry_point") = ray_worker.attr("entry_point"),
                                                       py::arg("creator_config") = ray_worker.attr("creator_config"));
        } else {
            triple = ray_worker.attr("_make_call")(env_key, kFramework, ray_worker.attr("env_id"),
                                                   py::arg("entry_point") = ray_worker.attr("entry_point"),
                                                   py::arg("make_kwargs") = ray_worker.attr("make_kwargs"));
        }
        spaces = velmoran::pyseq::unpack_exactly(triple, 3);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        py::object cause = e.value();
        std::string text = std::string(kCreationFailed) + ": " + velmoran::pycall::text(cause);
        // A runner the service says is gone (an environment runner that Ray started again after the
        // service's worker grace) is marked so: the algorithm's train then says it, rather than go
        // on without the runner, whose actor Ray does not start again.
        velmoran::pycall::best_effort([&] { note_if_gone(self); });
        // The build in the driver reads why, should it fail for want of environments (RLlib's own
        // error then names nothing of the cause).
        velmoran::pycall::best_effort([&] {
            py::module_::import("velmoran._internal.learner.rllibhook")
                .attr("_note_make_failure")(self.attr("session_id"), velmoran::pycall::text(cause));
        });
        fail([&] {
            py::object error = py::module_::import("builtins").attr("Exception")(text);
            velmoran::pycall::raise_in_context(error, cause);
        });
    }
    py::object observation_spaces = per_agent(spaces[1], agents);
    py::object action_spaces = per_agent(spaces[2], agents);
    self.attr("observation_spaces") = observation_spaces;
    self.attr("action_spaces") = action_spaces;
    set_agent_forms(self, observation_spaces);
    // The old-stack names: one Dict space over the agents, as RLlib reads it when the per-agent
    // maps are missing.
    if (!observation_spaces.is_none() && !action_spaces.is_none()) {
        self.attr("observation_space") = dict_space()(observation_spaces);
        self.attr("action_space") = dict_space()(action_spaces);
    }
}


// When the service has said that this environment's runner is gone (its simulator stopped), the
// claim says so too: the trainer then tells the user instead of training on nothing, and an
// environment runner that RLlib recreates for it says the runner is gone.
bool note_if_gone(const py::object &self) {
    if (!holds_claim(self)) {
        return false;
    }
    py::object communicator = self.attr("ray_worker").attr("env_worker").attr("communicator");
    py::object why = communicator.attr("_runner_gone")(self.attr("runner_id"));
    if (why.is_none()) {
        return false;
    }
    py::module_::import("velmoran._internal.learner.rllibhook")
        .attr("_mark_runner_gone")(self.attr("session_id"), self.attr("runner_id"), why);
    return true;
}

// An environment runner actor whose runner is gone ends for good: RLlib would have Ray start it
// again, and the new actor could only fail to make its environment (the session's runner does
// not come back), with tracebacks of RLlib's clean-up on top. The algorithm's `train` says what
// happened. In the driver's own environment runner nothing ends.
void leave_actor_if_any() {
    py::module_ ray = py::module_::import("ray");
    if (!truthy(ray.attr("is_initialized")()) ||
        ray.attr("get_runtime_context")().attr("get_actor_id")().is_none()) {
        return;
    }
    ray.attr("actor").attr("exit_actor")();
}

// One exchange of a reset or step. A failure first notes a runner that is gone; any other is a
// failure of the environment, which RLlib recovers from by restarting its runner, and is noted
// for the driver (which then does not take an iteration that sampled nothing for a fault that
// would come back with every restart).
py::object exchange(const py::object &self, const py::dict &request) {
    try {
        return self.attr("ray_worker").attr("_send_and_receive_sync")(request);
    } catch (py::error_already_set &e) {
        if (velmoran::pycall::is_ordinary(e)) {
            bool gone = false;
            velmoran::pycall::best_effort([&] { gone = note_if_gone(self); });
            if (gone) {
                leave_actor_if_any();
            }
            velmoran::pycall::best_effort([&] {
                py::module_::import("velmoran._internal.learner.rllibhook")
                    .attr("_note_env_failure")(self.attr("session_id"));
            });
        }
        throw;
    }
}

void close(const py::object &base, py::object self) {
    end_link(self);
    base.attr("close")(self);
}

py::object make(py::object cls, py::object env_id, py::kwargs kwargs) {
    py::dict config(kwargs);
    if (!env_id.is_none()) {
        config[kFactoryEnvId] = env_id;
    }
    config["vectorized"] = false;
    return cls(config);
}

py::object make_vec(py::object cls, py::object env_id, py::object num_envs, py::kwargs kwargs) {
    py::dict config(kwargs);
    if (!env_id.is_none()) {
        config[kFactoryEnvId] = env_id;
    }
    config["vectorized"] = true;
    if (!num_envs.is_none()) {
        config["num_envs"] = num_envs;
    }
    return cls(config);
}

py::tuple reset(py::object self, py::object seed, py::object options) {
    py::object env_key = self.attr("env_key");
    py::dict request;
    request["op"] = "reset";
    py::dict seeds, option_map;
    seeds[env_key] = seed;
    option_map[env_key] = options;
    request["seed"] = seeds;
    request["options"] = option_map;
    py::object reply = exchange(self, request);
    py::object entry = reply.attr("get")(env_key, py::dict());
    return py::make_tuple(observations_of(self, get_or_empty(entry, "obs"), "reset"), get_or_empty(entry, "info"));
}

py::tuple step(py::object self, py::object action_dict) {
    py::object env_key = self.attr("env_key");
    py::dict actions;
    if (!PyDict_Check(action_dict.ptr())) {
        throw py::type_error(std::string(kClass) + ".step takes a dict from agent id to action, got " +
                             velmoran::pycall::type_name(action_dict));
    }
    for (auto item : py::reinterpret_borrow<py::dict>(action_dict)) {
        py::object action = py::reinterpret_borrow<py::object>(item.second);
        actions[item.first] = action;  // an array travels as it is, with its dtype and shape
    }
    py::dict request;
    request["op"] = "step";
    py::dict action_map;
    action_map[env_key] = actions;
    request["actions"] = action_map;

    py::object reply = exchange(self, request);
    py::object entry = reply.attr("get")(env_key, py::dict());
    auto reward = [](py::handle, py::handle v) { return py::float_(sf::reward(v)); };
    auto flag = [](py::handle, py::handle v) { return sf::flag(v); };
    return py::make_tuple(observations_of(self, get_or_empty(entry, "obs"), "step"),
                          per_agent_values(self, get_or_empty(entry, "reward"), "step", "reward", reward),
                          per_agent_values(self, get_or_empty(entry, "terminated"), "step", "terminated", flag),
                          per_agent_values(self, get_or_empty(entry, "truncated"), "step", "truncated", flag),
                          get_or_empty(entry, "info"));
}

}  // namespace

PYBIND11_MODULE(rayagents, m) {
    cb::bind(m);
    py::object none = py::none();

    m.attr("np") = py::module_::import("numpy");
    py::object base = py::module_::import("ray.rllib.env.multi_agent_env").attr("MultiAgentEnv");
    m.attr("MultiAgentEnv") = base;
    m.attr("EnvWorker") = py::module_::import("velmoran._internal.learner.workerlink").attr("EnvWorker");
    py::module_ raylink = py::module_::import("velmoran._internal.learner.raylink");
    m.attr("RayWorker") = raylink.attr("RayWorker");
    m.attr("_start_loop") = raylink.attr("_start_loop");
    m.attr("_stop_loop") = raylink.attr("_stop_loop");
    py::module_ faultgate = py::module_::import("velmoran._internal.faultgate");
    py::object remote_handler = faultgate.attr("RemoteHandler");
    m.attr("RemoteHandler") = remote_handler;
    m.attr("print_exception") = faultgate.attr("print_exception");
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    for (const char *name : {"RayWorkerStartupError", "EnvStepError", "EnvResetError", "EnvCloseError"}) {
        m.attr(name) = errtaxon.attr(name);
    }
    auto boundary = [&](const char *error_class, const char *message) {
        return remote_handler(py::arg("exc_cls") = m.attr(error_class), py::arg("message") = message);
    };

    velmoran::pyclass::builder cls(kModule, kClass);
    cls.doc("The remote environments of one environment runner as one RLlib multi-agent environment: agent \"i\" "
            "is sub-environment i; every reset and step is one relay exchange.");
    cls.attr("__init__", boundary("RayWorkerStartupError", "The Ray environment could not start.")(cls.function(
                             "__init__",
                             py::cpp_function([base](py::object self, py::object env_config) { init(base, self, env_config); },
                                              py::arg("self"), py::arg("env_config") = none))));
    cls.attr("close", boundary("EnvCloseError", "The Ray environment could not close.")(cls.function(
                          "close", py::cpp_function([base](py::object self) { close(base, self); }, py::arg("self")))));
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    cls.attr("make", classmethod(cls.function("make", py::cpp_function(&make, py::arg("cls"), py::arg("env_id")))));
    cls.attr("make_vec", classmethod(cls.function(
                             "make_vec",
                             py::cpp_function(&make_vec, py::arg("cls"), py::arg("env_id"), py::arg("num_envs") = none))));
    cls.attr("reset", boundary("EnvResetError", "Resetting the Ray environment failed.")(cls.function(
                          "reset",
                          py::cpp_function(&reset, py::arg("self"), py::kw_only(), py::arg("seed") = none,
                                           py::arg("options") = none))));
    cls.attr("step", boundary("EnvStepError", "Stepping the Ray environment failed.")(cls.function(
                         "step", py::cpp_function(&step, py::arg("self"), py::arg("action_dict")))));
    m.attr(kClass) = cls.build(py::make_tuple(base));
}
