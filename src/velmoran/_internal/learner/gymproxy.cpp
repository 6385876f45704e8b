// gymproxy: GymEnvWrapper, the trainer-side proxy of one remote environment.
//
// The proxy is a real `gymnasium.Env`: `reset`, `step` and `close` become requests that its
// gym worker batches with those of other proxies and relays to the environment runner that
// hosts the environment; the proxy picks its own entry out of the batch's reply by its
// environment key. A proxy made for a vector environment (`num_envs` given) is a
// `GymVectorEnvWrapper`, which is also a `gymnasium.vector.VectorEnv`, so gymnasium's vector
// wrappers accept it.
//
// The request stage (`pre_step`, `pre_reset`) and the result stage (`post_step`, `post_reset`)
// are separate methods: the Stable-Baselines3 patches send the requests of many proxies
// themselves and hand each proxy its entry.
//
// The result stage takes nothing from the simulator on trust: the observation must fit the
// observation space and comes back as a value of it (the dtype and shape of its arrays, tuples,
// dicts, NumPy integers), the flags must be booleans and the rewards numbers; anything else is
// an error that names the runner and the environment.
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pyseq.hpp>
#include <velmoran/spacefit.hpp>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pycall;
namespace sf = velmoran::spacefit;
using pc::truthy;
using velmoran::pyseq::unpack_exactly;

namespace {

constexpr const char *kModule = "velmoran._internal.learner.gymproxy";
constexpr const char *kClass = "GymEnvWrapper";
constexpr const char *kVectorClass = "GymVectorEnvWrapper";

// Framework tag of every request of this proxy.
constexpr const char *kFramework = "gym";
// Set by the gym worker on the error of a request whose exchange got no readable reply.
constexpr const char *kNoReply = "_velmoran_no_reply";
// Reward of the dummy result of a single environment.
constexpr double kDummyReward = 0.0;
// The field of a runner's reply that stands for a failed request.
constexpr const char *kErrorField = "error";

constexpr const char *kRefusal =
    "This environment was aborted: its simulator sent no result for it and velmoran shut down. Start velmoran "
    "again and make a new environment.";
constexpr const char *kClosed =
    "This environment is closed: close() was called on it, so it takes no more steps or resets. Make a new "
    "environment to go on.";

py::handle this_module() { return pc::module(kModule); }

// Set in the child of a fork: a proxy copied from the trainer cannot reach its environment there,
// since the gym workers' threads and connections stay with the parent.
bool in_forked_child = false;

constexpr const char *kForked =
    "This environment belongs to the trainer process this process was forked from: its gym worker and connection "
    "stay with the trainer, so it cannot step, reset or close here. Use it in the trainer, or make environments in "
    "this process (they are made locally).";

py::object dep(const char *name) { return this_module().attr(name); }

std::string text(py::handle value) { return py::str(value); }

// Raises the error of class `cls` as the boundary would convert it, but without a line on the
// console and without the chain of exceptions the conversion would leave: the environment's
// failures are told by the exception alone (a loop that catches them prints nothing; uncaught,
// the traceback ends with the message).
[[noreturn]] void raise_error(const char *cls, const std::string &message) {
    pc::raise_object(dep("create_exception")(dep(cls)(message), py::arg("print_line") = false));
}

// Texts used per request, made once.
struct names {
    py::str op{"op"}, runner_id{"runner_id"}, env_keys{"env_keys"};
    py::str step{"step"}, reset{"reset"}, close{"close"}, make{"make"}, make_vec{"make_vec"};
    py::str actions{"actions"}, seed{"seed"}, options{"options"};
    py::str obs{"obs"}, reward{"reward"}, terminated{"terminated"}, truncated{"truncated"}, info{"info"};
    py::str error{kErrorField};
    py::str aborted{"_aborted"}, closed{"closed"};
    py::str env_idx{"env_idx"}, gym_worker{"gym_worker"}, request_process{"request_process"};
    py::str result_form{"_result_form"};
    py::str final_obs{"final_obs"}, final_obs_mask{"_final_obs"};
    py::str pre_step{"pre_step"}, post_step{"post_step"};
};

const names &N() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<names> storage;
    return storage.call_once_and_store_result([] { return names{}; }).get_stored();
}

// Per-step lookups of the codec, made once.
struct codec {
    py::object to_arrays, space_from_dict;
    py::object reward_dtype, flag_dtype;
    py::object empty_dict_type;
};

const codec &C() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<codec> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ wirepack = py::module_::import("velmoran._internal.wirepack");
            py::module_ np = py::module_::import("numpy");
            return codec{wirepack.attr("convert_nested_lists_to_ndarrays"), wirepack.attr("space_from_dict"),
                         np.attr("float64"), np.attr("bool_"), py::module_::import("builtins").attr("dict")};
        })
        .get_stored();
}

