"""EnvWorker: the trainer's relay link against the local service, with stand-in runners.

The runners here are real relay connections registered with the service (as a simulator's
runners are) that record what reaches them and answer every request with an echo, so that
the worker's assignments, exchanges, reconnects and farewells can be seen from the far end.
"""

import asyncio
import os
import signal
import threading
import time

import gymnasium as gym
import pytest

from servicekit import SIMULATOR, child_process, eventually, simulator_process, trainer_in_process
from velmoran._internal import stopmgr, wirepack
from velmoran._internal.errtaxon import RemoteException
from velmoran._internal.learner import workerlink
from velmoran._internal.learner.gymproxy import GymEnvWrapper
from velmoran._internal.learner.workerlink import EnvWorker
from velmoran._internal.linkretry import Communicator, ConnectionPolicy

QUICK = ConnectionPolicy(max_attempts=3, base_delay=0.05, max_delay=0.05, timeout=5.0)


class Runners:
    """Stand-in runners of one session on a loop of their own: each records the messages it
    receives and answers every request but `farewell`, `end` and `silent` with an echo."""

    def __init__(self, relay_openers, session, count):
        self.received = {i: [] for i in range(count)}
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.links = [Communicator(name="register", opener=relay_openers.runner(session, i), loop=self.loop)
                      for i in range(count)]
        self.tasks = [asyncio.run_coroutine_threadsafe(self._serve(i, link), self.loop)
                      for i, link in enumerate(self.links)]

    async def _serve(self, index, link):
        await link.open()
        while True:
            msg = await link.receive()
            self.received[index].append(msg)
            if msg.get("op") not in ("farewell", "end", "silent"):
                await link.send({"kind": msg.get("op"), "runner_id": index, "echo": msg.get("n")})

    def ops(self, index):
        return [m.get("op") for m in self.received[index]]

    def close(self):
        for task in self.tasks:
            task.cancel()
        for link in self.links:
            asyncio.run_coroutine_threadsafe(link.close(), self.loop).result(5)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


@pytest.fixture
def runners(local_service, open_session, relay_openers):
    session = open_session(3)
    stand_ins = Runners(relay_openers, session, 3)
    eventually(lambda: all(link.transport is not None for link in stand_ins.links), "the runners are registered")
    stand_ins.session = session
    yield stand_ins
    stand_ins.close()


