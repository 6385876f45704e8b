// Node variables (declared by the sessions, set by the service) and named background tasks.
#include "node.hpp"

namespace velmoran::nodecore {

namespace {

using namespace pybind11::literals;

// Keeps two kinds of per-node state on the node object: variables, whose declared specs and
// current values live in the separate var_specs and var_values dicts, and named background tasks
// in the tasks dict. A session declares a variable before set_var will accept it, and
// handle_variables feeds a whole mapping from the service through set_var one entry at a time.
// add_task starts a coroutine on the node's loop in the way the calling thread allows and files
// the result under its name. cancel_task takes the name back out and cancels whatever still runs.
constexpr const char *kVariableText3 = " = ";
constexpr const char *kVariableText2 = " failed: ";  // the same joint as in the handler-failure report
constexpr const char *kUndeclaredPrefix = "node variable ";
constexpr const char *kUndeclaredSuffix = " is not declared; a session declares its variables with declare_var";
constexpr const char *kDuplicatePrefix = "a node task named ";
constexpr const char *kDuplicateSuffix = " already exists; task names are used once per node";

// False when the node has no thread yet, so the callers then take the path for a foreign thread.
bool on_loop_thread(const py::object &self) {
    py::object thread = attr_or_none(self, "thread");
    return !thread.is_none() && py::module_::import("threading").attr("current_thread")().is(thread);
}

void declare_var(py::object self, py::object name, py::object spec, py::object value) {
    // Declaring again replaces the spec; with no value, any value stored earlier is kept.
    py::dict(self.attr("var_specs"))[name] = spec;
    if (!value.is_none()) {
        py::dict(self.attr("var_values"))[name] = value;
    }
}

// No declaration check here: an undeclared name simply yields the fallback.
py::object get_var(py::object self, py::object name, py::object fallback) {
    return py::dict(self.attr("var_values")).attr("get")(name, fallback);
}

void set_var(py::object self, py::object name, py::object value) {
    py::object spec = py::dict(self.attr("var_specs")).attr("get")(name);
    // A spec that was itself declared as None is looked up as None and so counts as undeclared.
    if (spec.is_none()) {
        std::string text = std::string(kUndeclaredPrefix) + std::string(py::repr(name)) + kUndeclaredSuffix;
        // Raised as a KeyError, so handle_variables treats an undeclared name as recoverable and
        // goes on.
        PyErr_SetObject(PyExc_KeyError, py::str(text).ptr());
        throw py::error_already_set();
    }
    py::dict(self.attr("var_values"))[name] = value;
}

// Entries that cannot be applied are reported one by one; the others are still applied.
bool recoverable(const py::error_already_set &e) {
    return e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
           e.matches(import_attr("velmoran._internal.errtaxon", "RemoteException"));
}

coro handle_variables(py::object self, py::object data) {
    // The items are copied into a list first, so the loop walks a fixed snapshot of the mapping.
    py::list entries(data.attr("items")());
    py::object setter = self.attr("set_var");
    for (py::handle item : entries) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        std::string failure;
        try {
            setter(pair[0], pair[1]);
        } catch (py::error_already_set &e) {
            if (!recoverable(e)) {
                throw;
            }
            // For the entry "speed": 3 this builds "speed = 3 failed: " followed by the error's
            // text.
            failure = std::string(py::str(pair[0])) + kVariableText3 + std::string(py::repr(pair[1])) +
                      kVariableText2 + error_text(e.value());
        }
        // The report is awaited after the catch block, because C++ allows no co_await inside a
        // handler; an empty text means the entry was applied.
        if (!failure.empty()) {
            co_await self.attr("report")(kVariableKind, kVariableCategory, "message"_a = failure);
        }
    }
    co_return py::none();
}

void add_task(py::object self, py::object name, py::object coroutine) {
    py::dict tasks = self.attr("tasks");
    // Finished tasks stay in the dict until cancel_task pops them, so their names stay taken until
    // then.
    if (tasks.contains(name)) {
        std::string text = std::string(kDuplicatePrefix) + std::string(py::repr(name)) + kDuplicateSuffix;
        // The work is refused: close it so that it does not linger as a never-awaited coroutine.
        if (py::hasattr(coroutine, "close")) {
            coroutine.attr("close")();
        }
        // The refusal is reported to the service before the DuplicateOptionError reaches the
        // caller.
        self.attr("report_sync")(kTaskKind, kTaskCategory, "message"_a = text, "loop"_a = self.attr("loop"));
        raise_object(import_attr("velmoran._internal.errtaxon", "DuplicateOptionError")(text));
    }
    py::object loop = self.attr("loop");
    py::object task;
    if (on_loop_thread(self)) {
        task = loop.attr("create_task")(coroutine);
    } else {
        // From another thread the loop's own task creation is not safe; hand the work over.
        task = asyncio().attr("run_coroutine_threadsafe")(coroutine, loop);
    }
    // The entry is an asyncio Task on the loop thread and a concurrent future from
    // run_coroutine_threadsafe otherwise.
    tasks[name] = task;
}

void cancel_task(py::object self, py::object name) {
    // The name is popped first, so it is freed even when the task has already finished.
    py::object task = py::dict(self.attr("tasks")).attr("pop")(name, py::none());
    if (task.is_none() || truthy(task.attr("done")())) {
        return;
    }
    py::object loop = attr_or_none(self, "loop");
    // A cancel is made directly on the loop thread, when the loop is gone or closed, or for a
    // concurrent future, which is not an asyncio Future; otherwise it is queued on the loop.
    if (on_loop_thread(self) || loop.is_none() || truthy(loop.attr("is_closed")()) ||
        !py::isinstance(task, asyncio().attr("Future"))) {
        task.attr("cancel")();
    } else {
        loop.attr("call_soon_threadsafe")(task.attr("cancel"));
    }
}

}  // namespace

void add_state(class_builder &b) {
    b.method(py::cpp_function(&declare_var, py::arg("self"), py::arg("name"), py::arg("spec"),
                              py::arg("value") = py::none()),
             "declare_var", false, nullptr, nullptr,
             "Declare a node variable (and store its first value when one is given).");
    b.method(py::cpp_function(&get_var, py::arg("self"), py::arg("name"), py::arg("default") = py::none()),
             "get_var",
             false, "SimulatorCrashedError", "Reading a node variable failed",
             "The variable's current value, or the default when it has none.");
    // The name and the value are positional-only.
    b.method(py::cpp_function(&set_var, py::arg("self"), py::arg("name"), py::arg("value"), py::pos_only()), "set_var",
             false, "SimulatorCrashedError", "Setting a node variable failed",
             "Store a new value of a declared variable; nothing is sent to the service.");
    b.method(py::cpp_function([](py::object self, py::object data) { return handle_variables(self, data); }, py::arg("self"), py::arg("data")),
             "_handle_variables", true);
    b.method(py::cpp_function(&add_task, py::arg("self"), py::arg("name"), py::arg("coro")), "add_task", false,
             "SimulatorCrashedError", "Starting a node task failed",
             "Run a coroutine as a task of the node's loop under a name that is used once.");
    b.method(py::cpp_function(&cancel_task, py::arg("self"), py::arg("name"), py::pos_only()), "cancel_task", false, nullptr, nullptr,
             "Forget a named task and cancel it when it still runs.");
}

}  // namespace velmoran::nodecore
