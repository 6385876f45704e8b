"""Small waits and settings shared by the tests that run velmoran against the local service."""

import os
import time

DEADLINE = 30.0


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
