// The package's error boundary: converting any exception into a `RemoteException`, printing
// the one error line that describes an exception, handing a `RemoteException` to a reporter at
// most once, and `RemoteHandler`, the wrapper that applies these rules to every public function
// and method of the package.
//
// Helpers (`create_exception`, `report_exception`, the printers, the exception table …) are
// looked up in the module's namespace at every use, as module code would.
#include <velmoran/aio.hpp>
#include <velmoran/callable.hpp>
#include <velmoran/pycall.hpp>

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pycall = velmoran::pycall;
using velmoran::aio::coro;

namespace {

using pycall::chain;
using pycall::is_instance;
using pycall::truthy;

constexpr const char *kModule = "velmoran._internal.faultgate";

// A coroutine reporter started from a thread without a running loop runs on a temporary loop;
// it may hold that thread this long before it is cancelled (seconds).
constexpr double REPORT_TIMEOUT = 5.0;
// How long a cancelled reporter, and what it left behind, may take to wind down (seconds).
constexpr double REPORT_CANCEL_GRACE = 1.0;

// The error line: lead-in, title, separator, help text.
constexpr const char *LINE_LEAD = "[velmoran] ";
constexpr const char *LINE_SEPARATOR = ": ";
// The message is the help text, which already ends with the exception's text (once: the
// places in the package's code where it failed are no news to the user). Only a fallback
// description, which cannot quote the exception, gets its text after this joint.
constexpr const char *JOINT_FIRST = " | ";
// Used when the exception table cannot describe an exception.
constexpr const char *FALLBACK_TITLE = "Unclassified error";
constexpr const char *FALLBACK_DETAIL = "velmoran could not describe this error.";
constexpr const char *FALLBACK_HELP = "Read the traceback above for its cause.";
// Between a wrapper's message and the text of the error it wraps.
constexpr const char *CAUSE_JOINT = ": ";

// The report values of a `RemoteException`, in the order the reporter receives them. The
// message is not among them, so it survives a report for those who catch the exception.
constexpr const char *REPORT_FIELDS[] = {"title", "detail", "help_text"};

// ---- reporting --------------------------------------------------------------------------

// Runs `coro` to its end on a new loop of this thread, bounded by the report time-out; the
// loop is closed in every case and never becomes the thread's current loop.
void run_bounded(const py::module_ &asyncio, py::object coro, double timeout) {
    py::object loop = asyncio.attr("new_event_loop")();
    struct closer {
        py::object loop;
        ~closer() {
            try {
                loop.attr("close")();
            } catch (py::error_already_set &) {
            }
        }
    } close_loop{loop};

    auto wait = [&](const py::object &tasks, double limit) {
        loop.attr("run_until_complete")(asyncio.attr("wait")(tasks, py::arg("timeout") = limit));
    };
    py::object task = loop.attr("create_task")(std::move(coro));
    wait(py::make_tuple(task), timeout);
    bool timed_out = !truthy(task.attr("done")());
    if (timed_out) {
        task.attr("cancel")();
        wait(py::make_tuple(task), REPORT_CANCEL_GRACE);
    }
    // Tasks the reporter started and left running end with the loop.
    py::set rest = asyncio.attr("all_tasks")(loop);
    rest.attr("discard")(task);
    if (py::len(rest) > 0) {
        for (py::handle t : rest) {
            t.attr("cancel")();
        }
        wait(rest, REPORT_CANCEL_GRACE);
    }
    wait(py::make_tuple(loop.attr("create_task")(loop.attr("shutdown_asyncgens")())), REPORT_CANCEL_GRACE);

    if (timed_out) {
        PyErr_Format(PyExc_TimeoutError, "the reporter did not finish within %S s and was cancelled",
                     py::float_(timeout).ptr());
        throw py::error_already_set();
    }
    task.attr("result")();
}

void fire_and_forget(const py::dict &g, py::object coro) {
    py::module_ asyncio = g["asyncio"];
    py::object task;
    bool no_loop = false;
    try {
        py::object loop = asyncio.attr("get_running_loop")();
        task = loop.attr("create_task")(coro);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) {
            throw;
        }
        no_loop = true;
    }
    if (no_loop) {
        run_bounded(asyncio, std::move(coro), py::float_(g["REPORT_TIMEOUT"]));
        return;
    }
    // The loop keeps only a weak reference to its tasks: hold this one until it is done.
    py::object pending = g["_PENDING_REPORTS"];
    pending.attr("add")(task);
    task.attr("add_done_callback")(pending.attr("discard"));
}

