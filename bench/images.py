"""Image observations: steps per second of 32 remote environments of 84x84x3 uint8 random frames
against gymnasium's AsyncVectorEnv of the same environments, and one remote 210x160x3 (Atari-size)
environment against a remote CartPole step.

One run starts the local service and a simulator process on this machine (examples/localsystem.py)
and makes this process a trainer; the remote environments are made with gymnasium's own names, as
training code does. Frames are random (LZ4 gains nothing: the worst case). Figures are medians of
several timed rounds after a warm-up; the ratios compare the remote rate with the baseline measured
in the same run.
"""

import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

from localsystem import LocalSystem  # noqa: E402

FRAMES_ID = "VmRandomFrames-v0"
ROUNDS = 5


def steps_per_second(env, n, steps, warmup=5):
    """Median steps per second over ROUNDS rounds of `steps` steps (of a vector environment of
    `n`, or of a single environment when `n` is None)."""
    env.reset(seed=0)
    action = 0 if n is None else np.zeros(n, dtype=np.int64)
    for _ in range(warmup):
        env.step(action)
    rates = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for _ in range(steps):
            env.step(action)
        rates.append(steps / (time.perf_counter() - t0))
    return statistics.median(rates)


def main():
    paths = os.pathsep.join(p for p in (HERE, os.environ.get("PYTHONPATH", "")) if p)
    os.environ["PYTHONPATH"] = paths
    with LocalSystem(simulator_env={"VELMORAN_SIMULATOR_MODULES": "_frames"}) as system:
        import gymnasium as gym

        import velmoran

        from velmoran._internal.learner.gymproxy import GymEnvWrapper

        local_vector = gym.vector.AsyncVectorEnv
        try:
            if not velmoran.init_velmoran(system.api_key, "trainer", num_workers=1, num_env_runners=1):
                return 1
            gym.register(FRAMES_ID, entry_point="_frames:RandomFrames")  # its entry point travels
            n = 32
            remote = gym.make_vec(FRAMES_ID, num_envs=n)
            if not isinstance(remote, GymEnvWrapper):
                print("the remote environment could not be made (see the line above)")
                return 1
            remote_rate = steps_per_second(remote, n, 20)
            remote.close()
            local = local_vector([lambda: __import__("_frames").RandomFrames()] * n)
            async_rate = steps_per_second(local, n, 20)
            local.close()
            by_n = {}
            for k in (1, 2, 4, 8, 16):
                env = gym.make_vec(FRAMES_ID, num_envs=k)
                by_n[k] = 1e3 / steps_per_second(env, k, 20)
                env.close()
            by_n[n] = 1e3 / remote_rate
            print("remote make_vec of N environments of 84x84x3 uint8, milliseconds per vector step "
                  "(and per environment):")
            for k, ms in by_n.items():
                print(f"  N={k:<3} {ms:>8.2f} ms  {ms / k:>6.2f} ms")
            print(f"{n} environments of 84x84x3 uint8 (vector steps per second):")
            print(f"  remote make_vec          {remote_rate:>10,.1f}")
            print(f"  gymnasium AsyncVectorEnv {async_rate:>10,.1f}")
            print(f"  remote / async           {remote_rate / async_rate:>10.2f}")

            atari = gym.make(FRAMES_ID, shape=(210, 160, 3))
            assert isinstance(atari.unwrapped, GymEnvWrapper)
            atari_rate = steps_per_second(atari, None, 200)
            atari.close()
            cartpole = gym.make("CartPole-v1")
            cartpole_rate = steps_per_second(cartpole, None, 200)
            cartpole.close()
            print("one remote environment (milliseconds per step):")
            print(f"  210x160x3 uint8 frames   {1e3 / atari_rate:>10.2f}")
            print(f"  CartPole-v1              {1e3 / cartpole_rate:>10.2f}")
            print(f"  frames / CartPole        {cartpole_rate / atari_rate:>10.2f}")
        finally:
            velmoran.shutdown_velmoran()
    return 0


if __name__ == "__main__":
    sys.exit(main())
