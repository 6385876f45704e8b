"""A trainer process for the RLlib tests. With a group's name (`ppo`, `checkpoint`,
`plain_checkpoint`, `entry`, `offpolicy`, `tune`, `recovery`) it starts velmoran and Ray once, runs that group's scenarios against the simulator, then
`ray.shutdown()`; it prints one JSON line per scenario (`RESULT {...}`) for the test to read.

With the argument `gone` it trains one iteration, prints `TRAINING`, waits until the path in
TEST_AFTER_KILL exists (the test kills the simulator meanwhile) and then calls `train()` twice,
printing one `RAISED {...}` line for each call that raises, then builds the algorithm again and
prints `BUILD {...}` for its failure.

With the argument `once` it is one trainer as a user runs it instead: start velmoran, start
Ray, PPO with one environment runner, one `train()`, `algo.stop()`, `ray.shutdown()`,
`shutdown_velmoran()` (when TEST_AFTER_STOP names a path, it prints `STOPPED` after `algo.stop()`
and waits until that path exists); with `once forever` it prints `TRAINING` after the first `train()` and
trains on until it is interrupted.

Run as a child of the test (its environment names the service: VELMORAN_URL, TEST_API_KEY),
so that the trainer's node, the framework hooks and Ray live and end in a process of their own.
"""

import json
import os
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import envkit  # noqa: E402


def emit(name, **fields):
    print("RESULT " + json.dumps({"scenario": name, **fields}), flush=True)


def session_of(algo):
    from velmoran._internal.learner import rllibhook, rllibtoken

    token = rllibtoken._REGISTERED[algo.config.env]
    return rllibhook.VelmoranConfig.from_token(token)["session_id"]


def small_config(env_id, runners, envs=1, batch=200, **env_config):
    from ray.rllib.algorithms.ppo import PPOConfig

    return (PPOConfig().environment(env_id, env_config=env_config)
            .env_runners(num_env_runners=runners, num_envs_per_env_runner=envs)
            .training(train_batch_size_per_learner=batch, minibatch_size=100, num_epochs=1))


def shared_weights(algo):
    """The learner's weights of the module every agent maps to, as plain lists."""
    state = algo.learner_group.get_state(components="learner/rl_module/shared")["learner"]["rl_module"]["shared"]
    return {name: value.tolist() for name, value in state.items()}


def checkpoint(path):
    """Train, save, stop; restore in this process (a new session) and train there too."""
    from ray.rllib.algorithms.algorithm import Algorithm

    algo = small_config("CartPole-v1", 1, envs=2).build_algo()
    try:
        algo.train()
        saved_in = algo.save(path).checkpoint.path
        weights, session = shared_weights(algo), session_of(algo)
    finally:
        algo.stop()
    restored = Algorithm.from_checkpoint(saved_in)
    try:
        same = shared_weights(restored) == weights
        sampled = restored.train()["env_runners"].get("num_agent_steps_sampled")
        return {"path": saved_in, "session": session, "restored_session": session_of(restored), "same_weights": same,
                "restored_env": restored.config.env, "sampled": int(sum(sampled.values()))}
    finally:
        restored.stop()


PLAIN_SAVE = """
import json, sys, numpy as np, ray
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.connectors.env_to_module import MeanStdFilter
ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
algo = (PPOConfig().environment("CartPole-v1")
        .env_runners(num_env_runners=1, env_to_module_connector=lambda env, spaces=None, device=None: MeanStdFilter())
        .training(train_batch_size_per_learner=200, minibatch_size=100, num_epochs=1)).build_algo()
algo.train()
path = algo.save(sys.argv[1]).checkpoint.path
state = algo.learner_group.get_state(components="learner/rl_module/default_policy")["learner"]["rl_module"]
print("SAVED " + json.dumps({"path": path, "weights": {k: np.asarray(v).tolist() for k, v in state["default_policy"].items()}}))
algo.stop()
ray.shutdown()
"""


