/*
 * Tests classify(), which scans a JSON text for its top-level "Cmd" string and reports heavy
 * unless that command is pinned, or is learned light while the learn gate is on. It also reports a
 * status and the command span. The fixture clears the pins, unpublishes tier tables and closes the
 * gate before and after each test, so every case starts with nothing light. The tier table's tag
 * hash and linear probing are checked on their own. A threaded test swaps pin lists and tier
 * tables while readers classify.
 */
#include "server/classify/channel_classify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/classify/channel_classify_state.h"
#include "server/classify/channel_tier_table.h"

namespace ccd = vorn::channel_classify_detail;
using vorn::channel_classify_status;
using vorn::classify;

namespace {

// One classify outcome, with the span copied out so it outlives the call.
struct result {
    bool heavy;
    channel_classify_status status;
    std::string span;
};

result run(const std::string& text) {
    result r{};
    ccd::cmd_span span;
    // Preset to disabled so that a call which never writes the status shows up as a mismatch.
    r.status = channel_classify_status::disabled;
    r.heavy = classify(text.data(), text.size(), &r.status, &span);
    r.span.assign(span.key_, span.len_);
    // The span's key is NUL-terminated right after its length, and every call through this helper
    // checks that.
    EXPECT_EQ(span.key_[span.len_], '\0');
    return r;
}

// A release store, so a reader that loads the pointer also sees the filled table.
void publish_tiers(const ccd::tier_table* t) { ccd::tier_table_slot().store(t, std::memory_order_release); }

// Each test starts with nothing pinned, no learned tiers and the learn gate off.
class ChannelClassify : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // An empty pin list and a null tier table leave nothing light, and gate 0 makes classify
        // ignore learned tiers.
        ccd::learn_set_pins({});
        publish_tiers(nullptr);
        ccd::learn_gate_slot().store(0);
    }

    // A tier table for the test to publish; freed with the fixture, after TearDown has
    // unpublished it.
    const ccd::tier_table* make_tiers(std::initializer_list<std::string> light,
                                      std::initializer_list<std::string> heavy = {}) {
        tables_.push_back(std::make_unique<ccd::tier_table>());
        ccd::tier_table* t = tables_.back().get();
        for (const auto& cmd : light) EXPECT_TRUE(t->insert_light(ccd::command_tag(cmd.data(), cmd.size())));
        for (const auto& cmd : heavy) {
            const uint64_t tag = ccd::command_tag(cmd.data(), cmd.size());
            // Heavy entries are placed by hand with the same linear probe insert_light uses: start
            // at the tag's masked slot and step to the next free one, wrapping at the mask.
            std::size_t i = tag & ccd::TIER_TABLE_MASK;
            while (t->slot_[i] != 0) i = (i + 1) & ccd::TIER_TABLE_MASK;
            t->slot_[i] = tag;  // stored without the light bit
        }
        return t;
    }

private:
    std::vector<std::unique_ptr<ccd::tier_table>> tables_;
};

// 41 bytes is the longest command the scan accepts; 42 bytes makes the text a parse failure.
const std::string k41(41, 'L');
const std::string k42(42, 'L');

