// Coroutines and callables that the tests drive the shared C++ layer through.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>

namespace py = pybind11;
using velmoran::aio::coro;
namespace cb = velmoran::callable;

namespace {

// Appends `text` to `log` when the coroutine frame that holds it is destroyed.
struct frame_marker {
    py::list log;
    std::string text;
    ~frame_marker() { log.append(text); }
};

coro await_value(py::object awaitable) {
    py::object value = co_await awaitable;
    co_return value;
}

coro sleep_add(py::object a, py::object b, double delay) {
    co_await py::module_::import("asyncio").attr("sleep")(delay);
    co_return a + b;
}

// Awaits every awaitable in turn and returns their results as a list.
coro await_all(py::list awaitables) {
    py::list out;
    for (py::handle a : awaitables) {
        out.append(co_await py::reinterpret_borrow<py::object>(a));
    }
    co_return out;
}

// Returns the name of the exception type that awaiting raised, or the value.
coro catch_error(py::object awaitable) {
    try {
        co_return co_await awaitable;
    } catch (py::error_already_set &e) {
        co_return py::str(e.type().attr("__name__"));
    }
}

coro raise_after(py::object awaitable, std::string message) {
    co_await awaitable;
    throw py::value_error(message);
}

// Records its life in `log`: "enter", "cancelled" when cancellation reaches it, "frame freed".
coro guarded_wait(py::object awaitable, py::list log) {
    frame_marker marker{log, "frame freed"};
    log.append("enter");
    try {
        co_return co_await awaitable;
    } catch (py::error_already_set &e) {
        if (e.matches(py::module_::import("asyncio").attr("CancelledError"))) {
            log.append("cancelled");
        }
        throw;
    }
}

coro nested(py::object delay) {
    // A C++ coroutine awaiting another one.
    py::object inner = co_await sleep_add(py::int_(1), py::int_(2), delay.cast<double>());
    co_return inner * py::int_(10);
}

coro return_tuple() { co_return py::make_tuple(1, 2); }

// Returns its argument without awaiting anything: a call that runs to its end at once.
coro ready(py::object value) { co_return value; }

// Awaits `ready`: one native coroutine driving another.
coro ready_nested(py::object value) { co_return co_await ready(std::move(value)); }

// Three object arguments and a result made of them (the arguments must not leak into the
// coroutine's own state).
coro join3(py::object a, py::object b, py::object c) { co_return a + b + c; }

}  // namespace

PYBIND11_MODULE(_bridgecheck, m) {
    velmoran::aio::bind(m);
    velmoran::callable::bind(m);

    m.def("await_value", &await_value);
    m.def("sleep_add", &sleep_add, py::arg("a"), py::arg("b"), py::arg("delay") = 0.0);
    m.def("await_all", &await_all);
    m.def("catch_error", &catch_error);
    m.def("raise_after", &raise_after);
    m.def("guarded_wait", &guarded_wait);
    m.def("nested", &nested);
    m.def("return_tuple", &return_tuple);
    m.def("ready", &ready, py::arg("value"));
    m.def("ready_nested", &ready_nested, py::arg("value"));
    m.def("join3", &join3, py::arg("a"), py::arg("b"), py::arg("c"));

    // A class made at run time whose methods are native functions.
    py::dict ns;
    ns["__module__"] = "velmoran._internal._bridgecheck";
    ns["scale"] = cb::make_function(
        py::cpp_function([](py::object self, py::object x, py::object factor) { return x * factor; },
                         py::arg("self"), py::arg("x"), py::kw_only(), py::arg("factor") = 2),
        {.name = "scale",
         .qualname = "Scaler.scale",
         .module = "velmoran._internal._bridgecheck",
         .signature = cb::signature({{"self"}, {"x"}, {"factor", cb::kind::keyword_only, py::int_(2)}})});
    ns["scale_later"] = cb::make_function(
        py::cpp_function([](py::object self, py::object x) -> coro {
            co_await py::module_::import("asyncio").attr("sleep")(0);
            co_return x * py::int_(3);
        }),
        {.name = "scale_later",
         .qualname = "Scaler.scale_later",
         .module = "velmoran._internal._bridgecheck",
         .signature = cb::signature({{"self"}, {"x"}}),
         .is_async = true});
    m.attr("Scaler") = py::module_::import("builtins").attr("type")("Scaler", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    m.attr("double") = cb::make_function(
        py::cpp_function([](py::object x) { return x * py::int_(2); }),
        {.name = "double", .module = "velmoran._internal._bridgecheck", .signature = cb::signature({{"x"}})});
    m.def("wraps", [](py::object impl, py::object wrapped, bool is_async) { return cb::wraps(impl, wrapped, is_async); });
}
