"""Steps per second of one gym worker stepping N CartPole environments of one runner through the
local service and a simulator process, against gymnasium's own asynchronous vector environment
(`make_vec(..., vectorization_mode="async")`, one process per environment) stepping the same N
environments on this machine.

One run starts the local service and a simulator process on this machine, each a process of
its own (examples/localsystem.py), opens a session of one runner from a trainer node in this
process and builds a `GymWorker` on it. For N = 1, 16, 256 it times `GymWorker.request_process` with one request for
all N environments (the way a vector environment asks), and N single-environment callers at
once (the way N proxies ask; the gateway sends them as one request). The printed ratio is
remote / local. To show where the time goes it also times, in this process, the trainer's own
part (request path, gateway and payload builder over a link that answers at once), the
runner's step handler, and the codec's pack and unpack of one request and one reply. As a
reference it times the cross-process floor (bench/floor.py): the same two hops, worker process
-> relay server process -> runner process and back, on raw websockets with frames of the same
sizes and nothing else done, so the table shows how far velmoran is from what the processes and
the sockets alone cost.
"""

import asyncio
import functools
import os
import sys
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "examples"))

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402

from velmoran._internal.learner import gymgate  # noqa: E402
from velmoran._internal.learner.gymgate import GymWorker  # noqa: E402
from velmoran._internal.learner.trainsession import Trainer  # noqa: E402
from velmoran._internal.nodecore import RemoteNode  # noqa: E402
from velmoran._internal.wirepack import pack_request  # noqa: E402
from _runnerparts import alternating_actions, codec_seconds, handler_rate  # noqa: E402
from localsystem import LocalSystem  # noqa: E402
from floor import Floor  # noqa: E402

# Both sides step on after an episode ends (nobody resets): no warnings.
warnings.filterwarnings("ignore", message=".*already returned terminated")

SIZES = {1: 400, 16: 200, 256: 40}  # N -> timed steps
WARMUP = 5


def actions_for(n, i):
    return np.array(alternating_actions(n, i))


def local_rate(n, steps):
    """gymnasium's asynchronous vector environment: N worker processes on this machine."""
    envs = gym.make_vec("CartPole-v1", num_envs=n, vectorization_mode="async")
    try:
        envs.reset(seed=0)
        for i in range(WARMUP):
            envs.step(actions_for(n, i))
        t0 = time.perf_counter()
        for i in range(steps):
            envs.step(actions_for(n, i))
        return n * steps / (time.perf_counter() - t0)
    finally:
        envs.close()


def prepare(worker, n):
    keys = list(range(n))
    worker.request_process(runner_id=0, env_keys=keys, op="close")
    worker.request_process(runner_id=0, env_keys=keys, op="make", env_id="CartPole-v1")
    worker.request_process(runner_id=0, env_keys=keys, op="reset", seed=keys)
    return keys


def batched_rate(worker, n, steps):
    """One request for all N environments per step."""
    keys = prepare(worker, n)
    for i in range(WARMUP):
        worker.request_process(runner_id=0, env_keys=keys, op="step", actions=actions_for(n, i))
    t0 = time.perf_counter()
    for i in range(steps):
        reply = worker.request_process(runner_id=0, env_keys=keys, op="step", actions=actions_for(n, i))
    elapsed = time.perf_counter() - t0
    return n * steps / elapsed, elapsed / steps, reply


def callers_rate(worker, n, steps):
    """N single-environment callers at once per step, gathered on the worker's loop."""
    keys = prepare(worker, n)

    async def one_step(i):
        actions = actions_for(n, i)
        await asyncio.gather(*(worker.async_request_process(0, k, op="step", actions=int(actions[k])) for k in keys))

    def run(i):
        asyncio.run_coroutine_threadsafe(one_step(i), worker.loop).result(60)

    for i in range(WARMUP):
        run(i)
    t0 = time.perf_counter()
    for i in range(steps):
        run(i)
    return n * steps / (time.perf_counter() - t0)


class _AnsweringLink:
    """A link that answers every request at once with a canned step reply: the trainer's part.
    It keeps the last request, whose size the floor's request takes."""

    reply = None
    request = None

    def __init__(self, **options):
        pass

    def register_runner(self, runner_id):
        pass

    async def send_and_receive_from_gym(self, request):
        _AnsweringLink.request = request
        return self.reply

    def shutdown(self, **options):
        pass


