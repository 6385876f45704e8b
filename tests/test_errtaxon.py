"""The error class tree, RemoteException, the exception table and determine_exception."""

import subprocess
import sys
import textwrap

import gymnasium
import pytest

from velmoran._internal import errtaxon as et

# (class, base) in definition order; the names are the API, misspellings included.
TREE = [
    ("VelmoranError", None),
    ("VelmoranAuthError", "VelmoranError"),
    *[(n, "VelmoranAuthError") for n in
      ["NoApiKeyError", "InvalidApiKeyError", "ApiKeyExpiredError", "DataCreditExhaustedError",
       "SessionDeniedError"]],
    ("VelmoranConfigError", "VelmoranError"),
    *[(n, "VelmoranConfigError") for n in
      ["InvalidFrameworkError", "EnvNotFoundError", "InvalidNumWorkersError", "InvalidNumEnvRunnersError",
       "UnknownOptionError", "DuplicateOptionError"]],
    ("VelmoranDepencyError", "VelmoranError"),
    *[(n, "VelmoranDepencyError") for n in
      ["UnsupportedPythonVersionError", "GymnasiumMissingError", "SB3MissingError", "RLLibMissingError",
       "CleanRLMissingError", "PettingZooMissingError", "VelmoranVersionError", "VelmoranVersionMissingErorr",
       "GymnasiumVersionError", "SB3VersionError", "RLLibVersionError", "RLLibraryMissingError",
       "GymnasiumPatchError", "StableBaselines3PatchError", "RayRLlibPatchError"]],
    ("VelmoranNetworkError", "VelmoranError"),
    *[(n, "VelmoranNetworkError") for n in
      ["ServerUnreachableError", "GlobalRedirectionError", "SimulatorSessionOpenError", "TrainerSessionOpenError",
       "ServerReachFailedError", "ServerListenFailedError", "SessionConnectionLostError",
       "RelayConnectionLostError", "RelayReconnectionFailError", "RemoteRelayTimeoutError",
       "WorkerRelayTimeoutError", "EnvRunnerRelayTimeoutError"]],
    ("VelmoranRuntimeError", "VelmoranError"),
    *[(n, "VelmoranRuntimeError") for n in
      ["SimulatorStartupError", "SimulatorCrashedError", "SimulatorSessionCrashedError", "TrainerStartupError",
       "TrainerCrashedError", "TrainerSessionCrashedError", "WorkerStartupError", "GymWorkerStartupError",
       "RayWorkerStartupError", "EnvRunnerStartupError", "WorkerCrashedError", "GymWorkerCrashedError",
       "RayWorkerCrashedError", "PettingZooWorkerCrashedError", "PettingZooWorkerStartupError",
       "EnvRunnerCrashedError", "EnvRunnerEnvCreationError", "EnvMakeError", "EnvStepError", "EnvResetError",
       "EnvCloseError", "EnvObservationSpaceError", "EnvActionSpaceError", "ShutdownSetupError",
       "ShutdownCrashedError"]],
    ("VelmoranQuotaError", "VelmoranError"),
    *[(n, "VelmoranQuotaError") for n in
      ["SimulatorLimitExceededError", "WorkerLimitExceededError", "EnvRunnerLimitExceededError"]],
    ("VelmoranUnknownError", "VelmoranError"),
]
FAMILIES = {"VelmoranAuthError": 5, "VelmoranConfigError": 6, "VelmoranDepencyError": 15,
            "VelmoranNetworkError": 12, "VelmoranRuntimeError": 25, "VelmoranQuotaError": 3}


def _family_order(family):
    return [n for n, b in TREE if b == family] + [family]


# The lookup order of the own entries: leaves before their family, PettingZooWorkerStartupError
# among the start-up errors.
_runtime = _family_order("VelmoranRuntimeError")
_runtime.remove("PettingZooWorkerStartupError")
_runtime.insert(_runtime.index("EnvRunnerStartupError"), "PettingZooWorkerStartupError")
OWN_ORDER = (_family_order("VelmoranAuthError") + _family_order("VelmoranConfigError")
             + _family_order("VelmoranDepencyError") + _family_order("VelmoranNetworkError")
             + _runtime + _family_order("VelmoranQuotaError") + ["VelmoranUnknownError"])


