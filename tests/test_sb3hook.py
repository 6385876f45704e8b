"""The Stable-Baselines3 hooks: batched remote steps and resets of DummyVecEnv and SubprocVecEnv,
the patched Monitor, environments that stay local, failed and timed-out batches, installing and
removing the patches, and PPO learning remotely.

This process is a trainer of one local service with one simulator process (which may import
`envkit` and `sb3kit`), shared by the whole module; the reference runs of unpatched
Stable-Baselines3 are made in a plain Python process of their own."""

import contextlib
import functools
import inspect
import json
import os
import pickle
import re
import subprocess
import sys
import threading

import gymnasium as gym
import numpy as np
import pytest
from stable_baselines3.common.env_util import make_vec_env
from stable_baselines3.common.monitor import Monitor
from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv

import envkit
import sb3kit
from servicekit import DEADLINE, TESTS, eventually, simulator_process, trainer_in_process
from velmoran._internal.errtaxon import RemoteException
from velmoran._internal.learner import gymhook, sb3hook
from velmoran._internal.learner.gymproxy import GymEnvWrapper

RUNNERS = 2
SCRIPTED = "VmSb3Scripted-v0"


@pytest.fixture(scope="module")
def service(module_service):
    return module_service


@pytest.fixture(scope="module")
def trainer(service):
    with simulator_process(service, prelude="import envkit\nenvkit.register_structured()",
                           VELMORAN_SIMULATOR_MODULES="envkit,sb3kit"), \
            trainer_in_process(service, num_workers=RUNNERS, num_env_runners=RUNNERS):
        assert sb3hook._IS_SB3_PATCHED
        gym.register("VmSlow-v0", entry_point=sb3kit.SlowEnv)
        gym.register(SCRIPTED, entry_point=envkit.ScriptedEnv, disable_env_checker=True)
        yield service


def unpatched(**kwargs):
    """`sb3kit.rollout(**kwargs)` in a plain Python process: Stable-Baselines3 without velmoran."""
    code = ("import pickle, sys, sb3kit\n"
            f"sys.stdout.buffer.write(pickle.dumps(sb3kit.rollout(**{kwargs!r})))\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORAN_")}
    env["PYTHONPATH"] = TESTS
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=DEADLINE * 4)
    assert done.returncode == 0, done.stderr.decode()
    return pickle.loads(done.stdout)


@contextlib.contextmanager
def remote_error(pattern):
    """A RemoteException whose message matches `pattern`."""
    with pytest.raises(RemoteException) as caught:
        yield
    assert re.search(pattern, caught.value.message), caught.value.message


def session_id():
    return gymhook._global_gateway_pool.config["session_id"]


def replies(svc, kind):
    return svc.call(lambda: svc.service.relayed_replies[(session_id(), kind)])


def remote_vec(n_envs=4, **kwargs):
    return make_vec_env("CartPole-v1", n_envs=n_envs, seed=0, **kwargs)


# --- the batched step and reset ---------------------------------------------------------------

@pytest.mark.parametrize("vec_env_cls", ["DummyVecEnv", "SubprocVecEnv"])
def test_remote_vector_environments_return_what_local_ones_return(trainer, vec_env_cls):
    # A short time limit, so that episodes are cut (TimeLimit.truncated) and end (terminal
    # observations, automatic resets) within the run; seeds from make_vec_env and reset options
    # from set_options reach the remote resets.
    run = dict(n_envs=4, seed=3, steps=40, max_episode_steps=12, options={"low": -0.01, "high": 0.01})
    remote = sb3kit.rollout(vec_env_cls=vec_env_cls, **run)
    local = unpatched(local=True, vec_env_cls=vec_env_cls, **run)  # the same class, dtypes included

    sb3kit.assert_same(remote, local)
    infos = [info for record in remote[1:] for info in record[4]]
    assert any(info["TimeLimit.truncated"] for info in infos)
    assert any("terminal_observation" in info and not info["TimeLimit.truncated"] for info in infos)
    assert np.abs(remote[0][1]).max() <= 0.01  # the options' bounds


