"""The gymnasium hooks: `make`, `make_vec` and `register` behind remote environments, the
fallbacks to gymnasium's own functions, and the removal of the hooks. This process is a trainer
of the local service with a real simulator process, which may import `envkit` (and nothing
else of the tests); one test runs a whole trainer program in a process of its own."""

import atexit
import functools
import os
import re
import subprocess
import sys
import textwrap

import gymnasium as gym
import numpy as np
import pytest

import envkit
from servicekit import DEADLINE, TESTS, child_env, eventually, simulator_process, trainer_in_process
from velmoran._internal.learner import gymhook
from velmoran._internal.learner.gymproxy import GymEnvWrapper, GymVectorEnvWrapper
from velmoran._internal.nodecore import RemoteNode

ANSI = re.compile(r"\x1b\[[0-9;]*m")


class LocalOnlyEnv(gym.Env):
    """Importable here, but not by the simulator, which may import `envkit` only."""

    def __init__(self, size=3):
        self.observation_space = gym.spaces.Box(0, 1, (size,), np.float32)
        self.action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(self.observation_space.shape, np.float32), {}

    def step(self, action):
        return np.zeros(self.observation_space.shape, np.float32), 0.0, False, False, {}


@pytest.fixture(scope="module")
def service(module_service):
    return module_service


@pytest.fixture(scope="module")
def trainer(service):
    with simulator_process(service), trainer_in_process(service, num_workers=1, num_env_runners=1):
        yield service


def printed(capsys):
    return [ANSI.sub("", line) for line in capsys.readouterr().out.splitlines()]


def test_a_registration_reaches_the_simulator_with_its_kwargs_and_time_limit(trainer):
    gym.register("VmScaled-v0", entry_point=envkit.ScriptedEnv, kwargs={"scale": 3.0}, max_episode_steps=3)
    assert gymhook._global_velmoran_registry["VmScaled-v0"] == "envkit:ScriptedEnv"

    env = gym.make("VmScaled-v0")
    assert isinstance(env, GymEnvWrapper)
    obs, info = env.reset(seed=4)
    assert obs.tolist() == [3.0, 0.0] and info == {"seed": 4}
    flags = [env.step(0)[3] for _ in range(3)]
    assert flags == [False, False, True]  # the registration's time limit, applied on the simulator

    env = gym.make("VmScaled-v0", max_episode_steps=5, scale=2.0)  # the caller's arguments win
    assert env.reset()[0].tolist() == [2.0, 0.0]
    assert [env.step(0)[3] for _ in range(5)] == [False] * 4 + [True]

    vec = gym.make_vec("VmScaled-v0", num_envs=2)
    obs, _ = vec.reset(seed=0)
    assert obs.tolist() == [[3.0, 0.0], [3.0, 0.0]]
    assert [vec.step(np.zeros(2, np.int64))[3].tolist() for _ in range(3)][-1] == [True, True]

    tagged = gym.make(id="VmScaled-v0" + gymhook.RLLIB_ENV_TAG)  # the RLlib hooks' tag is taken off
    assert isinstance(tagged, GymEnvWrapper) and tagged.reset()[0].tolist() == [3.0, 0.0]

    gym.register("VmScaled-v1", entry_point="envkit:ScriptedEnv")  # a text entry point is kept as it is
    assert gymhook._global_velmoran_registry["VmScaled-v1"] == "envkit:ScriptedEnv"
    assert gym.make("VmScaled-v1", scale=5.0).reset()[0].tolist() == [5.0, 0.0]


def test_make_vec_of_an_id_registered_here_reaches_a_simulator_that_never_saw_it(trainer, capsys):
    gym.register("VmVecFirst-v0", entry_point=envkit.ScriptedEnv, kwargs={"scale": 4.0})
    vec = gym.make_vec("VmVecFirst-v0", num_envs=2)  # no make of this id ran on the simulator before
    assert isinstance(vec, GymVectorEnvWrapper)
    assert vec.reset(seed=0)[0].tolist() == [[4.0, 0.0], [4.0, 0.0]]
    assert printed(capsys) == []  # no fallback to gymnasium's own make_vec


