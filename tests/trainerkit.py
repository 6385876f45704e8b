"""A trainer and its environment worker as the trainer side holds them: one control connection
that asks for a session, and one relay connection in the worker role that assigns itself to
the session's runners. The tests act as a trainer through `Worker`; run as a script it is a
trainer process that opens a session, makes an environment on runner 0, says READY and waits
until it is killed.
"""

import asyncio
import os
import sys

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


async def _serve_until_killed():
    async with Worker(None, 1, url=os.environ["VELMORAN_URL"], api_key=os.environ["TEST_API_KEY"]) as w:
        made = await w.ask(0, "make", env_id={"0": "CartPole-v1"})
        assert "0" in made, made
        print(f"READY {w.session_id}", flush=True)
        await asyncio.Event().wait()


if __name__ == "__main__":
    sys.exit(asyncio.run(_serve_until_killed()))
