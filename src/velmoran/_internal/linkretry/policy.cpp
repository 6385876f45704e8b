// `ConnectionPolicy`: a real dataclass of retry settings with the back-off computation, and
// `dataclass_py310`, the record-class wrapper it is declared with.
#include "parts.hpp"

#include <algorithm>
#include <cmath>

namespace linkretry {

namespace {

namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;

// The growth factor of the back-off, also the default number of attempts.
constexpr long GROWTH = 3;

py::dict fixed_options() {
    py::dict d;
    d["kw_only"] = true;  // fields are given by name, never by position
    d["slots"] = true;
    return d;
}

py::object dataclass_py310(py::args args, py::kwargs kwargs) {
    py::dict options = fixed_options();
    for (auto item : kwargs) {
        if (options.contains(item.first)) {
            pc::raise(PyExc_TypeError, "dataclass() got multiple values for keyword argument '" +
                                           py::str(item.first).cast<std::string>() + "'");
        }
        options[item.first] = item.second;
    }
    return py::module_::import("dataclasses").attr("dataclass")(*args, **options);
}

// The back-off of one policy, read from its fields as numbers.
struct backoff {
    double base_delay, max_delay, jitter;

    static backoff of(const py::handle &policy) {
        return {py::float_(policy.attr("base_delay")), py::float_(policy.attr("max_delay")),
                py::float_(policy.attr("jitter"))};
    }

    // base_delay * GROWTH ** (attempt - 1), capped at max_delay; below attempt 1 each step
    // divides by GROWTH again.
    double expected(long long attempt) const {
        const double delay = base_delay * std::pow(static_cast<double>(GROWTH), static_cast<double>(attempt - 1));
        return std::min(delay, max_delay);
    }

    // A uniform draw between d - s and d + s (s = d * jitter), from the host's shared generator,
    // as random.uniform draws it.
    double jittered(long long attempt) const {
        static pycall::kept draw{"random", "random"};
        const double d = expected(attempt);
        const double low = d - d * jitter, high = d + d * jitter;
        return low + (high - low) * py::float_(draw()()).cast<double>();
    }
};

long long attempt_number(const py::handle &attempt) { return pycall::to_int(attempt).cast<long long>(); }

py::float_ expected_delay(py::object self, py::object attempt) {
    return py::float_(backoff::of(self).expected(attempt_number(attempt)));
}

py::float_ compute_delay(py::object self, py::object attempt) {
    return py::float_(backoff::of(self).jittered(attempt_number(attempt)));
}

py::float_ total_timeout(py::object self) {
    const long long attempts = pycall::to_int(self.attr("max_attempts")).cast<long long>();
    const backoff b = backoff::of(self);
    double total = 0.0;
    for (long long i = 1; i <= attempts; ++i) {
        total += b.expected(i);
    }
    return py::float_(total);
}

}  // namespace

void add_policy(py::module_ &m) {
    py::object dc = cb::native_function(py::cpp_function(&dataclass_py310),
                                      {.name = "dataclass_py310",
                                       .module = kModule,
                                       .doc = "dataclasses.dataclass with this module's fixed options (kw_only, slots)."});
    m.attr("dataclass_py310") = dc;

    py::object typing = py::module_::import("typing");
    py::object builtins = py::module_::import("builtins");
    py::object real = builtins.attr("float");
    py::dict annotations;
    annotations["max_attempts"] = builtins.attr("int");
    annotations["base_delay"] = real;
    annotations["max_delay"] = real;
    annotations["jitter"] = real;
    annotations["timeout"] = typing.attr("Optional")[real];

    pc::builder policy(kModule, "ConnectionPolicy");
    policy.doc("Retry settings of one Communicator and the jittered exponential back-off between attempts.")
        .attr("__annotations__", annotations)
        .attr("max_attempts", py::int_(GROWTH))
        .attr("base_delay", py::float_(2.0))
        .attr("max_delay", py::float_(30.0))
        .attr("jitter", py::float_(0.25))
        .attr("timeout", py::none())
        .method("compute_delay", py::cpp_function(&compute_delay, py::arg("self"), py::arg("attempt")), false, "The randomised pause in seconds after the failed attempt number `attempt`.")
        .method("expected_delay", py::cpp_function(&expected_delay, py::arg("self"), py::arg("attempt")), false, "The pause before jitter after the failed attempt number `attempt`.")
        .property("total_timeout", py::cpp_function(&total_timeout, py::arg("self")),
                  "Sum of the pauses before jitter over attempts 1 to max_attempts.");
    m.attr("ConnectionPolicy") = dc(policy.build());
}

}  // namespace linkretry
