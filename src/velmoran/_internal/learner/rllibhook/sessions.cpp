// The runners of the sessions opened for algorithms: their claims, their release, and what binds
// an algorithm to its sessions.
//
// Each environment RLlib makes claims a runner of the session in Ray's key-value store, under the
// name of the process that holds it (its Ray actor and a token of the process). An environment
// that RLlib closes gives its runner back: it closes its environments there and leaves the relay
// link without a farewell, so that the environment RLlib makes next (after a failure, inside the
// same environment runner) or a runner that Ray starts again takes the same simulator runner.
// A runner whose holder died (its actor restarted by Ray) is taken over by the actor's next
// process. The trainer says farewell to the session's runners when the algorithm stops,
// velmoran shuts down or the process exits, over a relay link of its own. A runner the service
// said is gone is marked so: it is never taken again, and the algorithm's `train` then raises
// instead of training on nothing.
#include "parts.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace velmoran::rllibhook {

namespace {

using pycall::truthy;

// Where the runner claims of a session live in Ray's key-value store, and the value of a claim
// whose runner had its farewell.
constexpr const char *kClaimNamespace = "velmoran";
constexpr const char *kReleased = "released";
// The prefix of the claim of a runner that the service said is gone (the reason follows).
constexpr const char *kGone = "gone:";
// A claim names its holder as "<Ray actor id, or - outside an actor>|<token of the process>".
constexpr char kHolderSep = '|';
constexpr const char *kNoActor = "-";
// Bounds of the trainer's own release: one attempt to dial, each wait this long.
constexpr double kReleaseTimeout = 10.0;

// ---- claiming a runner -----------------------------------------------------------------------

py::module_ ray_kv() { return py::module_::import("ray.experimental.internal_kv"); }

// Ray's key-value store, when this process is connected to a Ray cluster.
bool kv_ready() { return truthy(ray_kv().attr("_internal_kv_initialized")()); }

// The text Ray's store holds under `key` in velmoran's namespace; none when there is none.
std::optional<std::string> stored(const std::string &key) {
    py::object value = ray_kv().attr("_internal_kv_get")(key, py::arg("namespace") = kClaimNamespace);
    return PyBytes_Check(value.ptr()) ? std::optional<std::string>(py::bytes(value)) : std::nullopt;
}

// Puts `value` under `key` in velmoran's namespace (with `overwrite` off, a value there stays);
// whether a value was there.
bool store(const std::string &key, const std::string &value, bool overwrite) {
    return truthy(ray_kv().attr("_internal_kv_put")(key, value, overwrite, py::arg("namespace") = kClaimNamespace));
}

std::string claim_key(const py::object &session, long runner) {
    return "runner/" + pycall::text(session) + "/" + std::to_string(runner);
}

// Marks a runner that an environment has been made on; the key of that mark.
std::string used_key(const py::object &session, long runner) {
    return "used/" + pycall::text(session) + "/" + std::to_string(runner);
}

// The claim of a runner as Ray's store holds it ("" when there is none or no store).
std::string claim_of(const py::object &session, long runner) {
    return kv_ready() ? stored(claim_key(session, runner)).value_or("") : std::string();
}

// Why a runner is gone, when its claim says so; empty otherwise.
std::string gone_reason(const py::object &session, long runner) {
    std::string claim = claim_of(session, runner);
    return claim.rfind(kGone, 0) == 0 ? claim.substr(std::string(kGone).size()) : std::string();
}

// The Ray actor this process runs (kNoActor outside one): Ray starts a failed actor again under
// the same id, in a new process.
std::string this_actor() {
    py::object ray = py::module_::import("ray");
    if (!truthy(ray.attr("is_initialized")())) {
        return kNoActor;
    }
    py::object actor = ray.attr("get_runtime_context")().attr("get_actor_id")();
    return actor.is_none() ? std::string(kNoActor) : pycall::text(actor);
}

// This process as a claim names it.
std::string this_holder() {
    return this_actor() + kHolderSep + pycall::text(this_module().attr("_PROCESS_TOKEN"));
}

// Whether a claim was made by an earlier process of this process's actor, which is dead: Ray
// starts an actor again only once its process has ended.
bool held_by_earlier_self(const std::string &claim, const std::string &holder) {
    const std::size_t sep = holder.find(kHolderSep);
    const std::string actor = holder.substr(0, sep + 1);  // "<actor id>|"
    return actor != std::string(kNoActor) + kHolderSep && claim.rfind(actor, 0) == 0 && claim != holder;
}

bool claim_in_ray(const std::string &key, const std::string &holder) {
    return !store(key, holder, false);
}

// Claims a free runner for `holder` (this process; Ray's store only).
bool try_claim(const py::object &session, long runner, const std::string &holder) {
    std::string key = claim_key(session, runner);
    if (kv_ready()) {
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

// Marks a runner used; whether an environment had been made on it before.
bool mark_used(const py::object &session, long runner) {
    std::string key = used_key(session, runner);
    if (kv_ready()) {
        return store(key, "1", false);
    }
    py::set used = this_module().attr("_LOCAL_USED");
    py::str k(key);
    const bool before = used.contains(k);
    used.add(k);
    return before;
}

// ---- the session an environment runner belongs to ---------------------------------------------

// Every build registers its environment's tagged id again, with its own session: the registration
// names the latest build's session, while an environment runner belongs to the algorithm that
// made it. Its first environment takes the registration's session (an algorithm's runners make
// their first environments while it is built) and binds the runner's actor to it; every later
// environment of that actor (one RLlib makes again inside it, or the first one of a process that
// Ray starts again for it) takes the bound session. Ray starts a failed actor again under the
// same id, so the binding outlives the process.
std::string binding_key(const std::string &actor, const py::object &env_id) {
    return "bound/" + actor + "/" + pycall::text(env_id);
}

// Between the fields of a value in the store: "<session>|<number of runners>" of a binding,
// "<worker index>|<cause>" of a runner that could not be made.
constexpr char kFieldSep = '|';

// The driver's own environment runners (no actor) are bound while they make an environment: see
// bind_local_runners.
bool take_local_binding(py::object &config) {
    py::object binding = pycall::attr_or(this_module().attr("_LOCAL_BINDING"), "session", py::none());
    if (binding.is_none()) {
        return false;
    }
    config["session_id"] = binding[py::int_(0)];
    config[kSessionRunners] = binding[py::int_(1)];
    return true;
}

}  // namespace

void take_own_session(py::object &config) {
    py::object session = get(config, "session_id");
    py::object runners = get(config, kSessionRunners);
    if (session.is_none() || runners.is_none()) {
        return;  // no session's runner to claim
    }
    if (take_local_binding(config) || !kv_ready()) {
        return;
    }
    const std::string actor = this_actor();
    if (actor == kNoActor) {
        return;  // the driver, while it builds: the registration is this build's
    }
    const std::string key = binding_key(actor, get(config, "env_id"));
    const std::string mine = pycall::text(session) + kFieldSep + pycall::text(runners);
    if (!store(key, mine, false)) {
        return;  // this actor's first environment: bound now to the registration's session
    }
    const std::string bound = stored(key).value_or("");
    const std::size_t sep = bound.rfind(kFieldSep);
    if (sep == std::string::npos) {
        return;
    }
    config["session_id"] = py::str(bound.substr(0, sep));
    config[kSessionRunners] = py::int_(std::stol(bound.substr(sep + 1)));
}

namespace {

// Ray does not start an actor again whose construction failed: an environment runner whose first
// environment could not be made (in the actor's constructor) is out for good, and its algorithm
// would sample without it (or sample nothing) from then on, silently. The first such failure of a
// session is kept for the algorithm's `train` to raise.
std::string unmade_key(const py::object &session) { return "unmade/" + pycall::text(session); }

}  // namespace

bool first_make_in_actor() {
    py::handle m = this_module();
    if (truthy(m.attr("_MADE_IN_PROCESS")) || !kv_ready() || this_actor() == kNoActor) {
        return false;
    }
    m.attr("_MADE_IN_PROCESS") = true;
    return true;
}

void note_unmade_runner(const py::object &session, const py::object &worker_index, const std::string &why) {
    if (session.is_none() || !kv_ready()) {
        return;
    }
    store(unmade_key(session), pycall::text(worker_index) + kFieldSep + pycall::quoted(why, 2000), false);
}

// A runner of the session that no live environment holds: the one an earlier process of this
// environment runner's actor held (Ray started the actor again after it failed or was killed),
// else the runner numbered like the environment runner when it is free, else the first free one.
// Evaluation runners (numbered from 1 like the training ones) and recreated runners thereby never
// share a runner with a live environment. `reused` tells that an environment was made on the
// runner before: its new holder closes what may be left there before it makes its own.
runner_claim claim_runner(const py::object &config) {
    py::object total_obj = get(config, kSessionRunners);
    py::object preferred = get(config, "worker_index");
    if (total_obj.is_none()) {
        return {preferred, false};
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
    const bool in_ray = kv_ready();
    const std::string holder = in_ray ? this_holder() : std::string();
    if (in_ray) {
        for (long r : order) {
            if (held_by_earlier_self(claim_of(session, r), holder)) {
                store(claim_key(session, r), holder, true);
                return {py::int_(r), true};  // its earlier process made an environment there
            }
        }
    }
    for (long r : order) {
        if (try_claim(session, r, holder)) {
            return {py::int_(r), mark_used(session, r)};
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
                      ") is in use by another environment; evaluation runners and environment runners each need a "
                      "runner of their own: ask for fewer, or raise the service's runner limit");
}

namespace {

// ---- releasing runners ------------------------------------------------------------------------

// The claim of a runner that had its farewell: released for good (a runner that had its farewell
// is over, so it is never claimed again). Without Ray's store there is nothing to mark.
void mark_released(const py::object &session, long runner) {
    // A runner that is gone stays so: the farewell after it was in vain.
    if (kv_ready() && claim_of(session, runner).rfind(kGone, 0) != 0) {
        store(claim_key(session, runner), kReleased, true);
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
        store(claim_key(session, runner.cast<long>()), std::string(kGone) + pycall::text(why), true);
    }
}

std::string make_failure_key(const py::object &session) { return "make-failure/" + pycall::text(session); }

// Called by a RayEnvWrapper whose environments the simulator could not make: the first cause of
// the session is kept in Ray's store (bounded), for a build that then fails to say.
void note_make_failure(py::object session, py::object why) {
    if (session.is_none() || !kv_ready()) {
        return;
    }
    store(make_failure_key(session), pycall::quoted(pycall::text(why), 4000), false);
}

// Why the environments of a session could not be made, as an environment runner noted it; None.
py::object make_failure(py::object session) {
    if (session.is_none() || !kv_ready()) {
        return py::none();
    }
    std::optional<std::string> why = stored(make_failure_key(session));
    return why ? py::object(py::str(*why)) : py::object(py::none());
}

std::string env_failure_key(const py::object &session) { return "env-failed/" + pycall::text(session); }

// Called by a RayEnvWrapper whose reset or step failed: the environment itself failed (its
// simulator raised, or did not answer), which RLlib recovers from by restarting the runner. Each
// failure leaves a value of its own, so that the driver sees that one happened while it trained.
void note_env_failure(py::object session) {
    if (session.is_none() || !kv_ready()) {
        return;
    }
    py::handle m = this_module();
    const long count = m.attr("_ENV_FAILURES").cast<long>() + 1;
    m.attr("_ENV_FAILURES") = count;
    store(env_failure_key(session), pycall::text(m.attr("_PROCESS_TOKEN")) + "/" + std::to_string(count), true);
}

// Called by a RayEnvWrapper of a session that closed: the runner it held is free for the next
// environment (a runner that is gone stays so). Only the holder's own claim is given up.
void free_claim(py::object session, py::object runner) {
    const long r = runner.cast<long>();
    if (!kv_ready()) {
        this_module().attr("_LOCAL_CLAIMS").attr("discard")(claim_key(session, r));
        return;
    }
    if (claim_of(session, r) == this_holder()) {
        ray_kv().attr("_internal_kv_del")(claim_key(session, r), py::arg("namespace") = kClaimNamespace);
    }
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
        std::string cause = pycall::message_of(e.value());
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

}  // namespace

// A session opened for an algorithm: released when the algorithm stops, at velmoran's shutdown,
// or at exit, whichever comes first.
void keep_session(const py::object &session, const py::object &config, long runners) {
    py::handle m = this_module();
    py::dict entry;  // kept as a VelmoranConfig: its repr never shows the key
    entry["server_url"] = get(config, "server_url");
    entry["api_key"] = get(config, "api_key");
    entry[kSessionRunners] = runners;
    m.attr("_OPEN_SESSIONS")[session] = m.attr("VelmoranConfig")(entry);
    if (!truthy(m.attr("_RELEASE_AT_EXIT"))) {
        py::module_::import("atexit").attr("register")(m.attr("_release_sessions"));
        m.attr("_RELEASE_AT_EXIT") = true;
    }
}

namespace {

// A session of an algorithm and its number of runners.
struct session_runners {
    py::object session;
    long runners;
};

// Raises when a runner of one of `sessions` is gone: training would only go on without samples.
void raise_if_runners_gone(const std::vector<session_runners> &sessions) {
    for (const auto &[session, runners] : sessions) {
        std::vector<long> gone;
        std::string first;
        for (long r = 0; r < runners; ++r) {
            std::string why = gone_reason(session, r);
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

// Raises when an environment runner of one of `sessions` could not make its environment in its
// constructor: Ray does not start that actor again, so training would go on without it.
void raise_if_runner_unmade(const std::vector<session_runners> &sessions) {
    if (!kv_ready()) {
        return;
    }
    for (const auto &entry : sessions) {
        std::optional<std::string> unmade = stored(unmade_key(entry.session));
        if (!unmade) {
            continue;
        }
        const std::string &noted = *unmade;  // "<worker index>|<cause>"
        const std::size_t sep = noted.find(kFieldSep);
        static pycall::kept crashed{"velmoran._internal.errtaxon", "EnvRunnerCrashedError"};
        pycall::raise_object(pycall::told_exception(
            crashed(), "Training cannot go on: environment runner " + noted.substr(0, sep) +
                           " of this algorithm could not make its environment when Ray started it: " +
                           noted.substr(sep == std::string::npos ? noted.size() : sep + 1) +
                           ". Ray does not start again an environment runner whose construction failed, so the "
                           "algorithm would sample without it from now on. Save the algorithm (algo.save()), mend "
                           "the cause, then go on from the checkpoint (Algorithm.from_checkpoint())."));
    }
}

// The learner's folder of a checkpoint folder.
py::object learner_folder(const py::object &path) {
    return py::module_::import("pathlib").attr("Path")(path).attr("joinpath")("learner_group", "learner");
}

// The learner's optimizer states saved for module `from` (named "<from>_<optimizer>", each
// naming its module), as they are for module `to`.
py::dict optimizers_for(const py::object &optimizers, const char *from, const char *to) {
    py::dict renamed;
    if (!PyDict_Check(optimizers.ptr())) {
        return renamed;
    }
    const std::string prefix = std::string(from) + "_";
    for (auto item : py::reinterpret_borrow<py::dict>(optimizers)) {
        const std::string name = pycall::text(item.first);
        if (!PyDict_Check(item.second.ptr()) || name.rfind(prefix, 0) != 0 ||
            !py::str(from).equal(item.second.attr("get")("module_id"))) {
            continue;
        }
        py::dict one = py::reinterpret_steal<py::dict>(PyDict_Copy(item.second.ptr()));
        one["module_id"] = to;
        renamed[py::str(std::string(to) + "_" + name.substr(prefix.size()))] = one;
    }
    return renamed;
}

// The learner's state file of a checkpoint's learner folder.
py::object learner_state_file(const py::object &learner) { return learner.attr("joinpath")("state.pkl"); }

// The learner's state a checkpoint holds (a pickle), or None (a msgpack checkpoint).
py::object saved_learner_state(const py::object &state_file) {
    if (!truthy(state_file.attr("is_file")())) {
        return py::none();
    }
    py::object state = py::module_::import("pickle").attr("loads")(state_file.attr("read_bytes")());
    return PyDict_Check(state.ptr()) ? state : py::none();
}

// The learner's metrics state with the statistics of module `from` moved to module `to` (those
// `to` holds already are dropped); nothing when there is nothing to move. A learner restores its
// metrics as saved, and the statistics of a module the algorithm does not have are never logged
// again: DQN's and SAC's training reads such a stale TD-error series as one number and fails.
py::object metrics_moved(const py::object &metrics, const char *from, const char *to) {
    if (!PyDict_Check(metrics.ptr())) {
        return py::none();
    }
    py::object stats = metrics.attr("get")("stats");
    if (!PyDict_Check(stats.ptr())) {
        return py::none();
    }
    const std::string old_prefix = std::string(from) + "--";
    const std::string new_prefix = std::string(to) + "--";
    py::dict moved;
    bool changed = false;
    for (auto item : py::reinterpret_borrow<py::dict>(stats)) {
        if (!PyUnicode_Check(item.first.ptr())) {
            moved[item.first] = item.second;
            continue;
        }
        const std::string key = pycall::text(item.first);
        if (key.rfind(old_prefix, 0) != 0) {
            moved[item.first] = item.second;
            continue;
        }
        changed = true;
        py::str renamed(new_prefix + key.substr(old_prefix.size()));
        if (!py::reinterpret_borrow<py::dict>(stats).contains(renamed)) {
            moved[renamed] = item.second;
        }
    }
    if (!changed) {
        return py::none();
    }
    py::dict out(metrics);
    out["stats"] = moved;
    return out;
}

// Sets one component of the algorithm's learner state (the others stay as they are).
void set_learner_component(const py::object &algo, const char *component, const py::object &value) {
    py::dict learner_state;
    learner_state[component] = value;
    py::dict group;
    group["learner"] = learner_state;
    algo.attr("learner_group").attr("set_state")(group);
}

// After a whole restore in a trainer: the learner's statistics saved for RLlib's default module
// (a checkpoint saved without velmoran, or one this hook saved) become the shared module's.
void fit_learner_metrics(const py::object &algo, const py::object &saved_state) {
    if (saved_state.is_none()) {
        return;
    }
    py::object moved = metrics_moved(saved_state.attr("get")("metrics_logger"), kDefaultModule, kSharedModule);
    if (!moved.is_none()) {
        set_learner_component(algo, "metrics_logger", moved);
    }
}

// A checkpoint of an algorithm whose single-agent configuration these hooks made multi-agent holds
// the shared module's state under RLlib's default module id too (its files and its optimizer's
// state), as a single-agent algorithm writes them: the configuration the checkpoint holds (the
// user's, single-agent) then restores the trained module without velmoran, while a velmoran
// trainer restores the shared module as it was saved. Local checkpoint folders only.
void alias_shared_module(const py::object &path) {
    py::object learner = learner_folder(path);
    py::object modules = learner.attr("joinpath")("rl_module");
    py::object shared = modules.attr("joinpath")(kSharedModule);
    py::object single = modules.attr("joinpath")(kDefaultModule);
    if (truthy(shared.attr("is_dir")()) && !truthy(single.attr("exists")())) {
        py::module_::import("shutil").attr("copytree")(shared, single);
    }
    py::object state_file = learner_state_file(learner);
    py::object state = saved_learner_state(state_file);
    if (state.is_none()) {
        return;  // a msgpack checkpoint: the module's files alone
    }
    py::object optimizers = state.attr("get")("optimizer");
    py::dict aliases = optimizers_for(optimizers, kSharedModule, kDefaultModule);
    bool changed = false;
    if (py::len(aliases) > 0) {
        optimizers.attr("update")(aliases);
        changed = true;
    }
    // The learner's statistics are written under the default module only (a restore without
    // velmoran has no shared module to log them again; a trainer's restore moves them back).
    py::object moved = metrics_moved(state.attr("get")("metrics_logger"), kSharedModule, kDefaultModule);
    if (!moved.is_none()) {
        state["metrics_logger"] = moved;
        changed = true;
    }
    if (changed) {
        state_file.attr("write_bytes")(py::module_::import("pickle").attr("dumps")(state));
    }
}

// A checkpoint saved without velmoran holds the trained module under RLlib's default id only,
// and RLlib's restore passes over a module the algorithm does not have: the shared module gets
// that state (its weights, then the learner's optimizer state saved for it), and the
// environment runners get the weights. Local checkpoint folders only.
void restore_default_into_shared(const py::object &algo, const py::object &path, const py::object &saved_state) {
    py::object modules = learner_folder(path).attr("joinpath")("rl_module");
    py::object single = modules.attr("joinpath")(kDefaultModule);
    if (!truthy(single.attr("is_dir")()) || truthy(modules.attr("joinpath")(kSharedModule).attr("exists")())) {
        return;
    }
    py::type::of(algo).attr("restore_from_path")(
        algo, single, py::arg("component") = std::string("learner_group/learner/rl_module/") + kSharedModule);
    py::dict renamed = optimizers_for(saved_state.is_none() ? saved_state : saved_state.attr("get")("optimizer"),
                                      kDefaultModule, kSharedModule);
    if (py::len(renamed) > 0) {
        set_learner_component(algo, "optimizer", renamed);
    }
    // The environment runners hold the saved weights' sequence number already (RLlib's restore set
    // it while it passed over the module), so a weight sync would be taken for old news: the
    // shared module's weights go to every runner, training and evaluation, with none, which
    // forces the update.
    py::dict weights;
    weights["rl_module"] = algo.attr("learner_group")
                               .attr("get_state")(py::arg("components") = std::string("learner/rl_module/") + kSharedModule,
                                                  py::arg("inference_only") = true)["learner"]["rl_module"];
    py::dict kwargs;
    kwargs["state"] = weights;
    for (const char *name : {"env_runner_group", "eval_env_runner_group"}) {
        py::object group = pycall::attr_or(algo, name, py::none());
        if (group.is_none()) {
            continue;
        }
        py::object local = pycall::attr_or(group, "local_env_runner", py::none());
        if (!local.is_none()) {
            local.attr("set_state")(weights);
        }
        group.attr("foreach_env_runner")("set_state", py::arg("kwargs") = kwargs, py::arg("local_env_runner") = false);
    }
}

// An iteration that sampled nothing because the environment runners that RLlib brought back at
// its start failed again in it: their fault comes back with every restart (an error in a
// connector piece, which Ray printed), so every later iteration would sample nothing as well.
// An iteration that sampled nothing while a failed runner is still on its way back is RLlib's
// own recovery, which goes on as without velmoran; so is one in which an environment failed (its
// simulator raised at a reset or step, or did not answer): an environment that fails for a while
// fails again in the runners RLlib brings back, until it is well.
long remote_restarts(const py::object &algo) {
    long restarts = 0;
    pycall::best_effort([&] {
        py::object group = pycall::attr_or(algo, "env_runner_group", py::none());
        if (!group.is_none()) {
            restarts = group.attr("num_remote_worker_restarts")().cast<long>();
        }
    });
    return restarts;
}

// What the environments of the sessions noted of their failures, as one text (empty outside Ray):
// another text after an iteration means that an environment failed in it.
std::string env_failures(const std::vector<session_runners> &sessions) {
    std::string noted;
    pycall::best_effort([&] {
        if (!kv_ready()) {
            return;
        }
        for (const auto &entry : sessions) {
            noted += stored(env_failure_key(entry.session)).value_or("") + "\n";
        }
    });
    return noted;
}

void raise_if_sampled_nothing(const py::object &algo, const py::object &result, long restarts_before,
                              const std::vector<session_runners> &sessions, const std::string &failures_before) {
    py::object group = pycall::attr_or(algo, "env_runner_group", py::none());
    if (group.is_none() || !PyDict_Check(result.ptr())) {
        return;
    }
    const long remote = group.attr("num_remote_env_runners")().cast<long>();
    const long unhealthy = remote - group.attr("num_healthy_remote_env_runners")().cast<long>();
    const long restarted = remote_restarts(algo) - restarts_before;
    if (remote == 0 || unhealthy <= 0 || restarted <= 0) {
        return;
    }
    py::object runners = py::dict(result).attr("get")("env_runners");
    py::object sampled = PyDict_Check(runners.ptr()) ? runners.attr("get")("num_env_steps_sampled") : py::none();
    if ((!sampled.is_none() && truthy(sampled)) || env_failures(sessions) != failures_before) {
        return;
    }
    static pycall::kept crashed{"velmoran._internal.errtaxon", "EnvRunnerCrashedError"};
    pycall::raise_object(pycall::told_exception(
        crashed(), "Training cannot go on: the iteration sampled nothing, as " + std::to_string(unhealthy) + " of " +
                       std::to_string(remote) +
                       " environment runners failed again right after RLlib restarted them (Ray printed the cause "
                       "above), so the fault comes back with every restart. An error in a connector piece of your "
                       "own? velmoran trains the configuration as a multi-agent one: pieces get MultiAgentEpisodes, "
                       "which self.single_agent_episode_iterator(episodes) walks agent by agent."));
}

// The environment runner groups of an algorithm: training, then evaluation.
constexpr const char *kRunnerGroups[] = {"env_runner_group", "eval_env_runner_group"};

// The driver's own environment runners of an algorithm (num_env_runners=0, or an environment on
// the local runner) have no actor to bind: while one of them makes an environment, the creator
// takes its algorithm's session from here.
void bind_local_runners(const py::object &algo, const session_runners &own) {
    py::object binding = py::make_tuple(own.session, own.runners);
    for (const char *name : kRunnerGroups) {
        py::object group = pycall::attr_or(algo, name, py::none());
        py::object local = group.is_none() ? py::object(py::none()) : pycall::attr_or(group, "local_env_runner", py::none());
        if (local.is_none()) {
            continue;
        }
        py::object ref = py::module_::import("weakref").attr("ref")(local);
        local.attr("make_env") = cb::wraps(
            py::cpp_function([ref, binding]() -> py::object {
                py::object runner = ref();
                if (runner.is_none()) {
                    return py::none();
                }
                py::object state = this_module().attr("_LOCAL_BINDING");
                py::object before = pycall::attr_or(state, "session", py::none());
                state.attr("session") = binding;
                py::object made;
                try {
                    made = py::type::of(runner).attr("make_env")(runner);
                } catch (...) {
                    state.attr("session") = before;
                    throw;
                }
                state.attr("session") = before;
                return made;
            }),
            local.attr("make_env"), false);
    }
}

// How long a build waits for environment runners that RLlib did not wait for itself.
constexpr double kConstructionWait = 300.0;

// An environment runner binds its actor to a session with its first environment, which takes the
// registration's session: the algorithm's runners make theirs before another build registers the
// same id again. RLlib waits for them unless `validate_env_runners_after_construction` is off;
// then the build waits here (bounded; a runner that is not up by then is RLlib's to handle).
void await_runners(const py::object &algo) {
    py::object config = pycall::attr_or(algo, "config", py::none());
    if (config.is_none() || truthy(pycall::attr_or(config, "validate_env_runners_after_construction", py::bool_(true)))) {
        return;
    }
    py::list pings;
    for (const char *name : kRunnerGroups) {
        py::object group = pycall::attr_or(algo, name, py::none());
        if (group.is_none()) {
            continue;
        }
        for (py::handle ref : group.attr("foreach_env_runner")("ping", py::arg("local_env_runner") = false,
                                                              py::arg("healthy_only") = false,
                                                              py::arg("return_obj_refs") = true)) {
            pings.append(ref);
        }
    }
    if (py::len(pings) > 0) {
        py::module_::import("ray").attr("wait")(pings, py::arg("num_returns") = py::len(pings),
                                                py::arg("timeout") = kConstructionWait);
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
        algo.attr("restore_from_path") = cb::wraps(
            py::cpp_function([ref](py::object path, py::args args, py::kwargs kwargs) -> py::object {
                py::object algo = ref();
                py::object result = py::type::of(algo).attr("restore_from_path")(algo, path, *args, **kwargs);
                const bool whole = py::len(args) == 0 && kwargs.attr("get")("component").is_none();
                // Algorithm.from_checkpoint hands a local folder over with pyarrow's LocalFileSystem.
                py::object filesystem = kwargs.attr("get")("filesystem");
                const bool local = filesystem.is_none() || pycall::type_name(filesystem) == "LocalFileSystem";
                if (whole && local) {
                    py::object saved = saved_learner_state(learner_state_file(learner_folder(path)));
                    restore_default_into_shared(algo, path, saved);
                    fit_learner_metrics(algo, saved);
                }
                return result;
            }),
            algo.attr("restore_from_path"), false);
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
    std::vector<session_runners> counted;
    for (py::handle session : ids) {
        py::object entry = py::dict(this_module().attr("_OPEN_SESSIONS"))[session];
        counted.push_back({py::reinterpret_borrow<py::object>(session), get(entry, kSessionRunners).cast<long>()});
    }
    bind_local_runners(algo, counted.front());
    await_runners(algo);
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
    py::object train = cb::wraps(py::cpp_function([ref, counted](py::args args, py::kwargs kwargs) -> py::object {
                                     py::object algo = ref();
                                     raise_if_runners_gone(counted);
                                     raise_if_runner_unmade(counted);
                                     const long restarts = remote_restarts(algo);
                                     const std::string failures = env_failures(counted);
                                     py::object result;
                                     try {
                                         result = py::type::of(algo).attr("train")(algo, *args, **kwargs);
                                     } catch (py::error_already_set &e) {
                                         if (pycall::is_ordinary(e)) {
                                             // The cause of a failed iteration, when it is the simulator's end
                                             // or a runner that could not make its environment.
                                             raise_if_runners_gone(counted);
                                             raise_if_runner_unmade(counted);
                                         }
                                         throw;
                                     }
                                     raise_if_runners_gone(counted);
                                     raise_if_runner_unmade(counted);
                                     raise_if_sampled_nothing(algo, result, restarts, counted, failures);
                                     return result;
                                 }),
                                 algo.attr("train"), false);
    algo.attr("train") = train;
}

}  // namespace

void bind_sessions(py::module_ &m) {
    m.attr("_LOCAL_CLAIMS") = py::set();
    m.attr("_LOCAL_USED") = py::set();
    // Names this process in its runner claims (see this_holder).
    m.attr("_PROCESS_TOKEN") = py::module_::import("secrets").attr("token_hex")(8);
    m.attr("_ENV_FAILURES") = 0;  // the failures of this process's environments noted so far
    m.attr("_MADE_IN_PROCESS") = false;  // an environment runner actor's first environment was made
    // The session of the driver's own environment runner making an environment, per thread.
    m.attr("_LOCAL_BINDING") = py::module_::import("threading").attr("local")();
    // The sessions opened for algorithms and not yet released: session id -> VelmoranConfig of
    // server_url, api_key and session_runners.
    m.attr("_OPEN_SESSIONS") = py::dict();
    m.attr("_RELEASE_AT_EXIT") = false;
    cb::define(m, "_free_claim", py::cpp_function(&free_claim, py::arg("session_id"), py::arg("runner_id")),
               "Give up this process's claim of a runner whose environment closed, for the next environment to take.");
    cb::define(m, "_release_session", py::cpp_function(&release_session, py::arg("session_id")),
               "Say farewell to every runner of a session that no environment released.");
    cb::define(m, "_release_sessions", py::cpp_function(&release_sessions),
               "Release every session opened for an algorithm and not released yet.");
    cb::define(m, "_track_algorithm",
               py::cpp_function(&track_algorithm, py::arg("algo"), py::arg("sessions"), py::arg("user_state") = py::none(),
                                py::arg("alias_module") = false),
               "Bind an algorithm to its sessions (stop releases their runners, train raises once one is gone) and its "
               "checkpoints to the configuration as the user gave it.");
    cb::define(m, "_note_make_failure", py::cpp_function(&note_make_failure, py::arg("session_id"), py::arg("why")),
               "Keep why the simulator could not make a session's environments, for the build in the driver.");
    cb::define(m, "_make_failure", py::cpp_function(&make_failure, py::arg("session_id")),
               "Why an environment runner could not make the session's environments, or None.");
    cb::define(m, "_note_env_failure", py::cpp_function(&note_env_failure, py::arg("session_id")),
               "Note that an environment of the session failed at a reset or step, for the driver's train to see.");
    cb::define(m, "_mark_runner_gone",
               py::cpp_function(&mark_runner_gone, py::arg("session_id"), py::arg("runner_id"), py::arg("why")),
               "Mark the claim of a runner that the service said is gone.");
}

}  // namespace velmoran::rllibhook
