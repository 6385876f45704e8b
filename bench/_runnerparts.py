"""The parts of a remote step that the trainer and simulator benchmarks time in process: the
runner's step handler and the codec's round trip of one request and one reply."""

import time

from velmoran._internal.environment.simrunner import EnvRunner
from velmoran._internal.wirepack import pack_request, unpack_response


def alternating_actions(n, i):
    """CartPole actions for N environments at step i: 0 and 1 in turn."""
    return [(i + j) % 2 for j in range(n)]


def handler_rate(n, steps):
    """The runner's step handler alone (stepping the N environments and converting the results),
    in environment steps per second."""
    runner = EnvRunner("ws://127.0.0.1:9", "key", "simulator", "session", 0)
    keys = [str(j) for j in range(n)]
    runner.make({k: "CartPole-v1" for k in keys})
    runner.reset({k: j for j, k in enumerate(keys)})
    t0 = time.perf_counter()
    for i in range(steps):
        runner.step(dict(zip(keys, alternating_actions(n, i))))
    return n * steps / (time.perf_counter() - t0)


def codec_seconds(request, reply, rounds=20):
    """Seconds to pack and unpack one request and one reply."""
    t0 = time.perf_counter()
    for _ in range(rounds):
        unpack_response(pack_request(request))
        unpack_response(pack_request(reply))
    return (time.perf_counter() - t0) / rounds
