"""Shared fixtures."""

import os
import secrets
import sys

import pytest

import envkit

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# --- the service stand-in -------------------------------------------------------------------

def _serve():
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0))
    svc.start()
    try:
        yield svc
    finally:
        svc.close()


@pytest.fixture
def local_service():
    """The local service, a real websocket server on an ephemeral loopback port, on its own
    thread and loop. Yields the `ServiceThread`: `.url` and `.api_key` to dial with, `.stop()`
    and `.start()` (same port) for fault tests, `.service` for its state."""
    yield from _serve()


@pytest.fixture(scope="module")
def module_service():
    """One local service for all the tests of a module (the slow end-to-end ones)."""
    yield from _serve()


@pytest.fixture
def open_session(local_service):
    """Opens sessions on the local service the way the trainer and simulator do, through the
    real control client: both dial and register, the trainer asks for `runners` runners, the
    simulator acknowledges the invitation. Returns {session_id, simulator_id, trainer_id}."""
    import asyncio

    from velmoran._internal.ctrlsock import RemoteControl

    async def _open(runners):
        key, url = local_service.api_key, local_service.url
        trainer, simulator = RemoteControl(key), RemoteControl(key)
        await trainer.dial(url, role="trainer")
        await trainer.promote("trainer", payload={"trainer_id": None}, required_keys=["trainer_id", "trainer_limit"])
        await simulator.dial(url, role="simulator")
        await simulator.promote("simulator", payload={"simulator_id": None},
                                required_keys=["simulator_id", "simulator_limit"])
        trainer_id, simulator_id = trainer.role_keys["trainer_id"], simulator.role_keys["simulator_id"]
        await trainer.send_control("session_request", payload={"trainer_id": trainer_id},
                                   data={"num_env_runners": runners, "framework": "gym", "session_config": {}})
        _, invite = await simulator.receive_control(["invite"], timeout=10)
        await simulator.send_control("invite_ack", payload={"trainer_id": invite["trainer_id"],
                                                            "simulator_id": simulator_id},
                                     data={"active_runners": 0})
        _, granted = await trainer.receive_control(["session"], timeout=10)
        await trainer.close()
        await simulator.close()
        return {"session_id": granted["session_id"], "simulator_id": simulator_id, "trainer_id": trainer_id}

    return lambda runners=1: asyncio.run(_open(runners))


@pytest.fixture
def relay_openers(local_service):
    """Openers of relay connections as the environment runner and worker build them: a runner
    dials as `runner` and registers (simulator, session, index); a worker dials as `worker` and
    assigns each of its runners. Both return the dialled and registered RemoteRelay."""
    from types import SimpleNamespace

    from velmoran._internal.relaysock import RemoteRelay

    def runner(session, index=0, seen=None):
        async def _open():
            relay = RemoteRelay(local_service.api_key)
            await relay.dial(local_service.url, role="runner")
            await relay.promote("register", payload={"simulator_id": session["simulator_id"],
                                                     "session_id": session["session_id"], "runner_index": index},
                                required_keys=["registration_id", "runner_id"])
            if seen is not None:
                seen.append(relay)
            return relay
        return _open

    def worker(session, runner_ids=(0,), seen=None):
        async def _open():
            relay = RemoteRelay(local_service.api_key)
            await relay.dial(local_service.url, role="worker")
            for rid in sorted(runner_ids):
                await relay.promote("assign", payload={"session_id": session["session_id"], "runner_id": rid},
                                    required_keys=["assigned"])
            if seen is not None:
                seen.append(relay)
            return relay
        return _open

    return SimpleNamespace(runner=runner, worker=worker)
# --- environments for the simulator side --------------------------------------------------

@pytest.fixture
def scripted():
    """The scripted environment class, registered under `envkit.SCRIPTED_ID`, with a clean log."""
    envkit.register()
    envkit.reset_state()
    yield envkit.ScriptedEnv
    envkit.reset_state()
