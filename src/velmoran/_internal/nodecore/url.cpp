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

bool valid(const std::string &candidate) { return velmoran::serviceurl::allowed(candidate); }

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

    std::string chosen = default_url;
    if (valid(override_url)) {
        chosen = override_url;
    } else if (!override_url.empty()) {
        import_attr("velmoran._internal.consolio", "warn_news")(
            std::string(kOverrideVar) +
            " is ignored: it must be a wss:// address of " + kServiceDomain +
            " or a ws:// address on this machine (127.0.0.1, ::1 or localhost).");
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
