"""The node runtime against the local service on loopback: start-up, the listener and its
handlers, node variables, named tasks, shutdown from every kind of thread, and the service URL.
"""

import asyncio
import functools
import importlib.util
import json
import signal
import threading

import pytest

from servicekit import eventually
from velmoran._internal import errtaxon, linkretry, nodecore, stopmgr
from velmoran._internal.errtaxon import VelmoranConfigError
from velmoran._internal.nodecore import RemoteNode

DEADLINE = 20.0




def on_loop(node, coro, timeout=DEADLINE):
    return asyncio.run_coroutine_threadsafe(coro, node.loop).result(timeout)


def node_threads():
    return [t for t in threading.enumerate() if t.name == "velmoran-node" and t.is_alive()]


@pytest.fixture
def fast_retries(monkeypatch):
    """A failed opening gives up after three quick attempts instead of the real back-off."""
    monkeypatch.setattr(linkretry, "ConnectionPolicy",
                        functools.partial(linkretry.ConnectionPolicy, base_delay=0.01, max_delay=0.01))


@pytest.fixture
def make_node(local_service, monkeypatch):
    """Starts nodes against the local service; every node is shut down afterwards."""
    monkeypatch.setattr(RemoteNode, "WS", local_service.url)
    made = []

    def make(role="trainer", api_key=None):
        node = RemoteNode.instance(api_key or local_service.api_key, role=role, version="9.9.9")
        made.append(node)
        return node

    yield make
    for node in made:
        node.shutdown(hook=False)
    RemoteNode._instance = None


def service_conn(svc, node):
    """The service's record of the node's control connection."""
    node_id = node.trainer_id or node.simulator_id
    conns = svc.call(lambda: [c for c in svc.service.conns if c.node_id == node_id])
    assert len(conns) == 1
    return conns[0]


def send_raw(svc, node, frame):
    conn = service_conn(svc, node)
    svc.run(conn.ws.send(frame))


def send(svc, node, kind, data):
    svc.run(svc.service.send_to_node(node.trainer_id or node.simulator_id, kind, data))


def reports(svc, category):
    return [r for r in svc.call(lambda: list(svc.service.reports)) if r.get("category") == category]


# --- service URL ------------------------------------------------------------------------------

DEFAULT = "wss://api.velmoran.io/ws"


