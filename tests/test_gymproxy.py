"""The environment proxy against the local service and a real simulator process: this process
is a trainer (`init_velmoran(key, "trainer")`), and every remote environment is checked against
the same environment made locally by gymnasium, with the same seeds and actions. The simulator
spoils the replies of environments made with `spoil=<name>` (tests/spoilkit.py)."""

import inspect
import re
import secrets
import tracemalloc
import warnings

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.wrappers.vector import RecordEpisodeStatistics
from stable_baselines3.common.env_checker import check_env as sb3_check_env

import envkit
import spoilkit
from servicekit import simulator_process, trainer_in_process
from velmoran._internal import stopmgr
from velmoran._internal.errtaxon import EnvStepError, RemoteException, determine_exception
from velmoran._internal.learner import gymhook
from velmoran._internal.learner.gymproxy import CLOSED_MESSAGE, GymEnvWrapper, REFUSAL_MESSAGE, SHUT_DOWN_MESSAGE


@pytest.fixture(scope="module")
def trainer():
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0)).start()
    # Both sides know the test environments by id (registered before the hooks are installed, so
    # the trainer's requests carry no entry point), the trainer for its local references.
    envkit.register_structured()
    spoilkit.register()
    prelude = "import envkit, spoilkit\nenvkit.register_structured()\nspoilkit.register()\nspoilkit.install()"
    try:
        with simulator_process(svc, prelude=prelude, VELMORAN_SIMULATOR_MAKE_OPTIONS="vector_kwargs"), \
                trainer_in_process(svc, num_workers=1, num_env_runners=2):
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
def test_a_missing_entry_aborts_the_proxy_instead_of_inventing_results(trainer, capsys, call):
    env = gym.make("CartPole-v1")
    stopmgr.lock_shutdown_manager()  # the abort asks for the package shutdown: held off here
    try:
        with pytest.raises(RemoteException) as raised:
            getattr(env, call)({} if call == "post_step" else None)
    finally:
        stopmgr.unlock_shutdown_manager()
    assert "sent no" in raised.value.message and env._aborted
    for method, args in (("step", (0,)), ("reset", ())):
        with pytest.raises(RemoteException) as refused:
            getattr(env, method)(*args)
        assert REFUSAL_MESSAGE in refused.value.message
    capsys.readouterr()
    env.close()  # nothing is left to close on the simulator: a quiet no-op
    assert capsys.readouterr().out == ""


def test_the_dummy_results_of_a_vector_proxy(trainer):
    vec = gym.make_vec("CartPole-v1", num_envs=4)
    obs, rewards, terminated, truncated, info = vec._get_dummy_step_results()
    assert obs in vec.observation_space and info == {}
    assert rewards.tolist() == [0, 0, 0, 0] and rewards.dtype == np.float64
    assert terminated.tolist() == [True] * 4 and truncated.tolist() == [False] * 4 and terminated.dtype == np.bool_
    single = gym.make("CartPole-v1")
    obs, reward, terminated, truncated, info = single._get_dummy_step_results()
    assert obs in single.observation_space and (reward, terminated, truncated, info) == (0.0, True, False, {})


@pytest.mark.parametrize("structure", ["dict", "tuple"])
@pytest.mark.parametrize("name", ["make", "make_vec"])
def test_structured_observations_are_what_the_local_environment_returns(trainer, name, structure):
    args = (envkit.STRUCTURED_IDS[structure],) + ((3,) if name == "make_vec" else ())
    remote, mine = getattr(gym, name)(*args), local(name, *args)
    assert isinstance(remote, GymEnvWrapper) and remote.observation_space == mine.observation_space
    got, want = remote.reset(seed=7), mine.reset(seed=7)
    envkit.assert_identical(got, want)
    assert remote.observation_space.contains(got[0])
    for step, action in enumerate([1, 0, 1, 1, 0, 1, 0, 0]):  # episodes end after five steps
        if name == "make_vec":
            action = np.full(3, action)
        got, want = remote.step(action), mine.step(action)
        envkit.assert_identical(got, want, f"step {step}")
        assert remote.observation_space.contains(got[0])
        if name == "make" and (got[2] or got[3]):
            envkit.assert_identical(remote.reset(), mine.reset())
    remote.close()