def _ray_importable():
    try:
        import ray.exceptions  # noqa: F401
    except Exception:
        return False
    return True


# --- the class tree ----------------------------------------------------------------------

def test_tree_has_exactly_the_named_classes_with_their_bases():
    classes = {n: v for n, v in vars(et).items() if isinstance(v, type) and issubclass(v, et.VelmoranError)}
    assert sorted(classes) == sorted(n for n, _ in TREE)
    for name, base in TREE:
        cls = getattr(et, name)
        assert cls.__bases__ == ((getattr(et, base),) if base else (Exception,))
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, et.__name__)
        assert type(cls) is type
        assert cls.__doc__ is None and set(cls.__dict__) <= {"__module__", "__doc__", "__weakref__"}


def test_definition_order_follows_the_tree():
    names = [n for n, v in vars(et).items() if isinstance(v, type) and issubclass(v, et.VelmoranError)]
    assert names == [n for n, _ in TREE]
    assert list(vars(et)).index("RemoteException") < list(vars(et)).index("VelmoranError")


@pytest.mark.parametrize("family,count", FAMILIES.items())
def test_each_leaf_belongs_to_exactly_its_family(family, count):
    leaves = [getattr(et, n) for n, b in TREE if b == family]
    assert len(leaves) == count
    for leaf in leaves:
        assert leaf.__mro__[:4] == (leaf, getattr(et, family), et.VelmoranError, Exception)
        others = [getattr(et, f) for f in FAMILIES if f != family] + [et.VelmoranUnknownError]
        assert not any(issubclass(leaf, o) for o in others)


def test_unknown_error_is_a_direct_child_of_the_root_only():
    assert et.VelmoranUnknownError.__bases__ == (et.VelmoranError,)
    assert not any(issubclass(et.VelmoranUnknownError, getattr(et, f)) for f in FAMILIES)


@pytest.mark.parametrize("name", [n for n, _ in TREE])
def test_instances_behave_like_the_builtin_base(name):
    cls = getattr(et, name)
    e = cls("some text")
    assert (str(e), e.args) == ("some text", ("some text",))
    assert str(cls()) == ""
    with pytest.raises(et.VelmoranError):
        raise e


@pytest.mark.parametrize("name", [n for n, _ in TREE])
def test_package_errors_pickle_by_reference(name):
    import pickle

    e = pickle.loads(pickle.dumps(getattr(et, name)("text")))
    assert type(e) is getattr(et, name) and e.args == ("text",) and str(e) == "text"


def test_a_remote_exception_survives_pickling_whole():
    # An error raised in a Ray worker reaches the driver pickled.
    import pickle

    original = et.RemoteException(title="T", detail="D", help_text="H (cause)", message="H (cause)", extra={"k": 1})
    original.reportable = False
    back = pickle.loads(pickle.dumps(original))
    assert type(back) is et.RemoteException
    assert (back.title, back.detail, back.help_text, back.message, back.extra, back.reportable) == (
        "T", "D", "H (cause)", "H (cause)", {"k": 1}, False)
    assert str(back) == "H (cause)" and back.args == original.args


# --- RemoteException ---------------------------------------------------------------------

def test_remote_exception_stands_beside_the_tree():
    assert et.RemoteException.__bases__ == (Exception,) == et.VelmoranError.__bases__
    assert not issubclass(et.RemoteException, et.VelmoranError)
    assert not any(issubclass(getattr(et, n), et.RemoteException) for n, _ in TREE)
    funcs = {k for k, v in vars(et.RemoteException).items() if callable(v)}
    assert funcs == {"__init__", "__str__", "__reduce__"}
    with pytest.raises(et.RemoteException):
        try:
            raise et.RemoteException(title="t", detail="d", help_text="h", message="m")
        except et.VelmoranError:  # must not catch it
            pytest.fail("VelmoranError caught a RemoteException")
    with pytest.raises(et.EnvStepError):
        try:
            raise et.EnvStepError("x")
        except et.RemoteException:
            pytest.fail("RemoteException caught a package error")