@pytest.mark.parametrize("env, url, line", [
    ({}, DEFAULT, None),
    ({"VELMORAN_STAGE": "dev"}, "wss://api-dev.velmoran.io/ws", "Service target: DEV."),
    ({"VELMORAN_STAGE": "  Staging "}, "wss://api-staging.velmoran.io/ws", "Service target: STAGING."),
    ({"VELMORAN_STAGE": "moon"}, DEFAULT, None),
    ({"VELMORAN_URL": "ws://127.0.0.1:8765"}, "ws://127.0.0.1:8765", "VELMORAN_URL"),
    ({"VELMORAN_URL": " ws://localhost:9000/ws "}, "ws://localhost:9000/ws", "VELMORAN_URL"),
    ({"VELMORAN_URL": "wss://eu.velmoran.io/ws"}, "wss://eu.velmoran.io/ws", "VELMORAN_URL"),
    ({"VELMORAN_URL": DEFAULT}, DEFAULT, None),
    ({"VELMORAN_STAGE": "dev", "VELMORAN_URL": "wss://api-dev.velmoran.io/ws"},
     "wss://api-dev.velmoran.io/ws", "Service target: DEV."),
])
def test_service_url(monkeypatch, capsys, env, url, line):
    monkeypatch.delenv("VELMORAN_STAGE", raising=False)
    monkeypatch.delenv("VELMORAN_URL", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    before = RemoteNode.WS
    assert nodecore.get_ws_url() == url
    out = capsys.readouterr().out
    if line is None:
        assert out == ""
    else:
        assert line in out and out.count("\n") == 1
    assert RemoteNode.WS == before  # chosen once, when the module loaded


@pytest.mark.parametrize("override", [
    # The key would travel in clear, or to a host the service does not own.
    "ws://example.com/ws",
    "wss://evil.example/velmoran.io/ws",
    "wss://notvelmoran.io/ws",
    "http://127.0.0.1:8765",
    # Not an address at all.
    "ws://127.0.0.1:99999/ws",
    "wss://api.velmoran.io:port/ws",
])
def test_a_refused_service_url_override_stops_instead_of_dialling_the_default(monkeypatch, capsys, override):
    monkeypatch.delenv("VELMORAN_STAGE", raising=False)
    monkeypatch.setenv("VELMORAN_URL", override)
    with pytest.raises(VelmoranConfigError) as info:
        nodecore.get_ws_url()
    assert "VELMORAN_URL is refused" in str(info.value) and capsys.readouterr().out == ""


# --- start-up ----------------------------------------------------------------------------------

@pytest.mark.parametrize("role, id_key, limit_keys", [
    ("trainer", "trainer_id", ("trainer_limit", "limit", "max_workers", "max_env_runners")),
    ("simulator", "simulator_id", ("simulator_limit", "runner_limit")),
])
def test_start_registers_in_the_role_and_stops(local_service, make_node, capsys, role, id_key, limit_keys):
    node = make_node(role)
    assert RemoteNode._instance is node
    assert getattr(node, id_key).startswith(role + "-")
    assert node.role_keys[id_key] == getattr(node, id_key)
    for key in limit_keys:
        assert node.role_keys[key] > 0
    assert node.ws_url == node.url == local_service.url
    assert node.connected and node.thread.name == "velmoran-node"
    assert set(node.handlers) >= {"variables", "heartbeat", "log"}
    # The service greets every registered node with a status line.
    eventually(lambda: "allowed" in capsys.readouterr().out or False, "the service's log line")

    node.shutdown(hook=False)
    assert RemoteNode._instance is None and node.closed
    assert not node.thread.is_alive() and node.loop.is_closed()
    assert node.communicator.closed and not node.connected
    eventually(lambda: not svc_conns(local_service, getattr(node, id_key)), "the service sees the node go")


def svc_conns(svc, node_id):
    return svc.call(lambda: [c for c in svc.service.conns if c.node_id == node_id])


def test_observer_role_registers_nothing(make_node):
    node = make_node("observer")
    assert node.role_keys == {}
    assert node.trainer_id is None and node.simulator_id is None
    assert node.trainer_limit == 0 and node.simulator_limit == 0
    assert node.connected
    # The node's own loop is uvloop's where uvloop is installed, asyncio's otherwise.
    uvloop = importlib.import_module("uvloop") if importlib.util.find_spec("uvloop") else None
    assert isinstance(node.loop, uvloop.Loop if uvloop else asyncio.BaseEventLoop)


def test_instance_needs_a_key_once_and_keeps_the_first_node(make_node):
    assert RemoteNode._instance is None
    with pytest.raises(errtaxon.NoApiKeyError):
        RemoteNode.instance()
    assert RemoteNode._instance is None and not node_threads()
    node = make_node("trainer")
    assert RemoteNode.instance() is node
    assert RemoteNode.instance("another key", role="simulator") is node and node.role == "trainer"


def test_failed_start_raises_and_leaves_nothing(local_service, make_node, fast_retries, capsys):
    local_service.stop()
    with pytest.raises(errtaxon.RemoteException) as caught:
        make_node("trainer")
    assert caught.value.title
    assert RemoteNode._instance is None
    eventually(lambda: not node_threads(), "the loop thread ends")
    assert "[velmoran]" in capsys.readouterr().out  # the failure is printed once
    # A later call starts from scratch.
    local_service.start()
    node = make_node("trainer")
    assert node.connected


def test_wrong_api_key_fails_the_start(make_node, fast_retries):
    with pytest.raises(errtaxon.RemoteException):
        make_node("trainer", api_key="not-a-key")
    assert RemoteNode._instance is None


def test_a_trainer_granted_no_sessions_fails_and_leaves_no_socket(monkeypatch, fast_retries):
    from localservice import ServiceConfig, ServiceThread

    svc = ServiceThread(ServiceConfig(api_keys=["k" * 16], heartbeat_interval=0, trainer_limit=0)).start()
    try:
        monkeypatch.setattr(RemoteNode, "WS", svc.url)
        with pytest.raises(errtaxon.RemoteException) as caught:
            RemoteNode.instance("k" * 16, role="trainer")
        assert "trainer_limit must be above 0" in caught.value.message
        assert svc.call(lambda: svc.service.registrations["trainer"]) == 3  # one per opening attempt
        eventually(lambda: not svc.call(lambda: svc.service.conns), "every refused connection is closed")
        assert RemoteNode._instance is None
    finally:
        svc.close()


def test_cancelling_an_opening_that_is_closing_its_failed_dial_cancels_it(make_node, monkeypatch):
    """The opener closes what a failed dial left behind; a cancellation that arrives meanwhile
    (a shutdown) ends the opening as cancelled instead of as the dial's error, which the
    communicator would retry."""
    from velmoran._internal import ctrlsock

    node = make_node("trainer")
    closing = threading.Event()

    class SlowToClose(ctrlsock.RemoteControl):
        async def close(self, *args, **kwargs):
            closing.set()
            await asyncio.sleep(DEADLINE)

    monkeypatch.setattr(ctrlsock, "RemoteControl", SlowToClose)
    monkeypatch.setattr(node, "url", "ws://127.0.0.1:1/ws")  # nothing listens there: the dial fails

    async def scenario():
        opening = asyncio.ensure_future(node.communicator.opener())
        await asyncio.get_running_loop().run_in_executor(None, closing.wait, DEADLINE)
        opening.cancel()
        try:
            await opening
        except asyncio.CancelledError:
            return "cancelled"
        except Exception as error:
            return type(error).__name__

    assert on_loop(node, scenario()) == "cancelled"


# --- listener and handlers ----------------------------------------------------------------------

def test_heartbeats_update_the_banner(local_service, make_node, capsys):
    node = make_node("trainer")
    send(local_service, node, "heartbeat", {"note": "no remaining value"})
    send(local_service, node, "heartbeat", {"remaining": 500.0, "note": 3})
    eventually(lambda: node.banner.last_remaining == 500.0, "the banner takes the heartbeat")
    send(local_service, node, "heartbeat", {"remaining": 400.0, "note": "2 runners"})
    out = []

    def banners():
        out.append(capsys.readouterr().out)
        return [line for line in "".join(out).splitlines() if "| trainer |" in line]

    eventually(lambda: len(banners()) == 2, "two banner lines")
    assert node.banner.last_remaining == 400.0
    banners = banners()
    assert len(banners) == 2
    assert "500.0 credits left" in banners[0] and "| 3 |" in banners[0]
    assert "400.0 credits left" in banners[1]


def test_log_messages_print_status_lines(local_service, make_node, capsys):
    node = make_node("trainer")
    capsys.readouterr()
    send(local_service, node, "log", {"label": "runners", "value": 3, "unit": "up", "extra": "detail text"})
    send(local_service, node, "log", {"extra": "only a detail"})
    eventually(lambda: "only a detail" in capsys.readouterr().out, "the second log line")


@pytest.mark.parametrize("says", [
    lambda svc, node, quote: send(svc, node, "log", {"label": quote, "value": 1, "unit": quote, "extra": quote}),
    lambda svc, node, quote: send(svc, node, "heartbeat", {"remaining": 5.0, "note": quote}),
    lambda svc, node, quote: svc.run(service_conn(svc, node).ws.close(1008, quote)),  # the close reason
    lambda svc, node, quote: send(svc, node, "probe", {"said": quote}),  # what a handler is given
], ids=["log", "heartbeat", "close", "handler"])
def test_the_key_is_masked_in_every_text_from_the_service(local_service, make_node, capsys, says):
    node = make_node("simulator")
    got = []

    async def probe(data):
        got.append(data)

    node.register_handlers({"probe": probe})
    key = local_service.api_key
    capsys.readouterr()
    says(local_service, node, f"{key} or {json.dumps(key)}")
    seen = []

    def shown():
        seen.append(capsys.readouterr().out)
        return "".join(seen) + json.dumps(got)

    eventually(lambda: "<redacted>" in shown(), "the text from the service")
    assert key not in shown()


def test_bad_frames_are_reported_and_skipped(local_service, make_node):
    node = make_node("trainer")
    got = []

    async def probe(data):
        got.append(data)

    async def boom(data):
        raise ValueError("boom went the handler")

    node.register_handlers({"probe": probe, "boom": boom, "sync": lambda data: 42})
    for frame in ["", "not json", "[1, 2]", '"text"', "null", '{"data": 1}', '{"type": [1]}',
                  '{"type": "nobody"}', '{"type": "boom", "data": {}}', '{"type": "sync"}',
                  json.dumps({"type": "probe", "data": {"n": 1}})]:
        send_raw(local_service, node, frame)
    eventually(lambda: got == [{"n": 1}], "the frame after the bad ones is dispatched")
    eventually(lambda: len(reports(local_service, "handler")) == 2, "two handler failures reported")

    frames = reports(local_service, "control_frame")
    assert len(frames) == 4  # one undecodable, three that are no object
    assert any("Expecting value" in r["message"] for r in frames)
    assert sum("not an object" in r["message"] for r in frames) == 3
    failed = {r["message"].split(":", 1)[0]: r for r in reports(local_service, "handler")}
    assert "boom went the handler" in failed["boom"]["message"]
    assert "test_bad_frames_are_reported_and_skipped.<locals>.boom" in failed["boom"]["message"]
    assert list(failed["boom"]["data"]) == ["traceback"]
    assert "ValueError: boom went the handler" in failed["boom"]["data"]["traceback"]
    assert "can't be used in 'await' expression" in failed["sync"]["message"]
    assert node.connected


def test_a_slow_handler_delays_but_keeps_order_and_reading(local_service, make_node):
    node = make_node("trainer")
    release = asyncio.Event()
    seen = []

    async def slow(data):
        seen.append(("slow", data))
        await release.wait()

    async def fast(data):
        seen.append(("fast", data))

    node.register_handlers({"slow": slow, "fast": fast})
    send(local_service, node, "slow", 0)
    for i in range(40):
        send(local_service, node, "fast", i)
    eventually(lambda: seen == [("slow", 0)], "the slow handler runs")
    # The listener has drained the socket while the handler waits: the websocket holds
    # nothing unread, so its keep-alive pongs are still processed.
    eventually(lambda: on_loop(node, _unread(node)) == 0, "the socket is drained")
    node.loop.call_soon_threadsafe(release.set)
    eventually(lambda: len(seen) == 41, "the queued messages run")
    assert seen[1:] == [("fast", i) for i in range(40)]
    assert node.connected


async def _unread(node):
    return len(node.ws.recv_messages.frames)


def test_handler_table_register_replace_unregister(make_node):
    node = make_node("observer")

    async def a(data):
        pass

    async def b(data):
        pass

    node.register_handlers({"x": a})
    node.register_handlers({"x": b})
    assert node.handlers["x"] is b
    node.unregister_handlers(["x", "never-registered"])
    assert "x" not in node.handlers


def test_listener_starts_once_and_pauses(make_node):
    node = make_node("observer")
    first = node.listener
    node.start_listener()
    assert node.listener is first
    node._pause_listener()
    assert node.listener is None and not node.connected
    node._pause_listener()
    node.start_listener()
    assert node.listener is not None and node.listener is not first
    eventually(lambda: node.connected, "the new listener runs")


# --- node variables --------------------------------------------------------------------------------

def test_variables_round_trip(local_service, make_node):
    node = make_node("simulator")
    node.declare_var("active_runners", {"type": "int"}, 0)
    node.declare_var("note", {"type": "str"})
    assert node.get_var("note") is None and node.get_var("note", "x") == "x"
    assert node.get_var("never-declared", 7) == 7
    assert node.get_var(name="note", default="y") == "y"  # both parameters take keywords

    # The service sets two declared values and one undeclared one.
    send(local_service, node, "variables", {"active_runners": 3, "ghost": 1, "note": "hi"})
    eventually(lambda: node.get_var("note") == "hi", "the service's values are applied")
    assert node.get_var("active_runners") == 3
    assert "ghost" not in node.var_values
    eventually(lambda: reports(local_service, "variables"), "the undeclared name is reported")
    [bad] = reports(local_service, "variables")
    assert bad["message"].startswith("ghost = 1 failed: ")

    # The node publishes its own change with a pushed update.
    async def publish():
        node.set_var("active_runners", 4)
        node.control.push_update(updates={"active_runners": 4})

    on_loop(node, publish())
    conn = service_conn(local_service, node)
    eventually(lambda: local_service.call(lambda: conn.variables) == {"active_runners": 4}, "the service sees it")

    with pytest.raises(errtaxon.RemoteException):
        node.set_var("ghost", 1)
    assert "ghost" not in node.var_values
    node.declare_var("active_runners", {"type": "int"})  # a new spec, no value: the value stays
    assert node.get_var("active_runners") == 4
    node.declare_var("off", None)
    with pytest.raises(errtaxon.RemoteException):
        node.set_var("off", 1)


def test_variables_message_that_is_no_object_is_a_handler_failure(local_service, make_node):
    node = make_node("trainer")
    send(local_service, node, "variables", [1, 2])
    eventually(lambda: reports(local_service, "handler"), "the failure is reported")
    assert reports(local_service, "handler")[0]["message"].startswith("variables: handler RemoteNode._handle_variables")


# --- named tasks ------------------------------------------------------------------------------------

def test_named_tasks(local_service, make_node):
    node = make_node("simulator")
    started = threading.Event()

    async def work():
        started.set()
        await asyncio.sleep(3600)

    async def add_twice():
        node.add_task("session-1", work())
        try:
            node.add_task("session-1", work())
        except errtaxon.RemoteException as exc:
            return exc
        return None

    refused = on_loop(node, add_twice())
    assert refused.title == errtaxon.determine_exception(errtaxon.DuplicateOptionError("x"))[0]
    assert "'session-1' already exists" in refused.message
    assert started.wait(DEADLINE)
    task = node.tasks["session-1"]
    # The duplicate was reported from the loop thread without blocking it.
    eventually(lambda: reports(local_service, "tasks"), "the duplicate is reported")

    node.cancel_task("session-1")  # from another thread
    assert "session-1" not in node.tasks
    eventually(task.done, "the task is cancelled")
    assert task.cancelled()
    node.cancel_task("session-1")  # an unknown name is ignored
    with pytest.raises(TypeError):
        node.cancel_task(name="session-1")

    # The name is free again, and add_task from another thread hands the work to the loop.
    started.clear()
    node.add_task("session-1", work())
    assert started.wait(DEADLINE)


# --- shutdown -----------------------------------------------------------------------------------

def test_shutdown_from_the_loop_thread(local_service, make_node):
    node = make_node("trainer")
    trainer_id = node.trainer_id

    async def stop(data):
        node.shutdown(hook=False)

    node.register_handlers({"stop": stop})
    send(local_service, node, "stop", None)
    eventually(lambda: not node.thread.is_alive(), "the loop thread ends")
    assert node.closed and RemoteNode._instance is None
    eventually(node.loop.is_closed, "the loop is closed by its thread")
    eventually(lambda: not svc_conns(local_service, trainer_id), "the connection is closed")


def test_shutdown_once_from_many_threads_with_the_package_shutdown(local_service, make_node, capsys):
    node = make_node("trainer")
    stopmgr.ensure_shutdown_manager()
    errors = []

    def plain():
        try:
            node.shutdown()
        except BaseException as exc:  # noqa: BLE001 - the test reports any failure
            errors.append(exc)

    def with_own_loop():  # a gym worker's thread runs a loop of its own
        async def main():
            stopmgr.shutdown_velmoran()
            node.shutdown()
        try:
            asyncio.run(main())
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=plain), threading.Thread(target=plain), threading.Thread(target=with_own_loop)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
    assert not any(t.is_alive() for t in threads) and errors == []
    assert RemoteNode._instance is None and not node.thread.is_alive()
    assert capsys.readouterr().out.count("velmoran has shut down.") == 1
    assert stopmgr.get_shutdown_manager() is None


