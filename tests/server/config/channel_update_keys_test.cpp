/*
 * Checks the readers of the channel-update configuration keys end to end. Each case writes a
 * general section to a temporary XML file, loads it into a property tree and hands that tree to a
 * per-key reader, the whole-family reader or the warning formatter. A reader range-checks the text
 * it finds; a value outside the range falls back to the key's default and produces a warning that
 * names the value read. The family reader must agree with the single-key readers and also counts
 * the elements present. channel_update_validate_apply is checked separately for its quota-zero
 * rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "config_test_support.h"
#include "server/config/channel_update_keys.h"
#include "server/config/config_tree.h"

using namespace vorn;

namespace {

// The file only has to exist while config_tree::load runs, because the returned ptree is a value
// holding the parsed text.
boost::property_tree::ptree general_tree(const std::string& body) {
    config_test::temp_dir dir;
    return config_tree::load(dir.write("c.xml", "<serverapp><general>" + body + "</general></serverapp>"));
}

}  // namespace

// Empty text, non-numeric text and a number too large for 32 bits ("4294967296") all give the
// default with status OK and no warning. Only a parsed number outside the range is OUT_OF_RANGE.
// "-1" wraps to 4294967295, and the warning prints that wrapped number. Each key's boundary pair
// sits on both sides of its range, e.g. quota 64 is accepted and 65 falls back to 4.
TEST(ChannelUpdateKeys, ReadersApplyRangesAndWarnWithTheValueRead) {
    using K = channel_update_key;
    struct key_case {
        K key;
        const char* element;
        const char* text;
        std::uint32_t value;
        channel_update_key_status status;
        // Empty means the formatter writes no warning for this status.
        std::string warning;
    };
    const key_case cases[] = {
        {K::quota, "channel_update_quota", "", 4, CHANNEL_UPDATE_KEY_OK, ""},
        {K::quota, "channel_update_quota", "abc", 4, CHANNEL_UPDATE_KEY_OK, ""},
        {K::quota, "channel_update_quota", " 12 ", 12, CHANNEL_UPDATE_KEY_OK, ""},
        {K::quota, "channel_update_quota", "0", 0, CHANNEL_UPDATE_KEY_OK, ""},
        {K::quota, "channel_update_quota", "64", 64, CHANNEL_UPDATE_KEY_OK, ""},
        {K::quota, "channel_update_quota", "65", 4, CHANNEL_UPDATE_KEY_OUT_OF_RANGE,
         "serverapp.general.channel_update_quota 非法值:65 允许范围[0,64] 回落默认值:4"},
        {K::quota, "channel_update_quota", "-1", 4, CHANNEL_UPDATE_KEY_OUT_OF_RANGE,
         "serverapp.general.channel_update_quota 非法值:4294967295 允许范围[0,64] 回落默认值:4"},
        {K::quota, "channel_update_quota", "4294967296", 4, CHANNEL_UPDATE_KEY_OK, ""},
        {K::budget, "channel_update_time_budget_ms", "100", 100, CHANNEL_UPDATE_KEY_OK, ""},
        {K::budget, "channel_update_time_budget_ms", "101", 0, CHANNEL_UPDATE_KEY_OUT_OF_RANGE,
         "serverapp.general.channel_update_time_budget_ms 非法值:101 允许范围[0,100(=tick周期100ms)] 回落默认值:0"},
        {K::observe, "channel_update_observe_interval_ticks", "60000", 60000, CHANNEL_UPDATE_KEY_OK, ""},
        {K::observe, "channel_update_observe_interval_ticks", "60001", 0, CHANNEL_UPDATE_KEY_OUT_OF_RANGE,
         "serverapp.general.channel_update_observe_interval_ticks 非法值:60001 允许范围[0,60000] 回落默认值:0"},
        {K::packet_str_hard_limit, "packet_str_hard_limit", "0", 0, CHANNEL_UPDATE_KEY_OK, ""},
        {K::packet_str_hard_limit, "packet_str_hard_limit", "400000", 400000, CHANNEL_UPDATE_KEY_OK, ""},
        {K::packet_str_hard_limit, "packet_str_hard_limit", "400001", 65400, CHANNEL_UPDATE_KEY_OUT_OF_RANGE,
         "serverapp.general.packet_str_hard_limit 非法值:400001 允许范围[0,400000] 回落默认值:65400"
         "（0 = 关闭硬上限；上界 400000 = 转义永不触发的结构保证）"},
        {K::client_auto_ban_enabled, "client_auto_ban_enabled", "0", 0, CHANNEL_UPDATE_KEY_OK, ""},
        {K::client_auto_ban_enabled, "client_auto_ban_enabled", "2", 1, CHANNEL_UPDATE_KEY_OUT_OF_RANGE,
         "serverapp.general.client_auto_ban_enabled 非法值:2 允许范围[0,1] 回落默认值:1"
         "（1 = 启用自动封禁面；0 = 仅停该面，长期名单判定不变）"},
        {K::client_auto_ban_threshold, "client_auto_ban_threshold", "1", 1, CHANNEL_UPDATE_KEY_OK, ""},
        {K::client_auto_ban_threshold, "client_auto_ban_threshold", "100", 100, CHANNEL_UPDATE_KEY_OK, ""},
        {K::client_auto_ban_threshold, "client_auto_ban_threshold", "0", 3, CHANNEL_UPDATE_KEY_OUT_OF_RANGE,
         "serverapp.general.client_auto_ban_threshold 非法值:0 允许范围[1,100] 回落默认值:3"},
        {K::client_auto_ban_threshold, "client_auto_ban_threshold", "101", 3, CHANNEL_UPDATE_KEY_OUT_OF_RANGE,
         "serverapp.general.client_auto_ban_threshold 非法值:101 允许范围[1,100] 回落默认值:3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + "=" + c.text);
        const auto tree = general_tree(std::string("<") + c.element + ">" + c.text + "</" + c.element + ">");
        const channel_update_key_result r = parse_channel_update_key(tree, c.key);
        EXPECT_EQ(r.value_, c.value);
        EXPECT_EQ(r.status_, c.status);
        // error_ is filled only for a parse failure, so no case here may leave text in it.
        EXPECT_TRUE(r.error_.empty());
        EXPECT_EQ(channel_update_key_warning(c.key, r), c.warning);

        // The whole family reads the same, and the element counts as present whatever its text.
        const channel_update_parse_result all = parse_channel_update_params(tree);
        EXPECT_EQ(all.present_keys_, 1u);
        const channel_update_key_result again = all.key(c.key);
        EXPECT_EQ(again.value_, c.value);
        EXPECT_EQ(again.status_, c.status);
        EXPECT_EQ(channel_update_key_warning(c.key, again), c.warning);
    }
}

// The tree holds seven elements but six keys. The duplicate quota is read as 8, the first
// occurrence, and present_keys_ is 6 because it counts keys, not elements.
TEST(ChannelUpdateKeys, NamedReadersAndTheFamilyResult) {
    const auto tree = general_tree(
        "<channel_update_quota>8</channel_update_quota>"
        "<channel_update_time_budget_ms>25</channel_update_time_budget_ms>"
        "<channel_update_observe_interval_ticks>50</channel_update_observe_interval_ticks>"
        "<packet_str_hard_limit>1000</packet_str_hard_limit>"
        "<client_auto_ban_enabled>0</client_auto_ban_enabled>"
        "<client_auto_ban_threshold>9</client_auto_ban_threshold>"
        "<channel_update_quota>9</channel_update_quota>");  // the first occurrence counts
    EXPECT_EQ(parse_channel_update_quota(tree).value_, 8u);
    EXPECT_EQ(parse_channel_update_budget(tree).value_, 25u);
    EXPECT_EQ(parse_channel_update_observe(tree).value_, 50u);
    EXPECT_EQ(parse_packet_str_hard_limit(tree).value_, 1000u);
    EXPECT_EQ(parse_client_auto_ban_enabled(tree).value_, 0u);
    EXPECT_EQ(parse_client_auto_ban_threshold(tree).value_, 9u);

    const channel_update_parse_result r = parse_channel_update_params(tree);
    EXPECT_EQ(r.present_keys_, 6u);
    EXPECT_EQ(r.quota_, 8u);
    EXPECT_EQ(r.budget_ms_, 25u);
    EXPECT_EQ(r.observe_interval_ticks_, 50u);
    EXPECT_EQ(r.packet_str_hard_limit_, 1000u);
    EXPECT_EQ(r.client_auto_ban_enabled_, 0u);
    EXPECT_EQ(r.client_auto_ban_threshold_, 9u);

    // With no key present, the family result carries every default: quota 4, budget 0, observe 0,
    // string limit 65400, auto-ban on (1), threshold 3.
    const channel_update_parse_result fresh = parse_channel_update_params(general_tree(""));
    EXPECT_EQ(fresh.present_keys_, 0u);
    EXPECT_EQ(fresh.quota_, 4u);
    EXPECT_EQ(fresh.budget_ms_, 0u);
    EXPECT_EQ(fresh.observe_interval_ticks_, 0u);
    EXPECT_EQ(fresh.packet_str_hard_limit_, 65400u);
    EXPECT_EQ(fresh.client_auto_ban_enabled_, 1u);
    EXPECT_EQ(fresh.client_auto_ban_threshold_, 3u);
    // The lookup takes the full dotted path and needs an exact match: the prefix
    // "channel_update_quot" is not found.
    EXPECT_TRUE(channel_update_key_present(tree, "serverapp.general.channel_update_quota"));
    EXPECT_FALSE(channel_update_key_present(tree, "serverapp.general.channel_update_quot"));
}

// The parse-failure warning takes its fallback from the key, not from value_. With value_ 4, the
// packet-limit warning still says 65400.
TEST(ChannelUpdateKeys, ParseErrorWarning) {
    channel_update_key_result r;
    r.value_ = 4;
    r.status_ = CHANNEL_UPDATE_KEY_PARSE_ERROR;
    r.error_ = "bad read";
    EXPECT_EQ(channel_update_key_warning(channel_update_key::quota, r),
              "serverapp.general.channel_update_quota 解析失败:bad read 回落默认值:4");
    EXPECT_EQ(channel_update_key_warning(channel_update_key::packet_str_hard_limit, r),
              "serverapp.general.packet_str_hard_limit 解析失败:bad read 回落默认值:65400");
}

// Quota 0 is replaced according to the budget: with budget 0 it becomes the default 4 (kind 1A),
// with a budget it becomes 32 (kind 1B). A non-zero quota is kept, even 1, and the budget is never
// altered.
TEST(ChannelUpdateKeys, QuotaZeroRule) {
    struct rule_case {
        std::uint32_t quota, budget;
        channel_update_fallback_kind kind;
        std::uint32_t quota_after;
    };
    const rule_case cases[] = {
        {0, 0, CHANNEL_UPDATE_FALLBACK_1A, 4},
        {0, 20, CHANNEL_UPDATE_FALLBACK_1B, 32},
        {1, 0, CHANNEL_UPDATE_FALLBACK_NONE, 1},
        {5, 20, CHANNEL_UPDATE_FALLBACK_NONE, 5},
    };
    for (const auto& c : cases) {
        channel_update_params p;
        p.quota_ = c.quota;
        p.budget_ms_ = c.budget;
        EXPECT_EQ(channel_update_validate_apply(p), c.kind);
        EXPECT_EQ(p.quota_, c.quota_after);
        EXPECT_EQ(p.budget_ms_, c.budget);
    }
}