def test_remote_exception_stores_values_and_its_text_is_the_message():
    a = et.RemoteException(title="T", detail="D", help_text="H", message="M")
    assert (a.title, a.detail, a.help_text, a.message, a.extra, a.reportable) == ("T", "D", "H", "M", None, True)
    b = et.RemoteException(None, "", 3, [1], extra={"k": 1})
    assert (b.title, b.detail, b.help_text, b.message, b.extra) == (None, "", 3, [1], {"k": 1})
    # What an uncaught error's traceback shows is its message; without a text message, the one
    # fixed text, which `args` always holds.
    assert str(a) == "M" and str(b) and a.args == b.args == (str(b),)
    a.message = ""
    assert str(a) == str(b)


@pytest.mark.parametrize("args,kwargs", [
    ((), {"title": 1, "detail": 2, "help_text": 3, "message": 4, "colour": 5}),
    ((1, 2, 3, 4, 5, 6), {}),
    ((1,), {"title": 1, "detail": 2, "help_text": 3, "message": 4}),
    ((1, 2, 3), {}),
])
def test_remote_exception_rejects_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        et.RemoteException(*args, **kwargs)


# --- the exception table -----------------------------------------------------------------

def test_table_order_and_optional_entries():
    keys = list(et._EXCEPTION_MAP)
    assert [k.__name__ for k in keys[:73]] == OWN_ORDER
    optional = [gymnasium.error.Error]
    if _ray_importable():
        import ray
        optional.append(ray.exceptions.RayError)
    assert keys[73:] == optional + [et.VelmoranError]
    assert et._EXCEPTION_CLASSES == tuple(keys)
    assert et.gym is gymnasium


def test_descriptions_are_three_texts_and_help_texts_join_the_addresses():
    for desc in et._EXCEPTION_MAP.values():
        assert isinstance(desc, tuple) and len(desc) == 3 and all(isinstance(t, str) and t for t in desc)
    table = et._EXCEPTION_MAP
    assert table[et.NoApiKeyError][2].endswith(et._DASHBOARD_URL)
    assert table[et.UnsupportedPythonVersionError][2].endswith(et._REPOSITORY_URL)
    dep = table[et.VelmoranDepencyError][2]
    assert et._REPOSITORY_URL in dep and et._DASHBOARD_URL in dep
    assert dep.index(et._REPOSITORY_URL) < dep.index(et._DASHBOARD_URL)
    assert table[et.VelmoranUnknownError][2].endswith(et._REPOSITORY_URL)


class _OutsideStepError(et.EnvStepError):
    pass


class _Unprintable(Exception):
    def __str__(self):
        raise LookupError("no text")


def _around(text):
    """How determine_exception appends an exception's own text to a help text."""
    return " (" + text + ")"


@pytest.mark.parametrize("exc,entry,suffix", [
    (et.EnvStepError("bad action"), "EnvStepError", "bad action"),
    (et.EnvStepError(), "EnvStepError", None),
    (_OutsideStepError("x"), "EnvStepError", "x"),
    (et.VelmoranRuntimeError("r"), "VelmoranRuntimeError", "r"),
    (et.VelmoranError(), "VelmoranError", None),
    (et.VelmoranError("root"), "VelmoranError", "root"),
    (ValueError(), "VelmoranError", ""),
    (ValueError("v"), "VelmoranError", "v"),
    ("not an exception", "VelmoranError", "not an exception"),
    (gymnasium.error.NameNotFound("Foo-v0"), "gym", "Foo-v0"),
    (gymnasium.error.Error(), "gym", None),
    # A text a peer made: one line, nothing in it acts on a terminal.
    (et.EnvStepError("t\x1b]0;title\x07\x1b[2J\x9b31m\x7f"), "EnvStepError", "t\\x1b]0;title\\x07\\x1b[2J\\x9b31m\\x7f"),
    (ValueError("two\nlines\tand\r"), "VelmoranError", "two\\nlines\\tand\\r"),
    (ValueError("\udcff kept, ünïcode too"), "VelmoranError", "\\udcff kept, ünïcode too"),
])
def test_determine_exception(exc, entry, suffix):
    key = gymnasium.error.Error if entry == "gym" else getattr(et, entry)
    title, detail, help_text = et._EXCEPTION_MAP[key]
    got = et.determine_exception(exc)
    assert isinstance(got, tuple)
    assert got == (title, detail, help_text if suffix is None else help_text + _around(suffix))


