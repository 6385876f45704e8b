"""Relay round trips through the local service, and one exchange over a websocket that
completes at once, each against the minimal Python doing the same work, in one run.

Round trips (float64 values per message; per round trip, the median after a warm-up):
  echo      one websocket client sends the packed message to a bare echo server and unpacks
            the answer (one hop)
  two-hop   a minimal relay written directly on `websockets`: client -> relay server -> echo
            client -> relay server -> client, the relay server on a thread of its own like
            the service, no processing
  +codec    the same two-hop relay where both clients also pack and unpack every message with
            the codec, as the worker and the runner must (shown for reference)
  velmoran  a worker Communicator's send_and_receive through the local service to a runner
            Communicator that answers with the request's array (packing, slicing, reassembly,
            the service's relay and the exchange ids included)
Ratios are velmoran / baseline: 1.0 is as fast as the baseline.

Instant websocket (the client side alone, no network): a worker's send_and_receive, and a
runner's receive + send, over a stand-in websocket whose send and recv complete at once,
against a minimal Python exchange doing the same work (pack, slice, send, read the header,
unpack, match the exchange id, under a time bound).

Every client loop here, and the service's, is uvloop's when uvloop is installed (as the
package's own loops are), else asyncio's.
"""

import asyncio
import os
import secrets
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402
from websockets.asyncio.client import connect  # noqa: E402
from websockets.asyncio.server import serve  # noqa: E402

from localservice import ServiceConfig, ServiceThread  # noqa: E402
from localservice.loops import new_event_loop, run  # noqa: E402
from velmoran._internal import wirepack  # noqa: E402
from velmoran._internal.ctrlsock import RemoteControl  # noqa: E402
from velmoran._internal.linkretry import Communicator, ConnectionPolicy  # noqa: E402
from velmoran._internal.relaysock import RemoteRelay  # noqa: E402

SIZES = [16, 4_096, 262_144]  # float64 values per message
ROUNDS = {16: 600, 4_096: 300, 262_144: 12}  # timed round trips per block
BLOCKS = 5  # blocks per measurement, interleaved between the three
WARMUP = 50
INSTANT_ROUNDS = 3_000
INSTANT_VALUES = 16


def message_of(size):
    return {"op": "step", "runner_id": 0, "obs": np.random.default_rng(size).standard_normal(size)}


def timed(times):
    """Appends the seconds of each round of an async loop body to `times`."""
    async def each(body, rounds):
        for _ in range(WARMUP):
            await body()
        for _ in range(rounds):
            t0 = time.perf_counter()
            await body()
            times.append(time.perf_counter() - t0)
    return each


# --- baselines ------------------------------------------------------------------------------

