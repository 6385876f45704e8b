"""EnvRunner: request handlers, the request loop and the runner's lifecycle.

The loop is driven here through `ScriptedLink`, a stand-in for the runner's communicator that
hands out scripted requests and packs every reply with the real codec; the same runner served
through the local service is tested in test_simsession.py.
"""

import asyncio

import gymnasium as gym
import numpy as np
import pytest

from envkit import SCRIPTED_ID
from velmoran._internal import wirepack
from velmoran._internal.environment import simrunner
from velmoran._internal.environment.simrunner import EnvRunner
from velmoran._internal.errtaxon import RemoteException
from velmoran._internal.linkretry import Communicator, ConnectionPolicy

PLAIN = (dict, list, tuple, int, float, bool, str, type(None))


def assert_plain(value):
    """Only the interpreter's own containers, numbers, booleans and texts, and arrays of numbers
    and booleans (the codec carries them with dtype and shape): no NumPy scalars, no other arrays."""
    if isinstance(value, np.ndarray):
        assert value.dtype.kind in "biufc", value.dtype
        return
    assert type(value) in PLAIN, type(value)
    if isinstance(value, dict):
        for k, v in value.items():
            assert_plain(k)
            assert_plain(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            assert_plain(v)


def lists(value):
    """A reply with its arrays as nested lists, to compare with what local gymnasium gives."""
    return wirepack.convert_ndarrays_to_nested_lists(value)


class ScriptedLink:
    """The runner's communicator, scripted: `receive` hands out the inbox, then waits."""

    def __init__(self, inbox=()):
        self.inbox = list(inbox)
        self.sent = []
        self.reports = []
        self.closed = 0
        self.close_delay = 0.0

    async def receive(self):
        if not self.inbox:
            await asyncio.Event().wait()
        item = self.inbox.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item

    async def send(self, msg):
        text = wirepack.pack_request(msg)  # the real codec refuses what it cannot pack
        self.sent.append(wirepack.unpack_response(text))

    async def report(self, kind, category, *, message=None, extra=None):
        self.reports.append((kind, category, message))

    async def close(self):
        await asyncio.sleep(self.close_delay)
        self.closed += 1


def make_runner(inbox=()):
    runner = EnvRunner("ws://127.0.0.1:9", "key", "simulator-1", "session-1", 0)
    runner.runner_id = "7"
    runner.communicator = ScriptedLink(inbox)
    return runner


def serve(inbox):
    """Runs the loop over `inbox` (which should end it) and returns the runner."""
    runner = make_runner(inbox)
    asyncio.run(asyncio.wait_for(runner.communicate(), 30))
    return runner


def req(op, **fields):
    return {"op": op, "kind": "message", "runner_id": "7", **fields}


# --- construction and module ----------------------------------------------------------------


def test_construction_opens_nothing_and_picks_the_policy():
    runner = EnvRunner("ws://127.0.0.1:9", "key", "simulator-1", "session-1", 0)
    assert runner.runner_id is None and runner.registration_id is None
    assert runner.communicator.policy is simrunner.DEFAULT_RETRY
    assert dict(runner.envs.environments) == {} and runner._closed is False
    policy = ConnectionPolicy(max_attempts=1)
    assert EnvRunner("ws://x", "k", "s", "t", 1, retry=policy).communicator.policy is policy
    assert asyncio.iscoroutinefunction(EnvRunner.communicate)
    assert asyncio.iscoroutinefunction(simrunner.create_runner)


def test_import_quiets_gymnasium_deprecations():
    assert gym.logger.deprecation("ignored", stacklevel=2) is None
    assert callable(gym.logger._velmoran_deprecation)


# --- handlers --------------------------------------------------------------------------------


def test_replies_match_local_gymnasium_and_are_plain_values():
    runner = make_runner()
    made = runner.make({"0": "CartPole-v1", "1": "Pendulum-v1"}, runner_id="7")
    assert made["1"]["action_space"] == wirepack.space_to_dict(gym.make("Pendulum-v1").action_space)
    refs = {"0": gym.make("CartPole-v1"), "1": gym.make("Pendulum-v1")}
    reset = runner.reset({"0": 5, "1": 6}, None)
    assert_plain(reset)
    assert lists(reset["0"]["obs"]) == refs["0"].reset(seed=5)[0].tolist()
    assert lists(reset["1"]["obs"]) == refs["1"].reset(seed=6)[0].tolist()
    for i in range(5):
        action = [float(np.float32(0.3 * i - 0.6))]  # a float32 policy output, as the wire carries it
        out = runner.step({"0": i % 2, "1": action})
        assert_plain(out)
        for key, act in (("0", i % 2), ("1", np.array(action, np.float32))):
            obs, rew, term, trunc, info = refs[key].step(act)
            assert out[key]["obs"].dtype == obs.dtype  # the environment's own array, dtype kept
            assert lists(out[key]) == {"obs": obs.tolist(), "reward": float(rew), "terminated": bool(term),
                                "truncated": bool(trunc), "info": info}


def test_numpy_scalars_and_booleans_become_plain(scripted):
    runner = make_runner()
    runner.make({"0": SCRIPTED_ID})
    runner.reset({"0": 1})
    out = runner.step({"0": 3})["0"]
    assert_plain(out)
    assert lists(out) == {"obs": [1.0, 1.0], "reward": 1.5, "terminated": True, "truncated": True, "info": {"t": 1}}


def test_multi_agent_actions_take_each_agents_element_type():
    pytest.importorskip("ray.rllib", reason="Ray RLlib is not installed")
    runner = make_runner()
    runner.make({"m": "Pendulum-v1"}, framework="ray", make_kwargs={"m": {"num_agents": 2}})
    runner.reset({"m": 3})
    local = gym.make("Pendulum-v1")
    local.reset(seed=3)
    out = runner.step({"m": {"1": [float(np.float32(0.7))]}})["m"]
    obs, rew, term, trunc, _ = local.step(np.array([0.7], np.float32))
    assert lists(out["obs"]) == {"1": obs.tolist()} and out["reward"] == {"1": float(rew)}
    assert out["terminated"] == {"1": False, "__all__": False}
    assert_plain(out)


def test_space_replies():
    runner = make_runner()
    runner.make_vec({"v": "CartPole-v1"}, {"v": 3})
    ref = gym.make_vec("CartPole-v1", 3)
    assert runner.observation_space() == wirepack.space_to_dict({"v": ref.observation_space})
    assert runner.action_space() == wirepack.space_to_dict({"v": ref.action_space})


@pytest.mark.parametrize("env_ids, left", [("1", ["0", "2"]), (["1", "9"], ["0", "2"]), (("0", "2"), ["1"])])
def test_close_named_keys(scripted, env_ids, left):
    runner = make_runner()
    runner.make({k: SCRIPTED_ID for k in "012"})
    reply = runner.close(env_ids)
    assert reply["status"] == "closed"
    assert str(list([env_ids] if isinstance(env_ids, str) else env_ids)) in reply["message"]
    assert list(runner.envs.environments) == left


def test_close_all_and_clear_leave_a_new_usable_group(scripted):
    runner = make_runner()
    runner.make({"0": SCRIPTED_ID})
    group = runner.envs
    assert runner.close(None)["status"] == "closed" and runner.envs is not group
    runner.make({"0": SCRIPTED_ID})
    group = runner.envs
    assert runner.clear()["status"] == "cleared" and runner.envs is not group
    assert [e for e in scripted.log if e[0] == "close"] == [("close", 0), ("close", 1)]
    runner.make({"1": SCRIPTED_ID})
    assert list(runner.envs.environments) == ["1"]


def test_handlers_raise_converted_errors_for_requests_they_cannot_take_apart():
    runner = make_runner()
    with pytest.raises(RemoteException):
        runner.make("NoSuchEnv-v0")  # not a map from environment key to id
    with pytest.raises(RemoteException):
        runner.step([0])


def test_one_failing_environment_fails_only_its_own_entry(scripted):
    runner = make_runner()
    made = runner.make({"0": SCRIPTED_ID, "1": "NoSuchEnv-v0", "2": SCRIPTED_ID})
    assert "NameNotFound" in made["1"]["error"]["cause"] and made["1"]["error"]["title"] == "Environment creation failed"
    assert set(made["0"]) == set(made["2"]) == {"observation_space", "action_space", "metadata"}
    assert list(runner.envs.environments) == ["0", "2"]  # what was made is answered as made
    runner.reset({"0": 1, "2": 2})
    out = runner.step({"0": 0, "1": 0, "2": 9})
    assert lists(out["0"]["obs"]) == [1.0, 1.0]  # stepped, and its result kept
    assert "KeyError" in out["1"]["error"]["cause"] and "scripted step failure" in out["2"]["error"]["cause"]
    assert out["2"]["error"]["title"] == "Environment step failed"
    assert [e for e in scripted.log if e[0] == "step"] == [("step", 0, 0)]


# --- the request loop --------------------------------------------------------------------------


def test_loop_serves_every_kind_and_ends_on_end(scripted):
    runner = serve([
        req("make", env_id={"0": "CartPole-v1", "1": SCRIPTED_ID}),
        req("make_vec", env_id={"v": "CartPole-v1"}, num_envs={"v": 2}),
        req("reset", seed={"0": 3, "1": None, "v": 4}),
        req("step", actions={"0": 1, "1": 0, "v": [0, 1]}),
        req("observation_space"),
        req("action_space"),
        req("close", env_ids="1"),
        req("clear"),
        req("end"),
    ])
    link = runner.communicator
    assert [m["kind"] for m in link.sent] == ["make", "make_vec", "reset", "step", "observation_space",
                                              "action_space", "close", "clear"]
    assert all(m["runner_id"] == "7" for m in link.sent)
    assert list(link.sent[2])[:3] == ["0", "1", "v"]
    step = link.sent[3]
    assert set(step["0"]) == {"obs", "reward", "terminated", "truncated", "info"}
    assert link.closed >= 1 and runner._closed
    assert runner.envs.environments == {}


@pytest.mark.parametrize(
    "bad, where, cause",
    [
        (req("make", env_id={"1": "NoSuchEnv-v0"}), "1", "NameNotFound"),
        (req("make", env_id={"1": "CartPole-v1"}, framework="tensorflow"), "1", "InvalidFrameworkError"),
        (req("make"), None, "KeyError"),                      # no env_id
        (req("step", actions={"nope": 0}), "nope", "KeyError"),
        (req("step"), None, "TypeError"),                     # no actions
        (req("reset", seed={"0": "not a seed"}), "0", "Error"),
    ],
)
def test_a_failing_request_gets_an_error_reply_and_the_runner_goes_on(bad, where, cause):
    """A failure of one environment is its entry's; one of the whole request is the reply's."""
    op = bad["op"]
    runner = serve([req("make", env_id={"0": "CartPole-v1"}), dict(bad), req("reset", seed={"0": 1}), req("end")])
    sent = runner.communicator.sent
    assert [m["kind"] for m in sent] == ["make", op, "reset"]
    error = sent[1]["error"] if where is None else sent[1][where]["error"]
    assert cause in error["cause"] and error["title"] and error["message"]
    assert sent[1]["runner_id"] == "7"
    assert lists(sent[2]["0"]["obs"]) == gym.make("CartPole-v1").reset(seed=1)[0].tolist()


def test_an_environment_that_raises_gets_an_error_reply(scripted):
    runner = serve([req("make", env_id={"0": SCRIPTED_ID}), req("reset", seed={"0": 0}),
                    req("step", actions={"0": 9}), req("step", actions={"0": 0}), req("end")])
    sent = runner.communicator.sent
    assert "scripted step failure" in sent[2]["0"]["error"]["cause"]
    assert sent[3]["kind"] == "step" and lists(sent[3]["0"]["obs"]) == [1.0, 1.0]


def test_a_result_the_codec_cannot_pack_gets_an_error_reply(scripted, monkeypatch):
    runner = make_runner([req("make", env_id={"0": SCRIPTED_ID}), req("reset", seed={"0": 0}),
                          req("observation_space"), req("end")])
    monkeypatch.setattr(scripted, "reset", lambda self, seed=None, options=None: (np.zeros(2, np.float32), {"o": object()}))
    asyncio.run(asyncio.wait_for(runner.communicate(), 30))
    sent = runner.communicator.sent
    assert [m["kind"] for m in sent] == ["make", "reset", "observation_space"]
    assert "TypeError" in sent[1]["error"]["cause"]


@pytest.mark.parametrize("odd", [{"kind": "message", "runner_id": "7"}, {"code": 4100, "notice": "undeliverable"}, [1, 2]])
def test_messages_without_a_kind_are_reported_and_skipped(odd):
    runner = serve([odd, req("observation_space"), req("end")])
    link = runner.communicator
    assert [m["kind"] for m in link.sent] == ["observation_space"]
    assert len(link.reports) == 1 and link.reports[0][1] in ("missing_request_kind",)


class ScriptedTransport:
    """A relay connection, scripted: what the runner's real communicator reads and writes."""

    def __init__(self, inbox):
        self.inbox, self.sent, self.closed = list(inbox), [], False

    async def receive(self):
        if not self.inbox:
            await asyncio.Event().wait()
        return self.inbox.pop(0)

    async def send(self, msg):
        self.sent.append(wirepack.unpack_response(wirepack.pack_request(msg)))

    async def close(self):
        self.closed = True


def serve_through_communicator(inbox):
    """The request loop over its real communicator (exchange ids and all) on a scripted link;
    returns what was sent and the categories of the reports made."""
    transport, reports = ScriptedTransport(inbox), []

    async def opener():
        return transport

    async def scenario():
        runner = make_runner()
        runner.communicator = Communicator(name="register", opener=opener, policy=ConnectionPolicy(max_attempts=1))

        async def report(kind, category, message="", *, extra=None):
            reports.append((category, message))

        runner.communicator.report = report
        await asyncio.wait_for(runner.communicate(), 30)

    asyncio.run(scenario())
    return transport.sent, reports


def outcome(reply):
    """The kind of a reply, or the cause of its whole-request error or of an environment's."""
    if "error" in reply:
        return "error: " + reply["error"]["cause"].split(":")[0]
    failed = [v["error"] for v in reply.values() if isinstance(v, dict) and "error" in v]
    return "entry error: " + failed[0]["cause"].split(":")[0] if failed else reply["kind"]


@pytest.mark.parametrize("hostile, replied, reported", [
    # Fields of the wrong type: the request is dropped with a report or answered with an error.
    (req("observation_space", xid=np.arange(3)), [], ["malformed_message"]),
    (req("observation_space", xid=[1, 2]), [], ["malformed_message"]),
    (req("observation_space", xid={"a": 1}), [], ["malformed_message"]),
    ({"op": np.arange(3), "kind": "message"}, [], ["malformed_request"]),
    ({"op": 7, "kind": "message"}, [], ["malformed_request"]),
    (req("make", env_id={"1": np.arange(2)}), ["entry error: EnvRunnerEnvCreationError"], []),
    (req("make", env_id=np.arange(2)), ["error: TypeError"], []),
    (req("step", actions=np.arange(2)), ["error: TypeError"], []),
    (req("reset", seed={"0": np.arange(2)}), ["entry error: Error"], []),  # gymnasium refuses the seed
    (req("close", env_ids={"a": np.arange(2)}), ["close"], []),
    # An environment error whose text cannot be made: the reply names its type.
    (req("step", actions={"0": 8}), ["entry error: Unprintable"], []),
], ids=["xid-array", "xid-list", "xid-map", "op-array", "op-number", "env-id-array", "env-id-map-array",
        "actions-array", "seed-array", "env-ids-map", "unprintable-error"])
def test_a_hostile_message_never_ends_the_runner(scripted, hostile, replied, reported):
    sent, reports = serve_through_communicator([
        req("make", env_id={"0": SCRIPTED_ID}, xid="w-1"), req("reset", seed={"0": 1}, xid="w-2"),
        dict(hostile), req("observation_space", xid="w-3"), req("end", xid="w-4"),
    ])
    answered = [outcome(m) for m in sent]
    assert answered == ["make", "reset", *replied, "observation_space"]
    assert sent[-1]["xid"] == "w-3" and sent[-1]["runner_id"] == "7"
    assert [category for category, _ in reports] == reported


def test_reports_quote_a_huge_message_as_a_short_excerpt():
    huge = {"kind": "message", "note": "x" * (17 << 20), "more": list(range(100000))}
    runner = serve([huge, {"op": "y" * (1 << 20), "kind": "message"}, req("end")])
    reports = runner.communicator.reports
    assert [r[1] for r in reports] == ["missing_request_kind", "unknown_request"]
    assert all(len(message) < 4096 for _, _, message in reports)


def test_an_unknown_kind_ends_the_runner_with_one_report_and_no_reply():
    runner = serve([req("dance"), req("observation_space")])
    link = runner.communicator
    assert link.sent == [] and len(link.reports) == 1
    assert "dance" in link.reports[0][2] and link.closed == 1 and runner._closed


def test_the_workers_farewell_ends_the_runner_quietly(scripted):
    runner = serve([req("make", env_id={"0": SCRIPTED_ID}), req("farewell"), req("observation_space")])
    link = runner.communicator
    assert [m["kind"] for m in link.sent] == ["make"] and link.reports == []
    assert link.closed >= 1 and runner._closed and scripted.log[-1] == ("close", 0)


def test_a_connection_failure_ends_the_loop_with_a_converted_error():
    runner = make_runner([ConnectionError("relay gone")])
    with pytest.raises(RemoteException):
        asyncio.run(runner.communicate())
    assert runner.communicator.closed == 1


def test_progress_lines_thin_out(capsys):
    runner = make_runner([req("observation_space") for _ in range(20)] + [req("end")])
    runner.log_growth, runner.log_cap = 2, 16
    asyncio.run(runner.communicate())
    lines = [l for l in capsys.readouterr().out.splitlines() if "runner message" in l]
    assert [l.split("message ")[1].split(" ")[0] for l in lines] == ["1", "2", "4", "8", "16"]
    assert ["not shown" in l for l in lines] == [False, False, False, True, True]
    assert runner.msg_count == 16


def test_cancellation_still_shuts_down():
    runner = make_runner()

    async def scenario():
        task = asyncio.ensure_future(runner.communicate())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())
    assert runner.communicator.closed == 1 and runner._closed