def test_determine_exception_quotes_a_huge_text_bounded():
    _, _, help_text = et.determine_exception(et.EnvStepError("x" * 10_000_000))
    assert len(help_text) < 10_000 and help_text.endswith("... (10000000 bytes in all))")


def test_determine_exception_passes_a_text_failure_on():
    with pytest.raises(LookupError, match="no text"):
        et.determine_exception(_Unprintable())


def test_determine_exception_reads_the_table_at_every_call(monkeypatch):
    monkeypatch.setattr(et, "_EXCEPTION_MAP", {et.VelmoranError: ("A", "B", "C")})
    assert et.determine_exception(et.EnvStepError()) == ("A", "B", "C")


@pytest.mark.skipif(not _ray_importable(), reason="Ray is not installed here")
def test_ray_errors_get_the_ray_entry():
    import ray
    desc = et._EXCEPTION_MAP[ray.exceptions.RayError]
    assert et.determine_exception(ray.exceptions.RayError())[:2] == desc[:2]


# --- import-time guarded steps, each in a fresh interpreter ------------------------------

_STANDINS = {
    "absent": "sys.modules['gymnasium'] = None\nsys.modules['ray'] = None\n",
    "gym_without_error": "sys.modules['gymnasium'] = types.ModuleType('gymnasium')\nsys.modules['ray'] = None\n",
    "both": textwrap.dedent("""\
        ray = types.ModuleType('ray'); rex = types.ModuleType('ray.exceptions')
        class RayError(Exception): pass
        RayError.__module__ = 'ray.exceptions'
        rex.RayError = RayError; ray.exceptions = rex
        sys.modules['ray'] = ray; sys.modules['ray.exceptions'] = rex
        """),
    "ray_submodule_fails": textwrap.dedent("""\
        sys.modules['ray'] = types.ModuleType('ray'); sys.modules['ray.exceptions'] = None
        """),
}


def _import_with(standin, probe):
    code = "import sys, types\n" + _STANDINS[standin] + textwrap.dedent(f"""\
        from velmoran._internal import errtaxon as et
        keys = [k.__module__ + '.' + k.__qualname__ for k in et._EXCEPTION_MAP]
        print(repr({probe}))
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return eval(out.stdout.strip())


def test_without_framework_and_ray_the_table_has_74_entries():
    keys, has_gym, has_ray, loaded = _import_with(
        "absent", "(keys, hasattr(et, 'gym'), hasattr(et, 'ray'), sorted(m for m in sys.modules if m.startswith('velmoran.')))")
    assert len(keys) == 74 and keys[73].endswith(".VelmoranError")
    assert not has_gym and not has_ray
    assert loaded == ["velmoran._internal", "velmoran._internal.errtaxon"]  # nothing else of the package


def test_a_framework_without_the_class_leaves_no_entry_but_stays_bound():
    n, gym_name = _import_with("gym_without_error", "(len(keys), et.gym.__name__)")
    assert (n, gym_name) == (74, "gymnasium")


def test_with_framework_and_ray_the_table_has_76_entries():
    keys = _import_with("both", "keys")
    assert len(keys) == 76
    assert keys[73] == "gymnasium.error.Error"
    assert keys[74] == "ray.exceptions.RayError"
    assert keys[75].endswith(".VelmoranError")


def test_a_failing_ray_submodule_leaves_ray_bound_without_entry():
    n, ray_name = _import_with("ray_submodule_fails", "(len(keys), et.ray.__name__)")
    assert (n, ray_name) == (75, "ray")


def test_an_interrupt_in_a_guarded_step_fails_the_import():
    code = textwrap.dedent("""\
        import sys, types, importlib.abc, importlib.machinery
        class Interrupting(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == 'ray':
                    raise KeyboardInterrupt('stop')
                return None
        sys.meta_path.insert(0, Interrupting())
        try:
            import velmoran._internal.errtaxon
        except BaseException as e:
            # The extension loader reports a failed load as an ImportError caused by the interrupt.
            print(type(e).__name__ if isinstance(e, KeyboardInterrupt) else type(e.__cause__).__name__)
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "KeyboardInterrupt", out.stderr
