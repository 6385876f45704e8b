"""The RLlib hooks: configuration token, runtime environment for Ray's workers, the ray.init and
ray.shutdown wrappers, installing and removing, the creator's runner claims, the runners a build
asks for, PPO training against a real simulator with K = 0 and K = 1 environment runners (the training
scenarios in a few groups, each a trainer child process with one Ray start), and trainers as
users run them, one process each, that give every runner back (in a row, and on Ctrl+C)."""

import base64
import json
import os
import signal
import subprocess
import sys
import types

import pytest

pytest.importorskip("ray.rllib")
pytest.importorskip("torch")

import servicekit  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def hook():
    from velmoran._internal.learner import rllibhook

    return rllibhook


# --- configuration token ---------------------------------------------------------------------

@pytest.mark.parametrize("config, expected", [
    ({}, {}),
    ({"server_url": "ws://127.0.0.1:9", "api_key": "k-1", "trainer_id": "t", "session_id": "s-1"}, None),
    ({1: "a", "t": (1, 2), "n": {"x": [1, {"y": None}]}, "u": "ünï"},
     {"1": "a", "t": [1, 2], "n": {"x": [1, {"y": None}]}, "u": "ünï"}),
])
def test_token_round_trips_with_a_new_nonce_each_time(hook, config, expected):
    first, second = hook.VelmoranConfig(config).encode(), hook.VelmoranConfig(config).encode()
    assert first != second
    for token in (first, second):
        back = hook.VelmoranConfig.from_token(token)
        assert type(back) is hook.VelmoranConfig
        assert back == (config if expected is None else expected)
    plain = json.dumps(expected if expected is not None else config, separators=(",", ":"),
                       ensure_ascii=False).encode()
    assert len(base64.b64decode(first)) == 16 + 32 + len(plain)


def test_token_refuses_damage_truncation_and_non_base64(hook):
    token = hook.VelmoranConfig(api_key="k", server_url="ws://127.0.0.1:9").encode()
    raw = base64.b64decode(token)
    for position in (0, 16, 47, 48, len(raw) - 1):  # nonce, tag, body
        for bit in (0, 7):
            changed = bytearray(raw)
            changed[position] ^= 1 << bit
            with pytest.raises(ValueError, match="changed or damaged"):
                hook.VelmoranConfig.from_token(base64.b64encode(bytes(changed)).decode())
    for cut in (raw[:-1], raw[:40]):
        with pytest.raises(ValueError, match="changed or damaged"):
            hook.VelmoranConfig.from_token(base64.b64encode(cut).decode())
    for bad in (token[:-2] + "!!", token + "\n", "a" * 5):
        with pytest.raises(ValueError):  # binascii.Error is a ValueError
            hook.VelmoranConfig.from_token(bad)
    with pytest.raises(TypeError):
        hook.VelmoranConfig.from_token(12)


@pytest.mark.parametrize("url, allowed", [
    ("ws://127.0.0.1:8765", True), ("wss://api.velmoran.io/ws", True), ("ws://localhost:1", True),
    ("wss://evil.example/ws", False), ("ws://api.velmoran.io/ws", False), ("https://api.velmoran.io", False),
    ("wss://velmoran.io.evil.example", False),
])
def test_a_token_naming_an_address_the_key_may_not_go_to_is_refused(hook, url, allowed):
    token = hook.VelmoranConfig(server_url=url, api_key="the-key").encode()
    if allowed:
        assert hook.VelmoranConfig.from_token(token)["server_url"] == url
    else:
        with pytest.raises(ValueError, match="not sent there") as info:
            hook.VelmoranConfig.from_token(token)
        assert "the-key" not in str(info.value)


def test_the_key_never_shows(hook):
    config = hook.VelmoranConfig(server_url="ws://127.0.0.1:9", api_key="SECRET-KEY", token="SECRET-TOKEN",
                                 nested={"api_key": "visible"})
    for shown in (repr(config), str(config), f"{config}", repr(config.copy()), repr([config])):
        assert "SECRET" not in shown
    assert type(config.copy()) is hook.VelmoranConfig and config.copy() == config
    assert "visible" in repr(config)  # only top-level entries are masked
    assert list(json.loads(json.dumps(config.reveal()))) == list(config)  # order kept
    assert config.reveal()["api_key"] == "SECRET-KEY" and type(config.reveal()) is dict
    creator = __import__("velmoran._internal.learner.rllibtoken", fromlist=["x"])._TokenCreator(config.encode())
    assert config.encode()[:8] not in repr(creator)
    assert hook._xor(hook._xor(b"data", b"ab"), b"ab") == b"data" and hook._xor(b"data", b"") == b""


# --- runtime environment for Ray's workers ---------------------------------------------------

@pytest.fixture
def no_override(monkeypatch):
    monkeypatch.delenv("VELMORAN_RAY_REQUIREMENT", raising=False)


def test_the_installed_package_ships_as_a_py_module(hook, no_override, tmp_path):
    import velmoran

    package = os.path.dirname(os.path.realpath(velmoran.__file__))
    assert hook._merge_runtime_env(None) == {"py_modules": [package]}
    caller = {"py_modules": ["/elsewhere"], "working_dir": str(tmp_path), "env_vars": {"A": "1"}}
    snapshot = json.loads(json.dumps(caller))
    merged = hook._merge_runtime_env(caller)
    assert merged == {"py_modules": ["/elsewhere", package], "working_dir": str(tmp_path), "env_vars": {"A": "1"}}
    assert caller == snapshot  # never changed in place


@pytest.mark.parametrize("runtime_env", [
    {"py_modules": ["/opt/velmoran"]},
    {"pip": ["numpy", "velmoran==9.9"]},
    {"pip": {"packages": ["velmoran"]}},
    {"conda": {"dependencies": ["pip", {"pip": ["velmoran"]}]}},
])
def test_a_runtime_environment_that_ships_the_package_gets_nothing(hook, no_override, runtime_env, capsys):
    assert hook._merge_runtime_env(runtime_env) == runtime_env
    assert "already provides velmoran" in capsys.readouterr().out


def test_a_pip_text_is_a_requirements_file(hook, no_override, tmp_path, monkeypatch):
    requirements = tmp_path / "requirements.txt"
    requirements.write_text("numpy\nvelmoran==0.1.0\n")
    assert hook._merge_runtime_env({"pip": str(requirements)}) == {"pip": str(requirements)}
    requirements.write_text("numpy\n")
    monkeypatch.setenv("VELMORAN_RAY_REQUIREMENT", "0.2.0")
    monkeypatch.setattr(hook, "_have_virtualenv", lambda: True)
    merged = hook._merge_runtime_env({"pip": str(requirements)})
    assert merged["pip"]["packages"] == ["numpy", "velmoran==0.2.0"]


@pytest.mark.parametrize("value, requirement", [
    ("1.4.2", "velmoran==1.4.2"), (" LATEST ", "velmoran"), ("velmoran[rllib]>=1", "velmoran[rllib]>=1"),
    ("git+https://example.org/velmoran.git", "git+https://example.org/velmoran.git"),
    ("./dist/velmoran-1.0-py3-none-any.whl", "./dist/velmoran-1.0-py3-none-any.whl"),
])
def test_the_requirement_override(hook, monkeypatch, value, requirement):
    monkeypatch.setenv("VELMORAN_RAY_REQUIREMENT", value)
    assert hook._pin_or_latest() == requirement
    monkeypatch.setattr(hook, "_have_virtualenv", lambda: True)
    assert hook._merge_runtime_env({"pip": ["numpy", requirement]}) in (
        {"pip": ["numpy", requirement]},  # already there: not added twice
    )