// After a top-level "Cmd" key whose value is not a string, the scan stays armed and takes the next
// string value anywhere after it. An integer within 32 bits fails the parse instead. A nested
// "Cmd" key on its own is not a match.
TEST_F(ChannelClassify, ScanOfTheTopLevelCmd) {
    using S = channel_classify_status;
    struct {
        const char* name;
        std::string text;
        S status;
        std::string span;
    } cases[] = {
        {"plain", R"({"Cmd":"Role.move","Content":{}})", S::ok_heavy, "Role.move"},
        {"after other members", R"({"a":"b","n":1,"Cmd":"Bag.list"})", S::ok_heavy, "Bag.list"},
        {"white space", " \t\r\n{ \"Cmd\" : \"A.b\" } \n", S::ok_heavy, "A.b"},
        {"first Cmd wins, rest not parsed", R"({"Cmd":"A.b","Cmd":"C.d",)", S::ok_heavy, "A.b"},
        {"escapes decoded", R"({"Cmd":"A\u002eb"})", S::ok_heavy, "A.b"},
        {"41 bytes", "{\"Cmd\":\"" + k41 + "\"}", S::ok_heavy, k41},
        {"42 bytes", "{\"Cmd\":\"" + k42 + "\"}", S::parse_fail, ""},
        {"empty command", R"({"Cmd":""})", S::ok_heavy, ""},
        {"nested Cmd only", R"({"a":{"Cmd":"A.b"}})", S::no_cmd, ""},
        {"nested Cmd then top-level", R"({"a":{"Cmd":"x"},"Cmd":"A.b"})", S::ok_heavy, "A.b"},
        {"lower-case key", R"({"cmd":"A.b"})", S::no_cmd, ""},
        {"key with more bytes", R"({"Cmdx":"A.b","xCmd":"c"})", S::no_cmd, ""},
        {"no members", "{}", S::no_cmd, ""},
        {"root string", R"("Cmd")", S::no_cmd, ""},
        {"root number", "5", S::no_cmd, ""},
        {"integer value", R"({"Cmd":5,"x":"A.b"})", S::parse_fail, ""},
        {"negative integer", R"({"Cmd":-5,"x":"A.b"})", S::parse_fail, ""},
        {"32-bit limit", R"({"Cmd":4294967295,"x":"A.b"})", S::parse_fail, ""},
        {"64-bit integer stays armed", R"({"Cmd":4294967296,"x":"A.b"})", S::ok_heavy, "A.b"},
        {"true stays armed", R"({"Cmd":true,"x":"A.b"})", S::ok_heavy, "A.b"},
        {"null stays armed", R"({"Cmd":null,"x":{"y":"A.b"}})", S::ok_heavy, "A.b"},
        {"fraction stays armed", R"({"Cmd":1.5,"x":"A.b"})", S::ok_heavy, "A.b"},
        {"object value", R"({"Cmd":{"k":"A.b"}})", S::ok_heavy, "A.b"},
        {"array value", R"({"Cmd":["A.b"]})", S::ok_heavy, "A.b"},
        {"armed, nothing follows", R"({"Cmd":false})", S::no_cmd, ""},
        {"object in a root array", R"([{"Cmd":"A.b"}])", S::ok_heavy, "A.b"},
        {"zero byte ends the text", std::string("{\"x\":1}\0junk", 12), S::no_cmd, ""},
        {"empty document", "", S::layout_miss, ""},
        {"white space only", "  \n ", S::parse_fail, ""},
        {"leading zero byte", std::string("\0{\"Cmd\":\"A.b\"}", 14), S::parse_fail, ""},
        {"unterminated", R"({"Cmd")", S::parse_fail, ""},
        {"cut inside the command", R"({"Cmd":"Role.mo)", S::parse_fail, ""},
        {"trailing comma", R"({"a":1,})", S::parse_fail, ""},
        {"second root", R"({"a":1} {"Cmd":"A.b"})", S::parse_fail, ""},
        {"single quotes", R"({'Cmd':'A.b'})", S::parse_fail, ""},
        {"not json", "Role.move", S::parse_fail, ""},
    };
    // With nothing pinned and the gate off, every outcome is heavy, failures included.
    for (const auto& c : cases) {
        const result r = run(c.text);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.heavy) << c.name;
        EXPECT_EQ(r.span, c.span) << c.name;
    }
}

// A text that opens with the command is taken without the scan; a blank in front of the same
// text sends it through the scan, which must come to the same result.
TEST_F(ChannelClassify, ATextOpeningWithTheCommandGivesTheScansResult) {
    ccd::learn_set_pins({"Role.move"});
    const std::string texts[] = {
        R"({"Cmd":"Role.move","Content":{"x":1}})",
        R"({"Cmd":"Role.move"})",
        R"({"Cmd":"Bag.list",)",
        R"({"Cmd":"A.b"} not json after the command)",
        R"({"Cmd":""})",
        R"({"Cmd":"A.b"})",
        R"({"Cmd":"A"b"})",
        R"({"Cmd":"A/b"})",
        "{\"Cmd\":\"A\tb\"}",
        std::string("{\"Cmd\":\"A\0b\"}", 13),
        "{\"Cmd\":\"\xc3\xa9t\xe9\"}",
        "{\"Cmd\":\"" + k41 + "\"}",
        "{\"Cmd\":\"" + k42 + "\"}",
        "{\"Cmd\":\"" + k41 + k42 + "\"}",
        R"({"Cmd":"Role.mo)",
        R"({"Cmd":")",
        R"({"Cmd":)",
        R"({"Cmd":5})",
    };
    for (const std::string& text : texts) {
        // Every prefix of each text is classified as is and again after one blank. This covers
        // cuts inside the key, the command and escapes, as well as control bytes, a zero byte and
        // the 41/42-byte limit.
        for (std::size_t len = 1; len <= text.size(); ++len) {
            const std::string cut = text.substr(0, len);
            const result taken = run(cut);
            const result scanned = run(" " + cut);
            EXPECT_EQ(taken.status, scanned.status) << cut;
            EXPECT_EQ(taken.heavy, scanned.heavy) << cut;
            EXPECT_EQ(taken.span, scanned.span) << cut;
        }
    }
    // The pin holds on the direct path too: a text opening with the pinned command comes out
    // light.
    EXPECT_EQ(run(R"({"Cmd":"Role.move","x":1})").status, channel_classify_status::ok_light);
}