@pytest.mark.parametrize("structure", ["dict", "tuple"])
def test_structured_observations_reach_stable_baselines3_as_local_ones_do(trainer, structure):
    envkit.register_structured()

    def run(env):
        venv = make_vec_env(env, n_envs=2, seed=5)
        try:
            seen = [venv.reset()]
            for step in range(7):  # episodes end after five steps: terminal observations, resets
                obs, rewards, dones, infos = venv.step(np.full(2, step % 2))
                seen.append((obs, rewards, dones, [sb3kit.summary(info) for info in infos]))
            return seen, venv.envs[0].unwrapped
        finally:
            venv.close()

    remote, proxy = run(envkit.STRUCTURED_IDS[structure])
    local, _ = run(functools.partial(envkit.StructuredEnv, structure))
    assert isinstance(proxy, GymEnvWrapper)
    assert any("terminal_observation" in info for record in remote[1:] for info in record[3])
    envkit.assert_identical(remote, local)


def test_one_request_per_runner_group_and_step(trainer):
    venv = remote_vec(n_envs=8)
    try:
        resets, steps = replies(trainer, "reset"), replies(trainer, "step")
        venv.reset()
        for _ in range(3):  # too few steps for a CartPole episode to end
            _, _, dones, _ = venv.step(np.zeros(8, np.int64))
            assert not dones.any()
        assert replies(trainer, "reset") - resets == RUNNERS
        assert replies(trainer, "step") - steps == 3 * RUNNERS
    finally:
        venv.close()


def test_the_private_loop_lives_from_construction_to_close(trainer):
    venv = remote_vec()
    loop, thread = venv._vlm_loop, venv._vlm_thread
    assert loop.is_running() and thread.is_alive() and thread.daemon
    venv._vlm_start_loop()
    assert venv._vlm_loop is loop  # one loop per vector environment

    venv.close()
    assert venv._vlm_loop is None and venv._vlm_thread is None
    assert loop.is_closed() and not thread.is_alive()
    venv.close()  # a second close closes the sub-environments again, nothing else
    with remote_error("closed"):
        venv.reset()


@pytest.mark.parametrize("wrap", ["bare", "wrapper_class"])
def test_sub_environments_without_a_monitor_right_around_them(trainer, wrap):
    remote_cartpole = functools.partial(gym.make, "CartPole-v1")
    if wrap == "bare":
        # Bare proxies: no Monitor, so no episode summaries.
        def make(factory):
            return DummyVecEnv([functools.partial(factory, max_episode_steps=5)] * 3)
    else:
        # Wrappers around the Monitor run as they always do, on the batch's results.
        def make(factory):
            scale = functools.partial(gym.wrappers.TransformReward, func=lambda r: 2 * r)
            return make_vec_env(factory, n_envs=3, env_kwargs={"max_episode_steps": 5}, wrapper_class=scale)

    def run(factory):
        venv = make(factory)
        try:
            venv.seed(11)
            out = [venv.reset()]
            for t in range(12):
                obs, rewards, dones, infos = venv.step(np.array([t % 2, 1, 0]))
                out.append((obs, rewards, dones, [sb3kit.summary(i) for i in infos]))
            return out
        finally:
            venv.close()

    remote_venv = make(remote_cartpole)
    assert remote_venv._vlm_plan.remote
    remote_venv.close()
    # The local environments of this process take Stable-Baselines3's own path (checked against
    # an unpatched process below), so they are the reference here.
    sb3kit.assert_same(run(remote_cartpole), run(sb3kit.local_cartpole))


