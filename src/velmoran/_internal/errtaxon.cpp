// The package's error classes, the normalised `RemoteException`, the table that describes every
// class with a title, a detail and a help text, and `determine_exception`, which picks the
// description for any exception.
//
// The class names are part of the API, spelling included (`VelmoranDepencyError`,
// `VelmoranVersionMissingErorr`): other modules import them by these names.
#include <velmoran/callable.hpp>
#include <velmoran/pyclass.hpp>
#include <velmoran/pycall.hpp>

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace cb = velmoran::callable;
namespace pc = velmoran::pyclass;

namespace {

// Module path given to each class builder together with the class name. It matches the extension's
// import path, the package path followed by the module name in PYBIND11_MODULE below.
constexpr const char *kModule = "velmoran._internal.errtaxon";

// What every `RemoteException` passes to its base class (its `args`), and its string form when
// it carries no message.
constexpr const char *REMOTE_EXCEPTION_TEXT =
    "a velmoran operation failed; its title, help_text and message attributes describe the failure";

// Stored on the module as _DASHBOARD_URL during init and read back from there when the help texts
// are joined. Each DASH piece becomes this text.
constexpr const char *DASHBOARD_URL = "https://velmoran.io/dashboard";
// Stored on the module as _REPOSITORY_URL and read back at init like the dashboard address. Each
// REPO piece becomes this text.
constexpr const char *REPOSITORY_URL = "https://github.com/velmoran/velmoran";

// Placed around an exception's own text where it is appended to a help text.
constexpr std::string_view CAUSE_OPEN = " (";
constexpr std::string_view CAUSE_CLOSE = ")";
// How much of an exception's own text a help text quotes. Well above the texts of this package
// and of the frameworks; a text that a peer made huge (a 10 MB message) stays out.
constexpr std::size_t CAUSE_LIMIT = 8192;

// One row per class in the tree. A non-null base must name a class from an earlier row: the init
// loop looks the parent up on the module by that name, and a later row would make the import fail
// with AttributeError.
struct class_def {
    const char *name;
    const char *base;  // nullptr: the built-in base shared with `RemoteException`
};

// The tree in definition order: the root, each family followed by its leaves, the unknown
// error last.
constexpr class_def TREE[] = {
    {"VelmoranError", nullptr},
    {"VelmoranAuthError", "VelmoranError"},
    {"NoApiKeyError", "VelmoranAuthError"},
    {"InvalidApiKeyError", "VelmoranAuthError"},
    {"ApiKeyExpiredError", "VelmoranAuthError"},
    {"DataCreditExhaustedError", "VelmoranAuthError"},
    {"SessionDeniedError", "VelmoranAuthError"},
    {"VelmoranConfigError", "VelmoranError"},
    {"InvalidFrameworkError", "VelmoranConfigError"},
    {"EnvNotFoundError", "VelmoranConfigError"},
    {"InvalidNumWorkersError", "VelmoranConfigError"},
    {"InvalidNumEnvRunnersError", "VelmoranConfigError"},
    {"UnknownOptionError", "VelmoranConfigError"},
    {"DuplicateOptionError", "VelmoranConfigError"},
    {"VelmoranDepencyError", "VelmoranError"},
    {"UnsupportedPythonVersionError", "VelmoranDepencyError"},
    {"GymnasiumMissingError", "VelmoranDepencyError"},
    {"SB3MissingError", "VelmoranDepencyError"},
    {"RLLibMissingError", "VelmoranDepencyError"},
    {"CleanRLMissingError", "VelmoranDepencyError"},
    {"PettingZooMissingError", "VelmoranDepencyError"},
    {"VelmoranVersionError", "VelmoranDepencyError"},
    {"VelmoranVersionMissingErorr", "VelmoranDepencyError"},
    {"GymnasiumVersionError", "VelmoranDepencyError"},
    {"SB3VersionError", "VelmoranDepencyError"},
    {"RLLibVersionError", "VelmoranDepencyError"},
    {"RLLibraryMissingError", "VelmoranDepencyError"},
    {"GymnasiumPatchError", "VelmoranDepencyError"},
    {"StableBaselines3PatchError", "VelmoranDepencyError"},
    {"RayRLlibPatchError", "VelmoranDepencyError"},
    {"VelmoranNetworkError", "VelmoranError"},
    {"ServerUnreachableError", "VelmoranNetworkError"},
    {"GlobalRedirectionError", "VelmoranNetworkError"},
    {"SimulatorSessionOpenError", "VelmoranNetworkError"},
    {"TrainerSessionOpenError", "VelmoranNetworkError"},
    {"ServerReachFailedError", "VelmoranNetworkError"},
    {"ServerListenFailedError", "VelmoranNetworkError"},
    {"SessionConnectionLostError", "VelmoranNetworkError"},
    {"RelayConnectionLostError", "VelmoranNetworkError"},
    {"RelayReconnectionFailError", "VelmoranNetworkError"},
    {"RemoteRelayTimeoutError", "VelmoranNetworkError"},
    {"WorkerRelayTimeoutError", "VelmoranNetworkError"},
    {"EnvRunnerRelayTimeoutError", "VelmoranNetworkError"},
    {"VelmoranRuntimeError", "VelmoranError"},
    {"SimulatorStartupError", "VelmoranRuntimeError"},
    {"SimulatorCrashedError", "VelmoranRuntimeError"},
    {"SimulatorSessionCrashedError", "VelmoranRuntimeError"},
    {"TrainerStartupError", "VelmoranRuntimeError"},
    {"TrainerCrashedError", "VelmoranRuntimeError"},
    {"TrainerSessionCrashedError", "VelmoranRuntimeError"},
    {"WorkerStartupError", "VelmoranRuntimeError"},
    {"GymWorkerStartupError", "VelmoranRuntimeError"},
    {"RayWorkerStartupError", "VelmoranRuntimeError"},
    {"EnvRunnerStartupError", "VelmoranRuntimeError"},
    {"WorkerCrashedError", "VelmoranRuntimeError"},
    {"GymWorkerCrashedError", "VelmoranRuntimeError"},
    {"RayWorkerCrashedError", "VelmoranRuntimeError"},
    {"PettingZooWorkerCrashedError", "VelmoranRuntimeError"},
    {"PettingZooWorkerStartupError", "VelmoranRuntimeError"},
    {"EnvRunnerCrashedError", "VelmoranRuntimeError"},
    {"EnvRunnerEnvCreationError", "VelmoranRuntimeError"},
    {"EnvMakeError", "VelmoranRuntimeError"},
    {"EnvStepError", "VelmoranRuntimeError"},
    {"EnvResetError", "VelmoranRuntimeError"},
    {"EnvCloseError", "VelmoranRuntimeError"},
    {"EnvObservationSpaceError", "VelmoranRuntimeError"},
    {"EnvActionSpaceError", "VelmoranRuntimeError"},
    {"ShutdownSetupError", "VelmoranRuntimeError"},
    {"ShutdownCrashedError", "VelmoranRuntimeError"},
    {"VelmoranQuotaError", "VelmoranError"},
    {"SimulatorLimitExceededError", "VelmoranQuotaError"},
    {"WorkerLimitExceededError", "VelmoranQuotaError"},
    {"EnvRunnerLimitExceededError", "VelmoranQuotaError"},
    {"VelmoranUnknownError", "VelmoranError"},
};

// A help text is joined from fixed pieces and the two addresses.
enum class piece_kind { text, dashboard, repository };
// One fragment of a help text. The text field is read only for piece_kind::text; for the two
// address kinds it keeps its empty default, and init puts the address in its place.
struct piece {
    piece_kind kind;
    const char *text = "";
};
// Wraps a literal as a fixed-text piece so that a help list can mix literals with DASH and REPO.
constexpr piece T(const char *s) { return {piece_kind::text, s}; }
// Placeholder that init replaces with the dashboard address read from the module. It is not the
// address itself.
constexpr piece DASH{piece_kind::dashboard};
constexpr piece REPO{piece_kind::repository};

// One row of the exception table. cls must name a class already bound on the module, because init
// looks it up with m.attr(cls). title, detail and the joined help become the 3-tuple stored as the
// table value.
struct entry {
    const char *cls;
    const char *title;
    const char *detail;
    std::vector<piece> help;
};

// The own entries in lookup order: every leaf before its family class, every family class
// before the root, which is added last.
const std::vector<entry> &own_entries() {
    // Function-local static, built on the first call and kept for the life of the process. Order
    // matters: determine_exception returns the first key that matches, so a family listed before
    // its leaves would hide them. For example, an InvalidApiKeyError would then get
    // "Authentication failed". The root VelmoranError has no row here; init adds its entry after
    // the optional packages.
    static const std::vector<entry> table = {
        // authentication
        {"NoApiKeyError", "No API key", "No API key was given to velmoran.",
         {T("Pass your API key to init_velmoran(api_key=...); you find it on your dashboard: "), DASH}},
        {"InvalidApiKeyError", "Invalid API key", "The service did not accept the API key.",
         {T("Check that the key was copied whole and is still active on your dashboard: "), DASH}},
        {"ApiKeyExpiredError", "API key expired", "The API key has expired.",
         {T("Create a new API key on your dashboard: "), DASH}},
        {"DataCreditExhaustedError", "Data credit exhausted", "The account has used up its data credit.",
         {T("Top up your data credit on your dashboard: "), DASH}},
        {"SessionDeniedError", "Session denied", "The service refused to open a session for this account.",
         {T("Check your plan and its session limits on your dashboard: "), DASH}},
        {"VelmoranAuthError", "Authentication failed", "The service could not authenticate this process.",
         {T("Check your API key and your account on your dashboard: "), DASH}},
        // configuration
        {"InvalidFrameworkError", "Invalid framework", "The requested environment framework is not supported.",
         {T("Use gymnasium, Stable-Baselines3 or Ray RLlib; the supported frameworks are listed on your dashboard: "),
          DASH}},
        {"EnvNotFoundError", "Environment not found", "The environment id is not registered where it was looked up.",
         {T("Check the environment id for typos and register it with gymnasium.register on the simulator.")}},
        {"InvalidNumWorkersError", "Invalid number of workers", "The requested number of workers is not valid.",
         {T("Ask for a whole number of workers of at least 1.")}},
        {"InvalidNumEnvRunnersError", "Invalid number of environment runners",
         "The requested number of environment runners is not valid.",
         {T("Ask for a whole number of environment runners of at least 1.")}},
        {"UnknownOptionError", "Unknown option", "An option that velmoran does not know was given.",
         {T("Check the option names against the documentation of init_velmoran.")}},
        {"DuplicateOptionError", "Duplicate option", "An option or a name was given more than once.",
         {T("Give every option and every task name only once.")}},
        {"VelmoranConfigError", "Configuration error", "The configuration given to velmoran is not valid.",
         {T("Check the arguments passed to init_velmoran and to the framework hooks.")}},
        // dependencies
        {"UnsupportedPythonVersionError", "Unsupported Python version",
         "This Python version is not supported by velmoran.",
         {T("Use Python 3.10 or newer; the supported versions are listed at "), REPO}},
        {"GymnasiumMissingError", "gymnasium missing", "The gymnasium package is not installed.",
         {T("Install it with: pip install gymnasium")}},
        {"SB3MissingError", "Stable-Baselines3 missing", "The stable-baselines3 package is not installed.",
         {T("Install it with: pip install stable-baselines3")}},
        {"RLLibMissingError", "RLlib missing", "Ray RLlib is not installed.",
         {T("Install it with: pip install \"ray[rllib]\"")}},
        {"CleanRLMissingError", "CleanRL missing", "The cleanrl package is not installed.",
         {T("Install it with: pip install cleanrl")}},
        {"PettingZooMissingError", "PettingZoo missing", "The pettingzoo package is not installed.",
         {T("Install it with: pip install pettingzoo")}},
        {"VelmoranVersionError", "velmoran version mismatch",
         "The installed velmoran version does not match what the service expects.",
         {T("Upgrade with: pip install --upgrade velmoran")}},
        {"VelmoranVersionMissingErorr", "velmoran version unknown",
         "The installed velmoran version could not be determined.",
         {T("Reinstall the package with: pip install --force-reinstall velmoran")}},
        {"GymnasiumVersionError", "Unsupported gymnasium version", "The installed gymnasium version is not supported.",
         {T("Install a supported version with: pip install --upgrade gymnasium")}},
        {"SB3VersionError", "Unsupported Stable-Baselines3 version",
         "The installed stable-baselines3 version is not supported.",
         {T("Install a supported version with: pip install --upgrade stable-baselines3")}},
        {"RLLibVersionError", "Unsupported RLlib version", "The installed Ray RLlib version is not supported.",
         {T("Install a supported version with: pip install --upgrade \"ray[rllib]\"")}},
        {"RLLibraryMissingError", "No RL library", "No supported reinforcement-learning library is installed.",
         {T("Install gymnasium, stable-baselines3 or \"ray[rllib]\" with pip.")}},
        {"GymnasiumPatchError", "gymnasium hooks failed", "velmoran could not install its gymnasium hooks.",
         {T("Check that the gymnasium version is supported and that no other package replaces gymnasium.make.")}},
        {"StableBaselines3PatchError", "Stable-Baselines3 hooks failed",
         "velmoran could not install its Stable-Baselines3 hooks.",
         {T("Check that the stable-baselines3 version is supported and that its vector environments are not patched "
            "by another package.")}},
        {"RayRLlibPatchError", "RLlib hooks failed", "velmoran could not install its Ray RLlib hooks.",
         {T("Check that the Ray version is supported and that ray.init is not patched by another package.")}},
        {"VelmoranDepencyError", "Dependency error", "A library that velmoran needs is missing or unsupported.",
         {T("See the requirements at "), REPO, T(" and the setups your account supports at "), DASH, T(".")}},
        // network
        {"ServerUnreachableError", "Service unreachable", "The velmoran service could not be reached.",
         {T("Check your network connection and the service address, then try again.")}},
        {"GlobalRedirectionError", "Redirection failed",
         "The service redirected the connection, and the new address could not be reached.",
         {T("Try again later; if it persists, check the proxy and firewall settings of your network.")}},
        {"SimulatorSessionOpenError", "Simulator session failed to open",
         "The simulator could not join the session it was invited to.",
         {T("Check the simulator's connection to the service and its free environment runners.")}},
        {"TrainerSessionOpenError", "Trainer session failed to open",
         "The service did not open the training session in time.",
         {T("Check that a simulator is connected and has free capacity, then try again.")}},
        {"ServerReachFailedError", "Service request failed", "A request to the service got no valid answer.",
         {T("Check your network connection and try again.")}},
        {"ServerListenFailedError", "Listening to the service failed",
         "The connection to the service broke while velmoran listened for its messages.",
         {T("Check your network connection; velmoran stops listening until it is started again.")}},
        {"SessionConnectionLostError", "Session connection lost", "The connection of a training session was lost.",
         {T("Check your network connection and start the session again.")}},
        {"RelayConnectionLostError", "Relay connection lost",
         "The data connection between trainer and simulator was lost.",
         {T("Check the network of both the trainer and the simulator.")}},
        {"RelayReconnectionFailError", "Relay reconnection failed",
         "The data connection could not be opened again after it was lost.",
         {T("Check the network of both the trainer and the simulator, then start again.")}},
        {"RemoteRelayTimeoutError", "Relay timed out", "A relayed request got no answer in time.",
         {T("Check that the simulator is running and that its environments answer quickly enough.")}},
        {"WorkerRelayTimeoutError", "Worker request timed out",
         "An environment worker got no answer from its environment runner in time.",
         {T("Check that the simulator is running and that its environments answer quickly enough.")}},
        {"EnvRunnerRelayTimeoutError", "Environment runner timed out",
         "An environment runner got no request from its trainer in time.",
         {T("Check that the trainer is still running and connected.")}},
        {"VelmoranNetworkError", "Network error", "A connection to the velmoran service failed.",
         {T("Check your network connection and try again.")}},
        // runtime
        {"SimulatorStartupError", "Simulator start-up failed", "The simulator could not start.",
         {T("Check the API key and the network, and read the error lines above.")}},
        {"SimulatorCrashedError", "Simulator crashed", "The simulator stopped after an error.",
         {T("Read the error lines above and start the simulator again.")}},
        {"SimulatorSessionCrashedError", "Simulator session crashed", "A session on the simulator stopped after an error.",
         {T("Read the error lines above; the simulator keeps serving other sessions.")}},
        {"TrainerStartupError", "Trainer start-up failed", "The trainer could not start.",
         {T("Check the API key and the network, and read the error lines above.")}},
        {"TrainerCrashedError", "Trainer crashed", "The trainer stopped after an error.",
         {T("Read the error lines above and start the training again.")}},
        {"TrainerSessionCrashedError", "Trainer session crashed", "A training session stopped after an error.",
         {T("Read the error lines above and open the session again.")}},
        {"WorkerStartupError", "Worker start-up failed", "An environment worker could not start.",
         {T("Check the network and the requested number of workers.")}},
        {"GymWorkerStartupError", "Gym worker start-up failed", "A gym worker could not start.",
         {T("Check the network and the requested number of workers.")}},
        {"RayWorkerStartupError", "Ray worker start-up failed", "A Ray environment worker could not start.",
         {T("Check that the Ray workers can reach the service and received the session settings.")}},
        {"PettingZooWorkerStartupError", "PettingZoo worker start-up failed", "A PettingZoo worker could not start.",
         {T("Check the network and the requested number of workers.")}},
        {"EnvRunnerStartupError", "Environment runner start-up failed", "An environment runner could not start.",
         {T("Check the simulator's connection to the service.")}},
        {"WorkerCrashedError", "Worker crashed", "An environment worker stopped after an error.",
         {T("Read the error lines above; the environments of this worker are no longer served.")}},
        {"GymWorkerCrashedError", "Gym worker crashed", "A gym worker stopped after an error.",
         {T("Read the error lines above; the environments of this worker are no longer served.")}},
        {"RayWorkerCrashedError", "Ray worker crashed", "A Ray environment worker stopped after an error.",
         {T("Read the error lines above and the output of the Ray workers.")}},
        {"PettingZooWorkerCrashedError", "PettingZoo worker crashed", "A PettingZoo worker stopped after an error.",
         {T("Read the error lines above; the environments of this worker are no longer served.")}},
        {"EnvRunnerCrashedError", "Environment runner crashed", "An environment runner stopped after an error.",
         {T("The runner's simulator stopped, lost its connection or failed (a simulator that failed printed why); the "
            "runner's environments are no longer served.")}},
        {"EnvRunnerEnvCreationError", "Environment creation failed",
         "The simulator could not create the requested environment.",
         {T("Check that the environment id is registered on the simulator and that its arguments are valid.")}},
        {"EnvMakeError", "Environment make failed", "Making a remote environment failed.",
         {T("Check the environment id and its arguments, and that a simulator is connected.")}},
        {"EnvStepError", "Environment step failed", "Stepping a remote environment failed.",
         {T("Check the action passed to step() and the environment's own step().")}},
        {"EnvResetError", "Environment reset failed", "Resetting a remote environment failed.",
         {T("Check the seed and options passed to reset() and the environment's own reset().")}},
        {"EnvCloseError", "Environment close failed", "Closing a remote environment failed.",
         {T("The environment may already be closed; check the environment's own close().")}},
        {"EnvObservationSpaceError", "Observation space unavailable",
         "The observation space of a remote environment could not be read.",
         {T("Check that the environment defines observation_space with a gymnasium space.")}},
        {"EnvActionSpaceError", "Action space unavailable", "The action space of a remote environment could not be read.",
         {T("Check that the environment defines action_space with a gymnasium space.")}},
        {"ShutdownSetupError", "Shutdown set-up failed", "velmoran could not prepare its shutdown.",
         {T("Call shutdown_velmoran() yourself before the process ends.")}},
        {"ShutdownCrashedError", "Shutdown failed", "An error occurred while velmoran shut down.",
         {T("Some connections or threads may not have closed cleanly; read the error lines above.")}},
        {"VelmoranRuntimeError", "Runtime error", "A velmoran component failed while it ran.",
         {T("Read the error lines above for the component that failed.")}},
        // quota
        {"SimulatorLimitExceededError", "Simulator limit exceeded",
         "More simulators were started than the account allows.",
         {T("Stop a simulator or raise your limit on your dashboard: "), DASH}},
        {"WorkerLimitExceededError", "Worker limit exceeded", "More workers were requested than the account allows.",
         {T("Ask for fewer workers or raise your limit on your dashboard: "), DASH}},
        {"EnvRunnerLimitExceededError", "Environment runner limit exceeded",
         "More environment runners were requested than the account allows.",
         {T("Ask for fewer environment runners or raise your limit on your dashboard: "), DASH}},
        {"VelmoranQuotaError", "Quota exceeded", "A limit of the account was exceeded.",
         {T("See your limits on your dashboard: "), DASH}},
        // unclassified
        {"VelmoranUnknownError", "Unknown error", "An unexpected error occurred inside velmoran.",
         {T("Please report it, with the traceback, at "), REPO}},
    };
    // Returned by reference. Init only reads the rows while joining the help texts.
    return table;
}

// Description for gymnasium's base error class. Init adds it only when gymnasium imports and its
// error.Error class is found.
constexpr const char *FRAMEWORK_TITLE = "gymnasium error";
constexpr const char *FRAMEWORK_DETAIL = "gymnasium raised an error.";
constexpr const char *FRAMEWORK_HELP = "Check the environment id, its arguments and the environment's own code.";

// Description for Ray's base error class. Init adds it only when ray and ray.exceptions import.
constexpr const char *RAY_TITLE = "Ray error";
constexpr const char *RAY_DETAIL = "Ray raised an error.";
constexpr const char *RAY_HELP = "Check the Ray cluster and the output of its workers.";

// Description for the root class. It is added to the table last, so it is reached only after every
// more specific key has failed to match.
constexpr const char *ROOT_TITLE = "velmoran error";
constexpr const char *ROOT_DETAIL = "velmoran raised an error.";
constexpr const char *ROOT_HELP = "Read the error's message and traceback for its cause.";

// Builds the (title, detail, help) tuple of str that every table value holds. determine_exception
// takes its three items apart again.
py::tuple description(const char *title, const char *detail, const std::string &help) {
    return py::make_tuple(py::str(title), py::str(detail), py::str(help));
}

// An exception's own text as a help text quotes it: one line (control characters shown
// escaped, so that nothing in it acts on a terminal), bounded.
py::str quoted(const py::object &exc) {
    // str() of the exception, so a RemoteException gives its message or its fixed text. An error
    // raised inside __str__ propagates out of here.
    py::str text = py::str(exc);
    // Lone surrogates (texts decoded with surrogateescape) are kept as escapes, not refused.
    py::bytes utf8 = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    // NULL means Python has set an error. Rethrowing it hands that same error to the caller of
    // determine_exception.
    if (!utf8) {
        throw py::error_already_set();
    }
    // The UTF-8 bytes are copied into a std::string for pycall::quoted. Its result is decoded back
    // into a Python str.
    return py::str(velmoran::pycall::quoted(std::string(utf8), CAUSE_LIMIT));
}

// The class of the exception table that describes `exc`, or the root entry; the help text
// carries the exception's own text.
py::tuple determine_exception(const py::dict &globals, const py::object &exc) {
    // Both names are read from the module dict on every call. A table replaced on the module is
    // therefore used from then on, and a missing name raises KeyError.
    py::object table = globals["_EXCEPTION_MAP"];
    py::object root = globals["VelmoranError"];
    // Dict items come in insertion order: own entries leaf first, then the gymnasium and Ray
    // classes when present, then the root. The first matching key decides the description.
    py::object items = table.attr("items")();
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // Each key is a class object, and pycall::is_instance decides whether exc belongs to it. A
        // non-matching key moves on to the next entry.
        if (!velmoran::pycall::is_instance(exc, pair[0])) {
            continue;
        }
        py::tuple d = pair[1];
        // The exception's text is quoted only once a matching entry has been found.
        py::str text = quoted(exc);
        py::object help = d[2];  // a copy: the table's tuple stays as it is
        // The cause is added only when the quoted text has characters. Example: a
        // ServerUnreachableError("timed out") gives "...then try again. (timed out)". An exception
        // with an empty message keeps the help text unchanged.
        if (PyUnicode_GetLength(text.ptr()) > 0) {
            help = help + py::str(CAUSE_OPEN) + text + py::str(CAUSE_CLOSE);
        }
        // Title and detail come from the table unchanged. Only the help text carries this
        // exception's own text.
        return py::make_tuple(d[0], d[1], help);
    }
    // Reached when no key matches, for example a plain KeyError. The root's entry is used, which
    // assumes the root key is still present in the table.
    py::tuple d = table[root];
    // Here the quoted text is appended without a length check. An exception with an empty message
    // therefore gets " ()" at the end of the root's help text.
    py::object help = py::object(d[2]) + py::str(CAUSE_OPEN) + quoted(exc) + py::str(CAUSE_CLOSE);
    return py::make_tuple(d[0], d[1], help);
}

}  // namespace

