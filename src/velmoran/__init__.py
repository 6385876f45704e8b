"""velmoran: run the environments of gymnasium, Stable-Baselines3 and RLlib training remotely."""

__version__ = "0.1.0"
