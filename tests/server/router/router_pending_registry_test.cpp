// The pending-bind registry in-process: tickets, the cap, targets, removal paths, counters, the
// time-out (on timers of a clock the test moves) and use from many threads at once.
#include "server/router/router_pending_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

#include "server/channel/channel.h"

using namespace vorn;
using entry = router_pending_registry::entry;
using channel_ptr = router_pending_registry::channel_ptr;

namespace {

// A client channel as the login makes it; `port` tells channels apart.
channel_ptr client(const std::string& role_id, uint16_t port = 5000) {
    return std::make_shared<channel>(1, CLIENT_TYPE, role_id, "10.0.0.9", port, false);
}

std::string ticket_of(std::size_t i) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016zx", i);
    return text;
}

TEST(BindTicket, SixteenLowerCaseHexDigitsUnique) {
    std::set<std::string> seen;
    bool leading_zero = false;
    for (int i = 0; i < 20000; ++i) {
        const std::string t = make_bind_ticket();
        ASSERT_EQ(t.size(), 16u) << t;
        ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        leading_zero = leading_zero || t[0] == '0';
        EXPECT_TRUE(seen.insert(t).second) << t;
    }
    EXPECT_TRUE(leading_zero);  // about one in sixteen: the padding is kept
}

TEST(BindTicket, UniqueAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kEach; ++i) drawn[t].push_back(make_bind_ticket());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& list : drawn) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
}

TEST(PendingRegistry, AddTakeAndReplace) {
    router_pending_registry reg;
    const channel_ptr a = client("r1");
    boost::asio::io_context io;
    const auto timer = std::make_shared<boost::asio::steady_timer>(io);
    EXPECT_FALSE(reg.add("t1", "r1", a, nullptr).evicted);
    EXPECT_EQ(reg.size(), 1u);
    uint32_t winner = 0;
    EXPECT_TRUE(reg.set_target("t1", 5, winner));

    // The same ticket again: replaced whole, a new insertion number, target back to 0.
    const channel_ptr b = client("r2");
    EXPECT_FALSE(reg.add("t1", "r2", b, nullptr).evicted);
    EXPECT_EQ(reg.size(), 1u);
    uint32_t target = 99;
    EXPECT_TRUE(reg.target_of("t1", target));
    EXPECT_EQ(target, 0u);

    entry out;
    EXPECT_FALSE(reg.take("t1", "r1", out));  // the old role id no longer matches
    EXPECT_EQ(reg.n_role_mismatch(), 1u);
    EXPECT_TRUE(reg.alive("t1"));
    EXPECT_TRUE(reg.take("t1", "r2", out));
    EXPECT_EQ(out.role_id, "r2");
    EXPECT_EQ(out.ch, b);
    EXPECT_EQ(out.seq, 2u);
    EXPECT_EQ(out.target_component_id, 0u);
    EXPECT_EQ(reg.n_added(), 2u);
    EXPECT_EQ(reg.n_taken(), 1u);
    EXPECT_EQ(reg.n_evicted(), 0u);

    // Nothing pending: every reader answers at once, take counts an ignored result.
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_FALSE(reg.alive("t1"));
    target = 7;
    EXPECT_FALSE(reg.target_of("t1", target));
    EXPECT_EQ(target, 0u);
    EXPECT_FALSE(reg.set_target("t1", 3, winner));
    EXPECT_FALSE(reg.erase_key(b->get_channel_key()));
    EXPECT_FALSE(reg.take_raw("t1", out));
    EXPECT_FALSE(reg.take("t1", "r2", out));
    EXPECT_EQ(reg.n_ignored(), 1u);

    // An absent ticket while others are pending is ignored too.
    reg.add("t2", "r3", client("r3"), timer);
    EXPECT_FALSE(reg.take("t9", "r3", out));
    EXPECT_EQ(reg.n_ignored(), 2u);
    EXPECT_TRUE(reg.take("t2", "r3", out));
    EXPECT_EQ(out.seq, 3u);
    EXPECT_EQ(out.timer, timer);
}