def plain_checkpoint(path):
    """A checkpoint saved in a process without velmoran (module default_policy), restored here."""
    import subprocess

    from ray.rllib.algorithms.algorithm import Algorithm

    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORAN_")}
    saved = subprocess.run([sys.executable, "-c", PLAIN_SAVE, path], env=env, capture_output=True, text=True,
                           timeout=300)
    (line,) = [x for x in saved.stdout.splitlines() if x.startswith("SAVED ")] or [saved.stderr[-3000:]]
    saved = json.loads(line[len("SAVED "):])
    restored = Algorithm.from_checkpoint(saved["path"])
    try:
        same = shared_weights(restored) == saved["weights"]
        # what the environment runners act with: the restored weights (RLlib's restore left them
        # the sequence number of the saved weights, which made a plain weight sync a no-op)
        inference = restored.learner_group.get_state(components="learner/rl_module/shared", inference_only=True)
        expected = {k: v.tolist() for k, v in inference["learner"]["rl_module"]["shared"].items()}
        acting = restored.env_runner_group.foreach_env_runner(
            lambda runner: {k: v.tolist() for k, v in runner.module["shared"].get_state().items()})
        # the saved MeanStdFilter's statistics, now the filter of every agent of the runner
        (filtered,) = restored.env_runner_group.foreach_env_runner(
            lambda runner: {str(agent): int(f.running_stats.n)
                            for agent, f in (runner._env_to_module.connectors[0]._filters or {}).items()},
            local_env_runner=False)
        sampled = restored.train()["env_runners"].get("num_env_steps_sampled")
        return {"same_weights": same, "runners_act_with_them": [w == expected for w in acting],
                "env": restored.config.env, "session": session_of(restored),
                "sampled": int(sampled or 0), "filtered": filtered}
    finally:
        restored.stop()


def batch_sizes():
    """One iteration of 4 sub-environments per runner: what is sampled and trained."""
    algo = small_config("CartPole-v1", 1, envs=4, batch=400).build_algo()
    try:
        result = algo.train()
        agents = result["env_runners"]["num_agent_steps_sampled"]
        return {"agent_steps": int(sum(agents.values())), "agents": sorted(agents),
                "trained": int(result["learners"]["__all_modules__"]["num_module_steps_trained"])}
    finally:
        algo.stop()


def first_observations(env_id, **env_config):
    """The first observation value of each agent of the one environment runner, after one iteration."""
    algo = small_config(env_id, 1, envs=2, **env_config).build_algo()
    try:
        algo.train()
        (obs,) = algo.env_runner_group.foreach_env_runner(
            lambda runner: {agent: float(value[0]) for agent, value in runner.env.envs[0].unwrapped.reset(seed=0)[0].items()},
            local_env_runner=False)
        return {"obs": obs}
    finally:
        algo.stop()


def refused_creator():
    import time

    start = time.monotonic()
    try:
        small_config("VmLambdaCreator", 1).build_algo()
    except ValueError as exc:
        return {"raised": True, "seconds": time.monotonic() - start, "message": str(exc)}
    return {"raised": False}


def unannotated_multi_agent():
    """An importable creator without annotation that makes a MultiAgentEnv of the user's own: the
    simulator refuses it, and the build raises that instruction (not RLlib's IndexError)."""
    from ray.tune.registry import register_env

    register_env("VmTwoCarts", envkit.make_two_carts)
    try:
        small_config("VmTwoCarts", 1).build_algo().stop()
    except Exception as exc:  # noqa: BLE001 (what the user gets, whatever its class)
        return {"raised": type(exc).__name__, "message": getattr(exc, "message", str(exc))}
    return {"raised": None}


def rllib_own():
    """Names registered with RLlib's own register_env before velmoran started: one whose creator
    travels is made on the simulator, a lambda fails the build."""
    algo = small_config("VmRllibOwn", 0).build_algo()
    try:
        made = {"env": algo.config.env, "made": type(algo.env_runner.env.envs[0].unwrapped).__name__,
                "sampled": int(algo.train()["env_runners"]["num_env_steps_sampled_lifetime"])}
    finally:
        algo.stop()
    try:
        small_config("VmRllibOwnLambda", 1).build_algo()
        made["lambda"] = "built"
    except ValueError as exc:
        made["lambda"] = str(exc)
    return made


