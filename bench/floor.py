"""The cross-process floor of a relay round trip: what the processes and the sockets alone cost.

Three processes on raw `websockets`, the same two hops as a velmoran exchange: a client (the
calling process, standing for the trainer's worker) sends a text frame to a relay server
process (standing for the service), which forwards it to an echo process (standing for the
simulator's runner), whose answer goes back the same way. Nothing but the frames is done: no
codec, no environments, no bookkeeping. The request and the answer have the sizes asked for,
so that a benchmark can hold its own round trip against the floor for the same frames. Every
loop is uvloop's when uvloop is installed (as the package's and the service's are), else
asyncio's. bench/trainer.py shows it as its reference column; run alone this prints the floor
for a few frame sizes.
"""

import asyncio
import os
import selectors
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from websockets.asyncio.client import connect  # noqa: E402
from websockets.asyncio.server import serve  # noqa: E402
from websockets.exceptions import ConnectionClosed  # noqa: E402

from localservice.loops import run  # noqa: E402

CONNECT = {"max_size": None, "compression": None}
SEP = "|"  # a request starts with the size of its answer: "<bytes>|xxxx..."
START_TIMEOUT = 30.0


async def _relay():
    """Forwards every frame of the 'client' connection to the 'echo' connection and back."""
    peers = {}

    async def handler(ws):
        role = await ws.recv()
        peers[role] = ws
        if role == "echo":
            print("echo", flush=True)
        other = "echo" if role == "client" else "client"
        try:
            async for frame in ws:
                peer = peers.get(other)
                if peer is not None:
                    await peer.send(frame)
        except ConnectionClosed:  # a client that has gone; its next one takes its place
            pass

    async with serve(handler, "127.0.0.1", 0, **CONNECT) as server:
        print(next(iter(server.sockets)).getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the parent goes


async def _echo(port):
    """Answers every request with a frame of the size the request names."""
    answers = {}
    async with connect(f"ws://127.0.0.1:{port}", **CONNECT) as ws:
        await ws.send("echo")
        async for frame in ws:
            size = int(frame[:frame.index(SEP)])
            answer = answers.get(size)
            if answer is None:
                answer = answers[size] = "y" * size
            await ws.send(answer)


class Floor:
    """The relay server and the echo process, started on entry and stopped on exit; the round
    trips are timed from this process."""

    def __init__(self):
        self._procs = []
        self.port = None

    def _spawn(self, *args):
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), *args], cwd=ROOT,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._procs.append(proc)
        return proc

    @staticmethod
    def _line(proc, what):
        """The next output line of `proc`, within START_TIMEOUT seconds."""
        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            if not sel.select(START_TIMEOUT):
                raise RuntimeError(f"the floor's {what} did not start in {START_TIMEOUT:g} s")
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the floor's {what} ended at start (exit code {proc.wait()})")
        return line.strip()

    def __enter__(self):
        try:
            relay = self._spawn("--relay")
            self.port = int(self._line(relay, "relay server"))
            self._spawn("--echo", str(self.port))
            self._line(relay, "echo process")  # the relay has its echo connection
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for proc in self._procs:  # the relay ends when its input closes, and the echo with it
            proc.stdin.close()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
        self._procs = []

    def round_trip(self, request_bytes, answer_bytes, rounds=1000, warmup=100):
        """The median seconds of a round trip of a request and an answer of these sizes."""
        head = f"{answer_bytes}{SEP}"
        request = head + "x" * max(request_bytes - len(head), 0)

        async def timed():
            async with connect(f"ws://127.0.0.1:{self.port}", **CONNECT) as ws:
                await ws.send("client")
                times = []
                for i in range(warmup + rounds):
                    t0 = time.perf_counter()
                    await ws.send(request)
                    await ws.recv()
                    if i >= warmup:
                        times.append(time.perf_counter() - t0)
                return statistics.median(times)

        return run(timed())


def main():
    with Floor() as floor:
        print("cross-process floor: client -> relay process -> echo process and back, raw websockets")
        print(f"{'request B':>10} {'answer B':>9} {'round trip us':>14}")
        for request, answer in ((250, 120), (300, 300), (1500, 1500), (16_000, 16_000)):
            print(f"{request:>10} {answer:>9} {floor.round_trip(request, answer) * 1e6:>14.1f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--relay"]:
        run(_relay())
    elif sys.argv[1:2] == ["--echo"]:
        run(_echo(int(sys.argv[2])))
    else:
        main()
