"""ctrlsock: dial and greeting, registration, control messages, pushed updates, closing, and
where the API key may go. The local service and small scripted websocket servers run on
loopback; the real client talks to them."""

import asyncio
import contextlib
import json
import logging
import time

import pytest
from websockets.asyncio.server import serve

from servicekit import reports_of
from velmoran._internal import errtaxon as et
from velmoran._internal.ctrlsock import RemoteControl, _endpoint_allowed
from velmoran._internal.linkretry import Communicator
from velmoran._internal.relaysock import RemoteRelay


def raised_as(exc, cls):
    """The error boundary converted the failure under the table entry of `cls`."""
    assert isinstance(exc, et.RemoteException), exc
    assert exc.title == et._EXCEPTION_MAP[cls][0], (exc.title, exc.message)
    return exc.message


@contextlib.asynccontextmanager
async def scripted(script):
    """A bare websocket server on loopback: `script(ws, received)` drives each connection."""
    received = []

    async def handler(ws):
        await script(ws, received)

    async with serve(handler, "127.0.0.1", 0) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        yield f"ws://127.0.0.1:{port}", received


async def record_all(ws, received):
    async for frame in ws:
        received.append(json.loads(frame))




def service_conns(svc):
    """Connections the service still holds, once it has seen the closes that are under way."""
    import time
    deadline = time.monotonic() + 5
    while svc.call(lambda: len(svc.service.conns)) and time.monotonic() < deadline:
        time.sleep(0.01)
    return svc.call(lambda: len(svc.service.conns))


# --- dial ----------------------------------------------------------------------------------

def test_dial_accepted_trainer_gets_its_limits(local_service):
    async def scenario():
        control = RemoteControl(local_service.api_key)
        url = await control.dial(local_service.url, role="trainer", version="1.2.3")
        assert url == local_service.url and control.opened
        assert control.role_keys == {"max_workers": 16, "max_env_runners": 16}
        assert control.handshake[0] == "accepted"
        simulator = RemoteControl(local_service.api_key)
        await simulator.dial(local_service.url, role="simulator")
        assert simulator.role_keys == {}
        await control.close()
        await simulator.close()

    asyncio.run(scenario())


def test_relay_roles_do_not_greet(local_service):
    local_service.service.greeting_plan[:] = [("deny", "would deny a greeting")]

    async def scenario():
        relay = RemoteControl(local_service.api_key)
        assert await relay.dial(local_service.url, role="runner") == local_service.url
        await relay.close()

    asyncio.run(scenario())
    assert local_service.service.greeting_plan  # never consumed


def test_redirect_is_followed_and_the_new_endpoint_greeted(local_service):
    second = local_service.url + "/second"
    local_service.service.greeting_plan[:] = [("redirect", second)]

    async def scenario():
        control = RemoteControl(local_service.api_key)
        url = await control.dial(local_service.url, role="trainer")
        # Greeted again after the redirect, so the trainer knows its limits.
        assert control.role_keys["max_workers"] == 16
        await control.close()
        return url

    assert asyncio.run(scenario()) == second
    assert service_conns(local_service) == 0


@pytest.mark.parametrize("plan, expected, text", [
    ([("redirect", "wss://elsewhere.example/ws")], et.GlobalRedirectionError, "not the service's own host"),
    ([("redirect", None)] * 3, et.GlobalRedirectionError, "gave up after 3 redirect(s)"),
    ([("deny", "over quota")] * 3, et.VelmoranAuthError, "denied the connection 3 time(s): over quota"),
    (["silent"], et.ServerUnreachableError, "no answer to the greeting"),
])
def test_dial_gives_up_with_the_error_that_fits(local_service, capsys, plan, expected, text):
    local_service.service.greeting_plan[:] = list(plan)

    async def scenario():
        control = RemoteControl(local_service.api_key)
        with pytest.raises(et.RemoteException) as info:
            await control.dial(local_service.url, role="simulator", timeout=0.5)
        assert control.ws is None  # a connection that did not get in is closed, not left open
        return info.value

    message = raised_as(asyncio.run(scenario()), expected)
    assert text in message
    assert service_conns(local_service) == 0
    if expected is et.VelmoranAuthError:
        assert capsys.readouterr().out.count("The service denied the connection: over quota") == 3


