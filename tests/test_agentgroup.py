"""GymMultiAgentWrapper: N copies of one gymnasium environment as one multi-agent environment."""

import inspect

import gymnasium as gym
import numpy as np
import pytest

from envkit import SCRIPTED_ID
from velmoran._internal.environment.agentgroup import GymMultiAgentWrapper as Wrapper

try:
    from ray.rllib.env.multi_agent_env import MultiAgentEnv
except ImportError:  # the wrapper is then a plain class
    MultiAgentEnv = None


@pytest.mark.parametrize(
    "build, ids",
    [
        (lambda: Wrapper.make("CartPole-v1"), ["0"]),
        (lambda: Wrapper.make("CartPole-v1", render_mode="nonsense"), ["0"]),  # extra keywords never reach gym
        (lambda: Wrapper.make_vec("CartPole-v1", 3), ["0", "1", "2"]),
        (lambda: Wrapper("CartPole-v1", num_agents=12), [str(i) for i in range(12)]),
    ],
)
def test_copies_and_agent_ids(build, ids):
    w = build()
    assert w.agent_ids == ids and w.agents == ids and w.possible_agents == ids
    assert w.agent_index == {a: i for i, a in enumerate(ids)}
    assert list(w.observation_space) == ids and list(w.action_space) == ids
    assert w.observation_space["0"] == gym.make("CartPole-v1").observation_space
    assert len(w.envs) == len(ids)
    if len(ids) == 12:
        assert w.envs[10] is w.envs[w.agent_index["10"]]
    w.close()


@pytest.mark.skipif(MultiAgentEnv is None, reason="Ray RLlib is not installed")
def test_is_an_rllib_multi_agent_env():
    w = Wrapper.make_vec("CartPole-v1", 2)
    assert isinstance(w, MultiAgentEnv)
    assert w.num_agents == 2 and w.max_num_agents == 2  # RLlib's read-only properties still work
    assert w.get_observation_space("1") is w.observation_space["1"]
    assert w.get_action_space("0") is w.action_space["0"]
    assert "seed" in inspect.signature(w.reset).parameters
    w.close()


def test_reset_matches_gymnasium_and_seeds_every_copy_alike(scripted):
    w = Wrapper.make_vec("CartPole-v1", 2)
    obs, infos = w.reset(seed=7)
    ref, _ = gym.make("CartPole-v1").reset(seed=7)
    assert set(obs) == {"0", "1"} and set(infos) == {"0", "1"}
    np.testing.assert_array_equal(obs["0"], ref)
    np.testing.assert_array_equal(obs["1"], ref)

    s = Wrapper.make_vec(SCRIPTED_ID, 3)
    options = {"level": 2}
    s.reset(seed=None, options=options)
    resets = [e for e in scripted.log if e[0] == "reset"]
    assert [(e[2], e[3]) for e in resets] == [(None, options)] * 3
    assert all(e[3] is options for e in resets)


def test_step_follows_the_action_dict_and_only_steps_named_agents(scripted):
    w = Wrapper.make_vec(SCRIPTED_ID, 3)
    w.reset(seed=1)
    scripted.log.clear()
    obs, rew, term, trunc, info = w.step({"2": 0, "0": 0})
    assert [e[1] for e in scripted.log] == [2, 0]
    assert list(obs) == ["2", "0"] and list(rew) == ["2", "0"]
    assert term == {"2": False, "0": False, "__all__": False}
    assert trunc == {"2": False, "0": False, "__all__": False}
    assert info["0"] == {"t": 1}


