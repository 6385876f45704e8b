"""linkretry: ConnectionPolicy, the Transport interface and adapters, and the Communicator."""

import asyncio
import dataclasses
import gc
import random
import subprocess
import sys
import threading
import weakref

import pytest
import websockets.exceptions

from velmoran._internal import linkretry as lr
from velmoran._internal.ctrlsock import RemoteControl
from velmoran._internal.relaysock import RemoteRelay


# --- ConnectionPolicy ------------------------------------------------------------------------

def test_policy_is_a_real_dataclass_with_defaults():
    policy = lr.ConnectionPolicy()
    assert dataclasses.is_dataclass(lr.ConnectionPolicy)
    assert [f.name for f in dataclasses.fields(policy)] == ["max_attempts", "base_delay", "max_delay", "jitter", "timeout"]
    assert policy.timeout is None
    assert policy.max_attempts == 3  # the growth factor
    assert lr.ConnectionPolicy(timeout=5.0) == dataclasses.replace(policy, timeout=5.0)
    with pytest.raises(TypeError):
        lr.ConnectionPolicy(5)  # fields are given by name


@pytest.mark.parametrize("base, cap, attempt, expected", [
    (1.0, 100.0, 1, 1.0),
    (1.0, 100.0, 2, 3.0),
    (1.0, 100.0, 4, 27.0),
    (1.0, 5.0, 3, 5.0),  # capped
    (1.0, 5.0, 30, 5.0),
    (1.0, 100.0, 0, 1.0 / 3),  # below 1: divided by the factor
    (1.0, 100.0, -1, 1.0 / 9),
    (10.0, 2.0, 1, 2.0),  # cap below the base
])
def test_expected_delay(base, cap, attempt, expected):
    assert lr.ConnectionPolicy(base_delay=base, max_delay=cap).expected_delay(attempt) == pytest.approx(expected)


def test_compute_delay_spreads_around_the_expected_delay():
    random.seed(7)
    exact = lr.ConnectionPolicy(base_delay=1.0, jitter=0.0)
    assert exact.compute_delay(2) == exact.expected_delay(2)
    spread = lr.ConnectionPolicy(base_delay=1.0, jitter=0.5)
    draws = [spread.compute_delay(2) for _ in range(200)]
    assert all(1.5 <= d <= 4.5 for d in draws)
    assert len(set(draws)) > 100
    wide = lr.ConnectionPolicy(base_delay=1.0, jitter=2.0)
    assert any(wide.compute_delay(1) < 0 for _ in range(200))  # not clamped


@pytest.mark.parametrize("attempts, total", [(0, 0), (1, 2.0), (3, 2.0 + 6.0 + 18.0), (4, 2.0 + 6.0 + 18.0 + 30.0)])
def test_total_timeout(attempts, total):
    assert lr.ConnectionPolicy(max_attempts=attempts).total_timeout == pytest.approx(total)


def test_dataclass_py310_options():
    with pytest.raises(TypeError, match="slots"):
        lr.dataclass_py310(slots=False)
    Point = lr.dataclass_py310(frozen=True)(type("Point", (), {"__annotations__": {"x": int}, "x": 0}))
    with pytest.raises(dataclasses.FrozenInstanceError):
        Point(x=1).x = 2
    with pytest.raises(TypeError):
        Point(1)


# --- Transport and adapters ------------------------------------------------------------------

class FakeWs:
    def __init__(self, closed=None, state=None):
        if closed is not None:
            self.closed = closed
        if state is not None:
            self.state = type("State", (), {"name": state})()


class Recorder:
    """A stand-in connection that records what the adapters forward to it."""

    def __init__(self):
        self.calls = []
        self.ws = None
        self.role_keys = {"trainer_id": "t"}

    async def send_control(self, *args, **kwargs):
        self.calls.append(("send_control", args, kwargs))
        return "ignored"

    async def receive_control(self, *args, **kwargs):
        self.calls.append(("receive_control", args, kwargs))
        return ("kind", {"x": 1})