TEST_F(ChannelClassify, ReadsOnlyTheGivenBytes) {
    const std::string text = R"({"Cmd":"A.b"}{"more":"text"})";
    channel_classify_status status;
    ccd::cmd_span span;
    // 13 bytes end right after the first closing brace, so the second object is never seen.
    EXPECT_TRUE(classify(text.data(), 13, &status, &span));
    EXPECT_EQ(status, channel_classify_status::ok_heavy);
    EXPECT_EQ(std::string(span.key_, span.len_), "A.b");

    // A "Cmd" member past the window the receive path hands over is cut and not found.
    const std::string late = "{\"pad\":\"" + std::string(120, 'p') + "\",\"Cmd\":\"A.b\"}";
    EXPECT_TRUE(classify(late.data(), 128, &status, nullptr));
    EXPECT_EQ(status, channel_classify_status::parse_fail);
}

TEST_F(ChannelClassify, NoTextIsALayoutMiss) {
    channel_classify_status status = channel_classify_status::ok_light;
    ccd::cmd_span span;
    span.len_ = 7;
    // A null text or a zero length is a layout miss and still counts as heavy.
    EXPECT_TRUE(classify(nullptr, 10, &status, &span));
    EXPECT_EQ(status, channel_classify_status::layout_miss);
    EXPECT_TRUE(classify("{}", 0, &status, nullptr));
    EXPECT_EQ(status, channel_classify_status::layout_miss);
    // Status and span are optional.
    EXPECT_TRUE(classify("{}", 2, nullptr, nullptr));
}

TEST_F(ChannelClassify, DeepNestingFailsWithoutExhaustingTheStack) {
    // 200000 open brackets end in parse_fail rather than recursing that deep.
    const std::string deep_arrays(200000, '[');
    EXPECT_EQ(run(deep_arrays).status, channel_classify_status::parse_fail);
    // The text opens with "Cmd":true, so the scan is armed and would take any later string; only
    // the nesting depth can make it fail.
    std::string deep_objects = "{\"Cmd\":true";
    for (int i = 0; i < 100000; ++i) deep_objects += ",\"a\":{";
    EXPECT_EQ(run(deep_objects).status, channel_classify_status::parse_fail);
    // Nesting the receive path can hand over is followed.
    const std::string nested = "{\"Cmd\":" + std::string(60, '[') + "\"A.b\"" + std::string(60, ']') + "}";
    EXPECT_EQ(run(nested).span, "A.b");
}

TEST_F(ChannelClassify, LongStringsBeforeTheCommandAreScanned) {
    // Longer than the scan's stack arena: the parse stack grows on the heap and is released.
    const std::string text = "{\"pad\":\"" + std::string(100000, 'x') + "\",\"Cmd\":\"A.b\"}";
    EXPECT_EQ(run(text).span, "A.b");
}

TEST_F(ChannelClassify, PinnedCommandsAreLight) {
    // Duplicates in the pin list are harmless. Matching is exact and case-sensitive, so prefixes,
    // extensions and lower case stay heavy.
    ccd::learn_set_pins({"Role.move", "A.b", "Chat.say", "Role.move"});
    struct {
        std::string cmd;
        bool light;
    } cases[] = {
        {"Role.move", true}, {"A.b", true},       {"Chat.say", true},   {"Role.mov", false},
        {"Role.moveX", false}, {"role.move", false}, {"Bag.list", false}, {"", false},
    };
    for (const auto& c : cases) {
        const result r = run("{\"Cmd\":\"" + c.cmd + "\"}");
        EXPECT_EQ(r.heavy, !c.light) << c.cmd;
        EXPECT_EQ(r.status, c.light ? channel_classify_status::ok_light : channel_classify_status::ok_heavy) << c.cmd;
    }
    // The same text with nothing pinned is heavy.
    ccd::learn_set_pins({});
    EXPECT_EQ(run(R"({"Cmd":"Role.move"})").status, channel_classify_status::ok_heavy);
}