def test_a_denial_that_quotes_the_key_shows_it_nowhere(local_service, capsys):
    key = local_service.api_key
    local_service.service.greeting_plan[:] = [("deny", f"the key {key} is over quota")] * 3

    async def scenario():
        control = RemoteControl(key)
        with pytest.raises(et.RemoteException) as info:
            await control.dial(local_service.url, role="simulator", timeout=0.5)
        return info.value

    error = asyncio.run(scenario())
    out = capsys.readouterr().out
    assert out.count("The service denied the connection: the key <redacted> is over quota") == 3
    assert "<redacted>" in error.message
    assert key not in out + error.message + str(error.__context__)


def test_denied_then_accepted(local_service, capsys):
    local_service.service.greeting_plan[:] = [("deny", ""), "accept"]

    async def scenario():
        control = RemoteControl(local_service.api_key)
        assert await control.dial(local_service.url, role="simulator") == local_service.url
        await control.close()

    asyncio.run(scenario())
    assert "The service denied the connection: " in capsys.readouterr().out


def test_refused_key_and_unreachable_service(local_service):
    async def dial(key, url):
        with pytest.raises(et.RemoteException) as info:
            await RemoteControl(key).dial(url, role="trainer")
        return info.value

    wrong = asyncio.run(dial("not-a-known-key", local_service.url))
    assert "HTTP 401" in raised_as(wrong, et.InvalidApiKeyError)
    assert "not-a-known-key" not in wrong.message
    local_service.stop()
    down = asyncio.run(dial(local_service.api_key, local_service.url))
    assert "cannot connect to " + local_service.url in raised_as(down, et.ServerUnreachableError)


@pytest.mark.parametrize("connection, role", [(RemoteControl, "trainer"), (RemoteRelay, "worker")])
def test_a_refused_key_is_final(local_service, connection, role):
    """HTTP 401 is an answer, not a broken link: the control and relay openings give up at once."""
    calls = []

    async def opener():
        calls.append(role)
        conn = connection("not-a-known-key")
        await conn.dial(local_service.url, role=role)
        return conn

    comm = Communicator(name=role, opener=opener, policy=None, loop=None)  # the real back-off: 2 s, then 6 s
    start = time.monotonic()
    with pytest.raises(et.RemoteException) as info:
        asyncio.run(comm.open())
    assert len(calls) == 1 and time.monotonic() - start < 1.5
    assert "HTTP 401" in raised_as(info.value, et.InvalidApiKeyError)


@pytest.mark.parametrize("url, text", [
    ("ws://example.com/ws", "plain ws:// is only for loopback"),
    ("http://127.0.0.1:9/ws", "must start with wss://"),
    ("wss:///nohost", "names no host"),
])
def test_urls_the_key_must_not_go_to_are_refused_before_connecting(url, text):
    async def scenario():
        with pytest.raises(et.RemoteException) as info:
            await RemoteControl("secret-key-123").dial(url, role="trainer")
        return info.value

    exc = asyncio.run(scenario())
    assert text in raised_as(exc, et.ServerUnreachableError)
    assert "secret-key-123" not in exc.message


@pytest.mark.parametrize("origin, target, allowed", [
    ("wss://api.velmoran.dev/ws", "wss://api.velmoran.dev:8443/other", True),
    ("wss://api.velmoran.dev/ws", "wss://eu.api.velmoran.dev/ws", True),  # sub-domain
    ("wss://api.velmoran.dev/ws", "wss://eu.velmoran.dev/ws", True),  # sibling under the parent domain
    ("wss://api.velmoran.dev/ws", "wss://velmoran.dev/ws", True),
    ("wss://api.velmoran.dev/ws", "ws://api.velmoran.dev/ws", False),  # no downgrade
    ("wss://api.velmoran.dev/ws", "wss://evil.dev/ws", False),
    ("wss://api.velmoran.dev/ws", "wss://velmoran.dev.evil.dev/ws", False),
    ("wss://velmoran.dev/ws", "wss://other.dev/ws", False),  # never a whole top-level domain
    ("wss://10.0.0.5/ws", "wss://10.0.0.6/ws", False),
    ("ws://127.0.0.1:8765", "ws://localhost:9000/x", True),  # loopback to loopback
    ("ws://127.0.0.1:8765", "wss://api.velmoran.dev/ws", False),
    ("wss://api.velmoran.dev/ws", "ws://127.0.0.1/ws", False),
    ("wss://api.velmoran.dev/ws", "https://api.velmoran.dev/ws", False),
    ("wss://api.velmoran.dev/ws", None, False),
])
def test_endpoint_rules(origin, target, allowed):
    assert _endpoint_allowed(origin, target) is allowed


