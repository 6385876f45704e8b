// rllibtoken: binds the configuration token to RLlib's environment registration and algorithm
// build, and registers environments whose creator carries a token.
//
// The registered creator is a small callable object that holds the token. Ray pickles it into
// its registry and every environment-runner process unpickles it: the class pickles by
// reference to this module, so a fresh worker only needs velmoran importable. Its repr hides
// the token, which can be decoded to the API key.
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pyclass.hpp>

namespace py = pybind11;
namespace cb = velmoran::callable;

namespace {

constexpr const char *kModule = "velmoran._internal.learner.rllibtoken";
constexpr const char *kCreator = "_TokenCreator";
constexpr const char *kHook = "velmoran._internal.learner.rllibhook";
constexpr const char *kBoundMark = "_velmoran_token_bound";

py::handle this_module() { return velmoran::pycall::module(kModule); }
py::module_ hook() { return py::module_::import(kHook); }
py::module_ registration() { return py::module_::import("ray.tune.registry"); }

// ---- the token-bound creator -------------------------------------------------------------------

// `creator`: the user's own creator of a name given to register_env, kept for an algorithm that
// velmoran does not build; Ray pickles it along, as it pickles a creator registered without
// velmoran.
void creator_init(py::object self, py::object token, py::object creator) {
    self.attr("_token") = token;
    self.attr("_creator") = creator;
}

py::object creator_call(py::object self, py::object env_context) {
    return hook().attr("velmoran_env_creator")(env_context, self.attr("_token"), self.attr("_creator"));
}

py::str creator_repr(py::object) { return py::str("<velmoran environment creator (configuration token hidden)>"); }

py::tuple creator_reduce(py::object self) {
    return py::make_tuple(py::type::of(self), py::make_tuple(self.attr("_token"), self.attr("_creator")));
}

// ---- the three token functions -----------------------------------------------------------------

// Ray's registry keeps the job id of its first use as the prefix of its keys. After
// `ray.shutdown()` and a new `ray.init()` to a running cluster the job is another one, whose
// workers look under the new id: the registry is made to follow the current job.
void follow_current_job() {
    py::module_ ray = py::module_::import("ray");
    if (!velmoran::pycall::truthy(ray.attr("is_initialized")())) {
        return;
    }
    py::object registry = registration().attr("_global_registry");
    py::object prefix = velmoran::pycall::attr_or(registry, "_prefix", py::none());
    if (!prefix.is_none() && !prefix.equal(ray.attr("get_runtime_context")().attr("get_job_id")())) {
        registry.attr("_prefix") = py::none();
    }
}

void register_env_with_token(py::object env_id, py::object token, py::object creator) {
    follow_current_job();
    py::module_ reg = registration();
    // A creator Ray cannot pickle stays out: the registration then serves velmoran's builds only.
    const bool pickles = creator.is_none() || velmoran::pycall::best_effort([&] {
        py::module_::import("ray.cloudpickle").attr("dumps")(creator);
    });
    py::object registered = this_module().attr(kCreator)(token, pickles ? creator : py::object(py::none()));
    reg.attr("_global_registry").attr("register")(reg.attr("ENV_CREATOR"), env_id, registered);
    this_module().attr("_REGISTERED")[env_id] = token;
}

void restore_register_env(py::object original) {
    py::module_ reg = registration();
    reg.attr("register_env") = original;
    py::module_ tune = py::module_::import("ray.tune");
    py::object current = velmoran::pycall::attr_or(tune, "register_env", py::none());
    if (!current.is_none() && py::hasattr(current, kBoundMark)) {
        tune.attr("register_env") = original;
    }
}

py::object bind_register_env(py::object token) {
    py::module_ reg = registration();
    py::object original = reg.attr("register_env");
    py::object replacement = cb::wraps(
        py::cpp_function([token](py::object name, py::object env_creator) {
            py::module_ h = hook();
            py::object base = h.attr("VelmoranConfig").attr("from_token")(token);
            return h.attr("velmoran_register_env")(name, env_creator, base);
        }, py::arg("name"), py::arg("env_creator")),
        original, false);
    replacement.attr(kBoundMark) = true;
    reg.attr("register_env") = replacement;
    py::module_ tune = py::module_::import("ray.tune");
    if (velmoran::pycall::attr_or(tune, "register_env", py::none()).is(original)) {
        tune.attr("register_env") = replacement;
    }
    return original;
}

// Every algorithm is built by `Algorithm.__init__`: from `build_algo()`, from a checkpoint
// (`Algorithm.from_checkpoint`, which builds from the configuration the checkpoint holds), by Tune
// or directly. The token-bound replacement fits the configuration to a new session first when
// its environment runs remotely, then builds, then binds the algorithm to its session. It takes
// every call form RLlib's own takes: the configuration positionally or as `config=`, the
// deprecated `env`, and Tune's keywords (`logger_creator`, `storage`, ...) passed on as they are.
py::object algorithm_class() { return py::module_::import("ray.rllib.algorithms.algorithm").attr("Algorithm"); }

void build_bound(const py::object &original, const py::object &token, py::args args, py::kwargs kwargs) {
    if (args.size() == 0) {
        throw py::type_error("Algorithm.__init__() missing its instance");
    }
    py::object self = args[0];
    const bool positional = args.size() > 1;
    py::object config = positional ? py::object(args[1])
                                   : (kwargs.contains("config") ? py::object(kwargs["config"]) : py::object(py::none()));
    py::module_ h = hook();
    py::tuple built = h.attr("_build_algorithm_config")(py::type::of(self), config, token);
    py::list opened = built[2];
    py::list call(args);
    if (positional) {
        call[1] = built[0];
    } else if (kwargs.contains("config") || !built[0].is_none()) {
        kwargs["config"] = built[0];
    }
    try {
        original(*py::tuple(call), **kwargs);
    } catch (py::error_already_set &e) {
        // A build that failed stops nothing later: its runners are released now. When its
        // environment runners could not make their environments on the simulator, that is the
        // error: RLlib's own (an IndexError while it looks for spaces) names nothing of it.
        py::object why = py::none();
        if (e.matches(PyExc_Exception)) {
            for (py::handle session : opened) {
                velmoran::pycall::best_effort([&] {
                    if (why.is_none()) {
                        why = h.attr("_make_failure")(session);
                    }
                });
            }
        }
        for (py::handle session : opened) {
            h.attr("_release_session")(session);
        }
        if (!why.is_none()) {
            static velmoran::pycall::kept creation{"velmoran._internal.errtaxon", "EnvRunnerEnvCreationError"};
            velmoran::pycall::raise_in_context(
                velmoran::pycall::told_exception(
                    creation(), "The algorithm cannot be built: its environment runners could not make their "
                                "environments on the simulator: " + velmoran::pycall::text(why)),
                e.value());
        }
        throw;
    }
    h.attr("_track_algorithm")(self, opened, built[1], built[3]);
}

// Ray Tune builds each trial's algorithm in an actor of its own, a process where velmoran does
// not run; the trial's environments are made there, by RLlib. Tune asks the algorithm class for
// the trial's resources in this process first: that is where the one line about it is said.
py::object resource_request(const py::object &original, py::object cls, py::object config) {
    hook().attr("_tell_tune_trial")(config);
    return original.attr("__func__")(cls, config);
}

// `Algorithm.__init__` while the build is bound: a function of this module, so that what Ray
// pickles of an algorithm class (Tune's trial actors) refers to it by name. In a process where the
// build is not bound (a trial's actor) it is RLlib's own `__init__`.
void algorithm_init(py::args args, py::kwargs kwargs) {
    py::object bound = this_module().attr("_BOUND_INIT");
    if (bound.is_none()) {
        bound = algorithm_class().attr("__dict__")["__init__"];
    }
    bound(*args, **kwargs);
}

py::object bind_build_algo(py::object token) {
    py::object cls = algorithm_class();
    py::object original = cls.attr("__dict__")["__init__"];
    this_module().attr("_BOUND_INIT") = py::cpp_function([original, token](py::args args, py::kwargs kwargs) {
        build_bound(original, token, std::move(args), std::move(kwargs));
    });
    py::object init = this_module().attr("_algorithm_init");
    init.attr("__signature__") = py::module_::import("inspect").attr("signature")(original);
    // Ray makes an actor of an algorithm class (Tune's trials) only with an `__init__` it sees as
    // a Python function, whose signature it checks the actor's arguments against; otherwise it
    // gives the actor an empty `__init__` of its own. partialmethod hands Ray such a function,
    // with the signature of RLlib's own.
    cls.attr("__init__") = py::module_::import("functools").attr("partialmethod")(init);

    py::object request = cls.attr("__dict__")["default_resource_request"];
    py::object request_replacement = cb::wraps(
        py::cpp_function([request](py::object klass, py::object config) { return resource_request(request, klass, config); },
                         py::arg("cls"), py::arg("config")),
        request.attr("__func__"), false);
    // Tune compares the method's code with its base's to see whether it asks for resources.
    request_replacement.attr("__code__") = request.attr("__func__").attr("__code__");
    this_module().attr("_ORIGINAL_RESOURCE_REQUEST") = request;
    cls.attr("default_resource_request") = py::module_::import("builtins").attr("classmethod")(request_replacement);
    return original;
}

void restore_build_algo(py::object original) {
    py::object cls = algorithm_class();
    cls.attr("__init__") = original;
    this_module().attr("_BOUND_INIT") = py::none();
    py::object request = this_module().attr("_ORIGINAL_RESOURCE_REQUEST");
    if (!request.is_none()) {
        cls.attr("default_resource_request") = request;
        this_module().attr("_ORIGINAL_RESOURCE_REQUEST") = py::none();
    }
}

}  // namespace

