/*
 * Exercises server_config. parse_config reads a serverapp XML file into typed parameter groups,
 * applying defaults, conversions and range fallbacks, and returns 0 or 7. validate_after_logger
 * runs later, once logging exists: it applies quota fallbacks and writes the notes and warnings
 * that parsing leaves for it. Parsing also sets process-wide state, installing byte_buffer's
 * string limit and the dual-queue configuration, which the fixture and the last test observe. Most
 * tests write a body into a temporary file, parse it into a fresh object and compare values, or
 * captured log lines as whole strings.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "network/listen_backlog.h"
#include "server/classify/channel_classify_state.h"
#include "server/channel/channel_tick_guardrail.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"
#include "shared/byte_buffer.h"
#include "support/str_limit_scope.h"

using namespace vorn;
using config_test::texts_at;
using vorn_test::log_capture;
using vorn_test::log_record;
using config_test::temp_dir;

namespace {

// Parses <serverapp>body</serverapp> from a file of a fresh temporary directory.
int parse(server_config& cfg, const std::string& body) {
    // Each call gets its own directory, so no later case can read a file from an earlier one.
    // parse_config reads the file before dir is destroyed.
    temp_dir dir;
    return cfg.parse_config(dir.write("config.xml", "<serverapp>" + body + "</serverapp>"));
}

// Body with a general section holding the component name and `general`, then `rest`.
std::string with_general(const std::string& general, const std::string& rest = "") {
    // component_name is always supplied because parsing fails without
    // serverapp.general.component_name, as the failure test shows. rest is appended after the
    // general section, still inside serverapp.
    return "<general><component_name>cellapp</component_name>" + general + "</general>" + rest;
}

// Both read buffers big enough, so that no [BufCfg] line interferes.
const char* const kPool =
    "<work_handler_pool><read_buffer_size>65544</read_buffer_size>"
    "<inner_read_buffer_size>409004</inner_read_buffer_size></work_handler_pool>";

// Turns numeric fields into text so that the key table can compare fields of mixed types through
// one string getter.
std::string str(std::uint64_t v) { return std::to_string(v); }

// Parsing installs the process-wide string limit; put it back after each test.
class ServerConfigTest : public ::testing::Test {
    // A member, so it is constructed before the test body parses anything and holds the limit in
    // force at that point.
    vorn_test::str_limit_scope limit_{byte_buffer::str_hard_limit()};
};

}  // namespace

// instance() returns the same object on every call. The other tests build their own server_config,
// so their parses never touch the shared one.
TEST(ServerConfigInstance, IsOneObject) { EXPECT_EQ(&server_config::instance(), &server_config::instance()); }

// A constructed but unparsed object already has quota 4, budget and observe interval 0, string
// limit 65400, auto ban on with threshold 3, and neither read-buffer key marked present. Some
// defaults come only from parsing: logpath is empty and the master port is 0 here, while a parsed
// file without those keys gives /data/logs and 9010.
TEST_F(ServerConfigTest, FreshObjectHoldsCompiledInDefaults) {
    server_config cfg;
    const general_param& g = cfg.general_param_;
    EXPECT_EQ(g.channel_update_quota_.load(), 4u);
    EXPECT_EQ(g.channel_update_time_budget_ms_.load(), 0u);
    EXPECT_EQ(g.channel_update_observe_interval_ticks_.load(), 0u);
    EXPECT_EQ(g.packet_str_hard_limit_.load(), 65400u);
    EXPECT_EQ(g.client_auto_ban_enabled_.load(), 1u);
    EXPECT_EQ(g.pending_register_enable_.load(), 0u);
    EXPECT_EQ(g.client_auto_ban_threshold_.load(), 3u);
    EXPECT_TRUE(g.logpath.empty());
    EXPECT_TRUE(cfg.s_param_.listen_ip_.empty());
    EXPECT_EQ(cfg.master_param_.port, 0u);
    EXPECT_FALSE(cfg.read_buffer_key_present_);
    EXPECT_FALSE(cfg.inner_read_buffer_key_present_);
}

// Each row parses one body into a fresh object and compares one field, or several joined, as text;
// the getter chooses which fields a row checks.
TEST_F(ServerConfigTest, KeysDefaultsAndConversions) {
    using getter = std::function<std::string(const server_config&)>;
    // Component type and module are compared by their numeric values.
    const getter type = [](const server_config& c) { return str(c.general_param_.component_type_); };
    const getter module = [](const server_config& c) { return str(c.general_param_.component_module_); };
    struct key_case {
        std::string body;
        getter get;
        std::string expected;
    };
    // The component name and module match case-insensitively but are not trimmed, so " cellapp"
    // and unknown names give 0. component_id -1 wraps to 4294967295, and a non-numeric group_id
    // gives 0. An empty logpath element yields an empty path rather than the default, and
    // logserverity keeps its leading space. pending_register_enable turns on only for exact text:
    // " 1" with a space and "yes" both leave it 0.
    const std::vector<key_case> cases = {
        // Component name and module, case-insensitive, no trimming.
        {"<general><component_name>ROUTERAPP</component_name></general>", type, "5"},
        {"<general><component_name>masterapp</component_name></general>", type, "1"},
        {"<general><component_name>CellApp</component_name></general>", type, "6"},
        {"<general><component_name> cellapp</component_name></general>", type, "0"},
        {"<general><component_name></component_name></general>", type, "0"},
        {"<general><component_name>gateway</component_name></general>", type, "0"},
        {with_general(""), module, "0"},
        {with_general("<component_module/>"), module, "0"},
        {with_general("<component_module>Cross_Chat</component_module>"), module, "8"},
        {with_general("<component_module>cross_league</component_module>"), module, "14"},
        {with_general("<component_module>cross_gvg</component_module>"), module, "0"},
        {with_general("<component_module>PLAYER</component_module>"), module, "2"},
        // Identity and logging.
        {with_general("<component_id> 17 </component_id><group_id>3</group_id>"),
         [](const server_config& c) { return str(c.general_param_.component_id_) + "/" + str(c.general_param_.group_id_); },
         "17/3"},
        {with_general("<component_id>-1</component_id><group_id>x</group_id>"),
         [](const server_config& c) { return str(c.general_param_.component_id_) + "/" + str(c.general_param_.group_id_); },
         "4294967295/0"},
        {with_general(""), [](const server_config& c) { return c.general_param_.logpath + "|" + c.general_param_.logserverity; },
         "/data/logs|normal"},
        {with_general("<logpath/><logserverity> debug</logserverity>"),
         [](const server_config& c) { return c.general_param_.logpath + "|" + c.general_param_.logserverity; }, "| debug"},
        // Pending registration: exactly four spellings turn it on.
        {with_general(""), [](const server_config& c) { return str(c.general_param_.pending_register_enable_.load()); }, "0"},
        {with_general("<pending_register_enable>TRUE</pending_register_enable>"),
         [](const server_config& c) { return str(c.general_param_.pending_register_enable_.load()); }, "1"},
        {with_general("<pending_register_enable>True</pending_register_enable>"),
         [](const server_config& c) { return str(c.general_param_.pending_register_enable_.load()); }, "1"},
        {with_general("<pending_register_enable>1</pending_register_enable>"),
         [](const server_config& c) { return str(c.general_param_.pending_register_enable_.load()); }, "1"},
        {with_general("<pending_register_enable> 1</pending_register_enable>"),
         [](const server_config& c) { return str(c.general_param_.pending_register_enable_.load()); }, "0"},
        {with_general("<pending_register_enable>yes</pending_register_enable>"),
         [](const server_config& c) { return str(c.general_param_.pending_register_enable_.load()); }, "0"},
        // The six reloadable keys.
        {with_general("<channel_update_quota> 12 </channel_update_quota>"),
         [](const server_config& c) { return str(c.general_param_.channel_update_quota_.load()); }, "12"},
        {with_general("<channel_update_quota>-1</channel_update_quota>"),
         [](const server_config& c) { return str(c.general_param_.channel_update_quota_.load()); }, "4"},
        {with_general("<channel_update_quota>many</channel_update_quota>"),
         [](const server_config& c) { return str(c.general_param_.channel_update_quota_.load()); }, "4"},
        {with_general("<channel_update_time_budget_ms>25</channel_update_time_budget_ms>"),
         [](const server_config& c) { return str(c.general_param_.channel_update_time_budget_ms_.load()); }, "25"},
        {with_general("<channel_update_observe_interval_ticks>600</channel_update_observe_interval_ticks>"),
         [](const server_config& c) { return str(c.general_param_.channel_update_observe_interval_ticks_.load()); }, "600"},
        {with_general("<packet_str_hard_limit>0</packet_str_hard_limit>"),
         [](const server_config& c) { return str(c.general_param_.packet_str_hard_limit_.load()); }, "0"},
        {with_general("<client_auto_ban_enabled>0</client_auto_ban_enabled><client_auto_ban_threshold>100</client_auto_ban_threshold>"),
         [](const server_config& c) {
             // The reloadable keys are trimmed, so " 12 " reads 12, and an out-of-range or
             // unconvertible quota falls back to 4. packet_str_hard_limit accepts 0. In this row
             // the auto-ban pair keeps 0 and 100, the top of the threshold range.
             return str(c.general_param_.client_auto_ban_enabled_.load()) + "/" + str(c.general_param_.client_auto_ban_threshold_.load());
         },
         "0/100"},
        // Script keys.
        {with_general("", "<script><path>scripts</path></script>"),
         [](const server_config& c) { return c.script_param_.path + "|" + c.script_param_.mainfile + "|" + c.script_param_.threadfile; },
         "scripts/|main.lua|thread.lua"},
        {with_general("", "<script><path>/srv/s/</path><mainfile/><threadfile>t.lua</threadfile></script>"),
         [](const server_config& c) { return c.script_param_.path + "|" + c.script_param_.mainfile + "|" + c.script_param_.threadfile; },
         "/srv/s/|main.lua|t.lua"},
        {with_general("", "<script><path></path><mainfile>m.lua</mainfile></script>"),
         [](const server_config& c) { return c.script_param_.path + "|" + c.script_param_.mainfile; }, "|m.lua"},
        // Handler pools.
        {with_general(""),
         [](const server_config& c) {
             // The script rows above show that path gains a trailing slash unless it is empty or
             // already ends in one, and that an empty mainfile keeps main.lua. This row's defaults
             // give both read buffers 32, and write_buffer_size and io_timeout 0.
             const auto& h = c.s_handler_pool_param_;
             return str(h.accept_queue_length) + " " + str(h.handler_pool_init) + " " + str(h.handler_pool_low) + " " +
                    str(h.handler_pool_high) + " " + str(h.handler_pool_inc) + " " + str(h.handler_pool_max) + " " +
                    str(h.read_buffer_size) + " " + str(h.inner_read_buffer_size) + " " + str(h.write_buffer_size) + " " +
                    str(h.session_timeout) + " " + str(h.io_timeout);
         },
         "512 100 0 1000 100 5000 32 32 0 60 0"},
        {with_general("", "<work_handler_pool><accept_queue_length>64</accept_queue_length><handler_pool_init>1</handler_pool_init>"
                          "<handler_pool_low>2</handler_pool_low><handler_pool_high>3</handler_pool_high>"
                          "<handler_pool_inc>4</handler_pool_inc><handler_pool_max>5</handler_pool_max>"
                          "<read_buffer_size>70000</read_buffer_size><write_buffer_size>8192</write_buffer_size>"
                          "<session_timeout>0</session_timeout><io_timeout>15</io_timeout></work_handler_pool>"),
         [](const server_config& c) {
             // Without inner_read_buffer_size the inner buffer copies read_buffer_size, giving
             // 70000 70000, while the presence flags print as 1 and 0. A session_timeout of 0 is
             // kept.
             const auto& h = c.s_handler_pool_param_;
             return str(h.accept_queue_length) + " " + str(h.handler_pool_init) + " " + str(h.handler_pool_low) + " " +
                    str(h.handler_pool_high) + " " + str(h.handler_pool_inc) + " " + str(h.handler_pool_max) + " " +
                    str(h.read_buffer_size) + " " + str(h.inner_read_buffer_size) + " " + str(h.write_buffer_size) + " " +
                    str(h.session_timeout) + " " + str(h.io_timeout) + " " + str(c.read_buffer_key_present_) +
                    str(c.inner_read_buffer_key_present_);
         },
         "64 1 2 3 4 5 70000 70000 8192 0 15 10"},
        {with_general("", "<work_handler_pool><read_buffer_size>x</read_buffer_size><inner_read_buffer_size/></work_handler_pool>"),
         [](const server_config& c) {
             // A key that is present but does not convert, or is empty, still sets its presence
             // flag while the size stays at the default 32. The buffer check then reports it as
             // too small rather than missing.
             return str(c.s_handler_pool_param_.read_buffer_size) + " " + str(c.s_handler_pool_param_.inner_read_buffer_size) +
                    " " + str(c.read_buffer_key_present_) + str(c.inner_read_buffer_key_present_);
         },
         "32 32 11"},
        // Listener and the unused HTTP listener.
        {with_general(""),
         [](const server_config& c) {
             return c.s_param_.listen_ip_ + ":" + str(c.s_param_.port_) + ":" + str(c.s_param_.ssl) + " " +
                    c.http_s_param_.listen_ip_ + ":" + str(c.http_s_param_.port_);
         },
         "127.0.0.1:0:0 127.0.0.1:0"},
        {with_general("", "<server><listen_ip>0.0.0.0</listen_ip><port>9100</port><ssl>1</ssl></server>"
                          "<http_server><listen_ip/><port>8080</port></http_server>"),
         [](const server_config& c) {
             // An empty listen_ip element gives an empty address rather than the default.
             return c.s_param_.listen_ip_ + ":" + str(c.s_param_.port_) + ":" + str(c.s_param_.ssl) + " " +
                    c.http_s_param_.listen_ip_ + ":" + str(c.http_s_param_.port_);
         },
         "0.0.0.0:9100:1 :8080"},
        {with_general("", "<server><ifconfig>lo</ifconfig><listen_ip>10.9.8.7</listen_ip><port>70000</port></server>"),
         [](const server_config& c) { return c.s_param_.listen_ip_ + ":" + str(c.s_param_.port_); }, "127.0.0.1:0"},
        {with_general("", "<server><ifconfig>nosuchif9</ifconfig><listen_ip>10.9.8.7</listen_ip></server>"),
         [](const server_config& c) { return c.s_param_.listen_ip_; }, "10.9.8.7"},
        // Master.
        {with_general(""),
         [](const server_config& c) {
             const auto& m = c.master_param_;
             return "[" + m.ifconfig + "]" + m.ip + ":" + str(m.port) + "/" + str(m.keepalive_timeout);
         },
         "[]127.0.0.1:9010/30"},
        {with_general("", "<master><ifconfig>eth0</ifconfig><ip>10.0.0.2</ip><port>9011</port><keepalive_timeout>5</keepalive_timeout></master>"),
         [](const server_config& c) {
             // All four master keys are taken as written.
             const auto& m = c.master_param_;
             return "[" + m.ifconfig + "]" + m.ip + ":" + str(m.port) + "/" + str(m.keepalive_timeout);
         },
         "[eth0]10.0.0.2:9011/5"},
        // Operations backend.
        {with_general(""),
         [](const server_config& c) {
             const auto& b = c.back_stage_param_;
             return b.backstage_addr + " " + b.api_addr + " " + str(b.connect_timeout) + " " + str(b.pool_init) + " " +
                    str(b.pool_low) + " " + str(b.pool_high) + " " + str(b.pool_inc) + " " + str(b.pool_max) + " " +
                    str(b.read_buffer_size) + " " + str(b.write_buffer_size);
         },
         "127.0.0.1 127.0.0.1 30 4 0 32 4 64 512 512"},
        {with_general("", "<back_stage><addr>http://ops</addr><api_addr>http://api</api_addr><connect_timeout>3</connect_timeout>"
                          "<pool_init>1</pool_init><pool_low>1</pool_low><pool_high>2</pool_high><pool_inc>1</pool_inc>"
                          "<pool_max>8</pool_max><read_buffer_size>1024</read_buffer_size><write_buffer_size>x</write_buffer_size></back_stage>"),
         [](const server_config& c) {
             // An unconvertible write_buffer_size falls back to 512 while the other keys are
             // taken.
             const auto& b = c.back_stage_param_;
             return b.backstage_addr + " " + b.api_addr + " " + str(b.connect_timeout) + " " + str(b.pool_init) + " " +
                    str(b.pool_low) + " " + str(b.pool_high) + " " + str(b.pool_inc) + " " + str(b.pool_max) + " " +
                    str(b.read_buffer_size) + " " + str(b.write_buffer_size);
         },
         "http://ops http://api 3 1 1 2 1 8 1024 512"},
        // Redis: the port keeps 0..65535 (outside: default), the cache zone its low 32 bits.
        {with_general(""),
         [](const server_config& c) {
             // Redis has no default address, port 0 and cache zone 0.
             const auto& r = c.redis_param_;
             return "[" + r.ip + "]" + str(r.port) + "/" + str(r.cache_zone) + "/" + str(r.observe_interval_seconds);
         },
         "[]0/0/0"},
        {with_general("", "<redis><ip>127.0.0.1</ip><port>65535</port><cache_zone>4294967297</cache_zone>"
                          "<observe_interval_seconds>30</observe_interval_seconds></redis>"),
         [](const server_config& c) {
             // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1, and -1 in the row
             // below keeps 4294967295. Port 65535 is still accepted.
             const auto& r = c.redis_param_;
             return "[" + r.ip + "]" + str(r.port) + "/" + str(r.cache_zone) + "/" + str(r.observe_interval_seconds);
         },
         "[127.0.0.1]65535/1/30"},
        {with_general("", "<redis><port>70000</port></redis>"), [](const server_config& c) { return str(c.redis_param_.port); }, "0"},
        {with_general("", "<redis><port>-1</port></redis>"), [](const server_config& c) { return str(c.redis_param_.port); }, "0"},
        {with_general("", "<redis><cache_zone>-1</cache_zone></redis>"),
         [](const server_config& c) { return str(c.redis_param_.cache_zone); }, "4294967295"},
        // Player load balance.
        {with_general(""),
         [](const server_config& c) {
             // Player load balance defaults: on, 2 s broadcast period, 10 s snapshot lifetime, 60
             // s window and band 5.
             const auto& p = c.player_load_balance_param_;
             return str(p.enable) + " " + str(p.broadcast_period_seconds) + " " + str(p.snapshot_ttl_seconds) + " " +
                    str(p.window_seconds) + " " + str(p.count_band);
         },
         "1 2 10 60 5"},
        {with_general("", "<player_load_balance><enable> false </enable><broadcast_period_seconds>0</broadcast_period_seconds>"
                          "<snapshot_ttl_seconds>1</snapshot_ttl_seconds><window_seconds>2</window_seconds>"
                          "<count_band>3</count_band></player_load_balance>"),
         [](const server_config& c) {
             // " false " with spaces reads as off, so this key is trimmed. A broadcast period of 0
             // is kept.
             const auto& p = c.player_load_balance_param_;
             return str(p.enable) + " " + str(p.broadcast_period_seconds) + " " + str(p.snapshot_ttl_seconds) + " " +
                    str(p.window_seconds) + " " + str(p.count_band);
         },
         "0 0 1 2 3"},
    };
    // enable goes off only for 0 or lowercase false after trimming; FALSE, off, empty text and any
    // other text leave it on.
    const getter enable = [](const server_config& c) { return str(c.player_load_balance_param_.enable); };
    std::vector<key_case> all = cases;
    for (const char* text : {"0", "false", "\t0\n"})
        all.push_back({with_general("", std::string("<player_load_balance><enable>") + text + "</enable></player_load_balance>"), enable, "0"});
    for (const char* text : {"1", "true", "FALSE", "off", ""})
        all.push_back({with_general("", std::string("<player_load_balance><enable>") + text + "</enable></player_load_balance>"), enable, "1"});

    // make_unique gives each row a fresh object, so no field set by one row can carry into the
    // next.
    for (const auto& c : all) {
        SCOPED_TRACE(c.body);
        auto cfg = std::make_unique<server_config>();
        // Every body here has a component_name, so parse must return 0 before the field is
        // compared.
        ASSERT_EQ(parse(*cfg, c.body), 0);
        EXPECT_EQ(c.get(*cfg), c.expected);
    }
}

// When an element repeats, the first occurrence is read and the later ones are ignored, even a
// second master section that adds an ip, so the ip keeps its default.
TEST_F(ServerConfigTest, FirstOfRepeatedElementsCounts) {
    server_config cfg;
    ASSERT_EQ(parse(cfg, with_general("<component_id>1</component_id><component_id>2</component_id>",
                                      "<master><port>1</port></master><master><port>2</port><ip>x</ip></master>")),
              0);
    EXPECT_EQ(cfg.general_param_.component_id_, 1u);
    EXPECT_EQ(cfg.master_param_.port, 1u);
    EXPECT_EQ(cfg.master_param_.ip, "127.0.0.1");
}

// Each way the file can fail to load makes parse_config return 7 and write exactly one error line.
// The expected fragment is the path for open failures, the path followed by "(" for malformed XML,
// and the missing node otherwise.
TEST_F(ServerConfigTest, ParseFailuresReturnSevenWithOneErrorLine) {
    temp_dir dir;
    struct failure_case {
        std::string path;
        std::string line_part;
    };
    const std::string missing = dir.path() + "/none.xml";
    // general is never closed, so the XML reader rejects this file.
    const std::string bad = dir.write("bad.xml", "<serverapp>\n<general>\n<component_name>cellapp</component_name>\n</serverapp>\n");
    const std::string unnamed = dir.write("unnamed.xml", "<serverapp><general><component_id>1</component_id></general></serverapp>");
    // A different root element also leaves serverapp.general.component_name absent, so it fails
    // like a file without the name; an empty file fails the same way.
    const std::string other_root = dir.write("root.xml", "<config><general><component_name>cellapp</component_name></general></config>");
    const std::string empty = dir.write("empty.xml", "");
    // A directory fails with a line that begins with its path, and an empty path fails to open.
    const failure_case cases[] = {
        {missing, missing + ": cannot open file"},
        {bad, bad + "("},
        {unnamed, "No such node (serverapp.general.component_name)"},
        {other_root, "No such node (serverapp.general.component_name)"},
        {empty, "No such node (serverapp.general.component_name)"},
        {dir.path(), dir.path() + ": "},
        {"", "cannot open file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // log_capture is created before the object, so it catches every line from construction and
        // parsing. Exactly one record is required, so any extra warning would fail the case.
        log_capture logs;
        server_config cfg;
        EXPECT_EQ(cfg.parse_config(c.path), 7);
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, error);
        EXPECT_NE(records[0].text.find(c.line_part), std::string::npos) << records[0].text;
    }
}

// For keys whose value converted but fell outside its range, parse writes one warning naming the
// key, the value read, the allowed range and the default used. Text that does not convert, like
// abc, falls back without a warning.
TEST_F(ServerConfigTest, ParseWarningsForKeysThatFellBack) {
    struct warn_case {
        std::string general;
        std::vector<std::string> warnings;
    };
    // Quota -1 is printed as 4294967295, so the value is read as an unsigned 32-bit number before
    // the range check rejects it.
    const warn_case cases[] = {
        {"", {}},
        {"<channel_update_quota>abc</channel_update_quota>", {}},
        {"<channel_update_quota>-1</channel_update_quota>",
         {"serverapp.general.channel_update_quota 非法值:4294967295 允许范围[0,64] 回落默认值:4"}},
        // Written in reader order, whatever the order in the file.
        {"<client_auto_ban_threshold>0</client_auto_ban_threshold><packet_str_hard_limit>500000</packet_str_hard_limit>"
         "<client_auto_ban_enabled>5</client_auto_ban_enabled><channel_update_observe_interval_ticks>60001"
         "</channel_update_observe_interval_ticks><channel_update_time_budget_ms>101</channel_update_time_budget_ms>"
         "<channel_update_quota>65</channel_update_quota>",
         {"serverapp.general.channel_update_quota 非法值:65 允许范围[0,64] 回落默认值:4",
          "serverapp.general.channel_update_time_budget_ms 非法值:101 允许范围[0,100(=tick周期100ms)] 回落默认值:0",
          "serverapp.general.channel_update_observe_interval_ticks 非法值:60001 允许范围[0,60000] 回落默认值:0",
          "serverapp.general.packet_str_hard_limit 非法值:500000 允许范围[0,400000] 回落默认值:65400"
          "（0 = 关闭硬上限；上界 400000 = 转义永不触发的结构保证）",
          "serverapp.general.client_auto_ban_enabled 非法值:5 允许范围[0,1] 回落默认值:1"
          "（1 = 启用自动封禁面；0 = 仅停该面，长期名单判定不变）",
          "serverapp.general.client_auto_ban_threshold 非法值:0 允许范围[1,100] 回落默认值:3"}},
        {"<channel_update_time_budget_ms>100</channel_update_time_budget_ms>",
         {"V2.1-P06 时间预算校验: channel_update_time_budget_ms=100 已达到 tick 周期(100ms); 校验规则 通道数 x "
          "max(单通道预算,每通道至少一条下界1ms) <= tick 周期 要求本值时活跃通道数只能为 1, 否则单 tick 排空可能越界"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.general);
        log_capture logs;
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general(c.general, kPool)), 0);
        // A budget of exactly 100 passes the range check but gets its own warning: at that value
        // only one active channel satisfies channels x max(budget, 1 ms) <= 100 ms.
        EXPECT_EQ(texts_at(logs, warning), c.warnings);
        // None of these bodies may cause an error line.
        EXPECT_TRUE(texts_at(logs, error).empty());
    }
}

// Once the budget is set and no warning is due, parse writes one normal line echoing the budget
// and the quota exactly as read, including a quota of 0 before any later fallback. The safe
// channel count is 100 / max(budget, 1) rounded down: 25 gives 4, 30 gives 3 and 99 gives 1.
TEST_F(ServerConfigTest, ParseBudgetNoteUsesTheQuotaAsRead) {
    struct note_case {
        std::uint32_t budget, quota, safe;
    };
    for (const note_case& c : {note_case{1, 4, 100}, note_case{25, 0, 4}, note_case{30, 32, 3}, note_case{99, 64, 1}}) {
        log_capture logs;
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<channel_update_time_budget_ms>" + str(c.budget) +
                                              "</channel_update_time_budget_ms><channel_update_quota>" + str(c.quota) +
                                              "</channel_update_quota>",
                                          kPool)),
                  0);
        const std::vector<std::string> expected = {
            "V2.1-P06 时间预算: channel_update_time_budget_ms=" + str(c.budget) + " 条数配额 channel_update_quota=" +
            str(c.quota) + " tick周期=100ms 每通道至少一条下界=1ms 校验规则(通道数 x max(预算,下界) <= tick周期)对应安全通道数上限=" +
            str(c.safe) + " (真实耗时另含单条处理耗时, 边界值须留余量)"};
        EXPECT_EQ(texts_at(logs, normal), expected);
        EXPECT_TRUE(texts_at(logs, warning).empty());
    }
}

// parse_config installs packet_str_hard_limit as byte_buffer's process-wide limit. The second
// block leaves the key at its default 65400 and shows that an inner read buffer of 65408 triggers
// one warning naming that buffer and the start-up point.
TEST_F(ServerConfigTest, StringLimitIsInstalledAndGuardedAgainstTheInnerBuffer) {
    {
        log_capture logs;
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<packet_str_hard_limit>1000</packet_str_hard_limit>", kPool)), 0);
        // The value reaches both the process-wide byte_buffer limit and the config field.
        EXPECT_EQ(byte_buffer::str_hard_limit(), 1000u);
        EXPECT_EQ(cfg.general_param_.packet_str_hard_limit_.load(), 1000u);
        EXPECT_TRUE(texts_at(logs, warning).empty());
    }
    {
        log_capture logs;
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("", "<work_handler_pool><read_buffer_size>65544</read_buffer_size>"
                                              "<inner_read_buffer_size>65408</inner_read_buffer_size></work_handler_pool>")),
                  0);
        // The limit stays at the default after the warning, so the check reports the buffer
        // without changing the limit.
        EXPECT_EQ(byte_buffer::str_hard_limit(), 65400u);
        const auto warnings = texts_at(logs, warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("inner_read_buffer_size:65408"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("at:startup"), std::string::npos) << warnings[0];
    }
}

// validate_after_logger may raise the quota, then writes in order: a fallback or small-quota hint
// warning, the guardrail note, and a guardrail warning when even one channel overruns the measured
// period. The note uses C* = floor(101850 / (T x 1000 + 6500)) with T in ms: T 20 gives 101850 /
// 26500 = 3, T 1 gives 13, T 95 gives 1 and T 96 gives 0.
TEST_F(ServerConfigTest, ValidateAfterLoggerQuotaRulesAndGuardrail) {
    const std::string disabled =
        "V2.4-P04 整拍护栏判据: **不适用**（channel_update_time_budget_ms=0 ⇒ 预算未启用，本护栏无判据可判）。 "
        "若需启用整拍护栏，请显式配置 channel_update_time_budget_ms > 0；届时 break-even 通道数 C* = floor(周期/(T+E[S]))，"
        "实测周期=101850us E[S]=6500us。（本判据不改变任何行为、不拒绝启动。）";
    // Full expected note text for budget T and break-even count C; only these two numbers vary
    // between cases.
    auto note = [](std::uint32_t t, std::uint32_t c) {
        return "V2.4-P04 整拍护栏判据: C x (T + E[S]) > 实测周期 => WARN。 现值: T(budget_ms)=" + str(t) +
               " E[S](us)=6500 周期(us)=101850（名义 100000 仅作对照，不作判据输入） => break-even 通道数 C*=" + str(c) +
               "（当前 C 达到 C*+1 时报警）。 ★ 已知且接受的尾部: S_max=487690us(cross 生产) / 236971us(player 生产) —— "
               "「至少一条」语义下撞上极值的那一拍必然超期，护栏管不了也不该管；故判据的 S 项取**均值** E[S] 而非极值"
               "（取极值会永远报警、彻底失效）。";
    };
    // Written when a budget is set but the quota is below 32; the quota itself is left as
    // configured.
    auto hint = [](std::uint32_t t, std::uint32_t q) {
        return "V2.1-P06 配置提示: 已启用时间预算(channel_update_time_budget_ms=" + str(t) + ") 但 channel_update_quota=" +
               str(q) + " 仍是收紧值 < 32。预算只在报文之间判定、不打断单条消息，故配额偏小会让「条数先到」而预算轮不到生效 ⇒ "
               "可能看不到预期效果。 推荐形态: channel_update_time_budget_ms=25 且 channel_update_quota=32（配额当保险丝，防单 "
               "tick 条数失控）。本次仍按配置值生效。";
    };
    // Quota 0 with budget 0 is raised to the default 4.
    const std::string fallback_1a =
        "V2.1-P06 配置兜底: channel_update_quota=0 且 channel_update_time_budget_ms=0 ⇒ 预算关闭时按条数排空，而配额为 0 "
        "会让每 tick 的排空循环一次都不执行（该通道永远不处理任何消息，队列持续堆积）。 原值: 配额=0 预算=0 ⇒ 生效值: "
        "配额=4（出厂默认 CHANNEL_UPDATE_QUOTA_DEFAULT） 预算=0（不变）。允许范围: 预算[0,100] 配额[0,64]。★ 配额 0 "
        "不是「无条数上界」——本实现下它是「一条都不处理」，故已兜底。要消除本告警请在 XML 显式给出 quota>0（如 4）。服务继续启动。";
    // Quota 0 with a budget set is raised to 32 instead, and the budget is kept.
    auto fallback_1b = [](std::uint32_t t) {
        return "V2.1-P06 配置兜底: channel_update_quota=0 但 channel_update_time_budget_ms=" + str(t) +
               " 已启用 ⇒ 预算路径的首个判定 `processed >= quota`(channel) 第一次就成立并 break ⇒ 每 tick 处理 0 条报文，"
               "时间预算那条判定永远到不了（budget_stopped_ 恒 false）（该通道永远不处理任何消息，队列持续堆积）。 原值: 配额=0 预算=" +
               str(t) + " ⇒ 生效值: 配额=32（合同推荐保险丝档 CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA） 预算=" + str(t) +
               "（不变）。允许范围: 预算[0,100] 配额[0,64]。★ 配额 0 不是「无条数上界」——本实现下它是「一条都不处理」，"
               "故已兜底为合同推荐形态。服务继续启动。";
    };
    // Written when C* is 0, that is when T x 1000 + 6500 exceeds 101850, which first happens at T
    // 96.
    auto guard_warning = [](std::uint32_t t) {
        return "V2.4-P04 整拍护栏判据不满足（配置侧）: 即使**只有 1 个通道**，1 x (" + str(t) +
               "ms + 6500us) 也已超过实测周期 101850us ⇒ 必然超期。 现值: budget_ms=" + str(t) +
               " E[S]=6500us 周期=101850us C*=0。 处置: **不拒绝启动**（沿用 A-5 风格）；请下调 channel_update_time_budget_ms "
               "或确认该进程类型的 E[S] 取值。";
    };

    struct validate_case {
        std::uint32_t quota, budget;
        std::uint32_t quota_after;
        std::vector<log_record> lines;
    };
    // Budget 0 gives the not-applicable note instead of the formula. Quota 32 with budget 25
    // writes no hint, while 31 with budget 100 still does, so 32 is the lowest quota that avoids
    // it.
    const validate_case cases[] = {
        {0, 0, 4, {{warning, fallback_1a}, {normal, disabled}}},
        {0, 20, 32, {{warning, fallback_1b(20)}, {normal, note(20, 3)}}},
        {4, 0, 4, {{normal, disabled}}},
        {8, 25, 8, {{warning, hint(25, 8)}, {normal, note(25, 3)}}},
        {32, 25, 32, {{normal, note(25, 3)}}},
        {64, 1, 64, {{normal, note(1, 13)}}},
        {32, 95, 32, {{normal, note(95, 1)}}},
        {32, 96, 32, {{normal, note(96, 0)}, {warning, guard_warning(96)}}},
        {31, 100, 31, {{warning, hint(100, 31)}, {normal, note(100, 0)}, {warning, guard_warning(100)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("quota=" + str(c.quota) + " budget=" + str(c.budget));
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<channel_update_quota>" + str(c.quota) + "</channel_update_quota>"
                                          "<channel_update_time_budget_ms>" + str(c.budget) + "</channel_update_time_budget_ms>",
                                          kPool)),
                  0);
        // The guardrail latch is process-wide and set by the first guardrail warning, so each case
        // clears it. Without this, only the first case at T 96 or more would see the warning.
        s_channel_guardrail_config_warn_latch = false;
        log_capture logs;
        // Capture starts after parse, so parse-time lines are left out and only the order of
        // validation lines is checked.
        cfg.validate_after_logger();
        // quota_after differs from the parsed quota only in the rows where the parsed quota was 0.
        EXPECT_EQ(cfg.general_param_.channel_update_quota_.load(), c.quota_after);
        EXPECT_EQ(cfg.general_param_.channel_update_time_budget_ms_.load(), c.budget);
        const auto records = logs.records();
        ASSERT_EQ(records.size(), c.lines.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, c.lines[i].level) << i;
            EXPECT_EQ(records[i].text, c.lines[i].text) << i;
        }
    }

    // The guardrail warning is written once until the latch is cleared.
    server_config cfg;
    // Validating once with a cleared latch sets it, so the second validation below writes only the
    // note.
    ASSERT_EQ(parse(cfg, with_general("<channel_update_quota>32</channel_update_quota>"
                                      "<channel_update_time_budget_ms>96</channel_update_time_budget_ms>",
                                      kPool)),
              0);
    s_channel_guardrail_config_warn_latch = false;
    cfg.validate_after_logger();
    EXPECT_TRUE(s_channel_guardrail_config_warn_latch);
    log_capture logs;
    cfg.validate_after_logger();
    EXPECT_EQ(texts_at(logs, normal), std::vector<std::string>{note(96, 0)});
    EXPECT_TRUE(texts_at(logs, warning).empty());
}

// validate_after_logger writes [BufCfg] warnings for the two read buffers. MISSING means the key
// is absent and names the size in effect; TOO_SMALL means the value is below the need of 65544 for
// read_buffer_size or 409004 for the inner buffer.
TEST_F(ServerConfigTest, BufCfgWarnings) {
    auto missing = [](const std::string& key, std::uint64_t def) {
        return "[BufCfg] MISSING " + key + " -- key absent in XML, built-in default " + str(def) +
               " is in effect; frames larger than that on this pool are closed with no_buffer_space (no strike, no "
               "bad-packet line). fix: add <" + key + "> under <work_handler_pool> (at:startup)";
    };
    auto too_small = [](const std::string& key, std::uint64_t value, std::uint64_t need) {
        return "[BufCfg] TOO_SMALL " + key + " -- value " + str(value) + " < need " + str(need) +
               "; frames larger than value on this pool are closed with no_buffer_space (no strike, no bad-packet line). "
               "(at:startup)";
    };
    struct buf_case {
        std::string rest;
        std::vector<std::string> warnings;
    };
    // An empty work_handler_pool counts as both keys absent. A missing inner buffer names 70000
    // when read_buffer_size was 70000, the size actually in effect. A present but unconvertible
    // value reports TOO_SMALL with the fallback 32, not MISSING.
    const buf_case cases[] = {
        {"", {missing("read_buffer_size", 32), missing("inner_read_buffer_size", 32)}},
        {"<work_handler_pool/>", {missing("read_buffer_size", 32), missing("inner_read_buffer_size", 32)}},
        {"<work_handler_pool><read_buffer_size>70000</read_buffer_size></work_handler_pool>",
         {missing("inner_read_buffer_size", 70000)}},
        {"<work_handler_pool><inner_read_buffer_size>409004</inner_read_buffer_size></work_handler_pool>",
         {missing("read_buffer_size", 32)}},
        {"<work_handler_pool><read_buffer_size>65543</read_buffer_size><inner_read_buffer_size>409003"
         "</inner_read_buffer_size></work_handler_pool>",
         {too_small("read_buffer_size", 65543, 65544), too_small("inner_read_buffer_size", 409003, 409004)}},
        {"<work_handler_pool><read_buffer_size>bad</read_buffer_size><inner_read_buffer_size>409004"
         "</inner_read_buffer_size></work_handler_pool>",
         {too_small("read_buffer_size", 32, 65544)}},
        {kPool, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<channel_update_quota>4</channel_update_quota>", c.rest)), 0);
        log_capture logs;
        cfg.validate_after_logger();
        std::vector<std::string> buf;
        // Validation writes other warnings in the same call, so only lines starting with [BufCfg]
        // are kept.
        for (const auto& w : texts_at(logs, warning))
            if (w.rfind("[BufCfg]", 0) == 0) buf.push_back(w);
        EXPECT_EQ(buf, c.warnings);
    }
}

// The redis port is range-checked during parse, but the warning is written only by
// validate_after_logger. Values above 65535 fall back to 0 with one warning. -1 is printed as
// 18446744073709551615, so it is read as an unsigned 64-bit number. Non-numeric text falls back
// silently.
TEST_F(ServerConfigTest, RedisPortOutOfRangeFallsBackWithAWarning) {
    struct port_case {
        const char* text;
        std::uint16_t port;
        std::string warning;
    };
    const port_case cases[] = {
        {"6379", 6379, ""},
        {"0", 0, ""},
        {"65535", 65535, ""},
        {"65536", 0, "serverapp.redis.port 非法值:65536 允许范围[0,65535] 回落默认值:0"},
        {"70000", 0, "serverapp.redis.port 非法值:70000 允许范围[0,65535] 回落默认值:0"},
        {"-1", 0, "serverapp.redis.port 非法值:18446744073709551615 允许范围[0,65535] 回落默认值:0"},
        {"port", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("", std::string(kPool) + "<redis><port>" + c.text + "</port></redis>")), 0);
        EXPECT_EQ(cfg.redis_param_.port, c.port);
        // Capture starts after parse, so the redis line has to come from validate_after_logger.
        log_capture logs;
        cfg.validate_after_logger();
        const auto found = logs.matching("serverapp.redis.port");
        if (c.warning.empty()) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].level, warning);
            EXPECT_EQ(found[0].text, c.warning);
        }
    }
}

// Limits on receive and send queues, the per-client send queue, the players' frame bucket,
// connections per address and the listen backlog. Defaults raise no warning. A 0 in a key that has
// no "no limit" meaning is replaced by the default and reported in one combined warning.
TEST_F(ServerConfigTest, BoundsOnWhatAPeerCanMakeTheProcessHold) {
    const auto pool = [](const std::string& keys) {
        return "<work_handler_pool><read_buffer_size>65544</read_buffer_size>"
               "<inner_read_buffer_size>409004</inner_read_buffer_size>" +
               keys + "</work_handler_pool>";
    };
    {
        SCOPED_TRACE("defaults");
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("", pool(""))), 0);
        const server_handler_pool_param& h = cfg.s_handler_pool_param_;
        // Defaults: the receive queue holds 10000 packets and 64 MiB, the pool send queue 64 MiB,
        // the client send queue 4 MiB, burst 20 at rate 10, and 128 connections per address.
        EXPECT_EQ(h.recv_queue_high_packets, 10000u);
        EXPECT_EQ(h.recv_queue_high_bytes, 64u << 20);
        EXPECT_EQ(h.send_queue_limit_bytes, 64u << 20);
        EXPECT_EQ(cfg.general_param_.client_send_queue_limit_bytes_, 4u << 20);
        EXPECT_EQ(cfg.general_param_.client_frame_burst_, 20u);
        EXPECT_EQ(cfg.general_param_.client_frame_rate_, 10u);
        EXPECT_EQ(cfg.general_param_.client_connections_per_address_, 128u);
        // kernel_somaxconn reads a host value, so the backlog is compared against it rather than a
        // fixed number.
        EXPECT_EQ(h.listen_backlog, network::kernel_somaxconn());
        log_capture logs;
        // With defaults, validation returns 0 and writes no [Bounds] line.
        EXPECT_EQ(cfg.validate_after_logger(), 0);
        EXPECT_EQ(logs.count("[Bounds]"), 0u);
    }
    {
        SCOPED_TRACE("set");
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<client_send_queue_limit_bytes>1000</client_send_queue_limit_bytes>"
                                          "<client_frame_burst>5</client_frame_burst>"
                                          "<client_frame_rate>2</client_frame_rate>"
                                          "<client_connections_per_address>50</client_connections_per_address>",
                                          pool("<recv_queue_high_packets>50</recv_queue_high_packets>"
                                               "<recv_queue_high_bytes>60000</recv_queue_high_bytes>"
                                               "<send_queue_limit_bytes>70000</send_queue_limit_bytes>"
                                               "<listen_backlog>64</listen_backlog>"))),
                  0);
        const server_handler_pool_param& h = cfg.s_handler_pool_param_;
        EXPECT_EQ(h.recv_queue_high_packets, 50u);
        EXPECT_EQ(h.recv_queue_high_bytes, 60000u);
        EXPECT_EQ(h.send_queue_limit_bytes, 70000u);
        EXPECT_EQ(cfg.general_param_.client_send_queue_limit_bytes_, 1000u);
        EXPECT_EQ(cfg.general_param_.client_frame_burst_, 5u);
        EXPECT_EQ(cfg.general_param_.client_frame_rate_, 2u);
        EXPECT_EQ(cfg.general_param_.client_connections_per_address_, 50u);
        EXPECT_EQ(h.listen_backlog, 64);
    }
    {
        SCOPED_TRACE("zero is no bound, but turns the per-address bound and the players' bucket off");
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<client_send_queue_limit_bytes>0</client_send_queue_limit_bytes>"
                                          "<client_frame_burst>0</client_frame_burst>"
                                          "<client_frame_rate>0</client_frame_rate>"
                                          "<client_connections_per_address>0</client_connections_per_address>",
                                          pool("<recv_queue_high_packets>0</recv_queue_high_packets>"
                                               "<send_queue_limit_bytes>0</send_queue_limit_bytes>"
                                               "<listen_backlog>0</listen_backlog>"))),
                  0);
        // recv_queue_high_packets, send_queue_limit_bytes, client_send_queue_limit_bytes_ and
        // listen_backlog do not accept 0 and take their defaults back.
        EXPECT_EQ(cfg.s_handler_pool_param_.recv_queue_high_packets, 10000u);
        EXPECT_EQ(cfg.s_handler_pool_param_.send_queue_limit_bytes, 64u << 20);
        EXPECT_EQ(cfg.general_param_.client_send_queue_limit_bytes_, 4u << 20);
        EXPECT_EQ(cfg.general_param_.client_connections_per_address_, 0u);  // no bound, no warning
        EXPECT_EQ(cfg.s_handler_pool_param_.listen_backlog, network::kernel_somaxconn());
        // The players' bucket takes 0: no bucket, and no warning for it.
        EXPECT_EQ(cfg.general_param_.client_frame_burst_, 0u);
        EXPECT_EQ(cfg.general_param_.client_frame_rate_, 0u);
        log_capture logs;
        cfg.validate_after_logger();
        const auto found = logs.matching("[Bounds]");
        // All four keys that took their defaults back share one warning line written by
        // validate_after_logger; the per-address bound and the bucket, which take 0, do not appear
        // in it.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, warning);
        EXPECT_EQ(found[0].text,
                  "[Bounds] 0 is not a bound, the default applies to: serverapp.general.client_send_queue_limit_bytes, "
                  "serverapp.work_handler_pool.recv_queue_high_packets, "
                  "serverapp.work_handler_pool.send_queue_limit_bytes, serverapp.work_handler_pool.listen_backlog");
    }
}

// The inner listener's allow list: empty by default; a list that parses is kept; an entry that
// does not parse is named by an error line after the logger exists, and the start ends with 7.
TEST_F(ServerConfigTest, InnerAllowIsCheckedAtStart) {
    {
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("", kPool)), 0);
        // Without the key the list is empty and validation passes.
        EXPECT_TRUE(cfg.inner_allow_.empty());
        EXPECT_EQ(cfg.validate_after_logger(), 0);
    }
    {
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<inner_allow>127.0.0.0/8,::1/128,10.1.0.0/16</inner_allow>", kPool)), 0);
        EXPECT_EQ(cfg.inner_allow_.size(), 3u);
        EXPECT_TRUE(cfg.inner_allow_.contains(boost::asio::ip::make_address("10.1.2.3")));
        log_capture logs;
        EXPECT_EQ(cfg.validate_after_logger(), 0);
        // A list that parses writes nothing mentioning inner_allow during validation.
        EXPECT_EQ(logs.count("inner_allow"), 0u);
    }
    {
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<inner_allow>127.0.0.0/8, 10.1.0.0/166</inner_allow>", kPool)), 0);
        EXPECT_TRUE(cfg.inner_allow_.empty());
        log_capture logs;
        // parse still returned 0; the failure surfaces as 7 from validate_after_logger, together
        // with one error line quoting the entry.
        EXPECT_EQ(cfg.validate_after_logger(), 7);
        const auto found = logs.matching("inner_allow");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, error);
        EXPECT_EQ(found[0].text,
                  "serverapp.general.inner_allow: entry is not an address or network -- entry:\"10.1.0.0/166\"");
    }
}

// console_key() returns the configured key, or CONSOLE_MD5_KEY_DEFAULT when the element is missing
// or empty.
TEST_F(ServerConfigTest, ConsoleKeyIsReadAndNeverLogged) {
    struct key_case {
        std::string general;
        std::string key;
    };
    const key_case cases[] = {
        {"", CONSOLE_MD5_KEY_DEFAULT},
        {"<console_key/>", CONSOLE_MD5_KEY_DEFAULT},
        {"<console_key>QwErTyUiOpAsDf</console_key>", "QwErTyUiOpAsDf"},
        // Bad values elsewhere make the start write lines; none may carry the key.
        {"<console_key>ZyXwVuTsRqPoNm</console_key><channel_update_quota>0</channel_update_quota>"
         "<channel_update_time_budget_ms>101</channel_update_time_budget_ms>",
         "ZyXwVuTsRqPoNm"},
    };
    EXPECT_EQ(std::string(CONSOLE_MD5_KEY_DEFAULT).size(), 14u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.general);
        log_capture logs;
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general(c.general)), 0);
        cfg.validate_after_logger();
        EXPECT_EQ(cfg.console_key(), c.key);
        // Each row must produce at least one log line, or the check that no line contains the key
        // would pass with nothing to check. The last row forces fallback lines with quota 0 and
        // budget 101.
        EXPECT_FALSE(logs.records().empty());
        for (const auto& r : logs.records()) EXPECT_EQ(r.text.find(c.key), std::string::npos) << r.text;
    }
}

// parse_config builds and installs the dual queue right away, using the
// channel_update_time_budget_ms value it has just read as the total. A rejected build is reported
// later, by validate_after_logger.
TEST_F(ServerConfigTest, DualQueueIsInstalledAtStartWithTheBudgetJustRead) {
    namespace ccd = channel_classify_detail;
    {
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<channel_update_time_budget_ms>50</channel_update_time_budget_ms>"
                                          "<dual_fifo><enabled>1</enabled><ratio>4</ratio><cmd>Role.move</cmd></dual_fifo>",
                                          kPool)),
                  0);
        const dual_fifo_runtime_config live = dual_fifo_current();
        EXPECT_EQ(live.enabled_, 1u);
        EXPECT_EQ(live.ratio_, 4u);
        // Budget 50 and ratio 4 split as 50 / 5 = 10 light and 40 heavy.
        EXPECT_EQ(live.light_budget_ms_, 10u);
        EXPECT_EQ(live.heavy_budget_ms_, 40u);
        EXPECT_EQ(ccd::pins().pins_, std::vector<std::string>{"Role.move"});
        log_capture logs;
        cfg.validate_after_logger();
        // After an accepted build, validation writes nothing mentioning dual_fifo.
        EXPECT_TRUE(logs.matching("dual_fifo").empty());
    }
    {
        // A budget out of range reads as 0, so an explicit light budget no longer fits.
        server_config cfg;
        ASSERT_EQ(parse(cfg, with_general("<channel_update_time_budget_ms>101</channel_update_time_budget_ms>"
                                          "<dual_fifo><enabled>1</enabled><light_budget_ms>5</light_budget_ms>"
                                          "<cmd>Role.move</cmd></dual_fifo>",
                                          kPool)),
                  0);
        // The rejected build leaves the default live word, off with ratio 10, and an empty pin
        // list.
        EXPECT_EQ(dual_fifo_runtime_slot().load(), 10ull << 1);
        EXPECT_TRUE(ccd::pins().pins_.empty());
        log_capture logs;
        cfg.validate_after_logger();
        // The rejection text stored at start is written as exactly one warning, which carries the
        // light-budget message from the build.
        const auto found = logs.matching("dual_fifo 启动配置拒绝");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, warning);
        EXPECT_NE(found[0].text.find("显式 light_budget_ms 已超过 total"), std::string::npos) << found[0].text;
    }
}
