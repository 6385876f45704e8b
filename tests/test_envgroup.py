"""GymGroupEnvs: store, batch step and reset, close, and creation of real gymnasium environments."""

import os
import sys

import gymnasium as gym
import numpy as np
import pytest

from envkit import SCRIPTED_ID
from velmoran._internal.environment import envgroup
from velmoran._internal.environment.envgroup import GymGroupEnvs
from velmoran._internal.errtaxon import RemoteException
from velmoran._internal.wirepack import space_to_dict

try:
    from ray.tune.registry import ENV_CREATOR, _global_registry
except ImportError:
    _global_registry = None

needs_rllib = pytest.mark.skipif(_global_registry is None, reason="Ray RLlib is not installed")


@pytest.fixture
def group():
    g = GymGroupEnvs()
    yield g
    g.close()


def scripted_group(n):
    g = GymGroupEnvs()
    g.make({str(i): SCRIPTED_ID for i in range(n)})
    return g


def assert_same(a, b):
    """Equal values, arrays compared element-wise, containers walked."""
    if isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b)
        for k in a:
            assert_same(a[k], b[k])
    elif isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        np.testing.assert_array_equal(a, b)
    else:
        assert a == b


# --- store and batch operations ---------------------------------------------------------


def test_empty_batches_touch_nothing(group):
    assert group.step({}) == {} and group.reset(seed={}) == {}


def test_step_and_reset_match_local_gymnasium(group):
    spaces = group.make({"0": "CartPole-v1", "1": "Pendulum-v1"})
    assert spaces == {
        "0": {"observation_space": space_to_dict(gym.make("CartPole-v1").observation_space),
              "action_space": space_to_dict(gym.make("CartPole-v1").action_space),
              "metadata": {"render_modes": ["human", "rgb_array"], "render_fps": 50}},
        "1": {"observation_space": space_to_dict(gym.make("Pendulum-v1").observation_space),
              "action_space": space_to_dict(gym.make("Pendulum-v1").action_space),
              "metadata": {"render_modes": ["human", "rgb_array"], "render_fps": 30}},
    }
    refs = {"0": gym.make("CartPole-v1"), "1": gym.make("Pendulum-v1")}
    got = group.reset(seed={"0": 11, "1": 12})
    assert list(got["0"]) == ["obs", "info"]
    for key, seed in (("0", 11), ("1", 12)):
        obs, info = refs[key].reset(seed=seed)
        assert_same(got[key], {"obs": obs, "info": info})
    actions = {"1": np.array([0.5], np.float32), "0": 1}
    for _ in range(3):
        got = group.step(actions)
        assert list(got) == ["1", "0"]  # the order of the request, not of creation
        assert list(got["0"]) == ["obs", "reward", "terminated", "truncated", "info"]
        for key in ("0", "1"):
            assert_same(got[key], dict(zip(["obs", "reward", "terminated", "truncated", "info"], refs[key].step(actions[key]))))


def test_step_stops_at_an_unknown_key(scripted):
    g = scripted_group(2)
    g.reset(seed={"0": None, "1": None})
    scripted.log.clear()
    with pytest.raises(KeyError, match="9"):
        g.step({"0": 0, "9": 0, "1": 0})
    assert scripted.log == [("step", 0, 0)]


def test_no_reset_on_termination(scripted):
    g = scripted_group(1)
    g.reset(seed={"0": 1})
    assert g.step({"0": 1})["0"]["terminated"]
    scripted.log.clear()
    g.step({"0": 0})
    assert scripted.log == [("step", 0, 0)]


@pytest.mark.parametrize(
    "options, expected",
    [
        (None, {}),
        ({}, {}),
        ({"1": {"x": 1}}, {}),          # no entry for key "0"
        ({"0": {"x": 1}}, {"x": 1}),
    ],
)
def test_reset_resets_only_named_keys_with_their_options(scripted, options, expected):
    g = scripted_group(3)
    out = g.reset(seed={"0": None}, options=options)
    assert list(out) == ["0"]
    assert scripted.log == [("reset", 0, None, expected)]


def test_reset_rejects_bad_maps_before_touching_environments(scripted):
    g = scripted_group(2)
    with pytest.raises(TypeError):
        g.reset(seed=[1, 2])
    with pytest.raises(TypeError):
        g.reset(seed={"0": 1}, options=["0"])
    with pytest.raises(TypeError):
        g.step(["a"])
    assert scripted.log == []


