"""The start function and the framework probes, in-process and in subprocesses that start and
stop a trainer and a simulator against the local service on loopback.

The trainer and simulator wiring that init_velmoran reaches by name (trainer session, gym
hooks, simulator session) is stood in for, where a test needs it, by small modules put into
sys.modules under the real names; without them the start fails with a line naming the piece.
"""

import functools
import importlib.util
import inspect
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmoran
from servicekit import child_env, eventually, simulator_process
from velmoran._internal import bootstart, linkretry, stopmgr
from velmoran._internal.nodecore import RemoteNode

DEADLINE = 30.0
ANSI = re.compile(r"\x1b\[[0-9;]*m")

STAND_INS = '''
import sys, types
from velmoran._internal.nodecore import RemoteNode

def _module(name, **attrs):
    module = types.ModuleType(name)
    module.__dict__.update(attrs)
    sys.modules[name] = module

class Trainer:
    _instance = None
    @classmethod
    def instance(cls, api_key=None):
        if cls._instance is None:
            cls._instance = cls()
            cls._instance.trainer_id = RemoteNode.instance().trainer_id
            print(f"TRAINER {cls._instance.trainer_id}", flush=True)
        return cls._instance

def apply_velmoran_gym(ws_url, api_key, trainer_id, num_workers, num_env_runners):
    print(f"GYM {ws_url == RemoteNode.instance().ws_url} {trainer_id} {num_workers} {num_env_runners}", flush=True)

def detach_velmoran_gym():
    print("GYM DETACHED", flush=True)

def apply_velmoran_rllib(ws_url, api_key, trainer_id):  # reached when Ray is installed
    print("RLLIB", flush=True)

def detach_velmoran_rllib():
    pass

class Simulator:
    _instance = None
    @classmethod
    def instance(cls, api_key=None):
        cls._instance = cls._instance or cls()
        print(f"SIMULATOR {RemoteNode.instance().simulator_id}", flush=True)
        return cls._instance

_module("velmoran._internal.learner.trainsession", Trainer=Trainer)
_module("velmoran._internal.learner.gymhook", apply_velmoran_gym=apply_velmoran_gym,
        detach_velmoran_gym=detach_velmoran_gym)
_module("velmoran._internal.environment.simsession", Simulator=Simulator)
_module("velmoran._internal.learner.rllibhook", apply_velmoran_rllib=apply_velmoran_rllib,
        detach_velmoran_rllib=detach_velmoran_rllib)
'''


def script(body, stand_ins=True):
    head = STAND_INS if stand_ins else ""
    return head + "\nimport os, velmoran\nKEY = os.environ['TEST_API_KEY']\n" + textwrap.dedent(body)




def run_child(svc, body, stand_ins=True):
    done = subprocess.run([sys.executable, "-c", script(body, stand_ins)], env=child_env(svc),
                          capture_output=True, text=True, timeout=120)
    return done.returncode, ANSI.sub("", done.stdout), done.stderr


def service_state(svc, fn):
    return svc.call(lambda: fn(svc.service))




def no_connections(svc, role):
    return lambda: not service_state(svc, lambda s: s.connections(role))


# --- module surface -----------------------------------------------------------------------------

def test_probes_record_whether_the_frameworks_import():
    assert bootstart._SB3_AVAILABLE is (importlib.util.find_spec("stable_baselines3") is not None)
    ray = importlib.util.find_spec("ray") is not None
    assert bootstart._RAY_AVAILABLE is (ray and importlib.util.find_spec("ray.rllib") is not None)


def test_the_package_exposes_start_and_stop():
    assert velmoran.init_velmoran is bootstart.init_velmoran
    for name in ("shutdown_velmoran", "ensure_shutdown_manager", "get_shutdown_manager",
                 "lock_shutdown_manager", "unlock_shutdown_manager"):
        assert getattr(velmoran, name) is getattr(stopmgr, name)
    assert bootstart.__all__ == ["init_velmoran"]
    assert str(inspect.signature(bootstart.init_velmoran)) == "(api_key, role, *, num_workers=1, num_env_runners=1)"
    with pytest.raises(AttributeError):
        velmoran.no_such_name


