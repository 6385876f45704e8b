// The codec module's records and its guarded awaiting.
#include "wirepack.hpp"

#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>

#include <vector>

namespace velmoran::wirepack {

namespace {

namespace pycall = velmoran::pycall;

constexpr const char *kModule = "velmoran._internal.wirepack";

struct record_field {
    const char *name;
    py::object type;
    py::object default_value;
};

// A data class made with the standard facility and its default options.
py::object make_record(const char *name, const std::vector<record_field> &fields, const char *doc) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::list definitions;
    for (const record_field &f : fields) {
        definitions.append(py::make_tuple(f.name, f.type, dataclasses.attr("field")(py::arg("default") = f.default_value)));
    }
    py::object cls = dataclasses.attr("make_dataclass")(name, definitions);
    cls.attr("__module__") = kModule;
    cls.attr("__qualname__") = name;
    cls.attr("__doc__") = doc;
    return cls;
}

// Default time-outs, in seconds.
constexpr double DIAL_TIMEOUT = 10.0;      // opening a websocket and waiting for the handshake verdict
constexpr double PROMOTE_TIMEOUT = 10.0;   // waiting for the registration reply
constexpr double EXCHANGE_TIMEOUT = 60.0;  // one relay request and its reply (a batch of environment steps)

aio::coro swallow(py::object aw, py::object on_error) {
    py::object failure;
    try {
        py::object result = co_await aw;
        co_return result;
    } catch (py::error_already_set &e) {
        // Only ordinary failures are swallowed: cancellation, interrupts and exits pass.
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        failure = e.value();
    } catch (py::builtin_exception &e) {
        // Raised by the bridge itself, e.g. the TypeError for a value that is not awaitable.
        failure = pycall::as_python_error(e).value();
    }
    if (on_error.is_none()) {
        co_return py::none();
    }
    try {
        py::object name = py::type::handle_of(failure).attr("__name__");
        py::object pending = on_error(name, py::str(failure));
        co_await pending;
    } catch (py::error_already_set &e) {
        // The handler's own failure carries the failure of `aw` as its context.
        pycall::chain(e.value(), failure);
        throw;
    }
    co_return py::none();
}

}  // namespace

py::object make_wire_defaults() {
    return make_record("WireDefaults",
                       {{"slice_size", py::type::of(py::int_(0)), py::int_(SLICE_SIZE)},
                        {"max_unpacked_size", py::type::of(py::int_(0)), py::int_(MAX_UNPACKED_SIZE)}},
                       "The codec's wire defaults: the slice size of the relay, in characters of packed text, and "
                       "the largest size, in bytes, that one packed message may decompress to.");
}

py::object make_timeouts() {
    py::object float_type = py::type::of(py::float_(0.0));
    return make_record("Timeouts",
                       {{"DIAL", float_type, py::float_(DIAL_TIMEOUT)},
                        {"PROMOTE", float_type, py::float_(PROMOTE_TIMEOUT)},
                        {"EXCHANGE", float_type, py::float_(EXCHANGE_TIMEOUT)}},
                       "Default time-outs in seconds, read as class attributes: DIAL (opening a connection and "
                       "waiting for the handshake verdict), PROMOTE (waiting for the registration reply) and "
                       "EXCHANGE (one request and its reply on a relay connection).");
}

py::object make_swallow_exc() {
    namespace cb = velmoran::callable;
    py::cpp_function impl(
        [](py::object aw, py::object on_error) { return swallow(std::move(aw), std::move(on_error)); },
        py::arg("aw"), py::kw_only(), py::arg("on_error") = py::none());
    return cb::native_function(
        std::move(impl), {.name = "swallow_exc",
                          .module = kModule,
                          .is_async = true,
                          .doc = "Awaits `aw` and returns its result. An ordinary failure (an Exception) is not raised: "
                                 "when `on_error` is given it is called with the exception's class name and text and "
                                 "its awaitable is awaited; the result is then None. Cancellation, interrupts and "
                                 "exits pass."});
}

}  // namespace velmoran::wirepack