def test_close_by_key_string_list_and_unknown(scripted):
    g = scripted_group(3)
    obs_spaces = g.observation_space()
    g.close("1")
    g.close(["0", "nope"])
    assert list(g.environments) == ["2"] and list(obs_spaces) == ["2"] and list(g.action_space()) == ["2"]
    assert [e for e in scripted.log if e[0] == "close"] == [("close", 1), ("close", 0)]


def test_close_all_in_creation_order_keeps_live_dicts(scripted):
    g = GymGroupEnvs()
    spaces = g.observation_space()
    g.make({"b": SCRIPTED_ID, "a": SCRIPTED_ID})
    assert list(spaces) == ["b", "a"]
    g.close()
    assert spaces == {} and g.environments == {} and g.action_spaces == {}
    assert [e for e in scripted.log if e[0] == "close"] == [("close", 0), ("close", 1)]
    g.make({"c": SCRIPTED_ID})  # still usable
    assert list(spaces) == ["c"]
    assert g.__exit__(ValueError, ValueError("x"), None) is None
    assert g.environments == {}


@pytest.mark.parametrize("keys", [None, ["0", "1", "2"]])
def test_a_failing_close_does_not_leave_others_open(scripted, keys):
    g = scripted_group(3)
    envs = [g.environments[k].unwrapped for k in ("0", "1", "2")]
    envs[1].fail_close = True
    with pytest.raises(RuntimeError, match="close failure") as info:
        g.close(keys)
    assert all(e.closed for e in envs)
    assert g.environments == {} and g.observation_spaces == {} and g.action_spaces == {}
    assert "'1'" in "".join(getattr(info.value, "__notes__", []))


# --- creation ----------------------------------------------------------------------------


def test_make_reuses_stored_keys(group):
    first = group.make({"0": "CartPole-v1"})
    env = group.environments["0"]
    again = group.make({"0": "Pendulum-v1"}, framework={"0": "unknown"})
    assert again == first and group.environments["0"] is env


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"framework": "gym"},
        {"framework": {"a": "gym", "b": "gym"}, "entry_point": {"a": None}},
        {"make_kwargs": {"b": {"max_episode_steps": 3}}},
    ],
)
def test_framework_entry_point_and_make_kwargs_per_key_or_shared(group, kwargs):
    out = group.make({"a": "CartPole-v1", "b": "CartPole-v1"}, runner_id=5, **kwargs)
    assert list(out) == ["a", "b"]
    assert list(out["a"]) == ["observation_space", "action_space", "metadata"]
    steps = group.environments["b"].spec.max_episode_steps
    assert steps == (3 if "make_kwargs" in kwargs else 500)


def test_make_kwargs_reach_the_environment(group):
    group.make({"0": "Pendulum-v1"}, make_kwargs={"0": {"g": 3.0, "max_episode_steps": 2}})
    env = group.environments["0"]
    assert env.unwrapped.g == 3.0
    env.reset(seed=0)
    assert not env.step(np.zeros(1, np.float32))[3]
    assert env.step(np.zeros(1, np.float32))[3]  # truncated after two steps


def test_unknown_framework_and_missing_framework_entry(group):
    with pytest.raises(RemoteException) as info:
        group.make({"0": "CartPole-v1"}, framework="tensorflow")
    assert "tensorflow" in info.value.message and group.environments == {}
    with pytest.raises(RemoteException):
        group.make({"0": "CartPole-v1"}, framework={"1": "gym"})


def test_make_stops_at_a_key_that_is_not_text(group):
    with pytest.raises(RemoteException) as info:
        group.make({"a": "CartPole-v1", 2: "CartPole-v1", "c": "CartPole-v1"})
    assert "int" in info.value.message
    assert list(group.environments) == ["a"]


@pytest.mark.parametrize("key", ["kind", "runner_id", "seq", "xid", "op", "error"])
def test_keys_that_would_collide_with_reply_fields_are_refused(group, key):
    with pytest.raises(RemoteException) as info:
        group.make({key: "CartPole-v1"})
    assert "reserved" in info.value.message and group.environments == {}


def test_a_failing_creation_names_the_cause(group):
    with pytest.raises(RemoteException) as info:
        group.make({"0": "CartPole-v1", "1": "NoSuchEnv-v0"})
    assert "NoSuchEnv-v0" in info.value.message and "NameNotFound" in info.value.message
    assert list(group.environments) == ["0"]