# --- in-process starts ----------------------------------------------------------------------------

@pytest.fixture
def fresh_start(local_service, monkeypatch):
    """A process that has not started velmoran, pointed at the local service."""
    monkeypatch.setattr(RemoteNode, "WS", local_service.url)
    monkeypatch.setattr(bootstart, "_initialized", False)
    monkeypatch.setattr(linkretry, "ConnectionPolicy",
                        functools.partial(linkretry.ConnectionPolicy, base_delay=0.01, max_delay=0.01))
    yield local_service
    node = RemoteNode._instance
    if node is not None:
        node.shutdown(hook=False)
    RemoteNode._instance = None
    stopmgr._mgr = None
    stopmgr.ShutdownManager._instance = None


@pytest.fixture
def stand_ins(monkeypatch):
    """The trainer and simulator wiring stood in for, in this process."""
    for name in ("velmoran._internal.learner.trainsession", "velmoran._internal.learner.gymhook",
                 "velmoran._internal.environment.simsession", "velmoran._internal.learner.rllibhook"):
        monkeypatch.setitem(sys.modules, name, None)  # restored (removed) after the test
    exec(STAND_INS, {})


@pytest.mark.parametrize("role, line", [
    ("trainer", "Trainer"),
    ("simulator", "Simulator"),
    ("observer", None),
])
def test_no_api_key(fresh_start, capsys, role, line):
    assert bootstart.init_velmoran(None, role) is False
    out = capsys.readouterr().out
    if line is None:
        assert out == ""
    else:
        assert line in out
    assert RemoteNode._instance is None and not bootstart._initialized
    assert service_state(fresh_start, lambda s: s.conns) == set()


def test_a_failed_start_is_not_a_success_later(fresh_start, capsys):
    fresh_start.stop()
    assert bootstart.init_velmoran(fresh_start.api_key, "observer") is False
    assert "[velmoran]" in capsys.readouterr().out
    assert not bootstart._initialized and RemoteNode._instance is None
    # The next call tries again instead of answering True.
    fresh_start.start()
    assert bootstart.init_velmoran(fresh_start.api_key, "observer") is False  # the node alone: False
    assert bootstart._initialized and RemoteNode._instance is not None
    assert bootstart.init_velmoran(fresh_start.api_key, "observer") is True
    eventually(lambda: [r["level"] for r in service_state(fresh_start, lambda s: s.reports)] == ["node_started"],
               "the observer's report")


@pytest.mark.parametrize("key, role, counts, said", [
    (None, "Trainer", {}, "unknown role 'Trainer'; use \"trainer\", \"simulator\" or \"observer\""),
    (None, "", {}, "unknown role ''; use"),
    ("key\r\n", "trainer", {}, "Invalid API key"),
    ("k\tey", "observer", {}, "Invalid API key"),
    (None, "trainer", {"num_env_runners": "2"}, "num_env_runners must be a whole number, not '2' (str)"),
    (None, "trainer", {"num_workers": 1.0}, "num_workers must be a whole number, not 1.0 (float)"),
    (None, "trainer", {"num_env_runners": -1}, "num_env_runners is -1; it must be at least 1"),
])
def test_arguments_that_cannot_work_are_refused_at_once_and_start_nothing(fresh_start, capsys, key, role, counts,
                                                                          said):
    start = time.monotonic()
    assert bootstart.init_velmoran(key or fresh_start.api_key, role, **counts) is False
    out = capsys.readouterr().out
    assert said in out and out.count("\n") == 1, out
    assert "has shut down" not in out and time.monotonic() - start < 2
    assert RemoteNode._instance is None and not bootstart._initialized
    assert service_state(fresh_start, lambda s: s.conns) == set()


def test_a_missing_piece_of_the_trainer_is_a_clear_failure(fresh_start, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "velmoran._internal.learner.trainsession", None)
    assert bootstart.init_velmoran(fresh_start.api_key, "trainer") is False
    out = capsys.readouterr().out
    assert "velmoran._internal.learner.trainsession" in out
    [report] = service_state(fresh_start, lambda s: s.reports)
    assert report["level"] == "trainer_startup_failed" and report["category"] == "startup"
    assert RemoteNode._instance is None and not bootstart._initialized
    eventually(no_connections(fresh_start, "trainer"), "the node is gone")


