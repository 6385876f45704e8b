"""Relay frames on the service side: parse slice headers, collect whole messages, bound input."""

from __future__ import annotations

import logging
from dataclasses import dataclass, field

from . import protocol as p

log = logging.getLogger("localservice.relay")

MAX_BUFFERED = 256 * 1024 * 1024  # bytes of unfinished messages per connection
SLICE_SIZE = 262144  # characters of packed text in one slice, as the clients cut them
# Slices of one message: what every receiving client accepts (256 MiB of packed text); a larger
# total is dropped here, as a receiver would drop it.
MAX_SLICES = -(-MAX_BUFFERED // SLICE_SIZE)
MAX_PARTIAL = 64  # unfinished messages per connection
# Bytes of relay messages the service holds for all connections together: unfinished ones and
# whole ones kept for a runner or worker that is not connected.
MAX_BUFFERED_TOTAL = 1024 * 1024 * 1024


class OverBudget(Exception):
    """A connection's frame would take the messages the service holds past their common bound."""


class Budget:
    """The bytes of relay messages one service holds: unfinished messages of every connection and
    whole messages kept for peers that are not connected."""

    def __init__(self, limit: int = MAX_BUFFERED_TOTAL):
        self.limit = limit
        self.held = 0


@dataclass
class Message:
    """One whole relay message: its frames in order, ready to forward back to back."""

    frames: list
    ident: str | None  # None for a whole-message frame without header
    kind: str | None

    @property
    def size(self) -> int:
        return sum(len(f) for f in self.frames)

    def sent_by(self, ident: str) -> "Message":
        """The same message with `ident` in every slice header: a whole-message frame becomes one
        slice of the default kind, so that no message leaves without the sender's id."""
        if self.ident is None:
            frame = self.frames[0]
            if isinstance(frame, bytes):
                head = p.SEP_BIN.join((ident.encode(), b"0", b"1", p.DEFAULT_KIND.encode(), b""))
            else:
                head = p.SEP_TEXT.join((ident, "0", "1", p.DEFAULT_KIND, ""))
            return Message([head + frame], ident, p.DEFAULT_KIND)
        frames = []
        for frame in self.frames:
            if isinstance(frame, bytes):
                frames.append(ident.encode() + frame[frame.index(p.SEP_BIN):])
            else:
                frames.append(ident + frame[frame.index(p.SEP_TEXT):])
        return Message(frames, ident, self.kind)


@dataclass
class _Partial:
    total: int
    frames: dict = field(default_factory=dict)
    size: int = 0


class Assembler:
    """Collects the slice frames of one connection into whole messages.

    Untrusted input: a bad header is logged and the frame dropped; totals, the number of
    unfinished messages and their bytes are bounded, never a crash.
    """

    def __init__(self, peer: str, budget: Budget | None = None):
        self.peer = peer
        self.partial: dict[tuple, _Partial] = {}
        self.buffered = 0
        self.dropped = 0
        self.budget = budget if budget is not None else Budget()

    def feed(self, frame) -> Message | None:
        binary = isinstance(frame, (bytes, bytearray, memoryview))
        if binary:
            frame = bytes(frame)
        sep = p.SEP_BIN if binary else p.SEP_TEXT
        parts = frame.split(sep, p.SPLIT_LIMIT)
        if len(parts) != 5:
            return Message([frame], None, None)
        ident, index, total, kind, _piece = parts
        try:
            if binary:
                ident, kind = ident.decode("utf-8"), kind.decode("utf-8")
            index_n, total_n = int(index), int(total)
        except (ValueError, UnicodeDecodeError):
            return self._drop("slice header is not readable")
        if not 1 <= total_n <= MAX_SLICES or not 0 <= index_n < total_n:
            return self._drop(f"slice {index_n} of {total_n} is out of bounds")
        if total_n == 1:
            return Message([frame], ident, kind)
        key = (kind, ident)
        part = self.partial.get(key)
        if part is None or part.total != total_n:
            if part is not None:
                self._forget(key)
            if len(self.partial) >= MAX_PARTIAL:
                oldest = next(iter(self.partial))
                self._forget(oldest)
                self._drop("too many unfinished messages; the oldest was dropped")
            part = self.partial[key] = _Partial(total_n)
        old = part.frames.get(index_n)
        grows = len(frame) - (len(old) if old is not None else 0)
        if self.budget.held + grows > self.budget.limit:
            # Every connection together: the sender is closed (the caller's part), its
            # unfinished messages freed, so that one peer cannot take the others' memory.
            self.release()
            raise OverBudget(f"relay messages held for all connections would pass {self.budget.limit} bytes "
                             "(--max-unfinished-mb)")
        part.frames[index_n] = frame
        part.size += grows
        self.buffered += grows
        self.budget.held += grows
        if self.buffered > MAX_BUFFERED:
            self._forget(key)
            return self._drop("unfinished messages exceed the buffer bound")
        if len(part.frames) < total_n:
            return None
        self._forget(key)
        return Message([part.frames[i] for i in range(total_n)], ident, kind)

    def _forget(self, key):
        part = self.partial.pop(key, None)
        if part is not None:
            self.buffered -= part.size
            self.budget.held -= part.size

    def release(self):
        """Forgets every unfinished message (the connection is gone or closed)."""
        for key in list(self.partial):
            self._forget(key)

    def _drop(self, why: str) -> None:
        self.dropped += 1
        log.warning("relay frame from %s dropped: %s", self.peer, why)
        return None
