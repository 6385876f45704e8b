// Console output: a print that survives consoles that cannot encode a character, six coloured
// one-line printers, the service's status lines and the progress banner.
//
// Functions here look their helpers up in the module's namespace at every call, as module code
// does, so rebinding `RESET`, `_is_tty`, `safe_print` or `_print` takes effect on the next line.
#include <velmoran/callable.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>

#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;
namespace pycall = velmoran::pycall;

namespace {

using pycall::truthy;

constexpr const char *kModule = "velmoran._internal.consolio";

// ---- printing ---------------------------------------------------------------------------

constexpr const char *ARG_SEPARATOR = " ";
// Used when standard output names no encoding; `replace` never raises.
constexpr const char *FALLBACK_ENCODING = "utf-8";
constexpr const char *ENCODING_ERRORS = "replace";

// ANSI colour codes.
constexpr const char *GREEN = "\033[92m";
constexpr const char *RED = "\033[91m";
constexpr const char *BLUE = "\033[94m";
constexpr const char *WARN = "\033[93m";
constexpr const char *PATCH = "\033[95m";
constexpr const char *RESET = "\033[0m";
constexpr const char *NONE = "";

// Colour is wanted off a terminal when FORCE_COLOR holds anything but zeros (the common
// convention of CI systems and tools), or inside PyCharm's run console, which renders the codes.
constexpr const char *FORCE_VAR = "FORCE_COLOR";
constexpr const char *FORCE_DEFAULT = "0";
constexpr const char *FORCE_STRIP = "0";
constexpr const char *HOSTED_VAR = "PYCHARM_HOSTED";
constexpr const char *HOSTED_DEFAULT = "";
constexpr const char *HOSTED_MARK = "1";

py::str join_args(const py::args &args) {
    py::list texts;
    for (py::handle a : args) {
        texts.append(py::str(a));
    }
    return py::str(ARG_SEPARATOR).attr("join")(texts);
}

void default_flush(py::kwargs &kwargs) {
    if (!kwargs.contains("flush")) {
        kwargs["flush"] = true;
    }
}

void safe_print(const py::dict &globals, const py::args &args, py::kwargs kwargs) {
    default_flush(kwargs);
    // The line and its end go out in one write: processes sharing a console (workers, spawned
    // children) never splice their lines when standard output is unbuffered (python -u).
    py::object end = kwargs.contains("end") ? py::object(kwargs["end"]) : py::object(py::none());
    py::str text = py::str(join_args(args) + (end.is_none() ? py::str("\n") : py::str(end)));
    kwargs["end"] = py::str("");
    py::object print = globals["_print"];
    try {
        print(text, **kwargs);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_UnicodeEncodeError)) {
            // A console that cannot show a character: show a stand-in instead.
            py::object stdout_ = pycall::attr_or(py::module_::import("sys"), "stdout", py::none());
            py::object encoding = pycall::attr_or(stdout_, "encoding", py::none());
            if (!truthy(encoding)) {
                encoding = py::str(FALLBACK_ENCODING);
            }
            py::object fixed = text.attr("encode")(encoding, ENCODING_ERRORS).attr("decode")(encoding, ENCODING_ERRORS);
            print(fixed, **kwargs);
        } else if (pycall::is_ordinary(e)) {
            print(text, **kwargs);
        } else {
            throw;
        }
    }
}

// Asked for every line printed: the modules are kept, their members read at every call.
py::object is_tty() {
    static pycall::kept sys{"sys"}, os{"os"};
    py::object stdout_ = sys().attr("stdout");
    if (truthy(stdout_.attr("isatty")())) {
        return py::bool_(true);
    }
    py::object environ = os().attr("environ");
    py::object forced = environ.attr("get")(FORCE_VAR, FORCE_DEFAULT).attr("strip")(FORCE_STRIP);
    if (truthy(forced)) {
        return forced;
    }
    py::object hosted = environ.attr("get")(HOSTED_VAR, HOSTED_DEFAULT);
    return py::bool_(truthy(hosted.attr("__contains__")(HOSTED_MARK)));
}

// The longest line a printer writes; more is cut (with the length of the whole).
constexpr std::size_t LINE_LIMIT = 8192;

// A printer's line as the console gets it: one line whatever it quotes (a reason or status line
// the service sent, an error's text), with control characters shown escaped so that nothing in
// it moves the cursor, clears the screen or colours what follows; bounded. A text that cannot
// be written as UTF-8 (lone surrogates) is left to `safe_print`'s stand-ins.
py::str console_line(const py::str &text) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return text;
    }
    const std::string raw(utf8, static_cast<std::size_t>(size));
    std::string fit = pycall::quoted(raw, LINE_LIMIT);
    return fit == raw ? text : py::str(fit);
}