def test_an_accepted_endpoint_elsewhere_is_ignored(local_service, capsys):
    local_service.service.greeting_plan[:] = [("accept", "wss://elsewhere.example/ws")]

    async def scenario():
        control = RemoteControl(local_service.api_key)
        url = await control.dial(local_service.url, role="trainer")
        await control.close()
        return url

    assert asyncio.run(scenario()) == local_service.url
    assert "Ignored the endpoint wss://elsewhere.example/ws" in capsys.readouterr().out


def test_the_key_stays_out_of_logs_and_reprs(local_service, caplog):
    caplog.set_level(logging.DEBUG, logger="velmoran.websockets")

    async def scenario():
        control = RemoteControl(local_service.api_key)
        await control.dial(local_service.url, role="trainer", version="9.9")
        await control.send_control("report", message=f"a text that quotes {local_service.api_key}")
        text = repr(control)
        await control.close()
        return text

    text = asyncio.run(scenario())
    assert local_service.api_key not in text and "open" in text
    assert "Authorization: <redacted>" in caplog.text  # the header line is there, its value is not
    assert local_service.api_key not in caplog.text


# --- registration --------------------------------------------------------------------------

def test_promote_keeps_exactly_the_required_keys(local_service):
    async def scenario():
        control = RemoteControl(local_service.api_key)
        await control.dial(local_service.url, role="simulator")
        assert await control.promote("simulator", payload={"simulator_id": None}) is None  # nothing awaited
        await control.promote("simulator", payload={"simulator_id": None}, required_keys=["simulator_id"])
        assert control.role == "simulator"
        assert list(control.role_keys) == ["simulator_id"]
        assert control.role_keys["simulator_id"].startswith("simulator-")
        await control.close()

    asyncio.run(scenario())


def test_promote_reports_missing_keys_then_fails(local_service):
    async def scenario():
        control = RemoteControl(local_service.api_key)
        await control.dial(local_service.url, role="trainer")
        with pytest.raises(et.RemoteException) as info:
            await control.promote("trainer", payload={"trainer_id": None},
                                  required_keys=["trainer_id", "nonexistent", "another"])
        await control.close()
        return info.value

    message = raised_as(asyncio.run(scenario()), et.ServerReachFailedError)
    assert "['nonexistent', 'another']" in message
    reports = reports_of(local_service)
    assert [r["category"] for r in reports] == ["registration_incomplete"]
    assert "['nonexistent', 'another']" in reports[0]["message"]


@pytest.mark.parametrize("role, expected", [("trainer", et.TrainerSessionOpenError),
                                            ("simulator", et.ServerReachFailedError)])
def test_promote_time_out_is_reported_then_raised(local_service, role, expected):
    local_service.service.silent_kinds.add(role)

    async def scenario():
        control = RemoteControl(local_service.api_key)
        await control.dial(local_service.url, role=role)
        with pytest.raises(et.RemoteException) as info:
            await control.promote(role, required_keys=[f"{role}_id"], timeout=0.2)
        await control.close()
        return info.value

    raised_as(asyncio.run(scenario()), expected)
    reports = reports_of(local_service)
    assert [r["category"] for r in reports] == ["registration_timeout"]
    assert reports[0]["message"] == f"registration as {role} got no reply within 0.2 s"


# --- control frames --------------------------------------------------------------------------

@pytest.mark.parametrize("call, frame", [
    ((("hello",), {}), {"type": "hello"}),
    ((("x",), {"payload": {"type": "other", "a": 1}}), {"type": "other", "a": 1}),
    ((("x",), {"payload": {"data": 1}, "data": 2}), {"type": "x", "data": 2}),
    ((("x",), {"data": 0, "level": "", "category": False, "message": None}),
     {"type": "x", "data": 0, "level": "", "category": False}),
])
def test_send_control_frames(call, frame):
    async def scenario():
        async with scripted(record_all) as (url, received):
            control = RemoteControl("k")
            await control.dial(url, role="observer")
            args, kwargs = call
            await control.send_control(*args, **kwargs)
            await control.close()
        return received

    received = asyncio.run(scenario())
    assert received == [frame] and list(received[0]) == list(frame)


def test_send_control_refuses_bad_input_before_sending():
    async def scenario():
        async with scripted(record_all) as (url, received):
            control = RemoteControl("k")
            with pytest.raises(ConnectionError):
                await control.send_control("x")  # not dialled
            await control.dial(url, role="observer")
            with pytest.raises(TypeError):
                await control.send_control("x", payload=[1, 2])
            with pytest.raises(TypeError):
                await control.send_control("x", data={1, 2})
            await control.close()
        return received

    assert asyncio.run(scenario()) == []