def own_multi_agent():
    """RLlib MultiAgentEnvs of the user's own, registered with register_env (a lambda and the class):
    made locally by RLlib's environment runners, as without velmoran."""
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.examples.envs.classes.multi_agent import MultiAgentCartPole
    from ray.tune.registry import register_env

    register_env("VmOwnMultiAgent", lambda config: MultiAgentCartPole({"num_agents": 2}))
    register_env("VmOwnMultiAgentClass", MultiAgentCartPole)
    made = {}
    for name in ("VmOwnMultiAgent", "VmOwnMultiAgentClass"):
        config = (PPOConfig().environment(name, env_config={"num_agents": 2}).env_runners(num_env_runners=1)
                  .multi_agent(policies={"p0", "p1"}, policy_mapping_fn=lambda agent, *args, **kwargs: f"p{agent}")
                  .training(train_batch_size_per_learner=200, minibatch_size=100, num_epochs=1))
        algo = config.build_algo()
        try:
            sampled = algo.train()["env_runners"]["num_env_steps_sampled_lifetime"]
            (kind,) = algo.env_runner_group.foreach_env_runner(
                lambda runner: type(getattr(runner.env, "envs", [runner.env])[0].unwrapped).__name__,
                local_env_runner=False)
            made[name] = {"env": algo.config.env, "made": kind, "sampled": int(sampled)}
        finally:
            algo.stop()
    return made


def mean_std_filter():
    """PPO with an env-to-module MeanStdFilter as a single-agent configuration writes it."""
    from ray.rllib.connectors.env_to_module import MeanStdFilter

    config = small_config("CartPole-v1", 1, envs=2).env_runners(
        env_to_module_connector=lambda env, spaces=None, device=None: MeanStdFilter())
    algo = config.build_algo()
    try:
        sampled = [int(algo.train()["env_runners"]["num_env_steps_sampled_lifetime"]) for _ in range(2)]
        (filtered,) = algo.env_runner_group.foreach_env_runner(
            lambda runner: sorted(str(a) for a in runner._env_to_module.connectors[0]._filters or {}),
            local_env_runner=False)
    finally:
        algo.stop()
    return {"sampled": sampled, "filtered_agents": filtered, "hidden_switch": hidden_switch()}


def hidden_switch():
    """A connector piece of one's own whose multi_agent switch velmoran cannot reach: the build
    fails with its one line, and no session is opened for it."""
    from ray.rllib.connectors.connector_v2 import ConnectorV2

    from velmoran._internal.learner import rllibhook

    class HiddenSwitch(ConnectorV2):
        def __init__(self, *args, multi_agent=False, **kwargs):
            super().__init__(*args, **kwargs)
            self._ma = multi_agent

        def __call__(self, *, batch, **kwargs):
            return batch

    sessions = set(rllibhook._OPEN_SESSIONS)
    config = small_config("CartPole-v1", 1).env_runners(
        env_to_module_connector=lambda env, spaces=None, device=None: HiddenSwitch())
    try:
        config.build_algo().stop()
        return {"raised": None}
    except ValueError as exc:
        return {"raised": str(exc), "sessions_opened": len(set(rllibhook._OPEN_SESSIONS) - sessions)}


def single_agent_only():
    """A connector piece of one's own that reads single-agent episodes only: its runner fails at
    every sample, also once RLlib restarted it, and training says so instead of sampling nothing."""
    from ray.rllib.connectors.connector_v2 import ConnectorV2

    class SingleAgentOnly(ConnectorV2):
        def __call__(self, *, batch, episodes, **kwargs):
            for episode in episodes:
                episode.observations  # noqa: B018 (a SingleAgentEpisode's, not a MultiAgentEpisode's)
            return batch

    config = small_config("CartPole-v1", 1).env_runners(
        env_to_module_connector=lambda env, spaces=None, device=None: SingleAgentOnly()).fault_tolerance(
        delay_between_env_runner_restarts_s=1)
    algo = config.build_algo()
    sampled = []
    try:
        for _ in range(6):
            sampled.append(algo.train().get("env_runners", {}).get("num_env_steps_sampled"))
        return {"raised": None, "sampled": sampled}
    except Exception as exc:  # noqa: BLE001
        return {"raised": type(exc).__name__, "text": str(exc), "iterations": len(sampled)}
    finally:
        algo.stop()


