// Python objects the codec looks up once, the codec's error, and the per-thread scratch buffers.
#include "wirecodec.hpp"

#include <cmath>
#include <limits>

namespace velmoran::wirepack {

namespace {

// Filled once while the module loads; the references are kept until the process exits, so
// nothing here is released after the interpreter has gone.
refs g_refs{};

PyObject *keep(py::object o) { return o.release().ptr(); }

// Scratch buffers keep their memory between messages; after a message larger than this
// they give it back.
constexpr std::size_t KEEP_SCRATCH = std::size_t(4) << 20;

struct scratch_set {
    byte_buffer bufs[4];
    bool busy[4] = {false, false, false, false};
};

thread_local scratch_set t_scratch;

}  // namespace

const refs &R() { return g_refs; }

void init_refs(py::object ext_type, py::object wire_error) {
    py::module_ np = py::module_::import("numpy");
    g_refs.np = keep(np);
    g_refs.ndarray = reinterpret_cast<PyTypeObject *>(keep(np.attr("ndarray")));
    g_refs.generic = reinterpret_cast<PyTypeObject *>(keep(np.attr("generic")));
    g_refs.floating = reinterpret_cast<PyTypeObject *>(keep(np.attr("floating")));
    g_refs.ext_type = keep(std::move(ext_type));
    g_refs.wire_error = keep(std::move(wire_error));
    g_refs.spaces = keep(py::module_::import("gymnasium.spaces"));
    g_refs.nan = keep(py::float_(std::numeric_limits<double>::quiet_NaN()));
    g_refs.pos_inf = keep(py::float_(std::numeric_limits<double>::infinity()));
    g_refs.neg_inf = keep(py::float_(-std::numeric_limits<double>::infinity()));
    g_refs.nan_marker = keep(py::str(NAN_MARKER.data(), NAN_MARKER.size()));
    g_refs.pos_inf_marker = keep(py::str(POS_INF_MARKER.data(), POS_INF_MARKER.size()));
    g_refs.neg_inf_marker = keep(py::str(NEG_INF_MARKER.data(), NEG_INF_MARKER.size()));
}

void wire_error(const std::string &message) {
    PyErr_SetString(g_refs.wire_error, message.c_str());
    throw py::error_already_set();
}

scratch_lease::scratch_lease(int slot) : slot_(slot), buf_(&own_) {
    scratch_set &s = t_scratch;
    if (!s.busy[slot]) {
        s.busy[slot] = true;
        leased_ = true;
        buf_ = &s.bufs[slot];
        buf_->clear();
    }
}

scratch_lease::~scratch_lease() {
    if (leased_) {
        scratch_set &s = t_scratch;
        s.bufs[slot_].clear();
        s.bufs[slot_].trim(KEEP_SCRATCH);
        s.busy[slot_] = false;
    }
}

}  // namespace velmoran::wirepack