TEST(PendingRegistry, FirstTargetWins) {
    router_pending_registry reg;
    reg.add("t", "r", client("r"), nullptr);
    uint32_t winner = 1;
    EXPECT_FALSE(reg.set_target("t", 0, winner));
    EXPECT_EQ(winner, 0u);
    EXPECT_TRUE(reg.set_target("t", 5, winner));
    EXPECT_EQ(winner, 5u);
    EXPECT_TRUE(reg.set_target("t", 9, winner));
    EXPECT_EQ(winner, 5u);
    uint32_t target = 0;
    EXPECT_TRUE(reg.target_of("t", target));
    EXPECT_EQ(target, 5u);
    EXPECT_FALSE(reg.set_target("other", 9, winner));
    EXPECT_EQ(winner, 0u);
}

TEST(PendingRegistry, RoleMismatchLeavesTheEntryForTakeRaw) {
    router_pending_registry reg;
    const channel_ptr ch = client("r");
    reg.add("t", "r", ch, nullptr);
    entry out;
    EXPECT_FALSE(reg.take("t", "intruder", out));
    EXPECT_EQ(out.ch, nullptr);
    EXPECT_EQ(reg.n_role_mismatch(), 1u);
    EXPECT_EQ(reg.size(), 1u);
    EXPECT_TRUE(reg.take_raw("t", out));
    EXPECT_EQ(out.ch, ch);
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_EQ(reg.n_taken(), 0u);
    EXPECT_EQ(reg.n_ignored(), 0u);
}

TEST(PendingRegistry, EraseKeyRemovesTheFirstMatchInTicketOrder) {
    router_pending_registry reg;
    // Two logins on one connection with the same role id share the channel key.
    const channel_ptr first = client("r");
    const channel_ptr second = client("r");
    ASSERT_EQ(first->get_channel_key(), second->get_channel_key());
    reg.add("bbbb", "r", second, nullptr);
    reg.add("aaaa", "r", first, nullptr);
    reg.add("0000", "x", nullptr, nullptr);  // without a channel: skipped
    reg.add("cccc", "q", client("q"), nullptr);

    EXPECT_TRUE(reg.erase_key(first->get_channel_key()));
    EXPECT_FALSE(reg.alive("aaaa"));
    EXPECT_TRUE(reg.alive("bbbb"));
    EXPECT_TRUE(reg.erase_key(first->get_channel_key()));
    EXPECT_FALSE(reg.alive("bbbb"));
    EXPECT_FALSE(reg.erase_key(first->get_channel_key()));
    EXPECT_FALSE(reg.erase_key(""));
    EXPECT_EQ(reg.size(), 2u);

    entry out;
    EXPECT_TRUE(reg.take_raw("0000", out));
    EXPECT_TRUE(reg.erase_key(client("q")->get_channel_key()));
    EXPECT_EQ(reg.size(), 0u);  // the last removal leaves the registry idle
    EXPECT_FALSE(reg.alive("cccc"));
}

TEST(PendingRegistry, CapEvictsTheOldest) {
    router_pending_registry reg;
    const std::size_t cap = router_pending_registry::kMaxEntries;
    std::vector<channel_ptr> channels;
    for (std::size_t i = 0; i < cap; ++i) {
        channels.push_back(client("r" + std::to_string(i), static_cast<uint16_t>(i)));
        // Tickets in reverse order of insertion: the oldest is last in ticket order.
        ASSERT_FALSE(reg.add(ticket_of(cap - i), "r" + std::to_string(i), channels.back(), nullptr).evicted);
    }
    ASSERT_EQ(reg.size(), cap);

    // Replacing a held ticket at the cap evicts nothing, and makes that entry the newest.
    EXPECT_FALSE(reg.add(ticket_of(cap), "r0", channels[0], nullptr).evicted);
    EXPECT_EQ(reg.n_evicted(), 0u);

    // A new ticket pushes out the oldest: now the second one added.
    auto result = reg.add("new-1", "n1", client("n1"), nullptr);
    EXPECT_EQ(result.evicted, channels[1]);
    EXPECT_EQ(reg.size(), cap);
    EXPECT_FALSE(reg.alive(ticket_of(cap - 1)));
    result = reg.add("new-2", "n2", client("n2"), nullptr);
    EXPECT_EQ(result.evicted, channels[2]);
    EXPECT_EQ(reg.n_evicted(), 2u);
    EXPECT_EQ(reg.n_added(), cap + 3);
    EXPECT_TRUE(reg.alive(ticket_of(cap)));
    EXPECT_TRUE(reg.alive("new-1"));

    // Evicted channels are closed by the caller; the registry no longer holds them.
    EXPECT_EQ(channels[1].use_count(), 1);
}

