// The learner publishes tier tables on this (tick) thread while three threads classify.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "learn_test_support.h"
#include "server/classify/channel_classify.h"
#include "server/classify/learn_registry.h"
#include "support/learn_settings_scope.h"

using namespace learn_test;
using vorn_test::learn_settings_scope;
using vorn_test::learn_values;

namespace {

// Commands per group. Exactly one group is light in any whole table.
constexpr int kGroup = 8;
// Number of learner flips, and therefore of expected publications.
constexpr int kFlips = 60;
// Classifying threads that run alongside the learner.
constexpr int kReaders = 3;

// Light commands of group a and group b found in one table.
struct group_counts {
    int a = 0;
    int b = 0;
};

// Light commands of each group in one table.
group_counts light_in(const ccd::tier_table& t, const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Each lookup adds 1 when the tag maps to light.
    group_counts c;
    for (const std::string& cmd : a) c.a += t.find(ccd::command_tag(cmd.data(), cmd.size())) == ccd::tier_table::tier::light;
    for (const std::string& cmd : b) c.b += t.find(ccd::command_tag(cmd.data(), cmd.size())) == ccd::tier_table::tier::light;
    return c;
}

}  // namespace

TEST(LearnPublishConcurrency, ReadersSeeOnlyWholeTablesWhileTheLearnerFlipsTwoGroups) {
    learn_settings_scope settings;
    learn_values v;
    v.window = 32;
    settings.set(v, 1);
    ccd::tier_table_slot().store(nullptr);
    ccd::learn_registry reg;
    // The first due step records this thread as the tick thread, so the later learn_observe and
    // learn_tick calls here are accepted.
    reg.learn_publish_tick_if_due();  // this thread is the tick thread

    std::vector<std::string> a, b, texts;
    for (int i = 0; i < kGroup; ++i) {
        a.push_back("Group.a" + std::to_string(i));
        b.push_back("Group.b" + std::to_string(i));
    }
    for (const auto* group : {&a, &b})
        for (const std::string& cmd : *group) texts.push_back("{\"Cmd\":\"" + cmd + "\",\"x\":1}");

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> failed_scans{0};
    // Last table pointer each reader loaded; the learner waits on it before flipping again.
    std::atomic<const ccd::tier_table*> seen[kReaders];
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        seen[r].store(nullptr);
        readers.emplace_back([&, r] {
            // Readers start at different texts.
            std::size_t i = static_cast<std::size_t>(r);
            while (!stop.load()) {
                const std::string& text = texts[i++ % texts.size()];
                // Starts as disabled, so a classify call that sets no result status is counted as
                // a failed scan.
                vorn::channel_classify_status status = vorn::channel_classify_status::disabled;
                vorn::classify(text.data(), text.size(), &status, nullptr);
                if (status != vorn::channel_classify_status::ok_light && status != vorn::channel_classify_status::ok_heavy)
                    failed_scans.fetch_add(1);
                // The acquire load sees the whole table as published. A table is torn if neither
                // group is fully light with the other fully heavy.
                const ccd::tier_table* t = ccd::tier_table_slot().load(std::memory_order_acquire);
                if (t != nullptr) {
                    const group_counts c = light_in(*t, a, b);
                    if (!((c.a == kGroup && c.b == 0) || (c.a == 0 && c.b == kGroup))) torn.fetch_add(1);
                }
                seen[r].store(t);
                reads.fetch_add(1);
            }
        });
    }

    // Each flip: the light group turns slow and the heavy one fast; one re-evaluation demotes
    // the first and publishes the graduations of the second with it.
    bool waited_ok = true;
    for (int flip = 0; flip < kFlips && waited_ok; ++flip) {
        const auto& fast = flip % 2 == 0 ? a : b;
        const auto& slow = flip % 2 == 0 ? b : a;
        // 64 rounds give each command two full windows of 32 samples.
        for (int k = 0; k < 64; ++k) {
            for (const std::string& cmd : fast) reg.learn_observe(cmd.data(), cmd.size(), 100);
            for (const std::string& cmd : slow) reg.learn_observe(cmd.data(), cmd.size(), 80000);
        }
        std::size_t changes = 0;
        ccd::learn_verdict rows[ccd::LEARN_LOG_DETAIL_MAX_ROWS];
        reg.learn_tick(rows, ccd::LEARN_LOG_DETAIL_MAX_ROWS, changes);
        // Graduations are decided when samples arrive, so learn_tick reports only the demotions of
        // the previously light group: none on flip 0 and 8 afterwards.
        EXPECT_EQ(changes, flip == 0 ? 0u : static_cast<std::size_t>(kGroup)) << flip;
        // learn_tick publishes its re-evaluation itself, without waiting for the throttle.
        const ccd::tier_table* published = ccd::tier_table_slot().load();
        ASSERT_NE(published, nullptr);
        const group_counts mine = light_in(*published, a, b);
        // Group a is light after even flips and heavy after odd ones.
        EXPECT_EQ(mine.a, flip % 2 == 0 ? kGroup : 0) << flip;
        // Every reader reaches the new table before the next flip (bounded wait).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int r = 0; r < kReaders; ++r) {
            while (seen[r].load() != published && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            waited_ok = waited_ok && seen[r].load() == published;
        }
    }
    stop.store(true);
    for (std::thread& t : readers) t.join();

    EXPECT_TRUE(waited_ok) << "a reader never saw a published table";
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed_scans.load(), 0);
    // Readers made progress beyond one read per flip.
    EXPECT_GT(reads.load(), kFlips);
    // One publication per flip.
    EXPECT_EQ(reg.counters().publish_count_, static_cast<std::uint64_t>(kFlips));
}
