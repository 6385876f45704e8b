// poolkeep: the gym workers of one training session and the slots of its remote environments.
//
// `RemoteEnvPool` starts min(R, W) gym workers for a session of R environment runners and W
// workers (runner i is served by worker i mod W) and hands out slots (gym worker, runner id,
// environment index) in strict rotation over the runners. `RemoteEnvManager` builds one
// environment proxy on the pool's next slot and remembers it weakly, so that the pool's
// shutdown can wipe the proxies it made. Importing the module registers an exit hook that
// shuts the current pool down.
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pylock.hpp>
#include <velmoran/pyseq.hpp>

#include <string>
#include <vector>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pycall = velmoran::pycall;
using pycall::truthy;
using velmoran::py_lock_guard;

namespace {

constexpr const char *kModule = "velmoran._internal.learner.poolkeep";
constexpr const char *kPool = "RemoteEnvPool";
constexpr const char *kManager = "RemoteEnvManager";

// Counts of a configuration that names none.
constexpr long kDefaultEnvRunners = 1;
constexpr long kDefaultWorkers = 1;
// Seconds each bounded wait of a gym worker's shutdown may take. A farewell and a close take
// milliseconds; only a service that stopped answering makes a worker wait this long, once per
// worker, so that an exit behind an unresponsive service still ends soon.
constexpr double kShutdownTimeout = 2.0;

py::handle this_module() { return pycall::module(kModule); }

py::object dep(const char *name) { return this_module().attr(name); }

// a % b as the interpreter computes it (ZeroDivisionError for b = 0).
py::object remainder(const py::object &a, const py::object &b) {
    PyObject *r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

py::object count_of(const py::object &config, const char *key, long fallback) {
    return pycall::to_int(config.attr("get")(key, fallback));
}

// ---- RemoteEnvPool ------------------------------------------------------------------------

void pool_init(py::object self, py::object config) {
    self.attr("config") = config;
    self.attr("num_env_runners") = count_of(config, "num_env_runners", kDefaultEnvRunners);
    self.attr("num_workers") = count_of(config, "num_workers", kDefaultWorkers);
    long runners = self.attr("num_env_runners").cast<long>();
    self.attr("_lock") = py::module_::import("threading").attr("Lock")();
    self.attr("gym_workers") = py::list();
    self.attr("runner_to_worker") = py::dict();
    py::list counts;
    for (long i = 0; i < runners; ++i) {
        counts.append(0);
    }
    self.attr("runner_env_counts") = counts;
    self.attr("_next_runner") = 0;
    self.attr("_closed") = false;
    // Registered before any gym worker exists, so that workers started by a construction that
    // fails half-way are still shut down at exit.
    dep("atexit").attr("register")(self.attr("shutdown"));
    self.attr("_init_runners")();
    self.attr("_manager") = py::none();
    py::setattr(dep(kPool), "_instance", self);
}

void init_runners(py::object self) {
    py::object runners = self.attr("num_env_runners");
    py::object workers = self.attr("num_workers");
    py::list gym_workers = self.attr("gym_workers");
    py::dict runner_to_worker = self.attr("runner_to_worker");
    py::object gym_worker_cls = dep("GymWorker");
    long r = runners.cast<long>();
    for (long i = 0; i < r; ++i) {
        py::object w = remainder(py::int_(i), workers);  // W = 0 fails here, with the division error
        long index = w.cast<long>();
        py::object worker;
        if (index >= static_cast<long>(gym_workers.size())) {
            worker = gym_worker_cls(py::arg("worker_index") = w, py::arg("config") = self.attr("config"));
            gym_workers.append(worker);
        } else {
            worker = gym_workers[index];
        }
        worker.attr("register_runner")(i);
        runner_to_worker[py::int_(i)] = w;
    }
}

py::tuple assign_gym_worker(py::object self) {
    py_lock_guard guard(self.attr("_lock"));
    py::object runners = self.attr("num_env_runners");
    py::object r = remainder(self.attr("_next_runner"), runners);  // R = 0 fails with the division error
    py::object w = self.attr("runner_to_worker")[r];
    py::object worker = self.attr("gym_workers")[w];
    py::list counts = self.attr("runner_env_counts");
    py::object env_index = counts[r];
    counts[r] = env_index + py::int_(1);
    self.attr("_next_runner") = remainder(r + py::int_(1), runners);
    return py::make_tuple(worker, r, env_index);
}

void pool_shutdown(py::object self, py::object timeout, py::object global_shutdown) {
    {
        py_lock_guard guard(self.attr("_lock"));
        if (truthy(self.attr("_closed"))) {
            return;
        }
        self.attr("_closed") = true;
    }
    py::list workers = py::list(self.attr("gym_workers"));
    for (py::handle worker : workers) {
        if (py::hasattr(worker, "shutdown")) {
            worker.attr("shutdown")(py::arg("timeout") = timeout, py::arg("global_shutdown") = false);
        }
    }
    self.attr("gym_workers").attr("clear")();
    self.attr("runner_to_worker").attr("clear")();
    py::list counts;
    long runners = self.attr("num_env_runners").cast<long>();
    for (long i = 0; i < runners; ++i) {
        counts.append(0);
    }
    self.attr("runner_env_counts") = counts;
    self.attr("_next_runner") = 0;
    // A pool whose construction failed has no manager yet; its exit registration still runs.
    py::object manager = pycall::attr_or(self, "_manager", py::none());
    if (!manager.is_none()) {
        manager.attr("shutdown_wrappers")();
    }
    py::setattr(dep(kPool), "_instance", py::none());
    if (truthy(global_shutdown)) {
        py::module_::import("velmoran._internal.stopmgr").attr("shutdown_velmoran")();
    }
}

py::object pool_enter(py::object self) { return self; }

void pool_exit(py::object self, py::args) { self.attr("shutdown")(); }

// ---- RemoteEnvManager -----------------------------------------------------------------------

void manager_init(py::object self, py::object pool) {
    self.attr("pool") = pool;
    pool.attr("_manager") = self;
    self.attr("_wrappers") = dep("weakref").attr("WeakSet")();
}

py::object create_gym_env(py::object self, py::object env_id, py::object num_envs, py::kwargs kwargs) {
    py::tuple slot = velmoran::pyseq::unpack_exactly(self.attr("pool").attr("assign_gym_worker")(), 3);
    py::dict call;
    call["gym_worker"] = slot[0];
    call["runner_id"] = slot[1];
    call["env_idx"] = slot[2];
    call["env_id"] = env_id;
    call["num_envs"] = num_envs;
    for (auto item : kwargs) {
        if (call.contains(item.first)) {
            throw py::type_error(std::string(kManager) + ".create_gym_env() got multiple values for keyword argument '" +
                                 py::str(item.first).cast<std::string>() + "'");
        }
        call[item.first] = item.second;
    }
    py::object env = dep("GymEnvWrapper")(**call);
    self.attr("_wrappers").attr("add")(env);
    return env;
}

// What a wiped proxy keeps: what describes the environment, which code reads after the
// environment is gone (repr, spaces to sample from, wrappers built on it), and whether it was
// closed (a vector environment's `closed` is an attribute of its own: cleared, it would read as
// the class's False, and gymnasium's clean-up would close the environment once more).
constexpr const char *kKeptOnWipe[] = {"closed", "num_envs", "observation_space", "action_space",
                                       "single_observation_space", "single_action_space", "metadata",
                                       "render_mode", "spec"};

void shutdown_wrappers(py::object self) {
    py::list alive = py::list(self.attr("_wrappers"));
    for (py::handle env : alive) {
        py::dict attributes = env.attr("__dict__");
        py::dict kept;
        for (const char *name : kKeptOnWipe) {
            if (attributes.contains(name)) {
                kept[name] = attributes[name];
            }
        }
        attributes.attr("clear")();
        try {
            env.attr("_aborted") = true;
            for (auto item : kept) {
                py::setattr(env, item.first, item.second);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) {
                throw;
            }
        }
    }
    self.attr("_wrappers").attr("clear")();
}

// ---- the exit hook --------------------------------------------------------------------------

void exit_hook() {
    py::dict globals = this_module().attr("__dict__");
    if (!globals.contains(kPool) || !truthy(globals[kPool])) {
        return;
    }
    py::object pool = pycall::attr_or(globals[kPool], "_instance", py::none());
    if (pool.is_none()) {
        return;
    }
    pool.attr("shutdown")();
}

}  // namespace

PYBIND11_MODULE(poolkeep, m) {
    cb::bind(m);

    m.attr("atexit") = py::module_::import("atexit");
    m.attr("weakref") = py::module_::import("weakref");
    m.attr("GymWorker") = py::module_::import("velmoran._internal.learner.gymgate").attr("GymWorker");
    m.attr("GymEnvWrapper") = py::module_::import("velmoran._internal.learner.gymproxy").attr("GymEnvWrapper");
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    for (const char *name : {"GymWorkerStartupError", "ShutdownCrashedError"}) {
        m.attr(name) = errtaxon.attr(name);
    }
    py::object remote_handler = py::module_::import("velmoran._internal.faultgate").attr("RemoteHandler");
    m.attr("RemoteHandler") = remote_handler;
    auto boundary = [&](const char *error_class, bool print = false) {
        return remote_handler(py::arg("exc_cls") = m.attr(error_class), py::arg("print") = print);
    };
    py::object none = py::none();

    velmoran::pyclass::builder pool(kModule, kPool);
    pool.doc("The gym workers of one training session, and the slots of its remote environments.");
    pool.attr("__init__", boundary("GymWorkerStartupError")(pool.function(
                              "__init__", py::cpp_function(&pool_init, py::arg("self"), py::arg("config")))));
    pool.attr("_init_runners", boundary("GymWorkerStartupError")(pool.function(
                                   "_init_runners", py::cpp_function(&init_runners, py::arg("self")))));
    pool.attr("assign_gym_worker", boundary("GymWorkerStartupError")(pool.function(
                                       "assign_gym_worker", py::cpp_function(&assign_gym_worker, py::arg("self")))));
    pool.attr("shutdown", boundary("ShutdownCrashedError")(pool.function(
                              "shutdown",
                              py::cpp_function(&pool_shutdown, py::arg("self"), py::arg("timeout") = kShutdownTimeout,
                                               py::arg("global_shutdown") = false))));
    pool.method("__enter__", py::cpp_function(&pool_enter, py::arg("self")));
    pool.method("__exit__", py::cpp_function(&pool_exit, py::arg("self")));
    m.attr(kPool) = pool.build();

    velmoran::pyclass::builder manager(kModule, kManager);
    manager.doc("Builds environment proxies on the slots of one pool and remembers them weakly.");
    manager.attr("__init__", boundary("GymWorkerStartupError")(manager.function(
                                 "__init__", py::cpp_function(&manager_init, py::arg("self"), py::arg("pool")))));
    manager.attr("create_gym_env",
                 boundary("GymWorkerStartupError", true)(manager.function(
                     "create_gym_env",
                     py::cpp_function(&create_gym_env, py::arg("self"), py::arg("env_id"), py::arg("num_envs") = none))));
    manager.method("shutdown_wrappers", py::cpp_function(&shutdown_wrappers, py::arg("self")));
    m.attr(kManager) = manager.build();

    py::object hook = cb::native_function(py::cpp_function(&exit_hook),
                                        {.name = "_shutdown_current_pool",
                                         .module = kModule});
    m.attr("_shutdown_current_pool") = hook;
    m.attr("atexit").attr("register")(hook);
}