def test_adapt_socket_chooses_the_adapter():
    relay, control = RemoteRelay("k"), RemoteControl("k")
    relay_t, control_t = lr.adapt_socket(relay), lr.adapt_socket(control)
    assert type(relay_t) is lr._RelayAdapter and relay_t._sock is relay
    assert type(control_t) is lr._ControlAdapter
    assert lr.adapt_socket(relay_t) is relay_t and lr.adapt_socket(control_t) is control_t
    assert isinstance(relay_t, lr.Transport) and not isinstance(relay, lr.Transport)

    class Duck:
        closed = False

        async def send(self, msg):
            pass

        async def receive(self):
            pass

    duck = Duck()
    assert lr.adapt_socket(duck) is duck
    with pytest.raises(TypeError, match="'int'$"):
        lr.adapt_socket(3)


def test_control_adapter_forwards_calls_and_members():
    sock = Recorder()
    adapter = lr._ControlAdapter(sock)
    assert asyncio.run(adapter.send("report", payload={"a": 1})) is None
    assert asyncio.run(adapter.receive()) == ("kind", {"x": 1})
    assert sock.calls == [("send_control", ("report",), {"payload": {"a": 1}}), ("receive_control", (), {})]
    assert adapter.role_keys is sock.role_keys
    sock.ws = "later"
    assert adapter.ws == "later"  # looked up at the moment of use
    with pytest.raises(AttributeError):
        adapter.no_such_member


@pytest.mark.parametrize("ws, closed", [
    (None, False),  # no websocket: the adapter counts it as open
    (FakeWs(closed=False), False),
    (FakeWs(closed=True), True),
    (FakeWs(state="OPEN"), False),
    (FakeWs(state="CLOSING"), True),  # the current websockets connections report a state
    (FakeWs(state="CLOSED"), True),
    (FakeWs(), False),
])
def test_adapter_closed_reads_the_websocket(ws, closed):
    sock = Recorder()
    sock.ws = ws
    assert lr._RelayAdapter(sock).closed is closed


class UnreadableState:
    def __init__(self, raised):
        self.raised = raised

    @property
    def state(self):
        raise self.raised


def test_a_websocket_state_that_fails_to_read():
    sock = Recorder()
    sock.ws = UnreadableState(RuntimeError("unreadable"))
    assert lr._RelayAdapter(sock).closed is False  # an ordinary failure to read it: no indicator
    sock.ws = UnreadableState(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):  # a Ctrl+C that lands while it is read passes
        lr._RelayAdapter(sock).closed


# --- Communicator with stand-in transports ---------------------------------------------------

class FakeTransport:
    def __init__(self, replies=()):
        self.sent = []
        self.inbox = asyncio.Queue()
        for r in replies:
            self.inbox.put_nowait(r)
        self.is_closed = False
        self.closes = 0
        self.fail_sends = 0

    @property
    def closed(self):
        return self.is_closed

    async def send(self, msg):
        if self.fail_sends:
            self.fail_sends -= 1
            raise ConnectionError("send failed")
        self.sent.append(msg)

    async def receive(self):
        item = await self.inbox.get()
        if isinstance(item, BaseException):
            raise item
        return item

    async def close(self):
        self.closes += 1
        self.is_closed = True


class Reports:
    """A reporter class that records every report of every connection it is built on."""

    def __init__(self):
        self.seen = []
        outer = self

        class Logger:
            def __init__(self, conn):
                self.conn = conn
                self.enabled = True

            async def emit_async(self, kind, category, message, **extra):
                outer.seen.append((kind, category, message, extra))

        self.cls = Logger

    def categories(self):
        return [r[1] for r in self.seen]


@pytest.fixture
def reports(monkeypatch):
    r = Reports()
    monkeypatch.setattr(lr, "RemoteLogger", r.cls)
    return r


@pytest.fixture
def sleeps(monkeypatch):
    """Records the communicator's pauses instead of sleeping them."""
    recorded = []
    real_sleep = asyncio.sleep

    async def fake_sleep(delay, *args):
        recorded.append(delay)
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    return recorded


def make(opener, attempts=3):
    return lr.Communicator(name="test", opener=opener, loop=None,
                           policy=lr.ConnectionPolicy(max_attempts=attempts, base_delay=0.01, jitter=0.0))


def opener_of(*results):
    """An opener that returns (or raises) the given results in turn, then the last again."""
    calls = []

    async def opener():
        item = results[min(len(calls), len(results) - 1)]
        made = item() if isinstance(item, type) and not issubclass(item, BaseException) else item
        calls.append(made)
        if isinstance(made, BaseException):
            raise made
        return made

    opener.calls = calls
    return opener


