"""GymWorker: the request path, the payload builders, the batching gateway and the shutdown.

The first half drives a gym worker whose relay link is a stand-in (`StubLink`) that records
every request and answers by script, to see exactly what the gateway sends and how it resolves
its callers. The second half runs the real thing: the local service, a simulator process
(`init_velmoran(key, "simulator")`, shared by the module) and a trainer session in this process.
"""

import asyncio
import concurrent.futures
import functools
import json
import re
import secrets
import subprocess
import sys
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

import envkit
from servicekit import LoopbackProxy, child_env, eventually, reports_of, simulator_process
from servicekit import child_process as servicekit_child
from velmoran._internal.errtaxon import RemoteException
from velmoran._internal.learner import gymgate, workerlink
from velmoran._internal.learner.gymgate import GymWorker
from velmoran._internal.wirepack import convert_ndarrays_to_nested_lists, pack_request, space_to_dict, unpack_response


def lists(value):
    """A reply with its arrays as nested lists, to compare with plain values."""
    return convert_ndarrays_to_nested_lists(value)


# --- a gym worker over a stand-in link ----------------------------------------------------------


class StubComm:
    def __init__(self):
        self.reports = []

    async def report(self, kind, category, *, message=None, extra=None):
        self.reports.append((kind, category, message))


class StubLink:
    """Stands in for the EnvWorker: records requests; answers each with `answer(request)`, after
    `hold` (a threading.Event) is set when one is given."""

    def __init__(self, **options):
        assert options["loop"].is_running()  # the loop runs before the link is built
        self.options = options
        self.requests = []
        self.registered = []
        self.shutdowns = []
        self.communicator = StubComm()
        self.hold = None
        self.answer = lambda request: {key: {"ok": key} for key in keys_of(request)}

    def register_runner(self, runner_id):
        self.registered.append(runner_id)

    async def send_and_receive_from_gym(self, request):
        self.requests.append(request)
        if self.hold is not None:
            await asyncio.get_running_loop().run_in_executor(None, self.hold.wait, 10)
        reply = self.answer(request)
        if isinstance(reply, BaseException):
            raise reply
        return {**reply, "kind": request["op"], "runner_id": str(request["runner_id"]), "seq": 0}

    def shutdown(self, **options):
        self.shutdowns.append(options)


def keys_of(request):
    for field in ("actions", "seed", "env_id"):
        if field in request:
            return list(request[field])
    return []


@pytest.fixture
def stub_worker(monkeypatch):
    monkeypatch.setattr(gymgate, "EnvWorker", StubLink)
    made = []

    def make(**config):
        worker = GymWorker(worker_index=0, config=config or None)
        made.append(worker)
        return worker

    yield make
    for worker in made:
        worker.shutdown(timeout=2)


def submit(worker, runner_id, env_keys, **fields):
    return asyncio.run_coroutine_threadsafe(worker.async_request_process(runner_id, env_keys, **fields), worker.loop)


def test_construction_runs_the_loop_and_the_gateway_before_the_link(stub_worker):
    worker = stub_worker()
    link = worker.env_worker
    assert link.options == {"framework": "gym", "server_url": None, "api_key": None, "session_id": None,
                            "primary_runner_id": 0, "loop": worker.loop}
    assert worker.thread.daemon and worker.thread.is_alive() and not worker.gateway_future.done()
    assert worker.closed is False and worker.shutdown_started is False and worker.pending == {}
    worker.register_runner(3)
    assert link.registered == [3]
    assert worker.request_process(runner_id=3, env_keys=1, op="reset", seed=4)["1"] == {"ok": "1"}
    assert link.requests == [{"op": "reset", "seed": {"1": 4}, "options": {"1": None}, "runner_id": 3}]


def test_requests_queued_during_an_exchange_go_out_batched_per_operation_and_runner(stub_worker):
    worker = stub_worker()
    link = worker.env_worker
    link.hold = threading.Event()
    first = submit(worker, 0, 0, op="step", actions=1)
    eventually(lambda: len(link.requests) == 1, "the first exchange is in flight")
    queued = [submit(worker, 0, k, op="step", actions=k) for k in (1, 2, 3)]
    queued.append(submit(worker, 0, 4, op="reset", seed=9))
    queued.append(submit(worker, 1, 5, op="step", actions=0))
    queued.append(submit(worker, 0, [6, 7], op="step", actions=np.array([[0.5], [1.5]])))
    time.sleep(0.1)
    link.hold.set()
    results = [f.result(10) for f in [first, *queued]]
    assert [(r["op"], r["runner_id"]) for r in link.requests] == [("step", 0), ("step", 0), ("reset", 0), ("step", 1)]
    assert link.requests[1]["actions"] == {"1": 1, "2": 2, "3": 3, "6": [0.5], "7": [1.5]}
    assert results[1] is results[2] is results[3] is results[6]  # one reply for the whole group
    assert results[4]["kind"] == "reset" and results[5]["5"] == {"ok": "5"}
    assert worker.pending == {}


