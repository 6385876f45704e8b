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
def child_process(svc, args, **extra_env):
    """A child process (`python *args`) that dials `svc` and imports what the tests define (this
    folder is on its path). Yields it and the list of its output lines, which fills as it
    prints; it is stopped when the block ends."""
    paths = os.pathsep.join(p for p in (TESTS, os.environ.get("PYTHONPATH", "")) if p)
    proc = subprocess.Popen([sys.executable, *args], env=child_env(svc, PYTHONPATH=paths, **extra_env),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []

    def pump():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))

    threading.Thread(target=pump, daemon=True).start()
    try:
        yield proc, lines
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


SIMULATOR = "import os, velmoran\nprint('SERVED', velmoran.init_velmoran(os.environ['TEST_API_KEY'], 'simulator'))\n"


@contextlib.contextmanager
def simulator_process(svc, prelude="", **extra_env):
    """A simulator process, `init_velmoran(key, "simulator")`, serving `svc` until the block
    ends; it may import `envkit` unless `VELMORAN_SIMULATOR_MODULES` says otherwise, and runs
    `prelude` (code, e.g. registering environments of its own) before it starts. Yields the
    service's record of it and the list of its output lines."""
    extra_env.setdefault("VELMORAN_SIMULATOR_MODULES", "envkit")
    known = set(svc.call(lambda: list(svc.service.simulators)))
    with child_process(svc, ["-c", prelude + "\n" + SIMULATOR], **extra_env) as (_, lines):
        eventually(lambda: set(svc.call(lambda: list(svc.service.simulators))) - known, "the simulator's registration")
        (new,) = set(svc.call(lambda: list(svc.service.simulators))) - known
        yield svc.call(lambda: svc.service.simulators[new]), lines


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


class LoopbackProxy:
    """A TCP proxy on loopback in front of a port: `cut()` aborts every connection through it,
    with no websocket close on either side, as a network fault would."""

    def __init__(self, target_port):
        import asyncio
        import threading

        self._asyncio = asyncio
        self.target_port = target_port
        self.connections = 0
        self._pairs = set()
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name="loopback-proxy", daemon=True)
        self._thread.start()
        self._server = self._run(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = self._server.sockets[0].getsockname()[1]

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}"

    def _run(self, coro):
        return self._asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)

    async def _serve(self, reader, writer):
        asyncio = self._asyncio
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.transport.abort()
            return
        self.connections += 1
        pair = (writer, up_writer)
        self._pairs.add(pair)

        async def pump(src, dst):
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
                dst.close()
            except (ConnectionError, OSError):
                dst.transport.abort()

        await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer), return_exceptions=True)
        self._pairs.discard(pair)

    def cut(self):
        async def _cut():
            for client, upstream in list(self._pairs):
                client.transport.abort()
                upstream.transport.abort()

        self._run(_cut())

    def close(self):
        self.cut()
        self._server.close()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)