@pytest.mark.parametrize("factory, args", [("make", ()), ("make_vec", (2,))])
def test_a_mistyped_id_falls_back_to_gymnasium_with_one_line(trainer, capsys, factory, args):
    before = len(trainer.service.reports)
    with pytest.raises(gym.error.Error) as raised:  # gymnasium's own answer to the mistyped id
        getattr(gym, factory)("CartPol-v1", *args)
    assert "CartPole" in str(raised.value)  # gymnasium's suggestion
    assert raised.value.__context__ is None  # alone: the line below names the remote cause
    lines = printed(capsys)
    assert len(lines) == 1 and "'CartPol-v1'" in lines[0] and f"gymnasium's own {factory}" in lines[0]
    assert lines[0].count("NameNotFound") == 1
    eventually(lambda: any(r["category"] == "remote_make_failed" and "CartPol-v1" in r["message"]
                           for r in trainer.service.reports[before:]), "the fallback's report")


def test_a_registered_environment_the_simulator_refuses_is_made_locally(trainer, capsys):
    gym.register("VmLocalOnly-v0", entry_point=LocalOnlyEnv, kwargs={"size": 5})
    assert gymhook._global_velmoran_registry["VmLocalOnly-v0"] == f"{__name__}:LocalOnlyEnv"
    env = gym.make("VmLocalOnly-v0")
    assert isinstance(env.unwrapped, LocalOnlyEnv) and env.observation_space.shape == (5,)
    lines = printed(capsys)
    assert len(lines) == 1 and "VELMORAN_SIMULATOR_MODULES" in lines[0]
    vec = gym.make_vec("VmLocalOnly-v0", num_envs=2, vectorization_mode="sync")
    assert isinstance(vec.envs[0].unwrapped, LocalOnlyEnv)


@pytest.mark.parametrize("case, line", [
    ("spec", None),            # an id that is not a text
    ("lambda", "cannot be imported"),
    ("partial", "cannot be imported"),
    ("rllib", None),           # RLlib's own registrations stay quiet
    ("rllib_module", None),    # and so do those RLlib's modules make when imported (Tune imports them all)
    ("kwargs", "cannot be sent"),
    ("wrappers", "cannot be sent"),
])
def test_what_cannot_be_sent_goes_straight_to_gymnasium(trainer, capsys, case, line):
    if case == "spec":
        env = gym.make(gym.spec("CartPole-v1"))
    elif case in ("lambda", "partial", "rllib"):
        entry = {"lambda": lambda: LocalOnlyEnv(2), "partial": functools.partial(LocalOnlyEnv, 2),
                 "rllib": lambda: LocalOnlyEnv(2)}[case]
        env_id = {"lambda": "VmLambda-v0", "partial": "VmPartial-v0", "rllib": "rllib-single-agent-env-v0"}[case]
        gym.register(env_id, entry_point=entry)
        assert env_id not in gymhook._global_velmoran_registry
        env = gym.make(env_id)
        assert isinstance(env.unwrapped, LocalOnlyEnv)
    elif case == "rllib_module":
        gym.register("VmRllibModule-v0", entry_point="ray.rllib.examples.envs.classes.cartpole_sparse_rewards:"
                                                     "CartPoleSparseRewards")
        env = gym.make("VmRllibModule-v0")
        assert type(env.unwrapped).__name__ == "CartPoleSparseRewards"
    elif case == "kwargs":
        env = gym.make("CartPole-v1", render_mode=None, sutton_barto_reward=object())
    else:
        env = gym.make_vec("CartPole-v1", num_envs=2, vectorization_mode="sync",
                           wrappers=[gym.wrappers.RecordEpisodeStatistics])
    assert not isinstance(env.unwrapped, GymEnvWrapper)
    lines = printed(capsys)
    if line is None:
        assert lines == []
    else:
        assert len(lines) == 1 and line in lines[0]


