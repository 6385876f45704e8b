"""The error boundary: report_exception, print_exception, create_exception and RemoteHandler.

RemoteHandler is exercised on plain functions, Python coroutine functions and C++ coroutines
(the native coroutines of the bridge check module), which must behave alike.
"""

import asyncio
import gc
import inspect
import io
import subprocess
import sys
import textwrap
import threading

import gymnasium
import pytest

from velmoran._internal import _bridgecheck as bc
from velmoran._internal import errtaxon as et
from velmoran._internal import faultgate as fg

KINDS = ["sync", "async", "native"]
BASE_EXITS = [KeyboardInterrupt, SystemExit, GeneratorExit, asyncio.CancelledError]


@pytest.fixture(autouse=True)
def plain_console(monkeypatch):
    monkeypatch.delenv("FORCE_COLOR", raising=False)
    monkeypatch.delenv("PYCHARM_HOSTED", raising=False)


def drive(awaitable):
    """Run one awaitable to its end on a fresh loop, letting every exception out as it is."""
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(awaitable)
    finally:
        loop.close()


async def _later(behaviour, args, kwargs):
    await asyncio.sleep(0)
    return behaviour(*args, **kwargs)


def make(kind, behaviour):
    """A callable of the given kind named `target` whose body runs `behaviour`."""
    if kind == "sync":
        def target(*args, **kwargs):
            """Target doc."""
            return behaviour(*args, **kwargs)
    else:
        async def target(*args, **kwargs):
            """Target doc."""
            await asyncio.sleep(0)
            return behaviour(*args, **kwargs)
        if kind == "native":
            # Calling it returns a C++ coroutine, which awaits the behaviour.
            target = bc.wraps(lambda *a, **k: bc.await_value(_later(behaviour, a, k)), target, True)
    return target


def call(kind, fn, *args, **kwargs):
    result = fn(*args, **kwargs)
    return result if kind == "sync" else drive(result)


def raiser(exc):
    def behaviour(*args, **kwargs):
        raise exc
    return behaviour


class Reports:
    def __init__(self, error=None):
        self.calls = []
        self.error = error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error