def test_open_retries_with_backoff_and_reraises_the_last_error(sleeps, reports):
    errors = [OSError("one"), OSError("two"), OSError("three")]
    comm = make(opener_of(*errors))
    assert comm.closed is True
    with pytest.raises(OSError) as info:
        asyncio.run(comm.open())
    assert info.value is errors[2]
    assert sleeps == [0.01, 0.03]  # compute_delay(1), compute_delay(2)
    assert reports.seen == []  # no reporter before a first successful opening
    assert comm.transport is None


def test_an_opener_result_that_is_no_connection_fails_every_attempt(sleeps, reports):
    comm = make(opener_of(42))
    with pytest.raises(TypeError, match="'int'$"):
        asyncio.run(comm.open())
    assert comm.transport is None and comm.logger.conn == 42  # the reporter of the last result stays
    assert reports.categories() == ["connection_retry", "connection_retry", "connection_failed"]


def test_open_close_and_reopen(sleeps, reports):
    opener = opener_of(FakeTransport)

    async def scenario():
        comm = make(opener)
        await comm.open()
        first = comm.transport
        await comm.open()  # already open: no opener call
        assert len(opener.calls) == 1
        await comm.close()
        await comm.close()  # nothing to close
        assert first.closes == 1 and comm.transport is None and comm.closed
        await comm.open()
        assert len(opener.calls) == 2 and comm.transport is not first

    asyncio.run(scenario())


def test_send_numbers_messages_and_resends_the_same_dict(sleeps, reports):
    transport = FakeTransport()
    transport.fail_sends = 1
    comm = make(opener_of(transport))

    async def scenario():
        a, b = {"op": "a"}, {"op": "b"}
        await comm.send(a)
        await comm.send(b)
        return a, b

    a, b = asyncio.run(scenario())
    assert a["seq"] == 0 and b["seq"] == 1
    assert transport.sent == [a, b]  # the failed first run was sent again, same number
    assert transport.closes == 1  # closed before the reopening


def test_operation_errors_outside_the_retried_classes_pass_at_once(sleeps, reports):
    transport = FakeTransport()
    comm = make(opener_of(transport))

    async def op(t):
        raise ValueError("bad input")

    with pytest.raises(ValueError):
        asyncio.run(comm.with_socket(op))
    assert transport.closes == 0


@pytest.mark.parametrize("error", [
    ConnectionError("reset"),
    RuntimeError("broken"),
    asyncio.TimeoutError(),
    websockets.exceptions.ConnectionClosedOK(None, None),  # not a ConnectionError, retried all the same
])
def test_retried_errors_end_in_runtime_error_after_the_last_run(sleeps, reports, error):
    opener = opener_of(FakeTransport)
    comm = make(opener)
    runs = []

    async def op(t):
        runs.append(t)
        raise error

    with pytest.raises(RuntimeError, match="failed at run 3") as info:
        asyncio.run(comm.with_socket(op))
    assert len(runs) == 3 and len(opener.calls) == 3
    assert info.value.__context__ is error


AS_ON_PYTHON_3_10 = r'''
import asyncio, concurrent.futures

# On Python 3.10 asyncio's and concurrent.futures' time-outs are classes of their own, not the
# built-in TimeoutError: made so here before velmoran looks them up.
class AsyncioTimeout(Exception):
    pass

class FuturesTimeout(Exception):
    pass

asyncio.TimeoutError = asyncio.exceptions.TimeoutError = AsyncioTimeout
concurrent.futures.TimeoutError = FuturesTimeout

from velmoran._internal import linkretry as lr

class Transport:
    closed = False
    async def send(self, *args): pass
    async def receive(self): pass
    async def close(self): self.closed = True

async def opener():
    return Transport()

for error in (AsyncioTimeout, FuturesTimeout, TimeoutError, ValueError):
    runs = []

    async def op(transport):
        runs.append(transport)
        raise error()

    policy = lr.ConnectionPolicy(max_attempts=2, base_delay=0.01, jitter=0.0)
    try:
        asyncio.run(lr.Communicator(name="t", opener=opener, loop=None, policy=policy).with_socket(op))
    except Exception:
        pass
    print(error.__name__, len(runs))
'''