TEST(PendingRegistry, Counters) {
    router_pending_registry reg;
    reg.note_timeout();
    reg.note_rejected();
    reg.note_rejected();
    reg.note_no_cell();
    reg.note_deliver_fail();
    reg.note_target_missing();
    reg.note_target_lost();
    reg.note_bind_mismatch();
    reg.note_route_reuse();
    reg.note_105();
    reg.note_105();
    reg.note_105();
    for (const int32_t reason : {0, 1, 1, 2, 3, 3, 3, -1, 77}) reg.note_login_fail(reason);
    EXPECT_EQ(reg.n_timeout(), 1u);
    EXPECT_EQ(reg.n_rejected(), 2u);
    EXPECT_EQ(reg.n_no_cell(), 1u);
    EXPECT_EQ(reg.n_deliver_fail(), 1u);
    EXPECT_EQ(reg.n_target_missing(), 1u);
    EXPECT_EQ(reg.n_target_lost(), 1u);
    EXPECT_EQ(reg.n_bind_mismatch(), 1u);
    EXPECT_EQ(reg.n_route_reuse(), 1u);
    EXPECT_EQ(reg.n_105(), 3u);
    EXPECT_EQ(reg.n_login_fail(0), 1u);
    EXPECT_EQ(reg.n_login_fail(1), 2u);
    EXPECT_EQ(reg.n_login_fail(2), 1u);
    EXPECT_EQ(reg.n_login_fail(3), 5u);
    EXPECT_EQ(reg.n_login_fail(-5), 5u);
    EXPECT_EQ(&pending_registry(), &pending_registry());
}

// ---- time-out ----

// A clock the test moves by hand, and timers on it that look at it every millisecond.
struct manual_clock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<manual_clock>;
    static constexpr bool is_steady = true;

    static time_point now() { return time_point(duration(ticks.load())); }
    static void advance(duration d) { ticks += d.count(); }
    static std::atomic<rep> ticks;
};
std::atomic<manual_clock::rep> manual_clock::ticks{0};

struct manual_wait_traits {
    static manual_clock::duration to_wait_duration(const manual_clock::duration&) {
        return std::chrono::milliseconds(1);
    }
    static manual_clock::duration to_wait_duration(const manual_clock::time_point&) {
        return std::chrono::milliseconds(1);
    }
};

using manual_timer = boost::asio::basic_waitable_timer<manual_clock, manual_wait_traits>;

class PendingTimeout : public ::testing::Test {
protected:
    // Runs the timer's handlers that are due now, for a little while.
    void turn() {
        io_.restart();
        io_.run_for(std::chrono::milliseconds(20));
    }
    // Runs handlers until `done` holds; false after 10 s.
    template <class Done>
    bool turn_until(Done done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            turn();
        }
        return true;
    }

    boost::asio::io_context io_;
    std::shared_ptr<manual_timer> timer_ = std::make_shared<manual_timer>(io_);
    router_pending_registry reg_;
    std::vector<entry> timed_out_;
    std::function<void(entry&)> on_timeout_ = [this](entry& e) { timed_out_.push_back(e); };
};

TEST_F(PendingTimeout, FiresAfterFifteenSecondsAndTakesTheEntry) {
    const channel_ptr ch = client("r");
    reg_.add("t", "r", ch, nullptr);
    reg_.start_timeout(timer_, "t", on_timeout_);

    manual_clock::advance(router_pending_registry::kTimeout - std::chrono::milliseconds(1));
    turn();
    EXPECT_TRUE(timed_out_.empty());
    EXPECT_TRUE(reg_.alive("t"));

    manual_clock::advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(turn_until([this] { return !timed_out_.empty(); }));
    ASSERT_EQ(timed_out_.size(), 1u);
    EXPECT_EQ(timed_out_[0].ch, ch);
    EXPECT_EQ(timed_out_[0].role_id, "r");
    EXPECT_FALSE(reg_.alive("t"));
    EXPECT_EQ(reg_.n_timeout(), 1u);
}

