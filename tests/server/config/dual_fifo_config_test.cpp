/*
 * Checks how the settings under serverapp.general.dual_fifo become a runtime config, and how that
 * config reaches process-wide state. dual_fifo_build_config turns the tree and the per-tick total
 * into a budget split, switches, pinned command names and learner parameters, and writes any
 * rejection or range note into a detail string. dual_fifo_packed::pack and dual_fifo_store squeeze
 * the non-learner fields into one 64-bit live word, which dual_fifo_current reads back. Pins and
 * learner parameters are published on their own into channel_classify_detail slots, which every
 * test in the process shares, so later tests compare against snapshots taken before they act.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.h"
#include "server/classify/channel_classify_state.h"
#include "server/config/config_tree.h"
#include "server/config/dual_fifo_config.h"

namespace ccd = vorn::channel_classify_detail;
using namespace vorn;

namespace {

// A configuration tree whose serverapp.general.dual_fifo holds `body`.
boost::property_tree::ptree dual_fifo_tree(const std::string& body) {
    // The tree is loaded before dir goes out of scope, so callers only ever work with the parsed
    // tree and never with the file.
    config_test::temp_dir dir;
    const std::string file = dir.write(
        "c.xml", "<serverapp><general><dual_fifo>" + body + "</dual_fifo></general></serverapp>");
    return config_tree::load(file);
}

// Collects every output of dual_fifo_build_config, including cfg and detail on a failed build, so
// that one table row can check them together.
struct build_outcome {
    bool ok;
    dual_fifo_runtime_config cfg;
    std::vector<std::string> cmds;
    std::string detail;
};

build_outcome build(const std::string& body, std::uint32_t total) {
    build_outcome out;
    // cfg starts default-constructed, so any field the build does not set keeps its default. On a
    // rejection the tests still read cfg.ratio_, which shows the ratio chosen before the failing
    // check.
    out.ok = dual_fifo_build_config(dual_fifo_tree(body), total, out.cfg, out.cmds, out.detail);
    return out;
}

// Full expected detail strings for the three rejection kinds. They are compared as whole strings
// with EXPECT_EQ, so any change to the wording of these messages must be made here too.
const char* const kLightOverText =
    "显式 light_budget_ms 已超过 total（= channel_update_time_budget_ms），无合法切分（合同 §三-C12：total 是每拍唯一上限）";
const char* const kHeavyOverText =
    "显式 heavy_budget_ms 已超过 total（= channel_update_time_budget_ms），无合法切分（合同 §三-C12：total 是每拍唯一上限）";
const char* const kBothWithRatioText =
    "显式 light_budget_ms/heavy_budget_ms 与 ratio 同时给出，无法判定预算切分口径（合同 §三-C9-3）";

}  // namespace

// Each row drives one build from a body and a total. On a rejection only ok, detail and ratio are
// compared, because the light and heavy budgets then carry no result.
TEST(DualFifoConfig, BudgetSplitAndRejections) {
    struct split_case {
        const char* body;
        std::uint32_t total;
        bool ok;
        std::uint32_t ratio, light, heavy;
        std::string detail;
    };
    // A ratio splits total as light = total / (ratio + 1) rounded down, with heavy taking the
    // rest: ratio 4 and total 50 give 50 / 5 = 10 and 40, and the default ratio 10 with total 50
    // gives 4 and 46. Ratio 0, 1001, text and negative values fall back to 10, so total 22 gives 2
    // and 20. When explicit budgets are given, the light value is kept and heavy becomes total
    // minus light; if only heavy is given, light takes the remainder. A present ratio element,
    // even an empty one, combined with any explicit budget is rejected.
    const split_case cases[] = {
        {"", 0, true, 10, 0, 0, ""},
        {"<ratio>3</ratio>", 0, true, 3, 0, 0, ""},
        {"<ratio>10</ratio>", 10, true, 10, 0, 10, ""},
        {"<ratio>1</ratio>", 100, true, 1, 50, 50, ""},
        {"<ratio>4</ratio>", 50, true, 4, 10, 40, ""},
        {"", 50, true, 10, 4, 46, ""},
        {"<ratio>1000</ratio>", 100, true, 1000, 0, 100, ""},
        {"<ratio>0</ratio>", 22, true, 10, 2, 20, ""},
        {"<ratio>1001</ratio>", 22, true, 10, 2, 20, ""},
        {"<ratio>ten</ratio>", 22, true, 10, 2, 20, ""},
        {"<ratio>-1</ratio>", 22, true, 10, 2, 20, ""},
        {"<light_budget_ms>5</light_budget_ms><heavy_budget_ms>10</heavy_budget_ms>", 20, true, 10, 5, 15, ""},
        {"<light_budget_ms>5</light_budget_ms><heavy_budget_ms>15</heavy_budget_ms>", 20, true, 10, 5, 15, ""},
        {"<light_budget_ms>5</light_budget_ms><heavy_budget_ms>30</heavy_budget_ms>", 20, false, 10, 0, 0,
         "显式 light_budget_ms + heavy_budget_ms = 35 超过 total=20（合同 §三-C12：total 是每拍唯一上限）"},
        {"<light_budget_ms>7</light_budget_ms>", 30, true, 10, 7, 23, ""},
        {"<light_budget_ms>30</light_budget_ms>", 30, true, 10, 30, 0, ""},
        {"<light_budget_ms>5</light_budget_ms>", 0, false, 10, 0, 0, kLightOverText},
        {"<light_budget_ms>abc</light_budget_ms>", 10, true, 10, 0, 10, ""},
        {"<heavy_budget_ms>4</heavy_budget_ms>", 10, true, 10, 6, 4, ""},
        {"<heavy_budget_ms>11</heavy_budget_ms>", 10, false, 10, 0, 0, kHeavyOverText},
        {"<heavy_budget_ms/>", 10, true, 10, 10, 0, ""},
        {"<ratio/><heavy_budget_ms>5</heavy_budget_ms>", 10, false, 10, 0, 0, kBothWithRatioText},
        {"<ratio>4</ratio><light_budget_ms>1</light_budget_ms>", 10, false, 4, 0, 0, kBothWithRatioText},
        // The ratio check comes before the budget checks.
        {"<ratio>4</ratio><light_budget_ms>99</light_budget_ms>", 10, false, 4, 0, 0, kBothWithRatioText},
    };
    for (const auto& c : cases) {
        // The rows have no names, so SCOPED_TRACE puts the body and total on every failure
        // message.
        SCOPED_TRACE(std::string(c.body) + " total=" + std::to_string(c.total));
        const build_outcome out = build(c.body, c.total);
        EXPECT_EQ(out.ok, c.ok);
        // detail is empty for every accepted row. A rejected row compares the whole message, for
        // example light 5 plus heavy 30 over total 20 names the sum 35.
        EXPECT_EQ(out.detail, c.detail);
        // ratio_ is checked for rejected builds too: a ratio-plus-budget rejection keeps the
        // parsed ratio 4, while a budget-over-total rejection keeps the default 10.
        EXPECT_EQ(out.cfg.ratio_, c.ratio);
        if (c.ok) {
            EXPECT_EQ(out.cfg.light_budget_ms_, c.light);
            EXPECT_EQ(out.cfg.heavy_budget_ms_, c.heavy);
        }
    }
}

// enabled_ turns any nonzero number into 1 and any text that does not read as a number into 0. The
// two warning thresholds keep their numbers and read unconvertible or empty text as 0.
TEST(DualFifoConfig, SwitchAndWarningThresholds) {
    struct case_t {
        const char* body;
        std::uint32_t enabled, count_ratio_warn, heavy_backlog_warn;
    };
    const case_t cases[] = {
        {"", 0, 0, 0},
        {"<enabled>1</enabled>", 1, 0, 0},
        {"<enabled>7</enabled>", 1, 0, 0},
        {"<enabled> 0 </enabled>", 0, 0, 0},
        {"<enabled>on</enabled>", 0, 0, 0},
        {"<count_ratio_warn>300</count_ratio_warn><heavy_backlog_warn>100000</heavy_backlog_warn>", 0, 300, 100000},
        {"<count_ratio_warn>x</count_ratio_warn><heavy_backlog_warn></heavy_backlog_warn>", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Total 0 is passed because none of these bodies gives a ratio or explicit budgets, so
        // every build must succeed whatever the split.
        const build_outcome out = build(c.body, 0);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.cfg.enabled_, c.enabled);
        EXPECT_EQ(out.cfg.count_ratio_warn_, c.count_ratio_warn);
        EXPECT_EQ(out.cfg.heavy_backlog_warn_, c.heavy_backlog_warn);
    }
}

// Only cmd elements that sit directly under dual_fifo count, and they are taken in file order.
// Empty ones are dropped, duplicates and surrounding spaces are kept, and a cmd nested under learn
// is ignored.
TEST(DualFifoConfig, PinnedCommandsAreTheDirectCmdChildrenInDocumentOrder) {
    const build_outcome out = build(
        "<cmd>Role.move</cmd><ratio>3</ratio><cmd></cmd><cmd>Role.move</cmd><cmd> Bag.list </cmd>"
        "<learn><cmd>Nested.not</cmd></learn>",
        0);
    ASSERT_TRUE(out.ok);
    // cmd_present_ records that at least one cmd element exists, whether or not any of them had
    // text.
    EXPECT_EQ(out.cfg.cmd_present_, 1u);
    EXPECT_EQ(out.cmds, (std::vector<std::string>{"Role.move", "Role.move", " Bag.list "}));

    // A lone empty cmd still sets cmd_present_ while leaving the list empty. A reload that is
    // given cmd_present_ installs whatever list it is given, an empty one included.
    const build_outcome only_empty = build("<cmd/>", 0);
    EXPECT_EQ(only_empty.cfg.cmd_present_, 1u);
    EXPECT_TRUE(only_empty.cmds.empty());

    const build_outcome none = build("<ratio>3</ratio>", 0);
    EXPECT_EQ(none.cfg.cmd_present_, 0u);
    EXPECT_TRUE(none.cmds.empty());
}

// Learner settings can be written flat (learn_window) or nested (learn/window). learn_present_
// becomes 1 only when a recognised learner key appears, so an empty or unrelated learn section
// leaves it 0. The defaults are theta 5000 us, epsilon 100 bp, window 200, hyst 2 and log interval
// 100. theta is given in ms and stored in us, so 12 becomes 12000.
TEST(DualFifoConfig, LearningKeysFlatNestedAndNotes) {
    struct learn_case {
        const char* body;
        std::uint32_t present, enabled, theta_us, epsilon, window, hyst, interval;
        std::string notes;
    };
    // The rows show these accepted ranges: theta above 0 up to 1000 ms, epsilon 0 to 16383 bp,
    // window 2 to 256, hyst exactly 2 or 4, and log interval 1 to 131071. A value outside its
    // range falls back to its default and appends one note to detail; the notes come in the order
    // theta, epsilon, window, interval, each ending in a space. Text that does not convert falls
    // back without a note, and an empty learn_enabled still marks the learner present.
    const learn_case cases[] = {
        {"", 0, 0, 5000, 100, 200, 2, 100, ""},
        {"<learn/>", 0, 0, 5000, 100, 200, 2, 100, ""},
        {"<learn><other>1</other></learn>", 0, 0, 5000, 100, 200, 2, 100, ""},
        {"<learn_enabled>1</learn_enabled>", 1, 1, 5000, 100, 200, 2, 100, ""},
        {"<learn><enabled>3</enabled><theta_ms>12</theta_ms><epsilon_bp>0</epsilon_bp>"
         "<window>2</window><hyst_x>4</hyst_x><log_interval_ticks>131071</log_interval_ticks></learn>",
         1, 1, 12000, 0, 2, 4, 131071, ""},
        {"<learn_theta_ms>1000</learn_theta_ms><learn_epsilon_bp>16383</learn_epsilon_bp>"
         "<learn_window>256</learn_window><learn_log_interval_ticks>1</learn_log_interval_ticks>",
         1, 0, 1000000, 16383, 256, 2, 1, ""},
        // The flat form wins, even when its text does not convert.
        {"<learn_window>1</learn_window><learn><window>64</window></learn>", 1, 0, 5000, 100, 200, 2, 100,
         "[★ learn_window 收到:1 越界 ⇒ 生效:200] "},
        {"<learn_window>many</learn_window><learn><window>64</window></learn>", 1, 0, 5000, 100, 200, 2, 100, ""},
        {"<learn_enabled></learn_enabled>", 1, 0, 5000, 100, 200, 2, 100, ""},
        {"<learn_hyst_x>3</learn_hyst_x>", 1, 0, 5000, 100, 200, 2, 100,
         "[★ learn_hyst_x 收到:3(只接受 2 或 4) 越界 ⇒ 生效:2(只接受 2 或 4)] "},
        {"<learn><theta_ms>0</theta_ms></learn>", 1, 0, 5000, 100, 200, 2, 100,
         "[★ learn_theta_ms 收到:0ms 越界 ⇒ 生效:5ms] "},
        {"<learn_theta_ms>1001</learn_theta_ms><learn_window>300</learn_window>"
         "<learn_epsilon_bp>16384</learn_epsilon_bp><learn_log_interval_ticks>0</learn_log_interval_ticks>",
         1, 0, 5000, 100, 200, 2, 100,
         "[★ learn_theta_ms 收到:1001ms 越界 ⇒ 生效:5ms] [★ learn_epsilon_bp 收到:16384bp 越界 ⇒ 生效:100bp] "
         "[★ learn_window 收到:300 越界 ⇒ 生效:200] [★ learn_log_interval_ticks 收到:0(下限 1) 越界 ⇒ 生效:100(下限 1)] "},
        {"<learn_log_interval_ticks>131072</learn_log_interval_ticks>", 1, 0, 5000, 100, 200, 2, 100,
         "[★ learn_log_interval_ticks 收到:131072(下限 1) 越界 ⇒ 生效:100(下限 1)] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const build_outcome out = build(c.body, 0);
        // Every row must build, since learner problems only add notes to detail and never reject
        // the configuration.
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.cfg.learn_present_, c.present);
        EXPECT_EQ(out.cfg.learn_enabled_, c.enabled);
        EXPECT_EQ(out.cfg.learn_theta_us_, c.theta_us);
        EXPECT_EQ(out.cfg.learn_epsilon_bp_, c.epsilon);
        EXPECT_EQ(out.cfg.learn_window_, c.window);
        EXPECT_EQ(out.cfg.learn_hyst_x_, c.hyst);
        EXPECT_EQ(out.cfg.learn_log_interval_ticks_, c.interval);
        // In these rows detail holds only the learner notes, because no row sets budgets that
        // could be rejected.
        EXPECT_EQ(out.detail, c.notes);
    }
}

// learn_note_fallback builds one note from the key name, the value received, the value in effect
// and a unit suffix appended to both numbers. An empty unit leaves the numbers bare.
TEST(DualFifoConfig, NoteFormat) {
    EXPECT_EQ(learn_note_fallback("learn_window", 300, 200, ""), "[★ learn_window 收到:300 越界 ⇒ 生效:200] ");
    EXPECT_EQ(learn_note_fallback("learn_theta_ms", 0, 5, "ms"), "[★ learn_theta_ms 收到:0ms 越界 ⇒ 生效:5ms] ");
}

// The expected words spell out the live word layout: bit 0 enabled, bits 1-10 ratio, 11-17 light,
// 18-24 heavy, 25-32 count warning, 33-48 backlog warning, and the higher bits zero. Each field
// saturates at its width, so the last row packs ratio 5000 as 1023, light 500 and heavy 128 as
// 127, 300 as 255 and 100000 as 65535. An enabled value of 5 is packed as 1.
TEST(DualFifoConfig, LiveWordPacksClampsAndUnpacks) {
    struct pack_case {
        std::uint32_t enabled, ratio, light, heavy, count_warn, backlog_warn;
        std::uint64_t word;
        std::uint32_t u_enabled, u_ratio, u_light, u_heavy, u_count, u_backlog;
    };
    const pack_case cases[] = {
        {0, 10, 0, 0, 0, 0, 10ull << 1, 0, 10, 0, 0, 0, 0},
        {1, 4, 10, 40, 3, 500, 1ull | (4ull << 1) | (10ull << 11) | (40ull << 18) | (3ull << 25) | (500ull << 33),
         1, 4, 10, 40, 3, 500},
        {5, 1000, 100, 100, 255, 65535,
         1ull | (1000ull << 1) | (100ull << 11) | (100ull << 18) | (255ull << 25) | (65535ull << 33), 1, 1000, 100,
         100, 255, 65535},
        {1, 5000, 500, 128, 300, 100000,
         1ull | (1023ull << 1) | (127ull << 11) | (127ull << 18) | (255ull << 25) | (65535ull << 33), 1, 1023, 127,
         127, 255, 65535},
    };
    for (const auto& c : cases) {
        dual_fifo_runtime_config cfg;
        cfg.enabled_ = c.enabled;
        cfg.ratio_ = c.ratio;
        cfg.light_budget_ms_ = c.light;
        cfg.heavy_budget_ms_ = c.heavy;
        cfg.count_ratio_warn_ = c.count_warn;
        cfg.heavy_backlog_warn_ = c.backlog_warn;
        cfg.learn_enabled_ = 1;  // learner fields never enter the live word
        cfg.learn_window_ = 7;
        const std::uint64_t word = dual_fifo_packed::pack(cfg);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(word >> 49, 0u);  // reserved bits

        // dual_fifo_store writes the packed word into the process-wide slot that dual_fifo_current
        // unpacks. Reading the raw slot shows that storing and packing give the same bits.
        dual_fifo_store(cfg);
        EXPECT_EQ(dual_fifo_runtime_slot().load(), c.word);
        // Unpacking returns the clamped values, not the ones that were set, so a clamped field
        // cannot be recovered once stored.
        const dual_fifo_runtime_config back = dual_fifo_current();
        EXPECT_EQ(back.enabled_, c.u_enabled);
        EXPECT_EQ(back.ratio_, c.u_ratio);
        EXPECT_EQ(back.light_budget_ms_, c.u_light);
        EXPECT_EQ(back.heavy_budget_ms_, c.u_heavy);
        EXPECT_EQ(back.count_ratio_warn_, c.u_count);
        EXPECT_EQ(back.heavy_backlog_warn_, c.u_backlog);
        // Learner fields of the result are the defaults.
        EXPECT_EQ(back.learn_enabled_, 0u);
        EXPECT_EQ(back.learn_theta_us_, 5000u);
        EXPECT_EQ(back.learn_epsilon_bp_, 100u);
        EXPECT_EQ(back.learn_window_, 200u);
        EXPECT_EQ(back.learn_hyst_x_, 2u);
        EXPECT_EQ(back.learn_log_interval_ticks_, 100u);
        EXPECT_EQ(back.learn_present_, 0u);
        EXPECT_EQ(back.cmd_present_, 0u);
    }
}

// dual_fifo_apply_startup runs the same build as above, stores the live word and installs the pin
// list. When learner keys are present it also publishes the learner. With ratio 4 and total 50 the
// split is 10 and 40.
TEST(DualFifoConfig, StartupInstallsTheBuildOrTheDefaults) {
    // Earlier tests may have advanced the process-wide learner epoch, so the expectations here are
    // relative to this snapshot.
    const std::uint32_t learn_epoch = ccd::learn_epoch_slot().load();

    dual_fifo_apply_startup(dual_fifo_tree("<enabled>1</enabled><ratio>4</ratio><cmd>Role.move</cmd>"
                                           "<cmd>Bag.list</cmd><learn_enabled>1</learn_enabled>"),
                            50);
    // An empty s_dual_fifo_startup_reject marks an accepted build. Each start sets it, so the
    // third start below can fill it with the rejection text.
    EXPECT_TRUE(s_dual_fifo_startup_reject.empty());
    dual_fifo_runtime_config live = dual_fifo_current();
    EXPECT_EQ(live.enabled_, 1u);
    EXPECT_EQ(live.light_budget_ms_, 10u);
    EXPECT_EQ(live.heavy_budget_ms_, 40u);
    EXPECT_EQ(ccd::pins().pins_, (std::vector<std::string>{"Role.move", "Bag.list"}));
    // published_pin_count reports the size of the installed list, which matches the two cmd
    // elements.
    EXPECT_EQ(ccd::published_pin_count(), 2u);
    // Learning keys in the file: the learner is published at start as by a reload.
    EXPECT_EQ(ccd::learn_epoch_slot().load(), learn_epoch + 1);
    // The gate slot follows the learner's enabled flag, so learn_enabled 1 opens it.
    EXPECT_EQ(ccd::learn_gate_slot().load(), 1u);
    EXPECT_EQ(ccd::learn_packed::unpack(ccd::learn_param_slot().load()).enabled_, 1u);

    // No learning key: the learner's publication is left as it was.
    const std::uint64_t learn_word = ccd::learn_param_slot().load();
    dual_fifo_apply_startup(dual_fifo_tree("<enabled>1</enabled><ratio>4</ratio>"), 50);
    EXPECT_EQ(ccd::learn_param_slot().load(), learn_word);
    EXPECT_EQ(ccd::learn_epoch_slot().load(), learn_epoch + 1);

    // A rejected start still installs state: the live word falls back to its defaults and the pin
    // list is replaced by an empty one, so the cmd given here never becomes a pin.
    dual_fifo_apply_startup(dual_fifo_tree("<enabled>1</enabled><ratio>4</ratio><heavy_budget_ms>5</heavy_budget_ms>"
                                           "<cmd>Role.move</cmd>"),
                            50);
    EXPECT_EQ(s_dual_fifo_startup_reject, kBothWithRatioText);
    EXPECT_EQ(dual_fifo_runtime_slot().load(), 10ull << 1);  // off, ratio 10, the rest 0
    EXPECT_TRUE(ccd::pins().pins_.empty());
    EXPECT_TRUE(ccd::pins().installed_);
    EXPECT_EQ(ccd::published_pin_count(), 0u);
}

// dual_fifo_apply_reload always stores the live word, but it installs pins only when
// cfg.cmd_present_ is set or the pin state is marked dirty. Each installation adds one retired
// table, so the retired count measures how many installations happened.
TEST(DualFifoConfig, ReloadInstallsPinsOnlyWhenGivenOrMarkedChanged) {
    // Start-up leaves the pin state marked changed.
    dual_fifo_apply_startup(dual_fifo_tree("<cmd>a</cmd><cmd>b</cmd>"), 0);
    ASSERT_TRUE(ccd::pins().dirty_);
    // Counting retired tables from this snapshot keeps the checks valid whatever earlier tests
    // installed.
    const std::size_t retired0 = ccd::retired().tables_.size();

    dual_fifo_runtime_config cfg;
    cfg.enabled_ = 1;
    cfg.light_budget_ms_ = 3;
    // No cmd elements, mark set: the start-up list is installed once more, mark cleared.
    dual_fifo_apply_reload(cfg, {});
    // Exactly one more retired table means the dirty start-up list was installed once.
    EXPECT_EQ(ccd::retired().tables_.size(), retired0 + 1);
    EXPECT_FALSE(ccd::pins().dirty_);
    EXPECT_EQ(ccd::pins().pins_, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(dual_fifo_current().light_budget_ms_, 3u);

    // No cmd elements, mark clear: nothing installed, the live word still stored.
    cfg.light_budget_ms_ = 4;
    // The retired count stays at retired0 + 1 while light_budget_ms_ moves to 4, so the live word
    // is stored whether or not pins are installed.
    dual_fifo_apply_reload(cfg, {});
    EXPECT_EQ(ccd::retired().tables_.size(), retired0 + 1);
    EXPECT_EQ(dual_fifo_current().light_budget_ms_, 4u);

    // cmd elements given: installed (even an empty list), mark cleared.
    cfg.cmd_present_ = 1;
    // With cmd_present_ set, the given list replaces the pins even though the state was no longer
    // dirty.
    dual_fifo_apply_reload(cfg, {"c"});
    EXPECT_EQ(ccd::retired().tables_.size(), retired0 + 2);
    EXPECT_FALSE(ccd::pins().dirty_);
    EXPECT_EQ(ccd::pins().pins_, (std::vector<std::string>{"c"}));
    // This empty install brings published_pin_count to 0 and adds a third retired table.
    dual_fifo_apply_reload(cfg, {});
    EXPECT_EQ(ccd::retired().tables_.size(), retired0 + 3);
    EXPECT_EQ(ccd::published_pin_count(), 0u);
    EXPECT_FALSE(ccd::pins().dirty_);
}

// learn_publish writes the learner word and gate and returns the publication. The epoch advances
// when enabled, theta, epsilon, window or hyst changes; a change to the log interval alone only
// rewrites the word.
TEST(DualFifoConfig, LearnerPublicationAdvancesTheEpochOnlyOnRealChanges) {
    dual_fifo_runtime_config cfg;
    cfg.learn_present_ = 1;
    cfg.learn_enabled_ = 1;
    cfg.learn_theta_us_ = 7000;
    cfg.learn_epsilon_bp_ = 50;
    cfg.learn_window_ = 64;
    cfg.learn_hyst_x_ = 4;
    cfg.learn_log_interval_ticks_ = 10;

    // Publishing something that differs from whatever was published before; the first
    // publication of the process makes the epoch 1.
    const std::uint32_t before = ccd::learn_epoch_slot().load();
    const learn_publication first = learn_publish(cfg);
    EXPECT_EQ(first.epoch_, before + 1);
    EXPECT_EQ(first.enabled_, 1u);
    EXPECT_EQ(first.theta_us_, 7000u);
    EXPECT_EQ(first.epsilon_bp_, 50u);
    EXPECT_EQ(first.window_, 64u);
    EXPECT_EQ(ccd::learn_epoch_slot().load(), first.epoch_);
    EXPECT_EQ(ccd::learn_gate_slot().load(), 1u);
    ccd::learn_packed word = ccd::learn_packed::unpack(ccd::learn_param_slot().load());
    EXPECT_EQ(word.enabled_, 1u);
    EXPECT_EQ(word.theta_us_, 7000u);
    EXPECT_EQ(word.epsilon_bp_, 50u);
    // The window is published as ring_size_, and hyst_x 4 as hyst_idx_ 1; further down, hyst_x 2
    // appears as 0.
    EXPECT_EQ(word.ring_size_, 64u);
    EXPECT_EQ(word.hyst_idx_, 1u);
    EXPECT_EQ(word.log_interval_ticks_, 10u);

    // Only the log interval changes: new word, same epoch.
    cfg.learn_log_interval_ticks_ = 20;
    // The returned epoch is the one in force, which here is unchanged.
    EXPECT_EQ(learn_publish(cfg).epoch_, first.epoch_);
    EXPECT_EQ(ccd::learn_packed::unpack(ccd::learn_param_slot().load()).log_interval_ticks_, 20u);
    EXPECT_EQ(ccd::learn_epoch_slot().load(), first.epoch_);

    // Each entry changes one epoch-relevant field on the same cfg, so the changes accumulate. The
    // final state is learner off, theta 8000, epsilon 51, window 65 and hyst 2.
    struct change {
        void (*apply)(dual_fifo_runtime_config&);
    };
    const change changes[] = {
        {[](dual_fifo_runtime_config& c) { c.learn_enabled_ = 0; }},
        {[](dual_fifo_runtime_config& c) { c.learn_theta_us_ = 8000; }},
        {[](dual_fifo_runtime_config& c) { c.learn_epsilon_bp_ = 51; }},
        {[](dual_fifo_runtime_config& c) { c.learn_window_ = 65; }},
        {[](dual_fifo_runtime_config& c) { c.learn_hyst_x_ = 2; }},
    };
    std::uint32_t epoch = first.epoch_;
    for (const auto& ch : changes) {
        ch.apply(cfg);
        // The first publish after a change advances the epoch by exactly one; publishing the
        // identical settings a second time must not advance it.
        EXPECT_EQ(learn_publish(cfg).epoch_, ++epoch);
        EXPECT_EQ(learn_publish(cfg).epoch_, epoch);  // same settings again
    }
    // After the loop learn_enabled_ is 0, so the gate is closed while the word still carries the
    // last window and hyst.
    EXPECT_EQ(ccd::learn_gate_slot().load(), 0u);
    word = ccd::learn_packed::unpack(ccd::learn_param_slot().load());
    EXPECT_EQ(word.enabled_, 0u);
    EXPECT_EQ(word.hyst_idx_, 0u);
    EXPECT_EQ(word.ring_size_, 65u);
}
