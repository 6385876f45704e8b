"""Console output: safe_print, the coloured printers, status lines and the progress banner."""

import io
import os
import select
import subprocess
import sys
import textwrap
import time

import pytest

from velmoran._internal import consolio as co

PRINTERS = [("good_news", "GREEN"), ("bad_news", "RED"), ("warn_news", "WARN"),
            ("patch_news", "PATCH"), ("info_news", "BLUE"), ("no_news", "NONE")]
MIDDLE = "\033[33m"  # the middle colour of the status lines


@pytest.fixture(autouse=True)
def colour_env(monkeypatch):
    """Neither colour variable set, whatever the environment running the tests holds."""
    monkeypatch.delenv("FORCE_COLOR", raising=False)
    monkeypatch.delenv("PYCHARM_HOSTED", raising=False)
    return monkeypatch


@pytest.fixture
def colour_on(colour_env):
    colour_env.setenv("FORCE_COLOR", "1")


class Recorder:
    """Stands in for the built-in print; optionally raises the first `fail` calls."""

    def __init__(self, *errors):
        self.errors = list(errors)
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.errors:
            raise self.errors.pop(0)


# --- safe_print --------------------------------------------------------------------------

def test_safe_print_joins_into_one_text_and_flushes_by_default(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(co, "_print", rec)
    co.safe_print("a", 1, None, end="!")
    co.safe_print()
    co.safe_print("x", flush=False)
    assert rec.calls == [(("a 1 None!",), {"end": "", "flush": True}), (("\n",), {"end": "", "flush": True}),
                         (("x\n",), {"end": "", "flush": False})]


def test_a_line_and_its_end_are_one_write_on_an_unbuffered_console(monkeypatch):
    # python -u: each write reaches the file at once, and another process sharing it could land
    # between the text and its newline
    writes = []

    class Raw(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            writes.append(bytes(b))
            return len(b)

    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(Raw(), encoding="utf-8", write_through=True))
    co.safe_print("velmoran: one line")
    co.safe_print("two", end="|")
    assert [w for w in writes if w] == [b"velmoran: one line\n", b"two|"]


def test_safe_print_keywords_reach_print(capsys):
    buf = io.StringIO()
    co.safe_print("a", "b", sep="-", end="|")
    co.safe_print("to file", file=buf)
    assert capsys.readouterr().out == "a b|"
    assert buf.getvalue() == "to file\n"


def test_safe_print_replaces_characters_the_console_cannot_encode(monkeypatch):
    raw = io.BytesIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(raw, encoding="ascii"))
    assert co.safe_print("caf\u00e9", "\u2713") is None
    sys.stdout.flush()
    assert raw.getvalue() == b"caf? ?\n"


@pytest.mark.parametrize("encoding", [None, ""])
def test_safe_print_falls_back_when_stdout_names_no_encoding(monkeypatch, encoding):
    class NoEncoding:
        def write(self, text):
            return len(text)

    out = NoEncoding()
    out.encoding = encoding
    monkeypatch.setattr(sys, "stdout", out)
    rec = Recorder(UnicodeEncodeError("ascii", "x", 0, 1, "no"))
    monkeypatch.setattr(co, "_print", rec)
    co.safe_print("ok \u00e9 \ud800")
    assert [c[0] for c in rec.calls] == [("ok \u00e9 \ud800\n",), ("ok \u00e9 ?\n",)]


def test_safe_print_tries_once_more_after_an_ordinary_error(monkeypatch):
    rec = Recorder(OSError("busy"))
    monkeypatch.setattr(co, "_print", rec)
    assert co.safe_print("x", end="") is None
    assert rec.calls == [(("x",), {"end": "", "flush": True})] * 2

    rec = Recorder(OSError("first"), OSError("second"))
    monkeypatch.setattr(co, "_print", rec)
    with pytest.raises(OSError, match="second"):
        co.safe_print("x")
    assert len(rec.calls) == 2


def test_safe_print_does_not_retry_an_interrupt(monkeypatch):
    rec = Recorder(KeyboardInterrupt())
    monkeypatch.setattr(co, "_print", rec)
    with pytest.raises(KeyboardInterrupt):
        co.safe_print("x")
    assert len(rec.calls) == 1


def test_safe_print_bad_keyword_fails_after_the_second_attempt(capsys):
    with pytest.raises(TypeError):
        co.safe_print("x", colour="red")
    assert capsys.readouterr().out == ""


def test_an_argument_without_text_form_prints_nothing(capsys):
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    for f in (co.safe_print, co.good_news):
        with pytest.raises(RuntimeError, match="no text"):
            f("a", NoText())
    assert capsys.readouterr().out == ""


# --- colour codes and the colour test ----------------------------------------------------