@pytest.fixture
def created(monkeypatch):
    """Records what create_exception receives from the wrappers."""
    calls = []
    original = fg.create_exception

    def spy(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    monkeypatch.setattr(fg, "create_exception", spy)
    return calls


def remote(title="T", detail="D", help_text="H", message="M"):
    return et.RemoteException(title=title, detail=detail, help_text=help_text, message=message)


# --- report_exception --------------------------------------------------------------------

@pytest.mark.parametrize("reporter", [None, 0, ""])
def test_no_reporter_reads_nothing(reporter):
    bare = object()
    assert fg.report_exception(bare, reporter) is bare
    exc = remote()
    assert fg.report_exception(exc) is exc and exc.reportable is True


def test_report_hands_three_values_once_and_clears_two():
    exc, rep, other = remote(), Reports(), Reports()
    assert fg.report_exception(exc, rep) is exc
    assert rep.calls == [(("T", "D", "H"), {})]
    assert (exc.reportable, exc.title, exc.detail, exc.help_text, exc.message) == (False, "T", None, None, "M")
    fg.report_exception(exc, rep)
    fg.report_exception(exc, other)
    assert len(rep.calls) == 1 and other.calls == []


@pytest.mark.parametrize("field", ["title", "detail", "help_text"])
def test_an_empty_report_value_means_no_report(field):
    exc, rep = remote(**{field: ""}), Reports()
    fg.report_exception(exc, rep)
    assert rep.calls == [] and exc.reportable is True


def test_reporter_errors_are_swallowed_but_interrupts_pass():
    exc = remote()
    assert fg.report_exception(exc, Reports(ValueError("down"))) is exc
    assert (exc.reportable, exc.detail, exc.help_text) == (False, None, None)

    exc = remote()
    with pytest.raises(KeyboardInterrupt):
        fg.report_exception(exc, Reports(KeyboardInterrupt()))
    assert (exc.reportable, exc.title, exc.detail, exc.help_text) == (True, "T", "D", "H")


def test_a_plain_reporter_returning_an_awaitable_is_not_awaited():
    awaited = []

    class Awaitable:
        def __await__(self):
            awaited.append(True)
            yield

    fg.report_exception(remote(), lambda *a: Awaitable())
    gc.collect()
    assert awaited == []


def test_coroutine_reporter_on_a_running_loop_is_started_and_kept():
    got = []

    async def reporter(*values):
        await asyncio.sleep(0)
        got.append(values)

    async def main():
        exc = remote()
        fg.report_exception(exc, reporter)
        assert got == [] and exc.detail is None
        (task,) = fg._PENDING_REPORTS
        gc.collect()  # the loop alone holds tasks weakly: the module keeps this one alive
        await task
        await asyncio.sleep(0)
        assert fg._PENDING_REPORTS == set()

    drive(main())
    assert got == [("T", "D", "H")]


def test_coroutine_reporter_without_a_loop_runs_to_its_end_here():
    got = []

    async def reporter(*values):
        await asyncio.sleep(0)
        got.append(values)

    async def failing(*values):
        raise ValueError("reporter down")

    exc = remote()
    fg.report_exception(exc, reporter)
    assert got == [("T", "D", "H")] and exc.reportable is False
    exc = remote()
    assert fg.report_exception(exc, failing) is exc and exc.reportable is False


def test_a_stuck_coroutine_reporter_holds_the_thread_only_for_the_bound(monkeypatch):
    monkeypatch.setattr(fg, "REPORT_TIMEOUT", 0.05)
    seen = []

    async def stuck(*values):
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    def in_thread():
        exc = remote()
        fg.report_exception(exc, stuck)
        seen.append(exc.reportable)

    t = threading.Thread(target=in_thread)
    t.start()
    t.join(30)
    assert not t.is_alive()
    assert seen == ["cancelled", False]
    assert isinstance(fg.REPORT_TIMEOUT, float)


def test_fire_and_forget_without_a_loop_raises_the_timeout(monkeypatch):
    monkeypatch.setattr(fg, "REPORT_TIMEOUT", 0.05)
    with pytest.raises(TimeoutError):
        fg._fire_and_forget(asyncio.sleep(3600))


# --- print_exception ---------------------------------------------------------------------

@pytest.fixture
def printers(monkeypatch):
    lines = {"bad_news": [], "warn_news": []}
    for name in lines:
        monkeypatch.setattr(fg, name, lambda *a, _n=name, **k: lines[_n].append(a))
    return lines


def _line(exc_cls, text):
    title, _, help_text = et._EXCEPTION_MAP[exc_cls]
    return f"[velmoran] {title}: {help_text} ({text})"


@pytest.mark.parametrize("kwargs,printer", [
    ({"as_error": True}, "bad_news"), ({}, "bad_news"), ({"as_error": False}, "warn_news"),
    ({"as_error": None}, "warn_news"), ({"as_error": 0}, "warn_news"),
])
def test_print_exception_chooses_the_printer(printers, kwargs, printer):
    assert fg.print_exception(et.EnvStepError("boom"), **kwargs) is None
    assert printers[printer] == [(_line(et.EnvStepError, "boom"),)]
    assert sum(map(len, printers.values())) == 1


def test_print_exception_prints_nothing_for_a_remote_exception(printers):
    exc = remote()
    assert fg.print_exception(exc) is exc
    assert printers == {"bad_news": [], "warn_news": []}


def test_print_exception_to_the_console(capsys):
    fg.print_exception(ValueError("v"), as_error=False)
    assert capsys.readouterr().out == _line(et.VelmoranError, "v") + "\n"


def test_a_failing_description_gets_the_fallback(printers, monkeypatch):
    def broken(exc):
        raise RuntimeError("table broken")

    monkeypatch.setattr(fg, "determine_exception", broken)
    fg.print_exception(ValueError("x"))
    made = fg.create_exception(ValueError("x"), print_line=False)
    (line,), = printers["bad_news"]
    assert line == f"[velmoran] {made.title}: {made.help_text}"
    assert made.title and made.detail and made.help_text
    assert made.title not in {d[0] for d in et._EXCEPTION_MAP.values()}


# --- create_exception --------------------------------------------------------------------

def test_create_exception_returns_a_remote_exception_unchanged(printers):
    exc = remote()
    assert fg.create_exception(exc, "s", "n", True) is exc
    assert printers["bad_news"] == []


@pytest.mark.parametrize("scope,name", [("function", "step"), ("function", ""), (None, None)])
def test_create_exception_forms(printers, scope, name):
    exc = fg.create_exception(et.EnvStepError("boom"), scope, name, True)
    title, detail, help_text = et._EXCEPTION_MAP[et.EnvStepError]
    assert type(exc) is et.RemoteException and exc.reportable is True and exc.extra is None
    assert (exc.title, exc.detail, exc.help_text) == (title, detail, help_text + " (boom)")
    # The cause once, and no names of the code it failed in.
    assert exc.message == exc.help_text == str(exc)
    assert printers["bad_news"] == [(_line(et.EnvStepError, "boom"),)]


def test_create_exception_prints_by_default_and_not_when_told(printers):
    fg.create_exception(ValueError("a"))
    fg.create_exception(ValueError("b"), "s", "n", False)
    assert printers["bad_news"] == [(_line(et.VelmoranError, "a"),)]


def test_a_closed_stdout_does_not_replace_the_conversion(monkeypatch):
    out = io.StringIO()
    out.close()
    monkeypatch.setattr(sys, "stdout", out)
    exc = fg.create_exception(ValueError("still converted"), "s", "n", True)
    assert isinstance(exc, et.RemoteException) and "still converted" in exc.message


def test_create_exception_fails_for_an_exception_without_text():
    class NoText(Exception):
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        fg.create_exception(NoText(), print_line=False)


# --- RemoteHandler: forms and identity ---------------------------------------------------

def test_remote_handler_forms():
    def f():
        return 1

    bare = fg.RemoteHandler(f)
    called = fg.RemoteHandler()(f)
    direct = fg.RemoteHandler(f, exc_cls=et.EnvStepError)
    assert bare() == called() == direct() == 1
    assert all(w.__wrapped__ is f for w in (bare, called, direct))
    deco = fg.RemoteHandler("not callable", exc_cls=et.EnvStepError)
    assert deco.__name__ == "_decorate" and deco(f).__wrapped__ is f


@pytest.mark.parametrize("kind", KINDS)
def test_wrapper_keeps_the_identity_of_the_wrapped(kind):
    target = make(kind, lambda: None)
    target.custom = "kept"
    w = fg.RemoteHandler(exc_cls=et.EnvStepError)(target)
    for attr in ("__name__", "__qualname__", "__doc__", "__module__"):
        assert getattr(w, attr) == getattr(target, attr)
    assert w.__wrapped__ is target and w.custom == "kept"
    assert inspect.signature(w) == inspect.signature(target)
    assert asyncio.iscoroutinefunction(w) is (kind != "sync")


def test_native_coroutine_methods_wrap_and_bind():
    scale = fg.RemoteHandler(exc_cls=et.EnvStepError, message="Could not scale")(bc.Scaler.scale_later)
    assert asyncio.iscoroutinefunction(scale)
    assert (scale.__name__, scale.__qualname__) == ("scale_later", "Scaler.scale_later")
    assert list(inspect.signature(scale).parameters) == ["self", "x"]
    Host = type("Host", (), {"scale_later": scale})
    assert drive(Host().scale_later(2)) == 6
    with pytest.raises(et.RemoteException) as info:
        drive(Host().scale_later(object()))
    assert info.value.title == et._EXCEPTION_MAP[et.EnvStepError][0]
    assert "Could not scale: TypeError: unsupported operand" in info.value.message


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_python_methods_bind(kind):
    class Host:
        @fg.RemoteHandler(exc_cls=et.EnvStepError)
        def plain(self, x):
            return (self, x)

        @fg.RemoteHandler(exc_cls=et.EnvStepError)
        async def later(self, x):
            return (self, x)

    h = Host()
    assert (h.plain(1) if kind == "sync" else drive(h.later(1))) == (h, 1)


def test_a_function_returning_a_coroutine_gets_the_plain_wrapper():
    w = fg.RemoteHandler(exc_cls=et.EnvStepError)(bc.raise_after)
    assert not asyncio.iscoroutinefunction(w)
    coro = w(asyncio.sleep(0), "raised when awaited")
    assert inspect.isawaitable(coro)
    with pytest.raises(ValueError, match="raised when awaited"):
        drive(coro)

    async def agen():
        yield 1

    assert not asyncio.iscoroutinefunction(fg.RemoteHandler()(agen))


# --- RemoteHandler: behaviour ------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("result", [object(), None])
def test_success_returns_the_same_object(kind, result):
    w = fg.RemoteHandler(exc_cls=et.EnvStepError, message="m", print=True, exit=True)(make(kind, lambda: result))
    assert call(kind, w) is result


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("options,received,args", [
    # (options, class handed to create_exception, its text), for ValueError("bad action")
    ({"exc_cls": et.EnvStepError, "message": "Could not step"}, et.EnvStepError,
     "Could not step: ValueError: bad action"),
    ({"message": "Could not step"}, ValueError, "('Could not step', 'bad action')"),
    ({"exc_cls": et.EnvStepError}, et.EnvStepError, "ValueError: bad action"),
    ({}, ValueError, "bad action"),
    ({"message": 42}, ValueError, "bad action"),
    ({"message": ["m"], "exc_cls": None}, ValueError, "bad action"),
    ({"message": ""}, ValueError, "bad action"),
])
def test_ordinary_errors_are_converted(kind, created, options, received, args):
    original = ValueError("bad action")
    w = fg.RemoteHandler(**options)(make(kind, raiser(original)))
    with pytest.raises(et.RemoteException) as info:
        call(kind, w, 1, k=2)
    (handed, scope, name, print_option), = created
    assert type(handed) is received and str(handed) == args
    assert (scope, name, print_option) == (type(w.__wrapped__).__name__, "target", False)
    assert info.value.__context__ is original and info.value.__cause__ is None
    assert not info.value.__suppress_context__  # an error of other code: its traceback stays in view
    assert info.value.title == et._EXCEPTION_MAP[received if received is not ValueError else et.VelmoranError][0]
    if "message" in options and isinstance(options["message"], str) and options["message"]:
        assert original.args == (options["message"], "bad action")
    else:
        assert original.args == ("bad action",)
    # The cause's text reaches callers, the error line and a report; the message tells it once and
    # names nothing of the package's insides.
    assert "bad action" in info.value.message and "bad action" in info.value.help_text
    assert info.value.message.count("bad action") == 1 and "target" not in info.value.message


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("error", [et.EnvMakeError("no such env"), gymnasium.error.NameNotFound("Foo")])
def test_described_errors_are_not_wrapped(kind, created, error):
    w = fg.RemoteHandler(exc_cls=et.EnvStepError, message="Could not step")(make(kind, raiser(error)))
    with pytest.raises(et.RemoteException) as info:
        call(kind, w)
    assert created[0][0] is error and len(error.args) == 1
    assert info.value.title == et.determine_exception(error)[0]
    # The package's own error is told whole by the message: a traceback shows it once. Another
    # package's error keeps its own traceback in view.
    assert info.value.__context__ is error
    assert info.value.__suppress_context__ is isinstance(error, et.VelmoranError)


def test_an_error_without_text_is_named_by_its_type(created):
    w = fg.RemoteHandler(exc_cls=et.WorkerRelayTimeoutError)(make("sync", raiser(TimeoutError())))
    with pytest.raises(et.RemoteException) as info:
        w()
    assert str(created[0][0]) == "TimeoutError" and "TimeoutError" in info.value.message


def test_a_callable_without_a_name_still_converts(created):
    import functools

    w = fg.RemoteHandler(exc_cls=et.EnvStepError)(functools.partial(raiser(ValueError("p")), 1))
    with pytest.raises(et.RemoteException) as info:
        w()
    assert created[0][1:3] == ("partial", None) and "ValueError: p" in info.value.message


@pytest.mark.parametrize("kind", KINDS)
def test_print_option_prints_the_error_line(kind, capsys):
    w = fg.RemoteHandler(exc_cls=et.EnvStepError, print=True)(make(kind, raiser(ValueError("v"))))
    with pytest.raises(et.RemoteException):
        call(kind, w)
    assert capsys.readouterr().out == _line(et.EnvStepError, "ValueError: v") + "\n"


@pytest.mark.parametrize("kind", KINDS)
def test_a_passing_remote_exception_is_reported_once_and_raised_again(kind, capsys):
    exc, inner_rep, outer_rep = remote(), Reports(), Reports()
    inner = fg.RemoteHandler(reporter=inner_rep, print=True, exc_cls=et.EnvStepError, message="m")(
        make(kind, raiser(exc)))
    outer = fg.RemoteHandler(reporter=outer_rep)(inner)
    with pytest.raises(et.RemoteException) as info:
        call(kind, outer)
    assert info.value is exc and exc.message == "M"
    assert inner_rep.calls == [(("T", "D", "H"), {})] and outer_rep.calls == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("kind", KINDS)
def test_inner_conversion_is_reported_by_the_next_wrapper_out(kind):
    rep = Reports()
    inner = fg.RemoteHandler(exc_cls=et.EnvStepError, reporter=Reports())(make(kind, raiser(ValueError("deep"))))
    outer = fg.RemoteHandler(reporter=rep)(inner)
    with pytest.raises(et.RemoteException) as info:
        call(kind, outer)
    ((title, detail, help_text), _), = rep.calls
    assert title == et._EXCEPTION_MAP[et.EnvStepError][0] and "deep" in help_text
    assert "deep" in info.value.message  # the message outlives the report


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("make_error", [lambda: ValueError("x"), remote])
def test_exit_raises_system_exit_with_status_1(kind, make_error):
    error, rep = make_error(), Reports()
    w = fg.RemoteHandler(exit=True, reporter=rep, exc_cls=et.EnvStepError)(make(kind, raiser(error)))
    with pytest.raises(SystemExit) as info:
        call(kind, w)
    assert info.value.code == 1 and info.value.__context__ is error
    assert len(rep.calls) == (1 if isinstance(error, et.RemoteException) else 0)


def test_exit_off_the_main_thread_ends_only_that_thread():
    # The wrapper never ends the process: it raises SystemExit in the calling thread, which
    # ends a worker thread quietly while the process goes on; on the main thread it ends the
    # process with status 1.
    code = textwrap.dedent("""\
        import sys, threading
        from velmoran._internal import faultgate as fg
        def fail():
            raise ValueError("x")
        w = fg.RemoteHandler(exit=True)(fail)
        after = []
        t = threading.Thread(target=lambda: (w(), after.append("went on")))
        t.start(); t.join()
        print("main goes on", after, flush=True)
        w()
        print("not reached")
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout == "main goes on []\n"
    assert out.returncode == 1 and out.stderr == ""


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("error_cls", BASE_EXITS)
def test_non_ordinary_exceptions_pass_unchanged(kind, error_cls, capsys):
    error, rep = error_cls(), Reports()
    w = fg.RemoteHandler(exc_cls=et.EnvStepError, message="m", reporter=rep, print=True, exit=True)(
        make(kind, raiser(error)))
    with pytest.raises(error_cls) as info:
        call(kind, w)
    assert info.value is error and error.args == ()
    assert rep.calls == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("kind", ["async", "native"])
def test_async_wrapper_calls_the_wrapped_only_when_run(kind, created):
    calls = []
    w = fg.RemoteHandler(exc_cls=et.EnvResetError)(make(kind, lambda x: calls.append(x)))
    coro = w(1)
    assert calls == [] and inspect.isawaitable(coro)
    drive(coro)
    assert calls == [1]


def test_a_bad_call_surfaces_on_await_converted(created):
    @fg.RemoteHandler(exc_cls=et.EnvResetError)
    async def reset(seed):
        return seed

    coro = reset(1, 2, 3)
    with pytest.raises(et.RemoteException) as info:
        drive(coro)
    assert isinstance(info.value.__context__, TypeError)
    native = fg.RemoteHandler(exc_cls=et.EnvResetError)(bc.Scaler.scale_later)
    with pytest.raises(et.RemoteException):
        drive(native())


def test_cancellation_reaches_the_awaited_call_in_a_native_coroutine():
    async def guarded_wait(awaitable, log):
        pass

    log = []
    native = bc.wraps(bc.guarded_wait, guarded_wait, True)
    w = fg.RemoteHandler(exc_cls=et.EnvStepError, reporter=Reports(), exit=True)(native)

    async def main():
        never = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(w(never, log))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert never.cancelled()

    drive(main())
    assert log == ["enter", "cancelled", "frame freed"]


def test_a_thrown_in_error_is_converted(created):
    w = fg.RemoteHandler(exc_cls=et.EnvStepError)(make("native", lambda: None))
    coro = w()
    coro.send(None)
    with pytest.raises(et.RemoteException):
        coro.throw(ValueError("thrown in"))
    assert str(created[0][0]) == "ValueError: thrown in"


@pytest.mark.parametrize("kind", KINDS)
def test_a_failing_handling_step_leaves_with_the_caught_error_as_context(kind):
    def bad_class(text):
        raise LookupError("cannot build")

    original = ValueError("x")
    w = fg.RemoteHandler(exc_cls=bad_class)(make(kind, raiser(original)))
    with pytest.raises(LookupError) as info:
        call(kind, w)
    assert info.value.__context__ is original


@pytest.mark.parametrize("kind", KINDS)
def test_a_closed_stdout_does_not_replace_the_wrapped_error(kind, monkeypatch):
    out = io.StringIO()
    out.close()
    monkeypatch.setattr(sys, "stdout", out)
    w = fg.RemoteHandler(exc_cls=et.EnvStepError, print=True)(make(kind, raiser(ValueError("v"))))
    with pytest.raises(et.RemoteException):
        call(kind, w)


def test_a_coroutine_reporter_of_a_wrapper_runs_on_the_wrappers_loop():
    got = []

    async def reporter(*values):
        got.append((values, asyncio.get_running_loop()))

    w = fg.RemoteHandler(reporter=reporter)(make("native", raiser(remote())))

    async def main():
        with pytest.raises(et.RemoteException):
            await w()
        assert got == [] and len(fg._PENDING_REPORTS) == 1
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return asyncio.get_running_loop()

    loop = drive(main())
    assert got == [(("T", "D", "H"), loop)]
