// Dual FIFO and learner settings (serverapp.general.dual_fifo): reading and checking the
// keys, the live dual-queue word, the pinned light commands handed to the classifier and
// the learner parameters published with an epoch.
//
// Threads: builds, stores, installations and publications run on the main thread only
// (start-up and SIGHUP reload). dual_fifo_current() may be called from any thread: it is one
// atomic load of the live word, so a reader always sees one whole configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace vorn {

constexpr std::uint32_t DUAL_FIFO_ENABLED_DEFAULT = 0;
constexpr std::uint32_t DUAL_FIFO_RATIO_DEFAULT = 10;
constexpr std::uint32_t DUAL_FIFO_RATIO_MIN = 1;
constexpr std::uint32_t DUAL_FIFO_RATIO_MAX = 1000;
constexpr std::uint32_t DUAL_FIFO_COUNT_RATIO_WARN_DEFAULT = 0;
constexpr std::uint32_t DUAL_FIFO_HEAVY_BACKLOG_WARN_DEFAULT = 0;
constexpr std::uint32_t DUAL_FIFO_LEARN_ENABLED_DEFAULT = 0;
constexpr std::uint32_t DUAL_FIFO_LEARN_THETA_MS_DEFAULT = 5;
constexpr std::uint32_t DUAL_FIFO_LEARN_THETA_MS_MIN = 1;
constexpr std::uint32_t DUAL_FIFO_LEARN_THETA_MS_MAX = 1000;
constexpr std::uint32_t DUAL_FIFO_LEARN_EPSILON_BP_DEFAULT = 100;
constexpr std::uint32_t DUAL_FIFO_LEARN_EPSILON_BP_MAX = 16383;
constexpr std::uint32_t DUAL_FIFO_LEARN_WINDOW_DEFAULT = 200;
constexpr std::uint32_t DUAL_FIFO_LEARN_WINDOW_MIN = 2;
constexpr std::uint32_t DUAL_FIFO_LEARN_WINDOW_MAX = 256;
constexpr std::uint32_t DUAL_FIFO_LEARN_HYST_X_DEFAULT = 2;
constexpr std::uint32_t DUAL_FIFO_LEARN_LOG_INTERVAL_DEFAULT_TICKS = 100;
constexpr std::uint32_t DUAL_FIFO_LEARN_LOG_INTERVAL_MIN_TICKS = 1;
constexpr std::uint32_t DUAL_FIFO_LEARN_LOG_INTERVAL_MAX_TICKS = 131071;
constexpr std::uint32_t DUAL_FIFO_RATIO_MAX_PACKED = 1023;
constexpr std::uint32_t DUAL_FIFO_BUDGET_MAX_PACKED = 127;
constexpr std::uint32_t DUAL_FIFO_COUNT_RATIO_WARN_MAX_PACKED = 255;
constexpr std::uint32_t DUAL_FIFO_BACKLOG_WARN_MAX_PACKED = 65535;

// Defaults as every build starts.
struct dual_fifo_runtime_config {
    std::uint32_t enabled_ = DUAL_FIFO_ENABLED_DEFAULT;
    std::uint32_t ratio_ = DUAL_FIFO_RATIO_DEFAULT;
    std::uint32_t light_budget_ms_ = 0;
    std::uint32_t heavy_budget_ms_ = 0;
    std::uint32_t count_ratio_warn_ = DUAL_FIFO_COUNT_RATIO_WARN_DEFAULT;
    std::uint32_t heavy_backlog_warn_ = DUAL_FIFO_HEAVY_BACKLOG_WARN_DEFAULT;
    std::uint32_t learn_present_ = 0;  // some learning key exists
    std::uint32_t cmd_present_ = 0;    // some cmd element exists
    std::uint32_t learn_enabled_ = DUAL_FIFO_LEARN_ENABLED_DEFAULT;
    std::uint32_t learn_theta_us_ = DUAL_FIFO_LEARN_THETA_MS_DEFAULT * 1000;
    std::uint32_t learn_epsilon_bp_ = DUAL_FIFO_LEARN_EPSILON_BP_DEFAULT;
    std::uint32_t learn_window_ = DUAL_FIFO_LEARN_WINDOW_DEFAULT;
    std::uint32_t learn_hyst_x_ = DUAL_FIFO_LEARN_HYST_X_DEFAULT;
    std::uint32_t learn_log_interval_ticks_ = DUAL_FIFO_LEARN_LOG_INTERVAL_DEFAULT_TICKS;
};

