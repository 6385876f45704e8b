"""relaysock: slice frames out, reassembly in, whole-message and notice frames, bounds on what a
peer sends; and relay messages of several sizes both ways through the local service."""

import asyncio
import contextlib
import json
import logging

import numpy as np
import pytest
from websockets.asyncio.client import ClientConnection
from websockets.asyncio.server import serve

from velmoran._internal import wirepack
from velmoran._internal.ctrlsock import RemoteControl
from velmoran._internal.relaysock import WS_SLICE_SEP_BIN, WS_SLICE_SEP_TEXT, RemoteRelay


def test_constants_and_class():
    assert WS_SLICE_SEP_TEXT == wirepack.SLICE_SEP == "|"
    assert WS_SLICE_SEP_BIN == b"|"
    assert issubclass(RemoteRelay, RemoteControl)
    assert sorted(k for k in vars(RemoteRelay) if not k.startswith("__")) == ["receive_relay", "send_relay"]
    relay = RemoteRelay("k")
    assert relay.ws is None and relay.role_keys == {}


# --- frames against a scripted peer ----------------------------------------------------------

@contextlib.asynccontextmanager
async def peer(frames=(), close=True):
    """A websocket server on loopback that sends `frames` to the client that connects and
    records what it receives."""
    received = []

    async def handler(ws):
        for frame in frames:
            await ws.send(frame)
        if close:
            await ws.close()
        async for frame in ws:
            received.append(frame)

    async with serve(handler, "127.0.0.1", 0, max_size=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        yield f"ws://127.0.0.1:{port}", received


async def receive_all(frames, calls=1, close=True):
    async with peer(frames, close=close) as (url, received):
        relay = RemoteRelay("k")
        await relay.dial(url, role="runner")
        out = [await relay.receive_relay() for _ in range(calls)]
        await relay.close()
    return out, received


PACKED = wirepack.pack_request({"op": "step", "obs": np.arange(6.0), "kind": "packed"})


def cut(text, n):
    size = -(-len(text) // n)
    return [text[i * size:(i + 1) * size] for i in range(n)]


def frames_of(text, total, kind="step", ident="7", order=None, binary=False):
    pieces = cut(text, total)
    out = [f"{ident}|{i}|{total}|{kind}|{p}" for i, p in enumerate(pieces)]
    if order is not None:
        out = [out[i] for i in order]
    return [f.encode() for f in out] if binary else out


def decoded(msg):
    return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in msg.items()}


EXPECTED = {"op": "step", "obs": list(np.arange(6.0)), "kind": "step"}


@pytest.mark.parametrize("frames", [
    frames_of(PACKED, 3, order=[2, 0, 1]),
    frames_of(PACKED, 3, order=[0, 1, 1, 2]),  # a slice twice: the second copy replaces the first
    frames_of(PACKED, 4, binary=True),
    [f"7|5|1|step|{PACKED}"],  # one slice: its index is not looked at
])
def test_slices_are_reassembled(frames):
    (msg,), _ = asyncio.run(receive_all(frames))
    assert decoded(msg) == EXPECTED  # the header's kind replaces the packed one


def test_whole_message_and_empty_single_slice():
    (whole, empty), _ = asyncio.run(receive_all([PACKED, "3|0|1|clear|"], calls=2))
    assert whole["kind"] == "packed"  # no header, so no kind written
    assert empty == {"kind": "clear", "runner_id": "3"}


def test_notices_are_answered_and_returned():
    frames = ["{not json", json.dumps({"code": 1, "notice": "other"}), json.dumps({"code": 4100, "notice": "n"}),
              json.dumps({"code": 4100}).encode()]  # a binary frame is never a notice
    async def scenario():
        async with peer(frames, close=False) as (url, received):
            relay = RemoteRelay("k")
            await relay.dial(url, role="worker")
            notice = await relay.receive_relay()
            await asyncio.sleep(0.1)
            await relay.close()
        return notice, received

    notice, received = asyncio.run(scenario())
    assert notice == {"code": 4100, "notice": "n"}
    assert [json.loads(f) for f in received] == [{"type": "notice_ack", "code": 4100, "status": "received"}]


def test_unreadable_notices_are_dropped_and_notices_never_show_the_key(caplog):
    caplog.set_level(logging.WARNING, logger="velmoran.relay")
    key = "relay-key-0123456789"
    frames = ["{" * 100000,  # deeper than the JSON decoder goes
              '{"a": ' * 50000 + "1" + "}" * 50000,
              json.dumps({"code": 4100, "notice": "undeliverable", "message": f"not for {key}"})]

    async def scenario():
        async with peer(frames, close=False) as (url, _):
            relay = RemoteRelay(key)
            await relay.dial(url, role="worker")
            notice = await asyncio.wait_for(relay.receive_relay(), 10)
            await relay.close()
        return notice

    notice = asyncio.run(scenario())
    assert notice["message"] == "not for <redacted>"
    assert caplog.text.count("a notice that cannot be read") == 2


def test_bad_frames_are_dropped_and_the_wait_goes_on(caplog):
    caplog.set_level(logging.WARNING, logger="velmoran.relay")
    good = frames_of(PACKED, 2)
    bad = [
        "7|x|2|step|abc",  # index not a number
        "7|0|0|step|abc",  # total of 0
        "7|0|99999999|step|abc",  # a total beyond the bound
        "8|5|2|step|abc",  # index outside the buffer
        "9|0|2|step|!!!!", "9|1|2|step|????",  # a message that does not decode
        "not packed at all",  # a whole-message frame that does not decode
        b"7|0|2|st\xffep|abc",  # a binary header that is not text
    ]
    (msg,), _ = asyncio.run(receive_all(bad + good))
    assert decoded(msg) == EXPECTED
    assert caplog.text.count("relay frame dropped") == len(bad) - 1  # the two halves make one message


def test_unfinished_messages_are_bounded_in_number(caplog):
    """At most 64 messages wait for their slices; a 65th drops the oldest, whose late slice
    then starts over instead of completing it."""
    caplog.set_level(logging.WARNING, logger="velmoran.relay")
    messages = [frames_of(PACKED, 2, kind=f"k{i}", ident=str(i)) for i in range(65)]
    frames = [m[0] for m in messages] + [messages[0][1], messages[64][1]]
    (msg,), _ = asyncio.run(receive_all(frames))
    assert msg["kind"] == "k64"
    assert caplog.text.count("too many unfinished messages") == 2  # the 65th, then message 0's late slice


def test_interleaved_messages_and_a_normal_close():
    other = wirepack.pack_request({"op": "reset"})
    a, b = frames_of(PACKED, 2, kind="step"), frames_of(other, 2, kind="reset")
    (first, second), _ = asyncio.run(receive_all([a[0], b[0], b[1], a[1]], calls=2))
    assert first["kind"] == "reset"  # the first to complete comes first
    assert second is None  # the rest of the other message never completes in the next call: it ends with the close


def test_send_relay_writes_slice_frames():
    message = {"op": "step", "runner_id": 5, "blob": np.random.default_rng(0).bytes(600_000)}
    plain = {"op": "reset"}

    async def scenario():
        async with peer(close=False) as (url, received):
            relay = RemoteRelay("k")
            await relay.dial(url, role="worker")
            await relay.send_relay(message)
            await relay.send_relay(plain)
            await asyncio.sleep(0.2)
            await relay.close()
        return received

    frames = asyncio.run(scenario())
    packed = wirepack.pack_request(message)
    total = -(-len(packed) // wirepack.SLICE_SIZE)
    assert total > 1 and len(frames) == total + 1
    headers = [f.split("|", 4)[:4] for f in frames]
    assert headers[:total] == [["5", str(i), str(total), "message"] for i in range(total)]
    assert headers[-1] == ["0", "0", "1", "message"]  # defaults for a message without kind or runner id
    assert "".join(f.split("|", 4)[4] for f in frames[:total]) == packed
    assert all(len(f) <= wirepack.SLICE_SIZE + 64 for f in frames)


class OlderConnection(ClientConnection):
    """A client connection as websockets releases before 16 make it: no `send_in_progress`
    (its own `send` still works). Counts the frames that go through `send`."""

    hidden = True
    sends = 0

    def __getattribute__(self, name):
        if name == "send_in_progress" and object.__getattribute__(self, "hidden"):
            raise AttributeError(name)
        return super().__getattribute__(name)

    async def send(self, message, **kwargs):
        self.sends += 1
        self.hidden = False
        try:
            await super().send(message, **kwargs)
        finally:
            self.hidden = True


@pytest.mark.parametrize("older", [False, True], ids=["current", "older-websockets"])
def test_send_relay_on_current_and_older_websockets(older):
    """Frames written straight to the transport and frames sent through an older client's own
    `send` reach the peer alike."""
    messages = [{"op": "step", "runner_id": 3, "blob": bytes(range(256)) * 1200}, {"op": "reset"}]

    async def scenario():
        async with peer(close=False) as (url, received):
            relay = RemoteRelay("k")
            await relay.dial(url, role="worker")
            if older:
                relay.ws.__class__ = OlderConnection
            for message in messages:
                await relay.send_relay(message)
            await asyncio.sleep(0.2)
            sends = relay.ws.sends if older else 0
            relay.ws.__class__ = ClientConnection
            await relay.close()
        return received, sends

    frames, sends = asyncio.run(scenario())
    packed = [wirepack.pack_request(m) for m in messages]
    assert ["".join(f.split("|", 4)[4] for f in frames if f.split("|", 1)[0] == ident) for ident in ("3", "0")] == packed
    assert sends == (len(frames) if older else 0)


def test_no_connection():
    relay = RemoteRelay("k")
    with pytest.raises(ConnectionError):
        asyncio.run(relay.send_relay({"op": "step"}))
    with pytest.raises(ConnectionError):
        asyncio.run(relay.receive_relay())


# --- through the local service ----------------------------------------------------------------

@pytest.mark.parametrize("size", [1, 50_000, 400_000])
def test_messages_of_several_sizes_both_ways(local_service, open_session, relay_openers, size):
    """A worker and a runner, each a real relay client, exchange messages of one slice and of
    many slices in both directions through the service."""
    session = open_session(1)
    rng = np.random.default_rng(size)
    request = {"op": "step", "runner_id": 0, "actions": rng.standard_normal(size)}

    async def scenario():
        runner = await relay_openers.runner(session)()
        worker = await relay_openers.worker(session)()
        await worker.send_relay(request)
        got = await asyncio.wait_for(runner.receive_relay(), 30)
        reply = {"kind": "step", "runner_id": runner.role_keys["runner_id"], "obs": got["actions"] * 2}
        await runner.send_relay(reply)
        back = await asyncio.wait_for(worker.receive_relay(), 30)
        await runner.close()
        await worker.close()
        return got, back

    got, back = asyncio.run(scenario())
    assert got["kind"] == "message" and got["op"] == "step" and got["runner_id"] == 0  # a request has no kind of its own
    np.testing.assert_array_equal(got["actions"], request["actions"])
    np.testing.assert_array_equal(back["obs"], request["actions"] * 2)
