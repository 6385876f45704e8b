// GymGroupEnvs: the live environments of one environment runner, keyed by environment key,
// with the spaces recorded at creation; batch step, reset, close and creation.
//
// The group converts nothing: it hands the environments what it is given and returns what
// they return. Creation checks what the remote side asks the simulator to import (see
// `importpolicy.hpp`) and what it asks of the simulator's running (`makepolicy.hpp`).
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pyseq.hpp>

#include "importpolicy.hpp"
#include "makepolicy.hpp"

#include <optional>
#include <string>

namespace py = pybind11;
namespace pycall = velmoran::pycall;
using velmoran::pycall::truthy;
namespace cb = velmoran::callable;
using velmoran::pyseq::unpack_exactly;

namespace {

constexpr const char *kModule = "velmoran._internal.environment.envgroup";

// Framework tags of a make request.
constexpr const char *kGym = "gym";
constexpr const char *kMultiAgent = "ray";
// Text of a registration error that only says the id is taken: the id is then usable.
constexpr const char *kAlreadyRegistered = "re-register";

// Reply fields that the runner and its communicator write beside the per-key entries; an
// environment key may not take one of these names.
constexpr const char *kReservedKeys[] = {"kind", "runner_id", "seq", "xid", "op", "error"};

using pycall::text;
using pycall::type_name;

std::string repr_text(py::handle value) { return py::repr(value); }

// "ValueError: message" of the exception being handled, for messages that name the cause.
std::string cause_text(py::error_already_set &e) {
    std::string what = pycall::text_or_type(e.value());
    std::string name = type_name(e.value());
    return what.empty() ? name : name + ": " + what;
}

[[noreturn]] void raise_error(const char *cls_name, const std::string &message) {
    pycall::raise(pycall::module(kModule).attr(cls_name), message);
}

// Raises EnvRunnerEnvCreationError(message) from the error being handled.
[[noreturn]] void creation_error(py::error_already_set &cause, const std::string &message) {
    pycall::raise_from(pycall::module(kModule).attr("EnvRunnerEnvCreationError"), message, cause.value());
}

// `environments[key]` with the dictionary's own KeyError for a missing key.
py::object lookup(const py::dict &environments, py::handle key) {
    PyObject *env = PyDict_GetItemWithError(environments.ptr(), key.ptr());
    if (env == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, key.ptr());
        }
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(env);
}

// The (key, value) pairs of a mapping, in its order; anything else is refused up front.
py::list mapping_items(const py::object &value, const char *what) {
    if (PyDict_Check(value.ptr())) {
        return py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
    }
    if (!PyMapping_Check(value.ptr()) || !py::hasattr(value, "items")) {
        throw py::type_error(std::string(what) + " must be a map from environment key to value, got " +
                             type_name(value));
    }
    return py::list(value.attr("items")());
}

// One value per key: the map's entry when the option is a map (`required`: a missing entry is
// the map's KeyError), else the option itself for every key.
py::object per_key(const py::object &option, py::handle key, bool required) {
    if (!PyDict_Check(option.ptr())) {
        return option;
    }
    PyObject *value = PyDict_GetItemWithError(option.ptr(), key.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (required) {
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
        }
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object pop(py::kwargs &kwargs, const char *name, py::object fallback) {
    if (!kwargs.contains(name)) {
        return fallback;
    }
    return kwargs.attr("pop")(name);
}

// The creation value of a key as keyword arguments for the factory.
py::dict factory_kwargs(const py::object &make_kwargs, py::handle env_id) {
    if (make_kwargs.is_none()) {
        return py::dict();
    }
    if (!PyDict_Check(make_kwargs.ptr())) {
        throw py::type_error("make_kwargs for environment " + repr_text(env_id) +
                             " must be a map of keyword arguments or none, got " + type_name(make_kwargs));
    }
    for (auto item : py::reinterpret_borrow<py::dict>(make_kwargs)) {
        if (!PyUnicode_Check(item.first.ptr())) {
            throw py::type_error("make_kwargs for environment " + repr_text(env_id) + " has a key that is not a text: " +
                                 repr_text(item.first));
        }
    }
    return py::dict(py::reinterpret_borrow<py::dict>(make_kwargs).attr("copy")());
}

void check_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) {
        return;
    }
    std::string k = py::str(key);
    for (const char *reserved : kReservedKeys) {
        if (k == reserved) {
            throw py::value_error("Environment key '" + k +
                                  "' is reserved for a reply field; use the environment's index as its key");
        }
    }
}

