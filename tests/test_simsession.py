"""The simulator role end to end: `init_velmoran(key, "simulator")` in a child process serves
the local service; the test acts as a trainer (control connection, session request) and as its
worker (relay connection, runner assignments, requests), and checks every reply against
gymnasium run locally with the same seeds and actions. A trainer process killed outside any
control of its own shows that its runners end once the service has given its worker up. The
session handler's own cases run in a child process against the same service, with the runner
factory stood in for.
"""

import asyncio
import json
import os
import secrets
import signal
import subprocess
import sys
import time

import gymnasium as gym
import numpy as np
import pytest

from servicekit import child_env, child_process, eventually, simulator_process
from trainerkit import Worker
from velmoran._internal.wirepack import pack_request, space_to_dict, unpack_response

DEADLINE = 30.0
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def service():
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0))
    svc.start()
    yield svc
    svc.close()


@pytest.fixture(scope="module")
def simulator(service):
    with simulator_process(service) as sim:
        yield sim


def wired(value):
    """`value` as it arrives after crossing the relay (tuples become lists)."""
    return unpack_response(pack_request(value))


def step_entry(result):
    obs, reward, terminated, truncated, info = result
    return {"obs": np.asarray(obs).tolist(), "reward": np.asarray(reward).tolist(),
            "terminated": np.asarray(terminated).tolist(), "truncated": np.asarray(truncated).tolist(),
            "info": plain(info)}