def test_receive_control_filters_skips_and_ends():
    async def script(ws, received):
        for frame in ["", json.dumps({"type": "heartbeat", "data": {"remaining": 1}}),
                      json.dumps({"type": "accepted", "data": {"endpoint": "e"}}),
                      json.dumps({"data": 5}), json.dumps({"type": "log"})]:
            await ws.send(frame)
        await ws.close()

    async def scenario():
        async with scripted(script) as (url, _):
            control = RemoteControl("k")
            await control.dial(url, role="observer")
            got = [await control.receive_control(["accepted"]),
                   await control.receive_control(),
                   await control.receive_control(None, 0),
                   await control.receive_control()]
            await control.close()
        return got

    assert asyncio.run(scenario()) == [("accepted", {"endpoint": "e"}), (None, 5), ("log", None), None]


def test_a_reply_awaited_passes_over_data_frames_that_come_first():
    # On a relay link a runner's data may be relayed as soon as the runner is assigned, before the
    # assignment's reply: the registration must still read its reply.
    async def script(ws, received):
        for frame in ["7|0|1|reply|AAAA", "BCJNGGBAgg==", json.dumps({"type": "assign", "data": {"ok": 1}})]:
            await ws.send(frame)
        await ws.wait_closed()

    async def scenario():
        async with scripted(script) as (url, _):
            control = RemoteControl("k")
            await control.dial(url, role="observer")
            got = await control.receive_control(["assign"], 5)
            await control.close()
        return got

    assert asyncio.run(scenario()) == ("assign", {"ok": 1})


def test_receive_control_errors():
    async def script(ws, received):
        await ws.send("not json")
        await ws.send("[1, 2]")
        await ws.wait_closed()

    async def scenario():
        async with scripted(script) as (url, _):
            control = RemoteControl("k")
            await control.dial(url, role="observer")
            with pytest.raises(ValueError):
                await control.receive_control()
            with pytest.raises(ValueError, match="not an object"):
                await control.receive_control()
            with pytest.raises(asyncio.TimeoutError):
                await control.receive_control(timeout=0.1)
            await control.close()

    asyncio.run(scenario())


# --- pushed updates, closing, context manager ------------------------------------------------

def test_push_update(local_service):
    control = RemoteControl(local_service.api_key)
    with pytest.raises(et.RemoteException) as info:
        control.push_update(updates={"active_runners": 1})  # no connection: nothing scheduled
    raised_as(info.value, et.ServerReachFailedError)

    def variables():
        return local_service.call(lambda: [c.variables for c in local_service.service.connections("observer")])

    async def scenario():
        await control.dial(local_service.url, role="observer")
        assert control.push_update(updates={"total_workers": 4}) is None  # returns before sending
        assert variables() == [{}]
        for _ in range(500):
            if variables() != [{}]:
                break
            await asyncio.sleep(0.01)
        seen = variables()
        await control.close()
        await control.push_update_async(updates={"total_workers": 5})  # closed: dropped quietly
        return seen

    assert asyncio.run(scenario()) == [{"total_workers": 4}]


def test_close_and_state():
    async def scenario():
        async with scripted(record_all) as (url, _):
            control = RemoteControl("k")
            assert control.closed is True and control.opened is False
            async with control as entered:
                assert entered is control and control.ws is None  # entering does not dial
                await control.dial(url, role="observer")
                assert control.closed is False and control.opened is True
            assert control.ws is None and control.closed
            await control.close()  # a second close does nothing
            await control.dial(url, role="observer")
            ws = control.ws
            await ws.close()
            assert control.closed  # the connection ended under it
            await control.close()
            assert control.ws is None

    asyncio.run(scenario())


def test_tls_certificates_are_verified(tmp_path):
    """wss:// to a server whose certificate nobody vouches for is refused: verification stays on."""
    import shutil
    import ssl
    import subprocess

    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to make a self-signed certificate")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    greeted = []

    async def scenario():
        async def handler(ws):
            greeted.append(ws.request.headers.get("Authorization"))

        async with serve(handler, "127.0.0.1", 0, ssl=context) as server:
            port = next(iter(server.sockets)).getsockname()[1]
            with pytest.raises(et.RemoteException) as info:
                await RemoteControl("tls-secret-key").dial(f"wss://127.0.0.1:{port}/ws", role="trainer")
        return info.value

    exc = asyncio.run(scenario())
    assert "CERTIFICATE_VERIFY_FAILED" in raised_as(exc, et.ServerUnreachableError)
    assert greeted == []  # the key never reached the server