TEST_F(PendingTimeout, NothingWhenTheLoginLeftFirst) {
    reg_.add("t", "r", client("r"), nullptr);
    reg_.start_timeout(timer_, "t", on_timeout_);
    entry out;
    ASSERT_TRUE(reg_.take("t", "r", out));  // confirmed before the time-out
    manual_clock::advance(router_pending_registry::kTimeout);
    io_.restart();
    io_.run();  // the wait completes, and nothing else is left to run
    EXPECT_TRUE(timed_out_.empty());
    EXPECT_EQ(reg_.n_timeout(), 0u);
}

TEST_F(PendingTimeout, NothingWhenCancelled) {
    reg_.add("t", "r", client("r"), nullptr);
    reg_.start_timeout(timer_, "t", on_timeout_);
    timer_->cancel();
    manual_clock::advance(router_pending_registry::kTimeout);
    io_.restart();
    io_.run();
    EXPECT_TRUE(timed_out_.empty());
    EXPECT_TRUE(reg_.alive("t"));
    EXPECT_EQ(reg_.n_timeout(), 0u);
}

TEST(PendingTimeoutCancel, FromAnotherThreadOnTheTimersExecutor) {
    boost::asio::io_context io;
    router_pending_registry reg;
    entry pending;
    pending.timer = std::make_shared<boost::asio::steady_timer>(io);
    reg.add("t", "r", client("r"), pending.timer);
    std::atomic<bool> fired{false};
    reg.start_timeout(pending.timer, "t", [&fired](entry&) { fired = true; });

    const auto start = std::chrono::steady_clock::now();
    std::thread runner([&io] { io.run(); });  // returns once the wait has completed
    router_pending_registry::cancel_timeout(pending);
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, router_pending_registry::kTimeout);
    EXPECT_FALSE(fired);
    EXPECT_TRUE(reg.alive("t"));
    router_pending_registry::cancel_timeout(entry{});  // no timer: nothing
}

// ---- many threads ----

TEST(PendingRegistryThreads, LoginsBindsClosesAndTimeOutsAtOnce) {
    router_pending_registry reg;
    constexpr int kThreads = 8;
    constexpr int kLogins = 3000;  // per thread; more than the cap in all
    std::atomic<uint64_t> taken{0}, raw{0}, erased{0}, evicted{0}, targets_ok{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLogins; ++i) {
                const std::string role = "r" + std::to_string(t) + "-" + std::to_string(i);
                const std::string ticket = make_bind_ticket();
                const channel_ptr ch = client(role, static_cast<uint16_t>(t * kLogins + i));
                if (reg.add(ticket, role, ch, nullptr).evicted) ++evicted;
                uint32_t winner = 0;
                if (reg.set_target(ticket, static_cast<uint32_t>(t + 1), winner) && winner == uint32_t(t + 1)) {
                    ++targets_ok;
                }
                entry out;
                switch (i % 4) {
                    case 0: taken += reg.take(ticket, role, out); break;
                    case 1: raw += reg.take_raw(ticket, out); break;
                    case 2: erased += reg.erase_key(ch->get_channel_key()); break;
                    default: reg.alive(ticket); break;  // left pending
                }
                reg.size();
            }
        });
    }
    for (auto& th : threads) th.join();

    const uint64_t added = uint64_t{kThreads} * kLogins;
    EXPECT_EQ(reg.n_added(), added);
    EXPECT_EQ(reg.n_evicted(), evicted.load());
    EXPECT_EQ(reg.n_taken(), taken.load());
    EXPECT_LE(reg.size(), router_pending_registry::kMaxEntries);
    // Every login left exactly once, or is still held.
    EXPECT_EQ(taken + raw + erased + evicted + reg.size(), added);
    // A quarter stays pending, more than the cap holds: the oldest of those were pushed out.
    EXPECT_GE(evicted.load(), added / 4 - router_pending_registry::kMaxEntries);
    EXPECT_LE(taken + raw + erased, added - added / 4);
    // A target is refused only to a login pushed out before it was set.
    EXPECT_GE(targets_ok.load(), added - evicted.load());
}

}  // namespace