def plain(value):
    """`value` with its arrays as nested lists and NumPy scalars as plain numbers."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


@pytest.mark.filterwarnings("ignore:.*already returned terminated:UserWarning")  # both sides step on alike
def test_a_runner_serves_every_kind_exactly_as_local_gymnasium(service, simulator):
    record, lines = simulator

    async def scenario():
        async with Worker(service, 2) as w:
            eventually(lambda: record.conn.variables.get("active_runners") == 2, "active_runners == 2")
            made = await w.ask(0, "make", env_id={"0": "CartPole-v1", "1": "Pendulum-v1"}, framework="gym",
                               entry_point={"0": None, "1": None}, make_kwargs={"0": None, "1": None})
            assert made["kind"] == "make" and made["runner_id"] == "0" and made["seq"] == 0
            local = {"0": gym.make("CartPole-v1"), "1": gym.make("Pendulum-v1")}
            for key, env in local.items():
                assert made[key] == wired({"observation_space": space_to_dict(env.observation_space),
                                           "action_space": space_to_dict(env.action_space),
                                           "metadata": {k: env.metadata[k] for k in ("render_modes", "render_fps")}})

            reset = await w.ask(0, "reset", seed={"0": 21, "1": 22}, options={"0": None, "1": None})
            for key, seed in (("0", 21), ("1", 22)):
                obs, info = local[key].reset(seed=seed)
                assert plain(reset[key]) == {"obs": obs.tolist(), "info": plain(info)}

            rng = np.random.default_rng(0)
            for _ in range(30):
                actions = {"0": int(rng.integers(2)), "1": rng.uniform(-2, 2, 1).astype(np.float32)}
                got = await w.ask(0, "step", actions={"0": actions["0"], "1": actions["1"].tolist()})
                assert got["kind"] == "step" and got["runner_id"] == "0"
                for key in ("0", "1"):
                    assert plain(got[key]) == step_entry(local[key].step(actions[key]))

            spaces = await w.ask(0, "observation_space")
            assert {k: v for k, v in spaces.items() if k not in ("kind", "runner_id", "seq")} == \
                wired(space_to_dict({k: e.observation_space for k, e in local.items()}))
            closed = await w.ask(0, "close", env_ids=["1"])
            assert closed["status"] == "closed" and "'1'" in closed["message"]
            assert set(closed) == {"status", "message", "kind", "runner_id", "seq"}
            assert (await w.ask(0, "clear"))["status"] == "cleared"
            again = await w.ask(0, "make", env_id={"0": "Pendulum-v1"})
            assert again["0"]["action_space"] == wired(space_to_dict(local["1"].action_space))

            vec = await w.ask(1, "make_vec", env_id={"v": "CartPole-v1"}, num_envs={"v": 4}, framework="gym")
            local_vec = gym.make_vec("CartPole-v1", 4)
            assert vec["v"]["observation_space"] == wired(space_to_dict(local_vec.observation_space))
            assert vec["v"]["single_observation_space"] == wired(space_to_dict(local_vec.single_observation_space))
            assert vec["v"]["single_action_space"] == wired(space_to_dict(local_vec.single_action_space))
            obs, info = local_vec.reset(seed=5)
            got = await w.ask(1, "reset", seed={"v": 5})
            assert plain(got["v"]) == {"obs": obs.tolist(), "info": plain(info)}
            for i in range(40):  # long enough for episodes to end and gymnasium's autoreset to show
                actions = np.array([(i + j) % 2 for j in range(4)])
                got = await w.ask(1, "step", actions={"v": actions.tolist()})
                assert plain(got["v"]) == step_entry(local_vec.step(actions))

            await w.tell(0, "end")
            await w.tell(1, "end")
            eventually(lambda: record.conn.variables.get("active_runners") == 0, "active_runners back to 0")

    asyncio.run(scenario())
    eventually(lambda: any("finished serving trainer" in l for l in lines), "the session's end line")
    assert any("serving trainer" in l and "2 runners" in l for l in lines)


def test_failing_requests_get_error_replies_and_the_runner_keeps_serving(service, simulator):
    record, _ = simulator

    async def scenario():
        async with Worker(service, 1) as w:
            await w.ask(0, "make", env_id={"0": "CartPole-v1"})
            bad = await w.ask(0, "make", env_id={"1": "CartPol-v1"})  # mistyped id
            assert bad["kind"] == "make" and "CartPol" in bad["1"]["error"]["message"]
            await w.ask(0, "reset", seed={"0": 1})
            raised = await w.ask(0, "step", actions={"0": 7})  # CartPole refuses the action
            assert raised["kind"] == "step" and "error" in raised["0"] and "error" not in raised
            refused = await w.ask(0, "make", env_id={"2": "os:Anything-v0"})
            assert "VELMORAN_SIMULATOR_MODULES" in refused["2"]["error"]["message"]
            whole = await w.ask(0, "step", actions=[1])  # not a map: the whole request fails
            assert "TypeError" in whole["error"]["cause"]

            await w.tell(0, "step")  # a message that is not a request: skipped, reported
            await w.link.send({"runner_id": 0, "note": "no kind"})
            ok = await w.ask(0, "step", actions={"0": 1})
            local = gym.make("CartPole-v1")
            local.reset(seed=1)
            assert plain(ok["0"]) == step_entry(local.step(1))

            await w.tell(0, "dance")  # a kind the runner does not serve ends it, with one report
            eventually(lambda: any(r.get("category") == "unknown_request" for r in service.service.reports),
                     "the unknown-kind report")
            eventually(lambda: record.conn.variables.get("active_runners") == 0, "active_runners back to 0")

    asyncio.run(scenario())
    assert any(r.get("category") == "missing_request_kind" for r in service.service.reports)


def test_a_refused_registration_leaves_no_connection_open(service):
    from velmoran._internal.environment.simrunner import create_runner
    from velmoran._internal.errtaxon import RemoteException
    from velmoran._internal.linkretry import ConnectionPolicy

    async def scenario():
        with pytest.raises(RemoteException):
            await create_runner(server_url=service.url, api_key=service.api_key, simulator_id="simulator-x",
                                session_id="no-such-session", runner_index=0,
                                retry=ConnectionPolicy(max_attempts=2, base_delay=0.01, max_delay=0.01))

    asyncio.run(scenario())
    eventually(lambda: not service.service.connections("runner"), "the refused runner connections to close")


# --- a trainer that dies ----------------------------------------------------------------------

GRACE = 1.5  # seconds the service waits for a gone worker to come back


@pytest.fixture
def full_simulator():
    """A service whose one simulator has room for one runner, and that simulator."""
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0, simulator_limit=1,
                                      worker_grace=GRACE, session_wait=DEADLINE))
    svc.start()
    try:
        with simulator_process(svc) as (record, lines):
            yield svc, record, lines
    finally:
        svc.close()


def runner_conns(svc):
    return svc.call(lambda: [c for c in svc.service.connections("runner") if c.alive])


def test_the_runner_of_a_killed_trainer_ends_after_the_grace_and_frees_its_slot(full_simulator):
    svc, record, lines = full_simulator
    with child_process(svc, [os.path.join(TESTS, "trainerkit.py")]) as (trainer, said):
        eventually(lambda: any(l.startswith("READY") for l in said), "the trainer's session and environment")
        eventually(lambda: record.conn.variables.get("active_runners") == 1, "the simulator at its limit")
        os.kill(trainer.pid, signal.SIGKILL)
        trainer.wait(10)
        killed = time.monotonic()
        eventually(lambda: record.conn.variables.get("active_runners") == 0, "the runner's slot freed")
        assert time.monotonic() - killed >= GRACE * 0.9  # not before the grace period
    assert not runner_conns(svc)
    # the line quotes the service's reason
    assert any("trainer's worker is gone (the trainer's worker of runner 0 has been gone for" in l for l in lines), lines

    async def new_trainer():
        async with Worker(svc, 1) as w:  # the simulator's one slot serves the next trainer
            await w.ask(0, "make", env_id={"0": "CartPole-v1"})
            got = await w.ask(0, "reset", seed={"0": 3})
            assert plain(got["0"]["obs"]) == gym.make("CartPole-v1").reset(seed=3)[0].tolist()
            await w.tell(0, "end")

    asyncio.run(new_trainer())


def test_a_worker_that_comes_back_within_the_grace_keeps_its_runner(full_simulator):
    svc, record, _ = full_simulator

    async def scenario():
        async with Worker(svc, 1) as w:
            await w.ask(0, "make", env_id={"0": "CartPole-v1"})
            await w.ask(0, "reset", seed={"0": 5})
            (conn,) = svc.call(lambda: svc.service.connections("worker"))
            await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(conn.ws.close(), svc.loop))  # a network fault
            got = await w.ask(0, "step", actions={"0": 1})  # reconnects and assigns the runner again
            await asyncio.sleep(GRACE * 2)
            again = await w.ask(0, "step", actions={"0": 1})  # the same runner, its environment intact
            local = gym.make("CartPole-v1")
            local.reset(seed=5)
            assert [plain(got["0"]["obs"]), plain(again["0"]["obs"])] == [local.step(1)[0].tolist(), local.step(1)[0].tolist()]
            assert record.conn.variables.get("active_runners") == 1
            await w.tell(0, "end")

    asyncio.run(scenario())
    eventually(lambda: record.conn.variables.get("active_runners") == 0, "the runner ends with its link")


SESSION_CASES = r'''
import asyncio, json, os, sys
from velmoran._internal.nodecore import RemoteNode
from velmoran._internal.environment import simsession
from velmoran._internal.environment.simsession import Simulator
from velmoran._internal.errtaxon import NoApiKeyError, RemoteException

KEY = os.environ["TEST_API_KEY"]
out = {}
try:
    Simulator.instance()
except NoApiKeyError:
    out["no_key"] = "NoApiKeyError"
node = RemoteNode.instance(KEY, role="simulator", version="0.1.0", is_simulator=True)
sim = Simulator.instance(KEY)
out["same"] = Simulator.instance() is sim and Simulator(KEY) is sim
out["simulator_id"] = sim.simulator_id

created, runners = [], []
class Runner:
    def __init__(self, index, fail):
        self.index, self.fail, self.shut = index, fail, 0
        self.release = asyncio.Event()
    async def communicate(self):
        await self.release.wait()
        if self.fail:
            raise RuntimeError("runner %d failed" % self.index)
    async def shutdown(self):
        self.shut += 1

PLAN = {}
async def create_runner(*, server_url, api_key, simulator_id, session_id, runner_index):
    created.append((session_id, runner_index))
    how = PLAN.get(session_id, {}).get(runner_index)
    if how == "raise":
        await asyncio.sleep(0.05)
        raise RuntimeError("creation failed")
    if how == "hang":
        await asyncio.sleep(3600)
    r = Runner(runner_index, how == "fail")
    runners.append(r)
    return r
simsession.create_runner = create_runner

def on_loop(coro, timeout=20):
    return asyncio.run_coroutine_threadsafe(coro, node.loop).result(timeout)

def active():
    return node.get_var("active_runners", None)

def reports():
    return len(node._test_reports)

node._test_reports = []
async def report(kind, category, message=None, extra=None, **kw):
    node._test_reports.append((kind, category, message))
node.report = report

for data in ({}, {"session_id": "s", "runner_count": 0}, {"session_id": "s", "runner_count": -2},
             {"session_id": "s", "runner_count": None}, {"session_id": "s", "runner_count": ""},
             {"session_id": "", "runner_count": 2}):
    on_loop(sim._on_session(data))
out["invalid_reports"] = len(node._test_reports)
out["invalid_created"] = len(created)

on_loop(sim._on_session({"session_id": "three", "runner_count": "3"}))
on_loop(sim._on_session({"session_id": "two", "runner_count": 2.9}))
out["counts"] = [sum(1 for s, _ in created if s == "three"), sum(1 for s, _ in created if s == "two")]
out["active_after_start"] = active()

# One runner of "three" fails: it is reported, the count drops by one, the others keep running.
three = runners[:3]
three[1].fail = True
async def release(rs):
    for r in rs:
        r.release.set()
    await asyncio.sleep(0.3)
on_loop(release([three[1]]))
out["active_after_one_failed"] = active()
out["failure_reported"] = any("runner 1 failed" in (m or "") for _, _, m in node._test_reports)
on_loop(release([three[0], three[2]]))
out["active_after_three_ended"] = active()

# The service lowered the count below what remains: ending never goes below 0.
node.set_var("active_runners", 1)
on_loop(release([r for r in runners[3:5]]))
out["active_floor"] = active()

# A failed creation: reported, unfinished creations cancelled, created runners shut down.
PLAN["bad"] = {1: "raise", 2: "hang"}
before = len(node._test_reports)
on_loop(sim._on_session({"session_id": "bad", "runner_count": 3}))
bad = [r for r in runners if r.index == 0][-1]
out["bad_reported"] = len(node._test_reports) - before
out["bad_shut"] = bad.shut
out["bad_active"] = active()

# The same session value twice: both sessions are tracked.
node.set_var("active_runners", 0)
on_loop(sim._on_session({"session_id": "again", "runner_count": 1}))
on_loop(sim._on_session({"session_id": "again", "runner_count": 1}))
out["again_active"] = active()
on_loop(release(runners[-2:]))
out["again_after"] = active()

# Cancelling a tracker cancels its runners and ends normally.
on_loop(sim._on_session({"session_id": "cancel", "runner_count": 2}))
task = node.tasks["session-tracker:cancel"]
node.loop.call_soon_threadsafe(task.cancel)
import time; time.sleep(0.5)
out["cancel_active"] = active()
out["cancel_clean"] = task.done() and not task.cancelled() and task.exception() is None

# The count is what the simulator serves, whatever a service pushed after a reconnect.
on_loop(sim._on_session({"session_id": "first", "runner_count": 2}))
node.set_var("active_runners", 0)  # a service that does not see the runner links being dialled again
on_loop(sim._on_session({"session_id": "second", "runner_count": 1}))
out["served_after_a_low_push"] = active()
# A session that would take the simulator past its limit is refused, however the service counts.
limit = int(node.role_keys["runner_limit"])
made, before = len(created), len(node._test_reports)
on_loop(sim._on_session({"session_id": "over", "runner_count": limit - 2}))
out["over"] = [len(created) - made, len(node._test_reports) - before, active()]

ack = on_loop(sim._on_invite({}))
out["invite_ok"] = ack is None
on_loop(release(runners[-3:]))
out["all_ended"] = active()
print("CASES " + json.dumps(out), flush=True)
node.shutdown()
'''


def test_session_handler_cases(service):
    result = subprocess.run([sys.executable, "-c", SESSION_CASES], env=child_env(service), capture_output=True,
                            text=True, timeout=120)
    line = [l for l in result.stdout.splitlines() if l.startswith("CASES ")]
    assert line, result.stdout + result.stderr
    out = json.loads(line[0][6:])
    assert out["no_key"] == "NoApiKeyError" and out["same"] is True
    assert out["simulator_id"].startswith("simulator-")
    assert out["invalid_reports"] == 6 and out["invalid_created"] == 0
    assert out["counts"] == [3, 2] and out["active_after_start"] == 5
    assert out["active_after_one_failed"] == 4 and out["failure_reported"] is True
    assert out["active_after_three_ended"] == 2
    assert out["active_floor"] == 0
    assert out["bad_reported"] == 1 and out["bad_shut"] == 1 and out["bad_active"] == 0
    assert out["again_active"] == 2 and out["again_after"] == 0
    assert out["cancel_active"] == 0 and out["cancel_clean"] is True
    assert out["served_after_a_low_push"] == 3 and "active runners: 3" in result.stdout
    assert out["over"] == [0, 1, 3] and "serves 3 of its limit" in result.stdout
    assert out["invite_ok"] is True and out["all_ended"] == 0
    assert "invited by trainer" in result.stdout


# --- a slow environment -------------------------------------------------------------------------

# A trainer that steps for argv[2] seconds an environment whose steps sleep argv[1] seconds (0: CartPole).
STEPPING_TRAINER = """
import json, os, sys, time
import gymnasium as gym
import envkit, velmoran
if not velmoran.init_velmoran(os.environ["TEST_API_KEY"], "trainer"):
    sys.exit(1)
