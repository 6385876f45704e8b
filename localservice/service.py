"""The service stand-in: accounts, greeting, registration, sessions and the relay.

One asyncio websocket server (the `websockets` package). Control connections (`trainer`,
`simulator`, any other role) carry JSON control messages; relay connections (`runner`,
`worker`) carry registration messages and relay frames, which are forwarded whole messages at a
time. State (accounts, trainers, simulators, sessions) lives in the `Service` object and
survives `stop()` and `start()`, so a restarted service knows its clients again.
"""

from __future__ import annotations

import asyncio
import collections
import hashlib
import hmac
import ipaddress
import itertools
import json
import logging
import secrets
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from urllib.parse import urlsplit

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed
from websockets.protocol import State

from . import protocol as p
from .relay import MAX_BUFFERED_TOTAL, Assembler, Budget, Message, OverBudget

log = logging.getLogger("localservice")


class _RedactAuthorization(logging.Filter):
    """Keeps the API key out of the websockets debug log of request headers."""

    def filter(self, record):
        args = record.args
        if isinstance(args, tuple) and len(args) == 2 and str(args[0]).lower() == p.API_KEY_HEADER.lower():
            record.args = (args[0], "<redacted>")
        return True


_ws_log = logging.getLogger("localservice.websockets")
_ws_log.addFilter(_RedactAuthorization())


@dataclass
class ServiceConfig:
    """What the service grants and how it greets. Every limit is an option of the command."""

    api_keys: list = field(default_factory=list)
    max_workers: int = 16
    max_env_runners: int = 16
    trainer_limit: int = 8
    simulator_limit: int = 16
    heartbeat_interval: float = 30.0
    credits: float = 1_000_000.0
    greeting: str = "accept"  # accept | deny | redirect
    redirect_to: str | None = None
    deny_reason: str = "this account may not connect now"
    public_url: str | None = None
    session_wait: float = 60.0
    invite_timeout: float = 5.0
    session_grace: float = 60.0
    # Seconds a runner keeps waiting for its worker after the worker's connection is gone: long
    # enough for the worker's own reconnect and re-assignment (the default retry policy gives up
    # after about 26 s), so that a network fault does not end live runners.
    worker_grace: float = 60.0
    # Seconds a worker's requests keep waiting for a runner whose connection is gone: long
    # enough for the runner's own first reconnect after a blip (about 2 s of back-off and a
    # dial), short enough that a trainer whose simulator died learns it within seconds.
    runner_grace: float = 10.0
    pending_limit: int = 64
    # Keepalive pings on every connection (websockets' own defaults); a peer that answers none
    # within the time-out is closed with 1011.
    ping_interval: float = 20.0
    ping_timeout: float = 20.0
    # What the service keeps of peers' reports (the newest, each text cut) and the bytes it holds
    # for unfinished relay messages of all connections together.
    kept_reports: int = 256
    report_text_limit: int = 16384
    max_unfinished_bytes: int = MAX_BUFFERED_TOTAL

    def __repr__(self):  # the keys stay out of every repr
        return f"ServiceConfig(keys={len(self.api_keys)}, greeting={self.greeting!r})"


@dataclass
class Account:
    number: int
    credits: float


@dataclass
class Trainer:
    trainer_id: str
    account: Account
    conn: "Conn | None" = None
    session_counter: itertools.count = field(default_factory=lambda: itertools.count(1))


@dataclass
class Simulator:
    simulator_id: str
    account: Account
    conn: "Conn | None" = None


@dataclass
class Session:
    session_id: str
    account: Account
    trainer_id: str
    runners: int
    framework: object
    config: dict
    created: float = field(default_factory=time.monotonic)
    state: str = "pending"  # pending | open | expired
    request_id: object = None  # the trainer's id of the request, echoed in every answer
    shares: dict = field(default_factory=dict)  # simulator id -> (offset, count)
    relay_conns: set = field(default_factory=set)


class Conn:
    """One websocket connection and what the service knows about it."""

    _ids = itertools.count(1)

    def __init__(self, ws, role: str, account: Account, path: str, unfinished: Budget | None = None):
        self.number = next(Conn._ids)
        self.ws = ws
        self.role = role
        self.account = account
        self.path = path
        self.greeted = False
        self.node_id: str | None = None
        self.session_id: str | None = None
        self.runner_id: str | None = None  # runner relay
        self.assigned: set[str] = set()  # worker relay
        self.outbox: asyncio.Queue = asyncio.Queue(maxsize=256)  # full: senders wait
        self.sending = asyncio.Lock()  # held while the frames of one unit go out
        self.assembler = Assembler(f"{role}#{self.number}", unfinished)
        self.variables: dict = {}
        self.alive = True

    @property
    def relay(self) -> bool:
        return self.role in p.RELAY_ROLES

    def __repr__(self):
        return f"<{self.role}#{self.number}>"

    async def send_json(self, obj: dict):
        await self.outbox.put(([json.dumps(obj)], None))

    async def send_control(self, kind: str, data=None, **top):
        obj = {p.TYPE: kind, **top}
        if data is not None:
            obj[p.DATA] = data
        await self.send_json(obj)

    async def write_loop(self, service: "Service"):
        """Sends queued units (lists of frames) back to back: frames of two units never mix."""
        unit = None
        try:
            while True:
                unit = await self.outbox.get()
                frames, _ = unit
                async with self.sending:
                    for frame in frames:
                        await self.ws.send(frame)
                unit = None
        except (ConnectionClosed, asyncio.CancelledError):
            pass
        finally:
            self.alive = False
            leftovers = [unit] if unit is not None else []
            while not self.outbox.empty():
                leftovers.append(self.outbox.get_nowait())
            for frames, requeue in leftovers:
                if requeue is not None:
                    service._park(requeue, frames)


    async def deliver(self, frames: list, key: tuple, service: "Service"):
        """Sends a relayed unit at once when nothing waits before it (no writer task to wake),
        else queues it behind the others. A unit the connection could not take is parked."""
        if not self.outbox.empty() or self.sending.locked():
            await self.outbox.put((frames, key))
            return
        if _write_now(self.ws, frames):
            return
        try:
            async with self.sending:
                for frame in frames:
                    await self.ws.send(frame)
        except ConnectionClosed:
            self.alive = False
            service._park(key, frames)
        except asyncio.CancelledError:
            service._park(key, frames)
            raise