PYBIND11_MODULE(rllibtoken, m) {
    cb::bind(m);

    velmoran::pyclass::builder creator(kModule, kCreator);
    creator.doc("RLlib environment creator bound to a configuration token.");
    creator.method("__init__", py::cpp_function(&creator_init, py::arg("self"), py::arg("token"),
                                                py::arg("creator") = py::none()));
    creator.method("__call__", py::cpp_function(&creator_call, py::arg("self"), py::arg("env_context")));
    creator.method("__repr__", py::cpp_function(&creator_repr, py::arg("self")));
    creator.method("__reduce__", py::cpp_function(&creator_reduce, py::arg("self")));
    m.attr(kCreator) = creator.build();

    // Every id registered with a token in this process, and its token: the build hook registers
    // such an id again with its own session.
    m.attr("_REGISTERED") = py::dict();
    // The token-bound algorithm build, while it is bound.
    m.attr("_BOUND_INIT") = py::none();
    cb::define(m, "_algorithm_init", py::cpp_function(&algorithm_init),
               "Algorithm.__init__ while velmoran binds the algorithm build: the bound build in this process, "
               "RLlib's own elsewhere.");
    // RLlib's own resource request of an algorithm class, while the build is bound.
    m.attr("_ORIGINAL_RESOURCE_REQUEST") = py::none();

    cb::define(m, "register_env_with_token",
               py::cpp_function(&register_env_with_token, py::arg("env_id"), py::kw_only(), py::arg("token"),
                                py::arg("creator") = py::none()),
               "Register an environment id with RLlib so that creating it calls velmoran_env_creator with this token "
               "(and the user's own creator, for an algorithm that velmoran does not build).");
    cb::define(m, "_follow_current_job", py::cpp_function(&follow_current_job),
               "Make Ray's environment registry write and read under the running job's id.");
    cb::define(m, "bind_register_env", py::cpp_function(&bind_register_env, py::arg("token")),
               "Put the token-bound velmoran_register_env in place of RLlib's register_env; returns RLlib's own.");
    cb::define(m, "bind_build_algo", py::cpp_function(&bind_build_algo, py::arg("token")),
               "Make the algorithm build (Algorithm.__init__, which build_algo and from_checkpoint call) fit its "
               "configuration to a session with this token first; returns RLlib's own.");
    cb::define(m, "_restore_build_algo", py::cpp_function(&restore_build_algo, py::arg("original")),
               "Put RLlib's own algorithm build back where bind_build_algo replaced it.");
    cb::define(m, "_restore_register_env", py::cpp_function(&restore_register_env, py::arg("original")),
               "Put RLlib's register_env back where bind_register_env replaced it.");
}
