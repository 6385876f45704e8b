// The patched Monitor: around a remote proxy it takes the batch's result for its environment
// instead of stepping or resetting it, and keeps its episode statistics exactly as
// Stable-Baselines3's own `step` and `reset` keep them.
//
// `step` takes a batched result only in the wrapper that the patched DummyVecEnv hands it; any
// other argument is an action, stepped by Stable-Baselines3's own `step` (so a Monitor around a
// local environment, or one used on its own, is unchanged). `reset` stays Stable-Baselines3's:
// it passes the seed and options on. `post_reset` is added.
#include "parts.hpp"

#include <velmoran/pyseq.hpp>

#include <memory>

namespace velmoran::sb3hook {

namespace {

using velmoran::pyseq::unpack_exactly;

// Stable-Baselines3's own texts for a misused Monitor, and the decimals of its summaries.
constexpr const char *kStepNeedsReset = "Tried to step environment that needs reset";
constexpr const char *kEarlyReset =
    "Tried to reset an environment before done. If you want to allow early resets, wrap your env with "
    "Monitor(env, path, allow_early_resets=True)";
constexpr int kDecimals = 6;

struct batched {
    py::object entry;
};

py::handle builtins() {
    static pc::kept module{"builtins"};
    return module();
}

py::handle wall_clock() {
    static pc::kept clock{"time", "time"};
    return clock();
}

py::object rounded(const py::object &value) { return builtins().attr("round")(value, kDecimals); }

}  // namespace

void check_monitor_step(const py::object &monitor) {
    if (pc::truthy(monitor.attr("needs_reset"))) {
        pc::raise(PyExc_RuntimeError, kStepNeedsReset);
    }
}

void check_monitor_reset(const py::object &monitor) {
    if (!pc::truthy(monitor.attr("allow_early_resets")) && !pc::truthy(monitor.attr("needs_reset"))) {
        pc::raise(PyExc_RuntimeError, kEarlyReset);
    }
}

namespace {

py::tuple result_step(py::object self, py::object entry) {
    check_monitor_step(self);
    py::tuple five = unpack_exactly(self.attr("env").attr("post_step")(entry), 5);
    py::object reward = five[1];
    py::object info = five[4];
    py::list rewards = self.attr("rewards");
    rewards.append(py::float_(reward));
    if (pc::truthy(five[2]) || pc::truthy(five[3])) {
        self.attr("needs_reset") = true;
        py::object ep_rew = builtins().attr("sum")(rewards);
        py::int_ ep_len(py::len(rewards));
        py::object t_start = self.attr("t_start");
        py::dict ep_info;
        ep_info["r"] = rounded(ep_rew);
        ep_info["l"] = ep_len;
        ep_info["t"] = rounded(wall_clock()() - t_start);
        for (py::handle key : self.attr("info_keywords")) {
            ep_info[key] = info[key];
        }
        self.attr("episode_returns").attr("append")(ep_rew);
        self.attr("episode_lengths").attr("append")(ep_len);
        self.attr("episode_times").attr("append")(wall_clock()() - t_start);
        ep_info.attr("update")(self.attr("current_reset_info"));
        py::object writer = self.attr("results_writer");
        if (pc::truthy(writer)) {
            writer.attr("write_row")(ep_info);
        }
        info["episode"] = ep_info;
    }
    self.attr("total_steps") = py::object(self.attr("total_steps")) + py::int_(1);
    return py::make_tuple(five[0], reward, five[2], five[3], info);
}

py::object post_reset(py::object self, py::object entry, py::kwargs kwargs) {
    check_monitor_reset(self);
    self.attr("rewards") = py::list();
    self.attr("needs_reset") = false;
    py::object recorded = self.attr("current_reset_info");
    for (py::handle key : self.attr("reset_keywords")) {
        py::object value = kwargs.attr("get")(key);
        if (value.is_none()) {
            pc::raise(PyExc_ValueError, "Expected you to pass keyword argument " + pc::text(key) + " into reset");
        }
        recorded[key] = value;
    }
    return self.attr("env").attr("post_reset")(entry);
}

}  // namespace

py::object batch_result(py::object entry) { return py::cast(batched{std::move(entry)}); }

void patch_gym_monitor() {
    py::module_ owner = py::module_::import(kMonitorModule);
    py::object cls = owner.attr("Monitor");
    if (!dep("_orig_sb3_monitor").is_none()) {
        return;
    }
    set_dep("_orig_sb3_monitor", owner.attr("Monitor"));

    py::object own_step = cls.attr("__dict__")["step"];
    py::object boundary = quiet_boundary();
    const std::string q = "Monitor.";
    py::object batched_step =
        boundary(native_method(q + "step", py::cpp_function(&result_step, py::arg("self"), py::arg("entry"))));
    py::object added_post_reset =
        boundary(native_method(q + "post_reset", py::cpp_function(&post_reset, py::arg("self"), py::arg("entry"))));

    auto step = [own_step, batched_step](py::object self, py::object action) {
        if (py::isinstance<batched>(action)) {
            return batched_step(self, action.cast<const batched &>().entry);
        }
        return own_step(self, action);
    };
    replace_method(cls, "step", native_method(q + "step", py::cpp_function(step, py::arg("self"), py::arg("action"))));
    replace_method(cls, "post_reset", added_post_reset);
    set_dep("_IS_S3B_GYM_MONITOR_PATCHED", py::bool_(true));
}

void bind_monitor(py::module_ &m) {
    py::class_<batched>(m, "_BatchedResult", py::module_local())
        .def_property_readonly("entry", [](const batched &b) { return b.entry; });
}

}  // namespace velmoran::sb3hook
