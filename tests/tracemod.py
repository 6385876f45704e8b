"""A module no simulator test may ever import: importing it leaves a mark in the environment.

It stands for code that a trainer's make request tries to make the simulator run.
"""

import os

MARK = "VELMORAN_TEST_TRACEMOD"
os.environ[MARK] = "imported"


class TraceEnv:
    """Named by entry points that must never be reached."""