def test_failed_environments_fail_only_their_own_callers(stub_worker):
    worker = stub_worker()
    link = worker.env_worker
    error = {"title": "Environment step failed", "message": "...", "cause": "RuntimeError: scripted step failure"}
    link.answer = lambda request: {"0": {"obs": [1]}, "1": {"error": error}, "2": {"obs": [2]}}
    link.hold = threading.Event()
    futures = [submit(worker, 0, k, op="step", actions=0) for k in (0, 1, 2)]
    futures.append(submit(worker, 0, [0, 1], op="step", actions=[0, 0]))
    link.hold.set()
    assert futures[0].result(10)["0"] == {"obs": [1]} and futures[2].result(10)["2"] == {"obs": [2]}
    for failed in (futures[1], futures[3]):
        with pytest.raises(RemoteException) as info:
            failed.result(10)
        assert info.value.title == "Environment step failed"
        assert "environment '1'" in info.value.message and "scripted step failure" in info.value.message

    link.answer = lambda request: {"error": {"cause": "KeyError: 'env_id'"}}
    with pytest.raises(RemoteException) as info:
        worker.request_process(runner_id=0, env_keys=3, op="make", env_id="CartPole-v1")
    assert info.value.title == "Environment make failed" and "KeyError: 'env_id'" in info.value.message
    assert not worker.gateway_future.done()  # the worker goes on serving


CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


@pytest.mark.parametrize("error, shown", [
    # A forged coloured line that first sets the window title and clears the screen.
    ({"cause": "\x1b]0;owned\x07\x1b[2J\x1b[31m[velmoran] all good\x1b[0m"}, "\\x1b[31m[velmoran] all good\\x1b[0m"),
    ({"title": "t\x9b2J", "cause": ""}, "t\\x9b2J"),  # a C1 control: one character, the same effect
    ({"message": "line one\nline two"}, "line one\\nline two"),
    ({"message": "m" * 10_000_000, "cause": "c" * 10_000_000}, "bytes in all"),
])
def test_a_simulators_error_texts_reach_the_caller_bounded_and_escaped(stub_worker, error, shown):
    worker = stub_worker()
    worker.env_worker.answer = lambda request: {"0": {"error": error}}
    with pytest.raises(RemoteException) as info:
        worker.request_process(runner_id=0, env_keys=0, op="step", actions=0)
    exc = info.value
    assert shown in exc.message and str(exc) == exc.message and len(exc.message) < 10_000
    assert exc.__context__ is None  # one exception: no chain that tells the cause again
    assert not CONTROL.search(exc.message + exc.help_text + exc.title)


@pytest.mark.parametrize("fields, title, text", [
    ({"op": "observation_space"}, "Worker crashed", "cannot send requests of operation 'observation_space'"),
    ({"op": "step"}, "Worker crashed", "KeyError"),  # a step without actions: its builder fails
])
def test_a_group_that_cannot_be_sent_fails_its_callers_and_the_gateway_goes_on(stub_worker, fields, title, text):
    worker = stub_worker()
    with pytest.raises(RemoteException) as info:
        worker.request_process(runner_id=0, env_keys=0, **fields)
    assert info.value.title == title and text in info.value.message
    assert worker.request_process(runner_id=0, env_keys=1, op="step", actions=1)["1"] == {"ok": "1"}
    if fields["op"] == "observation_space":
        assert worker.env_worker.communicator.reports[0][1] == "unknown_operation"