TEST_F(ChannelClassify, PinnedCommandOutsideAFullBucketIsFound) {
    // Five long commands with the same first byte: the last in order stays out of the index.
    ccd::learn_set_pins({"Role.aaaa", "Role.bbbb", "Role.cccc", "Role.dddd", "Role.eeee", k41});
    // Each "Role." command is 9 bytes, so all five go to the 'R' bucket, which holds four.
    // "Role.eeee" sorts last and is still found through the table.
    for (const std::string cmd : {"Role.aaaa", "Role.dddd", "Role.eeee"}) {
        EXPECT_FALSE(run("{\"Cmd\":\"" + cmd + "\"}").heavy) << cmd;
    }
    // 41 bytes: looked up in the pinned table only.
    const result r = run("{\"Cmd\":\"" + k41 + "\"}");
    EXPECT_FALSE(r.heavy);
    EXPECT_EQ(r.span, k41);
}

TEST_F(ChannelClassify, LearnedTiersWhileTheGateIsOn) {
    // Role.move and the 41-byte command are learned light, and Bag.list is learned heavy.
    publish_tiers(make_tiers({"Role.move", k41}, {"Bag.list"}));
    const std::string move = R"({"Cmd":"Role.move"})";
    const std::string bag = R"({"Cmd":"Bag.list"})";
    const std::string long_cmd = "{\"Cmd\":\"" + k41 + "\"}";

    // Gate off: learned tiers are ignored.
    EXPECT_EQ(run(move).status, channel_classify_status::ok_heavy);

    ccd::learn_gate_slot().store(1);
    EXPECT_EQ(run(move).status, channel_classify_status::ok_light);
    EXPECT_FALSE(run(move).heavy);
    EXPECT_EQ(run(bag).status, channel_classify_status::ok_heavy);
    // Chat.say is neither learned nor pinned.
    EXPECT_EQ(run(R"({"Cmd":"Chat.say"})").status, channel_classify_status::ok_heavy);
    // Longer than a learner key: never looked up in the learned table.
    EXPECT_EQ(run(long_cmd).status, channel_classify_status::ok_heavy);

    // A learned heavy entry falls through to the pinned table.
    ccd::learn_set_pins({"Bag.list"});
    EXPECT_EQ(run(bag).status, channel_classify_status::ok_light);

    // Gate off again: light only when pinned.
    ccd::learn_gate_slot().store(0);
    EXPECT_EQ(run(move).status, channel_classify_status::ok_heavy);
    EXPECT_EQ(run(bag).status, channel_classify_status::ok_light);
}

TEST(ChannelTierTable, CommandTag) {
    // Fixed expected values pin the hash. Every tag checked below leaves the light bit clear, so a
    // stored light entry never equals a raw tag.
    EXPECT_EQ(ccd::command_tag("", 0), 0x14650fb0739d0383ull);
    EXPECT_EQ(ccd::command_tag("a", 1), 0x44bd8ad473cd9906ull);
    EXPECT_EQ(ccd::command_tag("Role.move", 9), 0x4147ce21a69487b2ull);
    for (const char* s : {"x", "Role.login", "\xff\xfe"}) {
        EXPECT_EQ(ccd::command_tag(s, std::strlen(s)) & ccd::TIER_TABLE_LIGHT_BIT, 0u) << s;
    }
}