async def echo_block(message, rounds, times):
    packed = wirepack.pack_request(message)

    async def echo(ws):
        async for frame in ws:
            await ws.send(frame)

    async with serve(echo, "127.0.0.1", 0, max_size=None, compression=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        async with connect(f"ws://127.0.0.1:{port}", max_size=None, compression=None) as ws:
            async def body():
                await ws.send(packed)
                wirepack.unpack_response(await ws.recv())
            await timed(times)(body, rounds)


class TwoHopRelay:
    """The minimal relay server on its own thread and loop: forwards every frame of the
    'client' connection to the 'echo' connection and back."""

    def __init__(self):
        self.loop = new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.peers = {}
        self.server = asyncio.run_coroutine_threadsafe(self._start(), self.loop).result(10)
        self.port = next(iter(self.server.sockets)).getsockname()[1]

    async def _start(self):
        return await serve(self._handler, "127.0.0.1", 0, max_size=None, compression=None)

    async def _handler(self, ws):
        role = await ws.recv()
        self.peers[role] = ws
        other = "echo" if role == "client" else "client"
        async for frame in ws:
            await self.peers[other].send(frame)

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


async def two_hop_block(relay, message, rounds, times, codec=False):
    packed = wirepack.pack_request(message)
    url = f"ws://127.0.0.1:{relay.port}"
    relay.peers = {}  # this block's two connections register anew
    async with connect(url, max_size=None, compression=None) as echo_ws, \
            connect(url, max_size=None, compression=None) as client:
        await echo_ws.send("echo")
        await client.send("client")

        async def echo():
            async for frame in echo_ws:
                if codec:
                    frame = wirepack.pack_request(wirepack.unpack_response(frame))
                await echo_ws.send(frame)

        echoing = asyncio.create_task(echo())
        while "echo" not in relay.peers or "client" not in relay.peers:
            await asyncio.sleep(0.01)

        async def body():
            await client.send(wirepack.pack_request(message) if codec else packed)
            reply = await client.recv()
            if codec:
                wirepack.unpack_response(reply)
        await timed(times)(body, rounds)
        echoing.cancel()


# --- through the local service --------------------------------------------------------------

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


async def service_block(svc, message, rounds, times):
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

    async def body():
        await worker.send_and_receive(message)
    await timed(times)(body, rounds)
    await worker.send({"op": "end", "runner_id": 0})
    await server
    for c in (runner, worker):
        await c.close()
    for c in controls:
        await c.close()


def round_trips(svc, relay):
    print("relay round trip, median per round trip")
    print(f"{'values':>8} {'echo us':>9} {'two-hop us':>11} {'+codec us':>10} {'velmoran us':>12} "
          f"{'/echo':>7} {'/two-hop':>9} {'/+codec':>8}")
    for size in SIZES:
        message = message_of(size)
        echo_t, hop_t, codec_t, ours_t = [], [], [], []
        for _ in range(BLOCKS):
            run(echo_block(message, ROUNDS[size], echo_t))
            run(two_hop_block(relay, message, ROUNDS[size], hop_t))
            run(two_hop_block(relay, message, ROUNDS[size], codec_t, codec=True))
            run(service_block(svc, message, ROUNDS[size], ours_t))
        echo, hop, with_codec, ours = (statistics.median(t) for t in (echo_t, hop_t, codec_t, ours_t))
        print(f"{size:>8} {echo * 1e6:>9.0f} {hop * 1e6:>11.0f} {with_codec * 1e6:>10.0f} {ours * 1e6:>12.0f} "
              f"{ours / echo:>7.2f} {ours / hop:>9.2f} {ours / with_codec:>8.2f}")
    print("target: velmoran at most 1.5x the two-hop relay at 16 and 4096 values")


# --- an exchange over a websocket that completes at once ------------------------------------

class EchoWs:
    """A websocket whose recv returns at once what was sent last."""

    closed = False

    def __init__(self):
        self.last = None

    async def send(self, frame):
        self.last = frame

    async def recv(self):
        return self.last


class FeedWs(EchoWs):
    """A websocket whose recv returns the next prepared frame at once."""

    def __init__(self, frames):
        super().__init__()
        self.frames = iter(frames)

    async def recv(self):
        return next(self.frames)


def communicator_over(ws):
    relay = RemoteRelay("key")
    relay.ws = ws

    async def opener():
        return relay
    return Communicator(name="bench", opener=opener, policy=None, loop=None)


INSTANT = {"op": "step", "runner_id": 0, "obs": np.random.default_rng(0).standard_normal(INSTANT_VALUES)}


def request_frames(n):
    frames = []
    for i in range(n):
        request = dict(INSTANT, xid=f"w-{i}")
        frames += wirepack.slice_data(wirepack.pack_request(request), request["op"], "0")
    return frames


async def worker_ours(n):
    link = communicator_over(EchoWs())
    await link.open()
    t0 = time.perf_counter()
    for _ in range(n):
        await link.send_and_receive(INSTANT)
    return (time.perf_counter() - t0) / n


async def worker_minimal(n):
    ws = EchoWs()
    t0 = time.perf_counter()
    for i in range(n):
        xid = f"abcd1234-{i}"
        request = dict(INSTANT, xid=xid)
        async with asyncio.timeout(60):
            for frame in wirepack.slice_data(wirepack.pack_request(request), request["op"], str(request["runner_id"])):
                await ws.send(frame)
            _, _, _, kind, piece = (await ws.recv()).split("|", 4)
            reply = wirepack.unpack_response(piece)
            reply["kind"] = kind
            if reply.pop("xid") != xid:
                raise RuntimeError("unexpected reply")
    return (time.perf_counter() - t0) / n


async def runner_ours(frames):
    link = communicator_over(FeedWs(frames))
    await link.open()
    n = len(frames)
    t0 = time.perf_counter()
    for _ in range(n):
        request = await link.receive()
        await link.send({"kind": request["op"], "runner_id": 0, "obs": request["obs"]})
    return (time.perf_counter() - t0) / n


async def runner_minimal(frames):
    ws = FeedWs(frames)
    n = len(frames)
    t0 = time.perf_counter()
    for seq in range(n):
        _, _, _, kind, piece = (await ws.recv()).split("|", 4)
        request = wirepack.unpack_response(piece)
        request["kind"] = kind
        xid = request.pop("xid")
        reply = {"kind": request["op"], "runner_id": 0, "obs": request["obs"], "seq": seq, "xid": xid}
        for frame in wirepack.slice_data(wirepack.pack_request(reply), reply["kind"], str(reply["runner_id"])):
            await ws.send(frame)
    return (time.perf_counter() - t0) / n


def instant_exchanges():
    if not hasattr(asyncio, "timeout"):
        print("instant websocket: needs Python 3.11 (asyncio.timeout) for the minimal exchange; skipped")
        return
    frames = request_frames(INSTANT_ROUNDS)
    rows = {"worker send_and_receive": (lambda: worker_ours(INSTANT_ROUNDS), lambda: worker_minimal(INSTANT_ROUNDS)),
            "runner receive + send": (lambda: runner_ours(frames), lambda: runner_minimal(frames))}
    print(f"\ninstant websocket, {INSTANT_VALUES} values, median per exchange")
    print(f"{'operation':<24} {'velmoran us':>12} {'minimal us':>11} {'ratio':>7}")
    for name, (ours, minimal) in rows.items():
        run(ours())  # warm-up
        run(minimal())
        ours_t, min_t = [], []
        for _ in range(7):
            ours_t.append(run(ours()))
            min_t.append(run(minimal()))
        a, b = statistics.median(ours_t), statistics.median(min_t)
        print(f"{name:<24} {a * 1e6:>12.1f} {b * 1e6:>11.1f} {a / b:>7.2f}")
    print("target: at most 3x the minimal exchange")


def main():
    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0)).start()
    relay = TwoHopRelay()
    try:
        round_trips(svc, relay)
    finally:
        relay.close()
        svc.close()
    instant_exchanges()


if __name__ == "__main__":
    main()
