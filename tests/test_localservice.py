"""The service stand-in: what it checks on every connection, sessions within limits, runner and
worker registration, heartbeats and variables, and relaying whole messages at a time."""

import asyncio
import json
import os
import secrets
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import websockets.exceptions
from websockets.asyncio.client import connect

from localservice import ServiceConfig, ServiceThread
from velmoran._internal import errtaxon as et
from velmoran._internal.ctrlsock import RemoteControl
from velmoran._internal.relaysock import RemoteRelay

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def make_service():
    started = []

    def make(**options):
        options.setdefault("heartbeat_interval", 0)
        svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], **options)).start()
        started.append(svc)
        return svc

    yield make
    for svc in started:
        svc.close()


def headers(key, role="trainer"):
    out = [("X-Velmoran-Version", "test")]
    if key is not None:
        out.append(("Authorization", f"Bearer {key}"))
    if role is not None:
        out.append(("X-Velmoran-Role", role))
    return out


@pytest.mark.parametrize("key, role, status", [
    (None, "trainer", 401), ("wrong", "trainer", 401), ("right", None, 400), ("right", "not a role!", 400),
])
def test_key_and_role_are_checked_on_every_connection(local_service, key, role, status):
    key = local_service.api_key if key == "right" else key

    async def scenario():
        with pytest.raises(websockets.exceptions.InvalidStatus) as info:
            await connect(local_service.url, additional_headers=headers(key, role))
        return info.value.response.status_code

    assert asyncio.run(scenario()) == status


def test_registration_needs_an_accepted_greeting(local_service):
    async def scenario():
        ws = await connect(local_service.url, additional_headers=headers(local_service.api_key, "trainer"))
        await ws.send(json.dumps({"type": "trainer", "trainer_id": None}))
        with pytest.raises(websockets.exceptions.ConnectionClosedError) as info:
            await ws.recv()
        return info.value.rcvd.code

    assert asyncio.run(scenario()) == 1008


async def registered(svc, role):
    control = RemoteControl(svc.api_key)
    await control.dial(svc.url, role=role)
    await control.promote(role, payload={f"{role}_id": None}, required_keys=[f"{role}_id"])
    return control


async def next_of(control, kind, timeout=10):
    return (await control.receive_control([kind], timeout=timeout))[1]


def test_session_is_split_over_simulators_with_distinct_runner_ids(make_service):
    svc = make_service(simulator_limit=2)

    async def scenario():
        trainer = await registered(svc, "trainer")
        sims = [await registered(svc, "simulator") for _ in range(2)]
        await trainer.send_control("session_request", payload={"trainer_id": trainer.role_keys["trainer_id"]},
                                   data={"num_env_runners": 3, "framework": "gym",
                                         "session_config": {"api_key": svc.api_key, "server_url": svc.url}})
        shares = []
        for sim in sims:
            invite = await next_of(sim, "invite")
            await sim.send_control("invite_ack", payload={"trainer_id": invite["trainer_id"],
                                                          "simulator_id": sim.role_keys["simulator_id"]},
                                   data={"active_runners": 0})
        for sim in sims:
            shares.append(await next_of(sim, "session"))
        session_id = (await next_of(trainer, "session"))["session_id"]
        runner_ids = []
        for sim, share in zip(sims, shares):
            for index in range(share["runner_count"]):
                relay = RemoteRelay(svc.api_key)
                await relay.dial(svc.url, role="runner")
                payload = {"simulator_id": sim.role_keys["simulator_id"], "session_id": session_id, "runner_index": index}
                await relay.promote("register", payload=payload, required_keys=["registration_id", "runner_id"])
                again = RemoteRelay(svc.api_key)  # the same simulator, session and index: the same runner id
                await again.dial(svc.url, role="runner")
                await again.promote("register", payload=payload, required_keys=["runner_id"])
                assert again.role_keys["runner_id"] == relay.role_keys["runner_id"]
                runner_ids.append(relay.role_keys["runner_id"])
                await relay.close()
                await again.close()
        beyond = RemoteRelay(svc.api_key)
        await beyond.dial(svc.url, role="runner")
        with pytest.raises(et.RemoteException) as info:
            await beyond.promote("register", required_keys=["runner_id"], payload={
                "simulator_id": sims[0].role_keys["simulator_id"], "session_id": session_id, "runner_index": 5})
        await beyond.close()
        for c in [trainer, *sims]:
            await c.close()
        return session_id, shares, runner_ids, info.value.message

    session_id, shares, runner_ids, refused = asyncio.run(scenario())
    assert [s["runner_count"] for s in shares] == [2, 1]
    assert sorted(runner_ids) == [0, 1, 2]
    assert "runner index outside" in refused
    stored = svc.call(lambda: svc.service.sessions[session_id].config)
    assert stored == {"server_url": svc.url}  # the API key is never kept


