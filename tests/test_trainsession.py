"""Trainer: session requests against the local service, in this process, on a real trainer node.

The service grants sessions here without a simulator (its simulator assignment is stood in for
per test), so that every case is about the trainer's side: the limits, the counts it asks for,
the answers it takes and the ones it refuses.
"""

import asyncio
import re
import secrets

import pytest

from localservice import ServiceConfig, ServiceThread
from servicekit import eventually
from velmoran._internal.errtaxon import RemoteException
from velmoran._internal.learner import trainsession
from velmoran._internal.learner.trainsession import Trainer
from velmoran._internal.nodecore import RemoteNode


@pytest.fixture
def make_trainer(monkeypatch):
    """A service with the given options and a trainer node on it; `grant` says how the service
    finds simulator room: "now", a delay in seconds, "never" (no simulator is connected) or
    "full" (simulators are connected, none has room)."""
    made = []

    def make(grant="now", **options):
        options.setdefault("heartbeat_interval", 0)
        svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], **options)).start()
        made.append(svc)

        async def assign(session):
            if grant in ("never", "full"):
                return False
            if grant != "now":
                await asyncio.sleep(grant)
            return True

        svc.service._assign_simulators = assign
        if grant == "full":  # a simulator is connected, without room
            svc.service._connected_simulators = lambda account: ["a simulator without room"]
        monkeypatch.setattr(RemoteNode, "WS", svc.url)
        node = RemoteNode.instance(svc.api_key, role="trainer", version="9.9.9")
        return svc, node, Trainer.instance(svc.api_key)

    yield make
    if RemoteNode._instance is not None:
        RemoteNode._instance.shutdown(hook=False)
    RemoteNode._instance = None
    Trainer._instance = None
    for svc in made:
        svc.close()


def config(svc, **extra):
    return {"server_url": svc.url, "api_key": svc.api_key, "trainer_id": "t", **extra}


def reports(svc, category):
    return [r for r in svc.call(lambda: list(svc.service.reports)) if r.get("category") == category]


def test_the_singleton_needs_a_key_first_and_stays_one_object(make_trainer):
    with pytest.raises(RuntimeError, match="API key"):
        Trainer.instance()
    svc, node, trainer = make_trainer()
    assert Trainer.instance("another key") is trainer and Trainer(svc.api_key) is trainer
    assert trainer.node is node and trainer.trainer_id == node.trainer_id and trainer.limit == 8
    assert trainer.request_count == 0 and node.handlers["session"] == trainer._on_session
    assert [node.get_var(n) for n in ("session_count", "total_env_runners", "total_workers")] == [0, 0, 0]


def test_a_node_in_another_role_is_refused(make_trainer, monkeypatch):
    svc = ServiceThread(ServiceConfig(api_keys=[secrets.token_hex(16)], heartbeat_interval=0)).start()
    try:
        monkeypatch.setattr(RemoteNode, "WS", svc.url)
        RemoteNode.instance(svc.api_key, role="observer", version="9.9.9")
        with pytest.raises(RuntimeError, match="trainer role"):
            Trainer.instance(svc.api_key)
        assert Trainer.instance() is Trainer._instance  # kept, uninitialised
        assert not hasattr(Trainer._instance, "trainer_id")
    finally:
        RemoteNode._instance.shutdown(hook=False)
        RemoteNode._instance = None
        Trainer._instance = None
        svc.close()


@pytest.mark.parametrize("framework, asked, limits, granted, warnings, clamp_reports", [
    ("gym", (8, 4), (16, 16), (4, 4), [], 0),
    ("gym", (20, 30), (10, 25), (10, 25), ["Worker limit exceeded", "Environment runner limit exceeded"], 0),
    ("ray", (99, 30), (10, 25), (25, 25), ["Environment runner limit exceeded"], 1),
    ("ray", (0, 3), (16, 16), (3, 3), [], 0),
])
def test_counts_are_clamped_to_the_announced_limits(make_trainer, capsys, framework, asked, limits, granted,
                                                    warnings, clamp_reports):
    svc, node, trainer = make_trainer(max_workers=limits[0], max_env_runners=limits[1])
    session_id, workers, runners = trainer.open_session(config(svc), asked[0], asked[1], framework)
    assert (workers, runners) == granted and re.fullmatch(r"session-[0-9a-f]{12}-1", session_id)
    out = capsys.readouterr().out
    assert [w for w in ("Worker limit exceeded", "Environment runner limit exceeded") if w in out] == warnings
    if len(warnings) == 2:
        assert out.index(warnings[0]) < out.index(warnings[1])
    stored = svc.call(lambda: svc.service.sessions[session_id])
    assert stored.runners == granted[1] and stored.framework == framework
    eventually(lambda: len(reports(svc, "session_limits")) == clamp_reports, "the clamp reports")


@pytest.mark.parametrize("workers, runners, framework, error, said", [
    (0, 0, "gym", "Invalid number of environment runners", "with 0 environment runners."),
    (0, 3, "gym", "Invalid number of workers", "with 0 workers."),
    (1, -1, "gym", "Invalid number of environment runners", "with -1 environment runners."),
    (3, -1, "ray", "Invalid number of environment runners", "with -1 environment runners."),
    (1, "2", "gym", "Invalid number of environment runners", "with '2' environment runners (str)."),
    (True, 2, "gym", "Invalid number of workers", "with True workers (bool)."),
])
def test_counts_that_are_not_whole_numbers_of_at_least_one_are_refused_before_anything_is_sent(
        make_trainer, workers, runners, framework, error, said):
    svc, node, trainer = make_trainer()
    with pytest.raises(RemoteException) as info:
        trainer.open_session(config(svc), workers, runners, framework)
    assert info.value.title == error and info.value.help_text.count(said) == 1, info.value.help_text
    assert info.value.help_text.count("at least 1") == 1  # the class's help says it, once
    assert trainer.request_count == 0 and svc.call(lambda: dict(svc.service.sessions)) == {}