@pytest.mark.parametrize("structure", ["dict", "tuple"])
def test_the_environment_checkers_pass_remotely(trainer, structure):
    env = gym.make(envkit.STRUCTURED_IDS[structure])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the checkers' advice (e.g. on Tuple spaces) is not a failure
        check_env(env, skip_render_check=True)
        sb3_check_env(env, skip_render_check=True)
    env.close()


def spoiled(name, spoil):
    """A remote CartPole (8 sub-environments for make_vec) whose simulator spoils its replies."""
    if name == "make_vec":
        return gym.make_vec(spoilkit.SPOILABLE_ID, num_envs=8, spoil=spoil)
    return gym.make(spoilkit.SPOILABLE_ID, spoil=spoil)


def step_spoiled(name, spoil):
    env = spoiled(name, spoil)
    assert isinstance(env, GymEnvWrapper)
    env.reset(seed=0)
    try:
        return env.step(np.zeros(8, np.int64) if name == "make_vec" else 0)
    finally:
        env.close()


@pytest.mark.parametrize("name, spoil, complaint", [
    ("make_vec", "obs_8x3", "the observation has shape (8, 3), but the space's shape is (8, 4)"),
    ("make_vec", "obs_5x4", "the observation has shape (5, 4)"),
    ("make_vec", "obs_flat_list", "the observation has shape (32,)"),
    ("make_vec", "obs_none", "the observation is None (NoneType)"),
    ("make_vec", "obs_texts", "the observation holds values that are not numbers"),
    ("make_vec", "terminated_text", "terminated[0] is 'False' (str), but a flag is a boolean"),
    ("make", "terminated_text", "terminated is 'False' (str), but a flag is a boolean"),
    ("make", "reward_text", "the reward is '1.0' (str), but a reward is a number"),
])
def test_a_step_result_that_does_not_fit_is_an_error_naming_the_runner_and_the_environment(
        trainer, name, spoil, complaint):
    with pytest.raises(RemoteException) as raised:
        step_spoiled(name, spoil)
    message = raised.value.message
    assert re.search(r"step result for environment \d+ of runner \d+ does not fit", message), message
    assert complaint in message
    assert "The simulator's reply does not fit" in message and "Check the action" not in message


def test_a_step_slower_than_every_ask_fails_alone_saying_how_to_wait_longer(trainer, monkeypatch):
    """A step that outlasts all three asks: that call fails naming the wait and how to raise it;
    the environment of the other runner on the same gym worker steps on, both close without
    raising, and a later make is remote."""
    from velmoran._internal.wirepack import Timeouts

    monkeypatch.setattr(Timeouts, "EXCHANGE", 0.5)
    if "VmSlowStep-v0" not in gym.registry:
        gym.register("VmSlowStep-v0", entry_point="envkit:ScriptedEnv", kwargs={"delay": 8.0})
    slow, quick = gym.make("VmSlowStep-v0"), gym.make("CartPole-v1")
    assert slow.unwrapped.gym_worker is quick.unwrapped.gym_worker
    assert slow.unwrapped.runner_id != quick.unwrapped.runner_id
    policy = slow.unwrapped.gym_worker.env_worker.communicator.policy
    monkeypatch.setattr(policy, "base_delay", 0.1)  # short pauses between the asks
    monkeypatch.setattr(policy, "max_delay", 0.1)
    slow.reset(seed=0)
    quick.reset(seed=0)
    with pytest.raises(RemoteException) as raised:
        slow.step(0)
    message = raised.value.message
    assert "no reply within 0.5 s, asked 3 times" in message and "Timeouts.EXCHANGE = 600" in message, message
    for _ in range(3):
        quick.step(0)
    slow.close()  # its runner is still computing: no reply, marked closed with a line
    quick.close()
    monkeypatch.setattr(Timeouts, "EXCHANGE", 60.0)  # the next make may go to the busy runner
    later = gym.make("CartPole-v1")
    assert isinstance(later.unwrapped, GymEnvWrapper)
    later.close()