def test_two_threads_start_once(fresh_start, stand_ins, capsys):
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        bootstart.init_velmoran(fresh_start.api_key, "trainer", num_workers=2, num_env_runners=3)))
        for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
    assert results == [True, True]
    out = capsys.readouterr().out
    assert out.count("TRAINER trainer-") == 1
    assert re.search(r"GYM True trainer-\w+ 2 3", out)
    assert service_state(fresh_start, lambda s: s.registrations["trainer"]) == 1
    # Later calls answer at once and do nothing.
    assert bootstart.init_velmoran(fresh_start.api_key, "simulator") is True
    out = capsys.readouterr().out
    assert "TRAINER" not in out and "GYM" not in out and "SIMULATOR" not in out
    assert service_state(fresh_start, lambda s: s.registrations["simulator"]) == 0


# --- trainers and simulators in their own processes ---------------------------------------------------

def test_trainer_process_starts_and_stops(local_service):
    rc, out, err = run_child(local_service, """
        import threading
        status_seen = threading.Event()

        class Watch:  # the service's status line arrives on the node's thread, in its own time
            def __init__(self, out):
                self._out = out
            def write(self, text):
                if "sessions allowed" in text:
                    status_seen.set()
                return self._out.write(text)
            def __getattr__(self, name):
                return getattr(self._out, name)

        sys.stdout = Watch(sys.stdout)
        print(f"RESULT {velmoran.init_velmoran(KEY, 'trainer', num_workers=2, num_env_runners=4)}", flush=True)
        print(f"AGAIN {velmoran.init_velmoran(KEY, 'trainer')}", flush=True)
        status_seen.wait(30)
        velmoran.shutdown_velmoran()
        print("DONE", flush=True)
    """)
    assert rc == 0, err
    # Lines of the test's prints and the node's thread may interleave: search, do not split.
    assert "RESULT True" in out and "AGAIN True" in out
    trainer_id = re.search(r"TRAINER (trainer-[0-9a-f]{12})", out).group(1)
    assert f"GYM True {trainer_id} 2 4" in out
    assert out.index("GYM DETACHED") < out.index("velmoran has shut down.") < out.index("DONE")
    assert "sessions allowed" in out  # the service's status line
    assert service_state(local_service, lambda s: s.registrations["trainer"]) == 1
    eventually(no_connections(local_service, "trainer"), "the trainer's connection closes")


def test_a_trainer_process_without_a_simulator_fails_at_its_gym_session(local_service):
    local_service.config.session_wait = 4.0  # the service gives up on finding a simulator soon
    rc, out, err = run_child(local_service, """
        print(f"RESULT {velmoran.init_velmoran(KEY, 'trainer')}", flush=True)
    """, stand_ins=False)
    assert rc == 0, err
    assert "RESULT False" in out
    # One line while it waits, then the failure in the error line's form, naming the cause.
    assert out.count("waiting for a simulator to take the session") == 1
    [line] = re.findall(r"\[velmoran\] [^\n]*", out)
    assert line.startswith("[velmoran] Trainer session failed to open: ")
    assert "no simulator is connected to the service" in line and "Start a simulator" in line
    assert "Traceback" not in err
    eventually(no_connections(local_service, "trainer"), "the trainer's connection closes")