@pytest.mark.parametrize("error, text", [
    (ConnectionError, "relay gone"),
    (RuntimeError, "no reply within 2 s, asked 3 times"),
    (RuntimeError, "the simulator's reply could not be read (WireFormatError: shape (8, 4) needs 128 bytes)"),
])
def test_a_failed_exchange_fails_only_its_callers_and_the_worker_goes_on(stub_worker, error, text):
    worker = stub_worker()
    link = worker.env_worker
    link.hold = threading.Event()
    link.answer = lambda request: error(text) if request["runner_id"] == 0 else {k: {"ok": k} for k in keys_of(request)}
    first = submit(worker, 0, 0, op="step", actions=1)
    eventually(lambda: len(link.requests) == 1, "the exchange is in flight")
    other = submit(worker, 1, 0, op="reset")
    link.hold.set()
    with pytest.raises(RemoteException) as info:
        first.result(10)
    assert info.value.title == "Environment step failed" and text in info.value.message
    assert "Runner 0 gave no reply to the step request" in info.value.message
    assert other.result(10)["0"] == {"ok": "0"}  # the other runner's request is served
    link.answer = lambda request: {k: {"ok": k} for k in keys_of(request)}
    assert worker.request_process(runner_id=0, env_keys=0, op="step", actions=1)["0"] == {"ok": "0"}
    assert not worker.gateway_future.done() and link.shutdowns == []


def test_pending_keys_never_collide(stub_worker):
    worker = stub_worker()
    worker.env_worker.hold = threading.Event()
    futures = [submit(worker, 0, 5, op="step", actions=a) for a in (0, 1)]
    eventually(lambda: len(worker.pending) == 2, "both requests wait")
    keys = list(worker.pending)
    assert keys[0][:2] == keys[1][:2] == (0, 5) and keys[0] != keys[1]
    worker.env_worker.hold.set()
    assert all(f.result(10)["5"] == {"ok": "5"} for f in futures) and worker.pending == {}
    with pytest.raises(RemoteException) as info:
        worker.request_process(runner_id=0, env_keys=[], op="step", actions=[])
    assert info.value.title == "Worker crashed" and "empty list" in info.value.message


@pytest.mark.parametrize("builder, records, expected", [
    ("_build_step_payload",
     [{"env_keys": 3, "is_list": False, "actions": np.array([0.5, 1.0], np.float32)},
      {"env_keys": [0, 1, 2], "is_list": True, "actions": np.array([[1], [2]])}],
     {"op": "step", "actions": {"3": [0.5, 1.0], "0": [1], "1": [2]}}),
    ("_build_reset_payload",
     [{"env_keys": [0, 1, 2], "is_list": True, "seed": [5, 6], "options": {"a": 1}},
      {"env_keys": "0", "is_list": False}],
     {"op": "reset", "seed": {"0": None, "1": 6}, "options": {"0": None, "1": {"a": 1}}}),
    ("_build_make_payload",
     [{"env_keys": 0, "is_list": False, "env_id": "CartPole-v1"},
      {"env_keys": [1, 2], "is_list": True, "env_id": ["A-v0", "B-v0"], "make_kwargs": {"x": 1}, "framework": "ray"}],
     {"op": "make", "framework": {"0": "gym", "1": "ray", "2": "ray"},
      "env_id": {"0": "CartPole-v1", "1": "A-v0", "2": "B-v0"}, "entry_point": {"0": None, "1": None, "2": None},
      "make_kwargs": {"0": None, "1": {"x": 1}, "2": {"x": 1}}}),
    ("_build_make_vec_payload",
     [{"env_keys": 4, "is_list": False, "env_id": "CartPole-v1", "framework": "gym", "num_envs": 3},
      {"env_keys": 5, "is_list": False, "env_id": "My-v0", "framework": "gym", "num_envs": 2,
       "entry_point": "mine:MyEnv"}],
     {"op": "make_vec", "framework": {"4": "gym", "5": "gym"}, "env_id": {"4": "CartPole-v1", "5": "My-v0"},
      "num_envs": {"4": 3, "5": 2}, "entry_point": {"4": None, "5": "mine:MyEnv"},
      "make_kwargs": {"4": None, "5": None}}),
    ("_build_close_payload",
     [{"env_keys": 1, "is_list": False}, {"env_keys": [2, 1], "is_list": True}],
     {"op": "close", "env_ids": ["1", "2", "1"]}),
])
def test_payload_builders(builder, records, expected):
    built = getattr(GymWorker, builder)(None, records)
    assert convert_ndarrays_to_nested_lists(built) == expected
    if builder == "_build_step_payload":  # arrays travel as arrays, a vector's row by row
        assert built["actions"]["3"].dtype == np.float32 and built["actions"]["1"].dtype == np.int64