def test_make_vec_matches_local_gymnasium(group):
    out = group.make_vec({"v": "CartPole-v1", 7: "Pendulum-v1"}, {"v": 4, 7: 2})
    assert list(out) == ["v", 7]  # make_vec accepts any key
    ref = gym.make_vec("CartPole-v1", 4)
    assert out["v"]["observation_space"] == space_to_dict(ref.observation_space)
    got = group.reset(seed={"v": 3})["v"]
    assert_same(got, dict(zip(["obs", "info"], ref.reset(seed=3))))
    actions = np.array([1, 0, 1, 1])
    for _ in range(12):  # long enough for gymnasium's own next-step autoreset to show
        got = group.step({"v": actions})["v"]
        assert_same(got, dict(zip(["obs", "reward", "terminated", "truncated", "info"], ref.step(actions))))


def test_make_vec_missing_count(group):
    with pytest.raises(RemoteException):
        group.make_vec({"a": "CartPole-v1", "b": "CartPole-v1"}, {"a": 2})
    assert list(group.environments) == ["a"]


def test_entry_point_registers_only_unknown_ids(group, monkeypatch):
    calls = []
    real = gym.register
    monkeypatch.setattr(gym, "register", lambda *a, **k: calls.append((a, k)) or real(*a, **k))
    group.make({"0": "CartPole-v1"}, entry_point="gymnasium.envs.classic_control.cartpole:CartPoleEnv")
    assert calls == []
    group.make({"1": "VmCartPoleCopy-v0"}, entry_point={"1": "gymnasium.envs.classic_control.cartpole:CartPoleEnv"})
    assert calls == [(("VmCartPoleCopy-v0",), {"entry_point": "gymnasium.envs.classic_control.cartpole:CartPoleEnv"})]
    group.make_vec({"2": "VmCartPoleVec-v0"}, {"2": 3}, entry_point="gymnasium.envs.classic_control.cartpole:CartPoleEnv")
    assert group.environments["2"].num_envs == 3


# --- what a make request may import ------------------------------------------------------


SETTING = envgroup.IMPORT_SETTING


@pytest.mark.parametrize(
    "env_id, entry_point, says",
    [
        ("os:Anything-v0", None, SETTING),                  # module-prefixed id, module not allowed
        ("VmUnknown-v0", "envkit:ScriptedEnv", SETTING),    # entry point outside the allowed modules
        ("VmUnknown-v0", "os:system", SETTING),
        ("VmUnknown-v0", "/tmp/evil.py:Env", "not an entry point"),  # a file path
        ("VmUnknown-v0", "__import__('os').system('true')", "not an entry point"),
        ("../../etc/passwd", None, "not an environment id"),
        ("Cart Pole; rm", None, "not an environment id"),
    ],
)
def test_imports_outside_the_operators_setting_are_refused(group, monkeypatch, env_id, entry_point, says):
    monkeypatch.delenv(SETTING, raising=False)
    with pytest.raises(RemoteException) as info:
        group.make({"0": env_id}, entry_point=entry_point)
    assert says in info.value.message
    assert group.environments == {} and "VmUnknown-v0" not in gym.registry


def test_the_operators_setting_allows_a_module_and_the_import_is_printed(group, monkeypatch, capsys, scripted):
    monkeypatch.setenv(envgroup.IMPORT_SETTING, "json, envkit")
    out = group.make({"0": "VmFromEntryPoint-v0"}, entry_point="envkit:ScriptedEnv")
    assert out["0"]["action_space"] == space_to_dict(gym.spaces.Discrete(4))
    assert "envkit" in capsys.readouterr().out
    monkeypatch.setenv(envgroup.IMPORT_SETTING, "*")
    group.make({"1": "envkit:" + SCRIPTED_ID})
    assert list(group.environments) == ["0", "1"]


REGISTRATION = "gymnasium.envs.registration"


@pytest.fixture
def untraced(monkeypatch):
    """Checks afterwards that `tracemod` was never imported, whatever a request asked for."""
    monkeypatch.delenv("VELMORAN_TEST_TRACEMOD", raising=False)
    yield
    assert "tracemod" not in sys.modules and os.environ.get("VELMORAN_TEST_TRACEMOD") is None