@pytest.mark.parametrize(
    "steps, all_terminated, all_truncated",
    [
        ([{"0": 1}, {"1": 2}], [False, True], [False, False]),
        ([{"0": 2, "1": 2}], [True], [True]),
        ([{"0": 1, "1": 1}], [True], [False]),
        # One agent both terminated and truncated counts once: the other still runs.
        ([{"0": 3}, {"0": 0}], [False, False], [False, False]),
        ([{"0": 3}, {"1": 1}], [False, True], [False, False]),
    ],
)
def test_whole_group_flags(scripted, steps, all_terminated, all_truncated):
    w = Wrapper.make_vec(SCRIPTED_ID, 2)
    w.reset()
    for actions, at, au in zip(steps, all_terminated, all_truncated):
        _, _, term, trunc, _ = w.step(actions)
        assert term["__all__"] is at and trunc["__all__"] is au


def test_done_agents_persist_until_reset_and_keep_their_own_values(scripted):
    w = Wrapper.make_vec(SCRIPTED_ID, 2)
    w.reset()
    _, _, term, _, _ = w.step({"0": 1})
    assert isinstance(term["0"], np.bool_) and term["0"]  # the copy's own value, unchanged
    assert w.terminated_agents == {"0"}
    scripted.log.clear()
    w.step({"0": 0})  # a done agent is still stepped
    assert scripted.log == [("step", 0, 0)]
    assert w.terminated_agents == {"0"}
    w.reset()
    assert w.terminated_agents == set() and w.truncated_agents == set()


def test_step_rejects_a_non_dict_before_stepping(scripted):
    w = Wrapper.make_vec(SCRIPTED_ID, 2)
    w.reset()
    scripted.log.clear()
    with pytest.raises(ValueError, match="dict"):
        w.step([0, 0])
    with pytest.raises(KeyError):
        w.step({"0": 0, "7": 0})
    assert scripted.log == [("step", 0, 0)]  # agent "0" stepped before the unknown one


def test_zero_copies():
    w = Wrapper.make_vec("CartPole-v1", 0)
    assert w.reset() == ({}, {})
    obs, rew, term, trunc, info = w.step({})
    assert obs == rew == info == {} and term == {"__all__": True} and trunc == {"__all__": True}


def test_close_empties_all_but_agents():
    w = Wrapper.make_vec("CartPole-v1", 2)
    w.reset(seed=0)
    w.close()
    assert w.agents == ["0", "1"]
    assert w.agent_ids == [] and w.envs == [] and w.observation_space == {} and w.agent_index == {}
    assert w.reset() == ({}, {})
    with pytest.raises(KeyError):
        w.step({"0": 0})
    assert w.step({})[2] == {"__all__": True}
    w.close()  # a second close closes nothing


def test_close_closes_every_copy_when_one_fails(scripted):
    w = Wrapper.make_vec(SCRIPTED_ID, 3)
    copies = [e.unwrapped for e in w.envs]
    copies[0].fail_close = True
    with pytest.raises(RuntimeError, match="close failure"):
        w.close()
    assert all(c.closed for c in copies)
    assert w.envs == [] and w.agent_ids == []


def test_failed_construction_closes_the_copies_made(scripted):
    scripted.fail_after = 2
    with pytest.raises(RuntimeError, match="construction failure"):
        Wrapper.make_vec(SCRIPTED_ID, 3)
    assert [e for e in scripted.log if e[0] == "close"] == [("close", 0), ("close", 1)]


@pytest.mark.parametrize(
    "call",
    [
        lambda: Wrapper("CartPole-v1", num_agents="2"),
        lambda: Wrapper("CartPole-v1", num_agents=2.0),
        lambda: Wrapper.make_vec("CartPole-v1", 2, num_agents=3),
    ],
)
def test_bad_counts_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_without_ray_it_is_a_plain_class():
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['ray'] = None\n"  # makes `import ray...` fail as if Ray were missing
        "from velmoran._internal.environment.agentgroup import GymMultiAgentWrapper as W\n"
        "w = W.make_vec('CartPole-v1', 2); obs, _ = w.reset(seed=1)\n"
        "print(W.__bases__ == (object,), sorted(obs), w.step({'0': 1})[2]['__all__'])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["True", "['0',", "'1']", "False"], out.stderr