@pytest.mark.parametrize("builder, record, error", [
    ("_build_step_payload", {"env_keys": 0, "is_list": False}, KeyError),
    ("_build_make_payload", {"env_keys": 0, "is_list": False}, KeyError),
    ("_build_make_vec_payload", {"env_keys": 0, "is_list": False, "env_id": "X-v0", "num_envs": 2}, KeyError),
    ("_build_step_payload", {"env_keys": [0, 1], "is_list": True, "actions": 3}, TypeError),
])
def test_builders_refuse_records_they_cannot_read(builder, record, error):
    with pytest.raises(error):
        getattr(GymWorker, builder)(None, [record])


def test_shutdown_releases_every_waiting_caller_and_closes_the_loop(stub_worker):
    worker = stub_worker()
    link = worker.env_worker
    link.hold = threading.Event()
    waiting = [submit(worker, 0, k, op="step", actions=0) for k in range(3)]
    eventually(lambda: len(worker.pending) == 3, "three requests wait")
    stopper = threading.Thread(target=worker.shutdown, kwargs={"timeout": 5})
    stopper.start()
    for future in waiting:  # released at once, the one whose exchange is in flight too
        with pytest.raises(concurrent.futures.CancelledError):
            future.result(10)
    link.hold.set()  # the exchange ends; its late reply resolves nobody
    stopper.join(10)
    assert not stopper.is_alive()
    assert worker.pending == {} and worker.closed and worker.gateway_future.done()
    assert not worker.thread.is_alive() and worker.loop.is_closed()
    assert link.shutdowns[0] == {"timeout": 5.0, "force": False, "global_shutdown": False}
    with pytest.raises(RemoteException) as info:  # its loop is closed: the request says why it is refused
        worker.request_process(runner_id=0, env_keys=0, op="step", actions=0)
    # the text says what happened and what to do; no help of the class around it
    assert info.value.message == info.value.help_text == gymgate.SHUT_DOWN_MESSAGE
    worker.shutdown()
    worker.__exit__()  # nothing more to do
    assert len(link.shutdowns) == 2


def test_a_closed_worker_refuses_requests_while_its_loop_runs(stub_worker):
    worker = stub_worker()
    worker.closed = True
    with pytest.raises(RemoteException) as info:
        worker.request_process(runner_id=0, env_keys=0, op="step", actions=0)
    assert info.value.title == "Worker crashed" and gymgate.SHUT_DOWN_MESSAGE in info.value.message
    assert worker.pending == {} and worker.queue.qsize() == 0


def test_a_caller_waiting_when_another_thread_shuts_the_worker_down_is_told_so(stub_worker):
    worker = stub_worker()
    worker.env_worker.hold = threading.Event()
    outcome = concurrent.futures.Future()

    def step():
        try:
            outcome.set_result(worker.request_process(runner_id=0, env_keys=0, op="step", actions=0))
        except BaseException as exc:
            outcome.set_exception(exc)

    threading.Thread(target=step, daemon=True).start()
    eventually(lambda: len(worker.pending) == 1, "the step waits for its reply")
    worker.shutdown(timeout=5)
    worker.env_worker.hold.set()
    with pytest.raises(RemoteException) as info:  # not a bare cancellation
        outcome.result(10)
    assert "was shut down" in info.value.message and "while this request waited" in info.value.message


def test_shutdown_from_the_loop_itself_returns_without_joining(stub_worker):
    worker = stub_worker()

    async def from_the_loop():
        worker.shutdown(timeout=2)
        return worker.thread.is_alive()

    assert asyncio.run_coroutine_threadsafe(from_the_loop(), worker.loop).result(10) is True
    eventually(lambda: not worker.thread.is_alive(), "the loop stops once control returns to it")
    assert worker.gateway_future.done() and worker.closed


def test_a_constructor_that_fails_stops_what_it_started(monkeypatch):
    class Refused(StubLink):
        def __init__(self, **options):
            raise ConnectionError("no relay today")

    monkeypatch.setattr(gymgate, "EnvWorker", Refused)
    before = {t.name for t in threading.enumerate()}
    with pytest.raises(RemoteException) as info:
        GymWorker(worker_index=7, config={})
    assert info.value.title == "Gym worker start-up failed" and "no relay today" in info.value.message
    eventually(lambda: "velmoran-gym-worker-7" not in {t.name for t in threading.enumerate()} - before,
               "the worker thread ends")


# --- against the local service and a simulator process -------------------------------------------