def test_shutdown_bounds_a_task_that_will_not_end(make_node, capsys):
    node = make_node("observer")

    async def stubborn():
        while True:
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                pass

    on_loop(node, _start(node, stubborn()))
    node.shutdown(timeout=0.5, hook=False)
    assert "did not finish in time" in capsys.readouterr().out
    assert RemoteNode._instance is None
    assert node.thread.is_alive()  # its loop cannot stop while the task runs; the thread is a daemon


async def _start(node, coro):
    node._keep = asyncio.get_running_loop().create_task(coro)


def test_shutdown_without_join_lets_the_thread_finish(make_node):
    node = make_node("observer")
    node.shutdown(join=False, hook=False)
    assert RemoteNode._instance is None
    node.thread.join(DEADLINE)
    assert not node.thread.is_alive() and node.loop.is_closed()


def test_a_failing_step_does_not_stop_the_later_ones(make_node, capsys):
    node = make_node("observer")
    real = node.thread

    class JoinFails:  # a thread whose join breaks
        name = real.name

        def is_alive(self):
            return True

        def join(self, timeout=None):
            raise RuntimeError("join broke")

    node.thread = JoinFails()
    stopmgr.ensure_shutdown_manager()
    with pytest.raises(errtaxon.RemoteException) as caught:
        node.shutdown()
    assert "join broke" in caught.value.message
    assert RemoteNode._instance is None  # no dead node left in the slot
    assert "velmoran has shut down." in capsys.readouterr().out  # the package shutdown still ran
    real.join(DEADLINE)
    assert node.loop.is_closed()