def test_a_restart_after_shutdown_starts_again_for_real(local_service):
    with simulator_process(local_service):
        rc, out, err = run_child(local_service, """
            import gymnasium as gym
            from velmoran._internal.learner.gymproxy import GymEnvWrapper
            print(f"FIRST {velmoran.init_velmoran(KEY, 'trainer')}", flush=True)
            velmoran.shutdown_velmoran()
            print(f"STOPPED {type(gym.make('CartPole-v1').unwrapped).__name__}", flush=True)
            print(f"AGAIN {velmoran.init_velmoran(KEY, 'trainer')}", flush=True)
            env = gym.make("CartPole-v1")
            print(f"REMOTE {isinstance(env, GymEnvWrapper)} {env.reset(seed=0)[0].shape}", flush=True)
            print(f"SAME {velmoran.init_velmoran(KEY, 'trainer')}", flush=True)
            print(f"OTHER {velmoran.init_velmoran('a-second-key', 'simulator', num_workers=3)}", flush=True)
        """, stand_ins=False)
    assert rc == 0, err
    for expected in ("FIRST True", "STOPPED CartPoleEnv", "AGAIN True", "REMOTE True (4,)", "SAME True",
                     "OTHER True"):
        assert expected in out
    assert service_state(local_service, lambda s: (s.registrations["trainer"], len(s.sessions))) == (2, 2)
    # The same settings again say nothing; other settings, one line that the first ones stay.
    [line] = [line for line in out.splitlines() if "already started" in line]
    assert "role 'simulator' instead of 'trainer'" in line and "num_workers=3 instead of 1" in line
    assert "another API key" in line and "a-second-key" not in out and local_service.api_key not in out
    assert "Traceback" not in err


@pytest.mark.parametrize("stop_by", ["service", "interrupt"])
def test_simulator_process_serves_until_stopped(local_service, stop_by):
    # A child inherits an ignored SIGINT from a suite started in the background (`cmd &` in a
    # script): it takes Ctrl+C as a simulator started from a terminal does.
    child = subprocess.Popen(
        [sys.executable, "-c", script("""
            import signal
            signal.signal(signal.SIGINT, signal.default_int_handler)
            print(f"RESULT {velmoran.init_velmoran(KEY, 'simulator')}", flush=True)
        """)],
        env=child_env(local_service), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in child.stdout:
            lines.append(ANSI.sub("", line.rstrip("\n")))
            if "is serving" in line:
                break
        assert any("SIMULATOR simulator-" in line for line in lines), lines  # lines of two threads may run together
        assert "velmoran Simulator is serving; stop it with Ctrl+C." in lines[-1]
        if stop_by == "service":
            for conn in service_state(local_service, lambda s: s.connections("simulator")):
                local_service.run(conn.ws.close())
        else:
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    out = ANSI.sub("", out)
    assert child.returncode == 0, err
    assert "RESULT True" in out
    if stop_by == "service":
        assert "The service closed the control connection; this simulator no longer receives" in out
    assert "Traceback" not in err
    eventually(no_connections(local_service, "simulator"), "the simulator's connection closes")


def test_start_against_a_stopped_service_fails_with_false(local_service):
    local_service.stop()
    rc, out, err = run_child(local_service, """
        print(f"RESULT {velmoran.init_velmoran(KEY, 'trainer')}", flush=True)
    """)
    assert rc == 0, err
    assert "RESULT False" in out
    [line] = re.findall(r"\[velmoran\] [^\n]*", out)
    assert "Service unreachable" in line and "127.0.0.1" in line
    assert "Traceback" not in err


@pytest.mark.parametrize("role", ["simulator", "trainer"])
def test_a_refused_service_url_refuses_the_start(local_service, role):
    body = f"print(f\"RESULT {{velmoran.init_velmoran(KEY, '{role}')}}\", flush=True)"
    done = subprocess.run([sys.executable, "-c", script(body, stand_ins=False)], capture_output=True, text=True,
                          timeout=120, env=child_env(local_service, VELMORAN_URL="ws://example.com/ws"))
    out = ANSI.sub("", done.stdout)
    assert done.returncode == 0, done.stderr
    assert "RESULT False" in out
    [line] = re.findall(r"\[velmoran\] [^\n]*", out)
    assert "VELMORAN_URL is refused" in line and "Service unreachable" not in out  # nothing was dialled
    assert "Traceback" not in done.stderr


def test_process_exits_promptly_without_an_explicit_shutdown(local_service):
    rc, out, err = run_child(local_service, """
        print(f"RESULT {velmoran.init_velmoran(KEY, 'observer')}", flush=True)
        import threading
        print(f"THREADS {sorted(t.name for t in threading.enumerate())}", flush=True)
    """)
    assert rc == 0, err
    assert "RESULT False" in out and "velmoran-node" in out
    assert "Traceback" not in err
    eventually(no_connections(local_service, "observer"), "the connection closes at exit")