# --- the Ray worker over a stand-in environment worker ----------------------------------------

class StandInWorker:
    """An environment worker that records what the Ray worker asks of it and answers `reply`."""

    def __init__(self, reply=None):
        self.registered, self.sent, self.reply, self.shutdowns = [], [], reply or {}, 0

    def register_runner(self, runner_id):
        self.registered.append(runner_id)

    def send_and_receive_from_ray(self, payload):
        self.sent.append(dict(payload))
        return self.reply

    def shutdown(self, **options):
        self.shutdowns += 1


@pytest.mark.parametrize("config, num_envs, env_id", [
    ({"num_envs": 0, "num_agents": 3}, 3, None),
    ({"num_envs": "4", "env_id": None, "env": "CartPole-v1"}, 4, None),
    ({"env": "CartPole-v1"}, None, "CartPole-v1"),
])
def test_the_ray_worker_reads_its_configuration(config, num_envs, env_id):
    from velmoran._internal.learner.raylink import RayWorker

    env_worker = StandInWorker()
    worker = RayWorker(env_worker, 7, config)
    assert (worker.num_envs, worker.env_id, worker.env_key, env_worker.registered) == (num_envs, env_id, "7", [7])
    with pytest.raises(ValueError):  # registered first, then the count fails
        RayWorker(env_worker, 8, {"num_envs": "many"})
    assert env_worker.registered == [7, 8]


def test_the_ray_worker_builds_make_requests_and_closes_once():
    from velmoran._internal.learner.raylink import RayWorker

    env_worker = StandInWorker({"7": {}})
    worker = RayWorker(env_worker, 7)
    assert worker._make_vec_call("7", "ray", "CartPole-v1", num_envs=2, make_kwargs=None, extra=1) == ("7", None, None)
    with pytest.raises(KeyError):  # a make reply without spaces
        worker._make_call("7", "ray", "CartPole-v1", make_kwargs={"a": 1}, entry_point="m:f")
    assert env_worker.sent[1] == {"op": "make", "framework": {"7": "ray"}, "env_id": {"7": "CartPole-v1"},
                                  "make_kwargs": {"7": {"a": 1}}, "entry_point": {"7": "m:f"}, "runner_id": 7}
    worker._send_and_receive_sync({"op": "reset", "runner_id": 3})
    assert env_worker.sent[-1]["runner_id"] == 7
    worker.close()
    worker.close()
    assert env_worker.shutdowns == 1


@pytest.mark.parametrize("reply", [
    {"error": {"title": "Environment step failed", "message": "boom", "cause": "RuntimeError: boom in the env"}},
    {"7": {"error": {"title": "Environment step failed", "message": "boom in the env"}}},
])
@pytest.mark.parametrize("op", ["reset", "step"])
def test_a_request_the_simulator_fails_raises_naming_the_cause(reply, op):
    from velmoran._internal.learner.raylink import RayWorker

    worker = RayWorker(StandInWorker(reply), 7)
    with pytest.raises(RuntimeError, match=f"could not serve the '{op}' request: (RuntimeError: )?boom in the env"):
        worker._send_and_receive_sync({"op": op})


# --- ray.init / ray.shutdown wrappers and installing -----------------------------------------

@pytest.fixture
def installed(hook, local_service):
    import ray
    from ray.rllib.algorithms.algorithm_config import AlgorithmConfig
    from ray.tune import registry

    before = (ray.init, ray.shutdown, AlgorithmConfig.build_algo, registry.register_env)
    hook.apply_velmoran_rllib(local_service.url, local_service.api_key, "trainer-test")
    yield before
    hook.detach_velmoran_rllib()


def test_install_is_once_and_removal_restores_the_framework(hook, installed, capsys):
    import ray
    from ray.rllib.algorithms.algorithm_config import AlgorithmConfig
    from ray.tune import registry

    assert ray.init is not installed[0] and ray.init.__wrapped__ is installed[0]
    assert ray.init.__name__ == "init" and ray.shutdown.__wrapped__ is installed[1]
    hook.apply_velmoran_rllib("ws://127.0.0.1:1", "other", "other")
    assert "already installed" in capsys.readouterr().out
    hook.detach_velmoran_rllib()
    assert (ray.init, ray.shutdown, AlgorithmConfig.build_algo, registry.register_env) == installed
    assert (hook._orig_ray_init, hook._orig_ray_shutdown, hook._orig_rllib_build_algo,
            hook._orig_rllib_register_env, hook._IS_RLLIB_PATCHED) == (None, None, None, None, False)
    hook.detach_velmoran_rllib()  # a second removal does nothing
    assert "removed" in capsys.readouterr().out


def test_the_wrapped_functions_pickle_as_lookups_of_where_they_stand(hook, installed):
    import pickle

    import ray
    from ray.rllib.algorithms.algorithm_config import AlgorithmConfig
    from ray.tune import registry

    for function in (ray.init, ray.shutdown, AlgorithmConfig.build_algo, registry.register_env):
        assert pickle.loads(pickle.dumps(function)) is function


def test_a_failed_ray_start_leaves_shutdown_requests_as_they_were(hook, installed, no_override, tmp_path):
    import ray
    from velmoran._internal import stopmgr

    manager = stopmgr.ensure_shutdown_manager()
    stopmgr.unlock_shutdown_manager()
    with pytest.raises(ValueError, match="not a valid file"):
        ray.init(runtime_env={"pip": str(tmp_path / "missing.txt")})
    assert manager._locked is False and not ray.is_initialized()


def test_registered_creators_run_remotely_by_entry_point(hook, installed):
    from ray.tune import registry

    from velmoran._internal.learner import rllibtoken

    with pytest.raises(TypeError):
        registry.register_env("VmNotCallable-v0", object())
    registry.register_env("VmCustom-v0", test_registered_creators_run_remotely_by_entry_point)
    assert registry._global_registry.contains(registry.ENV_CREATOR, "VmCustom-v0")
    config = hook.VelmoranConfig.from_token(rllibtoken._REGISTERED["VmCustom-v0"])
    assert config["entry_point"] == f"{__name__}:test_registered_creators_run_remotely_by_entry_point"
    assert config["env_id"] == "VmCustom-v0" and config["trainer_id"] == "trainer-test"
    # a build registers the name's tagged id with its session; the name itself keeps none
    assert hook.untag_registered_env("VmCustom-v0", {"session_id": "s"}) == "VmCustom-v0" + hook.RLLIB_ENV_TAG
    built = hook.VelmoranConfig.from_token(rllibtoken._REGISTERED["VmCustom-v0" + hook.RLLIB_ENV_TAG])
    assert built["session_id"] == "s" and built["entry_point"] == config["entry_point"]
    assert "session_id" not in hook.VelmoranConfig.from_token(rllibtoken._REGISTERED["VmCustom-v0"])