gym.register("VmSlow-v0", entry_point="envkit:ScriptedEnv", kwargs={"delay": float(sys.argv[1])})
env = gym.make("VmSlow-v0" if float(sys.argv[1]) else "CartPole-v1")
env.reset(seed=0)
print("READY", flush=True)
start, waits = time.monotonic(), []
while time.monotonic() - start < float(sys.argv[2]):
    t = time.monotonic()
    obs, reward, terminated, truncated, _ = env.step(0)
    waits.append(time.monotonic() - t)
    last = obs.tolist()
    if terminated or truncated:
        env.reset()
print("DONE " + json.dumps({"steps": len(waits), "longest": max(waits), "last": last}), flush=True)
"""


def test_a_slow_environment_holds_up_only_its_own_runner_and_the_simulator_stays_up():
    """Steps that take several times the service's keepalive time-out: the simulator answers pings
    meanwhile, a second trainer on it steps without waiting, and each slow step returns once."""
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0, ping_interval=0.5,
                                      ping_timeout=1.0))
    svc.start()
    try:
        with simulator_process(svc) as (record, sim_lines):
            with child_process(svc, ["-c", STEPPING_TRAINER, "4", "9"]) as (slow, slow_lines), \
                    child_process(svc, ["-c", STEPPING_TRAINER, "0", "8"]) as (quick, quick_lines):
                for lines in (slow_lines, quick_lines):
                    eventually(lambda: "READY" in lines, "both trainers made their environments", timeout=60)
                done = lambda lines: [json.loads(x[5:]) for x in lines if x.startswith("DONE ")]
                eventually(lambda: done(slow_lines) and done(quick_lines), "both trainers stepped", timeout=60)
                (slow_run,), (quick_run,) = done(slow_lines), done(quick_lines)
            assert svc.call(lambda: record.conn is not None and record.conn.alive)  # it never dropped
        assert slow_run["steps"] >= 2 and slow_run["last"] == [1.0, float(slow_run["steps"])]  # each step once
        assert 3.5 < slow_run["longest"] < 10
        assert quick_run["steps"] > 100 and quick_run["longest"] < 2.0, quick_run
        assert not [line for line in sim_lines if "SERVED" in line or "keepalive" in line], sim_lines
    finally:
        svc.close()


# --- a network blip, a service restart -------------------------------------------------------------

def trainer_run(svc, seconds, url=None):
    """A trainer process that steps CartPole for `seconds`; gives its DONE record."""
    extra = {"VELMORAN_URL": url} if url else {}
    with child_process(svc, ["-c", STEPPING_TRAINER, "0", str(seconds)], **extra) as (proc, lines):
        eventually(lambda: any(x.startswith("DONE ") for x in lines), "the trainer's steps", timeout=seconds + 60)
        return json.loads(next(x for x in lines if x.startswith("DONE "))[5:])


def test_a_simulator_whose_connections_are_reset_dials_again_and_goes_on_serving():
    """A reset of every connection of the simulator (control and runner links), twice, while a
    trainer steps: the steps go on, and a new trainer is served by the same simulator."""
    import threading

    from localservice import ServiceConfig, ServiceThread
    from servicekit import LoopbackProxy

    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0)).start()
    proxy = LoopbackProxy(svc.port)
    try:
        with simulator_process(svc, VELMORAN_URL=proxy.url) as (record, sim_lines):
            simulator_id = record.simulator_id
            results = []
            stepping = threading.Thread(target=lambda: results.append(trainer_run(svc, 12)), daemon=True)
            stepping.start()
            def abort_simulator_connections():  # the service's side of the same fault
                svc.call(lambda: [c.ws.transport.abort() for c in svc.service.connections()
                                  if c.role in ("simulator", "runner")])

            # The proxy carries the first dial only: the service's acceptance names its own address,
            # which the simulator dials from then on.
            for cut in (proxy.cut, abort_simulator_connections):
                time.sleep(4)
                before = svc.call(lambda: record.conn)
                cut()
                eventually(lambda: svc.call(lambda: record.conn is not before and record.conn is not None
                                            and record.conn.alive),
                           "the simulator's control connection is back", timeout=30)
            stepping.join(90)
            assert results and results[0]["steps"] > 100 and results[0]["longest"] < 10, results
            assert trainer_run(svc, 1)["steps"] > 10  # a new session on the same simulator
            assert svc.call(lambda: list(svc.service.simulators)) == [simulator_id]
            said = [line for line in sim_lines if "control connection to the service" in line]
            assert len([x for x in said if "dropped" in x]) == 2 and len([x for x in said if "is back" in x]) == 2, said
            assert not [line for line in sim_lines if "SERVED" in line or "Traceback" in line], sim_lines
    finally:
        proxy.close()
        svc.close()


def test_a_simulator_serves_a_new_trainer_after_the_service_is_killed_and_started_again(tmp_path):
    key = secrets.token_hex(16)
    port = free_port()
    command = [sys.executable, "-m", "localservice", "--port", str(port), "--api-key", key,
               "--heartbeat-interval", "0"]

    def start_service():
        proc = subprocess.Popen(command, cwd=os.path.dirname(TESTS), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        assert "listening" in proc.stdout.readline()
        return proc

    class Address:  # what child_process needs of a service
        url, api_key = f"ws://127.0.0.1:{port}", key

    service = start_service()
    try:
        with child_process(Address, ["-c", "import os, velmoran\nprint('SERVED', velmoran.init_velmoran("
                                           "os.environ['TEST_API_KEY'], 'simulator'), flush=True)"],
                           VELMORAN_SIMULATOR_MODULES="envkit") as (simulator, sim_lines):
            eventually(lambda: any("is serving" in x for x in sim_lines), "the simulator serves")
            assert trainer_run(Address, 1)["steps"] > 10
            service.kill()
            service.wait(10)
            service = start_service()  # a new service: it knows nothing of the simulator
            eventually(lambda: any("is back" in x for x in sim_lines), "the simulator dialled again", timeout=60)
            assert trainer_run(Address, 1)["steps"] > 10
            assert simulator.poll() is None and not [x for x in sim_lines if "SERVED" in x], sim_lines
    finally:
        service.kill()
        service.wait(10)


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
