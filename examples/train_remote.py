"""The whole system on one machine: the local service, a simulator process and a trainer.

The trainer is this process. After `init_velmoran(key, "trainer")` it is ordinary gymnasium
code: `gym.make("CartPole-v1")` returns an environment whose `reset` and `step` run in the
simulator process. It plays with a random policy and prints each episode's return and the
steps per second. Everything started here is stopped at the end, also on Ctrl+C.

    .venv/bin/python examples/train_remote.py
    .venv/bin/python examples/train_remote.py --steps 2000 --seed 7
"""

from __future__ import annotations

import argparse
import sys
import time

from localsystem import run_trainer


def play(steps: int, seed: int) -> None:
    import gymnasium as gym

    env = gym.make("CartPole-v1")  # made on the simulator
    env.action_space.seed(seed)
    obs, info = env.reset(seed=seed)
    episode_return, episodes = 0.0, 0
    start = time.perf_counter()
    for _ in range(steps):
        obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
        episode_return += float(reward)
        if terminated or truncated:
            episodes += 1
            print(f"episode {episodes}: return {episode_return:.0f}", flush=True)
            episode_return = 0.0
            obs, info = env.reset()
    elapsed = time.perf_counter() - start
    env.close()
    print(f"{steps} remote steps in {elapsed:.2f} s: {steps / elapsed:,.0f} steps per second "
          f"({episodes} episodes finished)", flush=True)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=int, default=500, help="environment steps to play (default 500)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the first reset and the policy (default 0)")
    ap.add_argument("--show-simulator", action="store_true", help="echo the simulator's console lines")
    args = ap.parse_args(argv)

    return run_trainer(lambda: play(args.steps, args.seed), echo_simulator=args.show_simulator,
                       num_workers=1, num_env_runners=1)


if __name__ == "__main__":
    sys.exit(main())
