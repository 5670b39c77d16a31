/*
 * Reads the XML configuration into the process-wide server_config in two passes. parse_config
 * loads the tree and fills each parameter struct through the section helper, falling back to
 * defaults for missing keys. It also records some rejected values for later and stores
 * process-wide values: the byte_buffer string limit and the dual-queue start-up settings.
 * validate_after_logger runs after the logger exists. It works from the atomics, key-present flags
 * and rejected_* fields that parse_config left. It applies the quota-0 fallback, logs the
 * guardrail and buffer notes, and is the only place a bad inner_allow entry fails start-up.
 */
#include "server/config/server_config.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "helper/boost_logger.h"
#include "network/listen_backlog.h"
#include "server/config/buf_cfg_warning.h"
#include "server/channel/channel_tick_guardrail.h"
#include "server/config/config_tree.h"
#include "server/config/dual_fifo_config.h"
#include "shared/byte_buffer.h"
#include "shared/common.h"
#include "shared/utils.h"

namespace vorn {

namespace {

// Start-up notes and warnings of the channel drain settings.
const char* const kQuotaHint =
    "V2.1-P06 配置提示: 已启用时间预算(channel_update_time_budget_ms={0}) 但 "
    "channel_update_quota={1} 仍是收紧值 < 32。预算只在报文之间判定、不打断单条消息，"
    "故配额偏小会让「条数先到」而预算轮不到生效 ⇒ 可能看不到预期效果。 推荐形态:"
    " channel_update_time_budget_ms=25 且 channel_update_quota=32（配额当保险丝，"
    "防单 tick 条数失控）。本次仍按配置值生效。";

// Format argument {0} is the budget in ms; logged by validate_after_logger when
// channel_update_validate_apply reports CHANNEL_UPDATE_FALLBACK_1B (quota 0 with a budget).
const char* const kFallback1B =
    "V2.1-P06 配置兜底: channel_update_quota=0 但 channel_update_time_budget_ms={0} "
    "已启用 ⇒ 预算路径的首个判定 `processed >= quota`(channel) 第一次就成立并 "
    "break ⇒ 每 tick 处理 0 条报文，时间预算那条判定永远到不了（budget_stopped_ "
    "恒 false）（该通道永远不处理任何消息，队列持续堆积）。 原值: 配额=0 预算={0} "
    "⇒ 生效值: 配额=32（合同推荐保险丝档 CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA）"
    " 预算={0}（不变）。允许范围: 预算[0,100] 配额[0,64]。★ 配额 0 不是「无条数上界」——本实现下它是「一条都不处理」，"
    "故已兜底为合同推荐形态。服务继续启动。";

// Logged as is, without fmt::format, so it holds no placeholders; chosen for
// CHANNEL_UPDATE_FALLBACK_1A (quota 0 and budget 0).
const char* const kFallback1A =
    "V2.1-P06 配置兜底: channel_update_quota=0 且 channel_update_time_budget_ms=0 "
    "⇒ 预算关闭时按条数排空，而配额为 0 会让每 tick 的排空循环一次都不执行（该通道永远不处理任何消息，"
    "队列持续堆积）。 原值: 配额=0 预算=0 ⇒ 生效值: 配额=4（出厂默认 CHANNEL_UPDATE_QUOTA_DEFAULT）"
    " 预算=0（不变）。允许范围: 预算[0,100] 配额[0,64]。★ 配额 0 不是「无条数上界」——本实现下它是「一条都不处理」，"
    "故已兜底。要消除本告警请在 XML 显式给出 quota>0（如 4）。服务继续启动。";

// {0} is the budget in ms and {1} the break-even channel count from
// channel_guardrail_max_channels; logged on each validation with a non-zero budget.
const char* const kGuardrailNote =
    "V2.4-P04 整拍护栏判据: C x (T + E[S]) > 实测周期 => WARN。 现值: T(budget_ms)={0} "
    "E[S](us)=6500 周期(us)=101850（名义 100000 仅作对照，不作判据输入） => "
    "break-even 通道数 C*={1}（当前 C 达到 C*+1 时报警）。 ★ 已知且接受的尾部:"
    " S_max=487690us(cross 生产) / 236971us(player 生产) —— 「至少一条」语义下撞上极值的那一拍必然超期，"
    "护栏管不了也不该管；故判据的 S 项取**均值** E[S] 而非极值（取极值会永远报警、彻底失效）"
    "。";

// Logged only when the break-even count is 0, and at most once per process because of
// s_channel_guardrail_config_warn_latch.
const char* const kGuardrailWarning =
    "V2.4-P04 整拍护栏判据不满足（配置侧）: 即使**只有 1 个通道**，1 x ({0}ms "
    "+ 6500us) 也已超过实测周期 101850us ⇒ 必然超期。 现值: budget_ms={0} E[S]=6500us "
    "周期=101850us C*=0。 处置: **不拒绝启动**（沿用 A-5 风格）；请下调 channel_update_time_budget_ms "
    "或确认该进程类型的 E[S] 取值。";

// Logged in place of the guardrail note when the budget is 0.
const char* const kGuardrailDisabled =
    "V2.4-P04 整拍护栏判据: **不适用**（channel_update_time_budget_ms=0 ⇒ 预算未启用，"
    "本护栏无判据可判）。 若需启用整拍护栏，请显式配置 channel_update_time_budget_ms "
    "> 0；届时 break-even 通道数 C* = floor(周期/(T+E[S]))，实测周期=101850us "
    "E[S]=6500us。（本判据不改变任何行为、不拒绝启动。）";

// Logged by parse_config when the budget equals CHANNEL_UPDATE_TICK_PERIOD_MS exactly.
const char* const kBudgetSaturated =
    "V2.1-P06 时间预算校验: channel_update_time_budget_ms={0} 已达到 tick 周期(100ms); "
    "校验规则 通道数 x max(单通道预算,每通道至少一条下界1ms) <= tick 周期 要求本值时活跃通道数只能为 "
    "1, 否则单 tick 排空可能越界";

// {2} is the tick period divided by the budget in integer division, e.g. period 100 and budget 30
// give 3.
const char* const kBudgetNote =
    "V2.1-P06 时间预算: channel_update_time_budget_ms={0} 条数配额 channel_update_quota={1} "
    "tick周期=100ms 每通道至少一条下界=1ms 校验规则(通道数 x max(预算,下界) "
    "<= tick周期)对应安全通道数上限={2} (真实耗时另含单条处理耗时, 边界值须留余量)";

// Default of read_buffer_size, also handed to log_buf_cfg_warning as the default it reports for
// that key.
constexpr std::uint64_t kReadBufferDefault = 32;
// Default Redis port, and also the value an out-of-range port falls back to.
constexpr std::uint16_t kRedisPortDefault = 0;

using tree = config_tree::tree;

// Keys of one section of the file.
struct section {
    // Borrowed reference: a section must not outlive its tree, which holds for the locals built
    // inside parse_config.
    const tree& t_;
    std::string prefix_;

