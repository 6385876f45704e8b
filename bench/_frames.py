"""Environments of the image benchmark: random frames, the worst case for the codec (LZ4 finds
nothing to compress), and nothing else to compute."""

import gymnasium as gym
import numpy as np


class RandomFrames(gym.Env):
    """Observations of `shape` uint8 pixels, new random ones every step; Discrete(6) actions."""

    def __init__(self, shape=(84, 84, 3)):
        self.shape = tuple(shape)
        self.observation_space = gym.spaces.Box(0, 255, self.shape, np.uint8)
        self.action_space = gym.spaces.Discrete(6)
        self._frames = None

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        # A pool of frames drawn once: the step costs a copy, not the drawing of random numbers.
        self._frames = self.np_random.integers(0, 256, (8, *self.shape), dtype=np.uint8)
        self._t = 0
        return self._frames[0].copy(), {}

    def step(self, action):
        self._t += 1
        return self._frames[self._t % 8].copy(), 0.0, False, self._t >= 10_000, {}