py::object report_exception(const py::dict &g, py::object exc, py::object reporter) {
    if (!truthy(reporter) || !truthy(exc.attr("reportable"))) {
        return exc;
    }
    for (const char *field : REPORT_FIELDS) {
        if (!truthy(exc.attr(field))) {
            return exc;
        }
    }
    // The reporter's own failure is not the news.
    pycall::best_effort([&] {
        py::object first = exc.attr(REPORT_FIELDS[0]);
        py::object second = exc.attr(REPORT_FIELDS[1]);
        py::object third = exc.attr(REPORT_FIELDS[2]);
        py::module_ asyncio = g["asyncio"];
        if (truthy(asyncio.attr("iscoroutinefunction")(reporter))) {
            g["_fire_and_forget"](reporter(first, second, third));
        } else {
            reporter(first, second, third);
        }
    });
    exc.attr("reportable") = false;
    exc.attr(REPORT_FIELDS[1]) = py::none();
    exc.attr(REPORT_FIELDS[2]) = py::none();
    return exc;
}

// ---- conversion and printing ------------------------------------------------------------

struct description {
    py::object title, detail, help;
    bool fallback = false;  // the table could not describe the exception (nor quote its text)
};

description describe(const py::dict &g, const py::object &exc) {
    try {
        py::tuple d = py::tuple(g["determine_exception"](exc));
        if (py::len(d) != 3) {
            throw py::value_error("a description holds three texts");
        }
        return {d[0], d[1], d[2]};
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
    } catch (py::builtin_exception &) {
    }
    return {py::str(FALLBACK_TITLE), py::str(FALLBACK_DETAIL), py::str(FALLBACK_HELP), true};
}

py::str error_line(const description &d) {
    return py::str(LINE_LEAD) + pycall::format(d.title) + py::str(LINE_SEPARATOR) + pycall::format(d.help);
}

py::object print_exception(const py::dict &g, py::object exc, py::object as_error) {
    if (is_instance(exc, g["RemoteException"])) {
        return exc;
    }
    description d = describe(g, exc);
    py::object printer = truthy(as_error) ? g["bad_news"] : g["warn_news"];
    printer(error_line(d));
    return py::none();
}

py::object create_exception(const py::dict &g, py::object exc, py::object print_line) {
    if (is_instance(exc, g["RemoteException"])) {
        return exc;
    }
    description d = describe(g, exc);
    if (truthy(print_line)) {
        py::str line = error_line(d);
        // A closed or broken stdout must not replace the error being converted.
        pycall::best_effort([&] { g["bad_news"](line); });
    }
    py::str message = d.fallback ? py::str(pycall::format(d.help) + py::str(JOINT_FIRST) + pycall::format(exc))
                                 : pycall::format(d.help);
    return g["RemoteException"](py::arg("title") = d.title, py::arg("help_text") = d.help,
                                py::arg("detail") = d.detail, py::arg("message") = message);
}

// ---- the wrapper ------------------------------------------------------------------------

struct handler_options {
    py::object exc_cls, message, reporter, print, exit;
};

struct wrap_state {
    std::shared_ptr<const handler_options> options;
    py::object func;
};

// Raises `exc` while `context` is being handled.
[[noreturn]] void raise_from_handling(const py::object &exc, const py::object &context) {
    chain(exc, context);
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    PyErr_Restore(py::type::of(exc).inc_ref().ptr(), exc.inc_ref().ptr(), tb);
    throw py::error_already_set();
}

// Runs one step of the failure handling; an error it raises leaves the wrapper with the
// caught exception as its context.
template <class F>
auto while_handling(const py::object &caught, F &&step) -> decltype(step()) {
    try {
        return step();
    } catch (py::error_already_set &e) {
        chain(e.value(), caught);
        throw;
    } catch (py::builtin_exception &b) {
        py::error_already_set e = pycall::as_python_error(b);
        chain(e.value(), caught);
        throw e;
    }
}

// With exit=True an ordinary failure ends the process instead: SystemExit(1), raised while
// `caught` is being handled.
void exit_if_asked(const handler_options &o, const py::object &caught) {
    if (while_handling(caught, [&] { return truthy(o.exit); })) {
        raise_from_handling(py::handle(PyExc_SystemExit)(1), caught);
    }
}