def kill_runner(group, index=0):
    """Kills the process of one remote environment runner of a group, as the OOM killer would."""
    os.kill(group.foreach_env_runner(lambda runner: os.getpid(), local_env_runner=False)[index], signal.SIGKILL)


def steps_sampled(result):
    """The environment steps an iteration sampled; None when it sampled nothing (RLlib says NaN)."""
    count = result.get("env_runners", {}).get("num_env_steps_sampled")
    return None if count is None or count != count else int(count)


def recovery(fault, mark):
    """PPO with two environment runners whose environment fails once (`error`: RLlib restarts
    the runner; `sub_env`: RLlib makes the environment again inside it) or whose process is
    killed (`killed`), trained until RLlib has both runners back and then two iterations more."""
    config = small_config("VmFlaky", 2, mark=mark).fault_tolerance(
        delay_between_env_runner_restarts_s=1, restart_failed_sub_environments=fault == "sub_env")
    if fault == "killed":
        open(mark, "x").close()  # no environment fails
    algo = config.build_algo()
    group = algo.env_runner_group
    try:
        sampled, after = [], 0
        for iteration in range(30):
            if fault == "killed" and iteration == 1:
                kill_runner(group, 1)
            sampled.append(steps_sampled(algo.train()))
            back = os.path.exists(mark) and group.num_healthy_remote_env_runners() == 2 and (
                fault == "sub_env" or group.num_remote_worker_restarts() >= 1)
            after += back
            if after > 2:
                break
        return {"session": session_of(algo), "sampled": sampled, "healthy": group.num_healthy_remote_env_runners(),
                "restarts": group.num_remote_worker_restarts(), "failed": os.path.exists(mark)}
    finally:
        algo.stop()


def ailing(sick):
    """PPO with one environment runner whose environment raises at every step from the build on
    (a game server that is down) until RLlib has restarted the runner twice, then steps again;
    trained until the runner samples again and two iterations more."""
    config = small_config("VmFlaky", 1, sick=sick).fault_tolerance(delay_between_env_runner_restarts_s=1)
    open(sick, "x").close()
    algo = config.build_algo()
    group = algo.env_runner_group
    try:
        sampled, after, restarts_while_sick, start = [], 0, None, time.monotonic()
        while after <= 2 and time.monotonic() - start < 300:
            sampled.append(steps_sampled(algo.train()))
            if restarts_while_sick is None and group.num_remote_worker_restarts() >= 2:
                restarts_while_sick = group.num_remote_worker_restarts()
                os.remove(sick)
            after += restarts_while_sick is not None and bool(sampled[-1])
        return {"session": session_of(algo), "sampled": sampled, "healthy": group.num_healthy_remote_env_runners(),
                "restarts_while_sick": restarts_while_sick}
    finally:
        if os.path.exists(sick):
            os.remove(sick)
        algo.stop()


def runner_sessions(algo):
    """The sessions of the environments that an algorithm's environment runners hold now:
    training and evaluation runners, each group's remote ones."""
    def held(group):
        return [] if group is None else group.foreach_env_runner(
            lambda runner: runner.env.envs[0].unwrapped.session_id, local_env_runner=False)

    return {"train": held(algo.env_runner_group), "eval": held(algo.eval_env_runner_group)}