py::object colour_printer(const py::dict &globals, py::object colour) {
    py::cpp_function impl([globals, colour](py::args args, py::kwargs kwargs) {
        default_flush(kwargs);
        py::str text = console_line(join_args(args));
        bool coloured = truthy(globals["_is_tty"]()) && truthy(colour);
        py::object print = globals["safe_print"];
        if (coloured) {
            print(pycall::format(colour) + text + pycall::format(globals["RESET"]), **kwargs);
        } else {
            print(text, **kwargs);
        }
    });
    // One signature serves every printer: service_info makes a printer for every status line.
    static py::gil_safe_call_once_and_store<py::object> signature;
    cb::options o;
    o.name = "_printer";
    o.qualname = "_colour_printer.<locals>._printer";
    o.module = kModule;
    o.signature = signature.call_once_and_store_result([&impl] { return cb::signature_of(impl); }).get_stored();
    return cb::make_function(impl, o);
}

// ---- status lines -----------------------------------------------------------------------

// A session id carries the short trainer id after its prefix ("session-3f9a2c1d-0002"), a
// trainer id after its own ("trainer-3f9a2c1d7e41"); group 1 holds up to eight characters.
constexpr const char *SESSION_PATTERN = "[Ss]ession[-_:]([0-9A-Za-z]{1,8})";
constexpr const char *TRAINER_PATTERN = "[Tt]rainer[-_:]([0-9A-Za-z]{1,8})";
constexpr int ID_GROUP = 1;
constexpr int SHORT_ID_LENGTH = 8;

constexpr long LOWER_THRESHOLD = 50;
constexpr long UPPER_THRESHOLD = 80;
constexpr const char *MIDDLE_COLOUR = "\033[33m";

constexpr const char *STATUS_LEAD = "[service] ";
constexpr const char *LABEL_SEPARATOR = ": ";
constexpr const char *VALUE_CLOSE = "";
constexpr const char *UNIT_SEPARATOR = " ";
constexpr const char *DETAIL_LEAD = "  ->";

py::object extract_trainer_id(const py::object &session_re, const py::object &trainer_re, const py::object &s,
                              const py::object &n) {
    for (const py::object &re : {session_re, trainer_re}) {
        py::object match = re.attr("search")(s);
        if (!match.is_none()) {
            return match.attr("group")(ID_GROUP);
        }
    }
    if (!(n > py::int_(0))) {
        return py::str("");
    }
    py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(n.ptr()));
    if (!start) {
        throw py::error_already_set();
    }
    return s[py::slice(start, py::none(), py::none())];
}

py::object status_colour(const py::dict &globals, const py::object &v) {
    if (v < py::int_(LOWER_THRESHOLD)) {
        return globals["GREEN"];
    }
    if (v < py::int_(UPPER_THRESHOLD)) {
        return py::str(MIDDLE_COLOUR);
    }
    return globals["RED"];
}

void service_info(const py::dict &globals, const py::object &label, const py::object &value, const py::object &unit,
                  const py::object &detail) {
    py::object level;
    try {
        level = pycall::to_int(value);
    } catch (py::error_already_set &e) {
        if (!pycall::is_ordinary(e)) {
            throw;
        }
        level = py::int_(0);
    }
    py::object colour = globals["_status_colour"](level);
    py::object printer = globals["_colour_printer"](colour);
    py::str line = py::str(STATUS_LEAD) + pycall::format(label) + py::str(LABEL_SEPARATOR) + pycall::format(value) +
                   py::str(VALUE_CLOSE);
    if (truthy(unit)) {
        line = line + py::str(UNIT_SEPARATOR) + pycall::format(unit);
    }
    printer(line);
    if (truthy(detail)) {
        printer(DETAIL_LEAD, detail);
    }
}

// ---- progress banner --------------------------------------------------------------------

constexpr double INITIAL_RATE = 0.0;
constexpr long RATE_PERIOD = 60;  // seconds: rates are per minute, the ETA counts minutes
constexpr double KEEP_WEIGHT = 0.8;
constexpr double GAIN_WEIGHT = 0.2;
constexpr double RATE_FLOOR = 1e-6;
constexpr long WARMUP_PERIODS = 3;

// The service's heartbeat reports the account's remaining credits (runner-seconds); the ETA is
// how long they last at the measured rate of use.
constexpr const char *BANNER_LEAD = "velmoran";
constexpr const char *REMAINING_SPEC = ",";
constexpr const char *REMAINING_SUFFIX = " credits left";
constexpr const char *ELAPSED_PREFIX = "elapsed ";
constexpr const char *ETA_PREFIX = "credits last ";
constexpr const char *ETA_EARLY = "(estimating...)";
constexpr const char *ETA_LATE = "(no use measured)";
// An ETA too long for a duration to hold.
constexpr const char *ETA_BEYOND = "over 999999999 days";
constexpr const char *NOTE_PREFIX = "note: ";
constexpr const char *NOTE_SPEC = "";
constexpr const char *PART_JOINER = " | ";

