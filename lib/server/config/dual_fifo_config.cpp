/*
 * Reads the dual_fifo element of the configuration tree into a runtime configuration, splitting
 * the channel time budget between the light and heavy queues and checking the learner keys. The
 * result is published in two atomic forms: a packed 64-bit live word for the queue path and,
 * through the classifier's slots, a packed learner word with an epoch. Start-up and reload share
 * dual_fifo_build_config. Start-up installs the pins and the word together; reload chooses the
 * pins by whether cmd elements appeared and publishes the learner separately. File-static copies
 * of the last published learner values let the epoch advance only on a real change.
 */
#include "server/config/dual_fifo_config.h"

#include <algorithm>

#include "server/classify/channel_classify_state.h"
#include "server/config/config_tree.h"

namespace vorn {

// Written only by dual_fifo_apply_startup: cleared on success and set to the build's rejection
// text on failure.
std::string s_dual_fifo_startup_reject;

namespace {

const std::string kDualFifo = "serverapp.general.dual_fifo";
// Depends on kDualFifo being initialised first, which holds because both are defined in this order
// in the same translation unit.
const std::string kLearnNode = kDualFifo + ".learn";

// Learner settings last published; main thread only.
std::uint32_t s_last_learn_epoch = 0;
// Compared by learn_publish against each new build; the log interval has no copy here.
std::uint32_t s_last_learn_enabled = 0;
std::uint32_t s_last_learn_theta_us = 0;
std::uint32_t s_last_learn_epsilon_bp = 0;
std::uint32_t s_last_learn_window = 0;
std::uint32_t s_last_learn_hyst_x = 0;

// Clamps to max before shifting so a field never spills into its neighbour. Example: a ratio of
// 1000 fits under 1023, but a 200 ms light budget is stored as 127.
constexpr std::uint64_t put(std::uint32_t value, std::uint32_t max, unsigned shift) {
    return static_cast<std::uint64_t>(std::min(value, max)) << shift;
}

// The mask is 2^width - 1 taken after the shift, mirroring put.
constexpr std::uint32_t get(std::uint64_t word, unsigned width, unsigned shift) {
    return static_cast<std::uint32_t>((word >> shift) & ((std::uint64_t{1} << width) - 1));
}

// A missing element and a non-converting text both give def.
std::uint32_t u32_or(const boost::property_tree::ptree& tree, const std::string& path, std::uint32_t def) {
    return config_tree::number_or<std::uint32_t>(tree, path, def);
}

// Budget split of the total T; false with the rejection text when it cannot be honoured.
bool split_budget(const boost::property_tree::ptree& tree, std::uint32_t total, bool has_light,
                  bool has_heavy, dual_fifo_runtime_config& cfg, std::string& detail) {
    // Widened to 64 bits so light + heavy cannot wrap before the comparison.
    const std::uint64_t t = total;
    const std::uint32_t light = u32_or(tree, kDualFifo + ".light_budget_ms", 0);
    const std::uint32_t heavy = u32_or(tree, kDualFifo + ".heavy_budget_ms", 0);
    // When both are given only their sum is checked, and heavy becomes total minus light. Example:
    // total 50, light 10 and heavy 20 give light 10 and heavy 40.
    if (has_light && has_heavy) {
        const std::uint64_t sum = std::uint64_t{light} + heavy;
        if (sum > t) {
            detail = "显式 light_budget_ms + heavy_budget_ms = " + std::to_string(sum) +
                     " 超过 total=" + std::to_string(total) + "（合同 §三-C12：total 是每拍唯一上限）";
            return false;
        }
        cfg.light_budget_ms_ = light;
        cfg.heavy_budget_ms_ = total - light;
    } else if (has_heavy) {
        if (heavy > t) {
            detail = "显式 heavy_budget_ms 已超过 total（= channel_update_time_budget_ms），无合法切分"
                     "（合同 §三-C12：total 是每拍唯一上限）";
            return false;
        }
        cfg.light_budget_ms_ = total - heavy;
        cfg.heavy_budget_ms_ = heavy;
    } else if (has_light) {
        if (light > t) {
            detail = "显式 light_budget_ms 已超过 total（= channel_update_time_budget_ms），无合法切分"
                     "（合同 §三-C12：total 是每拍唯一上限）";
            return false;
        }
        cfg.light_budget_ms_ = light;
        cfg.heavy_budget_ms_ = total - light;
    } else if (total == 0) {
        cfg.light_budget_ms_ = 0;
        cfg.heavy_budget_ms_ = 0;
    } else {
        // In the ratio split light gets total/(ratio+1) and heavy the rest. Example: total 55 and
        // ratio 10 give light 5 and heavy 50. ratio_ is already at least 1 here, so the divisor is
        // at least 2.
        cfg.light_budget_ms_ = total / (cfg.ratio_ + 1);
        cfg.heavy_budget_ms_ = total - cfg.light_budget_ms_;
    }
    return true;
}

// Flat form, for example dual_fifo.learn_enabled.
std::string learn_flat(const char* name) { return kDualFifo + ".learn_" + name; }

// Some learning key exists, in its flat or nested form.
bool learn_any_present(const boost::property_tree::ptree& tree) {
    static const char* const kNames[] = {"enabled", "theta_ms", "epsilon_bp", "window", "hyst_x",
                                         "log_interval_ticks"};
    // The nested element is looked up once and reused for every name.
    const boost::property_tree::ptree* nested = config_tree::find(tree, kLearnNode);
    for (const char* name : kNames) {
        if (learn_key_probe::present(tree, learn_flat(name), name, nested)) return true;
    }
    return false;
}

void read_learning_keys(const boost::property_tree::ptree& tree, dual_fifo_runtime_config& cfg,
                        std::string& detail) {
    // With no learning key at all, learn_present_ stays 0 and every learner field keeps the
    // caller's default.
    if (!learn_any_present(tree)) return;
    cfg.learn_present_ = 1;
    const boost::property_tree::ptree* nested = config_tree::find(tree, kLearnNode);

    auto value = [&](const char* name, std::uint32_t def) {
        return learn_key_probe::value(tree, learn_flat(name), name, nested, def);
    };

    // Any non-zero value enables the learner, and a non-converting text falls back to the default
    // through learn_key_probe.
    cfg.learn_enabled_ = value("enabled", DUAL_FIFO_LEARN_ENABLED_DEFAULT) != 0 ? 1 : 0;

    const std::uint32_t theta = value("theta_ms", DUAL_FIFO_LEARN_THETA_MS_DEFAULT);
    // An in-range theta is stored in microseconds (20 ms becomes 20000). An out-of-range theta
    // falls back to the default and appends a note to detail.
    if (theta >= DUAL_FIFO_LEARN_THETA_MS_MIN && theta <= DUAL_FIFO_LEARN_THETA_MS_MAX) {
        cfg.learn_theta_us_ = theta * 1000;
    } else {
        cfg.learn_theta_us_ = DUAL_FIFO_LEARN_THETA_MS_DEFAULT * 1000;
        detail += learn_note_fallback("learn_theta_ms", theta, DUAL_FIFO_LEARN_THETA_MS_DEFAULT, "ms");
    }

    const std::uint32_t epsilon = value("epsilon_bp", DUAL_FIFO_LEARN_EPSILON_BP_DEFAULT);
    // Only an upper bound applies, so 0 is accepted.
    if (epsilon <= DUAL_FIFO_LEARN_EPSILON_BP_MAX) {
        cfg.learn_epsilon_bp_ = epsilon;
    } else {
        cfg.learn_epsilon_bp_ = DUAL_FIFO_LEARN_EPSILON_BP_DEFAULT;
        detail += learn_note_fallback("learn_epsilon_bp", epsilon, DUAL_FIFO_LEARN_EPSILON_BP_DEFAULT, "bp");
    }

    const std::uint32_t window = value("window", DUAL_FIFO_LEARN_WINDOW_DEFAULT);
    if (window >= DUAL_FIFO_LEARN_WINDOW_MIN && window <= DUAL_FIFO_LEARN_WINDOW_MAX) {
        cfg.learn_window_ = window;
    } else {
        cfg.learn_window_ = DUAL_FIFO_LEARN_WINDOW_DEFAULT;
        detail += learn_note_fallback("learn_window", window, DUAL_FIFO_LEARN_WINDOW_DEFAULT, "");
    }

    const std::uint32_t hyst = value("hyst_x", DUAL_FIFO_LEARN_HYST_X_DEFAULT);
    // Only 2 or 4 are accepted, which matches learn_publish mapping 4 to hysteresis index 1 and
    // anything else to 0.
    if (hyst == 2 || hyst == 4) {
        cfg.learn_hyst_x_ = hyst;
    } else {
        cfg.learn_hyst_x_ = DUAL_FIFO_LEARN_HYST_X_DEFAULT;
        detail += learn_note_fallback("learn_hyst_x", hyst, DUAL_FIFO_LEARN_HYST_X_DEFAULT, "(只接受 2 或 4)");
    }

    const std::uint32_t interval = value("log_interval_ticks", DUAL_FIFO_LEARN_LOG_INTERVAL_DEFAULT_TICKS);
    if (interval >= DUAL_FIFO_LEARN_LOG_INTERVAL_MIN_TICKS && interval <= DUAL_FIFO_LEARN_LOG_INTERVAL_MAX_TICKS) {
        cfg.learn_log_interval_ticks_ = interval;
    } else {
        cfg.learn_log_interval_ticks_ = DUAL_FIFO_LEARN_LOG_INTERVAL_DEFAULT_TICKS;
        detail += learn_note_fallback("learn_log_interval_ticks", interval,
                                      DUAL_FIFO_LEARN_LOG_INTERVAL_DEFAULT_TICKS, "(下限 1)");
    }
}

}  // namespace

// Budgets above 127 ms are clamped here, so dual_fifo_current reports 127 for them rather than the
// built value.
std::uint64_t dual_fifo_packed::pack(const dual_fifo_runtime_config& cfg) {
    return put(cfg.enabled_ != 0 ? 1 : 0, 1, 0) | put(cfg.ratio_, DUAL_FIFO_RATIO_MAX_PACKED, 1) |
           put(cfg.light_budget_ms_, DUAL_FIFO_BUDGET_MAX_PACKED, 11) |
           put(cfg.heavy_budget_ms_, DUAL_FIFO_BUDGET_MAX_PACKED, 18) |
           put(cfg.count_ratio_warn_, DUAL_FIFO_COUNT_RATIO_WARN_MAX_PACKED, 25) |
           put(cfg.heavy_backlog_warn_, DUAL_FIFO_BACKLOG_WARN_MAX_PACKED, 33);
}

// Widths and shifts must match pack exactly, and bit 0 must match dual_fifo_enabled; changing one
// means changing all three.
dual_fifo_runtime_config dual_fifo_packed::unpack(std::uint64_t word) {
    dual_fifo_runtime_config cfg;
    cfg.enabled_ = get(word, 1, 0);
    cfg.ratio_ = get(word, 10, 1);
    cfg.light_budget_ms_ = get(word, 7, 11);
    cfg.heavy_budget_ms_ = get(word, 7, 18);
    cfg.count_ratio_warn_ = get(word, 8, 25);
    cfg.heavy_backlog_warn_ = get(word, 16, 33);
    return cfg;
}

// The flat key uses config_tree's dotted lookup, while the nested name is a direct child lookup
// under nested_node.
bool learn_key_probe::present(const boost::property_tree::ptree& tree, const std::string& flat_path,
                              const std::string& nested_name, const boost::property_tree::ptree* nested_node) {
    if (config_tree::present(tree, flat_path)) return true;
    return nested_node && nested_node->get_child_optional(nested_name);
}

std::uint32_t learn_key_probe::value(const boost::property_tree::ptree& tree, const std::string& flat_path,
                                     const std::string& nested_name,
                                     const boost::property_tree::ptree* nested_node, std::uint32_t def) {
    if (const auto* flat = config_tree::find(tree, flat_path)) {
        return config_tree::convert<std::uint32_t>(flat->data()).value_or(def);
    }
    if (nested_node) {
        if (auto child = nested_node->get_child_optional(nested_name)) {
            return config_tree::convert<std::uint32_t>(child->data()).value_or(def);
        }
    }
    return def;
}

std::string learn_note_fallback(const std::string& key, std::uint32_t got, std::uint32_t applied,
                                const std::string& unit) {
    return "[★ " + key + " 收到:" + std::to_string(got) + unit + " 越界 ⇒ 生效:" +
           std::to_string(applied) + unit + "] ";
}

// cmd is listed so that a file holding only pin commands still counts as configuring the dual
// FIFO.
bool dual_fifo_key_present(const boost::property_tree::ptree& tree) {
    static const char* const kKeys[] = {".enabled",         ".ratio",          ".light_budget_ms",
                                        ".heavy_budget_ms", ".count_ratio_warn", ".heavy_backlog_warn",
                                        ".cmd"};
    for (const char* key : kKeys) {
        if (config_tree::present(tree, kDualFifo + key)) return true;
    }
    return learn_any_present(tree);
}

bool dual_fifo_build_config(const boost::property_tree::ptree& tree, std::uint32_t total_budget_ms,
                            dual_fifo_runtime_config& cfg, std::vector<std::string>& cmds,
                            std::string& detail) {
    // detail is cleared first, so notes from an earlier build never leak into this one.
    detail.clear();
    const bool has_ratio = config_tree::present(tree, kDualFifo + ".ratio");
    const bool has_light = config_tree::present(tree, kDualFifo + ".light_budget_ms");
    const bool has_heavy = config_tree::present(tree, kDualFifo + ".heavy_budget_ms");

    // enabled and the two warning thresholds are filled before the budget checks, so cfg is partly
    // written even when the build is rejected.
    cfg.enabled_ = u32_or(tree, kDualFifo + ".enabled", 0) != 0 ? 1 : 0;
    const auto ratio = config_tree::number<std::uint32_t>(tree, kDualFifo + ".ratio");
    // A missing, non-converting or out-of-range ratio silently becomes 10.
    cfg.ratio_ = (ratio && *ratio >= DUAL_FIFO_RATIO_MIN && *ratio <= DUAL_FIFO_RATIO_MAX)
                     ? *ratio
                     : DUAL_FIFO_RATIO_DEFAULT;
    cfg.count_ratio_warn_ = u32_or(tree, kDualFifo + ".count_ratio_warn", 0);
    cfg.heavy_backlog_warn_ = u32_or(tree, kDualFifo + ".heavy_backlog_warn", 0);

    // Giving the ratio together with an explicit budget rejects the build, even though
    // split_budget itself would ignore the ratio.
    if (has_ratio && (has_light || has_heavy)) {
        detail = "显式 light_budget_ms/heavy_budget_ms 与 ratio 同时给出，无法判定预算切分口径（合同 §三-C9-3）";
        return false;
    }
    if (!split_budget(tree, total_budget_ms, has_light, has_heavy, cfg, detail)) return false;

    // Every cmd child is walked, not only the first one find would give. An empty cmd still sets
    // cmd_present_, so a reload replaces the pins, possibly with an empty list, but it adds no
    // entry.
    cmds.clear();
    if (const auto* node = config_tree::find(tree, kDualFifo)) {
        for (const auto& child : *node) {
            if (child.first != "cmd") continue;
            cfg.cmd_present_ = 1;
            if (!child.second.data().empty()) cmds.push_back(child.second.data());
        }
    }

    // Learning keys are read last and never reject the build; bad values only append notes to
    // detail.
    read_learning_keys(tree, cfg, detail);
    return true;
}

std::atomic<std::uint64_t>& dual_fifo_runtime_slot() {
    // The slot starts at 0, which unpacks as disabled with ratio 0 until the first store.
    static std::atomic<std::uint64_t> slot{0};
    return slot;
}

void dual_fifo_store(const dual_fifo_runtime_config& cfg) {
    // Release pairs with the acquire loads in dual_fifo_current and dual_fifo_enabled.
    dual_fifo_runtime_slot().store(dual_fifo_packed::pack(cfg), std::memory_order_release);
}

dual_fifo_runtime_config dual_fifo_current() {
    return dual_fifo_packed::unpack(dual_fifo_runtime_slot().load(std::memory_order_acquire));
}

// Reads bit 0 directly instead of unpacking the whole word.
bool dual_fifo_enabled() { return get(dual_fifo_runtime_slot().load(std::memory_order_acquire), 1, 0) != 0; }

void dual_fifo_install(const dual_fifo_runtime_config& cfg, const std::vector<std::string>& pins) {
    channel_classify_detail::learn_set_pins(pins);
    dual_fifo_store(cfg);
}

void dual_fifo_apply_startup(const boost::property_tree::ptree& tree, std::uint32_t total_budget_ms) {
    dual_fifo_runtime_config cfg;
    std::vector<std::string> cmds;
    std::string detail;
    if (dual_fifo_build_config(tree, total_budget_ms, cfg, cmds, detail)) {
        s_dual_fifo_startup_reject.clear();
        dual_fifo_install(cfg, cmds);
        // The learner is published only when learning keys exist. At start-up this is the first
        // publication, so the epoch becomes 1.
        if (cfg.learn_present_) learn_publish(cfg);
    } else {
        s_dual_fifo_startup_reject = detail;
        // A rejected start-up build installs the defaults, which leave the dual FIFO disabled.
        dual_fifo_install(dual_fifo_runtime_config{}, {});
    }
}

void dual_fifo_apply_reload(const dual_fifo_runtime_config& cfg, const std::vector<std::string>& cmds) {
    // dirty_ marks a remembered list that still has to be reinstalled, and it is cleared on either
    // installation path.
    channel_classify_detail::pin_state& state = channel_classify_detail::pins();
    if (cfg.cmd_present_) {
        channel_classify_detail::learn_set_pins(cmds);
        state.dirty_ = false;
    } else if (state.dirty_) {
        // The remembered list is reinstalled from a copy, so the argument does not alias
        // state.pins_.
        const std::vector<std::string> current = state.pins_;
        channel_classify_detail::learn_set_pins(current);
        state.dirty_ = false;
    }
    dual_fifo_store(cfg);
}

learn_publication learn_publish(const dual_fifo_runtime_config& cfg) {
    const std::uint32_t enabled = cfg.learn_enabled_ != 0 ? 1 : 0;
    // Epoch 0 means nothing has been published yet, so the first call always advances to 1. A
    // change in the log interval alone republishes the word under the same epoch.
    if (s_last_learn_epoch == 0 || enabled != s_last_learn_enabled ||
        cfg.learn_theta_us_ != s_last_learn_theta_us || cfg.learn_epsilon_bp_ != s_last_learn_epsilon_bp ||
        cfg.learn_window_ != s_last_learn_window || cfg.learn_hyst_x_ != s_last_learn_hyst_x) {
        s_last_learn_enabled = enabled;
        s_last_learn_theta_us = cfg.learn_theta_us_;
        s_last_learn_epsilon_bp = cfg.learn_epsilon_bp_;
        s_last_learn_window = cfg.learn_window_;
        s_last_learn_hyst_x = cfg.learn_hyst_x_;
        ++s_last_learn_epoch;
    }

    channel_classify_detail::learn_packed word;
    word.enabled_ = enabled;
    // Clamps for the packed learner word: theta 0 becomes 5000 us and theta is capped at 1048575
    // us. A window below 2 becomes 200, and one above 256 becomes 256.
    word.theta_us_ = cfg.learn_theta_us_ == 0 ? DUAL_FIFO_LEARN_THETA_MS_DEFAULT * 1000
                                              : std::min<std::uint32_t>(cfg.learn_theta_us_, 1048575);
    word.epsilon_bp_ = std::min(cfg.learn_epsilon_bp_, DUAL_FIFO_LEARN_EPSILON_BP_MAX);
    word.ring_size_ = cfg.learn_window_ < DUAL_FIFO_LEARN_WINDOW_MIN
                          ? DUAL_FIFO_LEARN_WINDOW_DEFAULT
                          : std::min(cfg.learn_window_, DUAL_FIFO_LEARN_WINDOW_MAX);
    word.hyst_idx_ = cfg.learn_hyst_x_ == 4 ? 1 : 0;
    word.log_interval_ticks_ = std::min(cfg.learn_log_interval_ticks_, DUAL_FIFO_LEARN_LOG_INTERVAL_MAX_TICKS);

    // Parameters, gate and epoch are stored in that order with release, so a reader that acquires
    // the new epoch also sees the matching parameters and gate.
    channel_classify_detail::learn_param_slot().store(word.pack(), std::memory_order_release);
    channel_classify_detail::learn_gate_slot().store(static_cast<std::uint8_t>(enabled), std::memory_order_release);
    channel_classify_detail::learn_epoch_slot().store(s_last_learn_epoch, std::memory_order_release);

    // Reports cfg's own values rather than the clamped word, so theta may differ from what the
    // classifier receives.
    learn_publication out;
    out.enabled_ = enabled;
    out.theta_us_ = cfg.learn_theta_us_;
    out.epsilon_bp_ = cfg.learn_epsilon_bp_;
    out.window_ = cfg.learn_window_;
    out.epoch_ = s_last_learn_epoch;
    return out;
}

}  // namespace vorn