def test_a_reply_that_cannot_be_read_fails_only_its_call_and_the_worker_goes_on(trainer, monkeypatch):
    """One reply the trainer cannot decode: that step fails saying so; the environment beside it on
    the same gym worker, its own close and a later make stay remote and work."""
    from velmoran._internal.wirepack import Timeouts

    monkeypatch.setattr(Timeouts, "EXCHANGE", 1.0)
    spoiled_env, bystander = spoiled("make", "obs_unreadable"), gym.make("CartPole-v1")
    assert spoiled_env.unwrapped.gym_worker is bystander.unwrapped.gym_worker
    spoiled_env.reset(seed=0)
    bystander.reset(seed=0)
    with pytest.raises(RemoteException) as raised:
        spoiled_env.step(0)
    assert "reply could not be read" in raised.value.message and "WireFormatError" in raised.value.message
    for _ in range(3):
        bystander.step(0)
    spoiled_env.close()
    bystander.close()
    later = gym.make("CartPole-v1")
    assert isinstance(later.unwrapped, GymEnvWrapper)
    later.reset(seed=0)
    later.step(0)
    later.close()


ARANGE = np.arange(32, dtype=np.float32).reshape(8, 4)


@pytest.mark.parametrize("spoil, field, expected", [
    ("obs_float32_array", 0, ARANGE),  # the codec's float32 form arrives flat
    ("obs_float64_array", 0, ARANGE),
    ("obs_int64_array", 0, ARANGE),
    ("terminated_zero_one", 2, np.array([False, True] * 4)),
])
def test_numbers_that_fit_are_cast_to_the_spaces_dtype_and_shape(trainer, spoil, field, expected):
    envkit.assert_identical(step_spoiled("make_vec", spoil)[field], expected)


STRUCTURED_OBS = {"pos": [0.5, -0.5], "mode": 1, "pixels": [[7] * 4] * 3, "bits": [1, 0, 1, 0, 1]}


@pytest.mark.parametrize("structure, obs, complaint", [
    ("dict", {k: v for k, v in STRUCTURED_OBS.items() if k != "bits"}, "the observation lacks the key 'bits'"),
    ("dict", {**STRUCTURED_OBS, "extra": 1}, "the observation has the key 'extra', which the space does not have"),
    ("dict", {**STRUCTURED_OBS, "mode": [1]}, "the observation['mode'] is [1] (list), but the space holds one integer"),
    ("dict", {**STRUCTURED_OBS, "pixels": [[7] * 4] * 2}, "the observation['pixels'] has shape (2, 4)"),
    ("dict", {**STRUCTURED_OBS, "pixels": [[300] * 4] * 3}, "the observation['pixels'] does not fit the space's dtype"),
    ("dict", [1, 2], "the observation is [1, 2] (list), but the space is a Dict"),
    ("tuple", [1, [0, 0]], "the observation has 2 items, but the space is a Tuple of 4"),
    ("tuple", [1, [0, 0], [0.0, 0.0, "x"], [0, 1]], "the observation[2] holds values that are not numbers"),
])
def test_structured_observations_that_do_not_fit_name_the_part(trainer, structure, obs, complaint):
    env = gym.make(envkit.STRUCTURED_IDS[structure])
    with pytest.raises(RemoteException) as raised:
        env.post_reset({"obs": obs, "info": {}})
    assert complaint in raised.value.message
    assert isinstance(env.post_reset({"obs": env.observation_space.sample(), "info": {}})[0],
                      dict if structure == "dict" else tuple)
    env.close()


