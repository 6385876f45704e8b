"""What the Stable-Baselines3 tests run both in a trainer and in a plain process, and an
environment for the simulator (which may import this module).

`rollout` drives a vector environment made by `make_vec_env` with fixed seeds and a fixed
action sequence and returns everything it saw, with the wall-clock entry of the episode
summaries taken out; `local_cartpole` makes CartPole without gymnasium's `make`, so that it
stays local in a trainer too.
"""

import time

import gymnasium as gym
import numpy as np
from gymnasium.envs.classic_control import CartPoleEnv
from gymnasium.wrappers import TimeLimit


def local_cartpole(max_episode_steps=None, render_mode=None):
    env = CartPoleEnv(render_mode=render_mode)
    return TimeLimit(env, max_episode_steps) if max_episode_steps else env


def summary(info):
    """An info dictionary without the episode's wall-clock time."""
    out = dict(info)
    if "episode" in out:
        out["episode"] = {k: v for k, v in out["episode"].items() if k != "t"}
    return out


def rollout(local=False, vec_env_cls="DummyVecEnv", n_envs=4, seed=3, steps=30, max_episode_steps=12,
            options=None):
    """CartPole through `make_vec_env`: made by `gym.make` (remote in a trainer), or with `local`
    by `local_cartpole`."""
    from stable_baselines3.common import vec_env
    from stable_baselines3.common.env_util import make_vec_env

    venv = make_vec_env(local_cartpole if local else "CartPole-v1", n_envs=n_envs, seed=seed, env_kwargs={"max_episode_steps": max_episode_steps},
                        vec_env_cls=getattr(vec_env, vec_env_cls))
    try:
        if options is not None:
            venv.set_options(options)
        records = [("reset", venv.reset(), [summary(i) for i in venv.reset_infos])]
        rng = np.random.default_rng(seed)
        for _ in range(steps):
            obs, rewards, dones, infos = venv.step(rng.integers(0, 2, n_envs))
            records.append(("step", obs, rewards, dones, [summary(i) for i in infos]))
        return records
    finally:
        venv.close()


def assert_same(a, b, where="records"):
    """Equal, arrays by value, element type and shape included."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        assert a.dtype == b.dtype and a.shape == b.shape, f"{where}: {a.dtype}{a.shape} != {b.dtype}{b.shape}"
        np.testing.assert_array_equal(a, b, err_msg=where)
    elif isinstance(a, dict) and isinstance(b, dict):
        assert a.keys() == b.keys(), f"{where}: keys {sorted(a)} != {sorted(b)}"
        for key in a:
            assert_same(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        assert len(a) == len(b), f"{where}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    else:
        assert a == b, f"{where}: {a!r} != {b!r}"


class SlowEnv(gym.Env):
    """Counts its steps; an action of 1 makes the step take `DELAY` seconds."""

    DELAY = 2.0

    def __init__(self, render_mode=None):
        self.render_mode = render_mode
        self.observation_space = gym.spaces.Box(0, np.inf, (1,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.count = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.count = 0
        return np.zeros(1, np.float32), {}

    def step(self, action):
        if int(action) == 1:
            time.sleep(self.DELAY)
        self.count += 1
        return np.array([self.count], np.float32), 1.0, False, False, {}