@pytest.mark.parametrize("setting", [None, "json"])
@pytest.mark.parametrize(
    "vector, entry_point, make_kwargs",
    [
        # gymnasium's own functions that import or create what their arguments name
        (False, REGISTRATION + ":load_env_creator", {"name": "tracemod:TraceEnv"}),
        (True, REGISTRATION + ":load_env_creator", {"name": "tracemod:TraceEnv"}),
        (False, REGISTRATION + ":make", {"id": "tracemod:VmTrace-v0"}),
        (False, "gymnasium.vector:SyncVectorEnv", {}),  # a vector class is no environment for make
        (False, "gymnasium.spaces:Box", {}),           # a class, but not an environment
    ],
)
def test_an_entry_point_outside_the_operators_modules_must_be_an_environment_class(
    group, monkeypatch, untraced, setting, vector, entry_point, make_kwargs
):
    if setting is None:
        monkeypatch.delenv(SETTING, raising=False)
    else:
        monkeypatch.setenv(SETTING, setting)
    env_id = f"VmEntry{abs(hash((vector, entry_point)))}-v0"
    kwargs = {"entry_point": entry_point, "make_kwargs": {"0": make_kwargs}}
    with pytest.raises(RemoteException) as info:
        if vector:
            group.make_vec({"0": env_id}, {"0": 2}, **kwargs)
        else:
            group.make({"0": env_id}, **kwargs)
    assert "not an environment class" in info.value.message and SETTING in info.value.message
    assert env_id not in gym.registry and group.environments == {}


def test_environment_classes_of_gymnasium_and_the_operators_modules_register(group, monkeypatch, untraced, scripted):
    monkeypatch.delenv(SETTING, raising=False)
    group.make_vec({"v": "VmCartPoleVecClass-v0"}, {"v": 3},
                   entry_point="gymnasium.envs.classic_control.cartpole:CartPoleVectorEnv")
    assert gym.registry["VmCartPoleVecClass-v0"].vector_entry_point.endswith("CartPoleVectorEnv")
    assert group.environments["v"].num_envs == 3
    # A module the operator lists explicitly is trusted as a whole: a factory function passes.
    monkeypatch.setenv(SETTING, "envkit")
    group.make({"f": "VmScriptedFactory-v0"}, entry_point="envkit:scripted_factory", make_kwargs={"f": {"scale": 2.0}})
    assert group.environments["f"].unwrapped.scale == 2.0


# --- what a make request may decide about the simulator ---------------------------------


@pytest.mark.parametrize(
    "vector, make_kwargs, says",
    [
        (True, {"vectorization_mode": "async"}, "vectorization_mode='async'"),
        (True, {"vector_kwargs": {"copy": False}}, "vector_kwargs="),
        (True, {"wrappers": ["anything"]}, "wrappers="),
        (False, {"render_mode": "human"}, "render in mode 'human'"),
        (True, {"render_mode": "human"}, "render in mode 'human'"),
        (False, {"render_mode": 3}, "render in mode 3"),
    ],
)
def test_make_arguments_that_decide_how_the_simulator_runs_are_refused(group, monkeypatch, vector, make_kwargs, says):
    for name in (envgroup.MAKE_OPTIONS_SETTING, envgroup.RENDER_MODES_SETTING):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(RemoteException) as info:
        if vector:
            group.make_vec({"0": "CartPole-v1"}, {"0": 2}, make_kwargs={"0": make_kwargs})
        else:
            group.make({"0": "CartPole-v1"}, make_kwargs={"0": make_kwargs})
    assert says in info.value.message and group.environments == {}


def test_the_operators_settings_allow_make_arguments(group, monkeypatch):
    for name in (envgroup.MAKE_OPTIONS_SETTING, envgroup.RENDER_MODES_SETTING):
        monkeypatch.delenv(name, raising=False)
    # Allowed by default: in-process vectorisation, rgb_array or no rendering, the env's own arguments.
    group.make_vec({"s": "CartPole-v1"}, {"s": 2}, make_kwargs={"s": {"vectorization_mode": "sync"}})
    group.make({"r": "CartPole-v1"}, make_kwargs={"r": {"render_mode": "rgb_array", "max_episode_steps": 5}})
    group.make({"p": "Pendulum-v1"}, make_kwargs={"p": {"render_mode": None, "g": 2.0}})
    assert group.environments["r"].render_mode == "rgb_array" and group.environments["p"].unwrapped.g == 2.0
    monkeypatch.setenv(envgroup.MAKE_OPTIONS_SETTING, "vector_kwargs")
    monkeypatch.setenv(envgroup.RENDER_MODES_SETTING, "rgb_array, ansi")
    group.make_vec({"k": "CartPole-v1"}, {"k": 2}, make_kwargs={"k": {"vectorization_mode": "sync", "vector_kwargs": {"copy": False}}})
    with pytest.raises(RemoteException):
        group.make({"h": "CartPole-v1"}, make_kwargs={"h": {"render_mode": "human"}})
    assert list(group.environments) == ["s", "r", "p", "k"]


