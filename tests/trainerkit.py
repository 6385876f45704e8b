"""A trainer and its environment worker as the trainer side holds them: one control connection
that asks for a session, and one relay connection in the worker role that assigns itself to
the session's runners. The tests act as a trainer through `Worker`. Run as a script it is a
trainer process built from the package's own trainer side (the node, `Trainer` and an
`EnvWorker`): it opens a session, makes an environment on runner 0, says READY and waits until
it is killed.
"""

import asyncio
import os
import threading

from velmoran._internal.ctrlsock import RemoteControl
from velmoran._internal.linkretry import Communicator
from velmoran._internal.relaysock import RemoteRelay

DEADLINE = 30.0


class Worker:
    """A trainer with one session and the relay link of its worker."""

    def __init__(self, svc, runners, url=None, api_key=None):
        self.url, self.api_key = url or svc.url, api_key or svc.api_key
        self.runners = runners

    async def __aenter__(self):
        self.control = RemoteControl(self.api_key)
        await self.control.dial(self.url, "trainer")
        await self.control.promote("trainer", payload={"trainer_id": None}, required_keys=["trainer_id"])
        trainer_id = self.control.role_keys["trainer_id"]
        await self.control.send_control("session_request", payload={"trainer_id": trainer_id},
                                        data={"num_env_runners": self.runners, "framework": "gym"})
        _, data = await self.control.receive_control(expect="session", timeout=DEADLINE)
        self.session_id = data["session_id"]

        async def open_relay():
            relay = RemoteRelay(self.api_key)
            await relay.dial(self.url, "worker")
            for runner in range(self.runners):
                await relay.promote("assign", payload={"session_id": self.session_id, "runner_id": runner},
                                    required_keys=["assigned"])
            return relay

        self.link = Communicator(name="worker", opener=open_relay)
        await self.link.open()
        return self

    async def ask(self, runner, op, **fields):
        return await asyncio.wait_for(self.link.send_and_receive({"op": op, "runner_id": runner, **fields}), DEADLINE)

    async def tell(self, runner, op, **fields):
        await self.link.send({"op": op, "runner_id": runner, **fields})

    async def __aexit__(self, *exc):
        await self.link.close()
        await self.control.close()


def _serve_until_killed():
    from velmoran._internal.learner.trainsession import Trainer
    from velmoran._internal.learner.workerlink import EnvWorker
    from velmoran._internal.nodecore import RemoteNode

    url, key = os.environ["VELMORAN_URL"], os.environ["TEST_API_KEY"]
    RemoteNode.instance(key, role="trainer", version="0.0.0")
    session_id, _, _ = Trainer.instance(key).open_session({"trainer_id": "kit"}, 1, 1, "gym")
    worker = EnvWorker("ray", url, key, session_id, 0)  # "ray": blocking calls on a loop of its own
    worker.register_runner(0)
    made = worker.send_and_receive_from_ray({"op": "make", "runner_id": 0, "env_id": {"0": "CartPole-v1"}})
    assert "0" in made, made
    print(f"READY {session_id}", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    _serve_until_killed()
