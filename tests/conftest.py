import pytest

import envkit


@pytest.fixture
def scripted():
    """The scripted environment class, registered under `envkit.SCRIPTED_ID`, with a clean log."""
    envkit.register()
    envkit.reset_state()
    yield envkit.ScriptedEnv
    envkit.reset_state()
