"""Small waits and settings shared by the tests that run velmoran against the local service."""

import contextlib
import os
import subprocess
import sys
import threading
import time

DEADLINE = 30.0
TESTS = os.path.dirname(os.path.abspath(__file__))


def eventually(predicate, what, timeout=DEADLINE):
    """Waits (generously) for something that happens on another thread, process or the service."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"never happened: {what}")


def reports_of(svc, count=1, timeout=5.0):
    """The reports the service has received, once `count` of them have arrived (bounded)."""
    end = time.monotonic() + timeout
    while len(svc.service.reports) < count and time.monotonic() < end:
        time.sleep(0.01)
    return svc.call(lambda: list(svc.service.reports))


def child_env(svc, **extra):
    """The environment of a child process that dials `svc`: its URL and key, unbuffered output;
    `extra` adds or replaces variables."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORAN_")}
    env.update(VELMORAN_URL=svc.url, TEST_API_KEY=svc.api_key, PYTHONUNBUFFERED="1")
    env.update(extra)
    return env


@contextlib.contextmanager
def simulator_process(svc, **extra_env):
    """A simulator process, `init_velmoran(key, "simulator")`, serving `svc` until the block
    ends. It imports what the tests define (this folder is on its path) and may import `envkit`.
    Yields the list of its output lines, which fills as it prints."""
    code = "import os, velmoran\nprint('SERVED', velmoran.init_velmoran(os.environ['TEST_API_KEY'], 'simulator'))\n"
    extra_env.setdefault("VELMORAN_SIMULATOR_MODULES", "envkit")
    env = child_env(svc, PYTHONPATH=TESTS, **extra_env)
    known = set(svc.call(lambda: list(svc.service.simulators)))
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    lines = []

    def pump():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))

    threading.Thread(target=pump, daemon=True).start()
    try:
        eventually(lambda: set(svc.call(lambda: list(svc.service.simulators))) - known, "the simulator's registration")
        yield lines
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@contextlib.contextmanager
def trainer_in_process(svc, num_workers=1, num_env_runners=1):
    """This process as a trainer of `svc`, started with `init_velmoran(key, "trainer", ...)`;
    when the block ends the package is shut down and its singletons forgotten, so that later
    tests start from a process that never started velmoran."""
    import pytest

    from velmoran._internal import bootstart, stopmgr
    from velmoran._internal.learner import trainsession
    from velmoran._internal.nodecore import RemoteNode

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(RemoteNode, "WS", svc.url)
        mp.setattr(bootstart, "_initialized", False)
        try:
            assert bootstart.init_velmoran(svc.api_key, "trainer", num_workers=num_workers,
                                           num_env_runners=num_env_runners)
            yield
        finally:
            stopmgr.shutdown_velmoran()
            node = RemoteNode._instance
            if node is not None:
                node.shutdown(hook=False)
            RemoteNode._instance = None
            trainsession.Trainer._instance = None
            stopmgr._mgr = None
            stopmgr.ShutdownManager._instance = None