def test_a_second_shutdown_does_nothing(make_node):
    node = make_node("observer")
    node.shutdown(hook=False)
    node.shutdown(hook=True, timeout=0.0)
    assert node.closed


def test_shutdown_of_a_node_that_never_started():
    node = RemoteNode.__new__(RemoteNode)
    RemoteNode._instance = node
    node.shutdown(hook=False)
    assert RemoteNode._instance is None and node.closed


def test_context_manager_shuts_down_and_lets_errors_through(make_node):
    node = make_node("observer")
    with pytest.raises(ValueError):
        with node:
            raise ValueError("from the block")
    assert node.closed and RemoteNode._instance is None


# --- the service going away -----------------------------------------------------------------------

def test_a_waiting_simulator_returns_when_the_service_closes(local_service, make_node, capsys):
    node = make_node("simulator")
    done = threading.Event()
    waiter = threading.Thread(target=lambda: (node.wait_until_complete(interval=0.05), done.set()))
    waiter.start()
    conn = service_conn(local_service, node)
    local_service.run(conn.ws.close())
    assert done.wait(DEADLINE)
    assert node.closed and RemoteNode._instance is None
    assert "The service closed the control connection; this simulator no longer receives" in capsys.readouterr().out


def test_a_node_whose_connection_drops_says_so_and_dials_it_again_until_it_is_back(local_service, make_node,
                                                                                   capsys):
    node = make_node("trainer")
    trainer_id = node.trainer_id
    local_service.stop()  # the service goes away (1001): not a normal closure
    out = []
    said = lambda text: eventually(lambda: out.append(capsys.readouterr().out) or text in "".join(out), text)
    said("The control connection to the service dropped")
    assert "this trainer dials it again" in "".join(out) and not hasattr(node, "closed")
    local_service.start()
    said("The control connection to the service is back; this trainer goes on.")
    assert node.connected and node.listener is not None and node.trainer_id == trainer_id
    assert "no longer receives messages" not in "".join(out)


def test_wait_until_complete_returns_on_shutdown_and_on_interrupt(make_node):
    node = make_node("simulator")
    threading.Timer(0.2, lambda: node.shutdown(hook=False)).start()
    node.wait_until_complete(interval=0.05)
    assert node.closed

    second = make_node("simulator")
    main = threading.main_thread().ident
    # Ctrl+C raises here even when the suite was started with SIGINT ignored (in the background).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        threading.Timer(0.2, lambda: signal.pthread_kill(main, signal.SIGINT)).start()
        second.wait_until_complete(interval=0.05)  # Ctrl+C: the node shuts down, the wait returns
    finally:
        signal.signal(signal.SIGINT, previous)
    assert second.closed and RemoteNode._instance is None
