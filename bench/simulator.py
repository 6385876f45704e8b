"""Steps per second of one environment runner stepping N CartPole environments through the
local service, against the same environments stepped locally in one process.

One run starts the local service on loopback and a simulator process (`init_velmoran(key,
"simulator")`), opens a session of one runner as a trainer would, and for N = 1, 16, 256 times
batched step requests (one request carries the actions of all N environments; the median
request after a warm-up). The same N environments stepped in a plain loop in this process are
the baseline; the printed ratio is remote / local. To show where the time goes it also times,
in this process, the runner's own step handler (group step plus conversion to wire values) and
the codec's pack and unpack of one request and one reply."""

import asyncio
import os
import secrets
import statistics
import sys
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import gymnasium as gym  # noqa: E402

import servicekit  # noqa: E402
from localservice import ServiceConfig, ServiceThread  # noqa: E402
from velmoran._internal.ctrlsock import RemoteControl  # noqa: E402
from velmoran._internal.linkretry import Communicator  # noqa: E402
from velmoran._internal.relaysock import RemoteRelay  # noqa: E402
from _runnerparts import alternating_actions as actions_for, codec_seconds, handler_rate  # noqa: E402

# Both sides step on after an episode ends (the runner never resets on its own): no warnings.
warnings.filterwarnings("ignore", message=".*already returned terminated")

SIZES = {1: 400, 16: 200, 256: 40}  # N -> timed steps
WARMUP = 20


def local_rate(n, steps):
    envs = [gym.make("CartPole-v1") for _ in range(n)]
    for j, env in enumerate(envs):
        env.reset(seed=j)
    t0 = time.perf_counter()
    for i in range(steps):
        for env, a in zip(envs, actions_for(n, i)):
            env.step(a)
    return n * steps / (time.perf_counter() - t0)


async def remote_rates(svc):
    control = RemoteControl(svc.api_key)
    await control.dial(svc.url, "trainer")
    await control.promote("trainer", payload={"trainer_id": None}, required_keys=["trainer_id"])
    await control.send_control("session_request", payload={"trainer_id": control.role_keys["trainer_id"]},
                               data={"num_env_runners": 1, "framework": "gym"})
    _, data = await control.receive_control(expect="session", timeout=60)
    session_id = data["session_id"]

    async def open_relay():
        relay = RemoteRelay(svc.api_key)
        await relay.dial(svc.url, "worker")
        await relay.promote("assign", payload={"session_id": session_id, "runner_id": 0}, required_keys=["assigned"])
        return relay

    link = Communicator(name="worker", opener=open_relay)
    await link.open()
    results = {}
    for n, steps in SIZES.items():
        keys = [str(j) for j in range(n)]
        await link.send_and_receive({"op": "clear", "runner_id": 0})
        await link.send_and_receive({"op": "make", "runner_id": 0, "env_id": {k: "CartPole-v1" for k in keys}})
        await link.send_and_receive({"op": "reset", "runner_id": 0, "seed": {k: j for j, k in enumerate(keys)}})
        for i in range(WARMUP):
            await link.send_and_receive({"op": "step", "runner_id": 0, "actions": dict(zip(keys, actions_for(n, i)))})
        times = []
        for i in range(steps):
            request = {"op": "step", "runner_id": 0, "actions": dict(zip(keys, actions_for(n, i)))}
            t0 = time.perf_counter()
            reply = await link.send_and_receive(request)
            times.append(time.perf_counter() - t0)
        per_request = statistics.median(times)
        results[n] = (n / per_request, per_request, codec_seconds(request, reply))
    await link.send({"op": "end", "runner_id": 0})
    await link.close()
    await control.close()
    return results


def main():
    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0))
    svc.start()
    try:
        with servicekit.simulator_process(svc):
            remote = asyncio.run(asyncio.wait_for(remote_rates(svc), 600))
    finally:
        svc.close()

    print("simulator: one runner stepping N CartPole-v1 environments, batched step requests")
    print(f"{'N':>5} {'local steps/s':>14} {'handler steps/s':>16} {'remote steps/s':>15} "
          f"{'remote/local':>13} {'ms/request':>11} {'codec ms':>9}")
    for n, steps in SIZES.items():
        local = local_rate(n, steps)
        handler = handler_rate(n, steps)
        rate, per_request, codec = remote[n]
        print(f"{n:>5} {local:>14.0f} {handler:>16.0f} {rate:>15.0f} {rate / local:>13.3f} "
              f"{per_request * 1e3:>11.2f} {codec * 1e3:>9.2f}")
    print("handler = the runner's step handler in process (group step + conversion to wire values);")
    print("codec ms = pack + unpack of one request and one reply; the rest of ms/request is the relay")
    print("round trip (worker -> service -> runner -> service -> worker) and the event loops.")


if __name__ == "__main__":
    main()