// Init order matters: RemoteException, then the tree in TREE order, then the addresses, then the
// own table entries, the optional packages and the root entry last. Any uncaught error here fails
// the whole import.
PYBIND11_MODULE(errtaxon, m) {
    velmoran::callable::bind(m);
    // Borrowed reference to the built-in Exception. RemoteException and the root VelmoranError
    // both derive from it directly, so neither is a subclass of the other: an except VelmoranError
    // clause does not catch a RemoteException.
    py::object base = py::reinterpret_borrow<py::object>(PyExc_Exception);

    // RemoteException: outside the tree, beside it on the same built-in base.
    {
        // Exception's own __init__ and __str__ are fetched once and captured by the lambdas. The
        // methods call them directly instead of going through super().
        py::object base_init = base.attr("__init__");
        py::object base_str = base.attr("__str__");
        pc::builder remote(kModule, "RemoteException");
        remote
            .method("__init__",
                    py::cpp_function(
                        [base_init](py::object self, py::object title, py::object detail, py::object help_text,
                                    py::object message, py::object extra) {
                            // args becomes the one fixed text, whatever the fields hold. The
                            // per-instance failure data live only in the attributes set next.
                            base_init(self, REMOTE_EXCEPTION_TEXT);
                            self.attr("title") = title;
                            self.attr("detail") = detail;
                            self.attr("help_text") = help_text;
                            self.attr("message") = message;
                            self.attr("extra") = extra;
                            // Every newly constructed instance starts as reportable. An unpickled
                            // one gets True again from __init__, and then the saved __dict__
                            // restores the value it had.
                            self.attr("reportable") = true;
                        },
                        py::arg("self"), py::arg("title"), py::arg("detail"), py::arg("help_text"),
                        py::arg("message"), py::arg("extra") = py::none()))
            // Pickled by its fields (its `args` hold only the fixed text): an error raised in a Ray
            // worker reaches the driver whole, as does one sent between processes.
            .method("__reduce__", py::cpp_function(
                                      [](py::object self) {
                                          // Reads one field for pickling, with None passed to
                                          // attr_or as the fallback for a field that is absent.
                                          auto field = [&](const char *name) {
                                              return velmoran::pycall::attr_or(self, name, py::none());
                                          };
                                          // Reduce triple of class, constructor arguments and
                                          // state. Unpickling calls the class with the five
                                          // fields, which reruns __init__, and then applies
                                          // __dict__. py::type::of(self) lets a subclass unpickle
                                          // as itself.
                                          return py::make_tuple(py::type::of(self),
                                                                py::make_tuple(field("title"), field("detail"),
                                                                               field("help_text"), field("message"),
                                                                               field("extra")),
                                                                self.attr("__dict__"));
                                      },
                                      py::arg("self")))
            // The message names the failure and its cause: it is what an uncaught error's
            // traceback shows. Without one, the fixed text.
            .method("__str__", py::cpp_function(
                                   [base_str](py::object self) -> py::object {
                                       // The message is read with None as the fallback, so an
                                       // instance that lacks the attribute still prints.
                                       py::object message = velmoran::pycall::attr_or(self, "message", py::none());
                                       // Only a non-empty str counts. A message of None, "" or a
                                       // non-str such as 42 falls through to Exception.__str__,
                                       // which returns the fixed text held in args.
                                       if (PyUnicode_Check(message.ptr()) && PyUnicode_GetLength(message.ptr()) > 0) {
                                           return message;
                                       }
                                       return base_str(self);
                                   },
                                   py::arg("self")));
        // Built with Exception as its only base and bound on the module before the tree, which
        // does not use it.
        m.attr("RemoteException") = remote.build(py::make_tuple(base));
    }

    // The class tree, each class bound right after it is made.
    for (const class_def &c : TREE) {
        // nullptr gives the built-in Exception. Any other base is fetched from the module, where
        // an earlier iteration has already bound it.
        py::object parent = c.base ? py::object(m.attr(c.base)) : base;
        // Each class gets the module path and its name. It is bound right away so that later rows
        // can name it as their parent.
        m.attr(c.name) = pc::builder(kModule, c.name).build(py::make_tuple(parent));
    }

    // Exposed as module attributes. The help-text joining below reads the addresses from these
    // attributes rather than from the constants.
    m.attr("_DASHBOARD_URL") = DASHBOARD_URL;
    m.attr("_REPOSITORY_URL") = REPOSITORY_URL;

    // The exception table, in lookup order. Help texts are joined now, from the addresses'
    // current values.
    py::dict table;
    {
        // Both addresses are read from the module once, before the loop, and are reused for every
        // entry.
        const std::string dashboard = py::str(m.attr("_DASHBOARD_URL"));
        const std::string repository = py::str(m.attr("_REPOSITORY_URL"));
        for (const entry &e : own_entries()) {
            std::string help;
            for (const piece &p : e.help) {
                // Pieces are concatenated in order. NoApiKeyError, for example, becomes its fixed
                // sentence ending in ": " directly followed by the dashboard text. A help text
                // with no address pieces is just its literals joined.
                help += p.kind == piece_kind::dashboard    ? dashboard
                        : p.kind == piece_kind::repository ? repository
                                                           : std::string(p.text);
            }
            // The key is the class object itself, not its name. Each class appears once, and a
            // repeated key would keep its first position but take the later value.
            table[m.attr(e.cls)] = description(e.title, e.detail, help);
        }
    }
    // The module keeps this same dict object. The optional-package entries and the root entry
    // added below therefore appear in _EXCEPTION_MAP too.
    m.attr("_EXCEPTION_MAP") = table;

    // The optional packages: an ordinary failure to load one leaves it out; anything else (an
    // interrupt, an exit request) fails the import. First the environment framework's own error
    // class, when gymnasium loads.
    velmoran::pycall::best_effort([&] {
        // The module is bound as gym before the error class is looked up. If the lookup then
        // fails, gym stays set but gets no table entry.
        m.attr("gym") = py::module_::import("gymnasium");
        py::object cls = m.attr("gym").attr("error").attr("Error");
        // Added after all own entries. No own class derives from gymnasium's error, so its place
        // only needs to come before the root.
        table[cls] = description(FRAMEWORK_TITLE, FRAMEWORK_DETAIL, FRAMEWORK_HELP);
    });
    // A further optional package, imported under its own name and used for nothing here: NumPy,
    // which the codec and the environments load anyway.
    velmoran::pycall::best_effort([&] { m.attr("numpy") = py::module_::import("numpy"); });
    // Ray's own error class, when Ray loads.
    velmoran::pycall::best_effort([&] {
        // ray.exceptions is imported explicitly so that the submodule is loaded and reachable as
        // an attribute of ray on the next line.
        m.attr("ray") = py::module_::import("ray");
        py::module_::import("ray.exceptions");
        py::object cls = m.attr("ray").attr("exceptions").attr("RayError");
        table[cls] = description(RAY_TITLE, RAY_DETAIL, RAY_HELP);
    });
    // Added last, so it follows the own entries and both optional classes. A VelmoranError
    // subclass without a key of its own matches here.
    table[m.attr("VelmoranError")] = description(ROOT_TITLE, ROOT_DETAIL, ROOT_HELP);
    // A tuple built from a dict holds its keys, which are all described classes in lookup order,
    // the optional ones included when loaded. It is a copy taken now, so later table changes do
    // not appear in it.
    m.attr("_EXCEPTION_CLASSES") = py::tuple(table);

    // The module dict is captured by value in the lambda below. determine_exception then reads
    // _EXCEPTION_MAP and VelmoranError from it at call time, not at import.
    py::dict globals = m.attr("__dict__");
    m.def(
        "determine_exception", [globals](py::object exc) { return determine_exception(globals, exc); },
        py::arg("exc"),
        "Return (title, detail, help text) from the exception table for `exc`; the help text ends "
        "with the exception's own text.");
}