def test_the_api_key_never_travels_and_other_values_must_be_json(make_trainer):
    svc, node, trainer = make_trainer()
    with pytest.raises(RemoteException) as info:
        trainer.open_session(config(svc, seed=object()), 1, 1, "gym")
    assert info.value.title == "Configuration error" and "JSON" in info.value.message
    assert trainer.request_count == 0 and node.session_future is None
    session_id, _, _ = trainer.open_session(config(svc, seed=3), 1, 1, "gym")
    stored = svc.call(lambda: svc.service.sessions[session_id].config)
    assert stored == {"server_url": svc.url, "trainer_id": "t", "seed": 3}


@pytest.mark.parametrize("options, grant, title, reason", [
    ({"trainer_limit": 1}, "now", "Session denied", "the limit is 1"),
    ({"session_wait": 0.2}, "full", "Trainer session failed to open", "no simulator had room"),
    ({"session_wait": 0.2}, "never", "Trainer session failed to open", "no simulator is connected"),
])
def test_a_refused_or_expired_request_fails_at_once_and_frees_the_slot(make_trainer, capsys, options, grant, title,
                                                                       reason):
    svc, node, trainer = make_trainer(grant=grant, **options)
    if "trainer_limit" in options:
        trainer.open_session(config(svc), 1, 1, "gym")  # the one session the limit allows
    capsys.readouterr()
    with pytest.raises(RemoteException) as info:
        trainer.open_session(config(svc), 1, 1, "gym")
    assert info.value.title == title and reason in info.value.message
    assert node.session_future is None and trainer._pending_request_id is None
    # The caller's console gets one error line that names the cause.
    [line] = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[velmoran]")]
    assert line.startswith(f"[velmoran] {title}: ") and reason in line
    assert ("Start a simulator" in line) == (grant == "never")


def test_a_late_answer_never_resolves_a_newer_request(make_trainer, monkeypatch):
    svc, node, trainer = make_trainer(grant=0.6)
    monkeypatch.setattr(Trainer, "SESSION_TIMEOUT", 0.3)
    with pytest.raises(RemoteException) as info:
        trainer.open_session(config(svc), 1, 1, "gym")
    assert info.value.title == "Trainer session failed to open" and "request 1 got no answer" in info.value.message
    monkeypatch.setattr(Trainer, "SESSION_TIMEOUT", 10.0)
    session_id, _, _ = trainer.open_session(config(svc), 2, 2, "gym")  # the first answer arrives meanwhile
    assert session_id.endswith("-2") and node.get_var("session_count") == 1
    eventually(lambda: reports(svc, "unexpected_session"), "the late answer's report")
    assert "request" in reports(svc, "unexpected_session")[0]["message"]


def test_one_request_at_a_time(make_trainer):
    svc, node, trainer = make_trainer(grant=0.5)

    async def both():
        first = asyncio.ensure_future(trainer._open_session_async(config(svc), 1, 1, "gym"))
        await asyncio.sleep(0.1)
        with pytest.raises(RemoteException) as info:
            await trainer._open_session_async(config(svc), 1, 1, "gym")
        return info.value, await first

    second, first = asyncio.run_coroutine_threadsafe(both(), node.loop).result(30)
    assert second.title == "Trainer session crashed" and "one session at a time" in second.message
    assert first[0].endswith("-1") and trainer.request_count == 1
    eventually(lambda: reports(svc, "session_pending"), "the refused request's report")


def test_totals_add_up_and_are_pushed(make_trainer, capsys):
    svc, node, trainer = make_trainer()
    trainer.open_session(config(svc), 4, 4, "gym")
    trainer.open_session(config(svc), 2, 2, "gym")
    assert node.get_var("total_env_runners") == 6 and node.get_var("total_workers") == 6
    assert node.get_var("session_count") == 2 and trainer.request_count == 2
    conn = svc.call(lambda: next(c for c in svc.service.conns if c.node_id == node.trainer_id))
    eventually(lambda: conn.variables.get("total_env_runners") == 6, "the pushed totals")
    assert "6 environment runners and 6 workers in all" in capsys.readouterr().out


def test_session_messages_nobody_waits_for_are_reported(make_trainer):
    svc, node, trainer = make_trainer()
    for data in ({"session_id": "session-x-9"}, {"note": "no id"}):
        svc.run(svc.service.send_to_node(node.trainer_id, "session", data))
    eventually(lambda: reports(svc, "unexpected_session") and reports(svc, "invalid_session"), "both reports")
    assert node.get_var("session_count") == 0


def test_module_surface():
    assert trainsession.EQUAL_COUNT_FRAMEWORKS == frozenset({"ray"})
    assert asyncio.iscoroutinefunction(Trainer._open_session_async)
    assert asyncio.iscoroutinefunction(Trainer._on_session)
    assert Trainer.SESSION_TIMEOUT > 60  # longer than the service's own wait for simulator room
