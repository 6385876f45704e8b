"""python -m localservice --host 127.0.0.1 --port N --api-key K [options]"""

from __future__ import annotations

import argparse
import asyncio
import ipaddress
import logging
import os
import signal
import sys

from . import loops
from .service import Service, ServiceConfig

KEYS_ENV = "VELMORAN_SERVICE_API_KEYS"


def parse_args(argv=None):
    ap = argparse.ArgumentParser(
        prog="python -m localservice",
        description="Stand-in for the velmoran service: greeting, registration, sessions and the relay.",
    )
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=8765, help="port to listen on; 0 picks a free one (default 8765)")
    ap.add_argument("--api-key", action="append", default=[], metavar="KEY",
                    help="an accepted API key; repeat for more accounts")
    ap.add_argument("--api-key-file", metavar="PATH",
                    help=f"file with one accepted key per line (keeps keys out of the process list; "
                         f"so does the {KEYS_ENV} variable, keys separated by commas)")
    ap.add_argument("--max-workers", type=int, default=16, help="workers a trainer may use (default 16)")
    ap.add_argument("--max-env-runners", type=int, default=16, help="runners per session (default 16)")
    ap.add_argument("--trainer-limit", type=int, default=8, help="open sessions per trainer (default 8)")
    ap.add_argument("--simulator-limit", type=int, default=16, help="runners per simulator (default 16)")
    ap.add_argument("--heartbeat-interval", type=float, default=30.0, help="seconds; 0 sends none (default 30)")
    ap.add_argument("--credits", type=float, default=1_000_000.0, help="runner-seconds per account")
    ap.add_argument("--greeting", choices=["accept", "deny", "redirect"], default="accept",
                    help="verdict for every greeting (default accept)")
    ap.add_argument("--redirect-to", metavar="URL", help="endpoint named by redirects (default <url>/redirected)")
    ap.add_argument("--deny-reason", default="this account may not connect now", help="reason named by denials")
    ap.add_argument("--session-wait", type=float, default=60.0,
                    help="seconds a session request waits for simulator room (default 60)")
    ap.add_argument("--worker-grace", type=float, default=60.0,
                    help="seconds a runner waits for its worker to come back before the service tells it "
                         "that the worker is gone (default 60)")
    ap.add_argument("--runner-grace", type=float, default=10.0,
                    help="seconds a worker's requests wait for a runner whose connection is gone before the "
                         "service tells the worker that the runner is gone (default 10)")
    ap.add_argument("--max-unfinished-mb", type=int, default=1024,
                    help="MiB of relay messages held for all connections together (unfinished ones, and whole "
                         "ones waiting for a peer that is not connected); a connection whose frame or message "
                         "would pass it is closed (default 1024)")
    ap.add_argument("--verbose", action="store_true", help="log every connection and message kind")
    return ap.parse_args(argv)


def collect_keys(args) -> list:
    keys = list(args.api_key)
    if args.api_key_file:
        with open(args.api_key_file, encoding="utf-8") as fh:
            keys += [line.strip() for line in fh if line.strip()]
    keys += [k.strip() for k in os.environ.get(KEYS_ENV, "").split(",") if k.strip()]
    return keys


async def serve_forever(args, keys):
    service = Service(ServiceConfig(
        api_keys=keys, max_workers=args.max_workers, max_env_runners=args.max_env_runners,
        trainer_limit=args.trainer_limit, simulator_limit=args.simulator_limit,
        heartbeat_interval=args.heartbeat_interval, credits=args.credits, greeting=args.greeting,
        redirect_to=args.redirect_to, deny_reason=args.deny_reason, session_wait=args.session_wait,
        worker_grace=args.worker_grace, runner_grace=args.runner_grace,
        max_unfinished_bytes=args.max_unfinished_mb * 1024 * 1024,
    ))
    port = await service.start(args.host, args.port)
    print(f"localservice listening on ws://{args.host}:{port} with {len(keys)} key(s)", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await service.stop()


def main(argv=None):
    args = parse_args(argv)
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    keys = collect_keys(args)
    if not keys:
        print("localservice: give at least one API key (--api-key, --api-key-file or "
              f"{KEYS_ENV})", file=sys.stderr)
        return 2
    try:
        loopback = args.host == "localhost" or ipaddress.ip_address(args.host).is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        print("localservice: warning: plain ws:// on a non-loopback address; clients refuse to send "
              "their key there, and anyone on the network could read it", file=sys.stderr)
    try:
        loops.run(serve_forever(args, keys))
    except OSError as exc:
        print(f"localservice: cannot listen on {args.host}:{args.port}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