def test_runners_a_simulator_says_it_serves_count_against_its_limit(make_service):
    """A simulator may still serve runners this service never saw (sessions of a service that
    restarted): the count in its acknowledgement leaves it only the room it has."""
    svc = make_service(simulator_limit=3)

    async def scenario():
        trainer = await registered(svc, "trainer")
        sims = [await registered(svc, "simulator") for _ in range(2)]
        await trainer.send_control("session_request", payload={"trainer_id": trainer.role_keys["trainer_id"]},
                                   data={"num_env_runners": 3, "framework": "gym", "session_config": {}})
        for sim, active in zip(sims, (2, 0)):
            invite = await next_of(sim, "invite")
            await sim.send_control("invite_ack", payload={"trainer_id": invite["trainer_id"],
                                                          "simulator_id": sim.role_keys["simulator_id"]},
                                   data={"active_runners": active})
        shares = [(await next_of(sim, "session"))["runner_count"] for sim in sims]
        for c in [trainer, *sims]:
            await c.close()
        return shares

    assert asyncio.run(scenario()) == [1, 2]


@pytest.mark.parametrize("runners, options, reason", [
    (5, {"max_env_runners": 4}, "allowed 1 to 4"),
    (0, {}, "allowed 1 to 16"),
    (1, {"trainer_limit": 0}, "the limit is 0"),
])
def test_session_requests_beyond_the_limits_are_refused(make_service, runners, options, reason):
    svc = make_service(**options)

    async def scenario():
        trainer = await registered(svc, "trainer")
        await trainer.send_control("session_request", payload={"trainer_id": trainer.role_keys["trainer_id"]},
                                   data={"num_env_runners": runners, "framework": "gym", "session_config": {}})
        while True:
            line = await next_of(trainer, "log")
            if line["label"] == "session refused":
                break
        await trainer.close()
        return line

    assert reason in asyncio.run(scenario())["extra"]


def test_heartbeats_and_variables_after_a_reconnect(make_service):
    svc = make_service(heartbeat_interval=0.05)

    async def scenario():
        sim = await registered(svc, "simulator")
        beat = await next_of(sim, "heartbeat")
        sim_id = sim.role_keys["simulator_id"]
        await sim.close()
        again = RemoteControl(svc.api_key)
        await again.dial(svc.url, role="simulator")
        await again.promote("simulator", payload={"simulator_id": sim_id}, required_keys=["simulator_id"])
        variables = await next_of(again, "variables")
        assert again.role_keys["simulator_id"] == sim_id  # known again by its id
        await again.close()
        return beat, variables

    beat, variables = asyncio.run(scenario())
    assert set(beat) == {"remaining", "note"}
    assert variables == {"active_runners": 0}


def test_frames_of_two_messages_never_mix_on_one_socket(local_service, open_session, relay_openers):
    """Two runners send many-slice messages at the same moment to the one worker that serves
    them: the worker's socket carries each message's slices back to back."""
    session = open_session(2)
    big = {i: np.random.default_rng(i).bytes(1_200_000) for i in (0, 1)}

    async def scenario():
        runners = [await relay_openers.runner(session, index=i)() for i in (0, 1)]
        worker = await relay_openers.worker(session, runner_ids=(0, 1))()
        await asyncio.gather(*(r.send_relay({"kind": "step", "runner_id": i, "blob": big[i]})
                               for i, r in enumerate(runners)))
        frames, done = [], set()
        while len(done) < 2:  # read raw frames until both messages are complete
            frame = await asyncio.wait_for(worker.ws.recv(), 10)
            frames.append(frame)
            ident, _, total = frame.split("|")[:3]
            if sum(1 for f in frames if f.startswith(ident + "|")) == int(total):
                done.add(ident)
        for c in [*runners, worker]:
            await c.close()
        return frames

    frames = asyncio.run(scenario())
    idents = [f.split("|")[0] for f in frames]
    first = idents[0]
    switch = idents.index("1" if first == "0" else "0")
    assert set(idents[:switch]) == {first} and first not in idents[switch:]
    assert int(frames[0].split("|")[2]) > 1  # each message is several slices