// The texts of a result entry, made once: a step makes one entry per environment.
struct entry_keys {
    py::str obs{"obs"}, reward{"reward"}, terminated{"terminated"}, truncated{"truncated"}, info{"info"}, step{"step"};
};

const entry_keys &keys() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<entry_keys> storage;
    return storage.call_once_and_store_result([] { return entry_keys{}; }).get_stored();
}

// A metadata value the wire carries as it is: a text, a number, a flag, none, or a list of them.
bool plain_value(py::handle value, bool nested = false) {
    if (value.is_none() || PyUnicode_Check(value.ptr()) || PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
        PyFloat_Check(value.ptr())) {
        int overflow = 0;
        if (PyLong_Check(value.ptr())) {
            PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        }
        return overflow == 0;
    }
    if (!nested && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
        for (py::handle item : value) {
            if (!plain_value(item, true)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

struct group {
    py::dict environments;
    py::dict observation_spaces;
    py::dict action_spaces;
    // Environments per key (the copies of a vector environment or multi-agent group), for the
    // operator's cap on environments per runner.
    py::dict counts;

    long long hosted() const {
        long long n = 0;
        for (auto item : counts) {
            n += item.second.cast<long long>();
        }
        return n;
    }

    py::dict step(const py::object &actions) {
        py::list items = mapping_items(actions, "actions");
        const entry_keys &k = keys();
        py::dict result;
        for (py::handle item : items) {
            PyObject *pair = item.ptr();
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                throw py::type_error("actions must be a map from environment key to action");
            }
            py::handle key = PyTuple_GET_ITEM(pair, 0);
            py::object env = lookup(environments, key);
            py::tuple r = unpack_exactly(env.attr(k.step)(py::handle(PyTuple_GET_ITEM(pair, 1))), 5);
            py::dict entry;
            entry[k.obs] = r[0];
            entry[k.reward] = r[1];
            entry[k.terminated] = r[2];
            entry[k.truncated] = r[3];
            entry[k.info] = r[4];
            result[key] = entry;
        }
        return result;
    }

    py::dict reset(const py::object &seed, py::object options) {
        py::list items = mapping_items(seed, "seed");
        if (!options || !truthy(options)) {
            options = py::dict();
        } else if (!PyDict_Check(options.ptr()) && !py::hasattr(options, "keys")) {
            throw py::type_error("options must be a map from environment key to reset options, got " +
                                 type_name(options));
        }
        // First pass: every key's parameters, so a bad `options` fails before any reset.
        py::list table;
        for (py::handle item : items) {
            py::tuple pair = item.cast<py::tuple>();
            py::object key_options;
            if (py::bool_(options.attr("__contains__")(pair[0]))) {
                key_options = options[pair[0]];
            } else {
                key_options = py::dict();
            }
            table.append(py::make_tuple(pair[0], pair[1], key_options));
        }
        py::str k_obs("obs"), k_info("info");
        py::dict result;
        for (py::handle row : table) {
            py::tuple t = row.cast<py::tuple>();
            py::object env = lookup(environments, t[0]);
            py::tuple r = unpack_exactly(env.attr("reset")(py::arg("seed") = t[1], py::arg("options") = t[2]), 2);
            py::dict entry;
            entry[k_obs] = r[0];
            entry[k_info] = r[1];
            result[t[0]] = entry;
        }
        return result;
    }

    // Closes every environment even when one of them fails, then empties the store; the first
    // failure is raised afterwards, so no environment stays open behind a failing one.
    void close_all() {
        std::optional<py::error_already_set> first;
        for (auto item : environments) {
            try {
                item.second.attr("close")();
            } catch (py::error_already_set &e) {
                if (!pycall::is_ordinary(e)) {
                    throw;
                }
                if (!first) {
                    add_key_note(e, item.first);
                    first = e;
                }
            }
        }
        environments.clear();
        observation_spaces.clear();
        action_spaces.clear();
        counts.clear();
        if (first) {
            throw *first;
        }
    }

    void close(py::object keys) {
        if (keys.is_none()) {
            close_all();
            return;
        }
        if (PyUnicode_Check(keys.ptr())) {
            py::list one;
            one.append(keys);
            keys = one;
        }
        py::list list = py::reinterpret_steal<py::list>(PySequence_List(keys.ptr()));
        if (!list) {
            throw py::error_already_set();
        }
        std::optional<py::error_already_set> first;
        for (py::handle key : list) {
            py::object env = environments.attr("pop")(key, py::none());
            if (!truthy(env)) {
                continue;
            }
            try {
                env.attr("close")();
            } catch (py::error_already_set &e) {
                if (!pycall::is_ordinary(e)) {
                    throw;
                }
                if (!first) {
                    add_key_note(e, key);
                    first = e;
                }
            }
            observation_spaces.attr("pop")(key, py::none());
            action_spaces.attr("pop")(key, py::none());
            counts.attr("pop")(key, py::none());
        }
        if (first) {
            throw *first;
        }
    }

    static void add_key_note(py::error_already_set &e, py::handle key) {
        if (py::hasattr(e.value(), "add_note")) {
            e.value().attr("add_note")("while closing environment " + repr_text(key));
        }
    }

    void store(py::handle key, const py::object &env, long long count) {
        counts[key] = count;
        environments[key] = env;
        observation_spaces[key] = env.attr("observation_space");
        action_spaces[key] = env.attr("action_space");
    }

    py::dict entry(py::handle key) const {
        py::object space_to_dict = pycall::module(kModule).attr("space_to_dict");
        py::dict e;
        e["observation_space"] = space_to_dict(observation_spaces[key]);
        e["action_space"] = space_to_dict(action_spaces[key]);
        // A vector environment's spaces are batched; the trainer's proxy also needs those of
        // one sub-environment.
        py::object env = environments[key];
        for (const char *name : {"single_observation_space", "single_action_space"}) {
            py::object space = pycall::attr_or(env, name, py::none());
            if (!space.is_none()) {
                e[name] = space_to_dict(space);
            }
        }
        // What the trainer's proxy shows of rendering: the render mode and the metadata entries
        // that are plain values (frames themselves are not served).
        py::object render_mode = pycall::attr_or(env, "render_mode", py::none());
        if (PyUnicode_Check(render_mode.ptr())) {
            e["render_mode"] = render_mode;
        }
        py::object metadata = pycall::attr_or(env, "metadata", py::none());
        if (PyDict_Check(metadata.ptr())) {
            py::dict plain;
            for (auto item : py::reinterpret_borrow<py::dict>(metadata)) {
                if (PyUnicode_Check(item.first.ptr()) && plain_value(item.second)) {
                    plain[item.first] = item.second;
                }
            }
            e["metadata"] = plain;
        }
        return e;
    }
};

// Registers `env_id` with gymnasium under `entry_point` unless gymnasium already knows it.
void register_gym(py::handle env_id, const py::object &entry_point, bool vector) {
    py::handle mod = pycall::module(kModule);
    py::object gym = mod.attr("gym");
    py::object gym_error = mod.attr("gym_error").attr("Error");
    try {
        gym.attr("spec")(env_id);
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(gym_error)) {
            throw;
        }
    }
    const auto kind = velmoran::importpolicy::check_entry_point(env_id, entry_point, vector);
    try {
        // gymnasium 1.x builds vector environments of a registered single-environment entry
        // point itself (sync vectorisation), so an environment class is registered for make and
        // make_vec alike; a vector environment class only as the id's vector entry point.
        if (kind == velmoran::importpolicy::entry_kind::vector) {
            gym.attr("register")(env_id, py::arg("vector_entry_point") = entry_point);
        } else {
            gym.attr("register")(env_id, py::arg("entry_point") = entry_point);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(gym_error)) {
            throw;
        }
        if (pycall::text_or_type(e.value()).find(kAlreadyRegistered) == std::string::npos) {
            creation_error(e,
                       "Could not register environment " + repr_text(env_id) + " with entry point " + repr_text(entry_point) +
                           ": " + cause_text(e));
        }
    }
}

// An RLlib environment creator named by its entry point (under the same import rules as
// gymnasium's entry points), bound to the environment configuration the trainer sent
// (`{"config": {...}, "worker_index": w}`): a callable that makes copy i as RLlib's environment
// runner would, with an EnvContext of that configuration and vector index i.
py::object rllib_creator(py::handle env_id, const py::object &entry_point, const py::object &sent) {
    velmoran::importpolicy::check_entry_point(env_id, entry_point, false);
    py::object creator = pycall::module(kModule).attr("gym").attr("envs").attr("registration").attr("load_env_creator")(
        entry_point);
    if (!PyCallable_Check(creator.ptr())) {
        throw py::type_error("the entry point " + repr_text(entry_point) + " of environment " + repr_text(env_id) +
                             " is not callable");
    }
    if (!PyDict_Check(sent.ptr())) {
        throw py::type_error("env_config for environment " + repr_text(env_id) + " must be a map, got " + type_name(sent));
    }
    py::dict d = py::reinterpret_borrow<py::dict>(sent);
    py::object config = d.attr("get")("config", py::dict());
    if (!PyDict_Check(config.ptr())) {
        throw py::type_error("the environment configuration of " + repr_text(env_id) + " must be a map, got " +
                             type_name(config));
    }
    py::object worker_index = d.attr("get")("worker_index", 0);
    if (!PyLong_Check(worker_index.ptr())) {
        worker_index = py::int_(0);
    }
    return py::module_::import("functools").attr("partial")(pycall::module(kModule).attr("_rllib_env_copy"), creator,
                                                            config, worker_index);
}

[[noreturn]] void creation_failed(py::error_already_set &e, py::handle env_id, const py::object &entry_point) {
    creation_error(e,
               "Could not create environment " + repr_text(env_id) + " (entry point " + repr_text(entry_point) +
                   "): " + cause_text(e));
}

// One creation request: `count` is none for make, the vector size for make_vec.
py::dict create(group &g, const py::object &env_id_map, const py::object &num_envs_map, py::kwargs kwargs) {
    bool vector = !num_envs_map.is_none();
    py::object framework = pop(kwargs, "framework", py::str(kGym));
    py::object entry_point = pop(kwargs, "entry_point", py::none());
    py::object make_kwargs = pop(kwargs, "make_kwargs", py::none());
    py::object env_config = pop(kwargs, "env_config", py::none());

    py::handle mod = pycall::module(kModule);
    py::object gym = mod.attr("gym");
    py::dict result;
    for (py::handle item : mapping_items(env_id_map, "env_id")) {
        py::tuple pair = item.cast<py::tuple>();
        py::object key = pair[0];
        py::object env_id = pair[1];
        py::object count = vector ? per_key(num_envs_map, key, true) : py::object(py::none());
        py::object tag = per_key(framework, key, true);
        py::object key_entry_point = per_key(entry_point, key, false);
        py::object key_make_kwargs = per_key(make_kwargs, key, false);
        py::object key_env_config = per_key(env_config, key, false);

        if (!vector && !PyUnicode_Check(key.ptr())) {
            throw py::value_error("Environment keys must be texts, got a key of type " + type_name(key));
        }
        check_key(key);

        if (!g.environments.contains(key)) {
            const bool gym_tag = py::str(kGym).equal(tag);
            const bool multi_agent = !gym_tag && py::str(kMultiAgent).equal(tag);
            if (!gym_tag && !multi_agent) {
                raise_error("InvalidFrameworkError", "Unknown framework " + repr_text(tag) + " for environment key " +
                                                         repr_text(key) + "; expected 'gym' or 'ray'");
            }
            // Any ordinary failure of these steps is the creation's, named with its cause.
            auto creating = [&](auto &&step) -> decltype(step()) {
                try {
                    return step();
                } catch (py::error_already_set &e) {
                    if (!pycall::is_ordinary(e)) {
                        throw;
                    }
                    creation_failed(e, env_id, key_entry_point);
                }
            };
            py::object wrapper;
            if (multi_agent) {
                wrapper = py::module_::import("velmoran._internal.environment.agentgroup").attr("GymMultiAgentWrapper");
            }
            velmoran::importpolicy::check_env_id(env_id);
            py::dict factory = creating([&] { return factory_kwargs(key_make_kwargs, env_id); });
            namespace mp = velmoran::makepolicy;
            mp::check_arguments(factory, env_id);
            long long wanted = 1;
            if (vector) {
                wanted = mp::count_of(count, "The number of environments (num_envs)", env_id);
            } else if (multi_agent && factory.contains("num_agents")) {
                wanted = mp::count_of(factory["num_agents"], "The number of agents (num_agents)", env_id);
            }
            mp::check_count(g.hosted(), wanted, env_id);
            if (truthy(key_entry_point)) {
                if (multi_agent && !key_env_config.is_none()) {
                    // An RLlib environment creator: each copy is its environment for the config.
                    factory["env_creator"] = creating([&] { return rllib_creator(env_id, key_entry_point, key_env_config); });
                } else {
                    // A gymnasium entry point: registered under the id, each copy made by gymnasium.
                    register_gym(env_id, key_entry_point, vector && gym_tag);
                }
            }
            py::object factory_fn = gym_tag ? py::object(gym) : wrapper;
            py::object env = creating([&] {
                return vector ? factory_fn.attr("make_vec")(env_id, count, **factory)
                              : factory_fn.attr("make")(env_id, **factory);
            });
            g.store(key, env, wanted);
        }
        result[key] = g.entry(key);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(envgroup, m) {
    cb::bind(m);

    m.attr("gym") = py::module_::import("gymnasium");
    m.attr("gym_error") = py::module_::import("gymnasium.error");
    m.attr("space_to_dict") = py::module_::import("velmoran._internal.wirepack").attr("space_to_dict");
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    m.attr("InvalidFrameworkError") = errtaxon.attr("InvalidFrameworkError");
    m.attr("EnvRunnerEnvCreationError") = errtaxon.attr("EnvRunnerEnvCreationError");
    py::object remote_handler = py::module_::import("velmoran._internal.faultgate").attr("RemoteHandler");
    m.attr("RemoteHandler") = remote_handler;
    m.attr("functools") = py::module_::import("functools");

    velmoran::importpolicy::bind(m);
    velmoran::makepolicy::bind(m);

    // Copy i of an RLlib creator's environment: the creator called with an EnvContext.
    m.attr("_rllib_env_copy") = cb::native_function(
        py::cpp_function(
            [](py::object creator, py::object config, py::object worker_index, py::object vector_index) {
                py::object context = py::module_::import("ray.rllib.env.env_context").attr("EnvContext");
                py::object env = creator(context(config, py::arg("worker_index") = worker_index,
                                                 py::arg("vector_index") = vector_index));
                py::object multi_agent = py::module_::import("ray.rllib.env.multi_agent_env").attr("MultiAgentEnv");
                if (PyObject_IsInstance(env.ptr(), multi_agent.ptr()) == 1) {
                    pycall::best_effort([&] { env.attr("close")(); });
                    pycall::raise(PyExc_TypeError,
                                  "the environment creator " + pycall::quoted(pycall::text(py::repr(creator)), 200) +
                                      " made an RLlib MultiAgentEnv, and a simulator hosts single-agent gymnasium "
                                      "environments: in the trainer, annotate the creator's return type as "
                                      "MultiAgentEnv (or register the class itself) and RLlib makes it locally");
                }
                return env;
            },
            py::arg("creator"), py::arg("config"), py::arg("worker_index"), py::arg("vector_index")),
        {.name = "_rllib_env_copy", .module = kModule});

    py::object none = py::none();
    py::class_<group> cls(m, "GymGroupEnvs", py::dynamic_attr());
    cls.doc() = "The live environments of one environment runner, keyed by environment key.";
    cls.def(py::init<>())
        .def_readonly("environments", &group::environments)
        .def_readonly("observation_spaces", &group::observation_spaces)
        .def_readonly("action_spaces", &group::action_spaces)
        .def(
            "__exit__", [](group &g, py::object, py::object, py::object) { g.close_all(); },
            py::arg("exc_type") = none, py::arg("exc_value") = none, py::arg("traceback") = none)
        .def("step", &group::step, py::arg("actions"))
        .def("reset", &group::reset, py::arg("seed"), py::arg("options") = none)
        .def("observation_space", [](group &g) { return g.observation_spaces; })
        .def("action_space", [](group &g) { return g.action_spaces; })
        .def("close", &group::close, py::arg("keys") = none)
        .def(
            "make",
            [](group &g, py::object env_id_map, py::kwargs kwargs) { return create(g, env_id_map, py::none(), kwargs); },
            py::arg("env_id_map"))
        .def(
            "make_vec",
            [](group &g, py::object env_id_map, py::object num_envs_map, py::kwargs kwargs) {
                if (num_envs_map.is_none()) {
                    throw py::type_error("make_vec needs a map from environment key to number of environments");
                }
                return create(g, env_id_map, num_envs_map, kwargs);
            },
            py::arg("env_id_map"), py::arg("num_envs_map"));

    // Creation failures leave as RemoteException with the creation error's table entry.
    py::object creation_boundary = remote_handler(py::arg("exc_cls") = m.attr("EnvRunnerEnvCreationError"));
    for (const char *name : {"make", "make_vec"}) {
        py::setattr(cls, name, creation_boundary(cls.attr(name)));
    }
}