# --- shutdown ---------------------------------------------------------------------------------


def test_shutdown_runs_once_and_bounds_the_close(scripted):
    runner = make_runner()
    runner.make({"0": SCRIPTED_ID})
    runner.communicator.close_delay = 5
    asyncio.run(runner.shutdown(timeout=0.05))
    assert runner._closed and runner.envs.environments == {}
    assert [e for e in scripted.log if e[0] == "close"] == [("close", 0)]
    runner.communicator.close_delay = 0
    asyncio.run(runner.shutdown())
    assert runner.communicator.closed == 0  # the second shutdown did nothing


def test_a_failing_environment_close_still_closes_the_connection(scripted):
    runner = make_runner()
    runner.make({"0": SCRIPTED_ID, "1": SCRIPTED_ID})
    runner.envs.environments["0"].unwrapped.fail_close = True
    with pytest.raises(RemoteException):
        asyncio.run(runner.shutdown())
    assert runner.communicator.closed == 1
    assert [e for e in scripted.log if e[0] == "close"] == [("close", 0), ("close", 1)]


def test_end_with_a_failing_close_reports_and_closes(scripted):
    scripted.fail_close = True
    runner = serve([req("make", env_id={"0": SCRIPTED_ID, "1": SCRIPTED_ID}), req("end")])
    link = runner.communicator
    assert [r[1] for r in link.reports] == ["environment_close_failed"]
    assert "scripted close failure" in link.reports[0][2]
    assert link.closed >= 1 and [e for e in scripted.log if e[0] == "close"] == [("close", 0), ("close", 1)]


def test_async_context_manager(scripted):
    runner = make_runner()

    async def scenario():
        async with runner as r:
            assert r is runner
            raise KeyError("inside")

    with pytest.raises(KeyError):
        asyncio.run(scenario())
    assert runner._closed and runner.communicator.closed == 1