def side_by_side(path):
    """Three algorithms on one environment in this trainer, each build registering it again with
    its own session: one sampling in the driver's own runner, one with an environment runner and
    an evaluation runner, and that one's checkpoint restored beside it (built last). The second's
    runner and evaluation runner processes are killed; the second and third train in turn until
    Ray has started both again and they sample, then two iterations more. Then the driver's own
    runner makes its environment again, as RLlib does after a failure."""
    from ray.rllib.algorithms.algorithm import Algorithm

    local = small_config("VmFlaky", 0).build_algo()
    first = (small_config("VmFlaky", 1).env_runners(num_cpus_per_env_runner=0.5)
             .evaluation(evaluation_interval=1, evaluation_num_env_runners=1, evaluation_duration=1)
             .fault_tolerance(delay_between_env_runner_restarts_s=1)).build_algo()
    restored = None
    try:
        own = {"local": local.env_runner.env.envs[0].unwrapped.session_id, "first": runner_sessions(first)}
        first.train()
        restored = Algorithm.from_checkpoint(first.save(path).checkpoint.path)
        own["restored"] = runner_sessions(restored)
        for group in (first.env_runner_group, first.eval_env_runner_group):
            kill_runner(group)
        sampled, after = {"first": [], "restored": []}, 0
        for _ in range(30):
            for name, algo in (("first", first), ("restored", restored)):
                sampled[name].append(steps_sampled(algo.train()))
            groups = (first.env_runner_group, first.eval_env_runner_group)
            after += all(g.num_healthy_remote_env_runners() == 1 and g.num_remote_worker_restarts() >= 1
                         for g in groups) and bool(sampled["first"][-1])
            if after > 2:
                break
        local.env_runner.make_env()
        return {"own": own, "sampled": sampled, "after": runner_sessions(first), "restored_after": runner_sessions(restored),
                "restarts": [g.num_remote_worker_restarts() for g in groups],
                "local_again": local.env_runner.env.envs[0].unwrapped.session_id,
                "local_sampled": int(local.train()["env_runners"]["num_env_steps_sampled"])}
    finally:
        for algo in (local, first, restored):
            if algo is not None:
                algo.stop()


def unmade(broken):
    """PPO with one environment runner whose environment can no longer be made when Ray starts the
    runner again after its process was killed."""
    algo = small_config("VmFlaky", 1, broken=broken).fault_tolerance(delay_between_env_runner_restarts_s=1).build_algo()
    try:
        algo.train()
        open(broken, "x").close()
        kill_runner(algo.env_runner_group)
        returned, raised = 0, []
        while len(raised) < 2 and returned < 10:
            try:
                algo.train()
                returned += 1
            except Exception as exc:  # noqa: BLE001
                raised.append({"type": type(exc).__name__, "message": getattr(exc, "message", str(exc))})
        return {"returned": returned, "raised": raised}
    finally:
        os.remove(broken)
        algo.stop()


def tune_trials(path):
    """A Tune trial of an algorithm's name (first: Tune has not registered it yet) and one of the
    algorithm class, each to its stop; then one of a register_env creator, while an algorithm
    built in this process trains on the same name."""
    from ray import tune
    from ray.rllib.algorithms.ppo import PPO
    from ray.tune import registry

    def trial(name, trainable, env):
        start = time.monotonic()
        results = tune.Tuner(trainable, param_space=small_config(env, 1),
                             run_config=tune.RunConfig(stop={"training_iteration": 2}, storage_path=path, name=name,
                                                       verbose=0)).fit()
        return {"errors": [str(e) for e in results.errors], "seconds": time.monotonic() - start,
                "iterations": [r.metrics.get("training_iteration") for r in results]}

    done = {name: trial(name, trainable, "CartPole-v1") for name, trainable in (("by_name", "PPO"), ("by_class", PPO))}
    registry.register_env("VmTuneCreator", envkit.flaky_creator)
    algo = small_config("VmTuneCreator", 0).build_algo()  # the trial takes both of Ray's CPUs
    try:
        sampled = [int(algo.train()["env_runners"]["num_env_steps_sampled"])]
        done["creator"] = trial("creator", PPO, "VmTuneCreator")
        sampled.append(int(algo.train()["env_runners"]["num_env_steps_sampled"]))
        done["creator"].update(built_sampled=sampled, built_made=type(algo.env_runner.env.envs[0].unwrapped).__name__)
    finally:
        algo.stop()
    return done


