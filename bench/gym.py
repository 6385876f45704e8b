"""Steps per second of a remote `gym.make_vec("CartPole-v1", num_envs=N)` against gymnasium's
own `make_vec(..., vectorization_mode="async")` and `"sync"` with the same N, for N = 1, 16, 64.

One run starts the local service and a simulator process on this machine (examples/localsystem.py)
and makes this process a trainer with `init_velmoran(key, "trainer")`; the remote vector
environment is then made and stepped through gymnasium's own names, as training code does.
Rates count environment steps (N per vector step), taken as the median of several timed rounds
after a warm-up. The ratios are remote / local. To show where a remote step's time goes, the
parts that run in this process are timed on their own: the proxy's conversion of a reply
(`post_step`) and the codec's pack and unpack of one request and one reply.
"""

import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import numpy as np  # noqa: E402

from localsystem import LocalSystem  # noqa: E402

SIZES = {1: 600, 16: 300, 64: 150}  # N -> vector steps per round
ROUNDS = 5
WARMUP = 20


def rate(env, n, steps, seed=0):
    """Median environment steps per second over ROUNDS rounds of `steps` vector steps."""
    env.reset(seed=seed)
    rng = np.random.default_rng(seed)
    actions = [rng.integers(0, 2, size=n) for _ in range(steps)]
    for a in actions[:WARMUP]:
        env.step(a)
    rates = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for a in actions:
            env.step(a)
        rates.append(n * steps / (time.perf_counter() - t0))
    return statistics.median(rates)


def per_call_us(fn, repeat=2000):
    for _ in range(50):
        fn()
    t0 = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - t0) / repeat * 1e6


def breakdown(env, n):
    """Microseconds per vector step spent in this process outside the network round trip."""
    from velmoran._internal.wirepack import pack_request, unpack_response

    obs, _, terminated, truncated, info = env.step(np.zeros(n, dtype=np.int64))
    entry = {"obs": obs.tolist(), "reward": [1.0] * n, "terminated": terminated.tolist(),
             "truncated": truncated.tolist(), "info": {}}
    request = {"op": "step", "runner_id": 0, "actions": {"0": [0] * n}}
    reply = {"0": entry, "kind": "step", "runner_id": "0", "seq": 1}
    packed_request, packed_reply = pack_request(request), pack_request(reply)
    return {
        "proxy post_step": per_call_us(lambda: env.post_step(entry)),
        "pack request + unpack reply (trainer)": per_call_us(lambda: (pack_request(request), unpack_response(packed_reply))),
        "unpack request + pack reply (simulator)": per_call_us(lambda: (unpack_response(packed_request), pack_request(reply))),
    }


def main():
    with LocalSystem() as system:
        import gymnasium as gym

        import velmoran

        local_make_vec = gym.make_vec  # gymnasium's own, before the hooks replace it
        try:
            if not velmoran.init_velmoran(system.api_key, "trainer", num_workers=1, num_env_runners=1):
                return 1
            print(f"{'N':>4} {'remote':>12} {'local async':>12} {'local sync':>12} "
                  f"{'remote/async':>13} {'remote/sync':>12}   (environment steps per second)")
            parts = None
            for n, steps in SIZES.items():
                remote = gym.make_vec("CartPole-v1", num_envs=n)
                r = rate(remote, n, steps)
                if n == 16:
                    parts = (1e6 * n / r, breakdown(remote, n))
                remote.close()
                results = {}
                for mode in ("async", "sync"):
                    local = local_make_vec("CartPole-v1", num_envs=n, vectorization_mode=mode)
                    results[mode] = rate(local, n, steps)
                    local.close()
                print(f"{n:>4} {r:>12,.0f} {results['async']:>12,.0f} {results['sync']:>12,.0f} "
                      f"{r / results['async']:>13.2f} {r / results['sync']:>12.2f}")
            if parts:
                total, items = parts
                print(f"\nN=16: one remote vector step takes {total:,.0f} us; in this process:")
                for name, us in items.items():
                    print(f"  {name:<42} {us:>8,.1f} us")
                print("  the rest: hand-over to the gym worker's loop, the websocket hops through the service,")
                print("  the simulator's step of 16 environments and its conversion of the results")
        finally:
            velmoran.shutdown_velmoran()
    return 0


if __name__ == "__main__":
    sys.exit(main())
