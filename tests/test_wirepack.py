"""The wire codec: packed messages, slices, array and space forms, records, guarded awaiting.

Interoperability is checked against Python's msgpack, lz4.frame and base64, which the
codec itself never imports.
"""

from __future__ import annotations

import asyncio
import base64
import dataclasses
import math
import subprocess
import sys
import threading
from collections import OrderedDict, namedtuple

import gymnasium
import lz4.frame
import msgpack
import numpy as np
import pytest
from gymnasium import spaces

from refcodec import ref_pack, ref_unpack
from velmoran._internal import wirepack as wp

def packed_from_raw(raw: bytes) -> str:
    """A packed message around MessagePack bytes of our choosing."""
    return base64.b64encode(lz4.frame.compress(raw)).decode("ascii")


def same(a, b):
    """Equal values of equal types all the way down; NaN equals NaN; arrays by dtype and content."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (
            type(a) is type(b)
            and a.dtype == b.dtype
            and a.shape == b.shape
            and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
        )
    if type(a) is not type(b) and not (isinstance(a, tuple) and isinstance(b, tuple)):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def plain(obj):
    """What a message of plain values looks like after any MessagePack round trip."""
    if isinstance(obj, dict):
        return {plain(k): plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)) and not isinstance(obj, (msgpack.ExtType, wp.ExtType)):
        return [plain(x) for x in obj]
    if isinstance(obj, np.generic):
        return obj.item()
    return obj


INT_EDGES = [
    0, 1, 127, 128, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1,
    -1, -31, -32, -33, -127, -128, -129, -32768, -32769, -(2**31), -(2**31) - 1, -(2**63),
]

PLAIN_MESSAGES = {
    "empty dict": {},
    "nested": {"a": {"b": {"c": [1, [2, [3, {"d": None}]]]}}, "e": [], "f": {}},
    "text": {"ascii": "step", "unicode": "ümlaut ✓ 日本 🎲", "empty": "", "long": "x" * 70000, "s31": "y" * 31,
             "s32": "y" * 32, "s255": "z" * 255, "s256": "z" * 256, "s65535": "w" * 65535},
    "bytes": {"b": b"\x00\xff raw", "empty": b"", "b255": b"\x01" * 255, "b256": b"\x02" * 256,
              "b65536": bytes(range(256)) * 256},
    "int edges": {"ints": INT_EDGES},
    "floats": {"f": [0.0, -0.0, 1.5, -2.25, 1e300, 5e-324, math.inf, -math.inf, math.nan, 1.0, 3.0]},
    "bools and none": {"t": True, "f": False, "n": None, "mixed": [True, 0, False, 1, None]},
    "non-text keys": {1: "one", -2: "minus two", 2.5: "float", None: "none", False: "false", b"k": "bytes"},
    "tuples become lists": {"t": (1, (2, 3), ()), "l": [(), ((),)]},
    "numpy scalars": {"f32": np.float32(0.5), "f64": np.float64(-1.25), "i64": np.int64(-7), "u8": np.uint8(200),
                      "b": np.bool_(True), "i8": np.int8(-100), "u64": np.uint64(2**64 - 1)},
    "sizes": {"list15": list(range(15)), "list16": list(range(16)), "list65536": [0] * 65536,
              "map15": {str(i): i for i in range(15)}, "map16": {str(i): i for i in range(16)},
              "map65536": {i: i for i in range(65536)}},
    "extension code 5": {"ext": msgpack.ExtType(5, b"payload"), "empty ext": msgpack.ExtType(127, b"")},
    "many distinct keys": {f"key-{i}": i for i in range(5000)},
}


# ---- interoperability ------------------------------------------------------------------------


@pytest.mark.parametrize("name", PLAIN_MESSAGES)
def test_ours_packed_reads_with_python_packages(name):
    msg = PLAIN_MESSAGES[name]
    assert same(ref_unpack(wp.pack_request(msg)), plain(msg))


@pytest.mark.parametrize("name", PLAIN_MESSAGES)
def test_python_packed_reads_with_ours(name):
    msg = PLAIN_MESSAGES[name]
    got = wp.unpack_response(ref_pack(msg))
    assert same(got, plain(msg))


def test_extension_values_come_back_with_code_and_payload():
    got = wp.unpack_response(ref_pack({"e": msgpack.ExtType(5, b"xyz")}))["e"]
    assert isinstance(got, wp.ExtType) and got.code == 5 and got.data == b"xyz"
    assert got == msgpack.ExtType(5, b"xyz")
    # The codec's own ExtType packs too, and a negative (reserved) code passes unchanged.
    assert wp.unpack_response(wp.pack_request([wp.ExtType(-5, b"q")])) == [(-5, b"q")]


@pytest.mark.parametrize(
    "array",
    [
        np.arange(6, dtype=np.float32),
        np.arange(20, dtype=np.float32)[::3],
        np.zeros(0, dtype=np.float32),
        np.array([np.nan, np.inf, -0.0], dtype=np.float32),
    ],
    ids=["plain", "strided", "empty", "special"],
)
def test_one_dimensional_float32_arrays_travel_as_raw_bytes_both_ways(array):
    expected = np.ascontiguousarray(array)
    # Ours to the Python packages: extension code 0 holding the C-order bytes.
    raw = lz4.frame.decompress(base64.b64decode(wp.pack_request({"a": array})))
    ext = msgpack.unpackb(raw, raw=False)["a"]
    assert ext == msgpack.ExtType(0, expected.tobytes())
    # Both directions come back as one-dimensional float32 arrays.
    for text in (wp.pack_request({"a": array}), ref_pack({"a": array})):
        got = wp.unpack_response(text)["a"]
        assert same(got, expected)
        got[...] = 1  # a fresh, writable array


def test_float32_in_the_raw_form_of_any_shape_comes_back_flat():
    """A peer may write float32 of any shape as raw bytes (code 0): its elements come back in order."""
    array = np.asfortranarray(np.arange(12, dtype=np.float32).reshape(3, 4))
    got = wp.unpack_response(ref_pack({"a": array}))["a"]
    assert same(got, np.ascontiguousarray(array).reshape(-1))


TYPED_ARRAYS = [
    np.arange(6, dtype=np.float32).reshape(2, 3),  # float32 of other than one dimension keeps its shape
    np.asfortranarray(np.arange(12, dtype=np.float32).reshape(3, 4)),
    np.array(2.5, dtype=np.float32),
    np.zeros((0, 3), dtype=np.float32),
    np.random.default_rng(0).integers(0, 256, (2, 84, 84, 3), dtype=np.uint8),  # frames
    np.array([1, 2], dtype=np.int64),
    np.arange(24, dtype=np.uint8).reshape(2, 3, 4),
    np.array([[True, False]]),
    np.array([1.5, -2.0], dtype=np.float64),
    np.array([1, -2], dtype=">i4"),
    np.array([0.25, 8.0], dtype=">f4"),
    np.array([1 + 2j], dtype=np.complex128),
    np.array(7, dtype=np.int16),
    np.zeros((2, 0), dtype=np.int32),
    np.array([2**64 - 1], dtype=np.uint64),
    np.array([1.0], dtype=np.float16),
]


@pytest.mark.parametrize("array", TYPED_ARRAYS, ids=lambda a: f"{a.dtype.str}{list(a.shape)}")
def test_other_arrays_keep_dtype_and_shape(array):
    got = wp.unpack_response(wp.pack_request({"a": array}))["a"]
    assert same(got, array) and got.dtype.str == array.dtype.str
    # A peer with the Python packages sees extension code 1 holding [dtype, shape, bytes].
    ext = ref_unpack(wp.pack_request({"a": array}))["a"]
    assert ext.code == wp.TYPED_ARRAY_EXT_CODE
    dtype, shape, data = msgpack.unpackb(ext.data, raw=False)
    assert same(np.frombuffer(data, dtype=dtype).reshape(shape), array)


def test_int64_array_is_not_reinterpreted_as_floats():
    got = wp.unpack_response(wp.pack_request({"a": np.array([1, 2])}))["a"]
    assert got.dtype == np.int64 and got.tolist() == [1, 2]


def object_array_holding(value):
    arr = np.empty(1, dtype=object)
    arr[0] = value
    return arr


@pytest.mark.parametrize(
    "array, expected",
    [
        (np.array(["a", "bc"]), ["a", "bc"]),
        (np.array([b"x"], dtype="S1"), [b"x"]),
        (np.array([1, "two", None], dtype=object), [1, "two", None]),
        (object_array_holding(np.array([1.5], dtype=np.float32)), None),
    ],
    ids=["unicode", "bytes", "object", "object holding an array"],
)
def test_arrays_without_a_raw_form_travel_as_nested_lists(array, expected):
    got = wp.unpack_response(wp.pack_request({"a": array}))["a"]
    if expected is None:  # an object array's elements are packed like any value
        assert same(got, [np.array([1.5], dtype=np.float32)])
    else:
        assert same(got, expected)


def test_packed_text_is_base64_without_the_slice_separator():
    text = wp.pack_request({"a": np.arange(100000, dtype=np.float32), "b": "x" * 300})
    assert isinstance(text, str) and text
    assert set(text) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
    assert wp.SLICE_SEP not in text


def test_unpack_takes_text_bytes_and_buffers_alike():
    msg = {"kind": "step", "x": [1, 2.0, "3"]}
    text = wp.pack_request(msg)
    results = [wp.unpack_response(v) for v in (text, text.encode(), bytearray(text.encode()), memoryview(text.encode()))]
    assert all(r == msg for r in results)
    results[0]["new"] = 1  # the relay adds entries to what it unpacks


def test_compressed_layer_is_a_standard_lz4_frame():
    payload = {"b": np.random.default_rng(0).integers(0, 255, 300000, dtype=np.uint8).tobytes()}  # incompressible
    text = wp.pack_request(payload)
    raw = lz4.frame.decompress(base64.b64decode(text))
    assert msgpack.unpackb(raw) == payload
    assert lz4.frame.get_frame_info(base64.b64decode(text))["content_size"] == len(raw)


# ---- what cannot be packed -------------------------------------------------------------------


class Plain:
    pass


@pytest.mark.parametrize("value", [{1, 2}, Plain(), 2**64, -(2**63) - 1, 1 + 2j], ids=["set", "object", "2**64", "below int64", "complex"])
def test_unpackable_value_raises_type_error_naming_its_type(value):
    with pytest.raises(TypeError) as info:
        wp.pack_request({"k": [value]})
    assert info.value.args == (type(value),)


def test_self_containing_message_fails_cleanly():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nested deeper"):
        wp.pack_request({"loop": loop})


def test_packing_does_not_change_the_message():
    arr = np.arange(4)
    msg = {"a": [arr, (1, 2)], "s": np.float32(1.5)}
    wp.pack_request(msg)
    assert msg["a"][0] is arr and msg["a"][1] == (1, 2) and isinstance(msg["s"], np.float32)


# ---- the hooks -------------------------------------------------------------------------------


def test_packing_hook():
    arr = np.arange(6, dtype=np.float32)
    assert wp._default(arr) == (0, arr.tobytes())
    assert wp._default(arr.reshape(2, 3)).code == wp.TYPED_ARRAY_EXT_CODE  # its shape travels
    assert wp._default(np.array(1.0, dtype=np.float32)).code == wp.TYPED_ARRAY_EXT_CODE
    assert wp._default(np.array([1, 2])).code == wp.TYPED_ARRAY_EXT_CODE
    assert wp._default(np.array(["a"])) == ["a"]
    assert wp._default(np.int64(3)) == 3 and type(wp._default(np.int64(3))) is int
    with pytest.raises(TypeError) as info:
        wp._default({1})
    assert info.value.args == (set,)


def test_unpacking_hook():
    assert same(wp._ext_hook(0, np.arange(3, dtype=np.float32).tobytes()), np.arange(3, dtype=np.float32))
    assert wp._ext_hook(9, b"raw") == (9, b"raw")
    with pytest.raises(ValueError, match="float32"):
        wp._ext_hook(0, b"\x00" * 7)
    # The Python msgpack unpacker can use the hook directly.
    raw = msgpack.packb({"a": msgpack.ExtType(0, np.ones(2, dtype=np.float32).tobytes())})
    assert same(msgpack.unpackb(raw, ext_hook=wp._ext_hook)["a"], np.ones(2, dtype=np.float32))


# ---- bad input from the network --------------------------------------------------------------

GOOD = wp.pack_request({"kind": "step", "obs": list(range(100))})
GOOD_LZ4 = base64.b64decode(GOOD)


def xxh32(data: bytes) -> int:
    """XXH32 with seed 0 of fewer than 16 bytes (the LZ4 frame header checksum)."""
    p1, p2, p3, p4, p5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
    mask = 0xFFFFFFFF

    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & mask

    h = (p5 + len(data)) & mask
    i = 0
    while i + 4 <= len(data):
        h = rotl((h + int.from_bytes(data[i : i + 4], "little") * p3) & mask, 17) * p4 & mask
        i += 4
    for b in data[i:]:
        h = rotl((h + b * p5) & mask, 11) * p1 & mask
    h ^= h >> 15
    h = h * p2 & mask
    h ^= h >> 13
    h = h * p3 & mask
    return h ^ (h >> 16)


def with_declared_size(frame: bytes, size: int) -> bytes:
    """The frame with another content size in its header, header checksum recomputed."""
    out = bytearray(frame)
    assert out[4] & 0x08  # the content size is stored at bytes 6..13
    out[6:14] = size.to_bytes(8, "little")
    out[14] = (xxh32(bytes(out[4:14])) >> 8) & 0xFF
    return bytes(out)


BAD_INPUTS = {
    "length not a multiple of 4": ("abc", "multiple of 4"),
    "character outside the alphabet": ("ab!d", "outside the Base64 alphabet"),
    "url-safe alphabet": ("ab-_", "outside"),
    "padding in the middle": ("QQ==QUFB", "padding"),
    "too much padding": ("A===", "padding"),
    "line breaks": ("QUJD\nQUJ", "outside"),
    "empty": ("", "LZ4 frame is empty"),
    "not an LZ4 frame": (base64.b64encode(b"hello world!").decode(), "not an LZ4 frame"),
    "truncated LZ4": (base64.b64encode(GOOD_LZ4[:-9]).decode(), "truncated|corrupt"),
    "header only": (base64.b64encode(GOOD_LZ4[:15]).decode(), "truncated"),
    "impossible LZ4 block size": (
        base64.b64encode(GOOD_LZ4[:15] + (0x7FFFFFFF).to_bytes(4, "little") + GOOD_LZ4[19:]).decode(),
        "corrupt",
    ),
    "trailing data after the frame": (base64.b64encode(GOOD_LZ4 + GOOD_LZ4).decode(), "trailing data after the LZ4"),
    "truncated MessagePack": (packed_from_raw(msgpack.packb({"a": [1, 2, 3]})[:-1]), "truncated"),
    "trailing MessagePack": (packed_from_raw(msgpack.packb({"a": 1}) + b"\xc0"), "trailing data"),
    "reserved MessagePack byte": (packed_from_raw(b"\x92\x01\xc1"), "invalid"),
    "list claiming 4G elements": (packed_from_raw(b"\xdd\xff\xff\xff\xff\xc0"), "declares"),
    "map claiming 4G pairs": (packed_from_raw(b"\xdf\xff\xff\xff\xff\xc0\xc0"), "declares"),
    "nested lists claiming too much": (packed_from_raw(b"\x9f" * 8 + b"\xc0"), "declares|truncated"),
    "text claiming 4 GB": (packed_from_raw(b"\xdb\xff\xff\xff\xff" + b"a" * 10), "truncated"),
    "nesting too deep": (packed_from_raw(b"\x91" * 100000 + b"\xc0"), "nested deeper"),
    "unhashable map key": (packed_from_raw(b"\x81\x91\x01\x02"), "not hashable"),
    "float32 payload of 7 bytes": (packed_from_raw(msgpack.packb(msgpack.ExtType(0, b"1234567"))), "float32"),
    "typed array with a sub-array dtype": (
        packed_from_raw(msgpack.packb(msgpack.ExtType(1, msgpack.packb(["(1000000000,)f8", [1], b""])))),
        "dtype",
    ),
    "typed array with an object dtype": (
        packed_from_raw(msgpack.packb(msgpack.ExtType(1, msgpack.packb(["|O", [1], b"\x00" * 8])))),
        "dtype",
    ),
    "typed array with a huge text dtype": (
        packed_from_raw(msgpack.packb(msgpack.ExtType(1, msgpack.packb(["<U100000000", [1], b""])))),
        "dtype",
    ),
    "typed array shape and bytes disagree": (
        packed_from_raw(msgpack.packb(msgpack.ExtType(1, msgpack.packb(["<i8", [1000000, 1000000], b"\x00" * 8])))),
        "do not fit",
    ),
    "typed array with 65 dimensions": (
        packed_from_raw(msgpack.packb(msgpack.ExtType(1, msgpack.packb(["<i8", [1] * 65, b"\x00" * 8])))),
        "dimensions",
    ),
    "typed array with trailing bytes": (
        packed_from_raw(msgpack.packb(msgpack.ExtType(1, msgpack.packb(["<i8", [1], b"\x00" * 8]) + b"\x00"))),
        "malformed",
    ),
    "typed array not a triple": (packed_from_raw(msgpack.packb(msgpack.ExtType(1, msgpack.packb([1, 2])))), "malformed"),
    "text that is not UTF-8": (packed_from_raw(b"\xa2\xff\xfe"), "not valid UTF-8"),
    "map key that is not UTF-8": (packed_from_raw(b"\x81\xa2\xff\xfe\x01"), "not valid UTF-8"),
    "typed array with a dtype that is not UTF-8": (
        packed_from_raw(msgpack.packb(msgpack.ExtType(1, b"\x93\xa2\xff\xfe\x91\x01\xc4\x08" + bytes(8)))),
        "not plain ASCII",
    ),
    # Empty, but the other dimensions' product overflows the strides (and NumPy's own size check).
    "empty typed array with dimensions of 2**40 and 2**40": (
        packed_from_raw(msgpack.packb(msgpack.ExtType(1, msgpack.packb(["<f8", [0, 2**40, 2**40], b""])))),
        "shape overflows",
    ),
    "empty typed array with dimensions of 2**40 and 2**20": (
        packed_from_raw(msgpack.packb(msgpack.ExtType(1, msgpack.packb(["<f8", [0, 2**40, 2**20], b""])))),
        "shape overflows",
    ),
    "packed text that is not ASCII": ("AAümlaut", "outside ASCII at position 2"),
}


@pytest.mark.parametrize("name", BAD_INPUTS)
def test_malformed_input_fails_with_a_clear_error(name):
    data, message = BAD_INPUTS[name]
    with pytest.raises(wp.WireFormatError, match=message):
        wp.unpack_response(data)


@pytest.mark.parametrize("layer", ["lz4", "msgpack"])
def test_random_corruption_never_crashes(layer):
    """Flipped bytes either still decode or fail as a ValueError (WireFormatError, bad UTF-8)."""
    rng = np.random.default_rng(11)
    msg = {"kind": "step", "obs": {f"k{i}": [0.5, i, "t", None, [True]] for i in range(40)},
           "a": np.arange(12, dtype=np.int32).reshape(3, 4), "f": np.ones(5, dtype=np.float32), "b": b"\x00" * 40}
    if layer == "lz4":
        original = base64.b64decode(wp.pack_request(msg))
    else:
        original = lz4.frame.decompress(base64.b64decode(wp.pack_request(msg)))
    failures = 0
    for _ in range(400):
        data = bytearray(original)
        for pos in rng.integers(0, len(data), size=rng.integers(1, 4)):
            data[pos] ^= int(rng.integers(1, 256))
        if rng.random() < 0.3:
            data = data[: rng.integers(0, len(data))]
        text = base64.b64encode(bytes(data) if layer == "lz4" else lz4.frame.compress(bytes(data)))
        try:
            wp.unpack_response(text)
        except ValueError:
            failures += 1
    assert failures > 0


def test_wire_format_error_is_a_value_error():
    assert issubclass(wp.WireFormatError, ValueError)


def test_absurd_declared_content_size_is_refused_before_allocating():
    assert wp.unpack_response(base64.b64encode(with_declared_size(GOOD_LZ4, len(lz4.frame.decompress(GOOD_LZ4)))))
    with pytest.raises(wp.WireFormatError, match="declares 1152921504606846976 bytes"):
        wp.unpack_response(base64.b64encode(with_declared_size(GOOD_LZ4, 2**60)))


def test_declared_content_size_that_lies_is_caught():
    with pytest.raises(wp.WireFormatError, match="LZ4"):
        wp.unpack_response(base64.b64encode(with_declared_size(GOOD_LZ4, 10)))


def test_decompressed_size_is_bounded():
    bomb = lz4.frame.compress(bytes(wp.MAX_UNPACKED_SIZE + 1), store_size=False)
    with pytest.raises(wp.WireFormatError, match="MAX_UNPACKED_SIZE"):
        wp.unpack_response(base64.b64encode(bomb))


@pytest.mark.parametrize("data, error", [(None, TypeError), (12, TypeError)], ids=["none", "int"])
def test_wrong_kinds_of_input(data, error):
    with pytest.raises(error):
        wp.unpack_response(data)


def test_what_one_message_may_cost_in_decoded_objects_is_bounded():
    # Empty maps cost about 72 bytes of objects per byte: 8 MB of them would take 576 MB.
    n = 8 << 20
    bomb = packed_from_raw(b"\xdd" + n.to_bytes(4, "big") + b"\x80" * n)
    with pytest.raises(wp.WireFormatError, match="MAX_DECODED_SIZE"):
        wp.unpack_response(bomb)
    # Large messages that cost what they weigh decode as before.
    floats = [float(i) for i in range(1 << 20)]  # 9 MB of MessagePack
    assert wp.unpack_response(wp.pack_request({"obs": floats, "b": b"x" * (8 << 20)}))["obs"] == floats


def test_public_functions_take_one_positional_argument():
    with pytest.raises(TypeError):
        wp.pack_request(obj={})
    with pytest.raises(TypeError):
        wp.unpack_response(data=GOOD)


# ---- slices ----------------------------------------------------------------------------------

SIZE = wp.SLICE_SIZE


def fields(slice_text):
    return slice_text.split(wp.SLICE_SEP, 4)


@pytest.mark.parametrize(
    "length, expected_total", [(0, 0), (1, 1), (SIZE, 1), (SIZE + 1, 2), (3 * SIZE, 3), (3 * SIZE - 5, 3)]
)
def test_slices_cover_the_text_in_order(length, expected_total):
    data = "".join("ABCDEFGHIJ"[i % 10] for i in range(length))
    slices = wp.slice_data(data, "step", 7)
    assert len(slices) == expected_total
    parts = [fields(s) for s in slices]
    assert [p[1] for p in parts] == [str(i) for i in range(expected_total)]
    assert all(p[0] == "7" and p[2] == str(expected_total) and p[3] == "step" for p in parts)
    assert "".join(p[4] for p in parts) == data
    assert all(len(p[4]) == SIZE for p in parts[:-1])


def test_slice_prefix_defaults_and_text_forms():
    assert fields(wp.slice_data("abc", "reset", None)[0])[0] == wp.SLICE_DEFAULT_IDENT
    assert wp.slice_data("abc", 3, "runner-1") == [wp.SLICE_SEP.join(["runner-1", "0", "1", "3", "abc"])]
    assert wp.SLICE_SEP not in "0123456789" and wp.SLICE_SEP not in wp.SLICE_DEFAULT_IDENT


def test_slice_failures_in_order():
    class BadIdent:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(TypeError):
        wp.slice_data(12, "k", BadIdent())  # the length fails first
    with pytest.raises(RuntimeError, match="no text"):
        wp.slice_data("abc", "k", BadIdent())


def test_packed_messages_survive_slicing_and_joining():
    msg = {"obs": np.random.default_rng(1).random((300, 300), dtype=np.float32)}
    text = wp.pack_request(msg)
    slices = wp.slice_data(text, "step", "r1")
    assert len(slices) > 1
    joined = "".join(fields(s)[4] for s in slices)
    assert same(wp.unpack_response(joined)["obs"], msg["obs"])


# ---- array conversion ------------------------------------------------------------------------


def test_arrays_to_nested_lists():
    scalar = np.float32(2.5)
    src = {"a": np.arange(6, dtype=np.float32).reshape(2, 3), "t": (np.array([1]), np.array([2])), "s": scalar}
    got = wp.convert_ndarrays_to_nested_lists(src)
    assert got == {"a": [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]], "t": ([1], [2]), "s": scalar}
    assert type(got["a"][0][0]) is float and got["s"] is scalar and isinstance(got["t"], tuple)
    assert wp.convert_ndarrays_to_nested_lists(np.array(3.0)) == 3.0
    assert src["a"].shape == (2, 3)  # the argument is left as it was


def test_containers_are_rebuilt_as_plain_ones():
    Point = namedtuple("Point", "x y")
    src = OrderedDict([("b", Point(np.array([1]), 2)), ("a", [1])])
    src.move_to_end("b")
    got = wp.convert_ndarrays_to_nested_lists(src)
    assert type(got) is dict and list(got) == ["a", "b"] and type(got["b"]) is tuple
    assert got["a"] is not src["a"]


@pytest.mark.parametrize(
    "value, dtype, expected",
    [
        ([], np.float32, np.array([], dtype=np.float32)),
        ([[1, 2], [3, 4]], np.float32, np.array([[1, 2], [3, 4]], dtype=np.float32)),
        (([1, 2], [3, 4]), np.float32, (np.array([1, 2], dtype=np.float32), np.array([3, 4], dtype=np.float32))),
        ({"k": [1, 2]}, np.float32, {"k": np.array([1, 2])}),
        ([1, "x"], np.float32, np.array([1, "x"])),
        ([300, 1], np.uint8, np.array([300, 1])),
        ([[1], [2, 3]], np.float32, [np.array([1.0], dtype=np.float32), np.array([2.0, 3.0], dtype=np.float32)]),
        ("text", np.float32, "text"),
        ([[True, 2], [1.5, 0]], None, np.array([[1.0, 2.0], [1.5, 0.0]])),
        ([[[1], [2]], [[3], [4]]], np.int8, np.arange(1, 5, dtype=np.int8).reshape(2, 2, 1)),
    ],
    ids=["empty", "2x2", "tuple", "dict infers", "retry without dtype", "overflow retries", "ragged stays a list", "leaf",
         "numbers of mixed kinds", "three levels"],
)
def test_nested_lists_to_arrays(value, dtype, expected):
    assert same(wp.convert_nested_lists_to_ndarrays(value, dtype=dtype), expected)


def test_arrays_pass_through_unchanged():
    arr = np.arange(3)
    assert wp.convert_nested_lists_to_ndarrays(arr, dtype=np.float32) is arr
    assert wp.convert_nested_lists_to_ndarrays([arr, arr], np.float32).dtype == np.float32


# ---- NaN and infinity markers ----------------------------------------------------------------


def test_markers_replace_and_restore():
    text = "some text"
    src = [1.0, math.nan, math.inf, -math.inf, 2, True, text, np.float32(0.1), (np.float64(math.nan),)]
    replaced = wp.replace_nans_infs(src)
    assert replaced[:7] == [1.0, wp.NAN_MARKER, wp.POS_INF_MARKER, wp.NEG_INF_MARKER, 2, True, text]
    assert replaced[6] is text and replaced[7] == 0.10000000149011612 and type(replaced[7]) is float
    assert replaced[8] == (wp.NAN_MARKER,)
    restored = wp.restore_nans_infs(replaced)
    assert restored[1] is wp.NAN and restored[2] == math.inf and restored[3] == -math.inf and math.isnan(restored[8][0])
    assert restored[4:7] == [2, True, text]
    assert len({wp.NAN_MARKER, wp.POS_INF_MARKER, wp.NEG_INF_MARKER, wp.BOX_LOW_INF_TEXT, wp.BOX_HIGH_INF_TEXT}) == 5


def test_markers_leave_keys_and_arrays_alone():
    arr = np.array([math.nan])
    src = {math.nan: arr, wp.NAN_MARKER: wp.NAN_MARKER}
    replaced = wp.replace_nans_infs(src)
    assert replaced[wp.NAN_MARKER] == wp.NAN_MARKER and next(iter(replaced.values())) is arr
    restored = wp.restore_nans_infs(replaced)
    assert list(restored) == list(src) and restored[wp.NAN_MARKER] is wp.NAN


# ---- spaces ----------------------------------------------------------------------------------


class WideBox(spaces.Box):
    pass


SPACES = {
    "box with infinities": spaces.Box(
        low=np.array([-np.inf, 0], dtype=np.float32), high=np.array([np.inf, 1], dtype=np.float32), dtype=np.float32
    ),
    "uint8 image box": spaces.Box(0, 255, shape=(84, 84, 3), dtype=np.uint8),
    "float64 box": spaces.Box(-1.0, 1.0, shape=(2, 2), dtype=np.float64),
    "int64 box": spaces.Box(-(2**62), 2**62, shape=(3,), dtype=np.int64),
    "discrete": spaces.Discrete(5),
    "discrete with start": spaces.Discrete(3, start=-1),
    "discrete int32": spaces.Discrete(4, dtype=np.int32),
    "multi-discrete": spaces.MultiDiscrete([3, 4]),
    "multi-discrete int32 with start": spaces.MultiDiscrete([[2, 3], [4, 5]], dtype=np.int32, start=[[1, 0], [0, -2]]),
    "multi-binary": spaces.MultiBinary(8),
    "multi-binary 2-d": spaces.MultiBinary([2, 3]),
    "empty tuple": spaces.Tuple([]),
    "tuple": spaces.Tuple([spaces.Discrete(2), spaces.MultiBinary(3)]),
    "dict keeps its key order": spaces.Dict(
        [("zeta", spaces.Discrete(2)), ("alpha", spaces.Box(0, 1, (1,))), ("mid", spaces.Tuple([spaces.Discrete(3)]))]
    ),
    "nested dict": spaces.Dict({"inner": spaces.Dict({"b": spaces.Discrete(2), "a": spaces.MultiDiscrete([2])})}),
    "boxes with an axis of length zero": spaces.Dict({
        "zero": spaces.Box(-np.inf, np.inf, (0, 3), np.float32), "last": spaces.Box(0, 1, (2, 0)),
        "flat": spaces.Box(0, 1, (0,)), "deep": spaces.Box(0, 1, (4, 0, 2), np.int64)}),
}


def assert_same_space(got, want):
    assert type(got) is type(want) and got == want
    assert got.dtype == want.dtype and got.shape == want.shape
    if isinstance(want, spaces.Discrete):
        assert got.start == want.start and got.n == want.n
    if isinstance(want, spaces.MultiDiscrete):
        assert np.array_equal(got.start, want.start)
    if isinstance(want, spaces.Dict):
        assert list(got.spaces) == list(want.spaces)
        for k in want.spaces:
            assert_same_space(got[k], want[k])
    if isinstance(want, spaces.Tuple):
        for g, w in zip(got.spaces, want.spaces):
            assert_same_space(g, w)


@pytest.mark.parametrize("name", SPACES)
def test_spaces_survive_their_dictionary_form_over_the_wire(name):
    space = SPACES[name]
    form = wp.space_to_dict(space)
    assert next(iter(form)) == "type"
    assert_same_space(wp.space_from_dict(wp.unpack_response(wp.pack_request(form))), space)
    assert_same_space(wp.space_from_dict(form), space)


def test_box_form_carries_markers_shape_and_dtype():
    form = wp.space_to_dict(SPACES["box with infinities"])
    assert form == {
        "type": "Box",
        "low": [wp.NEG_INF_MARKER, 0.0],
        "high": [wp.POS_INF_MARKER, 1.0],
        "shape": (2,),
        "dtype": "float32",
    }


def test_box_subclass_and_dict_of_spaces():
    assert wp.space_to_dict(WideBox(0, 1, (2,)))["type"] == "Box"
    assert type(wp.space_from_dict(wp.space_to_dict(WideBox(0, 1, (2,))))) is spaces.Box
    mapping = {"b": spaces.Discrete(2), "a": spaces.Discrete(3)}
    form = wp.space_to_dict(mapping)
    assert form["type"] not in {"Box", "Discrete", "MultiDiscrete", "MultiBinary", "Tuple", "Dict"}
    rebuilt = wp.space_from_dict(form)
    assert isinstance(rebuilt, spaces.Dict) and list(rebuilt.spaces) == ["b", "a"]


@pytest.mark.parametrize(
    "space",
    [spaces.Text(5), spaces.Tuple([spaces.Discrete(2), spaces.Text(3)]), {"x": spaces.Graph(spaces.Discrete(2), None)}],
    ids=["text", "inside a tuple", "inside a dict"],
)
def test_unsupported_space_kinds(space):
    with pytest.raises(NotImplementedError, match="Text|Graph"):
        wp.space_to_dict(space)


@pytest.mark.parametrize(
    "form, error, match",
    [
        ({}, KeyError, "type"),
        ({"type": "Sphere"}, ValueError, "Sphere"),
        ({"type": "Discrete"}, KeyError, "n"),
        ({"type": "Box", "low": [0], "high": [1], "dtype": "(1000000000,)f8"}, wp.WireFormatError, "dtype"),
        ({"type": "Box", "low": [0], "high": [1], "dtype": "U100000000"}, wp.WireFormatError, "dtype"),
        ({"type": "Box", "low": [0], "high": [1], "dtype": "V2000000000"}, wp.WireFormatError, "dtype"),
        ({"type": "Box", "low": [0], "high": [1], "dtype": "nosuchtype"}, TypeError, "not understood"),
        ({"type": "MultiDiscrete", "nvec": [2], "dtype": "float32"}, wp.WireFormatError, "integer"),
        ({"type": "Box", "low": [0], "high": [1000], "dtype": "uint8"}, OverflowError, "out of bounds"),
    ],
    ids=["no tag", "unknown tag", "missing field", "sub-array dtype", "huge text dtype", "huge void dtype",
         "unknown dtype", "float counts", "bounds too large"],
)
def test_bad_space_forms(form, error, match):
    with pytest.raises(error, match=match):
        wp.space_from_dict(form)


def test_forms_from_peers_without_the_extra_fields_still_decode():
    assert_same_space(wp.space_from_dict({"type": "Discrete", "n": 4}), spaces.Discrete(4))
    assert_same_space(wp.space_from_dict({"type": "MultiDiscrete", "nvec": [2, 3]}), spaces.MultiDiscrete([2, 3]))



MULTIBINARY_6 = {"type": "MultiBinary", "n": 6}


@pytest.mark.parametrize("form, elements", [
    ({"type": "Box", "low": [[0.0] * 3] * 4, "high": [[1.0] * 3] * 4, "dtype": "float32"}, 12),
    ({"type": "MultiBinary", "n": [3, 5]}, 15),
    ({"type": "MultiDiscrete", "nvec": [[2, 3], [4, 5]]}, 4),
    ({"type": "Tuple", "spaces": [MULTIBINARY_6, {"type": "Discrete", "n": 10**12}]}, 7),
    ({"type": "Dict", "spaces": {"a": MULTIBINARY_6, "b": {"type": "Tuple", "spaces": [MULTIBINARY_6]}}}, 12),
])
def test_a_space_past_the_element_bound_is_refused_before_it_is_built(monkeypatch, form, elements):
    monkeypatch.setenv("VELMORAN_MAX_SPACE_ELEMENTS", str(elements))
    wp.space_from_dict(form)
    monkeypatch.setenv("VELMORAN_MAX_SPACE_ELEMENTS", str(elements - 1))
    with pytest.raises(wp.WireFormatError, match=f"has {elements} elements, more than the {elements - 1} "):
        wp.space_from_dict(form)


@pytest.mark.parametrize("n, declared", [([4000, 40000], "160000000"), ([2**62, 2**62], "more than 18446744073709551615")])
def test_the_default_bound_refuses_what_no_environment_declares(n, declared):
    with pytest.raises(wp.WireFormatError, match=f"has {declared} elements.*VELMORAN_MAX_SPACE_ELEMENTS"):
        wp.space_from_dict({"type": "MultiBinary", "n": n})

# ---- records ---------------------------------------------------------------------------------


def test_wire_defaults_is_a_plain_data_class():
    fields_ = dataclasses.fields(wp.WireDefaults)
    assert len(fields_) == 2 and fields_[0].type == fields_[1].type
    first = wp.WireDefaults()
    assert [getattr(first, f.name) for f in fields_] == [f.default for f in fields_]
    assert fields_[0].default != fields_[1].default
    assert wp.WireDefaults() == first and wp.WireDefaults.__bases__ == (object,)
    assert getattr(wp.WireDefaults, fields_[0].name) == fields_[0].default
    with pytest.raises(TypeError):
        hash(first)


def test_timeouts_are_class_attributes_in_seconds():
    for name in ("DIAL", "PROMOTE", "EXCHANGE"):
        value = getattr(wp.Timeouts, name)
        assert isinstance(value, float) and value > 0
    assert wp.Timeouts.__module__ == "velmoran._internal.wirepack"


# ---- guarded awaiting ------------------------------------------------------------------------


def run(coro):
    return asyncio.run(coro)


class Handler:
    def __init__(self, raises=None):
        self.calls = []
        self.raises = raises

    async def __call__(self, name, text):
        self.calls.append((name, text))
        if self.raises:
            raise self.raises


async def returns_five():
    await asyncio.sleep(0)
    return 5


async def fails(exc):
    await asyncio.sleep(0)
    raise exc


def test_swallow_exc_returns_the_result():
    handler = Handler()
    assert run(wp.swallow_exc(returns_five(), on_error=handler)) == 5 and handler.calls == []
    assert asyncio.iscoroutinefunction(wp.swallow_exc)


@pytest.mark.parametrize(
    "awaitable, expected",
    [(lambda: fails(ValueError("bad value")), ("ValueError", "bad value")), (lambda: 42, ("TypeError", None))],
    ids=["failure", "not awaitable"],
)
def test_swallow_exc_hands_ordinary_failures_to_the_handler(awaitable, expected):
    handler = Handler()
    assert run(wp.swallow_exc(awaitable(), on_error=handler)) is None
    assert len(handler.calls) == 1 and handler.calls[0][0] == expected[0]
    if expected[1] is not None:
        assert handler.calls[0][1] == expected[1]
    assert run(wp.swallow_exc(awaitable())) is None  # no handler: dropped


def test_swallow_exc_lets_cancellation_and_interrupts_through():
    handler = Handler()

    async def cancel_midway():
        task = asyncio.ensure_future(wp.swallow_exc(asyncio.sleep(10), on_error=handler))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(cancel_midway())
    with pytest.raises(KeyboardInterrupt):
        run(wp.swallow_exc(fails(KeyboardInterrupt()), on_error=handler))
    assert handler.calls == []


def test_swallow_exc_raises_what_the_handler_raises():
    handler = Handler(raises=RuntimeError("handler broke"))
    with pytest.raises(RuntimeError, match="handler broke") as info:
        run(wp.swallow_exc(fails(ValueError("first")), on_error=handler))
    assert isinstance(info.value.__context__, ValueError)


def test_swallow_exc_on_error_is_keyword_only():
    with pytest.raises(TypeError):
        wp.swallow_exc(5, Handler())


# ---- the module ------------------------------------------------------------------------------


def test_module_runs_without_the_python_codec_packages():
    code = (
        "import sys\n"
        "from velmoran._internal import wirepack as wp\n"
        "assert wp.unpack_response(wp.pack_request({'a': [1]})) == {'a': [1]}\n"
        "assert not {'msgpack', 'lz4'} & set(sys.modules)\n"
        "assert wp.spaces is __import__('gymnasium').spaces\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_threads_pack_and_unpack_concurrently():
    rng = np.random.default_rng(5)
    messages = [{"obs": rng.random((200, 200), dtype=np.float32), "i": i, "k": f"env-{i}"} for i in range(8)]
    errors = []

    def work(msg):
        try:
            for _ in range(10):
                got = wp.unpack_response(wp.pack_request(msg))
                assert got["i"] == msg["i"] and got["k"] == msg["k"]
                assert np.array_equal(got["obs"], msg["obs"]) and got["obs"].shape == msg["obs"].shape
        except Exception as exc:  # collected for the main thread
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(m,)) for m in messages]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == [] and not any(t.is_alive() for t in threads)