def test_time_outs_are_retried_in_every_form_they_come_as():
    """Time-outs are matched by their classes (asyncio's, concurrent.futures' and the built-in
    one), not taken to be the built-in TimeoutError, as they are only from Python 3.11 on."""
    done = subprocess.run([sys.executable, "-c", AS_ON_PYTHON_3_10], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:4] == ["AsyncioTimeout 2", "FuturesTimeout 2", "TimeoutError 2", "ValueError 1"]


def test_the_last_failure_is_freed_with_the_error_that_names_it(sleeps, reports):
    """The final RuntimeError holds the last failure as its context; once the caller lets go
    of it, the failure (and with it its traceback's frames) is freed, not kept forever."""
    class Reset(ConnectionError):
        pass

    seen = []

    async def op(t):
        error = Reset("reset")
        seen.append(weakref.ref(error))
        raise error

    def run():
        with pytest.raises(RuntimeError) as info:
            asyncio.run(make(opener_of(FakeTransport)).with_socket(op))
        assert type(info.value.__context__) is Reset

    run()
    gc.collect()
    assert len(seen) == 3 and [r() for r in seen] == [None, None, None]


def test_a_normal_close_is_a_failure_not_a_message(sleeps, reports):
    """receive never hands back None: the closed connection is reopened and read again."""
    first, second = FakeTransport([None]), FakeTransport([{"op": "step"}])
    comm = make(opener_of(first, second))
    assert asyncio.run(comm.receive()) == {"op": "step"}
    assert first.closes == 1


def test_reconnect_is_reported_only_for_a_connection_that_broke(sleeps, reports):
    opener = opener_of(FakeTransport)
    comm = make(opener)

    async def scenario():
        await comm.open()
        comm.transport.is_closed = True  # the peer went away
        await comm.send({})
        assert reports.categories() == ["reconnect"]
        await comm.close()
        await comm.send({})  # dropped with close(): reopened silently
        assert reports.categories() == ["reconnect"]

    asyncio.run(scenario())
    assert len(opener.calls) == 3


def test_reports_reach_the_reporter_of_the_latest_connection(sleeps, reports):
    comm = make(opener_of(FakeTransport))

    async def scenario():
        await comm.report("info", "general", message="before")  # no reporter yet
        await comm.open()
        await comm.report("warning", "env", message="after", extra={"key": 1})
        await comm.close()
        await comm.report("error", "env", message="closed")

    asyncio.run(scenario())
    assert reports.seen == [("warning", "env", "after", {"extra": {"key": 1}}),
                            ("error", "env", "closed", {"extra": None})]


def test_tasks_that_find_the_connection_broken_reopen_it_once(sleeps, reports):
    made = []

    async def opener():
        await asyncio.sleep(0)  # an opening takes a moment: the second task finds the connection broken too
        made.append(FakeTransport())
        return made[-1]

    comm = make(opener)

    async def scenario():
        await comm.open()
        comm.transport.is_closed = True
        await asyncio.gather(comm.send({"n": 1}), comm.send({"n": 2}))

    asyncio.run(scenario())
    broken, new = made  # the second task waited for the first one's opening and took it
    assert reports.categories() == ["reconnect", "reconnect"]
    assert comm.transport is new and new.closes == 0 and [m["n"] for m in new.sent] == [1, 2]


def test_a_failed_operation_takes_a_connection_reopened_while_it_paused(reports):
    made = []

    async def opener():
        made.append(FakeTransport())
        return made[-1]

    comm = make(opener)

    async def scenario():
        await comm.open()
        comm.transport.fail_sends = 1
        sending = asyncio.ensure_future(comm.send({"n": 1}))
        while not comm.closed:  # the failed send closed the connection and pauses before reopening
            await asyncio.sleep(0)
        await comm._ensure_socket()  # someone else reopens it meanwhile
        await sending

    asyncio.run(scenario())
    first, new = made
    assert comm.transport is new and [m["n"] for m in new.sent] == [1]


def test_a_replaced_transport_is_closed(sleeps, reports):
    """Openings that replace an open transport close it, not leak it."""
    made = []

    async def opener():
        await asyncio.sleep(0)
        made.append(FakeTransport())
        return made[-1]

    comm = make(opener)

    async def scenario():
        await comm.open()
        await asyncio.gather(comm._open_socket(), comm._open_socket())

    asyncio.run(scenario())
    first, second, third = made
    assert (first.closes, second.closes, third.closes) == (1, 1, 0) and comm.transport is third


