"""The service on an event loop of its own thread: for tests that stop and restart it."""

from __future__ import annotations

import asyncio
import threading

from .loops import new_event_loop
from .service import Service, ServiceConfig


class ServiceThread:
    """Runs a `Service` on its own loop and thread; `stop()` and `start()` keep its port.

    `url` and `api_key` are what a client dials with; `call` and `run` reach the service's
    state on its loop from the test's thread.
    """

    def __init__(self, config: ServiceConfig, host: str = "127.0.0.1", port: int = 0):
        self.config = config
        self.host = host
        self.port = port
        self.loop = new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name="localservice", daemon=True)
        self._thread.start()
        self.service = self.run(self._make())
        self.running = False

    async def _make(self):
        return Service(self.config)

    def __repr__(self):
        return f"<ServiceThread {self.url}>"

    @property
    def api_key(self) -> str:
        return self.config.api_keys[0]

    @property
    def url(self) -> str:
        return f"ws://{self.host}:{self.port}"

    def run(self, coro, timeout: float = 30.0):
        """Runs a coroutine on the service's loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def call(self, fn, *args, timeout: float = 30.0):
        """Calls a plain function on the service's loop and returns its result."""

        async def _call():
            return fn(*args)

        return self.run(_call(), timeout)

    def start(self):
        if not self.running:
            self.port = self.run(self.service.start(self.host, self.port))
            self.running = True
        return self

    def stop(self):
        if self.running:
            self.run(self.service.stop())
            self.running = False

    def close(self):
        self.stop()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)
        if not self._thread.is_alive():
            self.loop.close()