@pytest.mark.parametrize("cap, requests, made, says", [
    (None, [("vec", 300000)], [], "at most 256"),
    ("8", [("vec", 4), ("one", 1), ("vec", 4)], ["0", "1"], "5 + 4"),
    ("8", [("vec", 8), ("one", 1)], ["0"], "8 + 1"),
    ("3", [("vec", 0)], [], "at least 1"),
    ("3", [("vec", 2.5)], [], "whole number"),
    ("zero", [("one", 1)], [], "VELMORAN_SIMULATOR_MAX_ENVS='zero'"),
])
def test_the_environments_of_a_runner_are_capped(group, monkeypatch, cap, requests, made, says):
    if cap is None:
        monkeypatch.delenv(envgroup.MAX_ENVS_SETTING, raising=False)
    else:
        monkeypatch.setenv(envgroup.MAX_ENVS_SETTING, cap)
    with pytest.raises(RemoteException) as info:
        for i, (how, n) in enumerate(requests):
            if how == "vec":
                group.make_vec({str(i): "CartPole-v1"}, {str(i): n})
            else:
                group.make({str(i): "CartPole-v1"})
    assert says in info.value.message
    assert list(group.environments) == made


def test_closing_environments_frees_their_place_under_the_cap(group, monkeypatch):
    monkeypatch.setenv(envgroup.MAX_ENVS_SETTING, "4")
    group.make_vec({"a": "CartPole-v1"}, {"a": 4})
    group.close("a")
    group.make_vec({"b": "CartPole-v1"}, {"b": 3})
    group.close()
    group.make_vec({"c": "CartPole-v1"}, {"c": 4})
    assert list(group.environments) == ["c"]


# --- multi-agent groups ------------------------------------------------------------------


@needs_rllib
def test_multi_agent_groups(group):
    out = group.make({"m": "CartPole-v1"}, framework="ray", make_kwargs={"m": {"num_agents": 2}})
    assert list(out["m"]["observation_space"]["spaces"]) == ["0", "1"]
    group.make_vec({"v": "CartPole-v1"}, {"v": 3}, framework={"v": "ray"})
    assert group.environments["v"].agent_ids == ["0", "1", "2"]
    got = group.reset(seed={"m": 4})["m"]
    ref = gym.make("CartPole-v1").reset(seed=4)[0]
    np.testing.assert_array_equal(got["obs"]["1"], ref)
    step = group.step({"m": {"0": 1, "1": 0}})["m"]
    assert step["terminated"] == {"0": False, "1": False, "__all__": False}


@needs_rllib
def test_multi_agent_groups_are_made_from_an_entry_point_or_an_rllib_creator(group, monkeypatch):
    import envkit

    monkeypatch.setenv("VELMORAN_SIMULATOR_MODULES", "envkit")
    # a gymnasium entry point of an id this simulator never saw: registered, then N copies
    group.make_vec({"g": "VmEntryOnly-v0"}, {"g": 2}, framework="ray", entry_point={"g": "envkit:ScriptedEnv"})
    assert [type(e.unwrapped) for e in group.environments["g"].envs] == [envkit.ScriptedEnv] * 2
    # an RLlib creator: each copy made with an EnvContext of the configuration sent
    sent = {"config": {"scale": 2.0}, "worker_index": 3}
    group.make_vec({"c": "VmCreatorName"}, {"c": 2}, framework="ray", entry_point={"c": "envkit:scripted_creator"},
                   env_config={"c": sent})
    obs = group.reset(seed={"c": 0})["c"]["obs"]
    assert [obs[a][0] for a in ("0", "1")] == [302.0, 303.0]
    # the same import rules as for gymnasium's entry points
    monkeypatch.delenv("VELMORAN_SIMULATOR_MODULES")
    with pytest.raises(RemoteException, match="VELMORAN_SIMULATOR_MODULES"):
        group.make_vec({"d": "VmCreatorName"}, {"d": 1}, framework="ray", entry_point={"d": "envkit:scripted_creator"},
                       env_config={"d": sent})


def test_a_creator_that_makes_a_multi_agent_environment_is_refused_naming_what_to_do():
    pytest.importorskip("ray.rllib", reason="Ray RLlib is not installed")
    from ray.rllib.examples.envs.classes.multi_agent import MultiAgentCartPole

    from velmoran._internal.environment import envgroup

    def creator(config):
        return MultiAgentCartPole({"num_agents": 2})

    with pytest.raises(TypeError, match="made an RLlib MultiAgentEnv.*annotate the creator's return type"):
        envgroup._rllib_env_copy(creator, {}, 1, 0)