// The live dual-queue word, bit 0 upward: enabled (1), ratio (10), light budget (7), heavy
// budget (7), count-ratio warning (8), heavy-backlog warning (16), reserved (15, zero).
struct dual_fifo_packed {
    // Each field clamped to its width.
    static std::uint64_t pack(const dual_fifo_runtime_config& cfg);
    // Learner fields come back at their defaults.
    static dual_fifo_runtime_config unpack(std::uint64_t word);
};

// One learning key, in its flat form (serverapp.general.dual_fifo.learn_<name>) or nested
// form (child <name> of serverapp.general.dual_fifo.learn; `nested_node` is that element or
// null). The flat element wins whenever it exists, even when its text does not convert.
struct learn_key_probe {
    static bool present(const boost::property_tree::ptree& tree, const std::string& flat_path,
                        const std::string& nested_name, const boost::property_tree::ptree* nested_node);
    static std::uint32_t value(const boost::property_tree::ptree& tree, const std::string& flat_path,
                               const std::string& nested_name,
                               const boost::property_tree::ptree* nested_node, std::uint32_t def);
};

// "[★ <key> 收到:<got><unit> 越界 ⇒ 生效:<applied><unit>] "
std::string learn_note_fallback(const std::string& key, std::uint32_t got, std::uint32_t applied,
                                const std::string& unit);

// True when the tree holds any dual-queue element (enabled, ratio, light_budget_ms,
// heavy_budget_ms, count_ratio_warn, heavy_backlog_warn, cmd) or any learning key in either
// form, whatever its text.
bool dual_fifo_key_present(const boost::property_tree::ptree& tree);

// Fills `cfg` (started at the defaults by the caller) and the pinned list `cmds` from the
// tree, with `total_budget_ms` the channel time budget just read. False, with the rejection
// text in `detail`, when the budget split cannot be honoured; on success `detail` holds the
// learning keys' fallback notes (empty when none).
bool dual_fifo_build_config(const boost::property_tree::ptree& tree, std::uint32_t total_budget_ms,
                            dual_fifo_runtime_config& cfg, std::vector<std::string>& cmds,
                            std::string& detail);

std::atomic<std::uint64_t>& dual_fifo_runtime_slot();
void dual_fifo_store(const dual_fifo_runtime_config& cfg);
dual_fifo_runtime_config dual_fifo_current();
// The enabled bit of the live word alone (one atomic load; read for every queued packet).
bool dual_fifo_enabled();

// Installs the pinned list through the classifier, then stores the live word.
void dual_fifo_install(const dual_fifo_runtime_config& cfg, const std::vector<std::string>& pins);

// Rejection text of a start-up build that failed; empty otherwise.
extern std::string s_dual_fifo_startup_reject;

// Start-up: build; on success install the pinned list, store the word and, when the file has
// learning keys, publish the learner parameters as a reload does (epoch 1); on failure install
// an empty list and the defaults and keep the rejection text.
void dual_fifo_apply_startup(const boost::property_tree::ptree& tree, std::uint32_t total_budget_ms);

// Reload, pinned list and live word: the commands read are installed when the file had cmd
// elements; otherwise the remembered list is installed again only when marked changed. An
// installation clears the mark. The live word is then stored from `cfg`.
void dual_fifo_apply_reload(const dual_fifo_runtime_config& cfg, const std::vector<std::string>& cmds);

// What a learner publication made public.
struct learn_publication {
    std::uint32_t enabled_ = 0;
    std::uint32_t theta_us_ = 0;
    std::uint32_t epsilon_bp_ = 0;
    std::uint32_t window_ = 0;
    std::uint32_t epoch_ = 0;
};

// Reload, learner parameters (only for a build with learn_present_): advances the epoch when
// none was published yet or enabled, theta, epsilon, window or hysteresis changed (the log
// interval takes no part), then stores the parameter word, the switch and the epoch.
learn_publication learn_publish(const dual_fifo_runtime_config& cfg);

}  // namespace vorn
