"""A trainer process for the RLlib tests: one Ray start, PPO runs against the simulator, then
`ray.shutdown()`. Prints one JSON line per scenario (`RESULT {...}`) for the test to read.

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


def main():
    import ray

    import velmoran
    from velmoran._internal import stopmgr

    envkit.register_failing()
    if not velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer"):
        emit("start", ok=False)
        return 1
    original_init = ray.init.__wrapped__
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)

    for runners in (0, 1):
        try:
            emit(f"ppo{runners}", ok=True, **train("CartPole-v1", runners))
        except Exception:
            emit(f"ppo{runners}", ok=False, error=traceback.format_exc())

    try:
        train(envkit.FAILING_ID, 0, iterations=3)
        emit("failing", raised=False)
    except Exception as exc:
        chain, e = [], exc
        while e is not None:
            chain.append(f"{type(e).__name__}: {e}")
            e = e.__cause__ or e.__context__
        emit("failing", raised=True, chain=chain)

    # The package must stop while Ray still runs, and hand Ray's own functions back.
    seen = {}
    do_shutdown = stopmgr.ShutdownManager._do_shutdown

    def recording(self):
        seen["ray_running"] = ray.is_initialized()
        return do_shutdown(self)

    stopmgr.ShutdownManager._do_shutdown = recording
    ray.shutdown()
    from velmoran._internal.learner import rllibhook

    emit("shutdown", ray_running_at_velmoran_shutdown=seen.get("ray_running"),
         init_restored=ray.init is original_init, ray_stopped=not ray.is_initialized(),
         patched=rllibhook._IS_RLLIB_PATCHED)
    return 0


if __name__ == "__main__":
    sys.exit(once(forever="forever" in sys.argv) if "once" in sys.argv[1:] else main())