def test_detach_gives_gymnasium_its_functions_back_and_apply_installs_again(trainer, capsys):
    originals = (gymhook._ORIGINAL_GYM_MAKE, gymhook._ORIGINAL_GYM_MAKE_VEC, gymhook._ORIGINAL_GYM_REGISTER)
    node = RemoteNode.instance()
    gymhook.apply_velmoran_gym(node.ws_url, trainer.api_key, node.trainer_id, num_workers=1, num_env_runners=1)
    assert printed(capsys) == ["velmoran: the gymnasium hooks are already installed."]

    old_pool = gymhook._global_gateway_pool
    gymhook.detach_velmoran_gym()
    assert (gym.make, gym.make_vec, gym.register) == originals
    assert gymhook._global_velmoran_registry == {} and gymhook._global_gateway_pool is None
    assert len(printed(capsys)) == 1
    gymhook.detach_velmoran_gym()
    assert printed(capsys) == []
    assert not isinstance(gym.make("CartPole-v1").unwrapped, GymEnvWrapper)
    old_pool.shutdown()

    gymhook.apply_velmoran_gym(node.ws_url, trainer.api_key, node.trainer_id, num_workers=1, num_env_runners=1)
    assert gymhook._IS_GYM_PATCHED and gymhook._global_gateway_pool is not old_pool
    env = gym.make("CartPole-v1")
    assert isinstance(env, GymEnvWrapper) and env.reset(seed=0)[0].shape == (4,)


TRAINER_PROGRAM = textwrap.dedent('''
    import os
    import gymnasium as gym
    import numpy as np
    import envkit
    import velmoran

    assert velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer", num_workers=1, num_env_runners=2)
    gym.register("VmChild-v0", entry_point=envkit.ScriptedEnv, kwargs={"scale": 2.0}, max_episode_steps=2)
    env = gym.make("VmChild-v0")
    print("OBS", env.reset(seed=1)[0].tolist(), [env.step(0)[3] for _ in range(2)], flush=True)
    vec = gym.make_vec("CartPole-v1", num_envs=3)
    obs, _ = vec.reset(seed=0)
    print("VEC", type(env).__name__, type(vec).__name__, obs.shape, vec.step(np.ones(3, np.int64))[1].tolist(),
          flush=True)
    env.close()
    # No shutdown here: the exit hooks stop the package.
''')


REGISTERED_FIRST = textwrap.dedent('''
    import os
    import gymnasium as gym
    import numpy as np
    import envkit
    import velmoran
    from velmoran._internal.learner.gymproxy import GymEnvWrapper, GymVectorEnvWrapper

    # Registered before the start, as `import my_envs` first does.
    gym.register("VmEarly-v0", entry_point="envkit:ScriptedEnv", kwargs={"scale": 6.0}, max_episode_steps=2)
    gym.register("VmEarlyClass-v0", entry_point=envkit.ScriptedEnv, kwargs={"scale": 7.0})
    gym.register("VmEarlyLambda-v0", entry_point=lambda: envkit.ScriptedEnv(8.0))
    assert velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer", num_workers=1, num_env_runners=1)
    env = gym.make("VmEarly-v0")
    print("ONE", isinstance(env.unwrapped, GymEnvWrapper), env.reset(seed=0)[0].tolist(),
          [bool(env.step(0)[3]) for _ in range(2)], flush=True)
    vec = gym.make_vec("VmEarlyClass-v0", num_envs=2)
    print("VEC", isinstance(vec, GymVectorEnvWrapper), vec.reset(seed=0)[0].tolist(), flush=True)
    for _ in range(2):
        local = gym.make("VmEarlyLambda-v0")
    print("LOCAL", isinstance(local.unwrapped, GymEnvWrapper), local.reset()[0].tolist(), flush=True)
''')


def test_ids_registered_before_the_start_travel_like_ids_registered_after(trainer):
    done = subprocess.run([sys.executable, "-c", REGISTERED_FIRST], env=child_env(trainer, PYTHONPATH=TESTS),
                          capture_output=True, text=True, timeout=3 * DEADLINE)
    out = ANSI.sub("", done.stdout)
    assert done.returncode == 0, out + done.stderr
    assert "ONE True [6.0, 0.0] [False, True]" in out and "VEC True [[7.0, 0.0], [7.0, 0.0]]" in out, out
    assert "LOCAL False [8.0, 0.0]" in out and "could not make" not in out, out
    assert out.count("'VmEarlyLambda-v0' is made locally: its entry point") == 1, out


