"""The package-wide stop: ShutdownManager, its singleton metaclass and the five stop functions.

The pieces it stops and undoes (the environment pool, the framework hooks) are stood in for by
small modules put into sys.modules under their real names: the manager finds only modules that
are loaded.
"""

import sys
import threading
import types

import pytest

from velmoran._internal import stopmgr

POOL = "velmoran._internal.learner.poolkeep"
GYM = "velmoran._internal.learner.gymhook"
SB3 = "velmoran._internal.learner.sb3hook"
RLLIB = "velmoran._internal.learner.rllibhook"
BOOT = "velmoran._internal.bootstart"
CLOSING = "velmoran has shut down."


@pytest.fixture(autouse=True)
def fresh_manager():
    """Every test starts and ends without a manager."""
    stopmgr._mgr = None
    stopmgr.ShutdownManager._instance = None
    yield
    stopmgr._mgr = None
    stopmgr.ShutdownManager._instance = None


class Recorder:
    """Records the calls of the stand-in pieces, in order."""

    def __init__(self):
        self.calls = []

    def hook_module(self, monkeypatch, name, detach, fail=False):
        def undo():
            self.calls.append(detach)
            if fail:
                raise RuntimeError(f"{detach} broke")

        module = types.ModuleType(name)
        setattr(module, detach, undo)
        monkeypatch.setitem(sys.modules, name, module)
        return module

    def pool_module(self, monkeypatch, shutdown=None):
        recorder = self

        class RemoteEnvPool:
            _instance = None

            def shutdown(self, timeout=None, global_shutdown=False):
                recorder.calls.append(("pool", timeout))
                if shutdown:
                    shutdown()
                RemoteEnvPool._instance = None

        RemoteEnvPool._instance = RemoteEnvPool()
        module = types.ModuleType(POOL)
        module.RemoteEnvPool = RemoteEnvPool
        monkeypatch.setitem(sys.modules, POOL, module)
        return RemoteEnvPool

    def flags(self, monkeypatch, sb3, ray):
        module = types.ModuleType(BOOT)
        module._SB3_AVAILABLE = sb3
        module._RAY_AVAILABLE = ray
        monkeypatch.setitem(sys.modules, BOOT, module)


@pytest.fixture
def rec():
    return Recorder()


def test_no_manager_means_nothing_happens(capsys):
    assert stopmgr.shutdown_velmoran() is None
    assert stopmgr.get_shutdown_manager() is None
    assert stopmgr._mgr is None
    assert capsys.readouterr().out == ""


def test_one_manager_per_process():
    first = stopmgr.ShutdownManager()
    assert stopmgr.ShutdownManager() is first
    assert stopmgr.ensure_shutdown_manager() is first
    assert stopmgr.get_shutdown_manager() is first
    assert type(type(first)) is stopmgr._SingletonMeta
    assert (first._requested, first._locked) == (False, False)
    assert stopmgr.__all__ == ["shutdown_velmoran", "ensure_shutdown_manager", "ShutdownManager"]


def test_metaclass_serves_other_classes_with_their_own_slot():
    Other = stopmgr._SingletonMeta("Other", (), {"__init__": lambda self, x=0: setattr(self, "x", x)})
    a = Other(1)
    assert Other(2) is a and a.x == 1
    assert Other._instance is a
    assert stopmgr._SingletonMeta._instance is None


def test_lock_holds_requests_off_until_unlocked(rec, monkeypatch, capsys):
    rec.hook_module(monkeypatch, GYM, "detach_velmoran_gym")
    stopmgr.lock_shutdown_manager()  # creates the manager and locks it
    mgr = stopmgr.get_shutdown_manager()
    assert mgr is not None and mgr._locked
    stopmgr.shutdown_velmoran()
    assert rec.calls == [] and not mgr._requested
    stopmgr.unlock_shutdown_manager()
    stopmgr.shutdown_velmoran()
    assert rec.calls == ["detach_velmoran_gym"]
    assert capsys.readouterr().out.strip().endswith(CLOSING)