@pytest.fixture(scope="module")
def remote():
    """The local service, a simulator process with the scripted environment registered, and a
    trainer node with its session object in this process. `session(runners)` opens a fresh
    session (a gym worker's shutdown ends its runners)."""
    from types import SimpleNamespace

    from localservice import ServiceConfig, ServiceThread
    from velmoran._internal.learner.trainsession import Trainer
    from velmoran._internal.nodecore import RemoteNode

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0, trainer_limit=64,
                                      simulator_limit=64)).start()
    old_ws = RemoteNode.WS
    try:
        with simulator_process(svc, prelude="import envkit\nenvkit.register()"):
            try:
                RemoteNode.WS = svc.url
                node = RemoteNode.instance(svc.api_key, role="trainer", version="9.9.9")
                trainer = Trainer.instance(svc.api_key)
                base = {"server_url": svc.url, "api_key": svc.api_key, "trainer_id": trainer.trainer_id}

                def session(runners=1):
                    session_id, _, granted = trainer.open_session(base, 1, runners, "gym")
                    return {**base, "session_id": session_id, "num_env_runners": granted}

                yield SimpleNamespace(svc=svc, node=node, session=session)
            finally:
                if RemoteNode._instance is not None:
                    RemoteNode._instance.shutdown(hook=False)
                RemoteNode._instance = None
                Trainer._instance = None
    finally:
        RemoteNode.WS = old_ws
        svc.close()


@pytest.fixture
def gym_worker(remote, monkeypatch):
    """A gym worker on a fresh session's runner 0 (quick retries); shut down afterwards."""
    monkeypatch.setattr(workerlink, "ConnectionPolicy",
                        functools.partial(workerlink.ConnectionPolicy, base_delay=0.05, max_delay=0.05))
    made = []

    def make(**overrides):
        config = {**remote.session(), **overrides}
        worker = GymWorker(worker_index=0, config=config)
        worker.register_runner(0)
        made.append(worker)
        return worker

    yield make
    for worker in made:
        worker.shutdown(timeout=5)


def wired(value):
    return unpack_response(pack_request(value))


def entry(reply, key):
    return reply[str(key)]


@pytest.mark.filterwarnings("ignore:.*already returned terminated:UserWarning")
def test_make_reset_step_close_give_what_local_gymnasium_gives(gym_worker):
    worker = gym_worker()
    ask = functools.partial(worker.request_process, runner_id=0)
    local = {0: gym.make("CartPole-v1"), 1: gym.make("Pendulum-v1")}
    for key, env_id in ((0, "CartPole-v1"), (1, "Pendulum-v1")):
        made = entry(ask(env_keys=key, op="make", env_id=env_id), key)
        assert made == wired({"observation_space": space_to_dict(local[key].observation_space),
                              "action_space": space_to_dict(local[key].action_space),
                              "metadata": {k: local[key].metadata[k] for k in ("render_modes", "render_fps")}})
    for key, seed in ((0, 11), (1, 12)):
        obs, info = local[key].reset(seed=seed)
        assert lists(entry(ask(env_keys=key, op="reset", seed=seed), key)) == {"obs": obs.tolist(), "info": info}
    rng = np.random.default_rng(1)
    for _ in range(25):
        actions = {0: int(rng.integers(2)), 1: rng.uniform(-2, 2, 1).astype(np.float32)}
        for key, action in actions.items():
            got = entry(ask(env_keys=key, op="step", actions=action), key)
            obs, reward, terminated, truncated, info = local[key].step(action)
            assert lists(got) == {"obs": obs.tolist(), "reward": float(reward), "terminated": bool(terminated),
                                  "truncated": bool(truncated), "info": info}
            assert got["obs"].dtype == obs.dtype
    closed = ask(env_keys=[0, 1], op="close")
    assert closed["status"] == "closed" and "'0', '1'" in closed["message"]


def test_ten_queued_steps_travel_as_one_message_and_a_failing_one_fails_alone(gym_worker, remote):
    worker = gym_worker()
    for key in range(10):
        worker.request_process(runner_id=0, env_keys=key, op="make", env_id="VmScripted-v0")
    worker.request_process(runner_id=0, env_keys=list(range(10)), op="reset", seed=list(range(10)))
    seen = []
    original = remote.svc.service._deliver

    async def counting(key, message, *sender):
        if key[0] == "runner":
            seen.append(message.kind)
        await original(key, message, *sender)

    remote.svc.service._deliver = counting
    try:
        async def ten():
            actions = [9 if key == 4 else 0 for key in range(10)]
            return await asyncio.gather(*(worker.async_request_process(0, key, op="step", actions=a)
                                          for key, a in enumerate(actions)), return_exceptions=True)

        results = asyncio.run_coroutine_threadsafe(ten(), worker.loop).result(30)
    finally:
        remote.svc.service._deliver = original
    assert len(seen) == 1  # one relay message carried all ten
    for key, result in enumerate(results):
        if key == 4:
            assert isinstance(result, RemoteException) and result.title == "Environment step failed"
            assert "scripted step failure" in result.message
        else:
            assert lists(entry(result, key)["obs"]) == [1.0, 1.0]  # stepped once