def test_a_forked_child_makes_its_environments_locally_and_leaves_the_trainer_be(trainer, capfd):
    remote = gym.make("CartPole-v1")
    remote.reset(seed=2)
    mine = gymhook._ORIGINAL_GYM_MAKE("CartPole-v1")
    mine.reset(seed=2)
    # gymnasium forks its workers on Linux; their gym.make is gymnasium's own, with one line each
    venv = gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2, context="fork")
    try:
        obs, _ = venv.reset(seed=0)
        assert obs.shape == (2, 4) and venv.step(np.array([0, 1]))[0].shape == (2, 4)
    finally:
        venv.close()
    lines = [line for line in ANSI.sub("", capfd.readouterr().out).splitlines() if "forked from the trainer" in line]
    assert len(lines) == 2 and "'CartPole-v1' is made locally" in lines[0] and "gym.make_vec" in lines[0], lines

    # A child that uses a proxy of the parent is refused, and its ordinary exit (exit hooks
    # included) sends nothing on the parent's connections.
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            remote.step(0)
        except Exception as exc:  # noqa: BLE001
            code = 0 if "belongs to the trainer process" in str(exc) else 2
        remote.close()
        atexit._run_exitfuncs()  # what an ordinary exit runs
        os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    for action in (0, 1, 1, 0):
        np.testing.assert_array_equal(remote.step(action)[0], mine.step(action)[0])
    remote.close()


@pytest.mark.parametrize("context", ["spawn", "forkserver"])
def test_the_patched_factories_pickle_and_a_spawned_child_makes_its_environments_locally(trainer, capfd, context):
    import pickle

    for factory in (gym.make, gym.make_vec):
        assert pickle.loads(pickle.dumps(factory)) is factory  # by reference, in this process
    # gymnasium's own pattern for spawned workers: the child imports velmoran but does not run it
    venv = gym.vector.AsyncVectorEnv([functools.partial(gym.make, "CartPole-v1")] * 2, context=context)
    try:
        obs, _ = venv.reset(seed=0)
        assert obs.shape == (2, 4) and venv.step(np.array([0, 1]))[0].shape == (2, 4)
    finally:
        venv.close()
    out = ANSI.sub("", capfd.readouterr().out)
    lines = [line for line in out.splitlines() if "does not run in this process" in line]
    assert out.count("does not run in this process") == 2, out  # one line from each child
    assert len(lines) == 2 and "'CartPole-v1' is made locally" in lines[0] and "gym.make_vec" in lines[0], lines


def readme_example(after):
    """The first Python example of the README after the given text."""
    with open(os.path.join(os.path.dirname(TESTS), "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("```python\n", text.index(after)) + len("```python\n")
    return text[start:text.index("```", start)]


def test_the_readme_gymnasium_example_exits_without_an_error_line(service):
    program = readme_example("where `my_training.py` starts velmoran as a trainer")
    assert '"my-test-key"' in program
    program = "import os\n" + program.replace('"my-test-key"', 'os.environ["TEST_API_KEY"]')
    with simulator_process(service):
        done = subprocess.run([sys.executable, "-c", program], env=child_env(service), capture_output=True,
                              text=True, timeout=3 * DEADLINE)
    out = ANSI.sub("", done.stdout + done.stderr)
    assert done.returncode == 0, out
    assert "velmoran has shut down." in out  # the exit hooks ran the shutdown
    assert "[velmoran]" not in out and "Exception ignored" not in out and "Traceback" not in out, out


def test_a_trainer_program_runs_gymnasium_code_remotely_and_exits_cleanly(service):
    workers = len(service.service.connections("worker"))  # this process's own, when its trainer runs
    with simulator_process(service):
        done = subprocess.run([sys.executable, "-c", TRAINER_PROGRAM], env=child_env(service, PYTHONPATH=TESTS),
                              capture_output=True, text=True, timeout=3 * DEADLINE)
        out = ANSI.sub("", done.stdout)
        assert done.returncode == 0, out + done.stderr
        assert "OBS [2.0, 0.0] [False, True]" in out
        assert "VEC GymEnvWrapper GymVectorEnvWrapper (3, 4) [1.0, 1.0, 1.0]" in out
        assert "velmoran has shut down." in out
        eventually(lambda: len(service.service.connections("worker")) == workers, "the gym workers' links to close")