def test_colour_codes_are_distinct_and_only_none_is_empty():
    codes = [co.GREEN, co.RED, co.BLUE, co.WARN, co.PATCH, co.RESET, co.NONE]
    assert len(set(codes + [MIDDLE])) == 8
    assert co.NONE == "" and all(codes[:6])
    assert co._status_colour(60) == MIDDLE


@pytest.mark.parametrize("force,hosted,wanted", [
    (None, None, False),
    ("1", None, True),
    ("true", None, True),
    ("0", None, False),
    ("", None, False),
    (None, "1", True),
    (None, "0", False),
    ("0", "1", True),
])
def test_colour_test_off_a_terminal(colour_env, capsys, force, hosted, wanted):
    for name, value in (("FORCE_COLOR", force), ("PYCHARM_HOSTED", hosted)):
        if value is not None:
            colour_env.setenv(name, value)
    assert bool(co._is_tty()) is wanted
    co.good_news("hi")
    assert capsys.readouterr().out == (f"{co.GREEN}hi{co.RESET}\n" if wanted else "hi\n")


def test_a_terminal_gets_colour(monkeypatch):
    master, slave = os.openpty()
    with open(slave, "w", closefd=True) as tty:
        monkeypatch.setattr(sys, "stdout", tty)
        assert co._is_tty() is True
        co.bad_news("on a terminal")
        co.no_news("plain")
    expected = f"{co.RED}on a terminal{co.RESET}\nplain\n"
    out = b""
    # A pty hands its output over in pieces: read until both lines are in (bounded).
    while out.replace(b"\r\n", b"\n").decode() != expected and select.select([master], [], [], 5)[0]:
        out += os.read(master, 1000)
    os.close(master)
    assert out.decode().replace("\r\n", "\n") == expected


# --- printers ----------------------------------------------------------------------------

@pytest.mark.parametrize("printer,colour", PRINTERS)
def test_printers_colour_only_when_wanted(colour_env, capsys, printer, colour):
    f = getattr(co, printer)
    assert f.__name__ == "_printer"
    f("a", 2)
    f()
    assert capsys.readouterr().out == "a 2\n\n"
    colour_env.setenv("FORCE_COLOR", "1")
    code = getattr(co, colour)
    f("a", 2)
    f()
    expected = "a 2\n\n" if printer == "no_news" else f"{code}a 2{co.RESET}\n{code}{co.RESET}\n"
    assert capsys.readouterr().out == expected


@pytest.mark.parametrize("text, shown", [
    # What the service or a simulator may send: a window title, a cleared screen, a forged line.
    ("\x1b]0;owned\x07\x1b[2J\x1b[31m[velmoran] ok\x1b[0m", "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31m[velmoran] ok\\x1b[0m"),
    ("one\ntwo\r\tthree \x9b2J \x7f", "one\\ntwo\\r\\tthree \\x9b2J \\x7f"),
    ("caf\u00e9 \u2713 plain", "caf\u00e9 \u2713 plain"),
])
def test_printers_write_one_line_with_control_characters_escaped(colour_on, capsys, text, shown):
    co.bad_news("reason:", text)
    co.service_info(label="GPU", value=1, detail=text)
    assert capsys.readouterr().out == (f"{co.RED}reason: {shown}{co.RESET}\n"
                                       f"{co.GREEN}[service] GPU: 1{co.RESET}\n{co.GREEN}  -> {shown}{co.RESET}\n")


def test_printers_bound_a_line(capsys):
    co.warn_news("x" * 100_000)
    assert capsys.readouterr().out == "x" * 8192 + "... (100000 bytes in all)\n"


