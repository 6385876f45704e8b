"""A scripted gymnasium environment whose behaviour the tests steer.

Action 0 steps on, 1 terminates, 2 truncates, 3 does both, 9 raises, 8 raises an error that
cannot be put into text; every call is written to the class-wide `log`, so tests can see call
order across copies. The second observation value counts the steps since the last reset; `delay`
makes every step take that many seconds.
"""

import os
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


def scripted_creator(config):
    """An RLlib environment creator (`register_env(name, scripted_creator)`): the scale comes from
    the environment configuration, the first observation value tells the worker and vector index."""
    env = ScriptedEnv(config.get("scale", 1.0) + 100 * config.worker_index + config.vector_index)
    return env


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


class FlakyEnv(gym.Env):
    """Steps in episodes of 20 steps; on environment runner 1 its fifth step raises once, and
    the file `mark` records that it did, so that the environment made again steps normally: a
    game build that fails now and then, in every process that makes it. While the file `sick`
    exists every step raises: a game server that is down for a while. While the file `broken`
    exists it cannot be made at all."""

    metadata = {"render_modes": []}

    def __init__(self, mark=None, worker_index=0, sick=None, broken=None):
        if broken and os.path.exists(broken):
            raise RuntimeError("scripted game build that cannot start")
        self.observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.mark, self.worker_index, self.sick, self.steps = mark, worker_index, sick, 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.steps = 0
        return np.zeros(2, np.float32), {}

    def step(self, action):
        if self.sick and os.path.exists(self.sick):
            raise RuntimeError("scripted step of a game server that is down")
        self.steps += 1
        if self.worker_index == 1 and self.steps == 5 and self.mark:
            try:
                open(self.mark, "x").close()
            except FileExistsError:
                pass
            else:
                raise RuntimeError("scripted flaky step")
        return np.zeros(2, np.float32), 1.0, self.steps >= 20, False, {}


def flaky_creator(config):
    """An RLlib creator of FlakyEnv: `mark`, `sick` and `broken` from the environment configuration."""
    return FlakyEnv(config.get("mark"), config.worker_index, config.get("sick"), config.get("broken"))


def register_failing():
    if FAILING_ID not in gym.registry:
        gym.register(FAILING_ID, entry_point=FailingStepEnv, disable_env_checker=True)


STRUCTURED_IDS = {"dict": "VmStructuredDict-v0", "tuple": "VmStructuredTuple-v0"}


class StructuredEnv(gym.Env):
    """Observations in a `Dict` space (MultiBinary, uint8 Box, float32 Box, Discrete; the
    environment returns its keys in an order of its own, not the space's) or in a `Tuple` space
    (Discrete, int8 Box, float32 Box, MultiBinary). Every value comes from the seeded
    `np_random`; an episode ends after five steps."""

    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, structure="dict", render_mode=None):
        spaces = gym.spaces
        self.structure = structure
        self.render_mode = render_mode
        if structure == "dict":
            self.observation_space = spaces.Dict({
                "bits": spaces.MultiBinary(5),
                "pixels": spaces.Box(0, 255, (3, 4), np.uint8),
                "pos": spaces.Box(-1.0, 1.0, (2,), np.float32),
                "mode": spaces.Discrete(3),
            })
        else:
            self.observation_space = spaces.Tuple((
                spaces.Discrete(4),
                spaces.Box(-5, 5, (2,), np.int8),
                spaces.Box(-1.0, 1.0, (3,), np.float32),
                spaces.MultiBinary(2),
            ))
        self.action_space = gym.spaces.Discrete(2)
        self.steps = 0

    def _obs(self):
        rng = self.np_random
        if self.structure == "dict":
            return {
                "pos": rng.uniform(-1, 1, 2).astype(np.float32),
                "mode": np.int64(rng.integers(3)),
                "pixels": rng.integers(0, 256, (3, 4)).astype(np.uint8),
                "bits": rng.integers(0, 2, 5).astype(np.int8),
            }
        return (np.int64(rng.integers(4)), rng.integers(-5, 6, 2).astype(np.int8),
                rng.uniform(-1, 1, 3).astype(np.float32), rng.integers(0, 2, 2).astype(np.int8))

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.steps = 0
        return self._obs(), {}

    def step(self, action):
        self.steps += 1
        return self._obs(), float(action), self.steps >= 5, False, {}


def register_structured():
    for structure, env_id in STRUCTURED_IDS.items():
        if env_id not in gym.registry:
            gym.register(env_id, entry_point=StructuredEnv, kwargs={"structure": structure})


def assert_identical(got, want, where="result"):
    """The same values of the same types: arrays of the same dtype and shape, tuples, dicts with
    the same keys in the same order, NumPy scalars."""
    assert type(got) is type(want), f"{where}: {type(got)} != {type(want)}"
    if isinstance(want, dict):
        assert list(got) == list(want), where
        for key in want:
            assert_identical(got[key], want[key], f"{where}[{key!r}]")
    elif isinstance(want, (tuple, list)):
        assert len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            assert_identical(g, w, f"{where}[{i}]")
    elif isinstance(want, (np.ndarray, np.generic)):
        assert got.dtype == want.dtype and got.shape == want.shape, f"{where}: {got!r} != {want!r}"
        np.testing.assert_array_equal(got, want, err_msg=where)
    else:
        assert got == want, where


def make_two_carts(config):
    """An importable RLlib creator (no annotation) that makes a MultiAgentEnv of the user's own."""
    from ray.rllib.examples.envs.classes.multi_agent import MultiAgentCartPole

    return MultiAgentCartPole({"num_agents": 2})
