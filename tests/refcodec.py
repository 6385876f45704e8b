"""The relay message pipeline built from Python's msgpack, lz4.frame and base64: what a peer
written in Python does. The tests check the native codec against it; the codec benchmark
times both."""

import base64

import lz4.frame
import msgpack
import numpy as np


def ref_default(obj):
    if isinstance(obj, np.ndarray):
        return msgpack.ExtType(0, obj.tobytes(order="C"))
    if isinstance(obj, np.generic):
        return obj.item()
    raise TypeError(type(obj))


def ref_ext_hook(code, data):
    if code == 0:
        return np.frombuffer(data, dtype=np.float32)
    return msgpack.ExtType(code, data)


def ref_pack(obj):
    packed = msgpack.packb(obj, use_bin_type=True, default=ref_default)
    return base64.b64encode(lz4.frame.compress(packed)).decode("ascii")


def ref_unpack(text):
    raw = lz4.frame.decompress(base64.b64decode(text.encode("ascii")))
    return msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=ref_ext_hook)
