// workercount: `_global_num_workers`, the worker count that the Stable-Baselines3 hooks read
// when they load.
//
// No part of the package sets it: it stays none unless code running before the hooks load
// binds another count here, and the hooks then read at least one worker from it.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(workercount, m) {
    m.doc() = "The worker count that the Stable-Baselines3 hooks read when they load.";
    m.attr("_global_num_workers") = py::none();
}
