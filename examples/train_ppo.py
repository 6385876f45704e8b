"""Stable-Baselines3's PPO learns CartPole-v1 while the environments run in a simulator process.

The local service and a simulator process start on this machine; this process is the trainer.
After `init_velmoran(key, "trainer")` the training code is ordinary Stable-Baselines3: every
`step` of the 8 environments of `make_vec_env` goes to the simulator in one batch per
environment runner. PPO prints its own progress table; at the end the trained policy plays 10
episodes (remotely too) and the mean episode return is printed. Everything started here is
stopped at the end, also on Ctrl+C.

    ./run example                               # or: .venv/bin/python examples/train_ppo.py
    ./run example --timesteps 100000 --seed 3
"""

from __future__ import annotations

import argparse
import sys
import time

from localsystem import run_trainer


def train(timesteps: int, n_envs: int, seed: int) -> float:
    import torch
    from stable_baselines3 import PPO
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.evaluation import evaluate_policy

    torch.set_num_threads(1)  # a small network: more threads only wait on each other
    env = make_vec_env("CartPole-v1", n_envs=n_envs, seed=seed)  # made on the simulator
    # The RL Zoo's settings for CartPole-v1.
    model = PPO("MlpPolicy", env, n_steps=32, batch_size=256, gae_lambda=0.8, gamma=0.98, n_epochs=20,
                ent_coef=0.0, learning_rate=lambda f: f * 1e-3, clip_range=lambda f: f * 0.2, seed=seed, verbose=1)
    start = time.perf_counter()
    model.learn(total_timesteps=timesteps)
    elapsed = time.perf_counter() - start
    env.close()
    print(f"trained for {model.num_timesteps} remote steps in {elapsed:.0f} s "
          f"({model.num_timesteps / elapsed:,.0f} steps per second, learning included)", flush=True)

    evaluation = make_vec_env("CartPole-v1", n_envs=1, seed=seed + 1000)
    mean_return, std_return = evaluate_policy(model, evaluation, n_eval_episodes=10)
    evaluation.close()
    print(f"final mean episode return over 10 episodes: {mean_return:.1f} +/- {std_return:.1f}", flush=True)
    return mean_return


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--timesteps", type=int, default=60_000, help="environment steps to train for (default 60000)")
    ap.add_argument("--n-envs", type=int, default=8, help="environments of the vector environment (default 8)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the environments and the model (default 0)")
    ap.add_argument("--show-simulator", action="store_true", help="echo the simulator's console lines")
    args = ap.parse_args(argv)

    return run_trainer(lambda: train(args.timesteps, args.n_envs, args.seed), echo_simulator=args.show_simulator,
                       num_workers=2, num_env_runners=2)


if __name__ == "__main__":
    sys.exit(main())
