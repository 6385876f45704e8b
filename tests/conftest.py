"""Shared fixtures."""

import os
import secrets
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# --- the service stand-in -------------------------------------------------------------------

@pytest.fixture
def local_service():
    """The local service, a real websocket server on an ephemeral loopback port, on its own
    thread and loop. Yields the `ServiceThread`: `.url` and `.api_key` to dial with, `.stop()`
    and `.start()` (same port) for fault tests, `.service` for its state."""
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0))
    svc.start()
    try:
        yield svc
    finally:
        svc.close()