TEST(ChannelTierTable, LinearProbingWithinTheTable) {
    ccd::tier_table t;
    // Tags that share their first slot, the last one wrapping from slot 1023 to 0.
    const uint64_t a = 5 + 1024, b = 5 + 2048, c = 1023 + 1024, d = 1023 + 4096;
    // a = 1029 and b = 2053 both start at slot 5, so b moves to 6. c = 2047 takes slot 1023, and d
    // = 5119 starts there too and wraps to slot 0.
    for (const uint64_t tag : {a, b, c, d}) EXPECT_TRUE(t.insert_light(tag));
    EXPECT_EQ(t.slot_[5], a | ccd::TIER_TABLE_LIGHT_BIT);
    EXPECT_EQ(t.slot_[6], b | ccd::TIER_TABLE_LIGHT_BIT);
    EXPECT_EQ(t.slot_[0], d | ccd::TIER_TABLE_LIGHT_BIT);
    EXPECT_TRUE(t.insert_light(a));  // already there: unchanged
    // Re-inserting a stops at slot 5, where it is found, so nothing spills into slot 7.
    EXPECT_EQ(t.slot_[7], 0u);
    for (const uint64_t tag : {a, b, c, d}) EXPECT_EQ(t.find(tag), ccd::tier_table::tier::light);
    // 5 + 8192 starts at slot 5, probes past a and b, and stops at the empty slot 7.
    EXPECT_EQ(t.find(5 + 8192), ccd::tier_table::tier::unknown);

    // A full table ends every probe after one round.
    ccd::tier_table full;
    // Tags 1 to TIER_TABLE_CAP fill every slot, so one more insert fails and a miss comes back
    // unknown instead of probing forever.
    for (uint64_t tag = 1; tag <= ccd::TIER_TABLE_CAP; ++tag) ASSERT_TRUE(full.insert_light(tag));
    EXPECT_FALSE(full.insert_light(ccd::TIER_TABLE_CAP + 1));
    EXPECT_EQ(full.find(ccd::TIER_TABLE_CAP + 1), ccd::tier_table::tier::unknown);
    EXPECT_EQ(full.find(17), ccd::tier_table::tier::light);
}

// Tables are replaced while other threads classify: every answer is the one some published
// table gives, and nothing crashes.
TEST_F(ChannelClassify, TablesRepublishedWhileThreadsClassify) {
    const std::vector<std::string> pins_a = {"Pin.only_a", "Pin.both", "Pin.long_command_a"};
    const std::vector<std::string> pins_b = {"Pin.only_b", "Pin.both", "Pin.long_command_b"};
    const ccd::tier_table* tiers_a = make_tiers({"Learn.only_a", "Learn.both"});
    const ccd::tier_table* tiers_b = make_tiers({"Learn.only_b", "Learn.both"}, {"Pin.only_b"});

    struct probe {
        std::string text;
        bool may_be_light;
        bool may_be_heavy;
    };
    auto cmd = [](const std::string& c) { return "{\"Cmd\":\"" + c + "\",\"Content\":{\"x\":1}}"; };
    // Pin.both and Learn.both are light under every pairing of pin list and tier table.
    // Nobody.light and the two texts without a top-level command string are never light. The rest
    // depend on which tables a reader sees.
    const std::vector<probe> probes = {
        {cmd("Pin.both"), true, false},         {cmd("Learn.both"), true, false},
        {cmd("Pin.only_a"), true, true},        {cmd("Pin.only_b"), true, true},
        {cmd("Pin.long_command_a"), true, true}, {cmd("Learn.only_a"), true, true},
        {cmd("Learn.only_b"), true, true},      {cmd("Nobody.light"), false, true},
        {R"({"Cmd":5})", false, true},          {R"({"a":{"Cmd":"Pin.both"}})", false, true},
    };

    ccd::learn_gate_slot().store(1);
    ccd::learn_set_pins(pins_a);
    publish_tiers(tiers_a);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::size_t i = static_cast<std::size_t>(t);
            while (!stop.load(std::memory_order_relaxed)) {
                const probe& p = probes[i++ % probes.size()];
                channel_classify_status status;
                const bool heavy = classify(p.text.data(), p.text.size(), &status, nullptr);
                const bool ok = heavy ? p.may_be_heavy : p.may_be_light;
                // A light answer must carry ok_light, and a heavy one any other status.
                const bool status_ok = heavy ? status != channel_classify_status::ok_light
                                             : status == channel_classify_status::ok_light;
                if (!ok || !status_ok) wrong.fetch_add(1);
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    // Each round republishes both tables, then lets the readers make some calls under them.
    const std::size_t retired_before = ccd::retired().tables_.size();
    for (int round = 0; round < 400; ++round) {
        // The pin list alternates every round and the tier table follows round % 3, so all four
        // pairings occur.
        ccd::learn_set_pins(round % 2 ? pins_a : pins_b);
        publish_tiers(round % 3 ? tiers_b : tiers_a);
        // Waiting for 50 more calls makes the readers classify under each pairing before it
        // changes.
        const uint64_t seen = calls.load();
        while (calls.load() < seen + 50) std::this_thread::yield();
    }
    stop = true;
    for (auto& r : readers) r.join();

    EXPECT_EQ(wrong.load(), 0u);
    // Each learn_set_pins call retires exactly one command table, 400 in all. The tier tables
    // belong to the fixture and are never retired.
    EXPECT_EQ(ccd::retired().tables_.size(), retired_before + 400);
}

}  // namespace