def trainer_part_rate(n, steps, reply):
    """Steps per second of the trainer's own part, and the last request it sent."""
    original = gymgate.EnvWorker
    gymgate.EnvWorker = _AnsweringLink
    _AnsweringLink.reply = reply
    worker = GymWorker(worker_index=0, config={})
    try:
        keys = list(range(n))
        t0 = time.perf_counter()
        for i in range(steps):
            worker.request_process(runner_id=0, env_keys=keys, op="step", actions=actions_for(n, i))
        return n * steps / (time.perf_counter() - t0), _AnsweringLink.request
    finally:
        worker.shutdown()
        gymgate.EnvWorker = original


def step_request(n):
    """The step request the runner receives for N environments."""
    return {"op": "step", "runner_id": 0, "actions": {str(k): a for k, a in enumerate(alternating_actions(n, 0))}}


def frame_bytes(message, kind):
    """The size of the relay frame that carries `message` whole: header and packed text."""
    return len(f"0|0|1|{kind}|") + len(pack_request(message))


def main():
    remote = {}
    node = None
    with LocalSystem() as system:
        try:
            RemoteNode.WS = system.url
            node = RemoteNode.instance(system.api_key, role="trainer", version="bench")
            trainer = Trainer.instance(system.api_key)
            config = {"server_url": system.url, "api_key": system.api_key, "trainer_id": trainer.trainer_id}
            config["session_id"] = trainer.open_session(config, 1, 1, "gym")[0]
            worker = GymWorker(worker_index=0, config=config)
            worker.register_runner(0)
            for n, steps in SIZES.items():
                rate, per_request, reply = batched_rate(worker, n, steps)
                remote[n] = (rate, per_request, reply, callers_rate(worker, n, max(steps // 4, 10)))
            worker.shutdown()
        finally:
            if node is not None:
                node.shutdown(hook=False)

    rows = []
    with Floor() as floor:
        for n, steps in SIZES.items():
            rate, per_request, reply, callers = remote[n]
            trainer_rate, request = trainer_part_rate(n, steps, reply)
            floor_ms = floor.round_trip(frame_bytes(request, "message"), frame_bytes(reply, "step")) * 1e3
            rows.append((n, steps, trainer_rate, floor_ms))

    print("trainer: one gym worker stepping N CartPole-v1 environments of one runner")
    print(f"{'N':>5} {'local async steps/s':>20} {'remote steps/s':>15} {'remote/local':>13} "
          f"{'N callers steps/s':>18} {'ms/request':>11} {'trainer ms':>11} {'handler ms':>11} {'codec ms':>9} "
          f"{'floor ms':>9} {'/floor':>7}")
    for n, steps, trainer_rate, floor_ms in rows:
        local = local_rate(n, steps)
        rate, per_request, reply, callers = remote[n]
        trainer_ms = n / trainer_rate * 1e3
        handler_ms = n / handler_rate(n, steps) * 1e3
        print(f"{n:>5} {local:>20.0f} {rate:>15.0f} {rate / local:>13.3f} {callers:>18.0f} "
              f"{per_request * 1e3:>11.2f} {trainer_ms:>11.2f} {handler_ms:>11.2f} {codec_seconds(step_request(n), reply) * 1e3:>9.2f} "
              f"{floor_ms:>9.2f} {per_request * 1e3 / floor_ms:>7.2f}")
    print("local async = gymnasium.make_vec(..., vectorization_mode='async'): one process per environment.")
    print("remote = GymWorker.request_process, one request for all N environments per step;")
    print("N callers = N single-environment requests at once, which the gateway sends as one.")
    print("ms/request splits into: trainer ms (request path, gateway and payload builder, in this")
    print("process), handler ms (the runner stepping the N environments and converting the results),")
    print("codec ms (pack + unpack of one request and one reply); the rest is the relay round trip")
    print("(worker -> service -> runner -> service -> worker) and the event loops of both processes.")
    print("floor ms = the same two hops between three processes on raw websockets, frames of the same")
    print("sizes, nothing else done (bench/floor.py); /floor = ms/request over it.")


if __name__ == "__main__":
    main()
