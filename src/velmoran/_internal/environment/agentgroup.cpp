// GymMultiAgentWrapper: N copies of one gymnasium environment presented as one multi-agent
// environment; copy i is the agent "i".
//
// The class is made at load with `type()` so that it is a real subclass of RLlib's
// `MultiAgentEnv` when Ray is importable (RLlib checks `isinstance`), and a plain class
// otherwise. It follows RLlib's current contract: `agents` and `possible_agents` lists,
// `observation_spaces` / `action_spaces` per agent, and "__all__" in the done dictionaries.
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pyseq.hpp>

#include <optional>
#include <string>

namespace py = pybind11;
namespace cb = velmoran::callable;
using velmoran::pycall::truthy;
using velmoran::pyseq::unpack_exactly;

namespace {

constexpr const char *kModule = "velmoran._internal.environment.agentgroup";
constexpr const char *kClass = "GymMultiAgentWrapper";
// Keyword that carries the number of copies.
constexpr const char *kNumAgents = "num_agents";
// Keyword of a callable that makes copy i (`env_creator(i)`), in place of `gymnasium.make(env_id)`.
constexpr const char *kEnvCreator = "env_creator";
// RLlib's whole-episode key in the terminated and truncated dictionaries.
constexpr const char *kAllAgents = "__all__";

// Calls `close()` on every item of `envs`, all of them even when some fail; the first
// ordinary error is raised once every copy has had its close.
void close_all(const py::list &envs) {
    std::optional<py::error_already_set> first;
    for (py::handle env : envs) {
        try {
            env.attr("close")();
        } catch (py::error_already_set &e) {
            if (!velmoran::pycall::is_ordinary(e)) {
                throw;
            }
            if (!first) {
                first = e;
            }
        }
    }
    if (first) {
        throw *first;
    }
}

py::list copy_list(const py::list &items) {
    return py::reinterpret_steal<py::list>(PyList_GetSlice(items.ptr(), 0, PY_SSIZE_T_MAX));
}

void init(const py::object &base, const py::object &gym, py::object self, py::object env_id, py::kwargs kwargs) {
    base.attr("__init__")(self);

    Py_ssize_t n = 1;
    if (kwargs.contains(kNumAgents)) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(py::object(kwargs[kNumAgents]).ptr()));
        if (!index) {
            throw py::error_already_set();
        }
        n = PyLong_AsSsize_t(index.ptr());
        if (n == -1 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }

    py::object creator = kwargs.contains(kEnvCreator) ? py::object(kwargs[kEnvCreator]) : py::object(py::none());
    // The other keyword arguments are each copy's, as gymnasium.make takes them.
    py::dict make_kwargs;
    for (auto item : kwargs) {
        if (!py::str(kNumAgents).equal(item.first) && !py::str(kEnvCreator).equal(item.first)) {
            make_kwargs[item.first] = item.second;
        }
    }
    py::list envs;
    try {
        for (Py_ssize_t i = 0; i < n; ++i) {
            envs.append(creator.is_none() ? gym.attr("make")(env_id, **make_kwargs) : creator(py::int_(i)));
        }
    } catch (py::error_already_set &e) {
        // Copies made before the failing one would otherwise stay open with nobody to close them.
        if (velmoran::pycall::is_ordinary(e)) {
            try {
                close_all(envs);
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }

    py::list agent_ids;
    py::dict agent_index;
    py::dict observation_space;
    py::dict action_space;
    for (size_t i = 0; i < envs.size(); ++i) {
        py::str id(std::to_string(i));
        agent_ids.append(id);
        agent_index[id] = py::int_(i);
        observation_space[id] = envs[i].attr("observation_space");
        action_space[id] = envs[i].attr("action_space");
    }

    py::module_ builtins = py::module_::import("builtins");
    self.attr("envs") = envs;
    self.attr("agent_ids") = agent_ids;
    self.attr("agent_index") = agent_index;
    // Separate lists: `agents` keeps its ids after close, while `agent_ids` is emptied.
    self.attr("agents") = copy_list(agent_ids);
    self.attr("possible_agents") = copy_list(agent_ids);
    self.attr("observation_space") = observation_space;
    self.attr("action_space") = action_space;
    // RLlib's per-agent space maps: the same dictionaries, so they empty together on close.
    self.attr("observation_spaces") = observation_space;
    self.attr("action_spaces") = action_space;
    self.attr("terminated_agents") = builtins.attr("set")();
    self.attr("truncated_agents") = builtins.attr("set")();
}

py::tuple reset(py::object self, py::object seed, py::object options) {
    py::dict observations;
    py::dict infos;
    py::module_ builtins = py::module_::import("builtins");
    self.attr("terminated_agents") = builtins.attr("set")();
    self.attr("truncated_agents") = builtins.attr("set")();

    py::list agent_ids = self.attr("agent_ids");
    py::list envs = self.attr("envs");
    size_t n = std::min(agent_ids.size(), envs.size());
    for (size_t i = 0; i < n; ++i) {
        py::tuple r = unpack_exactly(envs[i].attr("reset")(py::arg("seed") = seed, py::arg("options") = options), 2);
        observations[agent_ids[i]] = r[0];
        infos[agent_ids[i]] = r[1];
    }
    return py::make_tuple(observations, infos);
}

py::tuple step(py::object self, py::object action_dict) {
    py::dict observations, rewards, terminateds, truncateds, infos;
    if (!PyDict_Check(action_dict.ptr())) {
        throw py::value_error(std::string(kClass) + ".step takes a dict from agent id to action, got " +
                              std::string(py::str(py::type::of(action_dict).attr("__name__"))));
    }
    py::dict agent_index = self.attr("agent_index");
    py::list envs = self.attr("envs");
    py::set terminated_agents = self.attr("terminated_agents");
    py::set truncated_agents = self.attr("truncated_agents");

    for (auto item : py::reinterpret_borrow<py::dict>(action_dict)) {
        py::handle agent = item.first;
        py::object index = agent_index[agent];
        py::object env = envs[index];
        py::tuple r = unpack_exactly(env.attr("step")(item.second), 5);
        observations[agent] = r[0];
        rewards[agent] = r[1];
        terminateds[agent] = r[2];
        truncateds[agent] = r[3];
        infos[agent] = r[4];
        if (truthy(r[2])) {
            terminated_agents.add(agent);
        }
        if (truthy(r[3])) {
            truncated_agents.add(agent);
        }
    }

    // An agent that reported both terminated and truncated counts once, so "__all__" is true
    // exactly when every agent is done.
    size_t copies = envs.size();
    size_t done = terminated_agents.size();
    for (py::handle agent : truncated_agents) {
        if (!terminated_agents.contains(agent)) {
            ++done;
        }
    }
    terminateds[kAllAgents] = py::bool_(done == copies);
    truncateds[kAllAgents] = py::bool_(truncated_agents.size() == copies);
    return py::make_tuple(observations, rewards, terminateds, truncateds, infos);
}

void close_wrapper(py::object self) {
    py::list envs = self.attr("envs");
    std::optional<py::error_already_set> failure;
    try {
        close_all(envs);
    } catch (py::error_already_set &e) {
        if (!velmoran::pycall::is_ordinary(e)) {
            throw;
        }
        failure = e;
    }
    for (const char *name : {"envs", "observation_space", "action_space", "agent_ids", "agent_index",
                             "terminated_agents", "truncated_agents"}) {
        self.attr(name).attr("clear")();
    }
    if (failure) {
        throw *failure;
    }
}

py::object make(py::object cls, py::object env_id, py::kwargs kwargs) { return cls(env_id, **kwargs); }

py::object make_vec(py::object cls, py::object env_id, py::object num_agents, py::kwargs kwargs) {
    if (kwargs.contains(kNumAgents)) {
        throw py::type_error(std::string(kClass) + ".make_vec() got multiple values for keyword argument '" +
                             kNumAgents + "'");
    }
    py::dict all;
    all[kNumAgents] = num_agents;
    for (auto item : kwargs) {
        all[item.first] = item.second;
    }
    return cls(env_id, **all);
}

// RLlib's base class when Ray is importable, `object` otherwise.
py::object multi_agent_base() {
    try {
        return py::module_::import("ray.rllib.env.multi_agent_env").attr("MultiAgentEnv");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return py::module_::import("builtins").attr("object");
    }
}

}  // namespace

PYBIND11_MODULE(agentgroup, m) {
    cb::bind(m);

    py::object base = multi_agent_base();
    py::object gym = py::module_::import("gymnasium");
    m.attr("gym") = gym;

    py::object none = py::none();
    velmoran::pyclass::builder cls(kModule, kClass);
    cls.doc("N copies of one gymnasium environment as one multi-agent environment; copy i is agent \"i\".");
    cls.method("__init__",
               py::cpp_function([base, gym](py::object self, py::object env_id, py::kwargs kwargs) {
                   init(base, gym, std::move(self), std::move(env_id), std::move(kwargs));
               }, py::arg("self"), py::arg("env_id")));
    cls.method("reset", py::cpp_function(&reset, py::arg("self"), py::arg("seed") = none, py::arg("options") = none));
    cls.method("step", py::cpp_function(&step, py::arg("self"), py::arg("action_dict")));
    cls.method("close", py::cpp_function(&close_wrapper, py::arg("self")));

    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    cls.attr("make", classmethod(cls.function("make", py::cpp_function(&make, py::arg("cls"), py::arg("env_id")))));
    cls.attr("make_vec",
             classmethod(cls.function("make_vec",
                                      py::cpp_function(&make_vec, py::arg("cls"), py::arg("env_id"), py::arg("num_agents")))));

    m.attr(kClass) = cls.build(py::make_tuple(base));
}