# --- exchanges: one execution per request, no stale answers --------------------------------

def test_send_and_receive_matches_replies_and_drops_stale_ones(sleeps, reports):
    transport = FakeTransport()
    comm = make(opener_of(transport))

    async def scenario():
        request = {"op": "step", "runner_id": 0}
        task = asyncio.create_task(comm.send_and_receive(request))
        await asyncio.sleep(0)
        while not transport.sent:
            await asyncio.sleep(0)
        xid = transport.sent[0]["xid"]
        transport.inbox.put_nowait({"kind": "step", "runner_id": "0", "xid": "old-7", "value": "late"})
        transport.inbox.put_nowait({"kind": "step", "runner_id": "0", "value": "no id"})
        # The right exchange id, but from another runner, or from none: not an answer.
        transport.inbox.put_nowait({"kind": "step", "runner_id": "1", "xid": xid, "value": "forged"})
        transport.inbox.put_nowait({"kind": "step", "xid": xid, "value": "anonymous"})
        transport.inbox.put_nowait({"kind": "step", "runner_id": "0", "xid": xid, "value": "fresh"})
        return request, await task

    request, reply = asyncio.run(scenario())
    assert reply == {"kind": "step", "runner_id": "0", "value": "fresh"}
    assert request == {"op": "step", "runner_id": 0}  # the caller's dict: no seq, no xid
    assert reports.categories() == ["stale_reply", "stale_reply", "foreign_reply", "foreign_reply"]
    assert comm.seq == 0


def test_a_request_resent_after_a_time_out_runs_once(sleeps, reports, monkeypatch):
    """The answering side hands a request to its caller once; a copy that arrives after the
    reply gets the same reply again, and the asking side takes the first matching reply."""
    from velmoran._internal import wirepack
    monkeypatch.setattr(wirepack.Timeouts, "EXCHANGE", 0.1)

    # Asking side: the first run times out (no reply); a later run gets the reply.
    asking = FakeTransport()

    async def reopen_asking():
        asking.is_closed = False
        return asking

    asker = make(reopen_asking, attempts=6)
    # Answering side: receives the request twice (the resend), answers once.
    answering = FakeTransport()
    answerer = make(opener_of(answering))

    async def scenario():
        exchange = asyncio.create_task(asker.send_and_receive({"op": "step"}))
        while len(asking.sent) < 1:
            await asyncio.sleep(0)
        answering.inbox.put_nowait(dict(asking.sent[0]))
        request = await answerer.receive()
        assert "xid" not in request
        while len(asking.sent) < 2:  # the asker timed out and sent the request again
            await asyncio.sleep(0.01)
        assert asking.sent[1]["xid"] == asking.sent[0]["xid"]
        await answerer.send({"kind": "step", "result": 1})
        answering.inbox.put_nowait(dict(asking.sent[1]))  # the resent copy arrives late
        answering.inbox.put_nowait({"op": "next", "xid": "other-1"})
        following = await answerer.receive()  # the duplicate is answered, not handed over
        asking.inbox.put_nowait(dict(answering.sent[0]))
        return following, await exchange

    following, reply = asyncio.run(scenario())
    assert following == {"op": "next"}
    assert reply["result"] == 1 and reply["seq"] == 0
    assert len(answering.sent) == 2 and answering.sent[1] is answering.sent[0]  # the reply again, not a new run


def test_a_notice_instead_of_a_reply_counts_as_a_connection_failure(sleeps, reports):
    notice = {"code": 4100, "notice": "undeliverable", "message": "runner '3' is not assigned"}
    first, second = FakeTransport(), FakeTransport()
    comm = make(opener_of(first, second))

    async def scenario():
        task = asyncio.create_task(comm.send_and_receive({"op": "reset", "runner_id": 3}))
        while not first.sent:
            await asyncio.sleep(0)
        first.inbox.put_nowait(notice)
        while not second.sent:
            await asyncio.sleep(0)
        second.inbox.put_nowait({"kind": "reset", "runner_id": "3", "xid": second.sent[0]["xid"]})
        return await task

    assert asyncio.run(scenario()) == {"kind": "reset", "runner_id": "3"}
    assert first.closes == 1


