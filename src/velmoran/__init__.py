"""velmoran: run the environments of gymnasium, Stable-Baselines3 and RLlib training remotely."""

__version__ = "0.1.0"

# The start and stop functions, loaded on first use so that importing one of the package's
# modules does not start the framework probes and the node's module.
_EXPORTS = {
    "init_velmoran": "bootstart",
    "shutdown_velmoran": "stopmgr",
    "ensure_shutdown_manager": "stopmgr",
    "get_shutdown_manager": "stopmgr",
    "lock_shutdown_manager": "stopmgr",
    "unlock_shutdown_manager": "stopmgr",
}
__all__ = ["__version__", *_EXPORTS]


def __getattr__(name):
    if name in _EXPORTS:
        from importlib import import_module

        return getattr(import_module(f"{__name__}._internal.{_EXPORTS[name]}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