struct banner_env {
    py::object time;       // the `time` module; its clock is looked up at every reading
    py::object timedelta;  // datetime.timedelta
};

py::object now(const banner_env &env) { return env.time.attr("time")(); }

// Whole seconds in the duration text form, or none when a duration cannot hold them.
py::object duration_text(const banner_env &env, const py::object &seconds) {
    try {
        return py::str(env.timedelta(py::arg("seconds") = seconds));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError)) {
            throw;
        }
        return py::none();
    }
}

// The banner is made when the node starts, and the service's first heartbeat comes a whole
// interval later: elapsed time counts from the banner's creation, not from that heartbeat.
void banner_init(const banner_env &env, py::object self, py::object label) {
    self.attr("created") = now(env);
    self.attr("label") = label;
    self.attr("start_time") = py::none();
    self.attr("last_remaining") = py::none();
    self.attr("last_time") = py::none();
    self.attr("rate") = py::float_(INITIAL_RATE);
    self.attr("note") = py::none();
    self.attr("extra") = py::none();
}

void banner_update(const banner_env &env, py::object self, py::object remaining, py::object extra) {
    py::object t = now(env);
    if (self.attr("start_time").is_none()) {
        self.attr("start_time") = t;
        self.attr("last_time") = t;
        self.attr("last_remaining") = remaining;
        self.attr("rate") = py::float_(INITIAL_RATE);
        self.attr("extra") = extra;
        return;
    }
    py::object last_remaining = self.attr("last_remaining");
    py::object last_time = self.attr("last_time");
    if (!last_remaining.is_none() && t > last_time) {
        py::object consumed = last_remaining - remaining;
        py::object interval = (t - last_time) / py::int_(RATE_PERIOD);
        py::int_ zero(0);
        if (consumed > zero && interval > zero) {
            py::object sample = consumed / interval;
            // Without a usable rate there is nothing to average with: averaging the first sample
            // with the initial rate would start the estimate at a fifth of the true rate (and
            // the ETA at five times the true one).
            if (py::object(self.attr("rate")) > py::float_(RATE_FLOOR)) {
                self.attr("rate") = py::float_(KEEP_WEIGHT) * self.attr("rate") + py::float_(GAIN_WEIGHT) * sample;
            } else {
                self.attr("rate") = sample;
            }
        } else if (consumed < zero) {
            self.attr("rate") = py::object(self.attr("rate")) * py::float_(KEEP_WEIGHT);
        }
    }
    self.attr("last_remaining") = remaining;
    self.attr("last_time") = t;
    if (truthy(extra)) {
        self.attr("extra") = extra;
    }
}

// The ETA for `periods` rate periods. Values a duration cannot show get a text instead of an
// error: the banner is printed with every heartbeat and must not take the handler down.
py::str eta_text(const banner_env &env, const py::object &periods) {
    double f = py::float_(periods);
    if (std::isnan(f)) {
        return py::str(ETA_LATE);
    }
    if (f <= 0.0) {
        return py::str(env.timedelta(0));
    }
    if (std::isinf(f)) {
        return py::str(ETA_BEYOND);
    }
    py::object whole = pycall::to_int(periods);
    py::object text = duration_text(env, whole * py::int_(RATE_PERIOD));
    return text.is_none() ? py::str(ETA_BEYOND) : py::str(text);
}

py::str banner_display(const banner_env &env, py::object self) {
    py::object start = self.attr("start_time");
    py::object elapsed_seconds = pycall::to_int(now(env) - self.attr("created"));
    py::object elapsed = duration_text(env, elapsed_seconds);
    if (elapsed.is_none()) {
        elapsed = py::str(ETA_BEYOND);
    }

    py::object rate = self.attr("rate");
    py::object remaining = self.attr("last_remaining");
    py::str eta;
    if (!start.is_none() && !remaining.is_none() && rate > py::float_(RATE_FLOOR)) {
        eta = eta_text(env, remaining / rate);
    } else {
        bool early = elapsed_seconds < py::int_(WARMUP_PERIODS * RATE_PERIOD);
        eta = py::str(early ? ETA_EARLY : ETA_LATE);
    }

    py::list parts;
    parts.append(py::str(BANNER_LEAD));
    parts.append(self.attr("label"));
    if (!remaining.is_none()) {
        parts.append(pycall::format(remaining, REMAINING_SPEC) + py::str(REMAINING_SUFFIX));
    }
    parts.append(self.attr("extra"));
    parts.append(py::str(ELAPSED_PREFIX) + elapsed);
    parts.append(py::str(ETA_PREFIX) + eta);
    py::object note = self.attr("note");
    if (truthy(note)) {
        parts.append(py::str(NOTE_PREFIX) + pycall::format(note, NOTE_SPEC));
    }
    // Absent and empty parts drop out; a label or extra that is not a text shows in its text
    // form (the extra comes from the service and must not break the banner).
    py::list kept;
    for (py::handle p : parts) {
        if (truthy(p)) {
            kept.append(py::str(p));
        }
    }
    return py::str(PART_JOINER).attr("join")(kept);
}

}  // namespace