class _Unpicklable:
    """A creator Ray cannot pickle (it holds a lock)."""

    def __init__(self):
        import threading

        self.lock = threading.Lock()

    def __call__(self, config):
        raise AssertionError("never made")


@pytest.mark.parametrize("creator, first", [
    ("scripted_creator", 103.0),  # the scale, plus 100 times the worker index
    (lambda config: __import__("envkit").ScriptedEnv(config["scale"]), 3.0),
    (_Unpicklable(), None),
])
def test_an_algorithm_velmoran_did_not_build_makes_a_register_env_creator_locally(hook, installed, creator, first):
    """Where no velmoran build opened a session (a Ray Tune trial), RLlib makes the environment
    with the user's own creator, as Ray unpickles it from its registry; one Ray could not pickle
    is refused saying that there is no session, before anything is dialled."""
    import envkit
    from ray.rllib.env.env_context import EnvContext
    from ray.tune import registry

    registry.register_env("VmTrialOnly", getattr(envkit, creator) if isinstance(creator, str) else creator)
    registered = registry._global_registry.get(registry.ENV_CREATOR, "VmTrialOnly")  # unpickled, as a trial gets it
    context = EnvContext({"scale": 3.0}, worker_index=1)
    if first is None:
        with pytest.raises(Exception, match="'VmTrialOnly' has no session on a simulator") as info:
            registered(context)
        assert "names no session_id" in str(info.value)
    else:
        env = registered(context)
        assert type(env) is envkit.ScriptedEnv and env.reset()[0][0] == first


def test_gymnasium_ids_register_under_their_tagged_id(hook, installed):
    from ray.tune import registry

    tagged = hook.untag_registered_env("CartPole-v1", {"session_id": "s"})
    assert tagged == "CartPole-v1" + hook.RLLIB_ENV_TAG and hook.untag_registered_env(tagged, {}) == tagged
    assert registry._global_registry.contains(registry.ENV_CREATOR, tagged)
    assert hook.untag_registered_env("NotAGymId-v0", {}) == "NotAGymId-v0"
    assert hook.untag_registered_env(3, {}) == 3


# --- the creator's runner claims -------------------------------------------------------------

def test_every_environment_claims_a_runner_of_its_own(hook, monkeypatch):
    monkeypatch.setattr(hook, "_LOCAL_CLAIMS", set())
    made = []
    monkeypatch.setattr(hook, "RayEnvWrapper", lambda config: made.append(config) or config)
    token = hook.VelmoranConfig(server_url="ws://127.0.0.1:9", api_key="k", session_id="s-claims",
                                session_runners=3, env_id="CartPole-v1" + hook.RLLIB_ENV_TAG).encode()
    context = lambda worker, vector=0: types.SimpleNamespace(worker_index=worker, vector_index=vector,
                                                            get=lambda key, default=None: 4)
    # runner 1, an evaluation runner also numbered 1, a further one numbered 1
    ids = [hook.velmoran_env_creator(context(w), token)["runner_id"] for w in (1, 1, 1)]
    assert ids == [1, 0, 2]
    assert made[0]["env_id"] == "CartPole-v1" and made[0]["num_envs"] == 4 and made[0]["vectorized"] is True
    assert not any("runner_reused" in config for config in made)
    with pytest.raises(RuntimeError, match="every environment runner of session s-claims"):
        hook.velmoran_env_creator(context(2), token)
    # runner 0's environment closed (RLlib makes it again after a failure): the next one takes
    # runner 0 and closes what may be left there first
    hook._free_claim("s-claims", 0)
    again = hook.velmoran_env_creator(context(2), token)
    assert again["runner_id"] == 0 and again["runner_reused"] is True
    with pytest.raises(ValueError, match="vector_index"):
        hook.velmoran_env_creator(context(1, vector=1), token)


# --- PPO against a real simulator --------------------------------------------------------------

# The simulator knows these test environments by id; others (registered only in the trainer, RLlib
# creators) it makes from their entry points in envkit, which it may import.
SIMULATOR_ENVS = ("import envkit, spoilkit; envkit.register(); envkit.register_failing(); envkit.register_structured(); "
                  "spoilkit.register(); spoilkit.install()")


@pytest.fixture(scope="module")
def service(module_service):
    """The module's service, with one simulator process. A trainer may ask for at most 3
    environment runners (what a build does with fewer than it asks for shows)."""
    module_service.config.max_env_runners = 3
    with servicekit.simulator_process(module_service, prelude=SIMULATOR_ENVS):
        yield module_service


# Seconds one group of scenarios may take: many times what the slowest group (about 40 s on an
# idle 8-core machine, under 30 s on two idle cores) needs, so that a busy or slower machine
# passes and a hang still ends.
GROUP_TIMEOUT = 900


@pytest.fixture(scope="module")
def groups(service, tmp_path_factory):
    """Runs a group of training scenarios once, in a trainer process of its own (one Ray start
    per group); gives each group's scenario results, the service and the trainer's output."""
    done = {}

    def run(group):
        if group not in done:
            env = servicekit.child_env(service, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""),
                                       TEST_CHECKPOINT_DIR=str(tmp_path_factory.mktemp("checkpoint") / "algo"),
                                       TEST_TUNE_DIR=str(tmp_path_factory.mktemp("tune")))
            try:
                trainer = subprocess.run([sys.executable, os.path.join(HERE, "rllibrun.py"), group], env=env,
                                         capture_output=True, text=True, timeout=GROUP_TIMEOUT)
            except subprocess.TimeoutExpired as exc:  # kept: the group's other tests do not run it again
                out = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
                done[group] = ({}, f"timed out after {GROUP_TIMEOUT} s", out[-8000:], out)
            else:
                results = {}
                for line in trainer.stdout.splitlines():
                    if line.startswith("RESULT "):
                        item = json.loads(line[len("RESULT "):])
                        results[item.pop("scenario")] = item
                done[group] = (results, trainer.returncode, trainer.stdout[-4000:] + trainer.stderr[-4000:],
                               trainer.stdout)
        results, code, tail, out = done[group]
        assert code == 0, f"the {group} group's trainer ended with {code}:\n{tail}"
        return results, service, out

    return run


# The first test of each group waits for the whole group.
in_a_group = pytest.mark.timeout(GROUP_TIMEOUT + 60)


@pytest.fixture
def ppo_run(groups):
    return groups("ppo")


@pytest.fixture
def checkpoint_run(groups):
    return groups("checkpoint")


@pytest.fixture
def entry_run(groups):
    return groups("entry")


@pytest.fixture
def tune_run(groups):
    return groups("tune")


@pytest.fixture
def plain_checkpoint_run(groups):
    return groups("plain_checkpoint")


@pytest.fixture
def offpolicy_run(groups):
    return groups("offpolicy")


@in_a_group
@pytest.mark.parametrize("runners", [0, 1])
def test_ppo_steps_every_environment_on_the_simulator(ppo_run, runners):
    results, svc, _ = ppo_run
    run = results[f"ppo{runners}"]
    assert run["ok"], run.get("error")
    assert run["env"] == "CartPole-v1@velmoran" and run["runners"] == runners
    assert len(run["returns"]) == 2 and all(r is not None and r > 0 for r in run["returns"])
    relayed = svc.call(lambda: dict(svc.service.relayed_replies))
    steps = relayed.get((run["session"], "step"), 0)
    # every sampled step crossed the relay; the environment checker adds one step per environment made
    assert run["sampled"] >= 400 and run["sampled"] <= steps <= run["sampled"] + 4
    # the env runner actors import the package Ray shipped to them, not the installed one
    assert len(run["imported_from"]) == runners
    assert all("py_modules" in path for path in run["imported_from"]), run["imported_from"]


