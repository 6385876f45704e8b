// MessagePack writer: one pass over the Python object, straight into the byte buffer.
//
// What is packed natively, and in which order the kinds are tested, follows Python's
// `msgpack.packb(obj, use_bin_type=True, default=_default)`: None, booleans, integers,
// floats, bytes and bytearray, text, dicts, extension values, lists and tuples, memoryviews;
// everything else goes through the codec's packing hook (NumPy arrays and scalars) or fails
// with `TypeError(type(obj))`.
#include "wirecodec.hpp"

#include <msgpack/pack.hpp>

namespace velmoran::wirepack {

namespace {

using packer = msgpack::packer<byte_buffer>;

// Floats are always written as float64: msgpack-cxx's own `pack_double` writes integral
// values as integers, which would come back as ints.
inline void write_float64(byte_buffer &out, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char buf[9];
    buf[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) {
        buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    }
    out.write(buf, 9);
}

[[noreturn]] void raise_unpackable(PyObject *o) {
    // The packing hook's error: TypeError whose one argument is the type itself.
    PyErr_SetObject(PyExc_TypeError, reinterpret_cast<PyObject *>(Py_TYPE(o)));
    throw py::error_already_set();
}

[[noreturn]] void raise_not_serializable(PyObject *o) {
    PyErr_Format(PyExc_TypeError, "can not serialize '%.200s' object", Py_TYPE(o)->tp_name);
    throw py::error_already_set();
}

std::uint32_t checked_len(Py_ssize_t n, const char *what) {
    if (n < 0 || static_cast<unsigned long long>(n) > 0xffffffffULL) {
        throw py::value_error(std::string(what) + " is too large for MessagePack (more than 4 GiB)");
    }
    return static_cast<std::uint32_t>(n);
}

// True when `o` is an extension value: the codec's ExtType, or one of the same shape from
// another MessagePack library (a two-item tuple type named ExtType, like msgpack's).
bool is_ext_value(PyObject *o) {
    if (Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(R().ext_type)) {
        return true;
    }
    return PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2 && std::strcmp(Py_TYPE(o)->tp_name, "ExtType") == 0;
}

class walker {
public:
    explicit walker(byte_buffer &out) : out_(out), pk_(out) {}

