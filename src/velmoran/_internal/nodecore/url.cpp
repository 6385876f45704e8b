// The service address a process dials: a stage from VELMORAN_STAGE, or an override address
// from VELMORAN_URL. Runs once per process, when the node's class is made.
#include "node.hpp"

#include <velmoran/serviceurl.hpp>

#include <array>
#include <string_view>

namespace velmoran::nodecore {

namespace {

constexpr std::array<std::string_view, 3> kStages = {"prod", "staging", "dev"};
constexpr const char *kDefaultStage = "prod";

constexpr const char *kAddressPrefix = "wss://api";
constexpr const char *kStageJoint = "-";
constexpr const char *kHostPart = ".velmoran.io/ws";
constexpr const char *kServiceDomain = velmoran::serviceurl::kServiceDomain;

constexpr const char *kStageVar = "VELMORAN_STAGE";
constexpr const char *kOverrideVar = "VELMORAN_URL";

constexpr const char *kOverrideLabel = "the address in VELMORAN_URL";
constexpr const char *kNoticePrefix = "Service target: ";
constexpr const char *kNoticeSuffix = ".";

std::string read_env(const char *name, const char *fallback) {
    py::object environ = py::module_::import("os").attr("environ");
    py::object value = environ.attr("get")(name, fallback);
    return py::str(value.attr("strip")());
}

std::string lower(const std::string &text) { return py::str(py::str(text).attr("lower")()); }

// The reason an override is refused, or nothing when it is taken (the shared rule of the
// addresses the API key may go to).
std::string refusal(const std::string &candidate) { return velmoran::serviceurl::refusal(candidate); }

}  // namespace

py::str get_ws_url() {
    std::string stage = lower(read_env(kStageVar, kDefaultStage));
    bool allowed = false;
    for (std::string_view s : kStages) {
        allowed = allowed || s == stage;
    }
    if (!allowed) {
        stage = kDefaultStage;
    }

    std::string override_url = read_env(kOverrideVar, "");
    std::string default_url = kAddressPrefix;
    if (stage != kDefaultStage) {
        default_url += std::string(kStageJoint) + stage;
    }
    default_url += kHostPart;

    // A refused override stops the start: dialling the default service instead would send the
    // key where the user did not ask it to go.
    std::string chosen = default_url;
    if (!override_url.empty()) {
        const std::string why = refusal(override_url);
        if (!why.empty()) {
            pycall::raise(import_attr("velmoran._internal.errtaxon", "VelmoranConfigError"),
                  std::string(kOverrideVar) + " is refused: " + why + ". Unset it to use the service of " +
                      kStageVar + ", or correct the address.");
        }
        chosen = override_url;
    }

    std::string label;
    if (chosen != default_url) {
        label = kOverrideLabel;
    } else if (stage != kDefaultStage) {
        label = py::str(py::str(stage).attr("upper")());
    }
    if (!label.empty()) {
        import_attr("velmoran._internal.consolio", "good_news")(std::string(kNoticePrefix) + label + kNoticeSuffix);
    }
    return py::str(chosen);
}

}  // namespace velmoran::nodecore
