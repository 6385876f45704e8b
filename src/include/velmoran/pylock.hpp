// Holding a Python lock object (threading.Lock, threading.RLock) for a C++ scope.
//
// `acquire()` of a threading lock releases the GIL while it blocks, so holding one from C++
// cannot deadlock against Python threads that need the GIL to release it.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace velmoran {

namespace py = pybind11;

class py_lock_guard {
public:
    explicit py_lock_guard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    py_lock_guard(const py_lock_guard &) = delete;
    py_lock_guard &operator=(const py_lock_guard &) = delete;
    ~py_lock_guard() {
        // A release that fails (never seen with threading locks) must not escape a destructor;
        // the pending Python error is kept for whoever unwinds through here.
        try {
            lock_.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing a velmoran lock");
        }
    }

private:
    py::object lock_;
};

}  // namespace velmoran