def restart():
    """velmoran and Ray started again in this process; Ray's registry left with the key prefix of an
    earlier job, as a running cluster gives every ray.init a job of its own."""
    import ray
    from ray.tune import registry

    import velmoran

    if not velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer"):
        return {"started": False}
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    registry._global_registry._prefix = "ffffffff"
    algo = small_config("CartPole-v1", 1).build_algo()
    try:
        sampled = algo.train()["env_runners"]["num_env_steps_sampled_lifetime"]
        return {"started": True, "session": session_of(algo), "env": algo.config.env, "sampled": int(sampled)}
    finally:
        algo.stop()
        ray.shutdown()


def gone():
    import ray

    import velmoran

    if not velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer"):
        return 1
    ray.init(num_cpus=2, include_dashboard=False)  # the environment runners' output shows here
    config = small_config("CartPole-v1", 1, envs=2).fault_tolerance(delay_between_env_runner_restarts_s=3)
    algo = config.build_algo()
    algo.train()
    print("TRAINING", flush=True)
    gate = os.environ["TEST_AFTER_KILL"]
    deadline = time.monotonic() + 120
    while not os.path.exists(gate) and time.monotonic() < deadline:
        time.sleep(0.05)
    start = time.monotonic()
    for _ in range(2):
        try:
            algo.train()
            print("RETURNED", flush=True)
        except Exception as exc:
            print("RAISED " + json.dumps({"seconds": time.monotonic() - start, "type": type(exc).__name__,
                                          "message": str(exc)}), flush=True)
    try:  # no simulator is left for a new session
        config.build_algo()
        print("BUILT", flush=True)
    except Exception as exc:
        print("BUILD " + json.dumps({"type": type(exc).__name__, "message": str(exc)}), flush=True)
    time.sleep(5)  # what the environment runners print meanwhile reaches this output
    algo.stop()
    ray.shutdown()
    return 0


def train(env_id, runners, iterations=2):
    from ray.rllib.algorithms.ppo import PPOConfig

    config = (
        PPOConfig()
        .environment(env_id)
        .env_runners(num_env_runners=runners)
        .training(train_batch_size_per_learner=200, minibatch_size=100, num_epochs=1)
    )
    algo = config.build_algo()
    try:
        returns, sampled = [], 0
        for _ in range(iterations):
            result = algo.train()["env_runners"]
            returns.append(result.get("episode_return_mean"))
            sampled = result.get("num_env_steps_sampled_lifetime")
        # Where the env runner actors import velmoran from: the copy Ray shipped (py_modules).
        shipped = algo.env_runner_group.foreach_env_runner(
            lambda runner: __import__("velmoran").__file__, local_env_runner=False) if runners else []
        return {"session": session_of(algo), "returns": returns, "sampled": sampled, "env": algo.config.env,
                "runners": algo.config.num_env_runners, "imported_from": shipped}
    finally:
        algo.stop()


def once(forever):
    import ray
    from ray.rllib.algorithms.ppo import PPOConfig

    import velmoran

    # Ctrl+C as a terminal sends it, also when the test runs with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if not velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer"):
        emit("once", started=False)
        return 1
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    config = (
        PPOConfig()
        .environment("CartPole-v1")
        .env_runners(num_env_runners=1)
        .training(train_batch_size_per_learner=200, minibatch_size=100, num_epochs=1)
    )
    algo = config.build_algo()
    sampled = algo.train()["env_runners"].get("num_env_steps_sampled_lifetime")
    if forever:
        print(f"TRAINING {session_of(algo)}", flush=True)
        while True:
            algo.train()
    session = session_of(algo)
    algo.stop()
    gate = os.environ.get("TEST_AFTER_STOP")
    if gate:  # the test looks at the simulator between algo.stop() and the rest, then opens the gate
        print("STOPPED", flush=True)
        deadline = time.monotonic() + 120
        while not os.path.exists(gate) and time.monotonic() < deadline:
            time.sleep(0.05)
    ray.shutdown()
    velmoran.shutdown_velmoran()
    emit("once", started=True, session=session, sampled=sampled)
    return 0


