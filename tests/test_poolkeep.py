"""The environment pool and manager: runners spread over the gym workers of a session, slots
handed out in rotation over the runners, and a shutdown that runs once and wipes the proxies of
the pool's manager. A trainer with 2 workers and 5 runners against the local service and a
real simulator; the construction edge cases need no network."""

import secrets
import threading

import gymnasium as gym
import pytest

from servicekit import simulator_process, trainer_in_process
from velmoran._internal.errtaxon import GymWorkerStartupError, RemoteException, determine_exception
from velmoran._internal.learner import gymhook, poolkeep
from velmoran._internal.learner.poolkeep import RemoteEnvManager, RemoteEnvPool

STARTUP_TITLE = determine_exception(GymWorkerStartupError("x"))[0]


@pytest.fixture(scope="module")
def pool():
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0)).start()
    try:
        with simulator_process(svc), trainer_in_process(svc, num_workers=2, num_env_runners=5):
            yield gymhook._global_gateway_pool
    finally:
        svc.close()


def test_runners_spread_over_the_workers_and_slots_rotate_over_the_runners(pool):
    assert (pool.num_env_runners, pool.num_workers) == (5, 2)
    assert pool.runner_to_worker == {0: 0, 1: 1, 2: 0, 3: 1, 4: 0}
    first, second = pool.gym_workers
    assert (first.worker_index, second.worker_index) == (0, 1)
    assert first.env_worker.runner_ids == {0, 2, 4} and second.env_worker.runner_ids == {1, 3}
    assert RemoteEnvPool._instance is pool

    # Seven assignments on the fresh pool: runner k mod R, index k div R, whatever worker serves it.
    assert pool._next_runner == 0 and pool.runner_env_counts == [0] * 5
    slots = [pool.assign_gym_worker() for _ in range(7)]
    assert [(pool.gym_workers.index(w), r, i) for w, r, i in slots] == [
        (0, 0, 0), (1, 1, 0), (0, 2, 0), (1, 3, 0), (0, 4, 0), (0, 0, 1), (1, 1, 1)]
    assert pool.runner_env_counts == [2, 2, 1, 1, 1] and pool._next_runner == 2


def test_environments_take_the_next_slot_and_keep_working(pool):
    runner = pool._next_runner
    index = pool.runner_env_counts[runner]
    env = gym.make("CartPole-v1")
    assert (env.runner_id, env.env_idx) == (runner, str(index))
    assert env.gym_worker is pool.gym_workers[runner % 2]
    env.reset(seed=0)
    env.step(0)

    manager = RemoteEnvManager(pool)
    with pytest.raises(RemoteException) as raised:
        manager.create_gym_env("CartPole-v1", runner_id=3)  # a slot field given twice
    assert raised.value.title == STARTUP_TITLE
    nxt = (runner + 2) % 5
    assert pool._next_runner == nxt  # the failed call consumed its slot


@pytest.mark.parametrize("config, built", [
    ({"num_env_runners": "0", "num_workers": "2"}, True),  # counts as numeric texts; no runner, no worker
    ({"num_env_runners": 1, "num_workers": 0}, False),
    ({"num_env_runners": "x"}, False),
])
def test_pool_construction_edge_cases(config, built):
    current = getattr(RemoteEnvPool, "_instance", None)
    if not built:
        with pytest.raises(RemoteException) as raised:
            RemoteEnvPool(config)
        assert raised.value.title == STARTUP_TITLE
        assert getattr(RemoteEnvPool, "_instance", None) is current
        return
    with RemoteEnvPool(config) as empty:
        assert empty.gym_workers == [] and empty.runner_env_counts == []
        with pytest.raises(RemoteException) as raised:
            empty.assign_gym_worker()
        assert raised.value.title == STARTUP_TITLE
    assert empty._closed
    RemoteEnvPool._instance = current


def test_shutdown_runs_once_and_wipes_only_the_proxies_of_the_pools_manager(pool):
    # Last in this module: it ends the session's pool.
    older = gym.make("CartPole-v1")  # made through a manager that the next call replaces
    newer = gym.make("CartPole-v1")
    calls = []
    for worker in pool.gym_workers:
        real = worker.shutdown
        worker.shutdown = lambda real=real, **options: (calls.append(options), real(**options))

    threads = [threading.Thread(target=pool.shutdown) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert [c["global_shutdown"] for c in calls] == [False, False]  # each worker once, by one caller
    # wiped: its abort flag, whether it was closed and what describes the environment stay
    assert set(vars(newer)) == {"_aborted", "closed", "num_envs", "observation_space", "action_space", "metadata",
                                "render_mode", "spec"}
    assert newer._aborted and not newer.closed and not hasattr(newer, "gym_worker")
    assert older.runner_id is not None and not older._aborted
    assert pool.gym_workers == [] and pool.runner_to_worker == {} and set(pool.runner_env_counts) == {0}
    assert getattr(RemoteEnvPool, "_instance", None) is None
    with pytest.raises(RemoteException):
        older.step(0)  # its gym worker is shut down
    with pytest.raises(RemoteException) as raised:
        pool.assign_gym_worker()
    assert raised.value.title == STARTUP_TITLE
    poolkeep._shutdown_current_pool()  # the exit hook finds no current pool and does nothing