def test_undeliverable_messages_come_back_as_a_notice(local_service, open_session, relay_openers):
    session = open_session(1)

    async def scenario():
        worker = await relay_openers.worker(session, runner_ids=(0,))()
        await worker.send_relay({"op": "step", "runner_id": 7})
        notice = await asyncio.wait_for(worker.receive_relay(), 10)
        await worker.close()
        return notice

    notice = asyncio.run(scenario())
    assert notice["code"] == 4100 and notice["notice"] == "undeliverable" and notice["runner_id"] == "7"


def test_many_connections_at_once(local_service, open_session, relay_openers):
    runners = 12
    session = open_session(runners)

    async def scenario():
        async def pair(i):
            runner = await relay_openers.runner(session, index=i)()
            return runner

        relays = await asyncio.gather(*(pair(i) for i in range(runners)))
        worker = await relay_openers.worker(session, runner_ids=range(runners))()
        await asyncio.gather(*(worker.send_relay({"op": "reset", "runner_id": i, "n": i}) for i in range(runners)))
        got = await asyncio.gather(*(asyncio.wait_for(r.receive_relay(), 10) for r in relays))
        await asyncio.gather(*(r.send_relay({"kind": "reset", "runner_id": r.role_keys["runner_id"], "n": m["n"]})
                               for r, m in zip(relays, got)))
        replies = [await asyncio.wait_for(worker.receive_relay(), 10) for _ in range(runners)]
        for c in [*relays, worker]:
            await c.close()
        return got, replies

    got, replies = asyncio.run(scenario())
    assert [m["n"] for m in got] == list(range(runners))
    assert sorted(r["n"] for r in replies) == list(range(runners))


