"""PPO's rollout collection on CartPole-v1 with `make_vec_env(n_envs=N)`, N = 8 and 16: environment
steps per second with the environments remote (local service + simulator process) against a
local `DummyVecEnv` and a local `SubprocVecEnv`, in one run, with the ratios remote / local.

Collection is what PPO does between its updates: the policy's forward pass and one vector step
per step; it is timed from SB3's own rollout callbacks, as the median over several rollouts
after a warm-up one, and the updates in between are not counted. The local runs come first,
with Stable-Baselines3 as it is; then this process becomes a trainer with
`init_velmoran(key, "trainer", num_workers=2, num_env_runners=2)` and the same code runs with the
environments on the simulator. To show where a remote step's time goes, the parts are timed on
their own at N=8: the policy's forward pass, one remote vector step without the policy, one
remote step of a single environment (a round trip through the gym worker, the service and the
simulator), and the automatic resets after finished episodes, which are round trips of their own.
"""

import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import numpy as np  # noqa: E402

from localsystem import LocalSystem  # noqa: E402

SIZES = (8, 16)
N_STEPS = 128  # steps per environment in one rollout
ROLLOUTS = 5  # timed rollouts, after one warm-up rollout
STEP_ROUNDS = 300


def collection_rate(venv, n_envs):
    """Median environment steps per second of PPO's rollout collection."""
    import torch
    from stable_baselines3 import PPO
    from stable_baselines3.common.callbacks import BaseCallback

    torch.set_num_threads(1)

    class Timer(BaseCallback):
        def __init__(self):
            super().__init__()
            self.rates = []

        def _on_rollout_start(self):
            self.start = time.perf_counter()

        def _on_rollout_end(self):
            self.rates.append(N_STEPS * n_envs / (time.perf_counter() - self.start))

        def _on_step(self):
            return True

    model = PPO("MlpPolicy", venv, n_steps=N_STEPS, batch_size=N_STEPS * n_envs, n_epochs=1, seed=0)
    timer = Timer()
    model.learn(total_timesteps=(ROLLOUTS + 1) * N_STEPS * n_envs, callback=timer)
    return statistics.median(timer.rates[1:]), model


def step_ms(step, rounds=STEP_ROUNDS):
    for _ in range(20):
        step()
    t0 = time.perf_counter()
    for _ in range(rounds):
        step()
    return (time.perf_counter() - t0) / rounds * 1e3


def local_rates():
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv

    rates, models = {}, {}
    for n in SIZES:
        for cls in (DummyVecEnv, SubprocVecEnv):
            venv = make_vec_env("CartPole-v1", n_envs=n, seed=0, vec_env_cls=cls)
            rates[(n, cls.__name__)], models[n] = collection_rate(venv, n)
            venv.close()
    return rates, models


def where_the_time_goes(model, n):
    import gymnasium as gym
    import torch
    from stable_baselines3.common.env_util import make_vec_env

    venv = make_vec_env("CartPole-v1", n_envs=n, seed=0)
    obs = venv.reset()
    rng = np.random.default_rng(0)
    dones = []

    def vec_step():
        dones.append(venv.step(rng.integers(0, 2, n))[2].sum())

    vec = step_ms(vec_step)
    venv.close()
    with torch.no_grad():
        policy = step_ms(lambda: model.policy(torch.as_tensor(obs)))
    single = gym.make("CartPole-v1")
    single.reset(seed=0)
    state = {"done": False}

    def one_step():
        if state["done"]:
            single.reset()
        _, _, terminated, truncated, _ = single.step(0)
        state["done"] = terminated or truncated

    round_trip = step_ms(one_step)
    single.close()
    return policy, vec, round_trip, float(np.mean(dones))


def main():
    print("local collection (Stable-Baselines3 without velmoran) ...", flush=True)
    local, models = local_rates()
    with LocalSystem() as system:
        import velmoran
        from stable_baselines3.common.env_util import make_vec_env

        try:
            if not velmoran.init_velmoran(system.api_key, "trainer", num_workers=2, num_env_runners=2):
                return 1
            remote = {}
            for n in SIZES:
                venv = make_vec_env("CartPole-v1", n_envs=n, seed=0)
                remote[n], _ = collection_rate(venv, n)
                venv.close()
            parts = where_the_time_goes(models[8], 8)
        finally:
            velmoran.shutdown_velmoran()

    print(f"\n{'N':>4} {'remote':>10} {'Dummy':>10} {'Subproc':>10} {'remote/Dummy':>13} {'remote/Subproc':>15}"
          "   (environment steps per second of PPO's collection)")
    for n in SIZES:
        d, s = local[(n, "DummyVecEnv")], local[(n, "SubprocVecEnv")]
        print(f"{n:>4} {remote[n]:>10,.0f} {d:>10,.0f} {s:>10,.0f} {remote[n] / d:>13.2f} {remote[n] / s:>15.2f}")
    policy, vec, round_trip, resets = parts
    print(f"\nN=8, per vector step (2 runners, 2 gym workers):")
    print(f"  policy forward pass                              {policy:>7.2f} ms")
    print(f"  remote vector step, without the policy           {vec:>7.2f} ms")
    print(f"  one remote step of a single environment          {round_trip:>7.2f} ms  (one round trip)")
    print(f"  episodes ending per vector step                  {resets:>7.2f}     (each costs one more round trip)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