@in_a_group
def test_a_step_the_simulator_fails_surfaces_as_an_error(ppo_run):
    failing = ppo_run[0]["failing"]
    assert failing["raised"]
    assert any("scripted failure on the simulator" in link for link in failing["chain"]), failing["chain"]


def scenario(group_run, name):
    result = dict(group_run[0][name])
    assert result.pop("ok"), result.get("error")
    return result


@in_a_group
def test_a_checkpoint_holds_the_configuration_as_the_user_gave_it(checkpoint_run):
    import pickle

    run, svc = scenario(checkpoint_run, "checkpoint"), checkpoint_run[1]
    with open(os.path.join(run["path"], "class_and_ctor_args.pkl"), "rb") as f:
        saved = f.read()
    ((config,), _) = pickle.loads(saved)["ctor_args_and_kwargs"]
    assert (config["env"], config["num_envs_per_env_runner"], config["num_env_runners"], config["env_config"]) == (
        "CartPole-v1", 2, 1, {})
    assert set(config["policies"]) == {"default_policy"} and b"@velmoran" not in saved
    # The components' own files hold what they ran with (never read by a restore of the algorithm).
    for component in ("env_runner", os.path.join("learner_group", "learner")):
        with open(os.path.join(run["path"], component, "class_and_ctor_args.pkl"), "rb") as f:
            ran_with = pickle.load(f)["ctor_args_and_kwargs"][1]["config"]
        assert (ran_with.env, ran_with.env_config, ran_with.num_envs_per_env_runner, set(ran_with.policies)) == (
            "CartPole-v1@velmoran", {"num_envs": 2}, 1, {"shared"}), component
    hidden = (svc.api_key.encode(), run["session"].encode())
    for folder, _, files in os.walk(run["path"]):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                content = f.read()
            assert not any(text in content for text in hidden), os.path.join(folder, name)


@in_a_group
def test_a_checkpoint_restores_in_a_trainer_on_a_new_session(checkpoint_run):
    run, svc = scenario(checkpoint_run, "checkpoint"), checkpoint_run[1]
    assert run["same_weights"] and run["restored_env"] == "CartPole-v1@velmoran"
    assert run["restored_session"] != run["session"]
    steps = svc.call(lambda: dict(svc.service.relayed_replies)).get((run["restored_session"], "step"), 0)
    assert run["sampled"] >= 200 and steps >= run["sampled"] // 2  # two agents step in one exchange


RESTORE_LOCALLY = """
import json, pickle, sys
import numpy as np, ray
from ray.rllib.algorithms.algorithm import Algorithm
path = sys.argv[1]
ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
algo = Algorithm.from_checkpoint(path)
with open(path + "/learner_group/learner/rl_module/shared/module_state.pkl", "rb") as f:
    trained = pickle.load(f)
state = algo.learner_group.get_state(components="learner/rl_module/default_policy")
live = state["learner"]["rl_module"]["default_policy"]
same = bool(live) and all(np.allclose(np.asarray(trained[name]), np.asarray(value)) for name, value in live.items())
sampled = algo.train()["env_runners"]["num_env_steps_sampled"]
print("RESULT " + json.dumps({"same": same, "multi_agent": algo.config.is_multi_agent, "env": algo.config.env,
                              "sampled": int(sampled)}), flush=True)
algo.stop()
ray.shutdown()
"""


@in_a_group
def test_a_checkpoint_restores_and_trains_without_velmoran(checkpoint_run):
    run = scenario(checkpoint_run, "checkpoint")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORAN_")}
    done = subprocess.run([sys.executable, "-c", RESTORE_LOCALLY, run["path"]], env=env, capture_output=True,
                          text=True, timeout=600)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(lines) == 1, done.stdout[-3000:] + done.stderr[-3000:]
    result = json.loads(lines[0][len("RESULT "):])
    assert result == {"same": True, "multi_agent": False, "env": "CartPole-v1", "sampled": result["sampled"]}
    assert result["sampled"] >= 200


@in_a_group
def test_a_checkpoint_saved_without_velmoran_restores_its_trained_weights_in_a_trainer(plain_checkpoint_run):
    run = scenario(plain_checkpoint_run, "plain_checkpoint")
    assert run["same_weights"] and run["env"] == "CartPole-v1@velmoran" and run["sampled"] >= 200, run
    assert run["runners_act_with_them"] == [True, True], run  # the driver's runner and the remote one
    assert list(run["filtered"]) == ["0"] and run["filtered"]["0"] >= 200, run  # the saved filter's statistics


@in_a_group
def test_an_iteration_samples_and_trains_what_the_configuration_asks(checkpoint_run):
    run = scenario(checkpoint_run, "batch")
    # 400 steps of the 4 sub-environments (agents), not 400 steps of the 4-agent environment
    assert run["agents"] == ["0", "1", "2", "3"] and 400 <= run["agent_steps"] <= 500
    assert run["trained"] < 2 * 400  # each sampled step once per epoch (plus bootstrap rows), not 4 times


@in_a_group
@pytest.mark.parametrize("name, first", [
    ("entry_point", {"0": 3.0, "1": 3.0}),  # registered in the trainer only, with kwargs={"scale": 3.0}
    ("creator", {"0": 105.0, "1": 106.0}),  # env_config scale 5.0, worker index 1, vector index 0 and 1
])
def test_ids_and_creators_the_simulator_never_saw_are_made_from_their_entry_points(entry_run, name, first):
    assert scenario(entry_run, name)["obs"] == first


@in_a_group
def test_a_creator_that_cannot_travel_fails_the_build_at_once_naming_it(entry_run):
    run = scenario(entry_run, "refused_creator")
    assert run["raised"] and run["seconds"] < 5
    assert "'VmLambdaCreator' cannot be made on a simulator: it is a lambda" in run["message"]
    assert "top-level function" in run["message"] and "VELMORAN_SIMULATOR_MODULES" in run["message"]


@in_a_group
def test_a_build_whose_runners_cannot_make_their_environments_raises_the_simulators_cause(entry_run):
    run = scenario(entry_run, "unannotated_multi_agent")
    assert run["raised"] == "RemoteException", run
    assert "could not make their environments on the simulator" in run["message"]
    assert "made an RLlib MultiAgentEnv" in run["message"] and "annotate the creator's return type" in run["message"]


@in_a_group
def test_names_registered_with_rllibs_own_register_env_are_made_on_the_simulator(entry_run):
    run = scenario(entry_run, "rllib_own")
    assert (run["env"], run["made"]) == ("VmRllibOwn" + "@velmoran", "RayEnvWrapper") and run["sampled"] > 0
    assert "'VmRllibOwnLambda' cannot be made on a simulator: it is a lambda" in run["lambda"]