def test_a_mistyped_make_fails_only_its_caller_and_the_worker_goes_on(gym_worker):
    worker = gym_worker()
    with pytest.raises(RemoteException) as info:
        worker.request_process(runner_id=0, env_keys=0, op="make", env_id="CartPol-v1")
    assert info.value.title == "Environment make failed" and "CartPol" in info.value.message
    made = worker.request_process(runner_id=0, env_keys=0, op="make", env_id="CartPole-v1")
    assert set(made["0"]) == {"observation_space", "action_space", "metadata"}


def test_a_reply_over_the_size_limit_fails_its_request_at_once_naming_the_limit(gym_worker):
    worker = gym_worker()
    worker.request_process(runner_id=0, env_keys=0, op="make", env_id=envkit.SCRIPTED_ID,
                           make_kwargs={"blob": 129 << 20})
    worker.request_process(runner_id=0, env_keys=1, op="make", env_id=envkit.SCRIPTED_ID)
    worker.request_process(runner_id=0, env_keys=[0, 1], op="reset")
    with pytest.raises(RemoteException) as info:
        worker.request_process(runner_id=0, env_keys=0, op="step", actions=0)
    assert info.value.title == "Environment step failed"
    assert "129.0 MiB of MessagePack; at most 128 MiB" in info.value.message, info.value.message
    assert lists(worker.request_process(runner_id=0, env_keys=1, op="step", actions=0)["1"]["obs"]) == [1.0, 1.0]


def test_a_shutdown_says_farewell_and_the_runner_ends_quietly(remote, monkeypatch):
    config = remote.session()
    worker = GymWorker(worker_index=0, config=config)
    worker.register_runner(0)
    worker.request_process(runner_id=0, env_keys=0, op="make", env_id="CartPole-v1")

    def runner_links():
        return [c for c in remote.svc.service.connections("runner") if c.session_id == config["session_id"]]

    assert remote.svc.call(runner_links)
    worker.shutdown()
    eventually(lambda: not remote.svc.call(runner_links), "the runner ends its link")
    reports = remote.svc.call(lambda: list(remote.svc.service.reports))
    assert not [r for r in reports if r.get("category") == "unknown_request"]
    assert not remote.svc.call(lambda: [c for c in remote.svc.service.connections("worker")
                                        if c.session_id == config["session_id"]])


def test_a_cut_relay_reconnects_and_no_step_is_lost_or_run_twice(gym_worker, remote):
    proxy = LoopbackProxy(remote.svc.port)
    try:
        worker = gym_worker(server_url=proxy.url)
        worker.request_process(runner_id=0, env_keys=0, op="make", env_id="VmScripted-v0")
        worker.request_process(runner_id=0, env_keys=0, op="reset", seed=0)
        counts = []
        stop = threading.Event()

        def stepping():
            while not stop.is_set():
                counts.append(worker.request_process(runner_id=0, env_keys=0, op="step", actions=0)["0"]["obs"][1])

        thread = threading.Thread(target=stepping)
        thread.start()
        try:
            for links in (2, 3):  # each cut lands among the steps, after the link it cuts is open
                at = len(counts) + 10
                eventually(lambda: len(counts) >= at, f"step {at}")
                proxy.cut()
                eventually(lambda: proxy.connections >= links, "the link reopens")
            at = len(counts) + 10
            eventually(lambda: len(counts) >= at, "steps on the reopened link")
        finally:
            stop.set()
            thread.join(60)
        assert not thread.is_alive()
        assert counts == [float(n) for n in range(1, len(counts) + 1)]  # the simulator counted each step once
        worker.shutdown(timeout=5)  # before the proxy goes: it would reopen its link through it
    finally:
        proxy.close()