def test_local_environments_keep_stable_baselines3s_behaviour(trainer):
    run = dict(local=True, n_envs=3, seed=5, steps=25, max_episode_steps=7)
    before = threading.active_count()
    sb3kit.assert_same(sb3kit.rollout(**run), unpatched(**run))
    assert threading.active_count() == before

    venv = DummyVecEnv([lambda: Monitor(sb3kit.local_cartpole())])
    assert not hasattr(venv, "_vlm_loop") and not venv._vlm_plan.remote
    venv.close()
    one = sb3kit.local_cartpole()
    with pytest.raises(ValueError, match="same instance"):  # Stable-Baselines3's own error, unconverted
        DummyVecEnv([lambda: one] * 2)
    monitor = Monitor(sb3kit.local_cartpole())
    with pytest.raises(RuntimeError, match="needs reset"):
        monitor.step(0)


def test_subproc_vec_env_is_a_facade_over_one_batched_dummy_vec_env(trainer):
    venv = make_vec_env("CartPole-v1", n_envs=3, vec_env_cls=SubprocVecEnv,
                        vec_env_kwargs={"start_method": "spawn"})  # ignored: no subprocess is started
    try:
        inner = venv._inner_vec_env
        assert type(inner) is DummyVecEnv and venv.envs is inner.envs and len(venv) == 3
        assert not hasattr(venv, "processes")
        assert venv.has_attr("needs_reset") and not venv.has_attr("no_such_attribute")
        venv.set_attr("allow_early_resets", False, indices=[1])
        assert venv.get_attr("allow_early_resets") == [True, False, True]
        assert venv.env_method("get_total_steps", indices=[0, 2]) == [0, 0]
        assert venv.env_is_wrapped(Monitor) == [True] * 3
        assert venv._vlm_loop is inner._vlm_loop  # what only the inner environment has
        venv.reset()
        venv.step(np.zeros(3, np.int64))
        assert venv.env_method("get_total_steps") == [1, 1, 1]
    finally:
        venv.close()
    assert venv.closed and inner._vlm_loop is None
    venv.close()


# --- failures ---------------------------------------------------------------------------------

def test_a_failed_remote_step_raises_its_cause_and_a_misused_monitor_does_not_end_the_process(trainer):
    venv = make_vec_env(SCRIPTED, n_envs=2, monitor_kwargs={"allow_early_resets": False})
    try:
        venv.reset()
        with remote_error("scripted step failure"):
            venv.step(np.array([0, 9]))  # action 9 makes the scripted environment raise
        with remote_error("before done"):
            venv.reset()  # the monitors' episodes are running and early resets are not allowed
    finally:
        venv.close()


def test_a_seed_the_wire_cannot_carry_fails_the_reset_and_the_worker_goes_on(trainer):
    venv = make_vec_env("CartPole-v1", n_envs=2, seed=2**70)
    try:
        with pytest.raises(RemoteException, match="seed \\[11805916207174113034\\d\\d.*\\] cannot be sent to the "
                                                  "simulator: integers travel as 64-bit"):
            venv.reset()
        venv.seed(3)
        assert venv.reset().shape == (2, 4) and venv.step(np.array([0, 1]))[0].shape == (2, 4)
    finally:
        venv.close()


def test_the_patched_methods_pickle_as_lookups_of_where_they_stand(trainer):
    for cls in (DummyVecEnv, SubprocVecEnv, Monitor):
        for name, method in vars(cls).items():
            if type(method).__name__ == "_NativeFunction":
                assert pickle.loads(pickle.dumps(method)) is method, (cls, name)
    assert pickle.loads(pickle.dumps(gym.register)) is gym.register


@pytest.fixture
def short_fanout(trainer, monkeypatch):
    """The hooks installed again with a fan-out time-out of half a second."""
    sb3hook.detach_velmoran_sb3()
    monkeypatch.setattr(sb3hook, "FANOUT_TIMEOUT", 0.5)
    sb3hook.apply_velmoran_sb3()
    yield trainer
    sb3hook.detach_velmoran_sb3()
    monkeypatch.undo()
    sb3hook.apply_velmoran_sb3()


