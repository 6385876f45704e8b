"""Relay round trips through the local service, against a bare websocket baseline.

Baseline: one websocket client sends the same packed text to a bare echo server on loopback
and waits for it back. Measured: a worker Communicator's send_and_receive through the local
service to a runner Communicator that answers with the request's arrays (packing, slicing,
reassembly, the service's whole-message relay and the exchange ids included). Prints round
trips per second and the ratio for a few message sizes."""

import asyncio
import os
import secrets
import sys
import time

import numpy as np
from websockets.asyncio.client import connect
from websockets.asyncio.server import serve

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from localservice import ServiceConfig, ServiceThread  # noqa: E402
from velmoran._internal import wirepack  # noqa: E402
from velmoran._internal.ctrlsock import RemoteControl  # noqa: E402
from velmoran._internal.linkretry import Communicator, ConnectionPolicy  # noqa: E402
from velmoran._internal.relaysock import RemoteRelay  # noqa: E402

SIZES = [16, 4_096, 262_144]  # float64 values per message
ROUNDS = {16: 400, 4_096: 200, 262_144: 20}


async def baseline(message, rounds):
    packed = wirepack.pack_request(message)

    async def echo(ws):
        async for frame in ws:
            await ws.send(frame)

    async with serve(echo, "127.0.0.1", 0, max_size=None, compression=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        async with connect(f"ws://127.0.0.1:{port}", max_size=None, compression=None) as ws:
            start = time.perf_counter()
            for _ in range(rounds):
                await ws.send(packed)
                wirepack.unpack_response(await ws.recv())
            return rounds / (time.perf_counter() - start)


async def open_session(svc):
    trainer, simulator = RemoteControl(svc.api_key), RemoteControl(svc.api_key)
    await trainer.dial(svc.url, role="trainer")
    await trainer.promote("trainer", payload={"trainer_id": None}, required_keys=["trainer_id"])
    await simulator.dial(svc.url, role="simulator")
    await simulator.promote("simulator", payload={"simulator_id": None}, required_keys=["simulator_id"])
    await trainer.send_control("session_request", payload={"trainer_id": trainer.role_keys["trainer_id"]},
                               data={"num_env_runners": 1, "framework": "gym", "session_config": {}})
    _, invite = await simulator.receive_control(["invite"], timeout=10)
    await simulator.send_control("invite_ack", payload={"trainer_id": invite["trainer_id"],
                                                        "simulator_id": simulator.role_keys["simulator_id"]},
                                 data={"active_runners": 0})
    _, granted = await trainer.receive_control(["session"], timeout=10)
    return granted["session_id"], simulator.role_keys["simulator_id"], (trainer, simulator)


async def through_service(svc, message, rounds):
    session_id, simulator_id, controls = await open_session(svc)

    async def runner_open():
        relay = RemoteRelay(svc.api_key)
        await relay.dial(svc.url, role="runner")
        await relay.promote("register", payload={"simulator_id": simulator_id, "session_id": session_id,
                                                 "runner_index": 0}, required_keys=["runner_id"])
        return relay

    async def worker_open():
        relay = RemoteRelay(svc.api_key)
        await relay.dial(svc.url, role="worker")
        await relay.promote("assign", payload={"session_id": session_id, "runner_id": 0}, required_keys=["assigned"])
        return relay

    policy = ConnectionPolicy(base_delay=0.1)
    runner = Communicator(name="register", opener=runner_open, policy=policy, loop=None)
    worker = Communicator(name="assign", opener=worker_open, policy=policy, loop=None)
    await runner.open()
    await worker.open()

    async def serve_requests():
        while True:
            request = await runner.receive()
            if request.get("op") == "end":
                return
            await runner.send({"kind": request["op"], "runner_id": 0, "obs": request["obs"]})

    server = asyncio.create_task(serve_requests())
    start = time.perf_counter()
    for _ in range(rounds):
        await worker.send_and_receive(message)
    rate = rounds / (time.perf_counter() - start)
    await worker.send({"op": "end", "runner_id": 0})
    await server
    for c in (runner, worker):
        await c.close()
    for c in controls:
        await c.close()
    return rate


def main():
    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0)).start()
    try:
        print(f"{'values':>8} {'baseline/s':>11} {'relay/s':>9} {'relay/baseline':>15}")
        for size in SIZES:
            message = {"op": "step", "runner_id": 0, "obs": np.random.default_rng(size).standard_normal(size)}
            base = asyncio.run(baseline(message, ROUNDS[size]))
            ours = asyncio.run(through_service(svc, message, ROUNDS[size]))
            print(f"{size:>8} {base:>11.0f} {ours:>9.0f} {ours / base:>15.2f}")
    finally:
        svc.close()


if __name__ == "__main__":
    main()
