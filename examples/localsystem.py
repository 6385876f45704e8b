"""The local service and a simulator process on this machine, for the examples and benchmarks.

    with LocalSystem() as system:
        os.environ["VELMORAN_URL"] is now the service's address; system.api_key is its key
        ... start a trainer here ...

Leaving the block stops both processes, also on Ctrl+C: the simulator is asked to stop as
Ctrl+C would ask it, the service with SIGTERM, and either is killed when it does not end in time.
"""

from __future__ import annotations

import os
import re
import secrets
import signal
import subprocess
import sys
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
START_TIMEOUT = 60.0
STOP_TIMEOUT = 10.0

SIMULATOR = "import os, velmoran\nvelmoran.init_velmoran(os.environ.pop('VELMORAN_EXAMPLE_KEY'), 'simulator')\n"


class LocalSystem:
    def __init__(self, echo_simulator: bool = False, simulator_env: dict | None = None):
        self.api_key = secrets.token_hex(16)
        self.simulator_env = dict(simulator_env or {})  # e.g. VELMORAN_SIMULATOR_MODULES
        self.url = None
        self.echo_simulator = echo_simulator
        self._service = None
        self._simulator = None
        self._lines: list[str] = []

    # -- starting ---------------------------------------------------------------------------

    def __enter__(self):
        try:
            self._start_service()
            self._start_simulator()
        except BaseException:
            self.close()
            raise
        os.environ["VELMORAN_URL"] = self.url
        return self

    def _spawn(self, args, env):
        # A session of its own: Ctrl+C in the terminal reaches this process only, which then
        # stops the children in order.
        return subprocess.Popen(args, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)

    def _start_service(self):
        env = dict(os.environ, VELMORAN_SERVICE_API_KEYS=self.api_key, PYTHONUNBUFFERED="1")
        self._service = self._spawn([sys.executable, "-m", "localservice", "--port", "0",
                                     "--heartbeat-interval", "0"], env)
        line = self._read_until(self._service, re.compile(r"listening on (ws://\S+)"), "the local service")
        self.url = re.search(r"listening on (ws://\S+)", line).group(1)
        self._drain(self._service, echo=False)

    def _start_simulator(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORAN_")}
        env.update(self.simulator_env)
        env.update(VELMORAN_URL=self.url, VELMORAN_EXAMPLE_KEY=self.api_key, PYTHONUNBUFFERED="1")
        self._simulator = self._spawn([sys.executable, "-c", SIMULATOR], env)
        self._read_until(self._simulator, re.compile(r"is serving"), "the simulator", echo=self.echo_simulator)
        self._drain(self._simulator, echo=self.echo_simulator)

    def _read_until(self, proc, pattern, what, echo=False):
        """The first output line of `proc` that matches, within START_TIMEOUT seconds."""
        found: list[str] = []
        done = threading.Event()

        def read():
            for line in proc.stdout:
                line = line.rstrip("\n")
                self._lines.append(line)
                if echo:
                    print(line, flush=True)
                if pattern.search(line):
                    found.append(line)
                    break
            done.set()

        threading.Thread(target=read, daemon=True).start()
        if not done.wait(START_TIMEOUT) or not found:
            tail = "\n  ".join(self._lines[-10:])
            raise RuntimeError(f"{what} did not start within {START_TIMEOUT:.0f} s; its last lines:\n  {tail}")
        return found[0]

    def _drain(self, proc, echo):
        """Keeps reading the child's output so that it never blocks on a full pipe."""

        def read():
            for line in proc.stdout:
                if echo:
                    print(line.rstrip("\n"), flush=True)

        threading.Thread(target=read, daemon=True).start()

    # -- stopping ---------------------------------------------------------------------------

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Stops the simulator, then the service; each is killed when it does not end in time."""
        for proc, sig in ((self._simulator, signal.SIGINT), (self._service, signal.SIGTERM)):
            if proc is None or proc.poll() is not None:
                continue
            try:
                proc.send_signal(sig)
                proc.wait(STOP_TIMEOUT)
            except (subprocess.TimeoutExpired, KeyboardInterrupt):
                proc.kill()
                proc.wait()
        self._simulator = self._service = None


def run_trainer(body, echo_simulator: bool = False, num_workers: int = 1, num_env_runners: int = 1) -> int:
    """Starts the local service and a simulator, makes this process their trainer and runs
    `body()`; stops everything at the end, also on Ctrl+C. Returns the exit status."""
    print("starting the local service and a simulator ...", flush=True)
    try:
        with LocalSystem(echo_simulator=echo_simulator) as system:
            import velmoran  # after LocalSystem: velmoran reads VELMORAN_URL when it first loads

            try:
                if not velmoran.init_velmoran(system.api_key, "trainer", num_workers=num_workers,
                                              num_env_runners=num_env_runners):
                    return 1
                body()
            finally:
                velmoran.shutdown_velmoran()
    except KeyboardInterrupt:
        print("interrupted; everything this example started has been stopped.", flush=True)
        return 130
    return 0