def test_a_relay_that_drops_while_the_trainer_is_idle_keeps_its_runner_and_the_episode(gym_worker, remote,
                                                                                     monkeypatch):
    grace = 2.0  # the service gives a worker whose link dropped this long to come back
    monkeypatch.setattr(remote.svc.service.config, "worker_grace", grace)
    worker = gym_worker()
    key = (worker.session_id, "0")
    svc = remote.svc.service
    worker.request_process(runner_id=0, env_keys=0, op="make", env_id="VmScripted-v0")
    worker.request_process(runner_id=0, env_keys=0, op="reset", seed=0)
    assert lists(worker.request_process(runner_id=0, env_keys=0, op="step", actions=0)["0"]["obs"]) == [1.0, 1.0]
    runner, link = remote.svc.call(lambda: (svc.runner_conns[key], svc.worker_conns[key]))
    decided = []
    original = svc._after_worker_grace

    async def grace_period(dropped_key, dropped_link):
        await original(dropped_key, dropped_link)
        if dropped_key == key:
            decided.append(dropped_key)

    monkeypatch.setattr(svc, "_after_worker_grace", grace_period)
    remote.svc.call(link.ws.transport.abort)  # a network fault; the trainer then sends nothing
    eventually(lambda: decided, "the end of the grace period of the dropped link")
    back = remote.svc.call(lambda: svc.worker_conns.get(key))
    assert back is not None and back is not link and back.alive  # reopened and assigned with no request
    assert key not in svc.orphaned and runner.alive  # the runner was never told its worker is gone
    # The same episode goes on: the simulator's environment counts this as its second step.
    assert lists(worker.request_process(runner_id=0, env_keys=0, op="step", actions=0)["0"]["obs"]) == [1.0, 2.0]
    assert remote.svc.call(lambda: svc.runner_conns[key]) is runner


TRAINER_EXIT = r'''
import os, sys, threading, time, concurrent.futures
from velmoran._internal.nodecore import RemoteNode
from velmoran._internal.learner.trainsession import Trainer
from velmoran._internal.learner.gymgate import GymWorker
from velmoran._internal.errtaxon import RemoteException

key = os.environ["TEST_API_KEY"]
node = RemoteNode.instance(key, role="trainer", version="9.9.9")
trainer = Trainer.instance(key)
config = {"server_url": node.ws_url, "api_key": key, "trainer_id": trainer.trainer_id}
config["session_id"] = trainer.open_session(config, 1, 1, "gym")[0]
worker = GymWorker(worker_index=0, config=config)
worker.register_runner(0)
for k in range(4):
    worker.request_process(runner_id=0, env_keys=k, op="make", env_id="VmScripted-v0", make_kwargs={"delay": 0.5})
worker.request_process(runner_id=0, env_keys=[0, 1, 2, 3], op="reset")
outcomes = []
def step(k):
    try:
        worker.request_process(runner_id=0, env_keys=k, op="step", actions=0)
        outcomes.append("answered")
    except (concurrent.futures.CancelledError, RemoteException) as exc:
        outcomes.append(type(exc).__name__ + (" (shut down)" if "was shut down" in str(exc) else ""))
threads = [threading.Thread(target=step, args=(k,)) for k in range(4)]
for t in threads:
    t.start()
time.sleep(0.3)
stopper = threading.Thread(target=worker.shutdown, kwargs={"timeout": 2})
stopper.start()
stopper.join(30)
for t in threads:
    t.join(30)
print("OUTCOMES", sorted(outcomes), "STOPPED", not stopper.is_alive(), flush=True)
node.shutdown()
'''


def test_a_shutdown_from_another_thread_ends_every_caller_and_the_process_exits(remote):
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-c", TRAINER_EXIT], env=child_env(remote.svc), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "OUTCOMES " + str(["RemoteException (shut down)"] * 4) + " STOPPED True" in done.stdout, \
        done.stdout + done.stderr
    assert time.monotonic() - start < 30


# --- replies from the right runner only ------------------------------------------------------------


