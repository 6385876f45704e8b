// The patched DummyVecEnv: `step_wait` and `reset` send one request per (gym worker, runner)
// group of remote sub-environments, all at once, through the fan-out on the vector
// environment's private loop, then hand every sub-environment its own result.
//
// How a sub-environment takes its result depends on what wraps its proxy:
// - a patched Monitor right around the proxy: `step(<batched result>)` / `post_reset(entry)`;
// - the proxy itself: its `post_step(entry)` / `post_reset(entry)`;
// - any other wrappers (a `wrapper_class` around the Monitor, ...): the proxy answers its next
//   `step` / `reset` with the batched result instead of a request of its own, and the wrappers
//   run as they always do;
// - an environment that is not remote: its own `step` / `reset`, as Stable-Baselines3 does.
// A vector environment without remote sub-environments runs Stable-Baselines3's own methods.
#include "parts.hpp"

#include <velmoran/pyseq.hpp>

#include <algorithm>
#include <memory>

namespace velmoran::sb3hook {

namespace {

using velmoran::pyseq::unpack_exactly;

// A base environment counts as a remote proxy only when its type's `__name__` and `__module__`
// both equal these texts. A subclass of the proxy defined under another name or module is treated
// as a local environment.
constexpr const char *kProxyModule = "velmoran._internal.learner.gymproxy";
constexpr const char *kProxyClass = "GymEnvWrapper";

// ---- what the sub-environments are ----------------------------------------------------------

enum class kind { local, bare, monitor, chain, gone };

// Describes one sub-environment. A local slot fills only `env` and `base`, and a gone slot has no
// worker. The remote kinds fill every field. The kind is bare when `env` is the proxy itself,
// monitor when a patched Monitor wraps the proxy directly, and chain otherwise; chain is handled
// by the default branch of the step and reset switches.
struct slot {
    kind k = kind::local;
    py::object env;     // the sub-environment as the vector environment holds it
    py::object base;    // its innermost environment
    py::object worker;  // the proxy's gym worker, runner id and environment key
    py::object runner_id;
    // The proxy's `env_idx` is turned into a str once. The same text then goes into the group's
    // `env_ids` request list and into `key`, so a reply entry is found under the exact key it was
    // requested with.
    py::str env_idx;
    py::tuple key;  // (runner id, environment key): its place in the fan-out's result map
};

// All remote sub-environments that share one (gym worker, runner id). `env_ids` and `positions`
// run in parallel, in the vector environment's order, so the k-th action or seed sent for the
// group belongs to `positions[k]`.
struct group {
    py::object worker;
    py::object runner_id;
    py::list env_ids;
    std::vector<size_t> positions;
};

// A vector environment's view of its sub-environments, kept on it as `_vlm_plan`.
struct vec_plan {
    // The `generation()` value at build time. `plan_of` throws the plan away as soon as
    // `generation()` returns something else.
    long generation = -1;
    std::vector<slot> slots;
    std::vector<group> groups;
    // Set as soon as any sub-environment is a proxy, including a gone one. The batched path then
    // runs, so a gone slot is refused by `check_remote` rather than being stepped by
    // Stable-Baselines3's own methods.
    bool remote = false;
};
using plan_ptr = std::shared_ptr<vec_plan>;

bool is_proxy(const py::object &base) {
    py::handle type = py::type::handle_of(base);
    return pc::is_text(pc::attr_or(type, "__name__", py::none()), kProxyClass) &&
           pc::is_text(pc::attr_or(type, "__module__", py::none()), kProxyModule);
}

// Whether `env` is a Monitor right around `base` whose `step` is the patched one.
bool patched_monitor_around(const py::object &env, const py::object &base) {
    // If the Monitor patch is not in force, or `env` is not a Monitor at all, the sub-environment
    // is classed as a chain and goes through `answer_once`.
    py::object monitor = dep("_orig_sb3_monitor");
    if (monitor.is_none() || !pc::truthy(dep("_IS_S3B_GYM_MONITOR_PATCHED")) || !pc::is_instance(env, monitor)) {
        return false;
    }
    // Only a Monitor directly around the proxy qualifies. A Monitor around some other wrapper of
    // the proxy is a chain.
    if (!pc::attr_or(env, "env", py::none()).is(base)) {
        return false;
    }
    // `step` is looked up on the instance's own type, not on the Monitor class. A Monitor subclass
    // that overrides `step` therefore fails this test and is handled as a chain.
    py::object own_step = pc::attr_or(py::type::handle_of(env), "step", py::none());
    return own_step.is(pc::attr_or(monitor, "step", py::none())) && !pc::attr_or(monitor, "post_reset", py::none()).is_none();
}

// Example: envs A (proxy, worker W, runner 1), B (local), C (proxy, W, runner 1), D (proxy, W,
// runner 2). This gives group (W,1) with positions [0,2], then group (W,2) with positions [3]. B
// stays a local slot at position 1. Groups come in order of first appearance.
plan_ptr build_plan(const py::list &envs) {
    auto plan = std::make_shared<vec_plan>();
    plan->generation = generation();
    py::dict group_index;  // (worker, runner id) -> position in plan->groups
    for (size_t i = 0; i < envs.size(); ++i) {
        slot s;
        s.env = envs[i];
        // Without an `unwrapped` attribute the sub-environment is its own base.
        s.base = pc::attr_or(s.env, "unwrapped", s.env);
        if (!is_proxy(s.base)) {
            plan->slots.push_back(std::move(s));
            continue;
        }
        plan->remote = true;
        s.worker = pc::attr_or(s.base, "gym_worker", py::none());
        if (s.worker.is_none()) {
            // The proxy was wiped when velmoran shut down.
            s.k = kind::gone;
            plan->slots.push_back(std::move(s));
            continue;
        }
        s.runner_id = s.base.attr("runner_id");
        s.env_idx = py::str(s.base.attr("env_idx"));
        s.key = py::make_tuple(s.runner_id, s.env_idx);
        // A bare proxy is checked first, then a patched Monitor directly around it. Every other
        // wrapping is a chain.
        s.k = s.env.is(s.base) ? kind::bare : patched_monitor_around(s.env, s.base) ? kind::monitor : kind::chain;
        py::tuple gkey = py::make_tuple(s.worker, s.runner_id);
        if (!group_index.contains(gkey)) {
            group_index[gkey] = plan->groups.size();
            plan->groups.push_back(group{s.worker, s.runner_id, py::list(), {}});
        }
        // The reference is taken after this iteration's only `push_back` onto `groups`, so it
        // stays valid while it is used below.
        group &g = plan->groups[group_index[gkey].cast<size_t>()];
        g.env_ids.append(s.env_idx);
        g.positions.push_back(i);
        plan->slots.push_back(std::move(s));
    }
    return plan;
}

// The plan of `self`, rebuilt when its sub-environments or the patches in force changed.
plan_ptr plan_of(const py::object &self) {
    // A kept plan is reused only when the generation matches and every position still holds the
    // identical object. Adding, removing, replacing or reordering sub-environments makes a new
    // plan.
    py::list envs = self.attr("envs");
    py::object kept = pc::attr_or(self, "_vlm_plan", py::none());
    if (!kept.is_none()) {
        plan_ptr plan = kept.cast<plan_ptr>();
        bool same = plan->generation == generation() && plan->slots.size() == envs.size();
        for (size_t i = 0; same && i < envs.size(); ++i) {
            same = envs[i].ptr() == plan->slots[i].env.ptr();
        }
        if (same) {
            return plan;
        }
    }
    plan_ptr plan = build_plan(envs);
    // Storing the shared pointer through `py::cast` needs the `_VecPlan` class that `bind_batch`
    // registers.
    self.attr("_vlm_plan") = py::cast(plan);
    return plan;
}

// ---- the patch's shared values --------------------------------------------------------------

struct dve_patch {
    // Filled once by `patch_dummy_vec_env`. It is reached afterwards only as `patch_ptr`, a
    // pointer to const, so these values do not change after installation.
    py::object orig_init, orig_close, orig_step_wait, orig_reset;
    py::object custom_step, custom_reset;  // inside their error boundaries
    py::object start_loop, close_loop;     // inside the quiet boundary
    py::object step_kwargs, reset_kwargs;
    py::object deepcopy, np_copy;
    // Replaced by `FANOUT_TIMEOUT` when the patch is built.
    double timeout = 600.0;
};
using patch_ptr = std::shared_ptr<const dve_patch>;

[[noreturn]] void refuse_gone(size_t i) {
    pc::raise(PyExc_RuntimeError, "Sub-environment " + std::to_string(i) +
                                      " was a remote environment of a velmoran session that has shut down; make a "
                                      "new vector environment after starting velmoran again.");
}

// Refuses a batch that holds a proxy which is gone or aborted (it would step an environment
// whose state on the simulator is unknown), or a Monitor that would refuse its part: before
// anything is sent, as the Monitor itself refuses before it steps or resets its environment.
void check_remote(const vec_plan &plan, const char *refusal) {
    // The refusal name picks both the Monitor check to run and the exception class to raise. Any
    // name other than "EnvStepError" is treated as a reset.
    const bool step = std::string(refusal) == "EnvStepError";
    for (size_t i = 0; i < plan.slots.size(); ++i) {
        const slot &s = plan.slots[i];
        if (s.k == kind::gone) {
            refuse_gone(i);
        }
        if (s.k == kind::monitor) {
            step ? check_monitor_step(s.env) : check_monitor_reset(s.env);
        }
        // A remote slot without an `_aborted` attribute counts as aborted, because of the `True`
        // default. Gone slots have already been refused above, so this covers bare, monitor and
        // chain.
        if (s.k != kind::local && pc::truthy(pc::attr_or(s.base, "_aborted", py::bool_(true)))) {
            pc::raise(dep(refusal), "Sub-environment " + std::to_string(i) +
                                        " was aborted after its simulator lost it; make a new vector environment.");
        }
    }
}

// The fan-out of one batch on the private loop, waited for at most the fan-out time-out. A
// batch that times out is called off: its late replies reach nobody.
py::dict remote_call(const dve_patch &p, const py::object &self, const py::dict &groups, const py::object &build,
                     const char *what) {
    py::object loop = pc::attr_or(self, "_vlm_loop", py::none());
    // `hasattr` tells apart a vector environment whose loop was never started from one whose
    // `_vlm_loop` was set and later cleared to None. Only the first case starts a loop here; the
    // second is refused below.
    if (!py::hasattr(self, "_vlm_loop")) {
        // Made before the patches: its loop starts with its first remote batch.
        p.start_loop(self);
        loop = self.attr("_vlm_loop");
    }
    if (loop.is_none() || pc::truthy(loop.attr("is_closed")())) {
        // Telling a shutdown apart from an ordinary close gives the caller the right next step:
        // start velmoran again, or make a new vector environment.
        if (pc::truthy(pc::attr_or(self, "_vlm_shut_down", py::bool_(false)))) {
            pc::raise(PyExc_RuntimeError, std::string("velmoran was shut down, and this vector environment with it; it "
                                                      "cannot ") + what + ". Start velmoran again and make a new one.");
        }
        pc::raise(PyExc_RuntimeError, std::string("The vector environment is closed; it cannot ") + what + ".");
    }
    py::object thread = pc::attr_or(self, "_vlm_thread", py::none());
    if (thread.is_none() || !pc::truthy(thread.attr("is_alive")())) {
        pc::raise(PyExc_RuntimeError,
                  std::string("The event loop thread of the vector environment has ended; it cannot ") + what + ".");
    }
    // The coroutine runs on the private loop while this thread blocks in `wait`. `wait` returns
    // false when the time-out passes first.
    py::object coroutine = py::cast(concurrent_gateway_call(groups, build));
    velmoran::handoff::blocking_task handed(loop, coroutine);
    bool ended = false;
    try {
        ended = handed.wait(p.timeout);
    } catch (py::error_already_set &) {
        // An interrupt while waiting calls the batch off too.
        handed.cancel();
        throw;
    }
    if (ended) {
        return handed.outcome();
    }
    // The batch is cancelled before the TimeoutError is raised. The message gives the number of
    // runner groups, for example 2 when the batch spanned two (worker, runner) pairs.
    handed.cancel();
    pc::raise(PyExc_TimeoutError, std::string("The simulators did not answer the batched ") + what + " of " +
                                      std::to_string(py::len(groups)) + " runner group(s) within " +
                                      pc::text(py::float_(p.timeout)) + " s; the batch was abandoned.");
}

// A batch's results, one per sub-environment (empty for local ones); the failure of a group
// is raised before any sub-environment is touched.
std::vector<py::object> results_by_position(const vec_plan &plan, const py::dict &results) {
    // There is one entry per slot. Local entries stay empty objects. A remote slot whose key is
    // missing from the replies gets None and is left for its `post_step` or `post_reset` to judge.
    std::vector<py::object> out(plan.slots.size());
    for (size_t i = 0; i < plan.slots.size(); ++i) {
        const slot &s = plan.slots[i];
        if (s.k == kind::local) {
            continue;
        }
        // `PyDict_GetItemWithError` returns a borrowed reference, or null. Null with no error set
        // just means the key is absent.
        PyObject *value = PyDict_GetItemWithError(results.ptr(), s.key.ptr());
        if (value == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        out[i] = value == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(value);
        // The first slot, in vector order, whose reply is an exception object raises it. This
        // happens before `post_step` or the reset loop calls any environment, so no
        // sub-environment sees part of a failed batch.
        if (PyExceptionInstance_Check(out[i].ptr())) {
            pc::raise_object(out[i]);
        }
    }
    return out;
}

// The proxy of a wrapped sub-environment answers its next `name` call with `answer` instead
// of a request of its own; `check` sees the call's arguments first.
class answer_once {
public:
    // The instance attribute shadows the class method of the same name, so the wrappers' call to
    // the proxy lands in `answer`. The destructor removes the attribute again if an exception
    // leaves the call unmade, so the proxy keeps its own method.
    answer_once(py::object base, const char *name, py::cpp_function answer) : base_(std::move(base)), name_(name) {
        py::setattr(base_, name_, std::move(answer));
    }
    answer_once(const answer_once &) = delete;
    answer_once &operator=(const answer_once &) = delete;
    ~answer_once() { take_back(); }

    // Whether the wrappers reached the proxy (and so took the answer).
    bool taken() {
        // The answer deletes itself when it runs. If the attribute is absent from the instance
        // dict, the wrappers therefore reached the proxy. `take_back` then clears `base_`, which
        // makes the destructor do nothing.
        py::object own = base_.attr("__dict__");
        bool still_there = PyDict_Check(own.ptr()) && PyDict_GetItemString(own.ptr(), name_) != nullptr;
        take_back();
        return !still_there;
    }

private:
    void take_back() {
        if (!base_) {
            return;
        }
        // `PyObject_GenericGetDict` returns a new reference. Every error here is cleared, because
        // this also runs from the destructor, which must not throw.
        PyObject *dict = PyObject_GenericGetDict(base_.ptr(), nullptr);
        if (dict != nullptr) {
            if (PyDict_DelItemString(dict, name_) != 0) {
                PyErr_Clear();
            }
            Py_DECREF(dict);
        } else {
            PyErr_Clear();
        }
        base_ = py::object();
    }

    py::object base_;
    const char *name_;
};

// The answer removes itself before it does anything else. A further `step` or `reset` on the proxy
// during the same call reaches the proxy's own method.
void take_own_answer(const py::object &base, const char *name) {
    py::object own = base.attr("__dict__");
    if (PyDict_Check(own.ptr()) && PyDict_GetItemString(own.ptr(), name) != nullptr) {
        PyDict_DelItemString(own.ptr(), name);
    }
}

// Identity is checked first. Otherwise `numpy.array_equal` compares the two, so a wrapper that
// passes the list [1, 2] for a sent array [1, 2] is accepted, while a clip from [2.0] to [1.5] is
// not. An ordinary error during comparison counts as a change.
bool same_action(const py::object &arrived, const py::object &sent) {
    if (arrived.is(sent)) {
        return true;
    }
    try {
        return pc::truthy(dep("np").attr("array_equal")(arrived, sent));
    } catch (py::error_already_set &e) {
        if (!pc::is_ordinary(e)) {
            throw;
        }
        return false;
    }
}

// One sub-environment whose wrappers run as usual while its proxy answers from the batch.
py::object step_through_wrappers(const slot &s, size_t i, const py::object &action, const py::object &entry) {
    // The answer checks the action that reached the proxy against the action already sent in the
    // batch. It then returns the proxy's `post_step` of the batch entry, and the wrappers process
    // that result as if the proxy had stepped.
    py::object base = s.base;
    answer_once once(base, "step", py::cpp_function([base, action, entry, i](py::object arrived) -> py::object {
        take_own_answer(base, "step");
        if (!same_action(arrived, action)) {
            pc::raise(PyExc_RuntimeError,
                      "A wrapper of sub-environment " + std::to_string(i) +
                          " changed its action after the batch had sent it; such wrappers cannot be batched. Wrap "
                          "the vector environment instead, or change the actions before the vector environment.");
        }
        return base.attr("post_step")(entry);
    }, py::arg("action")));
    py::object result = s.env.attr("step")(action);
    // A wrapper that returned without calling the proxy's `step` would leave the remote
    // environment stepped while its wrappers never saw the result, so this is refused.
    if (!once.taken()) {
        pc::raise(PyExc_RuntimeError, "The wrappers of sub-environment " + std::to_string(i) +
                                          " did not step their remote environment, which the batch had stepped.");
    }
    return result;
}

py::object reset_through_wrappers(const slot &s, size_t i, const py::object &entry, const py::kwargs &kwargs) {
    py::object base = s.base;
    // The arguments the wrappers pass are ignored. The seed and options already went out in the
    // batch.
    answer_once once(base, "reset", py::cpp_function([base, entry](py::args, py::kwargs) -> py::object {
        take_own_answer(base, "reset");
        return base.attr("post_reset")(entry);
    }));
    py::object result = s.env.attr("reset")(**kwargs);
    if (!once.taken()) {
        pc::raise(PyExc_RuntimeError, "The wrappers of sub-environment " + std::to_string(i) +
                                          " did not reset their remote environment, which the batch had reset.");
    }
    return result;
}

// ---- step ----------------------------------------------------------------------------------

py::dict pre_step(const vec_plan &plan, const std::vector<py::object> &actions) {
    // Example: a group with positions [0,2] and actions a0..a3 sends env_ids [k0, k2] and actions
    // [a0, a2].
    py::dict groups;
    for (const group &g : plan.groups) {
        py::list sent;
        for (size_t pos : g.positions) {
            sent.append(actions[pos]);
        }
        py::dict entry;
        entry["env_ids"] = g.env_ids;
        entry["actions"] = sent;
        groups[py::make_tuple(g.worker, g.runner_id)] = entry;
    }
    return groups;
}

// Fills the same buffers as Stable-Baselines3's own `step_wait`: rewards, dones, infos, reset
// infos and saved observations. It returns copies, so the caller never aliases them.
py::tuple post_step(const dve_patch &p, const py::object &self, const vec_plan &plan,
                    const std::vector<py::object> &actions, const std::vector<py::object> &results) {
    py::object buf_rews = self.attr("buf_rews");
    py::object buf_dones = self.attr("buf_dones");
    py::list buf_infos = self.attr("buf_infos");
    py::list reset_infos = self.attr("reset_infos");
    py::object save_obs = self.attr("_save_obs");
    for (size_t i = 0; i < plan.slots.size(); ++i) {
        const slot &s = plan.slots[i];
        py::object stepped;
        switch (s.k) {
        case kind::local:
            stepped = s.env.attr("step")(actions[i]);
            break;
        case kind::bare:
            stepped = s.base.attr("post_step")(results[i]);
            break;
        case kind::monitor:
            stepped = s.env.attr("step")(batch_result(results[i]));
            break;
        // Only chain reaches here, since gone slots were refused before sending.
        default:
            stepped = step_through_wrappers(s, i, actions[i], results[i]);
            break;
        }
        // Each step result must be a Gymnasium five-tuple: observation, reward, terminated,
        // truncated, info.
        py::tuple five = unpack_exactly(stepped, 5);
        py::object obs = five[0];
        py::object info = five[4];
        buf_rews[py::int_(i)] = five[1];
        buf_infos[i] = info;
        const bool terminated = pc::truthy(five[2]);
        const bool truncated = pc::truthy(five[3]);
        const bool done = terminated || truncated;
        buf_dones[py::int_(i)] = py::bool_(done);
        // The truncation flag is set only when the episode was truncated and not terminated. Both
        // true gives False.
        info[py::str(kTruncatedKey)] = py::bool_(truncated && !terminated);
        // A finished episode keeps its last observation in the info, then resets at once through
        // `s.env.reset()`. For a remote sub-environment this reset is a request of its own, not
        // part of the batch.
        if (done) {
            info[py::str(kTerminalKey)] = obs;
            py::tuple again = unpack_exactly(s.env.attr("reset")(), 2);
            obs = again[0];
            reset_infos[i] = again[1];
        }
        save_obs(i, obs);
    }
    return py::make_tuple(self.attr("_obs_from_buf")(), p.np_copy(buf_rews), p.np_copy(buf_dones),
                          p.deepcopy(buf_infos));
}

// The order matters. Refusals are checked before anything is sent, the batch is sent, and any
// group's failure is raised before any sub-environment is given a result.
py::object custom_step(const patch_ptr &p, py::object self) {
    plan_ptr plan = plan_of(self);
    check_remote(*plan, "EnvStepError");
    // `actions` is the array stored on the vector environment, indexed by sub-environment
    // position.
    py::object stored = self.attr("actions");
    std::vector<py::object> actions(plan->slots.size());
    for (size_t i = 0; i < actions.size(); ++i) {
        actions[i] = stored[py::int_(i)];
    }
    py::dict results = remote_call(*p, self, pre_step(*plan, actions), p->step_kwargs, "step");
    return post_step(*p, self, *plan, actions, results_by_position(*plan, results));
}

// ---- reset ---------------------------------------------------------------------------------

// What Stable-Baselines3 passes to a sub-environment's reset: the seed, and the options when
// there are any.
py::kwargs reset_arguments(const py::list &seeds, const py::list &options, size_t i) {
    // Falsy options, such as None or an empty dict, are left out, so a sub-environment's reset
    // sees no `options` keyword at all.
    py::kwargs kwargs;
    kwargs["seed"] = seeds[i];
    if (pc::truthy(options[i])) {
        kwargs["options"] = options[i];
    }
    return kwargs;
}

py::dict pre_reset(const vec_plan &plan, const py::list &seeds, const py::list &options) {
    py::dict groups;
    for (const group &g : plan.groups) {
        py::list seed_list, option_list;
        for (size_t pos : g.positions) {
            seed_list.append(seeds[pos]);
            // Each position gets an options entry, None when falsy, so `seed` and `options` stay
            // aligned with `env_ids`.
            option_list.append(pc::truthy(options[pos]) ? py::object(options[pos]) : py::object(py::none()));
        }
        py::dict entry;
        entry["env_ids"] = g.env_ids;
        entry["seed"] = seed_list;
        entry["options"] = option_list;
        groups[py::make_tuple(g.worker, g.runner_id)] = entry;
    }
    return groups;
}

py::object custom_reset(const patch_ptr &p, py::object self) {
    plan_ptr plan = plan_of(self);
    check_remote(*plan, "EnvResetError");
    py::list seeds = py::list(self.attr("_seeds"));
    py::list options = py::list(self.attr("_options"));
    py::dict results = remote_call(*p, self, pre_reset(*plan, seeds, options), p->reset_kwargs, "reset");
    std::vector<py::object> entries = results_by_position(*plan, results);
    py::list reset_infos = self.attr("reset_infos");
    py::object save_obs = self.attr("_save_obs");
    for (size_t i = 0; i < plan->slots.size(); ++i) {
        const slot &s = plan->slots[i];
        py::kwargs kwargs = reset_arguments(seeds, options, i);
        py::object reset;
        switch (s.k) {
        case kind::local:
            reset = s.env.attr("reset")(**kwargs);
            break;
        case kind::bare:
            reset = s.base.attr("post_reset")(entries[i]);
            break;
        case kind::monitor:
            // A patched Monitor takes the seed and options together with the batch entry.
            reset = s.env.attr("post_reset")(entries[i], **kwargs);
            break;
        default:
            reset = reset_through_wrappers(s, i, entries[i], kwargs);
            break;
        }
        py::tuple two = unpack_exactly(reset, 2);
        reset_infos[i] = two[1];
        save_obs(i, two[0]);
    }
    // Every sub-environment has been reset by this point. Clearing the stored seeds and options
    // here, as Stable-Baselines3's own reset does, keeps them from applying to a later reset.
    self.attr("_reset_seeds")();
    self.attr("_reset_options")();
    return self.attr("_obs_from_buf")();
}

// ---- construction and closing ---------------------------------------------------------------

void patched_init(const patch_ptr &p, py::object self, py::args args, py::kwargs kwargs) {
    // The plan built here stays cached on the instance. A vector environment with no proxy starts
    // no loop, and its step and reset run Stable-Baselines3's own methods.
    p->orig_init(self, *args, **kwargs);
    if (plan_of(self)->remote) {
        p->start_loop(self);
    }
}

void patched_close(const patch_ptr &p, py::object self, py::args args, py::kwargs kwargs) {
    // The loop is closed through the quiet boundary before the original `close` runs, and the
    // original `close` then runs on the sub-environments.
    p->close_loop(self);
    p->orig_close(self, *args, **kwargs);
}

// These builders turn a group's request entry into the keyword arguments of one gateway call.
// `remote_call` hands them to `concurrent_gateway_call` as its `build`.
py::dict step_kwargs(py::dict entry) {
    py::dict kwargs;
    kwargs["op"] = "step";
    kwargs["actions"] = entry["actions"];
    return kwargs;
}

py::dict reset_kwargs(py::dict entry) {
    py::dict kwargs;
    kwargs["op"] = "reset";
    kwargs["seed"] = entry["seed"];
    kwargs["options"] = entry["options"];
    return kwargs;
}

}  // namespace

void patch_dummy_vec_env() {
    py::object deepcopy = py::module_::import("copy").attr("deepcopy");
    py::module_ vec_module = py::module_::import(kDummyModule);
    // Installing happens once. The class saved on the first call is kept, and later calls return
    // here.
    if (!dep("_orig_sb3_dummy_vec_env").is_none()) {
        return;
    }
    py::object cls = vec_module.attr("DummyVecEnv");
    set_dep("_orig_sb3_dummy_vec_env", cls);

    auto p = std::make_shared<dve_patch>();
    p->timeout = py::float_(dep("FANOUT_TIMEOUT")).cast<double>();
    p->deepcopy = deepcopy;
    p->np_copy = dep("np").attr("copy");
    // These are read from the class's own dict, so they are plain functions. The dispatch calls
    // them with the instance passed explicitly.
    p->orig_step_wait = cls.attr("__dict__")["step_wait"];
    p->orig_reset = cls.attr("__dict__")["reset"];
    const std::string q = "DummyVecEnv.";
    const py::arg self_only("self");
    p->step_kwargs = native_method("_build_step_kwargs", py::cpp_function(&step_kwargs, py::arg("entry")));
    p->reset_kwargs = native_method("_build_reset_kwargs", py::cpp_function(&reset_kwargs, py::arg("entry")));

    // Filled in below; the methods hold the finished values.
    std::weak_ptr<dve_patch> weak = p;
    // The boundary-wrapped step and reset are stored inside the patch itself. Reaching the patch
    // through a weak pointer keeps the patch from owning itself. The replaced class methods hold
    // the strong `held` reference that keeps it alive.
    auto shared = [weak]() {
        patch_ptr held = weak.lock();
        if (!held) {
            pc::raise(PyExc_RuntimeError, "The Stable-Baselines3 hooks of this vector environment were removed.");
        }
        return held;
    };
    py::object remote_handler = dep("RemoteHandler");
    // `RemoteHandler` is called with the error class and `print=True`. The object it returns is
    // then applied to the native method.
    auto boundary = [&](const char *error_class) {
        return remote_handler(py::arg("exc_cls") = dep(error_class), py::arg("print") = true);
    };
    p->custom_step = boundary("EnvStepError")(native_method(
        q + "step_wait", py::cpp_function([shared](py::object self) { return custom_step(shared(), self); }, self_only)));
    p->custom_reset = boundary("EnvResetError")(native_method(
        q + "reset", py::cpp_function([shared](py::object self) { return custom_reset(shared(), self); }, self_only)));

    // A missing or falsy worker count becomes 0 and is then raised to 1. For example None gives 1,
    // 0 gives 1 and 4 gives 4.
    const long workers = pc::truthy(dep("_global_num_workers")) ? pc::to_int(dep("_global_num_workers")).cast<long>() : 0;
    const long num_workers = std::max(1L, workers);

    // The methods hold the patch's values for as long as they are installed.
    patch_ptr held = p;
    // Each call decides afresh from the instance's cached plan. A vector environment with only
    // local sub-environments runs the saved original methods.
    auto dispatch = [held](py::object self, const py::object &own, const py::object &batched) -> py::object {
        if (!plan_of(self)->remote) {
            return own(self);
        }
        return batched(self);
    };
    replace_method(cls, "step_wait", native_method(q + "step_wait", py::cpp_function([held, dispatch](py::object self) {
                                                       return dispatch(self, held->orig_step_wait, held->custom_step);
                                                   }, self_only)));
    replace_method(cls, "reset", native_method(q + "reset", py::cpp_function([held, dispatch](py::object self) {
                                                   return dispatch(self, held->orig_reset, held->custom_reset);
                                               }, self_only)));
    replace_method(cls, "_vlm_num_workers", py::int_(num_workers));

    py::object timeout_default = py::float_(kCloseLoopTimeout);
    replace_method(cls, "_vlm_start_loop",
                   native_method(q + "_vlm_start_loop", py::cpp_function(&vlm_start_loop, self_only)));
    replace_method(cls, "_vlm_close_loop",
                   native_method(q + "_vlm_close_loop",
                                 py::cpp_function(&vlm_close_loop, py::arg("self"), py::kw_only(),
                                                  py::arg("timeout") = timeout_default)));

    p->orig_init = cls.attr("__dict__")["__init__"];
    p->orig_close = cls.attr("__dict__")["close"];
    // These call `_vlm_start_loop` and `_vlm_close_loop` through the instance. They therefore
    // reach whatever the class holds at call time, which is the versions installed just above.
    p->start_loop = quiet_boundary()(native_method(
        q + "_vlm_start_loop", py::cpp_function([](py::object self) { self.attr("_vlm_start_loop")(); }, self_only)));
    p->close_loop = quiet_boundary()(native_method(
        q + "_vlm_close_loop", py::cpp_function([](py::object self) { self.attr("_vlm_close_loop")(); }, self_only)));
    replace_method(cls, "__init__",
                   native_method(q + "__init__", py::cpp_function([held](py::object self, py::args args, py::kwargs kwargs) {
                                     patched_init(held, self, args, kwargs);
                                 }, self_only)));
    replace_method(cls, "close",
                   native_method(q + "close", py::cpp_function([held](py::object self, py::args args, py::kwargs kwargs) {
                                     patched_close(held, self, args, kwargs);
                                 }, self_only)));
    // The flag is set last, after every replacement is in place.
    set_dep("_IS_S3B_DUMMY_VEC_ENV_PATCHED", py::bool_(true));
}

void bind_batch(py::module_ &m) {
    // `module_local` keeps this holder type private to this extension module. `remote` and the
    // group count are exposed for inspection, and the registration is what lets `plan_of` store a
    // plan on the instance.
    py::class_<vec_plan, plan_ptr>(m, "_VecPlan", py::module_local())
        .def_property_readonly("remote", [](const vec_plan &p) { return p.remote; })
        .def_property_readonly("groups", [](const vec_plan &p) { return p.groups.size(); });
    // Exposed as an async function, so Python code can await the same fan-out that `remote_call`
    // runs on the private loop.
    m.attr("_concurrent_gateway_call") = cb::native_function(
        py::cpp_function([](py::object groups, py::object build_kwargs) {
            return concurrent_gateway_call(std::move(groups), std::move(build_kwargs));
        }, py::arg("groups"), py::arg("build_kwargs")),
        {.name = "_concurrent_gateway_call",
         .qualname = "_concurrent_gateway_call",
         .module = kModule,
         .is_async = true,
         .doc = "Send one request per (gym worker, runner) group at once; map each reply entry, or the group's "
                "failure, to (runner id, environment key)."});
}

}  // namespace velmoran::sb3hook
