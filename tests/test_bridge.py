"""The shared C++ layer: C++ coroutines driven by asyncio, and introspectable native functions."""

import asyncio
import gc
import inspect
import pickle
import threading
import weakref

import pytest

from velmoran._internal import _bridgecheck as bc


async def py_value(value, delay=0.0):
    await asyncio.sleep(delay)
    return value


async def py_raise(exc):
    await asyncio.sleep(0)
    raise exc


# --- values ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: bc.sleep_add(1, 2), 3),
        (lambda: bc.sleep_add("a", "b", 0.001), "ab"),
        (lambda: bc.await_value(py_value({"k": [1, 2]}, 0.001)), {"k": [1, 2]}),
        (lambda: bc.await_value(asyncio.sleep(0, "ready")), "ready"),
        (lambda: bc.nested(0.001), 30),  # a C++ coroutine awaiting another
        (lambda: bc.return_tuple(), (1, 2)),  # a tuple result stays one value
        (lambda: bc.ready_nested([3]), [3]),
        (lambda: bc.join3("a", "b", "c"), "abc"),  # object arguments stay out of the coroutine's state
        (lambda: bc.await_value(py_value(None)), None),
        (lambda: bc.await_all([py_value(1), bc.sleep_add(2, 3), asyncio.sleep(0, 4)]), [1, 5, 4]),
    ],
)
def test_results(make, expected):
    async def main():
        return await make()

    assert asyncio.run(main()) == expected


def test_is_a_coroutine_for_asyncio():
    c = bc.sleep_add(1, 2)
    try:
        assert asyncio.iscoroutine(c)
        assert inspect.isawaitable(c)
    finally:
        c.close()


def test_awaits_a_future_resolved_later():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(bc.await_value(fut))
        await asyncio.sleep(0.01)
        assert not task.done()  # parked on the future, not spinning
        fut.set_result("late")
        return await task

    assert asyncio.run(main()) == "late"


# --- exceptions both ways -------------------------------------------------------------


def test_cpp_exception_reaches_python():
    async def main():
        await bc.raise_after(asyncio.sleep(0), "broken pipe")

    with pytest.raises(ValueError, match="broken pipe"):
        asyncio.run(main())


@pytest.mark.parametrize("exc", [KeyError("k"), ConnectionResetError("gone"), RuntimeError("x")])
def test_python_exception_passes_through_uncaught(exc):
    async def main():
        await bc.await_value(py_raise(exc))

    with pytest.raises(type(exc)) as info:
        asyncio.run(main())
    assert info.value.args == exc.args


def test_python_exception_can_be_caught_in_cpp():
    async def main():
        return await bc.catch_error(py_raise(OSError("no route")))

    assert asyncio.run(main()) == "OSError"


def test_awaiting_a_non_awaitable_is_a_type_error():
    async def main():
        await bc.await_value(42)

    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(main())


# --- cancellation and frames ----------------------------------------------------------


def test_cancellation_reaches_the_awaitable_in_flight_and_frees_the_frame():
    log = []

    async def main():
        inner_cancelled = asyncio.Event()

        async def waiter():
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                inner_cancelled.set()
                raise

        task = asyncio.ensure_future(bc.guarded_wait(waiter(), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert inner_cancelled.is_set()

    asyncio.run(main())
    assert log == ["enter", "cancelled", "frame freed"]


def test_wait_for_timeout_cancels_the_coroutine():
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(bc.guarded_wait(asyncio.sleep(3600), log), 0.02)

    asyncio.run(main())
    assert log == ["enter", "cancelled", "frame freed"]


@pytest.mark.parametrize("finish", ["close", "drop"])
def test_unfinished_coroutine_frees_its_frame(finish):
    log = []
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        c = bc.guarded_wait(fut, log)
        assert c.send(None) is fut  # the future goes up to whoever drives the coroutine
        assert log == ["enter"]
        if finish == "close":
            c.close()
            c.close()  # a second close does nothing
        else:
            del c
            gc.collect()
        assert log == ["enter", "frame freed"]
    finally:
        loop.close()


def test_protocol_misuse_is_refused():
    c = bc.sleep_add(1, 2)
    with pytest.raises(TypeError, match="non-None"):
        c.send(5)
    c.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)

    done = bc.return_tuple()
    with pytest.raises(StopIteration) as info:
        done.send(None)
    assert info.value.value == (1, 2)
    with pytest.raises(RuntimeError, match="cannot reuse"):
        done.send(None)

    stepped = bc.ready(5)
    ref = weakref.ref(stepped)
    with pytest.raises(StopIteration) as info:
        next(stepped)  # the iterator protocol ends the same way
    assert info.value.value == 5
    del stepped
    assert ref() is None


def test_throw_into_an_unstarted_coroutine_raises_it():
    c = bc.sleep_add(1, 2)
    with pytest.raises(KeyError):
        c.throw(KeyError("x"))
    with pytest.raises(RuntimeError):
        c.send(None)


# --- scale and threads ----------------------------------------------------------------


def test_a_thousand_concurrent_tasks():
    async def main():
        return await asyncio.gather(*(bc.sleep_add(i, 1, 0.001) for i in range(1000)))

    assert asyncio.run(main()) == [i + 1 for i in range(1000)]


def test_run_coroutine_threadsafe_from_another_thread():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        futures = [asyncio.run_coroutine_threadsafe(bc.sleep_add(i, i, 0.001), loop) for i in range(20)]
        assert [f.result(timeout=10) for f in futures] == [2 * i for i in range(20)]
        failing = asyncio.run_coroutine_threadsafe(bc.raise_after(asyncio.sleep(0), "remote"), loop)
        with pytest.raises(ValueError, match="remote"):
            failing.result(timeout=10)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()


# --- native functions -----------------------------------------------------------------


def test_native_methods_bind_and_show_their_signature():
    s = bc.Scaler()
    assert s.scale(3) == 6
    assert s.scale(3, factor=5) == 15
    assert str(inspect.signature(s.scale)) == "(x, *, factor=2)"
    assert str(inspect.signature(bc.Scaler.scale)) == "(self, x, *, factor=2)"
    assert bc.Scaler.scale.__qualname__ == "Scaler.scale"
    assert bc.Scaler.scale.__name__ == "scale"
    assert not asyncio.iscoroutinefunction(s.scale)


def test_native_async_method_is_a_coroutine_function():
    s = bc.Scaler()
    assert asyncio.iscoroutinefunction(s.scale_later)
    assert asyncio.iscoroutinefunction(bc.Scaler.scale_later)
    assert asyncio.run(s.scale_later(2)) == 6


@pytest.mark.parametrize("obj", [bc.double, bc.Scaler.scale])
def test_native_functions_pickle_by_reference(obj):
    assert pickle.loads(pickle.dumps(obj)) is obj


@pytest.mark.parametrize("is_async", [False, True])
def test_wraps_carries_the_wrapped_identity(is_async):
    def target(a, b=1, *, c):
        """Target doc."""

    async def atarget(a, b=1, *, c):
        """Target doc."""

    wrapped = atarget if is_async else target
    w = bc.wraps(lambda *a, **k: "called", wrapped, is_async)
    assert w.__name__ == wrapped.__name__
    assert w.__qualname__ == wrapped.__qualname__
    assert w.__doc__ == "Target doc."
    assert w.__wrapped__ is wrapped
    assert str(inspect.signature(w)) == "(a, b=1, *, c)"
    assert asyncio.iscoroutinefunction(w) is is_async
    assert w(1, c=2) == "called"
    w.extra = "attributes can be set"
    assert w.extra == "attributes can be set"