def test_the_command(tmp_path):
    env = dict(os.environ, PYTHONPATH=ROOT)
    missing = subprocess.run([sys.executable, "-m", "localservice", "--port", "0"], env=env,
                             capture_output=True, text=True, timeout=60)
    assert missing.returncode == 2 and "at least one API key" in missing.stderr
    key = secrets.token_hex(8)
    proc = subprocess.Popen([sys.executable, "-m", "localservice", "--host", "127.0.0.1", "--port", "0",
                             "--api-key", key, "--max-workers", "3"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("localservice listening on ws://127.0.0.1:") and key not in line
        url = line.split()[3]

        async def dial():
            control = RemoteControl(key)
            await control.dial(url, role="trainer")
            await control.close()
            return control.role_keys["max_workers"]

        assert asyncio.run(dial()) == 3
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0 and key not in err


@pytest.mark.parametrize("back_after", [0.2, None])
def test_a_runner_that_drops_keeps_its_requests_within_the_grace_else_its_worker_is_told(make_service, back_after):
    """A request for a runner whose connection dropped waits for it: a runner back within
    `runner_grace` gets it; otherwise its worker gets the notice runner_gone, the request is
    dropped, a later request is answered with the notice at once, and a runner that comes back
    after that is told to end."""
    svc = make_service(runner_grace=1.0)
    key = svc.api_key

    async def scenario():
        trainer, simulator = RemoteControl(key), RemoteControl(key)
        await trainer.dial(svc.url, role="trainer")
        await trainer.promote("trainer", payload={"trainer_id": None}, required_keys=["trainer_id"])
        await simulator.dial(svc.url, role="simulator")
        await simulator.promote("simulator", payload={"simulator_id": None}, required_keys=["simulator_id"])
        await trainer.send_control("session_request", payload={"trainer_id": trainer.role_keys["trainer_id"]},
                                   data={"num_env_runners": 1, "framework": "gym"})
        _, invite = await simulator.receive_control(["invite"], timeout=10)
        await simulator.send_control("invite_ack", payload={"trainer_id": invite["trainer_id"],
                                                            "simulator_id": simulator.role_keys["simulator_id"]})
        _, granted = await trainer.receive_control(["session"], timeout=10)
        registration = {"simulator_id": simulator.role_keys["simulator_id"], "session_id": granted["session_id"],
                        "runner_index": 0}

        async def runner():
            relay = RemoteRelay(key)
            await relay.dial(svc.url, role="runner")
            await relay.promote("register", payload=registration, required_keys=["runner_id"])
            return relay

        first = await runner()
        worker = RemoteRelay(key)
        await worker.dial(svc.url, role="worker")
        await worker.promote("assign", payload={"session_id": granted["session_id"], "runner_id": 0},
                             required_keys=["assigned"])
        first.ws.transport.abort()  # a network fault, or a killed simulator
        while svc.service.runner_conns:  # the service has seen it go: the request waits for the runner
            await asyncio.sleep(0.01)
        await worker.send_relay({"op": "step", "runner_id": 0, "n": 1})
        if back_after is not None:
            await asyncio.sleep(back_after)
            again = await runner()
            got = await asyncio.wait_for(again.receive_relay(), 10)
            await asyncio.sleep(1.5)  # past the grace: nothing more happens
            told = svc.service.gone_runners
            outcome = (got["n"], bool(told))
            closing = [again]
        else:
            gone = await asyncio.wait_for(worker.receive_relay(), 10)
            await worker.send_relay({"op": "step", "runner_id": 0, "n": 2})
            again_gone = await asyncio.wait_for(worker.receive_relay(), 10)
            late = await runner()
            ended = await asyncio.wait_for(late.receive_relay(), 10)
            # the runner that comes back hears why: its simulator did not answer in time
            assert "its simulator did not answer for longer than the keepalive and the runner grace" in ended["message"]
            outcome = (gone["notice"], again_gone["notice"], ended["notice"], svc.service.pending)
            closing = [late]
        for c in [*closing, worker, trainer, simulator]:
            await c.close()
        return outcome

    outcome = asyncio.run(scenario())
    if back_after is not None:
        assert outcome == (1, False)  # delivered once the runner is back; never declared gone
    else:
        assert outcome == ("runner_gone", "runner_gone", "worker_gone", {})  # nothing waits for it any more


@pytest.mark.parametrize("ends, state", [
    (("close", "close"), "ended"),  # both runners ended their links: the session is over
    (("close", "stay"), "open"),
    (("cut", "cut"), "open"),  # links that drop are no end: the runners may come back
])
def test_a_session_ends_once_its_runners_end_their_links(local_service, open_session, relay_openers, ends, state):
    session = open_session(2)
    svc = local_service.service
    live = lambda: len([k for k in svc.runner_conns if k[0] == session["session_id"]])

    async def scenario():
        runners = [await relay_openers.runner(session, index=i)() for i in (0, 1)]
        for runner, end in zip(runners, ends):
            if end == "close":
                await runner.close()
            elif end == "cut":
                runner.ws.transport.abort()
        for _ in range(500):  # until the service saw the links go
            if local_service.call(live) == ends.count("stay"):
                break
            await asyncio.sleep(0.02)
        seen = local_service.call(lambda: svc.sessions[session["session_id"]].state)
        for runner, end in zip(runners, ends):
            if end == "stay":
                await runner.close()
        return seen

    assert asyncio.run(scenario()) == state


# --- memory a peer with a valid key can take ---------------------------------------------------

def test_unfinished_messages_are_bounded_across_connections_and_freed_with_them():
    from localservice.relay import Assembler, Budget, OverBudget

    budget = Budget(limit=1000)
    first, second = Assembler("worker#1", budget), Assembler("worker#2", budget)
    assert first.feed("0|0|2|step|" + "a" * 500) is None  # half of a two-slice message
    assert second.feed("0|0|2|step|" + "b" * 300) is None
    with pytest.raises(OverBudget, match="all connections would pass 1000 bytes"):
        second.feed("1|0|2|step|" + "c" * 300)
    # the connection that would pass the bound lost what it held; the other keeps its message
    assert (second.buffered, budget.held) == (0, first.buffered)
    whole = first.feed("0|1|2|step|" + "d" * 400)
    assert whole is not None and whole.size == 922 and budget.held == 0
    second.feed("0|0|2|step|xyz")
    second.release()
    assert budget.held == 0 and second.partial == {}


def test_a_connection_whose_frame_would_pass_the_common_bound_is_closed_with_the_reason(make_service):
    svc = make_service(max_unfinished_bytes=4000)

    async def scenario():
        links = []
        for _ in range(2):
            ws = await connect(svc.url, additional_headers=headers(svc.api_key, "worker"))
            links.append(ws)
        await links[0].send("0|0|3|step|" + "x" * 3000)  # unfinished: held
        await links[1].send("0|0|3|step|" + "y" * 3000)  # would pass 4000 together: closed
        with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
            await asyncio.wait_for(links[1].recv(), 10)
        held = svc.call(lambda: svc.service.unfinished.held)
        await links[0].close()
        return closed.value.rcvd, held

    received, held = asyncio.run(scenario())
    assert received.code == 1008 and "would pass 4000 bytes" in received.reason
    assert held > 3000  # the first connection's message is still held
    for _ in range(200):
        if svc.call(lambda: svc.service.unfinished.held) == 0:
            break
        asyncio.run(asyncio.sleep(0.02))
    assert svc.call(lambda: svc.service.unfinished.held) == 0  # freed when its connection ended


def test_reports_are_kept_bounded_and_counted(make_service):
    from types import SimpleNamespace

    svc = make_service(kept_reports=3, report_text_limit=100)

    async def send(n):
        for i in range(n):
            await svc.service._on_report(SimpleNamespace(role="observer"),
                                         {"type": "report", "level": "info", "message": f"{i}:" + "m" * 10_000,
                                          "extra": {"blob": "e" * 10_000}}, {})

    svc.run(send(5))
    kept = svc.call(lambda: list(svc.service.reports))
    assert svc.call(lambda: svc.service.report_count) == 5 and len(kept) == 3
    assert [r["message"].split(":")[0] for r in kept] == ["2", "3", "4"]
    assert all(len(r["message"]) == 100 and "extra" not in r and r["from"] == "observer" for r in kept)


def test_messages_kept_for_an_absent_runner_count_against_the_bound_and_are_freed_with_the_worker(
        local_service, open_session, relay_openers):
    """A worker whose runner never registered: the messages the service keeps for that runner
    count against the bound of held messages; the one that would pass it is refused (its sender
    closed with the reason), and what was kept is freed once the worker is gone for good."""
    svc = local_service
    svc.call(lambda: setattr(svc.service.unfinished, "limit", 300_000))
    svc.call(lambda: setattr(svc.service.config, "worker_grace", 0.3))
    session = open_session(1)
    blob = np.random.default_rng(0).bytes(60_000)

    async def scenario():
        worker = await relay_openers.worker(session, runner_ids=(0,))()
        held = []
        with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
            for i in range(20):
                await worker.ws.send(_whole_frame(blob, i))
                await asyncio.sleep(0.05)
                held.append(svc.call(lambda: svc.service.unfinished.held))
            await asyncio.wait_for(worker.ws.recv(), 10)
        return closed.value.rcvd, held

    received, held = asyncio.run(scenario())
    assert received.code == 1008 and "--max-unfinished-mb" in received.reason
    assert 0 < max(held) <= 300_000 and len(held) >= 3  # a few were kept before the bound
    for _ in range(300):
        if svc.call(lambda: svc.service.unfinished.held) == 0:
            break
        asyncio.run(asyncio.sleep(0.02))
    assert svc.call(lambda: (svc.service.unfinished.held, svc.service.pending)) == (0, {})


def test_the_worker_grace_counts_from_the_last_worker_link_that_left(local_service, open_session, relay_openers):
    """Worker links of one runner that come and go (RLlib restarting an environment runner again
    and again): the runner is told that its worker is gone only once no link took it for a whole
    grace period after the last one left, not when the grace of an earlier departure runs out."""
    svc, grace = local_service, 3.0
    svc.call(lambda: setattr(svc.service.config, "worker_grace", grace))
    session = open_session(1)

    async def notice(runner, wait):
        try:
            return (await asyncio.wait_for(runner.receive_relay(), wait))["notice"]
        except asyncio.TimeoutError:
            return None

    async def scenario():
        runner = await relay_openers.runner(session)()
        first = await relay_openers.worker(session)()
        await first.ws.close()  # a process ends without a farewell: its grace starts
        first_left = time.monotonic()
        second = await relay_openers.worker(session)()  # the restarted process takes the runner
        await asyncio.sleep(grace / 2)
        await second.ws.close()  # and ends as well
        second_left = time.monotonic()
        await asyncio.sleep(first_left + grace + grace / 4 - time.monotonic())  # the first grace is over
        third = await relay_openers.worker(session)()
        in_time = time.monotonic() - second_left < grace
        # past the second grace too: the third link holds the runner, which hears nothing
        held = await notice(runner, second_left + grace + grace / 4 - time.monotonic())
        await third.ws.close()
        told = await notice(runner, 3 * grace)  # no link takes it any more
        await runner.close()  # the runner ends, as it does when told
        # a process that takes the runner after that hears at once why it is gone
        late = await relay_openers.worker(session)()
        await late.send_relay({"op": "step", "runner_id": 0})
        gone = await asyncio.wait_for(late.receive_relay(), 10)
        await late.close()
        return in_time, held, told, gone["notice"], f"within the worker grace ({grace:g} s)" in gone["message"]

    assert asyncio.run(scenario()) == (True, None, "worker_gone", "runner_gone", True)


def _whole_frame(blob: bytes, i: int) -> str:
    import base64
    return f"0|0|1|step|{i}" + base64.b64encode(blob).decode()
