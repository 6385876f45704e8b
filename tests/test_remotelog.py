"""remotelog: the reporter sends reports over its connection and never fails its caller."""

import asyncio
import logging
import threading

import pytest

from servicekit import reports_of
from velmoran._internal.ctrlsock import RemoteControl
from velmoran._internal.linkretry import _ControlAdapter
from velmoran._internal.remotelog import RemoteLogger




async def connected(svc):
    control = RemoteControl(svc.api_key)
    await control.dial(svc.url, role="observer")
    return control


def test_emit_async_sends_one_report(local_service):
    async def scenario():
        control = await connected(local_service)
        logger = RemoteLogger(_ControlAdapter(control))  # as the node builds it, on the adapter
        assert logger.enabled is True and logger.connection._sock is control
        result = await logger.emit_async("error", "env", "step failed", extra={"traceback": "T", "n": {1, 2}})
        await control.close()
        return result

    assert asyncio.run(scenario()) is None
    (report,) = reports_of(local_service, 1)
    assert (report["level"], report["category"], report["message"]) == ("error", "env", "step failed")
    assert report["data"]["traceback"] == "T" and report["data"]["n"] == "{1, 2}"  # no JSON form: its text


def test_the_key_is_masked_in_reports(local_service):
    key = local_service.api_key

    async def scenario():
        control = await connected(local_service)
        logger = RemoteLogger(control)
        await logger.emit_async("error", "config", f"bad config {{'api_key': '{key}'}}", extra={"config": {"api_key": key}})
        await control.close()
        return repr(logger)

    text = asyncio.run(scenario())
    (report,) = reports_of(local_service, 1)
    assert key not in str(report) and key not in text
    assert "<redacted>" in report["message"] and report["data"]["config"]["api_key"] == "<redacted>"


def test_a_report_stays_far_below_the_services_frame_limit(local_service):
    async def scenario():
        control = await connected(local_service)
        logger = RemoteLogger(control)
        await logger.emit_async("warning", "huge", "m" * (20 << 20), extra={"payload": "p" * (20 << 20)})
        await logger.emit_async("info", "after", "the connection is still open")
        await control.close()

    asyncio.run(scenario())
    huge, after = reports_of(local_service, 2)
    assert len(huge["message"]) < 10_000 and len(str(huge["data"])) < 10_000
    assert "bytes in all" in huge["message"] and after["category"] == "after"


@pytest.mark.parametrize("connection", [object(), RemoteControl("k"), None])
def test_reporting_never_fails_the_caller(connection):
    logger = RemoteLogger(connection)
    assert asyncio.run(logger.emit_async("error", "net", "lost")) is None
    assert logger.emit("error", "net", "lost") is None  # no loop anywhere: dropped


def test_reporting_on_a_closed_connection(local_service):
    async def scenario():
        control = await connected(local_service)
        logger = RemoteLogger(control)
        await control.ws.close()  # the connection ended under the reporter
        return await logger.emit_async("warning", "net", "after the close")

    assert asyncio.run(scenario()) is None


def test_emit_from_the_loop_and_from_another_thread(local_service):
    async def scenario():
        control = await connected(local_service)
        logger = RemoteLogger(control)
        assert logger.emit("info", "here", message="on the loop") is None  # scheduled, not awaited
        loop = asyncio.get_running_loop()
        thread = threading.Thread(target=logger.emit, args=("info", "there"),
                                  kwargs={"message": "from a thread", "loop": loop, "extra": {"k": 1}})
        thread.start()
        await loop.run_in_executor(None, thread.join)
        for _ in range(500):
            if len(local_service.service.reports) == 2:
                break
            await asyncio.sleep(0.01)
        await control.close()

    asyncio.run(scenario())
    reports = reports_of(local_service, 2)
    assert sorted((r["category"], r["message"]) for r in reports) == [("here", "on the loop"), ("there", "from a thread")]
    assert [r.get("data") for r in reports if r["category"] == "there"] == [{"k": 1}]


def test_a_report_dropped_for_want_of_a_loop_logs_no_key(caplog):
    key = "sk-" + "7" * 24
    logger = RemoteLogger(RemoteControl(key))
    with caplog.at_level(logging.DEBUG, logger="velmoran.report"):
        assert logger.emit("error", "config", f"bad config {{'api_key': '{key}'}}") is None
    assert "not sent (no event loop)" in caplog.text
    assert key not in caplog.text and "<redacted>" in caplog.text