    // `hooked`: the value came out of the packing hook, which runs at most once per value.
    void pack(PyObject *o, int depth, bool hooked = false) {
        if (depth > MAX_NESTING) {
            throw py::value_error("the message is nested deeper than " + std::to_string(MAX_NESTING) +
                                  " levels (MAX_NESTING); is it a structure that contains itself?");
        }
        PyTypeObject *t = Py_TYPE(o);
        if (o == Py_None) {
            pk_.pack_nil();
        } else if (o == Py_True) {
            pk_.pack_true();
        } else if (o == Py_False) {
            pk_.pack_false();
        } else if (t == &PyLong_Type) {
            pack_long(o);
        } else if (t == &PyFloat_Type) {
            write_float64(out_, PyFloat_AS_DOUBLE(o));
        } else if (t == &PyUnicode_Type) {
            pack_str(o);
        } else if (t == &PyDict_Type) {
            pack_dict(o, depth);
        } else if (t == &PyList_Type) {
            pack_list(o, depth);
        } else if (t == &PyTuple_Type) {
            pack_tuple(o, depth);
        } else if (t == &PyBytes_Type) {
            pack_bin(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
        } else if (!pack_subclass(o, depth)) {
            if (hooked) {
                raise_not_serializable(o);
            }
            pack_hooked(o, depth);
        }
    }

private:
    void pack_long(PyObject *o) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) {
                throw py::error_already_set();
            }
            pk_.pack_int64(v);
            return;
        }
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                pk_.pack_uint64(u);
                return;
            }
            PyErr_Clear();
        }
        // Outside MessagePack's integer range: the hook has no form for it either.
        raise_unpackable(o);
    }

    void pack_str(PyObject *o) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(o, &n);
        if (p == nullptr) {
            throw py::error_already_set();
        }
        const std::uint32_t len = checked_len(n, "a text");
        pk_.pack_str(len);
        out_.write(p, len);
    }

    void pack_bin(const char *p, Py_ssize_t n) {
        const std::uint32_t len = checked_len(n, "a bytes value");
        pk_.pack_bin(len);
        out_.write(p, len);
    }

    void pack_dict(PyObject *o, int depth) {
        const Py_ssize_t n = PyDict_GET_SIZE(o);
        pk_.pack_map(checked_len(n, "a dict"));
        Py_ssize_t pos = 0, written = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v)) {
            if (written == n) {
                break;
            }
            // Held while packed: packing may call into NumPy, which may run arbitrary code.
            py::object key = py::reinterpret_borrow<py::object>(k);
            py::object value = py::reinterpret_borrow<py::object>(v);
            pack(key.ptr(), depth + 1);
            pack(value.ptr(), depth + 1);
            ++written;
        }
        if (written != n) {
            throw py::value_error("a dict changed size while it was being packed");
        }
    }

    void pack_items(PyObject *items, int depth) {
        // `items`: a list of (key, value) pairs, from a dict subclass's own `items()`.
        const Py_ssize_t n = PyList_GET_SIZE(items);
        pk_.pack_map(checked_len(n, "a dict"));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *pair = PyList_GET_ITEM(items, i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                throw py::type_error("items() of a mapping must give (key, value) pairs");
            }
            pack(PyTuple_GET_ITEM(pair, 0), depth + 1);
            pack(PyTuple_GET_ITEM(pair, 1), depth + 1);
        }
    }

    void pack_list(PyObject *o, int depth) {
        const Py_ssize_t n = PyList_GET_SIZE(o);
        pk_.pack_array(checked_len(n, "a list"));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i >= PyList_GET_SIZE(o)) {
                throw py::value_error("a list changed size while it was being packed");
            }
            PyObject *item = PyList_GET_ITEM(o, i);
            const PyTypeObject *t = Py_TYPE(item);
            // Leaves that run no code are packed without holding a reference.
            if (t == &PyFloat_Type) {
                write_float64(out_, PyFloat_AS_DOUBLE(item));
            } else if (t == &PyLong_Type) {
                pack_long(item);
            } else {
                py::object held = py::reinterpret_borrow<py::object>(item);
                pack(held.ptr(), depth + 1);
            }
        }
    }

    void pack_tuple(PyObject *o, int depth) {
        const Py_ssize_t n = PyTuple_GET_SIZE(o);
        pk_.pack_array(checked_len(n, "a tuple"));
        for (Py_ssize_t i = 0; i < n; ++i) {
            pack(PyTuple_GET_ITEM(o, i), depth + 1);
        }
    }

    // Subclasses of the native kinds, in the order msgpack tests them. False: not native.
    bool pack_subclass(PyObject *o, int depth) {
        if (PyLong_Check(o)) {
            pack_long(o);
        } else if (PyFloat_Check(o)) {
            write_float64(out_, PyFloat_AsDouble(o));
        } else if (PyBytes_Check(o)) {
            pack_bin(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
        } else if (PyByteArray_Check(o)) {
            pack_bin(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o));
        } else if (PyUnicode_Check(o)) {
            pack_str(o);
        } else if (PyDict_Check(o)) {
            py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(o));
            if (!items) {
                throw py::error_already_set();
            }
            pack_items(items.ptr(), depth);
        } else if (is_ext_value(o)) {
            pack_ext(o);
        } else if (PyList_Check(o)) {
            pack_list(o, depth);
        } else if (PyTuple_Check(o)) {
            pack_tuple(o, depth);
        } else if (PyMemoryView_Check(o)) {
            Py_buffer view;
            if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) {
                throw py::error_already_set();
            }
            try {
                pack_bin(static_cast<const char *>(view.buf), view.len);
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
            PyBuffer_Release(&view);
        } else {
            return false;
        }
        return true;
    }

    void pack_ext(PyObject *o) {
        PyObject *code_obj = PyTuple_GET_ITEM(o, 0);
        PyObject *data = PyTuple_GET_ITEM(o, 1);
        const long code = PyLong_Check(code_obj) ? PyLong_AsLong(code_obj) : -1000;
        if (code < -128 || code > 127) {
            if (PyErr_Occurred()) {
                PyErr_Clear();
            }
            throw py::value_error("an extension value's code must be an integer from -128 to 127");
        }
        if (!PyBytes_Check(data)) {
            throw py::type_error("an extension value's data must be bytes");
        }
        const std::uint32_t len = checked_len(PyBytes_GET_SIZE(data), "an extension value");
        pk_.pack_ext(len, static_cast<std::int8_t>(code));
        out_.write(PyBytes_AS_STRING(data), len);
    }

    // The packing hook: arrays in their wire form, NumPy scalars as plain values.
    void pack_hooked(PyObject *o, int depth) {
        if (PyObject_TypeCheck(o, R().ndarray)) {
            pack_ndarray(o, out_, depth);
        } else if (PyObject_TypeCheck(o, R().generic)) {
            py::object plain = py::reinterpret_steal<py::object>(PyObject_CallMethod(o, "item", nullptr));
            if (!plain) {
                throw py::error_already_set();
            }
            pack(plain.ptr(), depth, true);
        } else {
            raise_unpackable(o);
        }
    }

    byte_buffer &out_;
    packer pk_;
};

}  // namespace

void pack_object_at(PyObject *obj, byte_buffer &out, int depth) { walker(out).pack(obj, depth); }

void pack_object(PyObject *obj, byte_buffer &out) { walker(out).pack(obj, 0); }

}  // namespace velmoran::wirepack