@pytest.fixture
def worker_loop():
    """A loop running on a thread of its own, as a gym worker and a Ray environment give one."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    thread.join(5)
    loop.close()


def make_worker(svc, runners, **options):
    options.setdefault("policy", QUICK)
    return EnvWorker("ray", svc.url, svc.api_key, runners.session["session_id"], 0, **options)


def assigned(svc):
    return svc.call(lambda: svc.service.registrations["assign"])


def worker_conns(svc):
    return svc.call(lambda: svc.service.connections("worker"))


def test_the_constructor_opens_the_link_and_assigns_nothing(local_service, runners):
    worker = make_worker(local_service, runners, policy=None)
    assert worker.owns_loop and not worker.loop.is_running() and worker.policy.timeout == EnvWorker.TIMEOUT
    assert worker.communicator.name == "assign" and not worker.communicator.closed
    assert len(worker_conns(local_service)) == 1 and assigned(local_service) == 0
    assert worker.runner_ids == set() and worker._closed is False
    worker.shutdown()


def test_assignments_once_per_runner_and_again_in_order_after_a_reconnect(local_service, runners):
    worker = make_worker(local_service, runners)
    seen = []
    original = local_service.service._on_assign

    async def recording(conn, msg, data):
        seen.append(msg.get("runner_id"))
        await original(conn, msg, data)

    local_service.service._on_assign = recording
    for runner_id in (2, 0, 0, 1):
        worker.register_runner(runner_id)
    assert seen == [2, 0, 1] and worker.runner_ids == {0, 1, 2}

    for conn in worker_conns(local_service):  # the link drops, without a close
        local_service.call(conn.ws.transport.abort)
    reply = worker.send_and_receive_from_ray({"op": "ping", "runner_id": 1, "n": 7})
    assert reply["echo"] == 7 and reply["runner_id"] == 1
    assert seen[3:] == [0, 1, 2]  # the reopened link assigns every runner, in order, before the retry
    worker.shutdown()


def test_farewells_then_close_and_the_owned_loop_closes(local_service, runners):
    worker = make_worker(local_service, runners)
    for runner_id in (0, 1, 2):
        worker.register_runner(runner_id)
    for n in range(3):
        assert worker.send_and_receive_from_ray({"op": "ping", "runner_id": n, "n": n})["echo"] == n
    worker.shutdown()
    eventually(lambda: all(runners.ops(i)[-1:] == ["farewell"] for i in range(3)), "a farewell for every runner")
    farewells = [runners.received[i][-1] for i in range(3)]
    assert [f["runner_id"] for f in farewells] == [0, 1, 2]
    assert sorted(f["seq"] for f in farewells) == [0, 1, 2]  # numbered by the link's sends, in order
    assert worker.runner_ids == set() and worker.communicator.closed and worker.loop.is_closed()
    worker.shutdown(global_shutdown=True)  # a second call does nothing at all
    eventually(lambda: not worker_conns(local_service), "the link is closed at the service")


def test_a_worker_that_leaves_closes_its_link_and_its_runners_serve_the_next_link(local_service, runners):
    worker = make_worker(local_service, runners)
    worker.register_runner(1)
    assert worker.send_and_receive_from_ray({"op": "ping", "runner_id": 1, "n": 1})["echo"] == 1
    worker._leave()
    assert worker.communicator.closed and worker.loop.is_closed()
    eventually(lambda: not worker_conns(local_service), "the link is closed at the service")
    successor = make_worker(local_service, runners)  # the session's next environment takes the runner
    successor.register_runner(1)
    assert successor.send_and_receive_from_ray({"op": "ping", "runner_id": 1, "n": 2})["echo"] == 2
    assert "farewell" not in runners.ops(1)
    successor.shutdown()
    eventually(lambda: runners.ops(1)[-1:] == ["farewell"], "the successor's farewell")


def test_a_worker_without_runners_says_farewell_to_its_primary_runner(local_service, runners, monkeypatch):
    calls = []
    monkeypatch.setattr(stopmgr, "shutdown_velmoran", lambda: calls.append(1))
    worker = EnvWorker("gym", local_service.url, local_service.api_key, runners.session["session_id"], 2,
                       policy=QUICK)
    worker.register_runner(2)
    worker.runner_ids.clear()  # as if none were registered: the farewell goes to the primary runner
    worker.shutdown(global_shutdown=True)
    eventually(lambda: runners.ops(2)[-1:] == ["farewell"], "the primary runner's farewell")
    assert calls == [1]


def test_on_a_given_loop_the_caller_blocks_and_the_loop_stays_the_owners(local_service, runners, worker_loop):
    worker = make_worker(local_service, runners, loop=worker_loop)
    assert not worker.owns_loop and worker.loop is worker_loop
    worker.register_runner(1)
    reply = asyncio.run_coroutine_threadsafe(
        worker.send_and_receive_from_gym({"op": "ping", "runner_id": 1, "n": 3}), worker_loop).result(10)
    assert reply["echo"] == 3
    with pytest.raises(RuntimeError, match="own event loop"):
        asyncio.run_coroutine_threadsafe(_blocking_call_on_the_loop(worker), worker_loop).result(10)

    async def shut_down_on_the_loop():
        worker.shutdown()  # returns at once; the farewell and the close run once we yield
        return worker.communicator.closed, list(runners.ops(1))

    closed_then, ops_then = asyncio.run_coroutine_threadsafe(shut_down_on_the_loop(), worker_loop).result(10)
    assert closed_then is False and "farewell" not in ops_then
    worker.shutdown()  # from this thread: waits for what the loop was given to do
    assert worker.communicator.closed and worker.runner_ids == set()
    eventually(lambda: runners.ops(1)[-1:] == ["farewell"], "the farewell")
    assert worker_loop.is_running() and not worker_loop.is_closed()


async def _blocking_call_on_the_loop(worker):
    worker._run_sync(asyncio.sleep(0))


def test_a_shut_down_worker_never_opens_its_link_again(local_service, runners):
    worker = make_worker(local_service, runners)
    worker.register_runner(0)
    worker.shutdown()
    with pytest.raises(RemoteException):
        worker.send_and_receive_from_ray({"op": "ping", "runner_id": 0})
    with pytest.raises(RemoteException):
        worker.register_runner(1)
    asyncio.run(worker.report("info", "general", "nothing to say"))  # closed: no effect, no error
    time.sleep(0.3)
    assert not worker_conns(local_service)


def test_a_constructor_that_times_out_closes_what_it_opened(local_service, runners, worker_loop, monkeypatch):
    dialled = []

    async def late_dial(server_url, api_key):  # a dial that completes only after the wait gave up
        relay = workerlink.RemoteRelay(api_key)
        await relay.dial(server_url, role="worker")
        dialled.append(relay)
        try:
            await asyncio.sleep(1.0)
        except asyncio.CancelledError:
            pass
        return relay

    monkeypatch.setattr(workerlink, "dial_worker", late_dial)
    monkeypatch.setattr(EnvWorker, "TIMEOUT", 0.3)
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        make_worker(local_service, runners, loop=worker_loop)
    assert time.monotonic() - start < 5 and len(dialled) == 1
    eventually(lambda: not worker_conns(local_service), "the late relay is closed")


def test_the_ray_wait_covers_every_attempt_of_an_exchange(local_service, runners, monkeypatch):
    monkeypatch.setattr(wirepack.Timeouts, "EXCHANGE", 0.4)
    policy = ConnectionPolicy(max_attempts=2, base_delay=0.05, max_delay=0.05)
    worker = make_worker(local_service, runners, policy=policy)
    worker.register_runner(0)
    start = time.monotonic()
    with pytest.raises(RemoteException) as info:
        worker.send_and_receive_from_ray({"op": "silent", "runner_id": 0})
    elapsed = time.monotonic() - start
    assert info.value.title == "Worker request timed out"
    assert elapsed >= 2 * 0.4  # both attempts ran: the wait was not cut at the pauses' sum
    assert elapsed < 2 * 0.4 + 10
    assert runners.ops(0).count("silent") == 1  # the resent request ran once on the runner
    worker.shutdown()


# --- a link that drops while the trainer sends nothing --------------------------------------------


class Dials:
    """Stands in for `dial_worker`: counts every dial; `fail` makes dials fail as an unreachable
    service does, `delay` holds each dial that long before it goes out."""

    def __init__(self, monkeypatch):
        self.real = workerlink.dial_worker
        self.count = 0
        self.fail = False
        self.delay = 0.0
        monkeypatch.setattr(workerlink, "dial_worker", self)

    async def __call__(self, server_url, api_key):
        self.count += 1
        await asyncio.sleep(self.delay)
        if self.fail:
            raise ConnectionRefusedError("the service does not answer")
        return await self.real(server_url, api_key)


def drop_links(svc):
    for conn in worker_conns(svc):  # no close: a network fault
        svc.call(conn.ws.transport.abort)


def test_an_idle_link_that_drops_is_reopened_once_even_when_a_request_finds_it_closed(
        local_service, runners, worker_loop, monkeypatch):
    worker = make_worker(local_service, runners, loop=worker_loop)
    worker.register_runner(1)
    dials = Dials(monkeypatch)
    dials.delay = 0.3
    before = assigned(local_service)
    drop_links(local_service)
    eventually(lambda: dials.count == 1, "the worker reopens its link by itself", timeout=10)
    # A request meanwhile waits for that reopening instead of dialling again.
    assert worker.send_and_receive_from_ray({"op": "ping", "runner_id": 1, "n": 4})["echo"] == 4
    assert dials.count == 1 and assigned(local_service) == before + 1
    assert len(worker_conns(local_service)) == 1
    eventually(lambda: not worker._watcher.done() and not worker.communicator.closed, "the new link is watched")
    drop_links(local_service)  # and again, with nobody asking
    eventually(lambda: dials.count == 2 and assigned(local_service) == before + 2, "the second reopening",
               timeout=10)
    worker.shutdown()
    assert worker._watcher.done()


def test_a_drop_under_a_request_in_flight_is_reopened_once(local_service, runners, worker_loop, monkeypatch):
    monkeypatch.setattr(wirepack.Timeouts, "EXCHANGE", 0.5)
    policy = ConnectionPolicy(max_attempts=2, base_delay=0.05, max_delay=0.05)
    worker = make_worker(local_service, runners, loop=worker_loop, policy=policy)
    worker.register_runner(0)
    dials = Dials(monkeypatch)
    outcome = []

    def ask():
        try:
            worker.send_and_receive_from_ray({"op": "silent", "runner_id": 0})
        except RemoteException as exc:
            outcome.append(exc.title)

    thread = threading.Thread(target=ask)
    thread.start()
    eventually(lambda: "silent" in runners.ops(0), "the request reaches the runner")
    drop_links(local_service)  # both the request and the watcher see the link drop
    thread.join(20)
    assert outcome == ["Worker request timed out"]  # resent once on the new link, then out of attempts
    assert dials.count == 1 and len(worker_conns(local_service)) == 1
    worker.shutdown()


def test_an_idle_reopening_that_gives_up_says_so_and_the_next_request_opens_the_link(
        local_service, runners, worker_loop, monkeypatch, capsys):
    worker = make_worker(local_service, runners, loop=worker_loop)
    worker.register_runner(0)
    dials = Dials(monkeypatch)
    dials.fail = True
    drop_links(local_service)
    eventually(lambda: worker._watcher.done(), "the watcher gives up", timeout=10)
    assert dials.count == QUICK.max_attempts  # the policy's attempts, then no more
    assert not worker._watcher.cancelled() and worker._watcher.exception() is None  # nothing left unobserved
    assert "Relay reconnection failed" in capsys.readouterr().out
    dials.fail = False
    assert worker.send_and_receive_from_ray({"op": "ping", "runner_id": 0, "n": 5})["echo"] == 5
    assert dials.count == QUICK.max_attempts + 1
    assert not worker._watcher.done()  # the request's reopening watches the new link again
    worker.shutdown()


def test_a_worker_shut_down_while_its_link_is_down_never_dials_again(local_service, runners, worker_loop,
                                                                     monkeypatch):
    patient = ConnectionPolicy(max_attempts=100, base_delay=0.05, max_delay=0.05)
    worker = make_worker(local_service, runners, loop=worker_loop, policy=patient)
    worker.register_runner(0)
    dials = Dials(monkeypatch)
    dials.fail = True
    drop_links(local_service)
    eventually(lambda: dials.count >= 2, "the worker tries to reopen its link", timeout=10)
    start = time.monotonic()
    worker.shutdown()
    assert time.monotonic() - start < 1.5  # the watcher ends at once
    assert worker._watcher.done()
    dials.fail = False
    count = dials.count
    time.sleep(0.3)
    assert dials.count == count and not worker_conns(local_service)
    assert worker_loop.is_running()


# --- a simulator or service that goes away under a stepping trainer ---------------------------------


def step_until_it_fails(env, then):
    """Steps `env` (a CartPole vector) while `then()` runs on another thread; returns the error
    that ended the stepping and the seconds from the end of `then()` to it."""
    done, outcome = threading.Event(), {}

    def stepping():
        try:
            while True:
                env.step(env.action_space.sample())
        except Exception as exc:  # what the training code would see
            outcome["error"], outcome["at"] = exc, time.monotonic()
        finally:
            done.set()

    thread = threading.Thread(target=stepping, daemon=True)
    thread.start()
    time.sleep(0.5)  # steps under way
    then()
    started = time.monotonic()
    assert done.wait(60), "the step never ended"
    return outcome["error"], outcome["at"] - started


def failure_text(error):
    return f"{error} {getattr(error, 'message', '')}"


def test_a_simulator_killed_under_a_step_fails_the_step_within_seconds_naming_the_cause(local_service, capsys):
    with child_process(local_service, ["-c", SIMULATOR], VELMORAN_SIMULATOR_MODULES="envkit") as (proc, _):
        eventually(lambda: local_service.call(lambda: local_service.service.simulators), "the simulator registers")
        with trainer_in_process(local_service):
            env = gym.make_vec("CartPole-v1", num_envs=8)
            env.reset(seed=0)
            single = gym.make("CartPole-v1")  # on the same runner
            error, seconds = step_until_it_fails(env, lambda: os.kill(proc.pid, signal.SIGKILL))
            text = failure_text(error)
            assert "Runner 0 is gone" in text and "did not come back" in text, text
            assert seconds < 30
            # what happened and what to do: no error lines to read (a killed simulator printed none)
            assert "error lines" not in error.help_text and "stopped, lost its connection" in error.help_text
            assert "start a simulator, then call shutdown_velmoran() and init_velmoran()" in error.message
            with pytest.raises(Exception) as later:  # later requests fail at once too
                env.step(env.action_space.sample())
            assert "Runner 0 is gone" in failure_text(later.value)
            # clean-up code does not fail on environments whose runner is gone
            env.close()
            single.close()
            assert env.closed and single.unwrapped.closed
            # a later make says the session's simulator is gone and how to use a new one
            capsys.readouterr()
            assert not isinstance(gym.make("CartPole-v1").unwrapped, GymEnvWrapper)
            line = capsys.readouterr().out
            assert "could not make 'CartPole-v1'" in line and "The session's simulator is gone" in line, line
            assert "shutdown_velmoran() and init_velmoran()" in line, line


def test_a_service_that_restarts_without_its_records_fails_the_step_naming_the_cause(local_service):
    with simulator_process(local_service), trainer_in_process(local_service):
        env = gym.make_vec("CartPole-v1", num_envs=8)
        env.reset(seed=0)

        def restart_empty():
            local_service.stop()
            local_service.service = local_service.run(local_service._make())  # no session, no runner known
            local_service.start()

        error, seconds = step_until_it_fails(env, restart_empty)
        text = failure_text(error)
        assert "no longer knows runner 0" in text, text
        assert "network connection" not in text, text  # the advice fits the cause
        assert seconds < 30
