"""A simulator that spoils its replies on request, as a broken or hostile one would.

`install()` (run in the simulator process, before it starts) wraps the environment runner's
`make`, `make_vec` and `step`: an environment made with the keyword argument `spoil=<name>` gets
the spoiled space of `SPACE_SPOILS[name]` in its make reply, or every step result of it passes
through `RESULT_SPOILS[name]` before it is sent. Everything else is served as usual. The spoiled
values travel through the real codec, arrays included.

`SpoilableEnv` is CartPole that takes (and ignores) the `spoil` argument, so that a trainer that
falls back to making it locally gets a working environment.
"""

import gymnasium as gym
import numpy as np
from gymnasium.envs.classic_control.cartpole import CartPoleEnv

SPOILABLE_ID = "VmSpoilable-v0"


class SpoilableEnv(CartPoleEnv):
    def __init__(self, spoil=None, **kwargs):
        super().__init__(**kwargs)


def register():
    if SPOILABLE_ID not in gym.registry:
        gym.register(SPOILABLE_ID, entry_point=SpoilableEnv)


def _flags(value):
    """A spoil that puts `value` in place of a flag (of each flag, for a vector environment or a
    multi-agent group)."""
    def spoil(like):
        if isinstance(like, dict):
            return {agent: value for agent in like}
        return [value] * len(like) if isinstance(like, (list, np.ndarray)) else value
    return spoil


_ARANGE = np.arange(32).reshape(8, 4)


def _unreadable(like):
    """A typed array whose shape (8, 4) does not match its 5 bytes: no trainer can read it."""
    import msgpack

    from velmoran._internal.wirepack import ExtType

    return ExtType(1, msgpack.packb(["<f4", [8, 4], b"\0" * 5], use_bin_type=True))


# name -> (field, new value, or a function of the field's value)
RESULT_SPOILS = {
    "obs_8x3": ("obs", [[0.0] * 3] * 8),
    "obs_5x4": ("obs", [[0.0] * 4] * 5),
    "obs_flat_list": ("obs", [0.0] * 32),
    "obs_none": ("obs", None),
    "obs_texts": ("obs", [["0.5"] * 4] * 8),
    "obs_float32_array": ("obs", _ARANGE.astype(np.float32)),
    "obs_float64_array": ("obs", _ARANGE.astype(np.float64)),
    "obs_int64_array": ("obs", _ARANGE.astype(np.int64)),
    "terminated_text": ("terminated", _flags("False")),
    "terminated_zero_one": ("terminated", lambda like: [i % 2 for i in range(len(like))]),
    "reward_text": ("reward", "1.0"),
    "obs_unreadable": ("obs", _unreadable),
}

SPACE_SPOILS = {
    # tens of bytes on the wire; 16 million elements, 128 million for 8 sub-environments
    "space_multibinary": {"type": "MultiBinary", "n": [4000, 4000]},
    "space_multibinary_huge": {"type": "MultiBinary", "n": [40000, 40000]},
}


def _spoils(runner):
    return runner.__dict__.setdefault("_spoils", {})


def _remember(runner, make_kwargs, result, space_field):
    for key, kwargs in (make_kwargs or {}).items():
        spoil = kwargs.get("spoil") if isinstance(kwargs, dict) else None
        _spoils(runner).pop(key, None)
        entry = result.get(key)
        if spoil in SPACE_SPOILS and isinstance(entry, dict) and "error" not in entry:
            entry[space_field] = SPACE_SPOILS[spoil]
        elif spoil is not None:
            _spoils(runner)[key] = spoil


def install():
    from velmoran._internal.environment.simrunner import EnvRunner

    make, make_vec, step = EnvRunner.make, EnvRunner.make_vec, EnvRunner.step

    def spoiling_make(self, env_id, **msg):
        result = make(self, env_id, **msg)
        _remember(self, msg.get("make_kwargs"), result, "observation_space")
        return result

    def spoiling_make_vec(self, env_id, num_envs, **msg):
        result = make_vec(self, env_id, num_envs, **msg)
        _remember(self, msg.get("make_kwargs"), result, "single_observation_space")
        return result

    def spoiling_step(self, actions):
        result = step(self, actions)
        for key, spoil in _spoils(self).items():
            entry = result.get(key)
            if isinstance(entry, dict) and "error" not in entry:
                field, value = RESULT_SPOILS[spoil]
                entry[field] = value(entry[field]) if callable(value) else value
        return result

    EnvRunner.make, EnvRunner.make_vec, EnvRunner.step = spoiling_make, spoiling_make_vec, spoiling_step
