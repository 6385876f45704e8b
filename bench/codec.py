"""Speed of the wire codec against the same pipeline built from Python packages.

Packs and unpacks a table of realistic relay messages with `wirepack.pack_request` /
`unpack_response` and with msgpack + lz4.frame + base64 (the reference pipeline, with the
same array hooks), in one run, and prints the time per call and the ratio per message and
direction (ratio > 1: the codec is faster).

Run: ./run bench bench/codec.py
"""

from __future__ import annotations

import os

# NumPy's BLAS threads spin after start-up and steal time from whichever side is being timed;
# nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import statistics
import sys
import time

import lz4.frame
import msgpack
import numpy as np

from velmoran._internal import wirepack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from refcodec import ref_pack, ref_unpack  # noqa: E402

# ---- the messages --------------------------------------------------------------------------


def env_keys(n):
    return [f"7f3a9c1e-{i:04d}" for i in range(n)]


def cartpole_step_reply(n_envs=64, seed=0):
    """What an environment runner sends for one step of 64 CartPole environments: per key the
    five step fields, arrays already turned into nested lists."""
    rng = np.random.default_rng(seed)
    keys = env_keys(n_envs)
    obs = rng.normal(0, 0.5, size=(n_envs, 4)).astype(np.float32)
    done = rng.random(n_envs) < 0.05
    return {
        "kind": "step",
        "runner_id": "runner-3",
        "seq": 1841,
        "obs": {k: obs[i].tolist() for i, k in enumerate(keys)},
        "reward": {k: 1.0 for k in keys},
        "terminated": {k: bool(done[i]) for i, k in enumerate(keys)},
        "truncated": {k: False for k in keys},
        "info": {
            k: ({"episode": {"r": 87.0, "l": 87, "t": 1.9321}} if done[i] else {}) for i, k in enumerate(keys)
        },
    }


def atari_frames(n=16, seed=1):
    """16 stacked uint8 frames of 84x84x4, built like downsampled Atari screens: flat
    background bands, a few sprites that move between the stacked frames, a noisy score bar."""
    rng = np.random.default_rng(seed)
    frames = {}
    for i, k in enumerate(env_keys(n)):
        base = np.zeros((84, 84), dtype=np.uint8)
        base[:, :] = 40 + (np.arange(84)[:, None] // 12) * 14  # background bands
        base[70:74, :] = 150  # floor
        base[:8, :] = rng.integers(0, 255, size=(8, 84), dtype=np.uint8) // 64 * 64  # score bar
        stack = np.empty((84, 84, 4), dtype=np.uint8)
        x, y = rng.integers(10, 60, size=2)
        for t in range(4):
            f = base.copy()
            f[y + t : y + t + 6, x : x + 4] = 200  # player
            f[30 : 34, (x * 3 + 7 * t) % 80 : (x * 3 + 7 * t) % 80 + 4] = 90  # enemy
            stack[:, :, t] = f
        frames[k] = stack
    return {"kind": "reset", "runner_id": "runner-1", "seq": 12, "obs": frames, "info": {k: {} for k in frames}}


def nested_info(depth=8, fanout=3):
    """A deeply nested info dict: statistics, episode records and diagnostics of mixed types."""

    def level(d):
        node = {
            "count": d * 1000 + 17,
            "mean": 0.125 * d,
            "ok": d % 2 == 0,
            "label": f"level-{d}",
            "hist": [d, d + 1, d + 2, 0.5, -1],
            "extra": None,
        }
        if d < depth:
            for j in range(fanout if d < 4 else 1):
                node[f"child_{j}"] = level(d + 1)
        return node

    return {"kind": "step", "runner_id": "runner-2", "seq": 77, "info": {"env-0": level(0)}}


MESSAGES = [
    ("CartPole step reply, 64 envs (nested lists)", cartpole_step_reply()),
    ("16 Atari frames 84x84x4 uint8 (arrays)", atari_frames()),
    ("deeply nested info dict", nested_info()),
]

# ---- timing --------------------------------------------------------------------------------


def per_call(fn, arg, budget=0.25, repeats=7):
    """Seconds per call: the median of `repeats` runs, each long enough to time reliably."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn(arg)
        elapsed = time.perf_counter() - t0
        if elapsed > budget / repeats:
            break
        n *= 2
    runs = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(n):
            fn(arg)
        runs.append((time.perf_counter() - t0) / n)
    return statistics.median(runs)


def fmt(seconds):
    return f"{seconds * 1e6:9.1f} us"


def main():
    print(f"wire codec vs msgpack {msgpack.version} + lz4 {lz4.library_version_string()} + base64")
    print(f"{'message':48s} {'dir':6s} {'wirepack':>12s} {'reference':>12s} {'ratio':>7s} {'text size':>18s}")
    worst = None
    for name, msg in MESSAGES:
        ours_text = wirepack.pack_request(msg)
        ref_text = ref_pack(msg)
        for direction, ours_fn, ref_fn, ours_arg, ref_arg in (
            ("pack", wirepack.pack_request, ref_pack, msg, msg),
            ("unpack", wirepack.unpack_response, ref_unpack, ours_text, ref_text),
        ):
            t_ours = per_call(ours_fn, ours_arg)
            t_ref = per_call(ref_fn, ref_arg)
            ratio = t_ref / t_ours
            worst = ratio if worst is None else min(worst, ratio)
            sizes = f"{len(ours_text)}/{len(ref_text)}" if direction == "pack" else ""
            print(f"{name:48s} {direction:6s} {fmt(t_ours)} {fmt(t_ref)} {ratio:6.2f}x {sizes:>18s}")
    print(f"lowest ratio: {worst:.2f}x (text sizes: wirepack/reference characters)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
