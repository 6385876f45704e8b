// The MessagePack hooks of the codec as Python sees them: `_default` (packing) and `_ext_hook`
// (unpacking).
#include "wirepack.hpp"

namespace velmoran::wirepack {

// Arrays go to array_default and NumPy scalars to their plain value through item(); anything else
// raises TypeError whose only argument is the type itself, which _unsendable in module.cpp reads
// back.
py::object py_default(py::handle obj) {
    PyObject *o = obj.ptr();
    if (PyObject_TypeCheck(o, R().ndarray)) {
        return array_default(o);
    }
    if (PyObject_TypeCheck(o, R().generic)) {
        return obj.attr("item")();
    }
    PyErr_SetObject(PyExc_TypeError, reinterpret_cast<PyObject *>(Py_TYPE(o)));
    throw py::error_already_set();
}

py::object py_ext_hook(int code, py::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        throw py::error_already_set();
    }
    // The buffer is released on both paths, since ext_value may throw.
    try {
        py::object value = ext_value(code, static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
        PyBuffer_Release(&view);
        return value;
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
}

}  // namespace velmoran::wirepack