def test_a_timed_out_batch_raises_and_its_late_reply_resolves_nothing(short_fanout):
    venv = make_vec_env("VmSlow-v0", n_envs=2)
    try:
        venv.reset()
        steps = replies(short_fanout, "step")
        with remote_error(r"did not answer the batched step .* within 0.5 s"):
            venv.step(np.array([1, 0]))  # the first environment takes longer than the batch may
        groups = venv._vlm_plan.groups
        eventually(lambda: replies(short_fanout, "step") == steps + groups, "the late reply")
        # The slow step did happen on the simulator: the next batch answers with the count after
        # it (2), not with the late reply of the abandoned one (1).
        obs, rewards, dones, infos = venv.step(np.array([0, 0]))
        assert obs[:, 0].tolist() == [2.0, 2.0]
    finally:
        venv.close()


# --- installing and removing ------------------------------------------------------------------

def own(cls, name):
    return cls.__dict__.get(name)


def test_removal_restores_every_method_and_installing_again_wraps_once(trainer, capsys):
    patched = {name: own(DummyVecEnv, name) for name in ("step_wait", "reset", "__init__", "close")}
    sb3hook.apply_velmoran_sb3()
    assert "already installed" in capsys.readouterr().out
    assert {name: own(DummyVecEnv, name) for name in patched} == patched

    sb3hook.detach_velmoran_sb3()
    try:
        for cls, names in ((DummyVecEnv, ("step_wait", "reset", "__init__", "close")),
                           (SubprocVecEnv, ("__init__", "step_wait", "reset", "close", "get_attr", "has_attr")),
                           (Monitor, ("step",))):
            for name in names:
                fn = own(cls, name)
                assert inspect.isfunction(fn) and fn.__module__.startswith("stable_baselines3"), (cls, name)
        for cls, name in ((Monitor, "post_reset"), (SubprocVecEnv, "__getattr__"), (SubprocVecEnv, "__len__"),
                          (DummyVecEnv, "_vlm_start_loop"), (DummyVecEnv, "_vlm_num_workers")):
            assert name not in cls.__dict__, (cls, name)
        assert not sb3hook._SAVED_METHODS
        assert (sb3hook._IS_SB3_PATCHED, sb3hook._orig_sb3_dummy_vec_env, sb3hook._IS_S3B_GYM_MONITOR_PATCHED) == (
            False, None, False)
        assert "hooks are removed" in capsys.readouterr().out
        sb3hook.detach_velmoran_sb3()  # nothing to remove: says nothing
        assert capsys.readouterr().out == ""
    finally:
        sb3hook.apply_velmoran_sb3()
    for name in patched:
        assert own(DummyVecEnv, name) is not patched[name] and not inspect.isfunction(own(DummyVecEnv, name))
    saved = sb3hook._SAVED_METHODS[DummyVecEnv]["step_wait"]
    assert saved[0] and saved[1].__module__ == "stable_baselines3.common.vec_env.dummy_vec_env"
    assert DummyVecEnv._vlm_num_workers == 1


def test_a_failed_installation_keeps_what_it_patched_and_the_next_one_completes(trainer, monkeypatch):
    sb3hook.detach_velmoran_sb3()
    try:
        def broken():
            raise RuntimeError("no DummyVecEnv today")

        monkeypatch.setattr(sb3hook, "patch_dummy_vec_env", broken)
        with pytest.raises(RuntimeError, match="no DummyVecEnv today"):
            sb3hook.apply_velmoran_sb3()
        assert sb3hook._IS_S3B_GYM_MONITOR_PATCHED and "post_reset" in Monitor.__dict__
        assert not sb3hook._IS_S3B_DUMMY_VEC_ENV_PATCHED and not sb3hook._IS_S3B_SUBPROCE_VEC_ENV_PATCHED
        assert not sb3hook._IS_SB3_PATCHED
        sb3hook.detach_velmoran_sb3()  # not installed: the removal does nothing
        assert "post_reset" in Monitor.__dict__
        monkeypatch.undo()
    finally:
        sb3hook.apply_velmoran_sb3()
    assert sb3hook._IS_SB3_PATCHED and sb3hook._IS_S3B_SUBPROCE_VEC_ENV_PATCHED


