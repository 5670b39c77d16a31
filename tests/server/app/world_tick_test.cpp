#include "server/app/world_tick.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace vorn {
namespace {

using clock_type = world_tick::clock;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kPeriod = 100;

// Drives world_tick::run on a simulated wall clock: sleeping and working advance it.
class simulated_tick {
public:
    clock_type::time_point t = clock_type::time_point(hours(24 * 365 * 50));
    std::vector<int64_t> diffs;
    std::vector<clock_type::time_point> starts;
    // Work done inside update, by pass index (0-based); the default is none.
    std::function<void(size_t pass)> during_update = [](size_t) {};

    void run(size_t passes) {
        std::atomic<bool> stop {false};
        world_tick::run(
            stop, kPeriod, [this] { return t; }, [this](uint32_t ms) { t += milliseconds(ms); },
            [&](int64_t diff) {
                starts.push_back(t);
                diffs.push_back(diff);
                if (diffs.size() == passes) stop = true;
                during_update(diffs.size() - 1);
            });
    }
};

TEST(WorldTick, SteadyPassesBeginOnePeriodApart) {
    // Work inside update is absorbed by a shorter sleep: after the first full period the starts
    // stay 100 ms apart.
    for (int work_ms : {0, 30, 99}) {
        simulated_tick sim;
        sim.during_update = [&](size_t) { sim.t += milliseconds(work_ms); };
        sim.run(6);
        EXPECT_EQ(sim.diffs, (std::vector<int64_t> {0, 100 + work_ms, 100, 100, 100, 100})) << "work " << work_ms;
        for (size_t i = 2; i < sim.starts.size(); ++i) {
            EXPECT_EQ(sim.starts[i] - sim.starts[i - 1], milliseconds(100)) << "work " << work_ms;
        }
    }
}

TEST(WorldTick, OverrunStartsNextPassAtOnceWithoutCatchingUp) {
    simulated_tick sim;
    sim.during_update = [&](size_t pass) {
        if (pass == 2) sim.t += milliseconds(250);
    };
    sim.run(8);
    // The long pass still sleeps the allowance it was given; the pass after it measures 350 ms,
    // resets the allowance to 0 and the next one follows at once. No extra passes follow.
    EXPECT_EQ(sim.diffs, (std::vector<int64_t> {0, 100, 100, 350, 0, 100, 100, 100}));
}

TEST(WorldTick, WallClockBackwardsGivesZeroPassAndOnePeriodSleep) {
    simulated_tick sim;
    sim.during_update = [&](size_t pass) {
        if (pass == 2) sim.t -= hours(1);
    };
    sim.run(6);
    // The pass after the jump sees an earlier time: update(0) and a 100 ms sleep; the next one
    // measures from the new time.
    EXPECT_EQ(sim.diffs, (std::vector<int64_t> {0, 100, 100, 0, 100, 100}));
    EXPECT_EQ(sim.starts[4] - sim.starts[3], milliseconds(100));
}

TEST(WorldTick, WallClockForwardGivesOneLongPassThenNoSleep) {
    simulated_tick sim;
    sim.during_update = [&](size_t pass) {
        if (pass == 1) sim.t += seconds(10);
    };
    sim.run(5);
    EXPECT_EQ(sim.diffs, (std::vector<int64_t> {0, 100, 10100, 0, 100}));
    EXPECT_EQ(sim.starts[3], sim.starts[2]);
}

TEST(WorldTick, AnUpdateThatThrowsIsLoggedAndTheTickGoesOn) {
    simulated_tick sim;
    // Every pass works 30 ms and throws: first something that is not a standard exception.
    sim.during_update = [&](size_t pass) {
        sim.t += milliseconds(30);
        if (pass == 0) throw 42;
        throw std::runtime_error("update failed at pass " + std::to_string(pass));
    };
    vorn_test::log_capture logs;
    sim.run(70);
    // The pacing of passes that returned normally.
    std::vector<int64_t> expected(70, 100);
    expected[0] = 0;
    expected[1] = 130;
    EXPECT_EQ(sim.diffs, expected);
    // One line per pass, at most 60 a minute.
    const auto lines = logs.matching("[TickExc] update threw, the tick goes on -- what:");
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines[0].text, "[TickExc] update threw, the tick goes on -- what:non-std-exception");
    EXPECT_EQ(lines[1].text, "[TickExc] update threw, the tick goes on -- what:update failed at pass 1");
    EXPECT_EQ(lines[59].text, "[TickExc] update threw, the tick goes on -- what:update failed at pass 59");
    EXPECT_EQ(lines[0].level, error);
}