@in_a_group
def test_a_mean_std_filter_written_for_one_agent_filters_every_agent_and_training_samples(entry_run):
    run = scenario(entry_run, "mean_std_filter")
    # 200 agent steps an iteration, about half as many steps of the two-agent environment
    assert run["sampled"][0] >= 100 and run["sampled"][1] >= 2 * 100, run
    assert run["filtered_agents"] == ["0", "1"], run  # one filter per sub-environment (agent)
    refused = run["hidden_switch"]
    assert "HiddenSwitch takes a multi_agent switch but keeps it where velmoran cannot" in refused["raised"], run
    assert "\n" not in refused["raised"] and refused["sessions_opened"] == 0, run


def test_connector_pieces_get_their_multi_agent_switch_or_the_build_fails_naming_the_piece(hook):
    from ray.rllib.connectors.connector_pipeline_v2 import ConnectorPipelineV2
    from ray.rllib.connectors.connector_v2 import ConnectorV2
    from ray.rllib.connectors.env_to_module import MeanStdFilter, PrevActionsPrevRewards

    class PerAgent(ConnectorV2):  # no switch: works on every agent's episode as it is
        def __call__(self, *, batch, **kwargs):
            return batch

    class OwnSwitch(PerAgent):
        def __init__(self, multi_agent=False, **kwargs):
            super().__init__(**kwargs)
            self.multi_agent = multi_agent

    class HiddenSwitch(PerAgent):
        def __init__(self, multi_agent=False, **kwargs):
            super().__init__(**kwargs)
            self._ma = multi_agent

    made = hook._multi_agent_connectors(
        lambda env: [MeanStdFilter(), ConnectorPipelineV2(connectors=[PrevActionsPrevRewards(), OwnSwitch()]),
                     PerAgent()], None)
    assert [made[0]._multi_agent, made[1].connectors[0]._multi_agent, made[1].connectors[1].multi_agent] == [True] * 3
    assert vars(made[2]) == vars(PerAgent())
    with pytest.raises(ValueError) as refused:
        hook._multi_agent_connectors(lambda env: [MeanStdFilter(), HiddenSwitch()], None)
    line = str(refused.value)
    assert "\n" not in line and "HiddenSwitch takes a multi_agent switch but keeps it where velmoran cannot" in line


@in_a_group
def test_a_connector_that_fails_on_multi_agent_episodes_stops_training_instead_of_sampling_nothing(entry_run):
    run = scenario(entry_run, "single_agent_only")
    # the first iteration fails as RLlib's own recovery would; the one after RLlib brought the
    # runner back (a second or so later) says it
    assert run["raised"] is not None and 1 <= run["iterations"] < 6, run
    assert "the iteration sampled nothing, as 1 of 1 environment runners failed again" in run["text"], run
    assert "single_agent_episode_iterator" in run["text"] and "\n" not in run["text"], run


@pytest.fixture
def recovery_run(groups):
    return groups("recovery")


@in_a_group
@pytest.mark.parametrize("fault, restarts", [("error", 1), ("sub_env", 0), ("killed", 1)])
def test_rllib_recovers_a_failed_environment_runner_on_the_same_simulator_runner(recovery_run, fault, restarts):
    """An environment that raises once (RLlib restarts its runner, or makes the environment again
    inside it) or a runner's process that is killed: both runners sample on, as without velmoran,
    and the algorithm's stop gives every runner of the session back."""
    run, svc = scenario(recovery_run, fault), recovery_run[1]
    assert run["failed"] and run["healthy"] == 2 and run["restarts"] == restarts, run
    assert len(run["sampled"]) < 30 and all(n and n > 0 for n in run["sampled"][-3:]), run
    assert svc.call(lambda: svc.service.sessions[run["session"]].runners) == 2
    servicekit.eventually(lambda: svc.call(lambda: svc.service.sessions[run["session"]].state) == "ended",
                          "the session ends once its runners had their farewell")


@in_a_group
def test_rllib_restarts_a_runner_whose_environment_fails_for_a_while_until_it_samples_again(recovery_run):
    """An environment that raises at every step from the build on: the runner RLlib restarts is
    made while the environment still fails (no step at its construction), the iterations that
    sample nothing go on, and once the environment is well the runner samples again."""
    run, svc = scenario(recovery_run, "ailing"), recovery_run[1]
    assert run["restarts_while_sick"] >= 2 and run["healthy"] == 1, run
    assert run["sampled"][0] is None and all(n and n > 0 for n in run["sampled"][-3:]), run
    servicekit.eventually(lambda: svc.call(lambda: svc.service.sessions[run["session"]].state) == "ended",
                          "the session ends once its runner had its farewell")


@in_a_group
def test_runners_of_algorithms_on_one_environment_take_only_their_own_algorithms_simulator_runners(recovery_run):
    """Each build registers the environment again with its own session: an environment runner
    and an evaluation runner that Ray starts again after their processes were killed, and the
    driver's own runner making its environment again, take their own algorithm's session, not
    the one of the algorithm built last, and sample on."""
    run, svc = scenario(recovery_run, "side_by_side"), recovery_run[1]
    own = run["own"]
    first, restored = own["first"]["train"][0], own["restored"]["train"][0]
    assert len({own["local"], first, restored}) == 3, own
    assert own["first"] == {"train": [first], "eval": [first]} and own["restored"]["eval"] == [restored], own
    assert run["after"] == own["first"] and run["restored_after"] == own["restored"], run
    assert run["restarts"] == [1, 1] and all(run["sampled"]["first"][-3:]), run
    assert all(run["sampled"]["restored"]), run
    assert run["local_again"] == own["local"] and run["local_sampled"] > 0, run
    for session in (own["local"], first, restored):
        servicekit.eventually(lambda: svc.call(lambda: svc.service.sessions[session].state) == "ended",
                              "each algorithm's stop ends its own session")


@in_a_group
def test_a_runner_that_cannot_make_its_environment_when_ray_starts_it_again_stops_training(recovery_run):
    """Ray does not start again an actor whose construction failed: train() says which runner and
    why, in the iteration it happened and in every later one, instead of sampling nothing."""
    run = scenario(recovery_run, "unmade")
    assert run["returned"] <= 2 and len(run["raised"]) == 2, run
    for raised in run["raised"]:
        assert raised["type"] == "RemoteException", raised
        assert raised["message"].startswith("Training cannot go on: environment runner 1 of this algorithm could "
                                            "not make its environment when Ray started it: ") and \
            "scripted game build that cannot start" in raised["message"] and \
            "Algorithm.from_checkpoint()" in raised["message"], raised


@in_a_group
@pytest.mark.parametrize("name", ["VmOwnMultiAgent", "VmOwnMultiAgentClass"])
def test_a_multi_agent_environment_of_the_users_own_is_made_locally_with_one_line(entry_run, name):
    run = scenario(entry_run, "own_multi_agent")[name]
    # RLlib's MultiAgentCartPole is a class named MultiEnv; a remote one would be a RayEnvWrapper
    assert run == {"env": name, "made": "MultiEnv", "sampled": run["sampled"]} and run["sampled"] > 0
    said = [line for line in entry_run[2].splitlines() if f"'{name}' makes an RLlib MultiAgentEnv" in line]
    assert len(said) == 1 and "run locally" in said[0], said


@in_a_group
@pytest.mark.parametrize("trainable, env", [("by_class", "CartPole-v1"), ("by_name", "CartPole-v1"),
                                            ("creator", "VmTuneCreator")])
