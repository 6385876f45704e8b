"""The environment proxy against the local service and a real simulator process: this process
is a trainer (`init_velmoran(key, "trainer")`), and every remote environment is checked against
the same environment made locally by gymnasium, with the same seeds and actions."""

import inspect
import secrets
import warnings

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.wrappers.vector import RecordEpisodeStatistics

from servicekit import simulator_process, trainer_in_process
from velmoran._internal import stopmgr
from velmoran._internal.errtaxon import EnvStepError, RemoteException, determine_exception
from velmoran._internal.learner import gymhook
from velmoran._internal.learner.gymproxy import CLOSED_MESSAGE, GymEnvWrapper, REFUSAL_MESSAGE, SHUT_DOWN_MESSAGE


@pytest.fixture(scope="module")
def trainer():
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0)).start()
    try:
        with simulator_process(svc), trainer_in_process(svc, num_workers=1, num_env_runners=2):
            yield svc
    finally:
        svc.close()


def local(name, *args, **kwargs):
    """gymnasium's own factory, as it was before the hooks replaced it."""
    original = {"make": gymhook._ORIGINAL_GYM_MAKE, "make_vec": gymhook._ORIGINAL_GYM_MAKE_VEC}[name]
    return original(*args, **kwargs)


def assert_same(remote, local_result):
    assert len(remote) == len(local_result)
    for got, want in zip(remote, local_result):
        if isinstance(want, dict):
            assert got.keys() == want.keys()
            for key in want:
                np.testing.assert_array_equal(got[key], want[key])
        else:
            np.testing.assert_array_equal(got, want)
            if isinstance(want, np.ndarray) and want.dtype.kind in "fb":
                assert np.asarray(got).dtype.kind == want.dtype.kind


@pytest.mark.parametrize("name, args", [("make", ("CartPole-v1",)), ("make_vec", ("CartPole-v1", 4))])
def test_a_remote_environment_plays_exactly_like_a_local_one(trainer, name, args):
    remote = getattr(gym, name)(*args)
    mine = local(name, *args)
    assert isinstance(remote, GymEnvWrapper)
    assert remote.observation_space == mine.observation_space and remote.action_space == mine.action_space
    if name == "make_vec":
        assert isinstance(remote, VectorEnv) and remote.num_envs == 4
        assert remote.single_observation_space == mine.single_observation_space
        assert remote.single_action_space == mine.single_action_space
        assert remote.metadata["autoreset_mode"] is AutoresetMode.NEXT_STEP
    else:
        assert not isinstance(remote, VectorEnv)

    assert_same(remote.reset(seed=11), mine.reset(seed=11))
    rng = np.random.default_rng(0)
    episodes = 0
    for _ in range(120):  # random CartPole episodes end after a few dozen steps
        action = int(rng.integers(0, 2)) if name == "make" else rng.integers(0, 2, size=4)
        result = remote.step(action)
        expected = mine.step(action)
        assert_same(result, expected)
        if name == "make":
            assert type(result[1]) is float and type(result[2]) is bool and type(result[3]) is bool
            if result[2] or result[3]:
                episodes += 1
                assert_same(remote.reset(), mine.reset())
        else:
            episodes += int(np.sum(result[2] | result[3]))  # the simulator's vector environment autoresets
    assert episodes >= 2
    remote.close()
    remote.close()  # a second close is one more request, not an error


