"""A scripted gymnasium environment whose behaviour the tests steer.

Action 0 steps on, 1 terminates, 2 truncates, 3 does both, 9 raises, 8 raises an error that
cannot be put into text; every call is written to the class-wide `log`, so tests can see call
order across copies. The second observation value counts the steps since the last reset; `delay`
makes every step take that many seconds.
"""

import time

import gymnasium as gym
import numpy as np

SCRIPTED_ID = "VmScripted-v0"


class Unprintable(Exception):
    """An error whose text cannot be made: its `__str__` raises."""

    def __str__(self):
        raise RuntimeError("no text for this error")

    __repr__ = __str__


class ScriptedEnv(gym.Env):
    metadata = {"render_modes": []}
    log: list = []
    created = 0
    fail_after = None  # make the n-th construction (counted from 0) fail
    fail_close = False
    fail_step = False

    def __init__(self, scale=1.0, delay=0.0, blob=0):
        cls = type(self)
        if cls.fail_after is not None and cls.created >= cls.fail_after:
            raise RuntimeError("scripted construction failure")
        self.index = cls.created
        cls.created += 1
        self.scale = scale
        self.delay = delay
        self.blob = blob  # bytes of zeros in every step's info
        self.observation_space = gym.spaces.Box(-np.inf, np.inf, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(4)
        self.steps = 0
        self.closed = False

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.log.append(("reset", self.index, seed, options))
        self.steps = 0
        return np.array([self.scale, 0.0], np.float32), {"seed": seed}

    def step(self, action):
        if self.fail_step or action == 9:
            raise RuntimeError("scripted step failure")
        if action == 8:
            raise Unprintable()
        if self.delay:
            time.sleep(self.delay)
        self.log.append(("step", self.index, int(action)))
        self.steps += 1
        obs = np.array([self.scale, self.steps], np.float32)
        info = {"t": np.int64(self.steps), **({"blob": bytes(self.blob)} if self.blob else {})}
        return obs, np.float32(1.5), np.bool_(action in (1, 3)), np.bool_(action in (2, 3)), info

    def close(self):
        self.log.append(("close", self.index))
        self.closed = True
        if self.fail_close:
            raise RuntimeError("scripted close failure")


def scripted_factory(scale=1.0):
    """A function that makes the environment: an entry point that is not a class."""
    return ScriptedEnv(scale)


def register():
    if SCRIPTED_ID not in gym.registry:
        gym.register(SCRIPTED_ID, entry_point=ScriptedEnv, disable_env_checker=True)


def reset_state():
    ScriptedEnv.log.clear()
    ScriptedEnv.created = 0
    ScriptedEnv.fail_after = None
    ScriptedEnv.fail_close = False
    ScriptedEnv.fail_step = False


FAILING_ID = "VmFailingStep-v0"


class FailingStepEnv(gym.Env):
    """Steps fine twice, then raises: a simulator-side failure in the middle of training."""

    metadata = {"render_modes": []}

    def __init__(self):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.steps = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(2, np.float32), {}

    def step(self, action):
        self.steps += 1
        if self.steps > 2:
            raise RuntimeError("scripted failure on the simulator")
        return np.zeros(2, np.float32), 1.0, False, False, {}


def register_failing():
    if FAILING_ID not in gym.registry:
        gym.register(FAILING_ID, entry_point=FailingStepEnv, disable_env_checker=True)