def test_full_shutdown_order_and_a_new_manager_afterwards(rec, monkeypatch, capsys):
    rec.flags(monkeypatch, sb3=True, ray=True)
    for name, detach in [(RLLIB, "detach_velmoran_rllib"), (SB3, "detach_velmoran_sb3"), (GYM, "detach_velmoran_gym")]:
        rec.hook_module(monkeypatch, name, detach)
    pool = rec.pool_module(monkeypatch)
    first = stopmgr.ensure_shutdown_manager()
    stopmgr.shutdown_velmoran()
    assert rec.calls == [("pool", 3.0), "detach_velmoran_rllib", "detach_velmoran_sb3", "detach_velmoran_gym"]
    assert pool._instance is None
    assert capsys.readouterr().out.strip().splitlines()[-1].endswith(CLOSING)
    # The manager is dropped; the next one is fresh and runs the shutdown again.
    assert stopmgr.get_shutdown_manager() is None and stopmgr.ShutdownManager._instance is None
    assert first._requested
    second = stopmgr.ensure_shutdown_manager()
    assert second is not first and not second._requested and not second._locked
    stopmgr.shutdown_velmoran()
    assert rec.calls[-1] == "detach_velmoran_gym"


def test_frameworks_marked_absent_are_not_touched(rec, monkeypatch):
    rec.flags(monkeypatch, sb3=False, ray=False)
    rec.hook_module(monkeypatch, SB3, "detach_velmoran_sb3")
    rec.hook_module(monkeypatch, RLLIB, "detach_velmoran_rllib")
    rec.hook_module(monkeypatch, GYM, "detach_velmoran_gym")
    stopmgr.ensure_shutdown_manager()
    stopmgr.shutdown_velmoran()
    assert rec.calls == ["detach_velmoran_gym"]


def test_nothing_loaded_still_closes(monkeypatch, capsys):
    for name in (POOL, GYM, SB3, RLLIB):
        monkeypatch.delitem(sys.modules, name, raising=False)
    stopmgr.ensure_shutdown_manager()
    stopmgr.shutdown_velmoran()
    assert capsys.readouterr().out.strip().endswith(CLOSING)


def test_a_failing_singleton_is_warned_about_and_the_rest_runs(rec, monkeypatch, capsys):
    def broken():
        raise RuntimeError("pool teardown failed")

    rec.pool_module(monkeypatch, shutdown=broken)
    rec.hook_module(monkeypatch, GYM, "detach_velmoran_gym")
    stopmgr.ensure_shutdown_manager()
    stopmgr.shutdown_velmoran()
    out = capsys.readouterr().out
    assert "environment pool did not shut down cleanly" in out
    assert rec.calls == [("pool", 3.0), "detach_velmoran_gym"]
    assert out.strip().endswith(CLOSING)


def test_a_failing_removal_does_not_stop_the_others_and_is_raised(rec, monkeypatch, capsys):
    rec.flags(monkeypatch, sb3=True, ray=False)
    rec.hook_module(monkeypatch, SB3, "detach_velmoran_sb3", fail=True)
    rec.hook_module(monkeypatch, GYM, "detach_velmoran_gym")
    stopmgr.ensure_shutdown_manager()
    with pytest.raises(RuntimeError, match="detach_velmoran_sb3 broke"):
        stopmgr.shutdown_velmoran()
    assert rec.calls == ["detach_velmoran_sb3", "detach_velmoran_gym"]
    out = capsys.readouterr().out
    assert "Removing the Stable-Baselines3 patches failed: detach_velmoran_sb3 broke" in out
    assert CLOSING not in out and "with the errors shown above" in out
    # No dead manager is left behind; a retry runs on a new one.
    assert stopmgr.get_shutdown_manager() is None
    assert stopmgr.shutdown_velmoran() is None
    stopmgr.ensure_shutdown_manager()
    with pytest.raises(RuntimeError):
        stopmgr.shutdown_velmoran()
    assert rec.calls[-2:] == ["detach_velmoran_sb3", "detach_velmoran_gym"]


def test_concurrent_requests_run_the_shutdown_once(rec, monkeypatch):
    entered = threading.Event()
    release = threading.Event()

    def slow():
        entered.set()
        assert release.wait(10)

    rec.pool_module(monkeypatch, shutdown=slow)
    stopmgr.ensure_shutdown_manager()
    first = threading.Thread(target=stopmgr.shutdown_velmoran)
    first.start()
    assert entered.wait(10)
    # The second request returns at once instead of waiting for the first.
    second = threading.Thread(target=stopmgr.shutdown_velmoran)
    second.start()
    second.join(10)
    assert not second.is_alive()
    release.set()
    first.join(10)
    assert [c for c in rec.calls if c[0] == "pool"] == [("pool", 3.0)]


def test_a_component_that_asks_again_during_the_shutdown_returns_at_once(rec, monkeypatch):
    rec.pool_module(monkeypatch, shutdown=stopmgr.shutdown_velmoran)
    rec.hook_module(monkeypatch, GYM, "detach_velmoran_gym")
    stopmgr.ensure_shutdown_manager()
    stopmgr.shutdown_velmoran()
    assert rec.calls == [("pool", 3.0), "detach_velmoran_gym"]