@pytest.mark.parametrize("name, spoil, elements", [
    ("make_vec", "space_multibinary", 128_000_000),  # 16 million elements, batched 8 times
    ("make", "space_multibinary_huge", 1_600_000_000),
])
def test_a_declared_space_past_the_bound_fails_the_make_and_allocates_nothing_large(
        trainer, capsys, name, spoil, elements):
    tracemalloc.start()
    try:
        env = spoiled(name, spoil)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert not isinstance(env, GymEnvWrapper)  # gymnasium's own factory made it instead
    env.close()
    line = capsys.readouterr().out
    assert "could not make" in line and f"has {elements} elements, more than the 32000000" in line, line
    assert "VELMORAN_MAX_SPACE_ELEMENTS" in line
    assert peak < 64 * 2**20


def test_the_bound_on_spaces_is_a_setting_of_the_trainer(trainer, capsys, monkeypatch):
    monkeypatch.setenv("VELMORAN_MAX_SPACE_ELEMENTS", "16")
    single = gym.make("CartPole-v1")  # 4 elements
    vec = gym.make_vec("CartPole-v1", num_envs=8)  # 8 x 4
    assert isinstance(single, GymEnvWrapper) and not isinstance(vec, GymEnvWrapper)
    assert "observation space of 8 copies of 'CartPole-v1' has 32 elements, more than the 16" in capsys.readouterr().out
    monkeypatch.setenv("VELMORAN_MAX_SPACE_ELEMENTS", "many")
    assert not isinstance(gym.make("CartPole-v1"), GymEnvWrapper)
    assert "VELMORAN_MAX_SPACE_ELEMENTS='many' is not a whole number" in capsys.readouterr().out
    single.close()
    vec.close()


@pytest.mark.parametrize("name, args", [("make", ("CartPole-v1",)), ("make_vec", ("CartPole-v1", 2))])
def test_render_mode_and_metadata_are_the_remote_environments_and_render_says_no_frames_come(trainer, name, args):
    remote = getattr(gym, name)(*args, render_mode="rgb_array")
    mine = local(name, *args, render_mode="rgb_array")
    try:
        assert remote.render_mode == mine.render_mode == "rgb_array"
        for key in ("render_modes", "render_fps"):
            assert remote.metadata[key] == mine.metadata[key]
        with pytest.raises(NotImplementedError, match="do not serve frames: render_mode 'rgb_array' reaches the simulator"):
            remote.render()
    finally:
        remote.close()


@pytest.mark.parametrize("name, args, kwargs", [
    ("make", ("CartPole-v1",), {}),
    ("make", ("Pendulum-v1",), {"g": 9.0, "max_episode_steps": 50, "disable_env_checker": True}),
    ("make", ("CartPole-v1",), {"max_episode_steps": -1, "render_mode": "rgb_array"}),
    ("make_vec", ("CartPole-v1", 2), {}),
    ("make_vec", ("Pendulum-v1", 3), {"g": 9.0, "vectorization_mode": "sync"}),
])
def test_the_spec_is_what_gymnasiums_make_gives(trainer, name, args, kwargs):
    remote = getattr(gym, name)(*args, **kwargs)
    try:
        assert isinstance(remote, GymEnvWrapper)
        assert remote.spec == local(name, *args, **kwargs).spec
    finally:
        remote.close()


