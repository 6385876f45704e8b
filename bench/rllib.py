"""RLlib PPO sampling on CartPole-v1 with 2 environment runners of 8 environments each:
environment steps per second with the environments on a simulator (through the local service)
against the same configuration with local environments, measured in one run.

Each side runs in a trainer process of its own (one Ray start each); the first training
iteration is a warm-up, the median of the others counts. Steps per second are the
environment steps sampled in an iteration over RLlib's sampling time of that iteration.

    ./run bench bench/rllib.py
"""

import json
import os
import secrets
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))

RUNNERS, ENVS, ITERATIONS, BATCH = 2, 8, 4, 4000

TRAINER = r"""
import json, os, statistics, sys
remote = sys.argv[1] == "remote"
import ray
if remote:
    import velmoran
    assert velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer")
ray.init(num_cpus=4, include_dashboard=False, log_to_driver=False)
from ray.rllib.algorithms.ppo import PPOConfig
config = (PPOConfig().environment("CartPole-v1")
          .env_runners(num_env_runners=%(runners)d, num_envs_per_env_runner=%(envs)d)
          .training(train_batch_size_per_learner=%(batch)d, minibatch_size=500, num_epochs=1))
algo = config.build_algo()
rates = []
for i in range(%(iterations)d):
    r = algo.train()
    runners = r["env_runners"]
    # a remote runner's sub-environments are the agents of one multi-agent environment
    steps = runners.get("num_agent_steps_sampled", {}) if remote else runners.get("num_env_steps_sampled")
    steps = sum(steps.values()) if isinstance(steps, dict) else steps
    seconds = r["timers"]["env_runner_sampling_timer"]
    if i:
        rates.append(steps / seconds)
algo.stop()
ray.shutdown()
print("RATE " + json.dumps(statistics.median(rates)))
"""


def run_trainer(mode, env):
    code = TRAINER % {"runners": RUNNERS, "envs": ENVS, "batch": BATCH, "iterations": ITERATIONS}
    out = subprocess.run([sys.executable, "-c", code, mode], env=env, capture_output=True, text=True, timeout=1200)
    for line in out.stdout.splitlines():
        if line.startswith("RATE "):
            return json.loads(line[5:])
    raise SystemExit(f"the {mode} trainer failed:\n{out.stdout[-3000:]}\n{out.stderr[-3000:]}")


def main():
    import servicekit
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0)).start()
    env = servicekit.child_env(svc)
    try:
        with servicekit.simulator_process(svc):
            started = time.monotonic()
            local = run_trainer("local", {k: v for k, v in env.items() if k != "VELMORAN_URL"})
            remote = run_trainer("remote", env)
        print(f"RLlib PPO sampling, CartPole-v1, {RUNNERS} env runners x {ENVS} environments "
              f"({ITERATIONS - 1} measured iterations of {BATCH} steps, {time.monotonic() - started:.0f} s in all)")
        print(f"  local environments : {local:10.0f} env steps/s")
        print(f"  on the simulator   : {remote:10.0f} env steps/s")
        print(f"  remote / local     : {remote / local:10.3f}")
    finally:
        svc.close()

if __name__ == "__main__":
    main()