# --- training ---------------------------------------------------------------------------------

@pytest.mark.parametrize("algorithm", ["A2C", "DQN", "PPO"])
def test_algorithms_step_their_environments_remotely(trainer, algorithm):
    import stable_baselines3

    n_envs = 1 if algorithm == "DQN" else 4
    venv = remote_vec(n_envs=n_envs)
    try:
        steps = replies(trainer, "step")
        options = {"learning_starts": 50} if algorithm == "DQN" else {"n_steps": 16}
        model = getattr(stable_baselines3, algorithm)("MlpPolicy", venv, seed=0, **options).learn(128)
        assert model.num_timesteps >= 128
        assert replies(trainer, "step") - steps >= model.num_timesteps // n_envs
    finally:
        venv.close()


@pytest.mark.timeout(600)  # about 40 s on an idle 8-core machine; several times that on two busy cores
def test_ppo_learns_cartpole_remotely(trainer):
    """PPO with the RL Zoo's CartPole settings: with this seed and budget it reaches the maximal
    return when trained locally; remotely it must reach at least 195."""
    import torch
    from stable_baselines3 import PPO
    from stable_baselines3.common.evaluation import evaluate_policy

    torch.set_num_threads(1)
    venv = make_vec_env("CartPole-v1", n_envs=8, seed=0)
    assert all(isinstance(env.unwrapped, GymEnvWrapper) for env in venv.envs)
    try:
        model = PPO("MlpPolicy", venv, n_steps=32, batch_size=256, gae_lambda=0.8, gamma=0.98, n_epochs=20,
                    ent_coef=0.0, learning_rate=lambda f: f * 1e-3, clip_range=lambda f: f * 0.2, seed=0)
        model.learn(60_000)
        evaluation = make_vec_env("CartPole-v1", n_envs=1, seed=100)
        mean_return, _ = evaluate_policy(model, evaluation, n_eval_episodes=10)
        evaluation.close()
    finally:
        venv.close()
    assert mean_return >= 195


CYCLES = r'''
import gc, json, os, threading
import numpy as np
from stable_baselines3.common.env_util import make_vec_env
import velmoran

counts, kept = [], None
for cycle in range(4):
    assert velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer")
    env = make_vec_env("CartPole-v1", n_envs=4)
    env.reset()
    for _ in range(3):
        env.step(np.zeros(4, np.int64))
    if cycle == 3:
        kept = env  # still held by the user at the shutdown
    del env
    velmoran.shutdown_velmoran()
    gc.collect()
    counts.append([len(os.listdir("/proc/self/fd")), threading.active_count()])
try:
    kept.step(np.zeros(4, np.int64))
    after = "stepped"
except Exception as exc:
    after = getattr(exc, "message", str(exc))
print("CYCLES " + json.dumps({"counts": counts, "after": after}), flush=True)
'''


def test_init_and_shutdown_cycles_leave_nothing_of_vector_environments_left_open(service, trainer):
    """The recovery recipe in a loop, with vector environments dropped without close(): each
    shutdown stops what they ran, so threads and descriptors do not grow; one still held says
    that velmoran was shut down."""
    from servicekit import child_process

    with child_process(service, ["-c", CYCLES]) as (proc, lines):
        eventually(lambda: any(x.startswith("CYCLES ") for x in lines), "the cycles", timeout=DEADLINE * 4)
    out = json.loads(next(x for x in lines if x.startswith("CYCLES "))[7:])
    assert out["counts"][1:] == [out["counts"][1]] * 3, out["counts"]  # flat after the first cycle
    assert "velmoran was shut down" in out["after"], out["after"]