@pytest.mark.parametrize("name, args", [("make", ("CartPole-v1",)), ("make_vec", ("CartPole-v1", 2))])
def test_attributes_of_the_remote_environment_are_not_set_or_read_through_the_proxy(trainer, name, args):
    remote = getattr(gym, name)(*args)
    try:
        for call in (lambda: remote.set_wrapper_attr("gravity", 5.0), lambda: remote.get_wrapper_attr("gravity"),
                     lambda: remote.set_wrapper_attr("gravity", 5.0, force=False)):
            with pytest.raises(AttributeError, match="'gravity' is not an attribute of the trainer's proxy.*lives on the simulator"):
                call()
        assert not remote.has_wrapper_attr("gravity") and not hasattr(remote, "gravity")
        # What the proxy holds is its own to read and set.
        assert remote.get_wrapper_attr("action_space") is remote.action_space
        assert remote.set_wrapper_attr("render_mode", None) is True
    finally:
        remote.close()


@pytest.mark.parametrize("call, said", [
    (lambda env, vec: env.reset(seed=2**70), "seed 1180591620717411303424 cannot be sent to the simulator: "
                                             "integers travel as 64-bit numbers"),
    (lambda env, vec: env.reset(options={"o": object()}), "options {'o': <object object"),
    (lambda env, vec: env.step(object()), "action <object object"),
    (lambda env, vec: env.step({1}), "action {1} cannot be sent to the simulator: a value of type 'set' does not "
                                     "travel"),
    (lambda env, vec: env.step(1j), "a value of type 'complex'"),
    (lambda env, vec: vec.step(np.array([object(), object()], dtype=object)), "action array([<object object"),
])
def test_a_value_the_wire_cannot_carry_fails_only_its_own_call(trainer, call, said):
    env, vec, bystander = gym.make("CartPole-v1"), gym.make_vec("CartPole-v1", 2), gym.make("CartPole-v1")
    try:
        for e in (env, vec, bystander):
            e.reset(seed=1)
        with pytest.raises(RemoteException) as info:
            call(env, vec)
        assert said in info.value.message, info.value.message
        # nothing was sent: the environment, the others of the worker and later makes stay remote
        assert env.step(0)[1] == 1.0 and bystander.step(1)[1] == 1.0 and vec.step(np.array([0, 1]))[1].tolist() == [1, 1]
        later = gym.make("CartPole-v1")
        assert isinstance(later.unwrapped, GymEnvWrapper)
        later.close()
    finally:
        for e in (env, vec, bystander):
            e.close()


@pytest.mark.parametrize("name, args", [("make", ("CartPole-v1",)), ("make_vec", ("CartPole-v1", 2))])
def test_what_lives_on_the_simulator_says_so_and_a_remote_environment_is_not_copied(trainer, name, args):
    import copy
    import pickle

    remote = getattr(gym, name)(*args)
    try:
        for read in (lambda: remote.unwrapped.gravity, lambda: remote.gravity):
            with pytest.raises(AttributeError, match="'gravity' is not an attribute of the trainer's proxy.*lives on "
                                                     "the simulator"):
                read()
        assert getattr(remote.unwrapped, "_frameskip", None) is None  # a default still answers
        with pytest.raises(AttributeError, match="has no attribute '__array_interface__'"):
            remote.__array_interface__
        for copying in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError, match="remote environment cannot be copied or pickled.*"
                                                "gym.make\\('CartPole-v1', ...\\)"):
                copying(remote)
        remote.reset(seed=1)  # the original goes on
    finally:
        remote.close()


@pytest.mark.parametrize("name, args", [("make", ("CartPole-v1",)), ("make_vec", ("CartPole-v1", 2))])
def test_render_without_a_render_mode_warns_and_returns_none_as_locally(trainer, name, args):
    remote = getattr(gym, name)(*args)
    try:
        with pytest.warns(UserWarning, match="without specifying any render mode.*CartPole-v1"):
            assert remote.render() is None
    finally:
        remote.close()