// "ValueError: bad action" (or "ValueError" when it has no text): what a wrapper puts into the
// error class it wraps an ordinary error in.
py::str describe_cause(const py::object &exc) {
    py::str type_name = py::type::of(exc).attr("__name__");
    try {
        py::str text = py::str(exc);
        if (PyUnicode_GetLength(text.ptr()) > 0) {
            return py::str(type_name + py::str(CAUSE_JOINT) + text);
        }
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
    }
    return type_name;
}

[[noreturn]] void handle_failure(const wrap_state &state, const py::dict &g, py::error_already_set &e) {
    const handler_options &o = *state.options;
    py::object caught = e.value();

    py::object remote_cls = g["RemoteException"];
    if (e.matches(remote_cls)) {
        py::object reported = while_handling(caught, [&] { return g["report_exception"](caught, o.reporter); });
        exit_if_asked(o, caught);
        if (reported.is(caught)) {
            throw e;
        }
        raise_from_handling(reported, caught);
    }
    if (!pycall::is_ordinary(e)) {
        throw e;  // interrupts, exit requests, generator exits and cancellation pass unchanged
    }

    py::object converted = while_handling(caught, [&]() -> py::object {
        py::object exc = caught;
        bool has_cls = truthy(o.exc_cls);
        bool has_message = truthy(o.message);
        if (!has_cls && !has_message) {
            return exc;
        }
        py::tuple described = py::tuple(g["_EXCEPTION_MAP"]);
        if (is_instance(exc, described)) {
            return exc;
        }
        // Taken before the message replaces the arguments: the wrapping error keeps the cause's
        // type and text beside the wrapper's message, so the printed line, the message and the
        // report all name what went wrong.
        py::str cause = describe_cause(exc);
        if (has_message) {
            py::tuple old_args = exc.attr("args");
            exc.attr("args") = py::make_tuple(o.message) + old_args;
        }
        if (has_cls) {
            exc = o.exc_cls(has_message ? py::str(pycall::format(o.message) + py::str(CAUSE_JOINT) + cause) : cause);
        }
        return exc;
    });

    py::object remote = while_handling(caught, [&] {
        py::object scope = py::type::of(state.func).attr("__name__");
        py::object name = pycall::attr_or(state.func, "__name__", py::none());
        return g["create_exception"](converted, scope, name, o.print);
    });
    // The package's own errors say everything in the message: a traceback then shows the
    // RemoteException alone, not the same cause twice (the original stays its __context__). An
    // error of other code, which the message only names, keeps its traceback in view.
    static pycall::kept velmoran_error{"velmoran._internal.errtaxon", "VelmoranError"};
    if (converted.is(caught) && is_instance(caught, velmoran_error())) {
        remote.attr("__suppress_context__") = true;
    }
    exit_if_asked(o, caught);
    raise_from_handling(remote, caught);
}

py::object sync_wrap(const wrap_state &state, const py::dict &g, const py::args &args, const py::kwargs &kwargs) {
    try {
        return state.func(*args, **kwargs);
    } catch (py::error_already_set &e) {
        handle_failure(state, g, e);
    } catch (py::builtin_exception &b) {
        py::error_already_set e = pycall::as_python_error(b);
        handle_failure(state, g, e);
    }
}

// The wrapped coroutine function is called only when this coroutine first runs; its failure,
// the await's and whatever is thrown in while it waits all go through `handle_failure`.
coro async_wrap(std::shared_ptr<const wrap_state> state, py::dict g, py::args args, py::kwargs kwargs) {
    try {
        py::object awaitable = state->func(*args, **kwargs);
        py::object result = co_await awaitable;
        co_return result;
    } catch (py::error_already_set &e) {
        handle_failure(*state, g, e);
    } catch (py::builtin_exception &b) {
        py::error_already_set e = pycall::as_python_error(b);
        handle_failure(*state, g, e);
    }
}

py::object decorate(const py::dict &g, const std::shared_ptr<const handler_options> &options, py::object func) {
    py::object asyncio = g["asyncio"];
    bool is_async = truthy(asyncio.attr("iscoroutinefunction")(func));
    auto state = std::make_shared<const wrap_state>(wrap_state{options, func});
    if (is_async) {
        py::cpp_function impl([state, g](py::args args, py::kwargs kwargs) -> coro {
            return async_wrap(state, g, std::move(args), std::move(kwargs));
        });
        return cb::wraps(impl, func, true);
    }
    py::cpp_function impl([state, g](py::args args, py::kwargs kwargs) { return sync_wrap(*state, g, args, kwargs); });
    return cb::wraps(impl, func, false);
}