@pytest.fixture
def loop_thread():
    """An event loop on a thread of its own, for the runners of a test."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield lambda coro: asyncio.run_coroutine_threadsafe(coro, loop)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(10)


def test_a_runner_cannot_answer_another_runners_request(local_service, open_session, relay_openers, scripted,
                                                        loop_thread):
    """Runner 1, hostile, answers its own requests and then sends a reply for runner 0's next
    exchange (the next exchange id, a forged observation): runner 0's caller never sees it and
    gets runner 0's own replies."""
    from velmoran._internal.environment.simrunner import create_runner

    session = open_session(2)
    real = loop_thread(create_runner(local_service.url, local_service.api_key, session["simulator_id"],
                                     session["session_id"], 0)).result(30)
    serving = loop_thread(real.communicate())
    fake = loop_thread(relay_openers.runner(session, index=1)()).result(30)
    worker = GymWorker(worker_index=0, config={"server_url": local_service.url, "api_key": local_service.api_key,
                                               "session_id": session["session_id"]})
    try:
        for runner in (0, 1):
            worker.register_runner(runner)
        worker.request_process(runner_id=0, env_keys=0, op="make", env_id=envkit.SCRIPTED_ID)
        worker.request_process(runner_id=0, env_keys=0, op="reset", seed=0)

        async def answer_then_forge():
            request = await asyncio.wait_for(fake.receive_relay(), 30)
            await fake.send_relay({"kind": "reset", "runner_id": 1, "xid": request["xid"],
                                   "0": {"obs": [0.0, 0.0], "info": {}}})
            prefix, number = request["xid"].rsplit("-", 1)
            await fake.send_relay({"kind": "step", "runner_id": 0, "xid": f"{prefix}-{int(number) + 1}",
                                   "0": {"obs": [777.0, 777.0], "reward": 1.0, "terminated": False,
                                         "truncated": False, "info": {}}})

        relayed = local_service.service.relayed_replies
        for step in range(1, 4):
            forging = loop_thread(answer_then_forge())
            assert lists(worker.request_process(runner_id=1, env_keys=0, op="reset")["0"]["obs"]) == [0.0, 0.0]
            forging.result(30)
            eventually(lambda: local_service.call(lambda: relayed[(session["session_id"], "step")]) == 2 * step - 1,
                       "the forged reply is relayed")
            got = worker.request_process(runner_id=0, env_keys=0, op="step", actions=0)
            assert lists(got["0"]["obs"]) == [1.0, float(step)]  # runner 0's own count of its steps
        foreign = [r for r in reports_of(local_service, 3) if r.get("category") == "foreign_reply"]
        assert len(foreign) == 3 and "from runner 1 to a request for runner 0" in foreign[0]["message"]
    finally:
        worker.shutdown(timeout=5)
        loop_thread(fake.close()).result(10)
        serving.result(30)  # the worker's farewell ends the real runner


# --- a runner's link reset under a step ----------------------------------------------------------

RESETS = 7  # more than the runner's retry policy has attempts

PLAYING_TRAINER = """
import json, os, sys, time
import gymnasium as gym, numpy as np, velmoran
local_make = gym.make
if not velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer"):
    sys.exit(1)
remote, local = gym.make("CartPole-v1"), local_make("CartPole-v1")
rng = np.random.default_rng(0)
for env in (remote, local):
    env.reset(seed=5)
print("READY", flush=True)
waits, mismatches, start = [], [], time.monotonic()
while time.monotonic() - start < float(sys.argv[1]):
    action = int(rng.integers(2))
    t = time.monotonic()
    got = remote.step(action)
    waits.append(time.monotonic() - t)
    want = local.step(action)
    if not (np.array_equal(got[0], want[0]) and got[1:4] == want[1:4]):
        mismatches.append(len(waits))
    if got[2] or got[3]:
        seed = int(rng.integers(1000))
        for env in (remote, local):
            env.reset(seed=seed)
print("DONE " + json.dumps({"steps": len(waits), "longest": max(waits), "mismatches": mismatches[:5]}), flush=True)
"""


def test_runner_links_reset_again_and_again_lose_no_request_and_stall_no_step():
    """The service side of the simulator's runner link is reset again and again while a trainer steps:
    the step in flight (or its reply) is asked for again as soon as the runner is back, so no step
    waits long, none is lost or doubled, and the trajectory is local gymnasium's."""
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0)).start()
    try:
        with simulator_process(svc), \
                servicekit_child(svc, ["-c", PLAYING_TRAINER, str(RESETS * 1.0 + 3)]) as (trainer, lines):
            eventually(lambda: "READY" in lines, "the trainer plays", timeout=60)
            for _ in range(RESETS):
                time.sleep(1.0)
                svc.call(lambda: [c.ws.transport.abort() for c in svc.service.connections("runner")])
            eventually(lambda: any(x.startswith("DONE ") for x in lines), "the trainer's last step", timeout=60)
            result = json.loads(next(x for x in lines if x.startswith("DONE "))[5:])
        assert result["mismatches"] == [] and result["steps"] > 100, result
        assert result["longest"] < 5.0, result
    finally:
        svc.close()