@pytest.mark.parametrize("name, args", [("make", ("Taxi-v3",)), ("make_vec", ("Taxi-v3", 3))])
def test_info_arrays_keep_their_dtype_and_shape(trainer, name, args):
    remote, mine = getattr(gym, name)(*args), local(name, *args)
    try:
        results = [(remote.reset(seed=3)[1], mine.reset(seed=3)[1])]
        action = 1 if name == "make" else np.ones(3, np.int64)
        results.append((remote.step(action)[4], mine.step(action)[4]))
        for got, want in results:
            assert got.keys() == want.keys()
            for key, value in want.items():
                if isinstance(value, np.ndarray):
                    assert (got[key].dtype, got[key].shape) == (value.dtype, value.shape), key
                np.testing.assert_array_equal(got[key], value)
    finally:
        remote.close()


def final_observations(info):
    if "final_obs" not in info:
        return None
    finals = info["final_obs"]
    assert isinstance(finals, np.ndarray) and finals.dtype == object
    assert info["_final_obs"].dtype == bool
    return [None if value is None else (value.dtype, value.tolist()) for value in finals], info["_final_obs"].tolist()


@pytest.mark.parametrize("seeds", [[1, 2, 3], [5, 5, 5]])  # episodes end apart, or all at once
def test_same_step_autoreset_gives_final_observations_as_gymnasium_does(trainer, seeds):
    kwargs = dict(vectorization_mode="sync", vector_kwargs={"autoreset_mode": AutoresetMode.SAME_STEP})
    remote = gym.make_vec("CartPole-v1", 3, **kwargs)
    mine = local("make_vec", "CartPole-v1", 3, **kwargs)
    try:
        assert remote.metadata["autoreset_mode"] is AutoresetMode.SAME_STEP
        remote.reset(seed=seeds)
        mine.reset(seed=seeds)
        ended = 0
        for step in range(40):
            action = np.array([1, step % 2, 1])
            got, want = remote.step(action), mine.step(action)
            assert final_observations(got[4]) == final_observations(want[4]), step
            if "final_obs" in want[4]:
                ended += 1
                finished = want[4]["_final_obs"]
                assert len(got[4]["final_obs"][finished]) == int(finished.sum())
                assert got[4]["_final_info"].tolist() == want[4]["_final_info"].tolist()
        assert ended >= 1
    finally:
        remote.close()


def test_an_abort_shuts_the_package_down_and_the_wiped_proxy_refuses(trainer, capsys):
    # Last in this module: the package shuts down for real and wipes the proxies it made.
    vector = gym.make_vec("CartPole-v1", 2)
    earlier = gym.make("CartPole-v1")
    earlier.reset(seed=0)
    env = gym.make("CartPole-v1")
    env.reset(seed=0)
    with pytest.raises(RemoteException) as raised:
        env.post_step(None)
    assert "sent no step result" in raised.value.message
    assert "velmoran has shut down." in capsys.readouterr().out
    # Wiped: its abort flag, whether it was closed and what describes the environment stay.
    assert set(vars(env)) == {"_aborted", "closed", "num_envs", "observation_space", "action_space", "metadata",
                              "render_mode", "spec"}
    assert not vars(env)["closed"] and env.spec.id == "CartPole-v1"
    assert vector.num_envs == 2 and repr(vector) == "GymVectorEnvWrapper(CartPole-v1, num_envs=2)"
    assert vector.action_space.sample().shape == (2,) and vector.single_observation_space.shape == (4,)
    RecordEpisodeStatistics(vector)  # wrappers are still built on it
    assert not gymhook._IS_GYM_PATCHED
    # Every environment says why it no longer runs: velmoran was shut down; that is all it says.
    for proxy in (env, earlier):
        for call in (lambda: proxy.step(0), lambda: proxy.reset()):
            with pytest.raises(RemoteException) as refused:
                call()
            assert refused.value.message == refused.value.help_text == SHUT_DOWN_MESSAGE
    # Clean-up code never fails on them: closing marks them closed, and that is all.
    for proxy in (vector, earlier, env):
        proxy.close()
        assert proxy.closed
    with pytest.raises(RemoteException) as refused:
        vector.step(np.zeros(2, np.int64))
    assert refused.value.message == CLOSED_MESSAGE
