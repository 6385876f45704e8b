"""A stand-in for the cloud service: a websocket server that speaks the control and relay
protocols of docs/protocol.md. Run it with `python -m localservice --port N --api-key K`."""

from .service import Service, ServiceConfig
from .thread import ServiceThread

__all__ = ["Service", "ServiceConfig", "ServiceThread"]