TEST(WorldTick, BeginPassArithmetic) {
    const clock_type::time_point t0 = clock_type::time_point(hours(1000));
    struct step_case {
        const char* what;
        microseconds since_prev;
        int64_t diff;
        uint32_t sleep;
    };
    // One sequence of passes on a single world_tick; each row continues from the previous one.
    const step_case rows[] = {
        {"first pass at the start time", microseconds(0), 0, 100},
        {"on time", milliseconds(100), 100, 100},
        {"whole milliseconds are truncated", microseconds(99999), 99, 101},
        {"allowance plus period equals d: not an overrun", milliseconds(201), 201, 0},
        {"slightly early pass grows the allowance", milliseconds(60), 60, 40},
        {"allowance plus period below d: overrun", milliseconds(141), 141, 0},
        {"after an overrun a fresh period", microseconds(500), 0, 100},
    };
    world_tick tick(t0, kPeriod);
    clock_type::time_point now = t0;
    for (const auto& row : rows) {
        now += row.since_prev;
        const world_tick::pass p = tick.begin_pass(now);
        EXPECT_EQ(p.diff_ms, row.diff) << row.what;
        EXPECT_EQ(p.sleep_ms, row.sleep) << row.what;
        EXPECT_EQ(tick.allowance(), row.sleep) << row.what;
    }
    // A time earlier than the previous pass: 0 ms and one period, whatever the allowance was.
    const world_tick::pass back = tick.begin_pass(now - microseconds(1));
    EXPECT_EQ(back.diff_ms, 0);
    EXPECT_EQ(back.sleep_ms, 100u);
}

TEST(WorldTick, StopIsSeenAtTheTopOfAPass) {
    simulated_tick sim;
    sim.run(3);
    EXPECT_EQ(sim.diffs.size(), 3u);

    std::atomic<bool> stop {true};
    int updates = 0;
    world_tick::run(
        stop, kPeriod, [] { return clock_type::now(); }, [](uint32_t) {}, [&](int64_t) { ++updates; });
    EXPECT_EQ(updates, 0);
}

TEST(WorldTick, RealClockRunsAboutEveryPeriod) {
    std::atomic<bool> stop {false};
    std::vector<int64_t> diffs;
    const auto begin = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(650));
        stop = true;
    });
    world_tick::run(
        stop, kPeriod, [] { return clock_type::now(); },
        [](uint32_t ms) { std::this_thread::sleep_for(milliseconds(ms)); },
        [&](int64_t diff) { diffs.push_back(diff); });
    stopper.join();
    const auto elapsed =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin).count();

    // Passes never come faster than the period (no catching up); a loaded machine can only make
    // them rarer. A short pass leaves a long allowance, so two short passes never follow each
    // other.
    ASSERT_GE(diffs.size(), 2u);
    EXPECT_LE(static_cast<int64_t>(diffs.size()), elapsed / 100 + 2);
    for (size_t i = 2; i < diffs.size(); ++i) {
        EXPECT_FALSE(diffs[i] < 50 && diffs[i - 1] < 50) << "passes " << i - 1 << " and " << i;
    }
}

}  // namespace
}  // namespace vorn