def test_a_tune_trial_runs_to_its_stop_and_says_where_its_environments_run(tune_run, trainable, env):
    """A creator given to register_env too: the trial (no session) makes its environments with it,
    locally, while an algorithm built in the trainer trains on the same name on the simulator."""
    run = scenario(tune_run, "tune")[trainable]
    assert run["errors"] == [] and run["iterations"] == [2], run
    said = [line for line in tune_run[2].splitlines() if "Ray Tune builds each trial's algorithm" in line]
    assert len([line for line in said if f"'{env}' are made locally" in line]) == 1, said
    if trainable == "creator":
        assert run["built_made"] == "RayEnvWrapper" and all(n > 0 for n in run["built_sampled"]), run


@in_a_group
@pytest.mark.parametrize("name, env", [("dqn", "CartPole-v1"), ("sac", "Pendulum-v1")])
def test_off_policy_algorithms_train_remotely_with_the_multi_agent_form_of_their_replay_buffer(offpolicy_run, name,
                                                                                               env):
    run = scenario(offpolicy_run, name)
    assert run["env"] == env + "@velmoran" and run["sampled"] >= 100 and run["trained"] > 0, run
    assert run["buffer"] == "MultiAgentPrioritizedEpisodeReplayBuffer"
    assert run["user_buffer"] == "PrioritizedEpisodeReplayBuffer"  # the user's configuration stays as written


RESTORE_OFF_POLICY_LOCALLY = """
import json, sys, ray
from ray.rllib.algorithms.algorithm import Algorithm
ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
algo = Algorithm.from_checkpoint(sys.argv[1])
learners = algo.train().get("learners", {}).get("__all_modules__", {})
print("RESULT " + json.dumps({"env": algo.config.env, "trained": int(learners.get("num_module_steps_trained", 0))}),
      flush=True)
algo.stop()
ray.shutdown()
"""


@in_a_group
@pytest.mark.parametrize("name, env", [("dqn", "CartPole-v1"), ("sac", "Pendulum-v1")])
def test_off_policy_checkpoints_restore_and_train_in_either_mode(offpolicy_run, name, env):
    """Saved in a trainer and restored there, saved in a trainer and restored without velmoran,
    and (DQN) saved without velmoran and restored in a trainer: each trains on (RLlib's restore
    had left the learner's statistics of the other mode's module, which DQN and SAC then failed on)."""
    run = scenario(offpolicy_run, name)
    kinds = ["saved_here", "saved_without"] if name == "dqn" else ["saved_here"]
    for kind in kinds:
        assert run[kind]["env"] == env + "@velmoran" and run[kind]["trained"] > 0, (kind, run[kind])
    plain = {k: v for k, v in os.environ.items() if not k.startswith("VELMORAN_")}
    done = subprocess.run([sys.executable, "-c", RESTORE_OFF_POLICY_LOCALLY, run["path"]], env=plain,
                          capture_output=True, text=True, timeout=600)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(lines) == 1, done.stdout[-3000:] + done.stderr[-3000:]
    result = json.loads(lines[0][len("RESULT "):])
    assert result["env"] == env and result["trained"] > 0, result


RESTORE_AND_LEAVE = """
import os, sys
import velmoran
from ray.rllib.algorithms.algorithm import Algorithm
assert velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer")
algo = Algorithm.from_checkpoint(sys.argv[1])
print("RESTORED", flush=True)
# no algo.stop(), no ray.shutdown(): the script just ends
"""


@in_a_group
def test_a_trainer_that_ends_without_stopping_a_restored_algorithm_exits_cleanly(offpolicy_run):
    """DQN samples in the driver: its environment's link runs a loop thread there, which Python ends
    at finalization; nothing of velmoran touches Python objects after that, nor fails a close."""
    run = scenario(offpolicy_run, "dqn")
    service = offpolicy_run[1]
    done = subprocess.run([sys.executable, "-c", RESTORE_AND_LEAVE, run["path"]],
                          env=servicekit.child_env(service, PYTHONPATH=HERE), capture_output=True, text=True,
                          timeout=600)
    out = done.stdout + done.stderr
    assert done.returncode == 0 and "RESTORED" in done.stdout, out[-4000:]
    assert "Exception ignored" not in out and "Traceback" not in out, out[-4000:]


@in_a_group
def test_a_restart_of_velmoran_and_ray_trains_remotely_on_a_new_session(ppo_run):
    run = scenario(ppo_run, "restart")
    assert run["started"] and run["env"] == "CartPole-v1" + "@velmoran" and run["sampled"] > 0
    assert run["session"] not in {scenario(ppo_run, "ppo1")["session"], scenario(ppo_run, "ppo0")["session"]}


def test_an_agent_without_steps_in_a_sample_counts_zero_not_nan(hook):
    """RLlib reduces the per-agent step count of an agent that took no step in a sample (it
    finished, the others go on) to NaN, and PPO's sampling loop sums those counts with int()."""
    import math

    from ray.rllib.utils.metrics import NUM_AGENT_STEPS_SAMPLED
    from ray.rllib.utils.metrics.metrics_logger import MetricsLogger

    def sample(logger, agents):
        for agent in agents:
            logger.log_value((NUM_AGENT_STEPS_SAMPLED, agent), 1, reduce="sum")
        return logger.reduce()[NUM_AGENT_STEPS_SAMPLED]

    logger = MetricsLogger()
    sample(logger, ["0", "1"])
    assert math.isnan(sample(logger, ["0"])["1"])  # the cause, in RLlib itself

    runner = types.SimpleNamespace(env=types.SimpleNamespace(
        envs=[types.SimpleNamespace(unwrapped=types.SimpleNamespace(possible_agents=["0", "1"]))]))
    logger = MetricsLogger()
    sample(logger, ["0", "1"])
    logger.log_value((NUM_AGENT_STEPS_SAMPLED, "0"), 1, reduce="sum")
    hook._count_every_agent(env_runner=runner, metrics_logger=logger, samples=[])
    assert logger.reduce()[NUM_AGENT_STEPS_SAMPLED] == {"0": 1, "1": 0}


@in_a_group
def test_ray_shutdown_stops_velmoran_first_and_restores_ray(ppo_run):
    assert ppo_run[0]["shutdown"] == {"ray_running_at_velmoran_shutdown": True, "init_restored": True,
                                      "ray_stopped": True, "patched": False}


def test_an_environment_rllib_makes_locally_keeps_its_configuration(hook, installed):
    from ray.rllib.algorithms.ppo import PPOConfig

    class LocalEnv:  # not a registered id: RLlib makes it itself
        pass

    config = PPOConfig().environment(LocalEnv).env_runners(num_env_runners=1, num_envs_per_env_runner=4)
    hook.velmoran_build_algo(config, hook.VelmoranConfig(api_key="k", server_url="ws://127.0.0.1:9").encode())
    assert (config.env, config.num_env_runners, config.num_envs_per_env_runner, config.env_config) == (
        LocalEnv, 1, 4, {})
    assert not config.is_multi_agent


# --- this process as a trainer, against the simulator ------------------------------------------

@pytest.fixture(scope="module")
def trainer(service):
    """This process started as a trainer of the module's service (RLlib hooks installed)."""
    with servicekit.trainer_in_process(service):
        yield service