// `mapping.get(key)` for a dict; none for anything else or a missing key.
py::object entry_of(const py::object &reply, py::handle key) {
    if (!PyDict_Check(reply.ptr())) {
        return py::none();
    }
    PyObject *value = PyDict_GetItemWithError(reply.ptr(), key.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// A field of a result entry; an absent field is an empty dictionary.
py::object field_of(const py::object &entry, py::handle key) {
    if (PyDict_Check(entry.ptr())) {
        PyObject *value = PyDict_GetItemWithError(entry.ptr(), key.ptr());
        if (value != nullptr) {
            return py::reinterpret_borrow<py::object>(value);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::dict();
    }
    return entry.attr("get")(key, py::dict());
}

// A field of a result entry, or a null object when it is absent.
py::object present_field(const py::object &entry, py::handle key) {
    if (PyDict_Check(entry.ptr())) {
        PyObject *value = PyDict_GetItemWithError(entry.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    py::object value = entry.attr("get")(key);
    return value.is_none() ? py::object() : value;
}

// What the result stage checks an entry against, read once from the spaces at construction.
struct result_form {
    sf::layout obs;
    Py_ssize_t num_envs = -1;  // a vector proxy's sub-environments; -1 for a single environment
    sf::layout rewards;        // a vector proxy's rewards: float64, (num_envs,)
    sf::layout single_obs;     // a vector proxy's observation of one sub-environment (final_obs)
};

void set_result_form(const py::object &self) {
    auto form = std::make_unique<result_form>();
    form->obs = sf::layout_of(self.attr("observation_space"));
    py::object num_envs = self.attr("num_envs");
    if (!num_envs.is_none()) {
        form->num_envs = num_envs.cast<Py_ssize_t>();
        form->rewards = sf::array_layout(C().reward_dtype, py::make_tuple(form->num_envs));
        py::object single = pc::attr_or(self, "single_observation_space", py::none());
        if (!single.is_none()) {
            form->single_obs = sf::layout_of(single);
        }
    }
    self.attr(N().result_form) =
        py::capsule(form.release(), [](void *p) { delete static_cast<result_form *>(p); });
}

const result_form &form_of(const py::object &self) {
    return *self.attr(N().result_form).cast<py::capsule>().get_pointer<result_form>();
}

// A runner answers a request that failed on the simulator with an error reply instead of
// results: raise the operation's error naming the simulator's cause.
void raise_if_failed(const py::object &reply, const char *error_class, const std::string &what) {
    py::object error = entry_of(reply, N().error);
    if (error.is_none()) {
        return;
    }
    raise_error(error_class, "the simulator could not " + what + ": " + velmoran::pycall::remote_cause(error));
}

std::string where(const py::object &self) {
    return "environment " + text(self.attr("env_idx")) + " of runner " + text(self.attr("runner_id"));
}

// One request of this proxy through its gym worker; blocks until the batch's reply is there.
py::object request(const py::object &self, py::dict fields) {
    const names &n = N();
    if (in_forked_child) {
        py::object op = fields.attr("get")(n.op);
        const char *error_class = op.equal(n.step) ? "EnvStepError" : op.equal(n.reset) ? "EnvResetError" : "EnvMakeError";
        pc::raise_object(pc::told_exception(dep(error_class), kForked));
    }
    fields[n.runner_id] = self.attr(n.runner_id);
    fields[n.env_keys] = self.attr(n.env_idx);
    return self.attr(n.gym_worker).attr(n.request_process)(**fields);
}

// ---- construction -------------------------------------------------------------------------

void init(py::object self, py::object gym_worker, py::object runner_id, py::object env_idx, py::object env_id,
          py::object num_envs, py::kwargs kwargs) {
    self.attr("gym_worker") = gym_worker;
    self.attr("runner_id") = runner_id;
    self.attr("env_idx") = py::str(env_idx);
    self.attr("num_envs") = num_envs;

    py::dict call(kwargs);
    call["num_envs"] = num_envs;
    py::tuple made = unpack_exactly(self.attr("make_gateway_env")(self.attr("env_idx"), kFramework, env_id, **call), 3);
    self.attr("observation_space") = made[1];
    self.attr("action_space") = made[2];
    if (made[1].is_none() || made[2].is_none()) {
        raise_error("EnvMakeError", "the simulator's reply for " + where(self) + " of " + py::repr(env_id).cast<std::string>() +
                                        " carries no " + (made[1].is_none() ? "observation" : "action") + " space");
    }
    self.attr("obs_dtype") = pc::attr_or(made[1], "dtype", py::none());
    set_result_form(self);
    self.attr("_aborted") = false;
    self.attr("closed") = false;
}

// The vector proxy: the reply's single spaces, the batched spaces built from them as every
// gymnasium vector environment builds them, and the metadata vector wrappers read.
void init_vector(py::object self, py::object gym_worker, py::object runner_id, py::object env_idx, py::object env_id,
                 py::object num_envs, py::kwargs kwargs) {
    init(self, gym_worker, runner_id, env_idx, env_id, num_envs, kwargs);
    // Batching copies a space's bounds once per sub-environment: refused past the bound before
    // anything is allocated.
    const long long copies = num_envs.cast<long long>();
    for (const char *kind : {"observation", "action"}) {
        const std::string refusal = sf::over_bound(
            sf::saturating_mul(sf::layout_of(self.attr((std::string(kind) + "_space").c_str())).elements,
                               copies < 0 ? 0ULL : static_cast<unsigned long long>(copies)),
            "The batched " + std::string(kind) + " space of " + std::to_string(copies) + " copies of " +
                py::repr(env_id).cast<std::string>());
        if (!refusal.empty()) {
            raise_error("EnvMakeError", refusal);
        }
    }
    py::object batch_space = dep("batch_space");
    self.attr("single_observation_space") = self.attr("observation_space");
    self.attr("single_action_space") = self.attr("action_space");
    self.attr("observation_space") = batch_space(self.attr("single_observation_space"), num_envs);
    self.attr("action_space") = batch_space(self.attr("single_action_space"), num_envs);
    self.attr("obs_dtype") = pc::attr_or(self.attr("observation_space"), "dtype", py::none());
    set_result_form(self);

    // The simulator's vector environments autoreset on the next step unless the caller asked
    // its vector environment for another mode.
    py::object mode_cls = dep("AutoresetMode");
    py::object mode = mode_cls.attr("NEXT_STEP");
    py::object make_kwargs = kwargs.contains("make_kwargs") ? py::object(kwargs["make_kwargs"]) : py::none();
    if (PyDict_Check(make_kwargs.ptr())) {
        py::object vector_kwargs = py::reinterpret_borrow<py::dict>(make_kwargs).attr("get")("vector_kwargs");
        if (PyDict_Check(vector_kwargs.ptr())) {
            py::object asked = py::reinterpret_borrow<py::dict>(vector_kwargs).attr("get")("autoreset_mode");
            if (!asked.is_none()) {
                mode = mode_cls(asked);
            }
        }
    }
    py::dict metadata;
    metadata["render_modes"] = py::list();
    metadata.attr("update")(pc::attr_or(self, "metadata", py::dict()));
    metadata["autoreset_mode"] = mode;
    self.attr("metadata") = metadata;
}

// `GymEnvWrapper(...)` with `num_envs` makes the vector proxy.
py::object new_wrapper(py::object cls, py::args args, py::kwargs kwargs) {
    py::object target = cls;
    if (cls.is(dep(kClass))) {
        py::object num_envs = py::none();
        if (kwargs.contains("num_envs")) {
            num_envs = kwargs["num_envs"];
        } else if (args.size() >= 5) {
            num_envs = args[4];
        }
        if (!num_envs.is_none()) {
            target = dep(kVectorClass);
        }
    }
    return py::module_::import("builtins").attr("object").attr("__new__")(target);
}

py::object make_gateway_env(py::object self, py::object env_key, py::object framework, py::object env_id,
                            py::object num_envs, py::object entry_point, py::object make_kwargs, py::kwargs kwargs) {
    if (num_envs.is_none()) {
        return self.attr("_make_call")(env_key, framework, env_id, py::arg("entry_point") = entry_point,
                                       py::arg("make_kwargs") = make_kwargs, **kwargs);
    }
    return self.attr("_make_vec_call")(env_key, framework, env_id, py::arg("num_envs") = num_envs,
                                       py::arg("make_kwargs") = make_kwargs, py::arg("entry_point") = entry_point,
                                       **kwargs);
}

// A make or make_vec request for this proxy's environment (make_vec also carries `num_envs`)
// and the environment's entry of the reply. Both carry the entry point of an id registered
// through the hooks, so that a simulator that never saw the id can register it first.
py::dict make_request(const py::object &self, const py::str &op, const py::object &framework, const py::object &env_id,
                      const py::object &make_kwargs, const py::object &entry_point, const py::object &num_envs,
                      const py::object &env_key) {
    py::dict fields;
    fields[N().op] = op;
    fields["framework"] = framework;
    fields["env_id"] = env_id;
    fields["make_kwargs"] = make_kwargs;
    fields["entry_point"] = entry_point;
    if (!num_envs.is_none()) {
        fields["num_envs"] = num_envs;
    }
    py::object reply = request(self, fields);
    raise_if_failed(reply, "EnvMakeError", "make " + py::repr(env_id).cast<std::string>() + " as " + where(self));
    py::object entry = entry_of(reply, env_key);
    if (!PyDict_Check(entry.ptr())) {
        raise_error("EnvMakeError", "the simulator's reply carries no result for " + where(self));
    }
    return py::reinterpret_borrow<py::dict>(entry);
}

// The remote environment's render mode and plain metadata, as the make reply carries them.
void keep_render_attributes(const py::object &self, const py::dict &e) {
    py::object mode = e.attr("get")("render_mode");
    self.attr("render_mode") = PyUnicode_Check(mode.ptr()) ? mode : py::object(py::none());
    py::object metadata = e.attr("get")("metadata");
    self.attr("metadata") = PyDict_Check(metadata.ptr()) ? metadata : py::object(py::dict());
}

py::tuple make_call(py::object self, py::object env_key, py::object framework, py::object env_id, py::object make_kwargs,
                    py::object entry_point, py::kwargs) {
    py::dict e = make_request(self, N().make, framework, env_id, make_kwargs, entry_point, py::none(), env_key);
    keep_render_attributes(self, e);
    const codec &c = C();
    // An absent space is an empty form, which the codec refuses by name.
    return py::make_tuple(env_key, c.space_from_dict(e.attr("get")("observation_space", py::dict())),
                          c.space_from_dict(e.attr("get")("action_space", py::dict())));
}

py::tuple make_vec_call(py::object self, py::object env_key, py::object framework, py::object env_id,
                        py::object num_envs, py::object make_kwargs, py::object entry_point, py::kwargs) {
    py::dict e = make_request(self, N().make_vec, framework, env_id, make_kwargs, entry_point, num_envs, env_key);
    keep_render_attributes(self, e);
    const codec &c = C();
    // The spaces of one sub-environment; an absent one stays none, and the constructor says so.
    auto space = [&](const char *name) -> py::object {
        py::object d = e.attr("get")(name);
        return d.is_none() ? py::object(py::none()) : c.space_from_dict(d);
    };
    return py::make_tuple(env_key, space("single_observation_space"), space("single_action_space"));
}

// ---- dummy results and the abort ----------------------------------------------------------

py::tuple dummy_reset(py::object self) {
    return py::make_tuple(self.attr("observation_space").attr("sample")(), py::dict());
}

py::tuple dummy_step(py::object self) {
    py::object obs = self.attr("observation_space").attr("sample")();
    py::object num_envs = self.attr("num_envs");
    if (num_envs.is_none()) {
        return py::make_tuple(obs, kDummyReward, true, false, py::dict());
    }
    py::object np = dep("np");
    const codec &c = C();
    return py::make_tuple(obs, np.attr("zeros")(num_envs, py::arg("dtype") = c.reward_dtype),
                          np.attr("ones")(num_envs, py::arg("dtype") = c.flag_dtype),
                          np.attr("zeros")(num_envs, py::arg("dtype") = c.flag_dtype), py::dict());
}

// The dummy is built before the package shutdown, which wipes the proxy's attributes.
py::object abort_with(py::object self, const char *dummy) {
    py::object result = self.attr(dummy)();
    self.attr("_aborted") = true;
    py::module_::import("velmoran._internal.stopmgr").attr("shutdown_velmoran")();
    return result;
}

py::object abort_reset(py::object self) { return abort_with(self, "_get_dummy_reset"); }
py::object abort_step(py::object self) { return abort_with(self, "_get_dummy_step_results"); }

void refuse_if_aborted(const py::object &self, const char *error_class) {
    if (truthy(pc::attr_or(self, N().aborted, py::bool_(true)))) {
        // A proxy that lost its state (its gym worker among it) was wiped by the package's shutdown.
        const bool wiped = pc::attr_or(self, N().gym_worker, py::none()).is_none();
        // Either text says what happened and what to do; the class's help (check the action, the
        // seed) would not fit.
        pc::raise_object(pc::told_exception(dep(error_class), wiped ? text(dep("SHUT_DOWN_MESSAGE")) : std::string(kRefusal)));
    }
}

// Steps and resets of an environment that was closed are refused here: its simulator no longer
// knows it.
void refuse_if_closed(const py::object &self, const char *error_class) {
    if (truthy(pc::attr_or(self, N().closed, py::bool_(false)))) {
        pc::raise_object(pc::told_exception(dep(error_class), kClosed));
    }
}

// A result entry that is missing aborts the proxy: the environment's state on the simulator is
// unknown. The package is shut down as for any lost environment, and the caller gets the error
// rather than made-up results.
[[noreturn]] void abort_missing(py::object self, const char *abort, const char *error_class, const char *what) {
    std::string message = "the simulator sent no " + std::string(what) + " result for " + where(self) +
                          "; the environment is aborted and velmoran shut down";
    self.attr(abort)();
    raise_error(error_class, message);
}

// What the result stage is handed: an exception object (the failure of the batch that carried
// the entry) is the error to raise; no entry aborts the proxy.
void check_entry(const py::object &self, const py::object &entry, const char *abort, const char *error_class,
                 const char *what) {
    if (PyExceptionInstance_Check(entry.ptr())) {
        pc::raise_object(entry);
    }
    if (!truthy(entry)) {
        abort_missing(self, abort, error_class, what);
    }
}

// The request stage: one request for this proxy's environment, and its entry of the reply
// (none when the reply has none).
py::object ask(const py::object &self, const py::dict &fields, const char *error_class, const char *verb) {
    py::object reply = request(self, fields);
    raise_if_failed(reply, error_class, std::string(verb) + " " + where(self));
    return entry_of(reply, self.attr(N().env_idx));
}

// ---- step, reset, close -------------------------------------------------------------------

py::object step(py::object self, py::object action) {
    refuse_if_aborted(self, "EnvStepError");
    refuse_if_closed(self, "EnvStepError");
    return self.attr(N().post_step)(self.attr(N().pre_step)(action));
}

py::object pre_step(py::object self, py::object action) {
    py::dict fields;
    fields[N().op] = N().step;
    fields[N().actions] = action;  // arrays travel as they are, with their dtype and shape
    return ask(self, fields, "EnvStepError", "step");
}

// A field of a result checked by `fit`: a misfit is the operation's error, naming the runner and
// the environment.
template <class F>
py::object checked(const py::object &self, const char *error_class, const char *what, const char *field, F &&fit) {
    try {
        return fit();
    } catch (const sf::misfit &m) {
        pc::raise_object(pc::told_exception(dep(error_class), "The simulator's " + std::string(what) + " result for " +
                                                                  where(self) + " does not fit: " + m.text(field) +
                                                                  sf::kReplyMisfitAdvice));
    }
}

// The observation of an entry as a value of the observation space.
py::object observation_of(const py::object &self, const result_form &form, const py::object &entry,
                          const char *error_class, const char *what) {
    py::object obs = present_field(entry, N().obs);
    return checked(self, error_class, what, "the observation", [&] {
        if (!obs) {
            throw sf::misfit{"", "is missing"};
        }
        return sf::fit(form.obs, obs);
    });
}

// A same-step autoreset's `final_obs` as gymnasium's own vector environments give it: an object
// array with each finished sub-environment's last observation, a value of the single
// observation space, and None elsewhere; its `_final_obs` mask an array of booleans.
void final_observations(const py::object &self, const result_form &form, const py::object &info) {
    if (!PyDict_Check(info.ptr())) {
        return;
    }
    py::dict infos = py::reinterpret_borrow<py::dict>(info);
    const py::str &key = N().final_obs, &mask_key = N().final_obs_mask;
    if (!infos.contains(key)) {
        return;
    }
    py::object np = dep("np");
    py::object values = infos[key];
    py::object mask = infos.contains(mask_key) ? py::object(infos[mask_key]) : py::object(py::none());
    py::object finals = np.attr("full")(form.num_envs, py::none(), py::arg("dtype") = "O");
    py::object flags = np.attr("zeros")(form.num_envs, py::arg("dtype") = C().flag_dtype);
    checked(self, "EnvStepError", "step", "info['final_obs']", [&] {
        if (!mask.is_none()) {
            flags = sf::flags(mask, form.num_envs);
        }
        if (py::len(values) != static_cast<size_t>(form.num_envs)) {
            throw sf::misfit{"", "has " + std::to_string(py::len(values)) + " entries for " +
                                     std::to_string(form.num_envs) + " environments"};
        }
        for (Py_ssize_t i = 0; i < form.num_envs; ++i) {
            py::object value = values[py::int_(i)];
            if (value.is_none()) {
                continue;
            }
            try {
                finals[py::int_(i)] = sf::fit(form.single_obs, value);
            } catch (sf::misfit &m) {
                m.where = "[" + std::to_string(i) + "]" + m.where;
                throw;
            }
            if (mask.is_none()) {
                flags[py::int_(i)] = true;
            }
        }
        return py::none();
    });
    infos[key] = finals;
    infos[mask_key] = flags;
}

py::tuple post_step(py::object self, py::object entry) {
    check_entry(self, entry, "_abort_step", "EnvStepError", "step");
    const names &n = N();
    const codec &c = C();
    const result_form &form = form_of(self);
    const bool vector = form.num_envs >= 0;
    py::object obs = observation_of(self, form, entry, "EnvStepError", "step");
    // An absent reward or flag is passed on as an empty dictionary.
    auto field = [&](const py::str &key, const char *label, auto &&fit) -> py::object {
        py::object value = present_field(entry, key);
        if (!value) {
            return py::dict();
        }
        return checked(self, "EnvStepError", "step", label, [&] { return fit(value); });
    };
    auto flag = [&](const py::object &v) -> py::object {
        return vector ? sf::flags(v, form.num_envs) : py::object(sf::flag(v));
    };
    py::object reward = field(n.reward, "the reward", [&](const py::object &v) {
        return vector ? sf::fit(form.rewards, v) : sf::reward(v);
    });
    py::object terminated = field(n.terminated, "terminated", flag);
    py::object truncated = field(n.truncated, "truncated", flag);
    // an info keeps its own element types: it is not an observation
    py::object info = c.to_arrays(field_of(entry, n.info));
    if (vector) {
        final_observations(self, form, info);
    }
    return py::make_tuple(obs, reward, terminated, truncated, info);
}

// Seeds the proxy's own generator as `Env.reset` does, so that `np_random` follows the seed.
void seed_locally(const py::object &self, const py::object &seed) {
    if (PyLong_Check(seed.ptr()) && !PyBool_Check(seed.ptr())) {
        py::tuple seeded = dep("np_random")(seed);
        self.attr("_np_random") = seeded[0];
        self.attr("_np_random_seed") = seeded[1];
    }
}

py::object reset(py::object self, py::object seed, py::object options) {
    refuse_if_aborted(self, "EnvResetError");
    refuse_if_closed(self, "EnvResetError");
    py::object entry = self.attr("pre_reset")(py::arg("seed") = seed, py::arg("options") = options);
    py::object result = self.attr("post_reset")(entry);
    seed_locally(self, seed);
    return result;
}

py::object pre_reset(py::object self, py::object seed, py::object options) {
    py::dict fields;
    fields[N().op] = N().reset;
    fields[N().seed] = seed;
    fields[N().options] = options;
    return ask(self, fields, "EnvResetError", "reset");
}

py::tuple post_reset(py::object self, py::object entry) {
    check_entry(self, entry, "_abort_reset", "EnvResetError", "reset");
    return py::make_tuple(observation_of(self, form_of(self), entry, "EnvResetError", "reset"),
                          C().to_arrays(field_of(entry, N().info)));
}

// Whether the proxy's environment can no longer be reached: its gym worker was shut down, or the
// service said that its runner is gone.
bool link_gone(const py::object &self) {
    py::object worker = pc::attr_or(self, N().gym_worker, py::none());
    if (worker.is_none() || truthy(pc::attr_or(worker, N().closed, py::bool_(false)))) {
        return true;
    }
    py::object env_worker = pc::attr_or(worker, "env_worker", py::none());
    py::object communicator = env_worker.is_none() ? env_worker : pc::attr_or(env_worker, "communicator", py::none());
    return !communicator.is_none() && !communicator.attr("_runner_gone")(self.attr(N().runner_id)).is_none();
}

// Frames are not served: the simulator renders in its own process and nothing comes back.
// Without a render mode there is nothing to render, and gymnasium's environments say so with a
// warning and return None.
py::object render(py::object self) {
    if (pc::attr_or(self, "render_mode", py::none()).is_none()) {
        py::object spec = pc::attr_or(self, "spec", py::none());
        std::string id = spec.is_none() ? std::string("<env id>") : text(spec.attr("id"));
        dep("gym").attr("logger").attr("warn")(
            "You are calling render method without specifying any render mode. You can specify the render_mode at "
            "initialization, e.g. gym.make(\"" + id + "\", render_mode=\"rgb_array\")");
        return py::none();
    }
    pc::raise(PyExc_NotImplementedError,
              "velmoran environments do not serve frames: render_mode " +
                  py::repr(pc::attr_or(self, "render_mode", py::none())).cast<std::string>() +
                  " reaches the simulator, which renders in its own process, but no frame comes back to the "
                  "trainer. Make the environment locally to render it.");
}

// What lives on the simulator cannot be read or set through the proxy: saying so beats a bare
// AttributeError, and beats setting an attribute on the proxy that the environment never sees.
std::string remote_attribute(const py::object &name) {
    return "velmoran: " + py::repr(name).cast<std::string>() +
           " is not an attribute of the trainer's proxy of this environment; the environment lives on the "
           "simulator, and its attributes cannot be read or set from the trainer. Give the environment what it "
           "needs as keyword arguments of make (e.g. gym.make(id, " + text(name) + "=...)).";
}

py::object get_wrapper_attr(py::object self, py::object name) {
    py::object value = pc::attr_or(self, name, py::object());
    if (!value) {
        pc::raise(PyExc_AttributeError, remote_attribute(name));
    }
    return value;
}

bool has_wrapper_attr(py::object self, py::object name) { return py::hasattr(self, name); }

// Reached only when the proxy holds no such attribute: `env.unwrapped.gravity` says where it
// lives. Protocol names (`__deepcopy__`, `__array__`, ...) that Python and NumPy probe keep the
// plain error.
py::object missing_attribute(py::object self, py::str name) {
    std::string n = name;
    if (n.size() > 4 && n.rfind("__", 0) == 0 && n.compare(n.size() - 2, 2, "__") == 0) {
        pc::raise(PyExc_AttributeError, "'" + pc::type_name(self) + "' object has no attribute '" + n + "'");
    }
    pc::raise(PyExc_AttributeError, remote_attribute(name));
}

// A copy would share the original's link and remote environments, or stand for none at all.
py::object refuse_copy(py::object self, py::args) {
    py::object spec = pc::attr_or(self, "spec", py::none());
    std::string id = spec.is_none() ? std::string("id") : py::repr(spec.attr("id")).cast<std::string>();
    pc::raise(PyExc_TypeError, "velmoran: a remote environment cannot be copied or pickled: it lives on the simulator, "
                               "and its proxy holds a link of this trainer. Make another one with gym.make(" +
                                   id + ", ...) instead.");
}

bool set_wrapper_attr(py::object self, py::object name, py::object value, py::object) {
    if (!py::hasattr(self, name)) {
        pc::raise(PyExc_AttributeError, remote_attribute(name));
    }
    py::setattr(self, name, value);
    return true;
}

void close_env(py::object self) {
    if (in_forked_child) {  // nothing of the environment is this process's to close
        if (py::hasattr(self, N().closed)) {
            self.attr(N().closed) = true;
        }
        return;
    }
    // An aborted environment has nothing left to close on a simulator (velmoran was shut down,
    // or the environment was lost): closing it, by hand or by gymnasium's own clean-up when a
    // vector wrapper is collected, is a quiet no-op.
    if (truthy(pc::attr_or(self, N().aborted, py::bool_(true)))) {
        if (py::hasattr(self, N().closed)) {
            self.attr(N().closed) = true;
        }
        return;
    }
    if (truthy(pc::attr_or(self, N().closed, py::bool_(false)))) {
        return;  // closed already: as for gymnasium's own environments, a second close does nothing
    }
    // Nothing is left to close when the environment's runner or velmoran's side of the link is
    // gone: clean-up code (`finally: env.close()`) must not fail on it.
    if (link_gone(self)) {
        self.attr(N().closed) = true;
        return;
    }
    py::dict fields;
    fields[N().op] = N().close;
    try {
        ask(self, fields, "EnvCloseError", "close");
    } catch (py::error_already_set &e) {
        if (!pc::is_ordinary(e)) {
            throw;
        }
        // A close that got no readable reply (the simulator is still busy with an earlier call
        // of this environment, or its link failed) cannot be done from here: the environment is
        // marked closed with one line, as clean-up code must not fail on it. The simulator's own
        // error from the environment's close still raises.
        const bool no_reply = truthy(pc::attr_or(e.value(), kNoReply, py::bool_(false)));
        if (!no_reply && !link_gone(self)) {
            throw;
        }
        if (no_reply) {
            dep("warn_news")("velmoran: closing " + where(self) + " got no reply from the simulator (" +
                             pc::message_of(e.value()) + "); it is marked closed here.");
        }
    }
    self.attr(N().closed) = true;
}

}  // namespace

PYBIND11_MODULE(gymproxy, m) {
    cb::bind(m);

    py::module_ gym = py::module_::import("gymnasium");
    m.attr("gym") = gym;
    m.attr("np") = py::module_::import("numpy");
    m.attr("np_random") = py::module_::import("gymnasium.utils.seeding").attr("np_random");
    m.attr("batch_space") = py::module_::import("gymnasium.vector.utils").attr("batch_space");
    py::module_ vector_env = py::module_::import("gymnasium.vector.vector_env");
    m.attr("AutoresetMode") = vector_env.attr("AutoresetMode");
    py::module_ wirepack = py::module_::import("velmoran._internal.wirepack");
    for (const char *name : {"convert_ndarrays_to_nested_lists", "convert_nested_lists_to_ndarrays", "space_from_dict"}) {
        m.attr(name) = wirepack.attr(name);
    }
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    for (const char *name : {"EnvMakeError", "EnvStepError", "EnvResetError", "EnvCloseError"}) {
        m.attr(name) = errtaxon.attr(name);
    }
    py::module_ faultgate = py::module_::import("velmoran._internal.faultgate");
    py::object remote_handler = faultgate.attr("RemoteHandler");
    m.attr("RemoteHandler") = remote_handler;
    m.attr("create_exception") = faultgate.attr("create_exception");
    m.attr("warn_news") = py::module_::import("velmoran._internal.consolio").attr("warn_news");
    m.attr("SHUT_DOWN_MESSAGE") = py::module_::import("velmoran._internal.learner.gymgate").attr("SHUT_DOWN_MESSAGE");

    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { in_forked_child = true; }));

    m.attr("REWARD_DTYPE") = C().reward_dtype;
    m.attr("FLAG_DTYPE") = C().flag_dtype;
    m.attr("DUMMY_REWARD") = kDummyReward;
    m.attr("REFUSAL_MESSAGE") = kRefusal;
    m.attr("CLOSED_MESSAGE") = kClosed;

    // No boundary here prints: what fails in an environment's make, step, reset or close is told
    // by the exception it raises (a make that fails is the factories' cue to fall back to
    // gymnasium's own, and they print the one line about it).
    auto boundary = [&](const char *error_class) {
        return remote_handler(py::arg("exc_cls") = m.attr(error_class), py::arg("print") = false);
    };
    py::object none = py::none();

    velmoran::pyclass::builder cls(kModule, kClass);
    cls.doc("A local gymnasium environment whose reset, step and close run on a simulator.");
    cls.attr("__new__",
             py::module_::import("builtins")
                 .attr("staticmethod")(cls.function(
                     "__new__", py::cpp_function(&new_wrapper, py::arg("cls")))));
    cls.attr("__init__", boundary("EnvMakeError")(cls.function(
                             "__init__",
                             py::cpp_function(&init, py::arg("self"), py::arg("gym_worker"), py::arg("runner_id"),
                                              py::arg("env_idx"), py::arg("env_id"), py::arg("num_envs") = none))));
    cls.method("_make_call",
               py::cpp_function(&make_call, py::arg("self"), py::arg("env_key"), py::arg("framework"),
                                py::arg("env_id"), py::arg("make_kwargs") = none, py::arg("entry_point") = none));
    cls.method("_make_vec_call",
               py::cpp_function(&make_vec_call, py::arg("self"), py::arg("env_key"), py::arg("framework"),
                                py::arg("env_id"), py::arg("num_envs"), py::arg("make_kwargs") = none,
                                py::arg("entry_point") = none));
    cls.method("make_gateway_env",
               py::cpp_function(&make_gateway_env, py::arg("self"), py::arg("env_key"), py::arg("framework"),
                                py::arg("env_id"), py::arg("num_envs") = none, py::arg("entry_point") = none,
                                py::arg("make_kwargs") = none));
    cls.method("_get_dummy_reset", py::cpp_function(&dummy_reset, py::arg("self")));
    cls.method("_get_dummy_step_results", py::cpp_function(&dummy_step, py::arg("self")));
    cls.method("_abort_reset", py::cpp_function(&abort_reset, py::arg("self")));
    cls.method("_abort_step", py::cpp_function(&abort_step, py::arg("self")));
    cls.attr("step", boundary("EnvStepError")(cls.function(
                         "step", py::cpp_function(&step, py::arg("self"), py::arg("action")))));
    cls.attr("pre_step", boundary("EnvStepError")(cls.function(
                             "pre_step", py::cpp_function(&pre_step, py::arg("self"), py::arg("action")))));
    cls.attr("post_step", boundary("EnvStepError")(cls.function(
                              "post_step", py::cpp_function(&post_step, py::arg("self"), py::arg("entry")))));
    cls.attr("reset", boundary("EnvResetError")(cls.function(
                          "reset",
                          py::cpp_function(&reset, py::arg("self"), py::arg("seed") = none, py::arg("options") = none))));
    cls.attr("pre_reset", boundary("EnvResetError")(cls.function(
                              "pre_reset",
                              py::cpp_function(&pre_reset, py::arg("self"), py::arg("seed") = none,
                                               py::arg("options") = none))));
    cls.attr("post_reset", boundary("EnvResetError")(cls.function(
                               "post_reset", py::cpp_function(&post_reset, py::arg("self"), py::arg("entry")))));
    cls.method("render", py::cpp_function(&render, py::arg("self")));
    cls.method("get_wrapper_attr", py::cpp_function(&get_wrapper_attr, py::arg("self"), py::arg("name")));
    cls.method("has_wrapper_attr", py::cpp_function(&has_wrapper_attr, py::arg("self"), py::arg("name")));
    cls.method("__getattr__", py::cpp_function(&missing_attribute, py::arg("self"), py::arg("name")));
    for (const char *name : {"__copy__", "__deepcopy__", "__reduce_ex__", "__reduce__"}) {
        cls.method(name, py::cpp_function(&refuse_copy, py::arg("self")));
    }
    cls.method("set_wrapper_attr", py::cpp_function(&set_wrapper_attr, py::arg("self"), py::arg("name"),
                                                    py::arg("value"), py::kw_only(), py::arg("force") = true));
    cls.attr("close", boundary("EnvCloseError")(
                          cls.function("close", py::cpp_function(&close_env, py::arg("self")))));
    py::object wrapper_cls = cls.build(py::make_tuple(gym.attr("Env")));
    m.attr(kClass) = wrapper_cls;

    velmoran::pyclass::builder vec(kModule, kVectorClass);
    vec.doc("The proxy of a remote vector environment: a GymEnvWrapper that is also a gymnasium VectorEnv.");
    vec.attr("__init__", boundary("EnvMakeError")(vec.function(
                             "__init__",
                             py::cpp_function(&init_vector, py::arg("self"), py::arg("gym_worker"),
                                              py::arg("runner_id"), py::arg("env_idx"), py::arg("env_id"),
                                              py::arg("num_envs") = none))));
    // VectorEnv closes itself when collected; for a proxy that would be a remote request from
    // whatever thread the collector runs on, so the remote environment is closed only by close().
    vec.method("__del__", py::cpp_function([](py::object) {}, py::arg("self")));
    m.attr(kVectorClass) = vec.build(py::make_tuple(wrapper_cls, vector_env.attr("VectorEnv")));
}