# --- against the local service -------------------------------------------------------------

def test_service_restart_mid_exchange(local_service, open_session, relay_openers):
    """The service goes away while the runner holds a request and comes back: both sides
    reopen with back-off, re-register, the request is answered once and the exchange ends."""
    session = open_session(1)
    policy = lr.ConnectionPolicy(max_attempts=8, base_delay=0.05, max_delay=0.5, jitter=0.1)
    executed = []
    holding = threading.Event()
    release = asyncio.Event

    async def scenario():
        runner = lr.Communicator(name="register", opener=relay_openers.runner(session), policy=policy, loop=None)
        worker = lr.Communicator(name="assign", opener=relay_openers.worker(session), policy=policy, loop=None)
        await runner.open()
        await worker.open()
        go = release()

        async def serve():
            while True:
                request = await runner.receive()
                if request.get("op") == "end":
                    return
                executed.append(request["op"])
                holding.set()
                await go.wait()
                await runner.send({"kind": request["op"], "runner_id": 0, "n": len(executed)})

        server = asyncio.create_task(serve())
        exchange = asyncio.create_task(worker.send_and_receive({"op": "step", "runner_id": 0}))
        await asyncio.get_running_loop().run_in_executor(None, holding.wait)
        await asyncio.get_running_loop().run_in_executor(None, local_service.stop)
        await asyncio.sleep(0.2)
        await asyncio.get_running_loop().run_in_executor(None, local_service.start)
        go.set()
        reply = await asyncio.wait_for(exchange, 30)
        second = await asyncio.wait_for(worker.send_and_receive({"op": "reset", "runner_id": 0}), 30)
        await worker.send({"op": "end", "runner_id": 0})
        await asyncio.wait_for(server, 30)
        await runner.close()
        await worker.close()
        return reply, second

    reply, second = asyncio.run(scenario())
    assert reply["kind"] == "step" and second["kind"] == "reset"
    assert executed == ["step", "reset"]  # the resent step ran once


def test_idle_receive_is_not_torn_down(local_service, open_session, relay_openers):
    """A runner waits for its first request without a time-out: the connection stays as it is."""
    session = open_session(1)
    seen = []

    async def scenario():
        runner = lr.Communicator(name="register", opener=relay_openers.runner(session, seen=seen), policy=None, loop=None)
        worker = lr.Communicator(name="assign", opener=relay_openers.worker(session), policy=None, loop=None)
        await runner.open()
        await worker.open()
        waiting = asyncio.create_task(runner.receive())
        await asyncio.sleep(0.5)
        assert not waiting.done()
        await worker.send({"op": "observation_space", "runner_id": 0})
        message = await asyncio.wait_for(waiting, 10)
        await runner.close()
        await worker.close()
        return message

    message = asyncio.run(scenario())
    assert message["op"] == "observation_space" and message["seq"] == 0
    assert len(seen) == 1  # opened once, never reopened


@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_a_replaced_with_socket_carries_every_operation(sleeps, reports, where):
    """send, receive and send_and_receive go through with_socket as the instance has it."""
    transport = FakeTransport([{"kind": "first"}])
    calls = []

    async def recording(self, fn, *args, **kwargs):
        calls.append(sorted(kwargs))
        return await lr.Communicator.with_socket(self, fn, *args, **kwargs)

    if where == "subclass":
        comm = type("Recording", (lr.Communicator,), {"with_socket": recording})(
            name="test", opener=opener_of(transport), loop=None, policy=lr.ConnectionPolicy(base_delay=0.01))
    else:
        comm = make(opener_of(transport))
        comm.with_socket = recording.__get__(comm)

    async def scenario():
        await comm.send({"op": "a"})
        first = await comm.receive()
        exchange = asyncio.create_task(comm.send_and_receive({"op": "b"}))
        while len(transport.sent) < 2:
            await asyncio.sleep(0)
        transport.inbox.put_nowait({"kind": "b", "xid": transport.sent[1]["xid"]})
        return first, await exchange

    assert asyncio.run(scenario()) == ({"kind": "first"}, {"kind": "b"})
    assert calls == [["msg"], ["timeout"], ["payload", "timeout"]]