@pytest.mark.parametrize("settings, runners, kept", [
    ({"num_env_runners": 0}, 1, 0),  # the driver's own environment runner makes the environment
    ({"num_env_runners": 2}, 2, 2),  # it makes none when there are actors
    ({"num_env_runners": 2, "create_env_on_local_worker": True}, 3, 2),
    ({"num_env_runners": 1, "evaluation_interval": 1}, 2, 1),  # evaluation on the driver's runner
    ({"num_env_runners": 1, "evaluation_interval": 1, "evaluation_num_env_runners": 1}, 2, 1),
    ({"num_env_runners": 1, "evaluation_interval": 1, "evaluation_config": {"env": "LocalOnly"}}, 1, 1),
    # more than the trainer may have (3): fewer actors
    ({"num_env_runners": 5}, 3, 3),
    ({"num_env_runners": 3, "create_env_on_local_worker": True}, 3, 2),
    ({"num_env_runners": 2, "evaluation_num_env_runners": 2}, 3, 1),
])
def test_a_build_asks_for_one_runner_per_environment_rllib_makes(hook, trainer, settings, runners, kept):
    from ray.rllib.algorithms.ppo import PPOConfig

    from velmoran._internal.learner.trainsession import Trainer

    config = PPOConfig().environment("CartPole-v1")
    config.update_from_dict(settings)
    token = hook.VelmoranConfig(server_url=trainer.url, api_key=trainer.api_key,
                                trainer_id=Trainer.instance().trainer_id).encode()
    before = set(hook._OPEN_SESSIONS)
    hook.velmoran_build_algo(config, token)
    (session,) = set(hook._OPEN_SESSIONS) - before
    assert trainer.call(lambda: trainer.service.sessions[session].runners) == runners
    assert config.num_env_runners == kept
    assert hook._count_every_agent in config.callbacks_on_sample_end  # made multi-agent: every agent counts
    # nothing made an environment here: the trainer's release says farewell to every runner
    hook._release_session(session)
    servicekit.eventually(lambda: trainer.call(lambda: trainer.service.sessions[session].state) == "ended",
                          "the session ends once its runners are released")


class _Group:
    """An environment runner group whose one remote runner RLlib may be restarting."""

    def __init__(self, healthy, restart_during_iteration):
        self.healthy, self.restart, self.restarts = healthy, restart_during_iteration, 0

    def num_remote_env_runners(self):
        return 1

    def num_healthy_remote_env_runners(self):
        return 1 if self.healthy else 0

    def num_remote_worker_restarts(self):
        return self.restarts


class _Algorithm:
    def __init__(self, group, sampled):
        self.env_runner_group, self.sampled = group, sampled

    def train(self):
        self.env_runner_group.restarts += self.env_runner_group.restart
        return {"env_runners": {"num_env_steps_sampled": self.sampled}}

    def stop(self):
        pass


@pytest.mark.parametrize("healthy, restarted, sampled, raises", [
    (True, False, 200, False),
    (False, False, 0, False),  # a runner failed: RLlib brings it back (its own recovery, as locally)
    (False, True, 0, True),    # brought back at the iteration's start, it failed again: it always will
    (True, True, 0, False),    # brought back and healthy: it samples in the next iteration
    (True, True, 200, False),  # restarted, and sampling goes on
])
def test_an_iteration_that_sampled_nothing_as_restarted_runners_failed_again_stops_training(
        hook, healthy, restarted, sampled, raises):
    from velmoran._internal.errtaxon import RemoteException

    algo = _Algorithm(_Group(healthy, restarted), sampled)
    hook._OPEN_SESSIONS["session-fake-1"] = hook.VelmoranConfig(session_runners=1)
    try:
        hook._track_algorithm(algo, ["session-fake-1"])
        if raises:
            with pytest.raises(RemoteException) as raised:
                algo.train()
            assert "the iteration sampled nothing, as 1 of 1 environment runners failed again right after RLlib " \
                   "restarted them" in raised.value.message
        else:
            assert algo.train()["env_runners"]["num_env_steps_sampled"] == sampled
    finally:
        del hook._OPEN_SESSIONS["session-fake-1"]


# --- one Ray environment in this process, against the simulator --------------------------------

@pytest.fixture(scope="module")
def ray_env(trainer):
    """A RayEnvWrapper of two scripted sub-environments on runner 0 of a "ray" session, made in
    this process as an environment runner makes it."""
    import envkit

    from velmoran._internal.learner.rayagents import RayEnvWrapper
    from velmoran._internal.learner.trainsession import Trainer

    session, _, _ = Trainer.instance().open_session({}, num_workers=1, num_env_runners=1, framework="ray")
    env = RayEnvWrapper({"server_url": trainer.url, "api_key": trainer.api_key, "session_id": session,
                         "runner_id": 0, "num_envs": 2, "env_id": envkit.SCRIPTED_ID, "vectorized": True})
    try:
        yield env, session
    finally:
        env.close()


def test_replies_become_values_of_each_agents_space(ray_env):
    import numpy as np

    env, _ = ray_env
    assert env.agents == ["0", "1"] and env.possible_agents == env.agents and env.possible_agents is not env.agents
    obs, _ = env.reset(seed=3)
    obs, rewards, terminated, truncated, _ = env.step({"0": np.int64(0), "1": np.array(1)})
    for agent in ("0", "1"):
        assert isinstance(obs[agent], np.ndarray), (obs, env.observation_spaces)
        assert obs[agent].dtype == np.float32 and obs[agent].shape == (2,)
        assert env.observation_spaces[agent].contains(obs[agent])
        assert type(rewards[agent]) is float and rewards[agent] == 1.5
    assert (terminated["0"], terminated["1"], truncated["1"]) == (False, True, False)


def texts_of_chain(error):
    """The texts of an error and of the errors it was raised from or while handling."""
    chain = []
    while error is not None:
        chain.append(str(error))
        error = error.__cause__ or error.__context__
    return chain


def ray_env_of(service, env_id, **config):
    """A RayEnvWrapper of two sub-environments of `env_id` on runner 0 of a new "ray" session."""
    from velmoran._internal.learner.rayagents import RayEnvWrapper
    from velmoran._internal.learner.trainsession import Trainer

    session, _, _ = Trainer.instance().open_session({}, num_workers=1, num_env_runners=1, framework="ray")
    return RayEnvWrapper({"server_url": service.url, "api_key": service.api_key, "session_id": session,
                          "runner_id": 0, "num_envs": 2, "env_id": env_id, "vectorized": True, **config})


@pytest.mark.parametrize("structure", ["dict", "tuple"])
def test_structured_observations_are_what_each_agents_local_environment_returns(ray_env, service, structure):
    import envkit

    env = ray_env_of(service, envkit.STRUCTURED_IDS[structure])
    mine = envkit.StructuredEnv(structure)  # every copy of the group is reset with the same seed
    try:
        results = [(env.reset(seed=4)[0], mine.reset(seed=4)[0], {})]
        for _ in range(3):
            obs, rewards, _, _, _ = env.step({"0": 0, "1": 1})
            results.append((obs, mine.step(0)[0], rewards))
        for obs, want, rewards in results:
            for agent in ("0", "1"):
                envkit.assert_identical(obs[agent], want, f"agent {agent}")
                assert env.observation_spaces[agent].contains(obs[agent])
            assert rewards in ({}, {"0": 0.0, "1": 1.0})
    finally:
        env.close()


