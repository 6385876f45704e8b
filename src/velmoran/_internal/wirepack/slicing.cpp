// Cutting a packed message into numbered, self-describing slices for the relay:
// "<ident>|<index>|<total>|<kind>|<piece>", each piece at most SLICE_SIZE characters.
#include "wirepack.hpp"

namespace velmoran::wirepack {

// Builds one text per piece of at most SLICE_SIZE characters, made of the prefix, the slice's
// index, the total, the kind text and the piece, all joined by SLICE_SEP.
py::list slice_data(py::handle data, py::handle kind, py::handle ident) {
    // In this order: the length, then the sender's text, then the slices.
    const Py_ssize_t length = PyObject_Size(data.ptr());
    if (length < 0) {
        throw py::error_already_set();
    }
    const Py_ssize_t size = static_cast<Py_ssize_t>(SLICE_SIZE);
    // Ceiling division: with a size of 100, a length of 250 gives 349 / 100 = 3 slices, and a
    // length of 0 gives none.
    const Py_ssize_t total = (length + size - 1) / size;
    py::str prefix = ident.is_none() ? py::str(SLICE_DEFAULT_IDENT.data(), SLICE_DEFAULT_IDENT.size())
                                     : py::str(ident);
    py::list slices(total);
    // Empty data returns before `kind` is formatted, so a kind that cannot be formatted raises
    // only when there is data.
    if (total == 0) {
        return slices;
    }
    py::str kind_text = py::reinterpret_steal<py::str>(PyObject_Format(kind.ptr(), nullptr));
    if (!kind_text) {
        throw py::error_already_set();
    }
    const py::str sep(SLICE_SEP.data(), SLICE_SEP.size());
    const py::str total_text(std::to_string(total));
    // Text is cut by code point; any other sequence is sliced, then formatted into text below.
    const bool is_text = PyUnicode_Check(data.ptr());
    for (Py_ssize_t i = 0; i < total; ++i) {
        const Py_ssize_t start = i * size;
        // The last piece ends at `length`, so it may be shorter than SLICE_SIZE.
        const Py_ssize_t end = std::min(length, start + size);
        py::object piece = py::reinterpret_steal<py::object>(
            is_text ? PyUnicode_Substring(data.ptr(), start, end) : PySequence_GetSlice(data.ptr(), start, end));
        if (!piece) {
            throw py::error_already_set();
        }
        if (!PyUnicode_CheckExact(piece.ptr())) {
            piece = py::reinterpret_steal<py::object>(PyObject_Format(piece.ptr(), nullptr));
            if (!piece) {
                throw py::error_already_set();
            }
        }
        py::list fields(5);
        fields[0] = prefix;
        fields[1] = py::str(std::to_string(i));
        fields[2] = total_text;
        fields[3] = kind_text;
        fields[4] = piece;
        PyObject *joined = PyUnicode_Join(sep.ptr(), fields.ptr());
        if (joined == nullptr) {
            throw py::error_already_set();
        }
        // The list slot takes over the reference that the join returned.
        PyList_SET_ITEM(slices.ptr(), i, joined);
    }
    return slices;
}

}  // namespace velmoran::wirepack