def test_gymnasium_tools_take_the_proxies(trainer):
    env = gym.make("CartPole-v1")
    assert list(inspect.signature(env.reset).parameters) == ["seed", "options"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_env(env, skip_render_check=True)

    remote = RecordEpisodeStatistics(gym.make_vec("CartPole-v1", num_envs=3))
    mine = RecordEpisodeStatistics(local("make_vec", "CartPole-v1", 3))
    remote.reset(seed=5)
    mine.reset(seed=5)
    rng = np.random.default_rng(5)
    for _ in range(80):
        actions = rng.integers(0, 2, size=3)
        remote.step(actions)
        mine.step(actions)
    assert len(mine.return_queue) >= 3
    assert list(remote.return_queue) == list(mine.return_queue)
    assert list(remote.length_queue) == list(mine.length_queue)
    remote.close()


def test_a_step_that_fails_on_the_simulator_raises_the_error_naming_the_cause(trainer, capsys):
    env = gym.make("CartPole-v1")
    env.reset(seed=1)
    with pytest.raises(RemoteException) as raised:
        env.step(7)  # CartPole refuses the action
    error = raised.value
    assert error.title == determine_exception(EnvStepError("x"))[0]
    assert "invalid" in error.message and "AssertionError" in error.message
    # The cause once, no names of velmoran's insides, and it is what the traceback shows; one
    # exception, not a chain; no line on the console (a loop that catches it is not spammed).
    assert error.message.count("AssertionError") == 1 and "async_request_process" not in error.message
    assert str(error) == error.message and error.__context__ is None
    assert "[velmoran]" not in capsys.readouterr().out
    obs, reward, terminated, truncated, info = env.step(1)  # the environment goes on
    assert obs.shape == (4,) and reward == 1.0


@pytest.mark.parametrize("name, args, action", [("make", ("CartPole-v1",), 0),
                                                ("make_vec", ("CartPole-v1", 2), np.zeros(2, np.int64))])
def test_a_closed_environment_says_so(trainer, name, args, action):
    env = getattr(gym, name)(*args)
    env.reset(seed=3)
    env.close()
    env.close()  # closed already: nothing to do, no error
    for call in (lambda: env.step(action), lambda: env.reset(seed=3)):
        with pytest.raises(RemoteException) as refused:
            call()
        assert CLOSED_MESSAGE in refused.value.message and "KeyError" not in refused.value.message


def test_results_convert_with_fixed_element_types(trainer):
    env = gym.make("CartPole-v1")
    obs, reward, terminated, truncated, info = env.post_step(
        {"obs": [1, 2, 3, 4], "reward": 1, "terminated": False, "truncated": True, "info": [1, 2]})
    assert obs.dtype == np.float32 and obs.tolist() == [1, 2, 3, 4]
    assert (reward, terminated, truncated) == (1, False, True)
    assert info.dtype.kind == "i"  # an info keeps its own element type, not the observation's
    _, reward, _, _, info = env.post_step({"obs": [0, 0, 0, 0], "info": {"x": [1.5, 2.5], "n": 3}})
    assert reward == {}  # a missing field is passed on as an empty dictionary
    assert info["x"].dtype == np.float64 and info["n"] == 3
    obs, info = env.post_reset({"obs": [0, 0, 0, 0], "info": {}})
    assert obs.dtype == np.float32 and info == {}

    vec = gym.make_vec("CartPole-v1", num_envs=2)
    obs, rewards, terminated, truncated, info = vec.post_step(
        {"obs": [[0, 0, 0, 0]] * 2, "reward": [1, 0], "terminated": [True, False], "truncated": [False, False],
         "info": {"_final": [True, False]}})
    assert obs.shape == (2, 4) and rewards.dtype == np.float64 and terminated.dtype == np.bool_
    assert info["_final"].dtype == np.bool_

    failure = RemoteException(title="t", help_text="h", detail="d", message="the batch failed")
    with pytest.raises(RemoteException) as raised:
        env.post_step(failure)  # the failure of the batch that carried the entry is raised as it is
    assert raised.value is failure


@pytest.mark.parametrize("call", ["post_step", "post_reset"])
def test_a_missing_entry_aborts_the_proxy_instead_of_inventing_results(trainer, call):
    env = gym.make("CartPole-v1")
    stopmgr.lock_shutdown_manager()  # the abort asks for the package shutdown: held off here
    try:
        with pytest.raises(RemoteException) as raised:
            getattr(env, call)({} if call == "post_step" else None)
    finally:
        stopmgr.unlock_shutdown_manager()
    assert "sent no" in raised.value.message and env._aborted
    for method, args in (("step", (0,)), ("reset", ()), ("close", ())):
        with pytest.raises(RemoteException) as refused:
            getattr(env, method)(*args)
        assert REFUSAL_MESSAGE in refused.value.message


def test_the_dummy_results_of_a_vector_proxy(trainer):
    vec = gym.make_vec("CartPole-v1", num_envs=4)
    obs, rewards, terminated, truncated, info = vec._get_dummy_step_results()
    assert obs in vec.observation_space and info == {}
    assert rewards.tolist() == [0, 0, 0, 0] and rewards.dtype == np.float64
    assert terminated.tolist() == [True] * 4 and truncated.tolist() == [False] * 4 and terminated.dtype == np.bool_
    single = gym.make("CartPole-v1")
    obs, reward, terminated, truncated, info = single._get_dummy_step_results()
    assert obs in single.observation_space and (reward, terminated, truncated, info) == (0.0, True, False, {})


def test_an_abort_shuts_the_package_down_and_the_wiped_proxy_refuses(trainer, capsys):
    # Last in this module: the package shuts down for real and wipes the proxies it made.
    earlier = gym.make("CartPole-v1")
    earlier.reset(seed=0)
    env = gym.make("CartPole-v1")
    env.reset(seed=0)
    with pytest.raises(RemoteException) as raised:
        env.post_step(None)
    assert "sent no step result" in raised.value.message
    assert "velmoran has shut down." in capsys.readouterr().out
    assert vars(env) == {"_aborted": True}
    assert not gymhook._IS_GYM_PATCHED
    # Every environment says why it no longer runs: velmoran was shut down.
    for proxy in (env, earlier):
        for call in (lambda: proxy.step(0), lambda: proxy.reset()):
            with pytest.raises(RemoteException) as refused:
                call()
            assert SHUT_DOWN_MESSAGE in refused.value.message, refused.value.message