def _size(frames: list) -> int:
    return sum(len(f) for f in frames)


def _closed_by_peer(ws) -> bool:
    """Whether the client closed the connection itself, with a normal close: a link that drops,
    or that the service closed, is none."""
    protocol = ws.protocol
    return (protocol.close_rcvd is not None and protocol.close_rcvd.code == p.CLOSE_NORMAL
            and bool(protocol.close_rcvd_then_sent))


def _write_now(ws, frames: list) -> bool:
    """Writes a unit's frames through the connection's protocol and straight to its transport
    when nothing stands in the way (an open connection without a fragmented message in
    progress, a flow-control pause or an extension): what `send` would write, without its
    per-frame machinery. False when something does, and nothing was written."""
    protocol = getattr(ws, "protocol", None)
    if (protocol is None or protocol.state is not State.OPEN or getattr(ws, "send_in_progress", True) is not None
            or getattr(ws, "paused", True) or protocol.extensions or ws.transport.is_closing()):
        return False
    for frame in frames:
        if isinstance(frame, str):
            protocol.send_text(frame.encode())
        else:
            protocol.send_binary(frame)
    ws.send_data()
    return True


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class Service:
    def __init__(self, config: ServiceConfig):
        if not config.api_keys:
            raise ValueError("the service needs at least one API key (--api-key)")
        self.config = config
        # Keys are kept only as digests; accounts are numbered in the order of the keys.
        self._accounts = [
            (hashlib.sha256(key.encode()).digest(), Account(i + 1, config.credits))
            for i, key in enumerate(config.api_keys)
        ]
        self.trainers: dict[str, Trainer] = {}
        self.simulators: dict[str, Simulator] = {}
        self.sessions: dict[str, Session] = {}
        self.runner_conns: dict[tuple, Conn] = {}  # (session, runner id) -> runner relay
        self.worker_conns: dict[tuple, Conn] = {}  # (session, runner id) -> worker relay
        self.pending: dict[tuple, collections.deque] = {}  # ("runner"|"worker", session, id) -> messages
        self.orphaned: set[tuple] = set()  # (session, runner id) whose worker is gone for good
        self.gone_runners: set[tuple] = set()  # (session, runner id) whose workers were told it is gone
        self.told_worker_gone: set[tuple] = set()  # (session, runner id) whose runner was told so
        self._runner_drops: dict[tuple, Conn] = {}  # (session, runner id) -> the connection that closed last
        self._worker_drops: dict[tuple, Conn] = {}  # (session, runner id) -> the worker link that closed last
        self.finished: set[tuple] = set()  # (session, runner id) that ended its link itself
        self.conns: set[Conn] = set()
        self.reports: list[dict] = []  # the newest `kept_reports`
        self.report_count = 0  # every report received
        self.unfinished = Budget(config.max_unfinished_bytes)
        self.greeting_plan: list = []  # verdicts for the next hellos, before the configured one
        self.silent_kinds: set = set()  # control kinds to leave unanswered (fault tests)
        self.registrations = collections.Counter()
        # Replies relayed from runners, by (session, reply kind): what tests count steps by.
        self.relayed_replies = collections.Counter()
        self._invites: dict[tuple, list] = {}  # (simulator id, trainer id) -> waiting futures
        self._capacity = asyncio.Event()
        self._server = None
        self._tasks: set[asyncio.Task] = set()
        self.host = None
        self.port = None

    # --- lifecycle -----------------------------------------------------------------------

    async def start(self, host: str = "127.0.0.1", port: int = 0) -> int:
        """Listens on host:port (0: an ephemeral port) and returns the port."""
        self._server = await serve(
            self._handler,
            host,
            port,
            process_request=self._check_request,
            max_size=p.MAX_FRAME_BYTES,
            compression=None,  # relay payloads are LZ4-compressed already
            ping_interval=self.config.ping_interval,
            ping_timeout=self.config.ping_timeout,
            logger=_ws_log,
        )
        sock = next(iter(self._server.sockets))
        self.host, self.port = host, sock.getsockname()[1]
        log.info("listening on %s", self.url)
        return self.port

    async def stop(self):
        """Closes the listener and every connection; the service's records stay."""
        if self._server is not None:
            self._server.close(close_connections=True)
            await self._server.wait_closed()
            self._server = None
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)

    @property
    def url(self) -> str:
        return self.config.public_url or f"ws://{self.host}:{self.port}"

    # --- handshake at the HTTP level -----------------------------------------------------

    def _account(self, headers) -> Account | None:
        value = headers.get(p.API_KEY_HEADER, "")
        if not value.startswith(p.API_KEY_SCHEME):
            return None
        digest = hashlib.sha256(value[len(p.API_KEY_SCHEME):].encode()).digest()
        found = None
        for known, account in self._accounts:
            if hmac.compare_digest(known, digest):
                found = account
        return found

    def _check_request(self, connection, request):
        if self._account(request.headers) is None:
            return connection.respond(HTTPStatus.UNAUTHORIZED, "missing or unknown API key\n")
        role = request.headers.get(p.ROLE_HEADER, "")
        if not p.ROLE_PATTERN.fullmatch(role):
            return connection.respond(HTTPStatus.BAD_REQUEST, f"missing or malformed {p.ROLE_HEADER} header\n")
        return None

    # --- one connection ------------------------------------------------------------------

    async def _handler(self, ws):
        headers = ws.request.headers
        conn = Conn(ws, headers[p.ROLE_HEADER], self._account(headers), urlsplit(ws.request.path).path or "/",
                    self.unfinished)
        self.conns.add(conn)
        writer = asyncio.create_task(conn.write_loop(self))
        log.info("%s connected (version %s)", conn, headers.get(p.VERSION_HEADER, p.PLACEHOLDER))
        try:
            async for frame in ws:
                if isinstance(frame, str) and frame.startswith("{"):
                    await self._on_control(conn, frame)
                elif conn.relay:
                    await self._on_relay(conn, frame)
                else:
                    log.warning("%s sent a frame that is not a control message; dropped", conn)
        except ConnectionClosed:
            pass
        finally:
            conn.alive = False
            conn.assembler.release()
            self.conns.discard(conn)
            writer.cancel()
            await asyncio.gather(writer, return_exceptions=True)
            self._forget_conn(conn)
            if conn.role == p.ROLE_RUNNER and _closed_by_peer(ws):
                self._runner_finished(conn)
            log.info("%s disconnected", conn)

    def _runner_finished(self, conn: Conn):
        """A runner closed its link itself (after `end`, its worker's farewell or `worker_gone`):
        it is over, unless a newer connection of it registered meanwhile."""
        key = (conn.session_id, conn.runner_id)
        if conn.runner_id is None or key in self.runner_conns:
            return
        self.finished.add(key)
        self._end_session_if_over(key[0])

    def _end_session_if_over(self, session_id: str):
        """A session whose runners are all over (each ended its link, was told that its worker
        is gone, or was declared gone itself) ends: its runners no longer count against the
        simulators' limits."""
        session = self.sessions.get(session_id)
        if session is None or session.state == "ended":
            return
        over = self.orphaned | self.finished | self.gone_runners
        if all((session_id, str(i)) in over for i in range(session.runners)):
            session.state = "ended"
            self._drop_parked(session_id)
            self._capacity.set()
            log.info("%s ended: its runners are over", session_id)

    def _forget_conn(self, conn: Conn):
        if conn.role == p.ROLE_TRAINER and conn.node_id in self.trainers:
            if self.trainers[conn.node_id].conn is conn:
                self.trainers[conn.node_id].conn = None
        if conn.role == p.ROLE_SIMULATOR and conn.node_id in self.simulators:
            if self.simulators[conn.node_id].conn is conn:
                self.simulators[conn.node_id].conn = None
        if conn.session_id in self.sessions:
            self.sessions[conn.session_id].relay_conns.discard(conn)
        for table in (self.runner_conns, self.worker_conns):
            for key in [k for k, c in table.items() if c is conn]:
                del table[key]
                if table is self.worker_conns:
                    self._worker_drops[key] = conn
                    self._spawn(self._after_worker_grace(key, conn))
                else:
                    self._runner_drops[key] = conn
                    self._spawn(self._after_runner_grace(key, conn))
        self._capacity.set()

    def _spawn(self, coro):
        task = asyncio.create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    async def _close(self, conn: Conn, code: int, reason: str):
        log.warning("closing %s: %s", conn, reason)
        # A close frame's reason holds at most 123 bytes.
        await conn.ws.close(code, reason.encode()[:123].decode(errors="ignore"))

    # --- control messages ----------------------------------------------------------------

    async def _on_control(self, conn: Conn, text: str):
        try:
            msg = json.loads(text)
        except ValueError:
            log.warning("%s sent text that is not JSON; dropped", conn)
            return
        if not isinstance(msg, dict):
            log.warning("%s sent JSON that is not an object; dropped", conn)
            return
        kind = msg.get(p.TYPE)
        data = msg.get(p.DATA)
        if kind in self.silent_kinds:
            log.info("%s: %r left unanswered", conn, kind)
            return
        handler = {
            p.HELLO: self._on_hello,
            p.ROLE_TRAINER: self._on_trainer,
            p.ROLE_SIMULATOR: self._on_simulator,
            p.REGISTER: self._on_register,
            p.ASSIGN: self._on_assign,
            p.SESSION_REQUEST: self._on_session_request,
            p.INVITE_ACK: self._on_invite_ack,
            p.REPORT: self._on_report,
            p.VARIABLE_UPDATE: self._on_variable_update,
            p.NOTICE_ACK: self._on_notice_ack,
        }.get(kind)
        if handler is None:
            log.warning("%s sent a control message of unknown kind %r; dropped", conn, kind)
            return
        await handler(conn, msg, data if isinstance(data, dict) else {})

    def _next_verdict(self, conn: Conn):
        if self.greeting_plan:
            return self.greeting_plan.pop(0)
        mode = self.config.greeting
        if mode == "redirect":
            target = self.config.redirect_to or f"{self.url}/redirected"
            if urlsplit(target).path == conn.path:
                return "accept"
            return ("redirect", target)
        if mode == "deny":
            return ("deny", self.config.deny_reason)
        return "accept"

    async def _on_hello(self, conn: Conn, msg, data):
        verdict = self._next_verdict(conn)
        name, arg = (verdict, None) if isinstance(verdict, str) else verdict
        if name == "silent":
            return
        if name == "redirect":
            await conn.send_control(p.REDIRECT, {p.ENDPOINT: arg or f"{self.url}/redirected"})
        elif name == "deny":
            await conn.send_control(p.DENIED, {} if arg is None else {p.REASON: arg})
        else:
            conn.greeted = True
            granted = {p.ENDPOINT: arg or self.url + (conn.path if conn.path != "/" else "")}
            if conn.role == p.ROLE_TRAINER:
                granted[p.MAX_WORKERS] = self.config.max_workers
                granted[p.MAX_ENV_RUNNERS] = self.config.max_env_runners
            await conn.send_control(p.ACCEPTED, granted)
        log.info("%s greeted: %s", conn, name)

    async def _require_greeting(self, conn: Conn, role: str) -> bool:
        if conn.role != role:
            await self._close(conn, p.CLOSE_POLICY, f"registration as {role} on a {conn.role} connection")
            return False
        if not conn.greeted:
            await self._close(conn, p.CLOSE_POLICY, "greeting required before registration")
            return False
        return True

    async def _on_trainer(self, conn: Conn, msg, data):
        if not await self._require_greeting(conn, p.ROLE_TRAINER):
            return
        known = msg.get(p.TRAINER_ID)
        record = self.trainers.get(known) if isinstance(known, str) else None
        if record is None or record.account is not conn.account:
            record = Trainer(f"trainer-{secrets.token_hex(6)}", conn.account)
            self.trainers[record.trainer_id] = record
        record.conn = conn
        conn.node_id = record.trainer_id
        self.registrations[p.ROLE_TRAINER] += 1
        limit = self.config.trainer_limit
        await conn.send_control(
            p.ROLE_TRAINER, {p.TRAINER_ID: record.trainer_id, p.TRAINER_LIMIT: limit, p.LIMIT: limit}
        )
        await self._log_line(conn, "sessions allowed", limit, "sessions", None)
        self._spawn(self._heartbeats(conn))
        log.info("%s registered as %s", conn, record.trainer_id)

    async def _on_simulator(self, conn: Conn, msg, data):
        if not await self._require_greeting(conn, p.ROLE_SIMULATOR):
            return
        known = msg.get(p.SIMULATOR_ID)
        record = self.simulators.get(known) if isinstance(known, str) else None
        returning = record is not None and record.account is conn.account
        if not returning:
            record = Simulator(f"simulator-{secrets.token_hex(6)}", conn.account)
            self.simulators[record.simulator_id] = record
        record.conn = conn
        conn.node_id = record.simulator_id
        self.registrations[p.ROLE_SIMULATOR] += 1
        limit = self.config.simulator_limit
        await conn.send_control(
            p.ROLE_SIMULATOR,
            {p.SIMULATOR_ID: record.simulator_id, p.SIMULATOR_LIMIT: limit, p.RUNNER_LIMIT: limit},
        )
        if returning:
            # Back after a reconnect: tell the node how many of its runners the service still sees.
            await conn.send_control(p.VARIABLES, {p.ACTIVE_RUNNERS: self._live_runners(record.simulator_id)})
        await self._log_line(conn, "runners allowed", limit, "runners", None)
        self._spawn(self._heartbeats(conn))
        self._capacity.set()
        log.info("%s registered as %s", conn, record.simulator_id)

    async def _on_report(self, conn: Conn, msg, data):
        limit = self.config.report_text_limit
        report = {k: (v[:limit] if isinstance(v, str) else v) for k, v in msg.items() if k != p.TYPE}
        if len(json.dumps(report, default=str)) > 4 * limit:  # nested values: the texts alone
            report = {k: v for k, v in report.items() if isinstance(v, (str, int, float, bool)) or v is None}
        report["from"] = conn.role
        self.report_count += 1
        self.reports.append(report)
        if len(self.reports) > self.config.kept_reports:
            del self.reports[: len(self.reports) - self.config.kept_reports]
        log.info("report from %s: [%s/%s] %s", conn, msg.get(p.LEVEL), msg.get(p.CATEGORY), msg.get(p.MESSAGE))

    async def _on_variable_update(self, conn: Conn, msg, data):
        updates = data.get(p.UPDATES)
        if isinstance(updates, dict):
            conn.variables.update(updates)

    async def _on_notice_ack(self, conn: Conn, msg, data):
        log.info("%s acknowledged a notice", conn)

    async def _log_line(self, conn: Conn, label, value, unit, extra):
        await conn.send_control(p.LOG, {p.LABEL: label, p.VALUE: value, p.UNIT: unit, p.EXTRA: extra})

    async def _heartbeats(self, conn: Conn):
        interval = self.config.heartbeat_interval
        if interval <= 0:
            return
        while conn.alive:
            await asyncio.sleep(interval)
            if not conn.alive:
                return
            active = self._account_runners(conn.account)
            conn.account.credits = max(0.0, conn.account.credits - active * interval)
            await conn.send_control(p.HEARTBEAT, {p.REMAINING: conn.account.credits, p.NOTE: f"{active} runners in use"})

    # --- sessions ------------------------------------------------------------------------

    def _active(self, session: Session) -> bool:
        if session.state != "open":
            return False
        young = time.monotonic() - session.created < self.config.session_grace
        return young or bool(session.relay_conns)

    def _reserved(self, simulator_id: str) -> int:
        return sum(
            s.shares[simulator_id][1]
            for s in self.sessions.values()
            if simulator_id in s.shares and self._active(s)
        )

    def _live_runners(self, simulator_id: str) -> int:
        return sum(1 for c in self.runner_conns.values() if c.alive and c.node_id == simulator_id)

    def _account_runners(self, account: Account) -> int:
        return sum(1 for (sid, _) in self.runner_conns if self.sessions[sid].account is account)

    async def _on_session_request(self, conn: Conn, msg, data):
        if conn.role != p.ROLE_TRAINER or conn.node_id is None:
            await self._close(conn, p.CLOSE_POLICY, "session request from an unregistered trainer")
            return
        fields = {**msg, **data}
        request_id = fields.get(p.REQUEST_ID)
        try:
            runners = int(fields.get(p.NUM_ENV_RUNNERS))
        except (TypeError, ValueError):
            runners = 0
        if not 1 <= runners <= self.config.max_env_runners:
            await self._refuse_session(conn, request_id, p.SESSION_REFUSED, runners, "runners",
                                       f"asked for {runners} runners; allowed 1 to {self.config.max_env_runners}")
            return
        trainer = self.trainers[conn.node_id]
        open_sessions = sum(1 for s in self.sessions.values() if s.trainer_id == trainer.trainer_id and self._active(s))
        if open_sessions >= self.config.trainer_limit:
            await self._refuse_session(conn, request_id, p.SESSION_REFUSED, open_sessions, "sessions",
                                       f"{open_sessions} sessions are open; the limit is {self.config.trainer_limit}")
            return
        config = fields.get(p.SESSION_CONFIG)
        config = {k: v for k, v in config.items() if k != p.API_KEY_ENTRY} if isinstance(config, dict) else {}
        session = Session(
            f"session-{trainer.trainer_id.rsplit('-', 1)[-1]}-{next(trainer.session_counter)}",
            conn.account, trainer.trainer_id, runners, fields.get(p.FRAMEWORK), config, request_id=request_id,
        )
        self.sessions[session.session_id] = session
        self._spawn(self._open_session(session))

    async def _refuse_session(self, conn: Conn, request_id, error: str, value, unit: str, reason: str, cause=None):
        """A session request that is not served: the status line, and the answer to the request."""
        await self._log_line(conn, f"session {error}", value, unit, reason)
        answer = {p.ERROR: error, p.REASON: reason}
        if cause is not None:
            answer[p.CAUSE] = cause
        if request_id is not None:
            answer[p.REQUEST_ID] = request_id
        await conn.send_control(p.SESSION, answer)

    def _connected_simulators(self, account: Account) -> list:
        return [s for s in self.simulators.values() if s.account is account and s.conn is not None and s.conn.alive]

    async def _open_session(self, session: Session):
        deadline = time.monotonic() + self.config.session_wait
        while not await self._assign_simulators(session):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                session.state = "expired"
                if self._connected_simulators(session.account):
                    cause, reason = p.CAUSE_NO_ROOM, "no simulator had room for the session in time"
                else:
                    cause, reason = p.CAUSE_NO_SIMULATOR, "no simulator is connected to the service"
                trainer = self.trainers[session.trainer_id]
                if trainer.conn is not None:
                    await self._refuse_session(trainer.conn, session.request_id, p.SESSION_EXPIRED, session.runners,
                                               "runners", reason, cause)
                log.warning("%s expired: %s", session.session_id, reason)
                return
            self._capacity.clear()
            try:
                await asyncio.wait_for(self._capacity.wait(), min(remaining, 1.0))
            except asyncio.TimeoutError:
                pass
        session.state = "open"
        session.created = time.monotonic()
        trainer = self.trainers[session.trainer_id]
        if trainer.conn is not None:
            answer = {p.SESSION_ID: session.session_id}
            if session.request_id is not None:
                answer[p.REQUEST_ID] = session.request_id
            await trainer.conn.send_control(p.SESSION, answer)
        log.info("%s open with %d runners on %s", session.session_id, session.runners, sorted(session.shares))

    async def _assign_simulators(self, session: Session) -> bool:
        candidates = [
            s for s in self._connected_simulators(session.account)
            if self.config.simulator_limit - self._reserved(s.simulator_id) > 0
        ]
        if not candidates:
            return False
        acks = await asyncio.gather(*(self._invite(s, session) for s in candidates))
        shares, offset = {}, 0
        for simulator, active in zip(candidates, acks):
            if active is None or offset >= session.runners:
                continue
            # The runners the simulator says it serves count too: after a restart of the service
            # it may still serve runners of sessions this service never saw.
            in_use = max(self._reserved(simulator.simulator_id), active)
            room = self.config.simulator_limit - in_use
            count = min(room, session.runners - offset)
            if count > 0:
                shares[simulator.simulator_id] = (offset, count)
                offset += count
        if offset < session.runners:
            return False
        session.shares = shares
        for simulator_id, (_, count) in shares.items():
            await self.simulators[simulator_id].conn.send_control(
                p.SESSION, {p.SESSION_ID: session.session_id, p.RUNNER_COUNT: count, p.TRAINER_ID: session.trainer_id}
            )
        return True

    async def _invite(self, simulator: Simulator, session: Session) -> int | None:
        """Invites a simulator; the runners it says it serves when it acknowledges, None when it
        does not acknowledge in time."""
        # An acknowledgement names the simulator and the trainer, not the session: it answers
        # every invitation of that pair that is waiting.
        key = (simulator.simulator_id, session.trainer_id)
        future = asyncio.get_running_loop().create_future()
        self._invites.setdefault(key, []).append(future)
        try:
            await simulator.conn.send_control(
                p.INVITE, {p.TRAINER_ID: session.trainer_id, p.SESSION_ID: session.session_id}
            )
            active = await asyncio.wait_for(future, self.config.invite_timeout)
        except asyncio.TimeoutError:
            log.warning("%s did not answer the invitation in time", simulator.simulator_id)
            return None
        finally:
            waiting = self._invites.get(key, [])
            if future in waiting:
                waiting.remove(future)
            if not waiting:
                self._invites.pop(key, None)
        try:
            return max(0, int(active))
        except (TypeError, ValueError, OverflowError):
            return 0

    async def _on_invite_ack(self, conn: Conn, msg, data):
        fields = {**data, **msg}
        for future in self._invites.get((conn.node_id, fields.get(p.TRAINER_ID)), []):
            if not future.done():
                future.set_result(data.get(p.ACTIVE_RUNNERS))

    # --- relay registration --------------------------------------------------------------

    async def _refuse(self, conn: Conn, kind: str, reason: str):
        log.warning("%s: %s refused: %s", conn, kind, reason)
        answer = {p.REASON: reason}
        if kind == p.ASSIGN:
            answer[p.ASSIGNED] = False  # the worker tells a refusal from a reply that lost its way
        await conn.send_control(kind, answer)

    async def _on_register(self, conn: Conn, msg, data):
        if conn.role != p.ROLE_RUNNER:
            return await self._refuse(conn, p.REGISTER, f"registration of a runner on a {conn.role} connection")
        fields = {**msg, **data}
        session = self.sessions.get(fields.get(p.SESSION_ID))
        simulator_id = fields.get(p.SIMULATOR_ID)
        if session is None or session.account is not conn.account:
            return await self._refuse(conn, p.REGISTER, "unknown session")
        if simulator_id not in session.shares:
            return await self._refuse(conn, p.REGISTER, "the session is not assigned to this simulator")
        offset, count = session.shares[simulator_id]
        try:
            index = int(fields.get(p.RUNNER_INDEX))
        except (TypeError, ValueError):
            index = -1
        if not 0 <= index < count:
            return await self._refuse(conn, p.REGISTER, f"runner index outside 0..{count - 1}")
        runner_id = offset + index
        key = (session.session_id, str(runner_id))
        old = self.runner_conns.get(key)
        returning = old is not None or key in self._runner_drops
        conn.session_id, conn.runner_id, conn.node_id = session.session_id, str(runner_id), simulator_id
        self.runner_conns[key] = conn
        self.finished.discard(key)
        session.relay_conns.add(conn)
        self.registrations[p.REGISTER] += 1
        await conn.send_control(
            p.REGISTER,
            {p.REGISTRATION_ID: f"registration-{session.session_id}-{runner_id}", p.RUNNER_ID: runner_id},
        )
        if old is not None and old is not conn and old.alive:
            self._spawn(self._close(old, p.CLOSE_REPLACED, "replaced by a newer connection of the runner"))
        if key in self.orphaned:
            self.told_worker_gone.add(key)
            await self._tell_worker_gone(conn, key)  # it was away when its worker was declared gone
            return
        if key in self.gone_runners:
            # Back too late: its worker failed what it had asked of it, and sends it nothing more.
            await self._tell_worker_gone(
                conn, key, f"runner {key[1]} came back after the service had given it up: its simulator did not "
                           f"answer for longer than the keepalive and the runner grace ({self.config.runner_grace:g} s), "
                           "so its worker was told that the runner is gone, though the trainer may still run; end "
                           "the link")
            return
        await self._flush(("runner",) + key, conn)
        if returning:
            await self._tell_runner_back(key)

    async def _tell_runner_back(self, key: tuple):
        """The runner's link dropped and is back: its worker asks again what may have been lost."""
        worker = self.worker_conns.get(key)
        if worker is None or not worker.alive:
            return
        await worker.send_json({
            p.NOTICE_CODE_MEMBER: p.NOTICE_CODE, "notice": p.NOTICE_RUNNER_BACK, p.RUNNER_ID: key[1],
            p.MESSAGE: f"the relay connection of runner {key[1]} dropped and is back; a request in flight may "
                       "have been lost with it",
        })

    async def _on_assign(self, conn: Conn, msg, data):
        if conn.role != p.ROLE_WORKER:
            return await self._refuse(conn, p.ASSIGN, f"assignment on a {conn.role} connection")
        fields = {**msg, **data}
        session = self.sessions.get(fields.get(p.SESSION_ID))
        if session is None or session.account is not conn.account:
            return await self._refuse(conn, p.ASSIGN, "unknown session")
        if conn.session_id not in (None, session.session_id):
            return await self._refuse(conn, p.ASSIGN, "this connection serves another session")
        try:
            runner_id = int(fields.get(p.RUNNER_ID))
        except (TypeError, ValueError):
            runner_id = -1
        if not 0 <= runner_id < session.runners:
            return await self._refuse(conn, p.ASSIGN, f"runner id outside 0..{session.runners - 1}")
        key = (session.session_id, str(runner_id))
        conn.session_id = session.session_id
        conn.assigned.add(str(runner_id))
        if key in self.told_worker_gone:
            # Back after the worker grace: the runner was told that its worker is gone, and ends.
            # Requests for it are answered so at once, with that reason.
            self.gone_runners.add(key)
        self.orphaned.discard(key)
        self.worker_conns[key] = conn
        session.relay_conns.add(conn)
        self.registrations[p.ASSIGN] += 1
        await conn.send_control(
            p.ASSIGN, {p.ASSIGNED: True, p.SESSION_ID: session.session_id, p.RUNNER_ID: runner_id}
        )
        await self._flush(("worker",) + key, conn)

    # --- workers that are gone --------------------------------------------------------------

    async def _after_worker_grace(self, key: tuple, dropped: Conn):
        """A worker's connection is gone: unless a worker takes the runner again within the
        grace period, the runner is told, and a session whose runners are all told ends. The grace
        counts from the last worker link of the runner that closed."""
        await asyncio.sleep(self.config.worker_grace)
        if self._worker_drops.get(key) is not dropped:
            return  # a worker took the runner and left again: the newer drop has its own grace period
        del self._worker_drops[key]
        worker = self.worker_conns.get(key)
        if worker is not None and worker.alive:
            return
        self.orphaned.add(key)
        for side in ("runner", "worker"):  # requests of the gone worker, replies nobody takes
            self._unpark((side,) + key)
        runner = self.runner_conns.get(key)
        if runner is not None and runner.alive:
            self.told_worker_gone.add(key)
            await self._tell_worker_gone(runner, key)
        session = self.sessions.get(key[0])
        if session is not None and all((session.session_id, str(i)) in self.orphaned for i in range(session.runners)):
            session.state = "ended"
            self._drop_parked(session.session_id)
            self._capacity.set()
            log.info("%s ended: its workers are gone", session.session_id)

    async def _tell_worker_gone(self, runner: Conn, key: tuple, message: str | None = None):
        log.info("telling %s that the worker of runner %s is gone", runner, key)
        await runner.send_json({
            p.NOTICE_CODE_MEMBER: p.NOTICE_CODE, "notice": p.NOTICE_WORKER_GONE, p.RUNNER_ID: key[1],
            p.MESSAGE: message or f"the trainer's worker of runner {key[1]} has been gone for "
                                  f"{self.config.worker_grace:g} s; end the link",
        })

    # --- runners that are gone ----------------------------------------------------------------

    async def _after_runner_grace(self, key: tuple, dropped: Conn):
        """A runner's connection is gone: unless the runner registers again within the grace
        period (its waiting requests are delivered then), its worker is told that it is gone, the
        requests waiting for it are dropped, and later ones are answered with the same notice."""
        await asyncio.sleep(self.config.runner_grace)
        if self._runner_drops.get(key) is not dropped:
            return  # it came back and dropped again: the newer drop has its own grace period
        del self._runner_drops[key]
        runner = self.runner_conns.get(key)
        if (runner is not None and runner.alive) or key in self.orphaned or key in self.gone_runners:
            return  # back again, its worker is gone for good as well, or it was told already
        self.gone_runners.add(key)
        self._unpark(("runner",) + key)  # requests its worker is told have failed
        self._end_session_if_over(key[0])
        worker = self.worker_conns.get(key)
        if worker is not None and worker.alive:
            log.warning("runner %s of %s did not come back within %g s; its worker is told", key[1], key[0],
                        self.config.runner_grace)
            await self._tell_runner_gone(worker, key)
        else:  # the usual end: its worker said farewell; one that comes back is told at its next request
            log.info("runner %s of %s is gone", key[1], key[0])

    async def _tell_runner_gone(self, worker: Conn, key: tuple):
        if key in self.told_worker_gone:
            why = (f"no worker took runner {key[1]} within the worker grace ({self.config.worker_grace:g} s) after its "
                   "last worker link closed (a trainer process started again that late, or off the network that long), "
                   "so the runner was told that its worker is gone and ended; its environments are no longer served")
        else:
            why = (f"the relay connection of runner {key[1]} closed and the runner did not come back within "
                   f"{self.config.runner_grace:g} s (its simulator stopped or lost its network); its environments "
                   "are no longer served")
        await worker.send_json({
            p.NOTICE_CODE_MEMBER: p.NOTICE_CODE, "notice": p.NOTICE_RUNNER_GONE, p.RUNNER_ID: key[1], p.MESSAGE: why,
        })

    # --- relay frames --------------------------------------------------------------------

    async def _on_relay(self, conn: Conn, frame):
        try:
            message = conn.assembler.feed(frame)
        except OverBudget as exc:
            log.warning("%s closed: %s", conn, exc)
            await self._close(conn, p.CLOSE_POLICY, str(exc))
            return
        if message is None:
            return
        if conn.role == p.ROLE_RUNNER:
            if conn.runner_id is None:
                log.warning("%s sent relay frames before registering; dropped", conn)
                return
            if message.ident != conn.runner_id:
                message = message.sent_by(conn.runner_id)  # the sender as the service knows it, never as it says
            self.relayed_replies[(conn.session_id, message.kind)] += 1
            await self._deliver(("worker", conn.session_id, conn.runner_id), message, conn)
            return
        ident = message.ident
        if ident is None and len(conn.assigned) == 1:
            ident = next(iter(conn.assigned))
        if ident not in conn.assigned:
            await conn.send_json({
                p.NOTICE_CODE_MEMBER: p.NOTICE_CODE, "notice": p.NOTICE_UNDELIVERABLE,
                p.RUNNER_ID: ident, "kind": message.kind,
                p.MESSAGE: f"runner {ident!r} is not assigned to this connection; assign it first",
            })
            return
        if (conn.session_id, ident) in self.gone_runners:
            await self._tell_runner_gone(conn, (conn.session_id, ident))
            return
        await self._deliver(("runner", conn.session_id, ident), message, conn)

    async def _deliver(self, key: tuple, message: Message, sender: Conn):
        table = self.runner_conns if key[0] == "runner" else self.worker_conns
        dest = table.get(key[1:])
        if dest is not None and dest.alive:
            await dest.deliver(message.frames, key, self)
        elif not self._park(key, message.frames, sender):
            reason = f"messages held for absent peers would pass {self.unfinished.limit} bytes (--max-unfinished-mb)"
            log.warning("%s closed: a message for %s refused: %s", sender, key, reason)
            await self._close(sender, p.CLOSE_POLICY, reason)

    def _park(self, key: tuple, frames: list, sender: Conn | None = None) -> bool:
        """Keeps a whole message for a runner or worker that is not connected. Its bytes count
        against the bound of held relay messages: a sender's message that would pass it is
        refused (False); a message the service had taken already (one a connection could not
        send) is always kept."""
        size = _size(frames)
        budget = self.unfinished
        if sender is not None and budget.held + size > budget.limit:
            return False
        queue = self.pending.setdefault(key, collections.deque())
        if len(queue) >= self.config.pending_limit:
            budget.held -= _size(queue.popleft())
            log.warning("too many messages waiting for %s; the oldest was dropped", key)
        queue.append(frames)
        budget.held += size
        return True

    def _unpark(self, key: tuple) -> collections.deque:
        """Takes the messages kept for `key` out of the service's holding (and its bound)."""
        queue = self.pending.pop(key, None)
        if queue is None:
            return collections.deque()
        self.unfinished.held -= sum(_size(frames) for frames in queue)
        return queue

    def _drop_parked(self, session_id: str):
        """Frees every message kept for the runners and workers of a session that ended."""
        for key in [k for k in self.pending if k[1] == session_id]:
            self._unpark(key)

    async def _flush(self, key: tuple, conn: Conn):
        queue = self._unpark(key)
        while queue:
            await conn.outbox.put((queue.popleft(), key))

    # --- for tests and operators ---------------------------------------------------------

    async def send_to_node(self, node_id: str, kind: str, data):
        """Sends one control message to the live control connection of a trainer or simulator."""
        record = self.trainers.get(node_id) or self.simulators.get(node_id)
        if record is None or record.conn is None:
            raise LookupError(f"{node_id!r} has no live control connection")
        await record.conn.send_control(kind, data)

    def connections(self, role: str | None = None) -> list:
        return [c for c in self.conns if role is None or c.role == role]
