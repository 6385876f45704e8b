"""The coroutine bridge: native coroutines against Python `async def` doing the same.

Three cases, each timed as a batch of calls awaited from one Python coroutine (warmed up, the
median of several batches):
  call + completion  a coroutine function called and awaited; it returns its argument at once
  nested             a coroutine that awaits the first one and returns its result
  task step          a coroutine awaiting `asyncio.sleep(0)` in a task on a running loop (one
                     suspension and resumption through the event loop)
The ratio is native / Python: 1.0 costs the same as `async def`.
"""

import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from velmoran._internal import _bridgecheck as bc  # noqa: E402

BATCH = 20_000
REPEATS = 9
WARMUP = 2


async def ready(value):
    return value


async def ready_nested(value):
    return await ready(value)


async def await_value(awaitable):
    return await awaitable


def drive(coro):
    """Runs a coroutine that never suspends to its end, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the coroutine suspended")


def batch_of(fn, n):
    async def batch():
        for i in range(n):
            await fn(i)
    return batch


def per_call(make_batch, n, run):
    times = []
    for r in range(WARMUP + REPEATS):
        t0 = time.perf_counter()
        run(make_batch())
        if r >= WARMUP:
            times.append((time.perf_counter() - t0) / n)
    return statistics.median(times)


def loop_steps(fn, n):
    async def batch():
        sleep = asyncio.sleep
        for _ in range(n):
            await asyncio.ensure_future(fn(sleep(0)))
    return batch


def main():
    rows = [
        ("call + completion", lambda: batch_of(bc.ready, BATCH)(), lambda: batch_of(ready, BATCH)(), BATCH, drive),
        ("nested", lambda: batch_of(bc.ready_nested, BATCH)(), lambda: batch_of(ready_nested, BATCH)(), BATCH, drive),
        ("task step", lambda: loop_steps(bc.await_value, BATCH // 10)(),
         lambda: loop_steps(await_value, BATCH // 10)(), BATCH // 10, asyncio.run),
    ]
    print(f"{'case':<18} {'native us':>10} {'python us':>10} {'native/python':>14}")
    for name, native, python, n, run in rows:
        ours = per_call(native, n, run)
        floor = per_call(python, n, run)
        print(f"{name:<18} {ours * 1e6:>10.3f} {floor * 1e6:>10.3f} {ours / floor:>14.2f}")
    print("target: call + completion at most 2x a Python async def")


if __name__ == "__main__":
    main()
