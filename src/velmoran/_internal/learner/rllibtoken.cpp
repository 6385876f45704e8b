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

void creator_init(py::object self, py::object token) { self.attr("_token") = token; }

py::object creator_call(py::object self, py::object env_context) {
    return hook().attr("velmoran_env_creator")(env_context, self.attr("_token"));
}

py::str creator_repr(py::object) { return py::str("<velmoran environment creator (configuration token hidden)>"); }

py::tuple creator_reduce(py::object self) {
    return py::make_tuple(py::type::of(self), py::make_tuple(self.attr("_token")));
}

// ---- the three token functions -----------------------------------------------------------------

void register_env_with_token(py::object env_id, py::object token) {
    py::module_ reg = registration();
    py::object creator = this_module().attr(kCreator)(token);
    reg.attr("_global_registry").attr("register")(reg.attr("ENV_CREATOR"), env_id, creator);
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
// its environment runs remotely, then builds, then binds the algorithm to its session.
py::object algorithm_class() { return py::module_::import("ray.rllib.algorithms.algorithm").attr("Algorithm"); }

py::object bind_build_algo(py::object token) {
    py::object cls = algorithm_class();
    py::object original = cls.attr("__dict__")["__init__"];
    py::object replacement = cb::wraps(
        py::cpp_function([original, token](py::object self, py::object config, py::object env, py::kwargs kwargs) {
            py::module_ h = hook();
            py::tuple built = h.attr("_build_algorithm_config")(py::type::of(self), config, token);
            py::list opened = built[2];
            try {
                original(self, built[0], env, **kwargs);
            } catch (py::error_already_set &) {
                // A build that failed stops nothing later: its runners are released now.
                for (py::handle session : opened) {
                    h.attr("_release_session")(session);
                }
                throw;
            }
            h.attr("_track_algorithm")(self, opened, built[1], built[3]);
        }, py::arg("self"), py::arg("config") = py::none(), py::arg("env") = py::none()),
        original, false);
    replacement.attr(kBoundMark) = true;
    cls.attr("__init__") = replacement;
    return original;
}

void restore_build_algo(py::object original) { algorithm_class().attr("__init__") = original; }

}  // namespace

PYBIND11_MODULE(rllibtoken, m) {
    cb::bind(m);

    velmoran::pyclass::builder creator(kModule, kCreator);
    creator.doc("RLlib environment creator bound to a configuration token.");
    creator.method("__init__", py::cpp_function(&creator_init, py::arg("self"), py::arg("token")));
    creator.method("__call__", py::cpp_function(&creator_call, py::arg("self"), py::arg("env_context")));
    creator.method("__repr__", py::cpp_function(&creator_repr, py::arg("self")));
    creator.method("__reduce__", py::cpp_function(&creator_reduce, py::arg("self")));
    m.attr(kCreator) = creator.build();

    // Every id registered with a token in this process, and its token: the build hook registers
    // such an id again with its own session.
    m.attr("_REGISTERED") = py::dict();

    cb::define(m, "register_env_with_token",
               py::cpp_function(&register_env_with_token, py::arg("env_id"), py::kw_only(), py::arg("token")),
               "Register an environment id with RLlib so that creating it calls velmoran_env_creator with this token.");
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