py::object remote_handler(const py::dict &g, py::object func, py::object exc_cls, py::object message,
                          py::object reporter, py::object print, py::object exit) {
    if (!message.is_none() && !PyUnicode_Check(message.ptr())) {
        message = py::none();
    }
    auto options = std::make_shared<const handler_options>(
        handler_options{std::move(exc_cls), std::move(message), std::move(reporter), std::move(print), std::move(exit)});
    py::object decorator = cb::native_function(
        py::cpp_function([g, options](py::object f) { return decorate(g, options, std::move(f)); }, py::arg("func")),
        {.name = "_decorate", .qualname = "RemoteHandler.<locals>._decorate", .module = kModule});
    if (!func.is_none() && PyCallable_Check(func.ptr())) {
        return decorator(func);
    }
    return decorator;
}

}  // namespace

PYBIND11_MODULE(faultgate, m) {
    velmoran::aio::bind(m);
    velmoran::callable::bind(m);
    py::dict g = m.attr("__dict__");

    m.attr("functools") = py::module_::import("functools");
    m.attr("sys") = py::module_::import("sys");
    m.attr("asyncio") = py::module_::import("asyncio");
    py::module_ consolio = py::module_::import("velmoran._internal.consolio");
    m.attr("bad_news") = consolio.attr("bad_news");
    m.attr("warn_news") = consolio.attr("warn_news");
    py::module_ errtaxon = py::module_::import("velmoran._internal.errtaxon");
    m.attr("RemoteException") = errtaxon.attr("RemoteException");
    m.attr("determine_exception") = errtaxon.attr("determine_exception");
    m.attr("_EXCEPTION_MAP") = errtaxon.attr("_EXCEPTION_MAP");

    m.attr("REPORT_TIMEOUT") = REPORT_TIMEOUT;
    m.attr("_PENDING_REPORTS") = py::set();

    m.def(
        "_fire_and_forget", [g](py::object coro) { fire_and_forget(g, std::move(coro)); }, py::arg("coro"),
        "Start `coro` on the running loop without waiting for it; with no running loop, run it "
        "here on a temporary loop for at most REPORT_TIMEOUT seconds.");
    m.def(
        "report_exception",
        [g](py::object exc, py::object reporter) { return report_exception(g, std::move(exc), std::move(reporter)); },
        py::arg("exc"), py::arg("reporter") = py::none(),
        "Hand the title, detail and help text of a RemoteException to `reporter`, once per "
        "exception; returns `exc`.");
    m.def(
        "print_exception",
        [g](py::object exc, py::object as_error) { return print_exception(g, std::move(exc), std::move(as_error)); },
        py::arg("exc"), py::arg("as_error") = true,
        "Print the error line of `exc` as an error (or a warning with as_error=False); a "
        "RemoteException prints nothing and is returned.");
    m.def(
        "create_exception",
        // `scope` and `name` locate the failure in the package's code; the message leaves them
        // out, as names of the package's insides that tell the user nothing.
        [g](py::object exc, py::object /*scope*/, py::object /*name*/, py::object print_line) {
            return create_exception(g, std::move(exc), std::move(print_line));
        },
        py::arg("exc"), py::arg("scope") = py::none(), py::arg("name") = py::none(), py::arg("print_line") = true,
        "Convert `exc` into a RemoteException described by the exception table, printing its "
        "error line when `print_line` is set.");
    m.def(
        "RemoteHandler",
        [g](py::object func, py::object exc_cls, py::object message, py::object reporter, py::object print,
            py::object exit) { return remote_handler(g, func, exc_cls, message, reporter, print, exit); },
        py::arg("func") = py::none(), py::kw_only(), py::arg("exc_cls") = py::none(), py::arg("message") = py::none(),
        py::arg("reporter") = py::none(), py::arg("print") = false, py::arg("exit") = false,
        "The error boundary: wrap a function or coroutine function so that an ordinary error "
        "leaves it as a RemoteException, a passing RemoteException reaches `reporter` once, and "
        "interrupts, exit requests and cancellation pass unchanged.");
}