def test_a_flag_that_is_not_a_boolean_is_an_error_naming_the_runner_and_the_agent(ray_env, service):
    import spoilkit

    from velmoran._internal.errtaxon import RemoteException

    env = ray_env_of(service, spoilkit.SPOILABLE_ID, make_kwargs={"spoil": "terminated_text"})
    try:
        env.reset(seed=0)
        with pytest.raises(RemoteException) as raised:
            env.step({"0": 0, "1": 0})
    finally:
        env.close()
    chain = texts_of_chain(raised.value)
    assert any("step result for runner 0 does not fit: terminated['0'] is 'False' (str), but a flag is a boolean"
               in link for link in chain), chain


def test_the_relay_answers_keep_alive_pings_between_steps(ray_env, service):
    import asyncio

    env, session = ray_env
    env.reset()

    async def ping_the_worker():  # while this thread waits here, nothing of the test drives the link
        (link,) = [c for c in service.service.sessions[session].relay_conns if c.role == "worker"]
        await asyncio.wait_for(await link.ws.ping(), 10)

    service.run(ping_the_worker())
    assert env.step({"0": 0, "1": 0})[1] == {"0": 1.5, "1": 1.5}


def test_a_step_the_simulator_fails_raises_instead_of_feeding_made_up_data(ray_env):
    from velmoran._internal.errtaxon import RemoteException

    env, _ = ray_env
    env.reset()
    with pytest.raises(RemoteException) as info:
        env.step({"0": 9, "1": 0})  # action 9: the scripted environment raises
    chain = texts_of_chain(info.value)
    assert any("scripted step failure" in link for link in chain), chain


# --- every runner a trainer takes is given back ------------------------------------------------

# Seconds the service waits for a gone worker before it ends the worker's runners: far longer
# than any wait below, so that a runner freed here was freed by the trainer, not by the grace.
WORKER_GRACE = 600.0


@pytest.fixture(scope="module")
def small_simulator():
    """A service whose simulator runs at most 3 runners (one trainer's gym session and its RLlib
    session fit; nothing more), with one simulator process. Yields the service and the service's
    record of the simulator."""
    import secrets

    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0, simulator_limit=3,
                                      worker_grace=WORKER_GRACE))
    svc.start()
    try:
        with servicekit.simulator_process(svc, prelude=SIMULATOR_ENVS) as (record, _):
            yield svc, record
    finally:
        svc.close()


def active_runners(svc, record):
    return svc.call(lambda: record.conn.variables.get("active_runners"))


def trainer_once(svc, *args, **env):
    return servicekit.child_process(svc, [os.path.join(HERE, "rllibrun.py"), "once", *args], **env)


@pytest.mark.timeout(900)  # three trainers, each up to 240 s to its stop on a slow machine
def test_trainers_in_a_row_each_give_every_runner_back(small_simulator, tmp_path):
    svc, record = small_simulator
    for i in range(3):
        gate = tmp_path / f"after-stop-{i}"
        with trainer_once(svc, TEST_AFTER_STOP=str(gate)) as (proc, lines):
            servicekit.eventually(lambda: "STOPPED" in lines, "the algorithm stopped", timeout=240)
            # algo.stop() gave the RLlib session's runner back; the gym session's stays until velmoran stops
            servicekit.eventually(lambda: active_runners(svc, record) == 1, "the RLlib session's runner ended")
            gate.touch()
            assert proc.wait(300) == 0, "\n".join(lines[-60:])
        (result,) = [json.loads(line[len("RESULT "):]) for line in lines if line.startswith("RESULT ")]
        assert result["started"] and result["sampled"] >= 200, lines[-60:]
        # one runner for the one environment runner: the driver's own runner makes no environment
        assert svc.call(lambda: svc.service.sessions[result["session"]].runners) == 1
        servicekit.eventually(lambda: active_runners(svc, record) == 0, "the simulator's runners all ended")


@pytest.mark.timeout(600)
def test_ctrl_c_during_training_gives_the_runners_back(small_simulator):
    svc, record = small_simulator
    with trainer_once(svc, "forever") as (proc, lines):
        servicekit.eventually(lambda: any(line.startswith("TRAINING") for line in lines), "training under way",
                              timeout=300)
        assert active_runners(svc, record) == 2  # the gym session's runner and the RLlib session's
        proc.send_signal(signal.SIGINT)
        proc.wait(60)
    servicekit.eventually(lambda: active_runners(svc, record) == 0, "the simulator's runners all ended", timeout=60)


# --- a simulator that dies under training --------------------------------------------------------

@pytest.mark.timeout(900)  # waits: the first iteration, two more, the trainer's end
def test_training_raises_once_the_simulators_runners_are_gone(tmp_path):
    """The simulator is killed after the first iteration: the iteration in flight raises once its
    environment runner, whose runner is gone, has ended; the next one at once, each naming the cause."""
    import secrets

    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0, runner_grace=2.0,
                                      session_wait=5.0))
    svc.start()
    gate = tmp_path / "killed"
    try:
        with servicekit.child_process(svc, ["-c", SIMULATOR_ENVS + "\n" + servicekit.SIMULATOR],
                                      VELMORAN_SIMULATOR_MODULES="envkit") as (simulator, _):
            servicekit.eventually(lambda: svc.call(lambda: len(svc.service.simulators)) == 1, "the simulator's registration")
            with servicekit.child_process(svc, [os.path.join(HERE, "rllibrun.py"), "gone"],
                                          TEST_AFTER_KILL=str(gate)) as (trainer, lines):
                servicekit.eventually(lambda: "TRAINING" in lines, "the first iteration", timeout=300)
                simulator.kill()
                simulator.wait(10)
                gate.touch()
                ends = lambda: [line for line in lines if line.startswith(("RAISED ", "RETURNED"))]
                servicekit.eventually(lambda: len(ends()) == 2, "two more iterations", timeout=180)
                assert trainer.wait(120) == 0, "\n".join(lines[-60:])
        first, second = [json.loads(line[len("RAISED "):]) if line.startswith("RAISED ") else line for line in ends()]
        for raised in (first, second):
            assert raised["type"] == "RemoteException", (first, second)
            assert raised["message"].startswith("Training cannot go on: the simulator's runner 0 of this algorithm's "
                                                "session"), raised
            assert "is gone" in raised["message"] and "init_velmoran()" in raised["message"]
        # the runner grace (2 s) passes in the iteration in flight; the next fails at once
        assert first["seconds"] < 60 and second["seconds"] - first["seconds"] < 5, (first, second)
        # The environment runner whose runner is gone ends: no runner is recreated only to fail (with
        # RLlib's tracebacks). A new build fails with one error: no simulator is left.
        after = lines[lines.index("TRAINING"):]
        assert not [line for line in after if "Traceback" in line or "TypeError" in line], "\n".join(after)
        (build,) = [json.loads(line[len("BUILD "):]) for line in lines if line.startswith("BUILD ")]
        assert build["type"] == "RemoteException" and "no simulator is connected" in build["message"], build
    finally:
        svc.close()