PYBIND11_MODULE(consolio, m) {
    velmoran::callable::bind(m);
    py::dict globals = m.attr("__dict__");

    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("_print") = py::module_::import("builtins").attr("print");

    m.def(
        "safe_print", [globals](py::args args, py::kwargs kwargs) { safe_print(globals, args, std::move(kwargs)); },
        "Print the arguments, joined into one text, flushing by default; survives a console that "
        "cannot encode a character.");

    m.attr("GREEN") = GREEN;
    m.attr("RED") = RED;
    m.attr("BLUE") = BLUE;
    m.attr("WARN") = WARN;
    m.attr("PATCH") = PATCH;
    m.attr("RESET") = RESET;
    m.attr("NONE") = NONE;

    m.def("_is_tty", &is_tty, "Whether console lines get colour codes.");
    m.def(
        "_colour_printer", [globals](py::object colour) { return colour_printer(globals, std::move(colour)); },
        py::arg("colour"), "A printer of one-line messages in `colour`.");

    py::object make_printer = m.attr("_colour_printer");
    m.attr("good_news") = make_printer(m.attr("GREEN"));
    m.attr("bad_news") = make_printer(m.attr("RED"));
    m.attr("warn_news") = make_printer(m.attr("WARN"));
    m.attr("patch_news") = make_printer(m.attr("PATCH"));
    m.attr("info_news") = make_printer(m.attr("BLUE"));
    m.attr("no_news") = make_printer(m.attr("NONE"));

    // Optional colour support on Windows consoles. The entry point that only fixes a Windows
    // console is used: the older `init()` would wrap stdout and strip colour from pipes.
    try {
        py::module_ colorama = py::module_::import("colorama");
        m.attr("colorama") = colorama;
        py::object fix = pycall::attr_or(colorama, "just_fix_windows_console", py::none());
        if (fix.is_none()) {
            PyErr_SetString(PyExc_ImportError, "cannot import name 'just_fix_windows_console' from 'colorama'");
            throw py::error_already_set();
        }
        fix();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
    }

    // Status lines.
    py::module_ re = py::module_::import("re");
    m.attr("re") = re;
    m.attr("_SESSION_RE") = re.attr("compile")(SESSION_PATTERN);
    m.attr("_TRAINER_RE") = re.attr("compile")(TRAINER_PATTERN);
    py::object session_re = m.attr("_SESSION_RE"), trainer_re = m.attr("_TRAINER_RE");
    m.def(
        "extract_trainer_id",
        [session_re, trainer_re](py::object s, py::object n) { return extract_trainer_id(session_re, trainer_re, s, n); },
        py::arg("s"), py::kw_only(), py::arg("n") = SHORT_ID_LENGTH,
        "The short trainer id in a session or trainer id, else the last `n` characters.");
    m.def(
        "_status_colour", [globals](py::object v) { return status_colour(globals, v); }, py::arg("v"),
        "The colour of a status value: green below the lower threshold, red from the upper one on.");
    m.def(
        "service_info",
        [globals](py::object label, py::object value, py::object unit, py::object detail) {
            service_info(globals, label, value, unit, detail);
        },
        py::arg("label"), py::arg("value"), py::arg("unit") = py::none(), py::arg("detail") = py::none(),
        "Print one status line from the service, coloured by its value, and its detail line.");

    // The progress banner.
    m.attr("time") = py::module_::import("time");
    auto env = std::make_shared<banner_env>(banner_env{m.attr("time"), py::module_::import("datetime").attr("timedelta")});
    pc::builder banner(kModule, "BannerDisplay");
    banner.method("__init__",
                  py::cpp_function([env](py::object self, py::object label) { banner_init(*env, self, label); },
                                   py::arg("self"), py::arg("label")))
        .method("update",
                py::cpp_function([env](py::object self, py::object remaining,
                                       py::object extra) { banner_update(*env, self, remaining, extra); },
                                 py::arg("self"), py::arg("remaining"), py::arg("extra") = py::none()))
        .method("display",
                py::cpp_function([env](py::object self) { return banner_display(*env, self); }, py::arg("self")));
    m.attr("BannerDisplay") = banner.build();
}