def off_policy_config(name):
    from ray.rllib.algorithms.dqn import DQNConfig
    from ray.rllib.algorithms.sac import SACConfig

    config = DQNConfig().environment("CartPole-v1") if name == "dqn" else SACConfig().environment("Pendulum-v1")
    return (config.training(num_steps_sampled_before_learning_starts=50, train_batch_size_per_learner=32)
            .env_runners(num_env_runners=1).reporting(min_sample_timesteps_per_iteration=100))


def trained_in(result):
    return int(result.get("learners", {}).get("__all_modules__", {}).get("num_module_steps_trained", 0))


# An off-policy checkpoint saved in a process without velmoran (module default_policy); this
# module imports nothing of velmoran at its top.
PLAIN_OFF_POLICY_SAVE = """
import json, os, sys, ray
sys.path.insert(0, sys.argv[3])
from rllibrun import off_policy_config
ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
algo = off_policy_config(sys.argv[1]).build_algo()
algo.train()
print("SAVED " + json.dumps({"path": algo.save(sys.argv[2]).checkpoint.path}), flush=True)
algo.stop()
ray.shutdown()
"""


def off_policy(name, path):
    """DQN on CartPole and SAC on Pendulum with their default (single-agent) replay buffers, as a user
    writes them, kept small: learning starts early, and one iteration samples and learns from the
    buffer. Then checkpoints across modes: one saved here restored here, and (DQN) one saved without
    velmoran restored here; each restored algorithm trains an iteration."""
    import subprocess

    from ray.rllib.algorithms.algorithm import Algorithm

    config = off_policy_config(name)
    algo = config.build_algo()
    try:
        result = algo.train()
        out = {"env": algo.config.env, "buffer": str(algo.config.replay_buffer_config["type"]),
               "user_buffer": str(config.replay_buffer_config["type"]), "trained": trained_in(result),
               "sampled": int(result["env_runners"]["num_env_steps_sampled_lifetime"])}
        out["path"] = algo.save(os.path.join(path, name)).checkpoint.path
    finally:
        algo.stop()
    paths = {"saved_here": out["path"]}
    if name == "dqn":
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORAN_")}
        saved = subprocess.run([sys.executable, "-c", PLAIN_OFF_POLICY_SAVE, name, os.path.join(path, "plain_" + name),
                                os.path.dirname(os.path.abspath(__file__))],
                               env=env, capture_output=True, text=True, timeout=300)
        (line,) = [x for x in saved.stdout.splitlines() if x.startswith("SAVED ")] or [saved.stderr[-3000:]]
        paths["saved_without"] = json.loads(line[len("SAVED "):])["path"]
    for kind, saved_in in paths.items():
        restored = Algorithm.from_checkpoint(saved_in)
        try:
            out[kind] = {"env": restored.config.env, "trained": trained_in(restored.train())}
        finally:
            restored.stop()
    return out


def start_group(name):
    """The RLlib test environments, velmoran as a trainer and Ray: what every group starts with."""
    import ray
    from ray.tune import registry

    import velmoran

    envkit.register_failing()
    # registered with RLlib's own register_env before velmoran starts, as `from ray.tune.registry
    # import register_env` at the top of a script keeps it
    registry.register_env("VmRllibOwn", envkit.scripted_creator)
    registry.register_env("VmRllibOwnLambda", lambda config: envkit.ScriptedEnv())
    if not velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer"):
        emit("start", ok=False, group=name)
        return False
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    return True


def run_scenarios(scenarios):
    for name, scenario in scenarios.items():
        try:
            emit(name, ok=True, **scenario())
        except Exception:
            emit(name, ok=False, error=traceback.format_exc())


def failing():
    try:
        train(envkit.FAILING_ID, 0, iterations=3)
        emit("failing", raised=False)
    except Exception as exc:
        chain, e = [], exc
        while e is not None:
            chain.append(f"{type(e).__name__}: {e}")
            e = e.__cause__ or e.__context__
        emit("failing", raised=True, chain=chain)