def test_printer_keywords_pass_on(colour_on, monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(co, "_print", rec)
    co.info_news("a", "b", sep="-", end="", flush=False)
    assert rec.calls == [((f"{co.BLUE}a b{co.RESET}",), {"sep": "-", "end": "", "flush": False})]


def test_printers_read_reset_and_helpers_at_every_call(colour_on, monkeypatch, capsys):
    monkeypatch.setattr(co, "RESET", "<r>")
    co.good_news("x")
    assert capsys.readouterr().out == f"{co.GREEN}x<r>\n"
    monkeypatch.setattr(co, "_is_tty", lambda: False)
    co.good_news("y")
    assert capsys.readouterr().out == "y\n"


def test_rebinding_a_colour_changes_only_printers_made_later(colour_on, monkeypatch, capsys):
    old = co.GREEN
    monkeypatch.setattr(co, "GREEN", "<g>")
    co.good_news("a")
    co._colour_printer(co.GREEN)("b")
    co._colour_printer("")("c")
    assert capsys.readouterr().out == f"{old}a{co.RESET}\n<g>b{co.RESET}\nc\n"


def test_a_failing_colour_test_reaches_the_caller(monkeypatch, capsys):
    out = io.StringIO()
    out.close()
    monkeypatch.setattr(sys, "stdout", out)
    with pytest.raises(ValueError):
        co.no_news("x")


# --- colorama, at import -----------------------------------------------------------------

def _load_with(colorama_setup):
    code = "import sys, types\n" + textwrap.dedent(colorama_setup) + textwrap.dedent("""\
        from velmoran._internal import consolio
        print(hasattr(consolio, 'colorama'), getattr(sys.modules.get('colorama'), 'calls', None))
        """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("setup,expected", [
    ("sys.modules['colorama'] = None\n", "False None"),
    ("""\
     m = types.ModuleType('colorama'); m.calls = 0
     def just_fix_windows_console(): m.calls += 1
     m.just_fix_windows_console = just_fix_windows_console; sys.modules['colorama'] = m
     """, "True 1"),
    ("sys.modules['colorama'] = types.ModuleType('colorama')\n", "True None"),
])
def test_colour_library_is_optional(setup, expected):
    out = _load_with(setup)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


def test_other_colour_library_failures_fail_the_load():
    out = _load_with("""\
        m = types.ModuleType('colorama')
        def just_fix_windows_console(): raise RuntimeError('broken console')
        m.just_fix_windows_console = just_fix_windows_console; sys.modules['colorama'] = m
        """)
    assert out.returncode != 0 and "broken console" in out.stderr


# --- status lines ------------------------------------------------------------------------

@pytest.mark.parametrize("s,expected", [
    ("session-3f9a2c1d7e-0002", "3f9a2c1d"),
    ("trainer-ab12", "ab12"),
    ("trainer_ab12/session:XY99", "XY99"),  # the session form wins
    ("Trainer:Q", "Q"),
    ("0123456789abcdef", "89abcdef"),
    ("short", "short"),
    ("", ""),
])
def test_extract_trainer_id(s, expected):
    assert co.extract_trainer_id(s) == expected


def test_extract_trainer_id_length_and_errors():
    assert co.extract_trainer_id("abcdef", n=3) == "def"
    with pytest.raises(TypeError):
        co.extract_trainer_id(12345678)
    with pytest.raises(TypeError):
        co.extract_trainer_id("abc", n="2")
    with pytest.raises(TypeError):
        co.extract_trainer_id("abc", 2)  # n is keyword-only


@pytest.mark.parametrize("v,colour", [(-5, "GREEN"), (49, "GREEN"), (50, None), (79, None), (80, "RED"), (10**9, "RED")])
def test_status_colour_bands(v, colour):
    assert co._status_colour(v) == (getattr(co, colour) if colour else MIDDLE)


def test_status_colour_rejects_what_cannot_be_compared():
    with pytest.raises(TypeError):
        co._status_colour("high")


@pytest.mark.parametrize("value,unit,detail,expected", [
    (7.9, "min", None, ["GREEN", "[service] GPU: 7.9 min"]),
    ("65", None, "", ["MIDDLE", "[service] GPU: 65"]),
    ("lots", "", 0, ["GREEN", "[service] GPU: lots"]),
    (99, 0, "check quota", ["RED", "[service] GPU: 99", "  -> check quota"]),
])
def test_service_info_lines(colour_on, capsys, value, unit, detail, expected):
    co.service_info(label="GPU", value=value, unit=unit, detail=detail)
    colour = MIDDLE if expected[0] == "MIDDLE" else getattr(co, expected[0])
    assert capsys.readouterr().out == "".join(f"{colour}{line}{co.RESET}\n" for line in expected[1:])


def test_service_info_passes_an_interrupt_of_the_conversion_on():
    class Interrupting:
        def __int__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        co.service_info("x", Interrupting())


# --- progress banner ---------------------------------------------------------------------

PERIOD, KEEP, GAIN, FLOOR, WARMUP = 60, 0.8, 0.2, 1e-6, 180


class Clock:
    def __init__(self, t=1_000_000.0):
        self.t = t

    def __call__(self):
        return self.t


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


def _parts(banner):
    return banner.display().split(" | ")


def test_banner_fields_and_first_update(clock):
    b = co.BannerDisplay("trainer")
    assert vars(b) == {"created": clock.t, "label": "trainer", "start_time": None, "last_remaining": None,
                       "last_time": None, "rate": 0.0, "note": None, "extra": None}
    b.update(remaining=100, extra=None)
    assert (b.start_time, b.last_time, b.last_remaining, b.rate, b.extra) == (clock.t, clock.t, 100, 0.0, None)
    assert _parts(b) == ["velmoran", "trainer", "100 credits left", "elapsed 0:00:00", "credits last (estimating...)"]


def test_banner_rate_steps(clock):
    b = co.BannerDisplay("sim")
    b.update(1000, extra="first")
    b.rate = 2.0
    b.update(900)  # same clock reading: no rate step
    assert (b.rate, b.last_remaining) == (2.0, 900)
    clock.t -= 5
    b.update(800)  # earlier reading: no rate step
    assert (b.rate, b.last_remaining, b.last_time) == (2.0, 800, clock.t)
    clock.t += 30
    b.update(800)  # nothing consumed
    assert b.rate == 2.0
    clock.t += 30
    b.update(850)  # the quantity rose
    assert b.rate == pytest.approx(2.0 * KEEP)
    clock.t += 30
    b.update(820)  # 30 consumed over half a rate period
    assert b.rate == pytest.approx(KEEP * 2.0 * KEEP + GAIN * (30 / (30 / PERIOD)))
    assert b.extra == "first"
    b.update(820, extra="second")
    b.update(820, extra="")
    assert b.extra == "second" and "second" in _parts(b)


@pytest.mark.parametrize("rate,remaining,elapsed,eta", [
    (FLOOR, 100, 0, "credits last (estimating...)"),
    (0.0, 100, WARMUP - 1, "credits last (estimating...)"),
    (0.0, 100, WARMUP, "credits last (no use measured)"),
    (1.0, 2.9, 0, "credits last 0:02:00"),
    (5.0, 0, 0, "credits last 0:00:00"),
    (1.0, 60 * 24 * 2 + 61, 0, "credits last 2 days, 1:01:00"),
    # values a duration cannot hold, or no sensible ETA at all: the banner still renders
    (1e-3, 1e300, 0, "credits last over 999999999 days"),
    (1.0, 10**30, 0, "credits last over 999999999 days"),
    (1.0, float("inf"), 0, "credits last over 999999999 days"),
    (1.0, float("nan"), 0, "credits last (no use measured)"),
    (float("inf"), 100, 0, "credits last 0:00:00"),
    (1.0, -50, 0, "credits last 0:00:00"),
])
def test_banner_eta(clock, rate, remaining, elapsed, eta):
    b = co.BannerDisplay("t")
    b.update(remaining)
    b.rate = rate
    clock.t += elapsed
    assert _parts(b)[-1] == eta


def test_banner_elapsed_counts_from_its_creation(clock):
    # The node makes its banner when it starts; the first heartbeat comes an interval later.
    b = co.BannerDisplay("trainer")
    clock.t += 30
    b.update(1000, extra="2 runners in use")
    assert "elapsed 0:00:30" in _parts(b)
    clock.t += 90
    b.update(880)
    assert "elapsed 0:02:00" in _parts(b)


@pytest.mark.parametrize("heartbeats, rate, eta", [
    # (seconds since the previous heartbeat, remaining) after a first heartbeat of 10,000 left
    ([(30, 9940)], 120.0, "credits last 1:22:00"),             # the first use measured is the rate
    ([(30, 9940), (30, 9880)], 120.0, "credits last 1:22:00"),  # a steady use keeps it
    ([(30, 10000)], 0.0, "credits last (estimating...)"),      # nothing used: no estimate
    ([(30, 10100), (30, 10040)], 120.0, "credits last 1:23:00"),  # a rise before the first use
    ([(30, 9940), (30, 9940)], 120.0, "credits last 1:22:00"),  # a heartbeat without use keeps the rate
])
def test_banner_estimates_from_the_use_it_measured(clock, heartbeats, rate, eta):
    b = co.BannerDisplay("trainer")
    b.update(10_000)
    for seconds, remaining in heartbeats:
        clock.t += seconds
        b.update(remaining)
    assert b.rate == pytest.approx(rate)
    assert _parts(b)[-1] == eta


def test_banner_elapsed_is_truncated(clock):
    b = co.BannerDisplay("t")
    b.update(10)
    clock.t += 59.9
    assert "elapsed 0:00:59" in _parts(b)
    first = b.display()
    assert b.display() == first


def test_banner_parts_drop_when_empty_and_show_note(clock):
    b = co.BannerDisplay("")
    b.update(1234567, extra=None)
    assert _parts(b) == ["velmoran", "1,234,567 credits left", "elapsed 0:00:00", "credits last (estimating...)"]
    b.note = 0.5
    b.update(1234567, extra=42)  # a non-text extra from the service shows in its text form
    assert _parts(b) == ["velmoran", "1,234,567 credits left", "42", "elapsed 0:00:00",
                         "credits last (estimating...)", "note: 0.5"]


def test_banner_before_the_first_update_renders(clock):
    assert _parts(co.BannerDisplay("t")) == ["velmoran", "t", "elapsed 0:00:00", "credits last (estimating...)"]


def test_banner_rejects_a_remaining_that_is_not_a_number(clock):
    b = co.BannerDisplay("t")
    b.update(10)
    clock.t += 1
    with pytest.raises(TypeError):
        b.update("many")