    // Full dotted key, e.g. prefix "serverapp.server" and key "port" give "serverapp.server.port".
    std::string path(const char* key) const { return prefix_ + "." + key; }
    // Returns config_tree::text's optional as is, so a caller can tell a missing key apart from a
    // present one (player_load_balance enable).
    boost::optional<std::string> text(const char* key) const { return config_tree::text(t_, path(key)); }
    std::string text(const char* key, const char* def) const { return config_tree::text_or(t_, path(key), def); }
    template <typename T>
    T number(const char* key, T def) const {
        return config_tree::number_or<T>(t_, path(key), def);
    }
    // Presence only, whatever the value; feeds the *_key_present_ flags.
    bool has_child(const char* key) const { return config_tree::present(t_, path(key)); }
};

// ifconfig names an interface whose IPv4 address becomes the listen address; otherwise
// listen_ip is read.
void read_listen_address(const section& sec, server_param& out) {
    // A non-empty result from the ifconfig lookup wins; an empty one (no ifconfig given or nothing
    // returned) selects listen_ip.
    const std::string address = util::getIpAddress(sec.text("ifconfig", ""));
    out.listen_ip_ = address.empty() ? sec.text("listen_ip", "127.0.0.1") : address;
    out.port_ = sec.number<std::uint16_t>("port", 0);
}

// Only these four spellings turn it on; anything else, such as "yes" or " 1", reads as off.
bool pending_register_on(const std::string& text) {
    return text == "1" || text == "true" || text == "TRUE" || text == "True";
}

// A bound that must not be 0: 0 takes the default, and the key's name is noted in `rejected`
// for the warning after start-up.
std::uint64_t positive_or_default(const section& sec, const char* key, std::uint64_t def, std::string& rejected) {
    // An absent key yields def, returned as is. A key given as 0 appends its full path (e.g.
    // "serverapp.general.client_send_queue_limit_bytes") to rejected, comma-separated after the
    // first, and returns def.
    const std::uint64_t value = sec.number<std::uint64_t>(key, def);
    if (value != 0) return value;
    if (!rejected.empty()) rejected += ", ";
    rejected += sec.path(key);
    return def;
}

// Logs only when channel_update_key_warning yields non-empty text for that key's parse outcome.
void log_key_warning(const channel_update_parse_result& keys, channel_update_key key) {
    const std::string text = channel_update_key_warning(key, keys.key(key));
    if (!text.empty()) VORN_LOG(warning) << text;
}

}  // namespace

std::string server_config::console_key_from(const config_tree::tree& t) {
    // A missing key gives "" through text_or, so missing and empty both end in the default.
    std::string key = config_tree::text_or(t, "serverapp.general.console_key", "");
    if (key.empty()) key = CONSOLE_MD5_KEY_DEFAULT;
    return key;
}

// Function-local static: constructed once, on the first call.
server_config& server_config::instance() {
    static server_config config;
    return config;
}

// Only the load and the component_name read sit in the try; a missing component_name throws from
// get and returns server_config_error, while every later key has a default.
int server_config::parse_config(const std::string& path) {
    tree t;
    std::string component_name;
    try {
        t = config_tree::load(path);
        component_name = t.get<std::string>("serverapp.general.component_name");
    } catch (const std::exception& e) {
        VORN_LOG(error) << "parse_config failed: " << e.what();
        return server_config_error;
    }

    const section general{t, "serverapp.general"};
    general_param& g = general_param_;
    g.component_type_ = component_type_from_name(component_name.c_str());
    g.component_module_ = component_module_from_name(general.text("component_module", "null").c_str());
    g.component_id_ = general.number<std::uint32_t>("component_id", 0);
    g.group_id_ = general.number<std::uint32_t>("group_id", 0);
    g.logpath = general.text("logpath", "/data/logs");
    g.logserverity = general.text("logserverity", "normal");
    // Stored as 1 or 0 in the atomic.
    g.pending_register_enable_.store(pending_register_on(general.text("pending_register_enable", "0")) ? 1 : 0);
    console_key_ = console_key_from(t);
    // Cleared so that parsing again on the same object reports only this file's zero bounds;
    // rejected_inner_allow_ and rejected_redis_port_ are reset the same way.
    rejected_bounds_.clear();
    g.client_send_queue_limit_bytes_ = positive_or_default(general, "client_send_queue_limit_bytes",
                                                           CLIENT_SEND_QUEUE_LIMIT_BYTES_DEFAULT, rejected_bounds_);
    g.client_frame_burst_ = general.number<std::uint32_t>("client_frame_burst", CLIENT_FRAME_BURST_DEFAULT);
    g.client_frame_rate_ = general.number<std::uint32_t>("client_frame_rate", CLIENT_FRAME_RATE_DEFAULT);
    g.client_connections_per_address_ =
        general.number<std::uint32_t>("client_connections_per_address", CLIENT_CONNECTIONS_PER_ADDRESS_DEFAULT);
    rejected_inner_allow_ = boost::none;
    std::string bad_entry;
    // A failed parse hands back the offending entry; validate_after_logger turns it into an error
    // line and a failed start.
    if (!inner_allow_.parse(general.text("inner_allow", ""), bad_entry)) rejected_inner_allow_ = bad_entry;

    // Each value is stored first and its key warning is logged right after, one key at a time.
    const channel_update_parse_result keys = parse_channel_update_params(t);
    g.channel_update_quota_.store(keys.quota_);
    g.channel_update_time_budget_ms_.store(keys.budget_ms_);
    g.channel_update_observe_interval_ticks_.store(keys.observe_interval_ticks_);
    log_key_warning(keys, channel_update_key::quota);
    log_key_warning(keys, channel_update_key::budget);
    log_key_warning(keys, channel_update_key::observe);
    // Process-wide: the limit applies to every byte_buffer, not just to this config instance.
    byte_buffer::set_str_hard_limit(keys.packet_str_hard_limit_);
    g.packet_str_hard_limit_.store(keys.packet_str_hard_limit_);
    log_key_warning(keys, channel_update_key::packet_str_hard_limit);
    g.client_auto_ban_enabled_.store(keys.client_auto_ban_enabled_);
    g.client_auto_ban_threshold_.store(keys.client_auto_ban_threshold_);
    log_key_warning(keys, channel_update_key::client_auto_ban_enabled);
    log_key_warning(keys, channel_update_key::client_auto_ban_threshold);

    const std::uint32_t budget = keys.budget_ms_;
    // A budget equal to the period warns. A budget from 1 to one below the period logs the safe
    // channel count, and the >= 1 check also keeps the division off zero. Budget 0 or above the
    // period logs nothing here.
    if (budget == CHANNEL_UPDATE_TICK_PERIOD_MS) {
        VORN_LOG(warning) << fmt::format(kBudgetSaturated, budget);
    } else if (budget >= 1 && budget < CHANNEL_UPDATE_TICK_PERIOD_MS) {
        VORN_LOG(normal) << fmt::format(kBudgetNote, budget, keys.quota_, CHANNEL_UPDATE_TICK_PERIOD_MS / budget);
    }

    // Gets the budget as parsed, before validate_after_logger's quota fallback.
    dual_fifo_apply_startup(t, budget);

    const section script{t, "serverapp.script"};
    script_param& s = script_param_;
    s.path = script.text("path", "");
    // Adds a trailing slash so the folder and a file name join directly, e.g. "scripts" becomes
    // "scripts/".
    if (!s.path.empty() && s.path.back() != '/') s.path += '/';
    s.mainfile = script.text("mainfile", "");
    // An empty value and a missing key both select main.lua; threadfile works the same way.
    if (s.mainfile.empty()) s.mainfile = "main.lua";
    s.threadfile = script.text("threadfile", "");
    if (s.threadfile.empty()) s.threadfile = "thread.lua";

    const section pool{t, "serverapp.work_handler_pool"};
    server_handler_pool_param& h = s_handler_pool_param_;
    h.accept_queue_length = pool.number<std::uint64_t>("accept_queue_length", 512);
    h.handler_pool_init = pool.number<std::uint64_t>("handler_pool_init", 100);
    h.handler_pool_low = pool.number<std::uint64_t>("handler_pool_low", 0);
    h.handler_pool_high = pool.number<std::uint64_t>("handler_pool_high", 1000);
    h.handler_pool_inc = pool.number<std::uint64_t>("handler_pool_inc", 100);
    h.handler_pool_max = pool.number<std::uint64_t>("handler_pool_max", 5000);
    h.read_buffer_size = pool.number<std::uint64_t>("read_buffer_size", kReadBufferDefault);
    // Defaults to the read_buffer_size just read, so this read must come after that one.
    h.inner_read_buffer_size = pool.number<std::uint64_t>("inner_read_buffer_size", h.read_buffer_size);
    h.write_buffer_size = pool.number<std::uint64_t>("write_buffer_size", 0);
    h.session_timeout = pool.number<std::uint32_t>("session_timeout", 60);
    h.io_timeout = pool.number<std::uint32_t>("io_timeout", 0);
    h.recv_queue_high_packets =
        positive_or_default(pool, "recv_queue_high_packets", RECV_QUEUE_HIGH_PACKETS_DEFAULT, rejected_bounds_);
    h.recv_queue_high_bytes =
        positive_or_default(pool, "recv_queue_high_bytes", RECV_QUEUE_HIGH_BYTES_DEFAULT, rejected_bounds_);
    h.send_queue_limit_bytes =
        positive_or_default(pool, "send_queue_limit_bytes", SEND_QUEUE_LIMIT_BYTES_DEFAULT, rejected_bounds_);
    // The kernel's somaxconn is the default. A configured 0 is rejected back to it, and the value
    // is clamped to INT_MAX before the narrowing to int.
    const std::uint64_t somaxconn = static_cast<std::uint64_t>(network::kernel_somaxconn());
    h.listen_backlog = static_cast<int>(
        std::min<std::uint64_t>(positive_or_default(pool, "listen_backlog", somaxconn, rejected_bounds_),
                                std::numeric_limits<int>::max()));
    // Records presence, not value; buf_cfg_evaluate in validate_after_logger gets these flags.
    read_buffer_key_present_ = pool.has_child("read_buffer_size");
    inner_read_buffer_key_present_ = pool.has_child("inner_read_buffer_size");
    // Uses the string hard limit parsed from the channel keys above, so it must run after them.
    log_read_buffer_size_guard(keys.packet_str_hard_limit_, h.inner_read_buffer_size, "startup");

    const section server{t, "serverapp.server"};
    read_listen_address(server, s_param_);
    s_param_.ssl = server.number<std::uint16_t>("ssl", 0);
    read_listen_address(section{t, "serverapp.http_server"}, http_s_param_);

    const section master{t, "serverapp.master"};
    master_param& m = master_param_;
    m.ifconfig = master.text("ifconfig", "");
    m.ip = master.text("ip", "127.0.0.1");
    m.port = master.number<std::uint16_t>("port", 9010);
    m.keepalive_timeout = master.number<std::uint32_t>("keepalive_timeout", 30);

    const section back_stage{t, "serverapp.back_stage"};
    back_stage_param& b = back_stage_param_;
    b.backstage_addr = back_stage.text("addr", "127.0.0.1");
    b.api_addr = back_stage.text("api_addr", "127.0.0.1");
    b.connect_timeout = back_stage.number<std::uint32_t>("connect_timeout", 30);
    b.pool_init = back_stage.number<std::uint64_t>("pool_init", 4);
    b.pool_low = back_stage.number<std::uint64_t>("pool_low", 0);
    b.pool_high = back_stage.number<std::uint64_t>("pool_high", 32);
    b.pool_inc = back_stage.number<std::uint64_t>("pool_inc", 4);
    b.pool_max = back_stage.number<std::uint64_t>("pool_max", 64);
    b.read_buffer_size = back_stage.number<std::uint64_t>("read_buffer_size", 512);
    b.write_buffer_size = back_stage.number<std::uint64_t>("write_buffer_size", 512);

    const section redis{t, "serverapp.redis"};
    redis_param& r = redis_param_;
    r.ip = redis.text("ip", "");
    // Read as 64-bit so that an over-large value is caught rather than wrapped, e.g. 70000 is
    // recorded for the warning and the port becomes kRedisPortDefault.
    const std::uint64_t redis_port = redis.number<std::uint64_t>("port", kRedisPortDefault);
    rejected_redis_port_ = boost::none;
    if (redis_port > 0xFFFF) {
        rejected_redis_port_ = redis_port;
        r.port = kRedisPortDefault;
    } else {
        r.port = static_cast<std::uint16_t>(redis_port);
    }
    r.cache_zone = static_cast<std::uint32_t>(redis.number<std::uint64_t>("cache_zone", 0));
    r.observe_interval_seconds = redis.number<std::uint32_t>("observe_interval_seconds", 0);

    const section balance{t, "serverapp.player_load_balance"};
    player_load_balance_param& p = player_load_balance_param_;
    const auto enable = balance.text("enable");
    // A missing enable means on, and so does a present value that convert_bool cannot read.
    p.enable = enable ? config_tree::convert_bool(*enable).value_or(true) : true;
    p.broadcast_period_seconds = balance.number<std::uint32_t>("broadcast_period_seconds", 2);
    p.snapshot_ttl_seconds = balance.number<std::uint32_t>("snapshot_ttl_seconds", 10);
    p.window_seconds = balance.number<std::uint32_t>("window_seconds", 60);
    p.count_band = balance.number<std::uint32_t>("count_band", 5);

    return success;
}

// Call only after parse_config and after the logger starts; the channel checks read the stored
// atomics, not the tree.
int server_config::validate_after_logger() {
    general_param& g = general_param_;
    std::uint32_t quota = g.channel_update_quota_.load();
    const std::uint32_t budget = g.channel_update_time_budget_ms_.load();

    channel_update_params params;
    params.quota_ = quota;
    params.budget_ms_ = budget;
    // channel_update_validate_apply may rewrite params.quota_; the new quota is published only in
    // the two fallback cases.
    switch (channel_update_validate_apply(params)) {
    case CHANNEL_UPDATE_FALLBACK_1B:
        quota = params.quota_;
        g.channel_update_quota_.store(quota);
        VORN_LOG(warning) << fmt::format(kFallback1B, budget);
        break;
    case CHANNEL_UPDATE_FALLBACK_1A:
        quota = params.quota_;
        g.channel_update_quota_.store(quota);
        VORN_LOG(warning) << kFallback1A;
        break;
    case CHANNEL_UPDATE_FALLBACK_NONE:
        // No fallback, but a budget with a quota below CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA: a
        // hint only, and the configured quota stays.
        if (budget != 0 && quota < CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA) {
            VORN_LOG(warning) << fmt::format(kQuotaHint, budget, quota);
        }
        break;
    }

    if (budget != 0) {
        // Derived from the budget, the component type's E[S] and the measured tick period; 0 means
        // even one channel overruns the tick.
        const std::uint64_t max_channels = channel_guardrail_max_channels(
            budget, channel_guardrail_e_s_us(g.component_type_), CHANNEL_UPDATE_MEASURED_TICK_PERIOD_US);
        VORN_LOG(normal) << fmt::format(kGuardrailNote, budget, max_channels);
        // The latch keeps this warning to once per process, even if validation runs again.
        if (max_channels == 0 && !s_channel_guardrail_config_warn_latch) {
            s_channel_guardrail_config_warn_latch = true;
            VORN_LOG(warning) << fmt::format(kGuardrailWarning, budget);
        }
    } else {
        VORN_LOG(normal) << kGuardrailDisabled;
    }

    const server_handler_pool_param& h = s_handler_pool_param_;
    // The last argument is the default reported: kReadBufferDefault for the read buffer and
    // read_buffer_size for the inner one, matching parse_config's fallbacks.
    log_buf_cfg_warning("read_buffer_size",
                        buf_cfg_evaluate(read_buffer_key_present_, h.read_buffer_size, PLAYER_READ_BUFFER_NEED),
                        h.read_buffer_size, PLAYER_READ_BUFFER_NEED, kReadBufferDefault);
    log_buf_cfg_warning(
        "inner_read_buffer_size",
        buf_cfg_evaluate(inner_read_buffer_key_present_, h.inner_read_buffer_size, INNER_READ_BUFFER_NEED),
        h.inner_read_buffer_size, INNER_READ_BUFFER_NEED, h.read_buffer_size);

    // Warnings come first; the inner_allow error is checked last, so every other note is logged
    // before start-up is refused.
    if (!rejected_bounds_.empty()) {
        VORN_LOG(warning) << "[Bounds] 0 is not a bound, the default applies to: " << rejected_bounds_;
    }
    if (rejected_redis_port_) {
        VORN_LOG(warning) << "serverapp.redis.port 非法值:" << *rejected_redis_port_
                          << " 允许范围[0,65535] 回落默认值:" << kRedisPortDefault;
    }
    if (!s_dual_fifo_startup_reject.empty()) {
        VORN_LOG(warning) << "dual_fifo 启动配置拒绝: " << s_dual_fifo_startup_reject
                          << " ⇒ 已装载默认分档配置（双队列关闭、置顶命令为空），服务继续启动；"
                             "修正后可发 SIGHUP 重载。";
    }
    if (rejected_inner_allow_) {
        VORN_LOG(error) << "serverapp.general.inner_allow: entry is not an address or network -- entry:\""
                        << *rejected_inner_allow_ << '"';
        return server_config_error;
    }
    return success;
}

}  // namespace vorn