def shutdown_and_restart(original_init):
    """The package must stop while Ray still runs, and hand Ray's own functions back; then both
    start again in this process."""
    import ray

    from velmoran._internal import stopmgr
    from velmoran._internal.learner import rllibhook

    seen = {}
    do_shutdown = stopmgr.ShutdownManager._do_shutdown

    def recording(self):
        seen["ray_running"] = ray.is_initialized()
        return do_shutdown(self)

    stopmgr.ShutdownManager._do_shutdown = recording
    ray.shutdown()
    emit("shutdown", ray_running_at_velmoran_shutdown=seen.get("ray_running"),
         init_restored=ray.init is original_init, ray_stopped=not ray.is_initialized(),
         patched=rllibhook._IS_RLLIB_PATCHED)
    stopmgr.ShutdownManager._do_shutdown = do_shutdown
    run_scenarios({"restart": restart})


def main(group):
    """One group of scenarios, each group a trainer process of its own, so that each stays short
    and a fault shows in its own tests."""
    import gymnasium as gym
    import ray
    from ray.tune import registry

    original_init = ray.init
    if not start_group(group):
        return 1
    if group == "ppo":
        run_scenarios({f"ppo{runners}": (lambda runners=runners: train("CartPole-v1", runners)) for runners in (0, 1)})
        failing()
        shutdown_and_restart(original_init)
    elif group == "checkpoint":
        run_scenarios({"checkpoint": lambda: checkpoint(os.environ["TEST_CHECKPOINT_DIR"]), "batch": batch_sizes})
    elif group == "plain_checkpoint":  # a process without velmoran saves, with a Ray of its own
        run_scenarios({"plain_checkpoint": lambda: plain_checkpoint(os.environ["TEST_CHECKPOINT_DIR"])})
    elif group == "entry":
        # Ids and creators the simulator never saw travel by their entry points.
        gym.register("VmTrainerOnly-v0", entry_point="envkit:ScriptedEnv", kwargs={"scale": 3.0})
        registry.register_env("VmCreator", envkit.scripted_creator)
        registry.register_env("VmLambdaCreator", lambda config: envkit.ScriptedEnv())
        run_scenarios({
            "entry_point": lambda: first_observations("VmTrainerOnly-v0"),
            "creator": lambda: first_observations("VmCreator", scale=5.0),
            "refused_creator": refused_creator,
            "rllib_own": rllib_own,
            "own_multi_agent": own_multi_agent,
            "unannotated_multi_agent": unannotated_multi_agent,
            "mean_std_filter": mean_std_filter,
            "single_agent_only": single_agent_only,
        })
    elif group == "recovery":
        registry.register_env("VmFlaky", envkit.flaky_creator)
        marks = os.path.dirname(os.environ["TEST_CHECKPOINT_DIR"])
        run_scenarios({fault: (lambda fault=fault: recovery(fault, os.path.join(marks, fault)))
                       for fault in ("error", "sub_env", "killed")})
        run_scenarios({"ailing": lambda: ailing(os.path.join(marks, "sick")),
                       "side_by_side": lambda: side_by_side(os.environ["TEST_CHECKPOINT_DIR"]),
                       "unmade": lambda: unmade(os.path.join(marks, "broken"))})
    elif group == "offpolicy":
        run_scenarios({name: (lambda name=name: off_policy(name, os.environ["TEST_CHECKPOINT_DIR"]))
                       for name in ("dqn", "sac")})
    elif group == "tune":
        run_scenarios({"tune": lambda: tune_trials(os.environ["TEST_TUNE_DIR"])})
    else:
        raise SystemExit(f"unknown group {group!r}")
    if ray.is_initialized():
        ray.shutdown()
    return 0


if __name__ == "__main__":
    if "once" in sys.argv[1:]:
        sys.exit(once(forever="forever" in sys.argv))
    if "gone" in sys.argv[1:]:
        sys.exit(gone())
    sys.exit(main(sys.argv[1]))
