// The ready lists of the channel manager: which channels the tick looks at, and that no
// packet is lost, handed out twice or drained from a channel that left the table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/channel/channel_ready_list.h"

using namespace vorn;
using channel_test::drainable;
using channel_test::eventually;
using channel_test::live_settings;
using channel_test::recorder;
using channel_test::tagged;
using strings = std::vector<std::string>;

namespace {

class ChannelReadyList : public ::testing::Test {
protected:
    void SetUp() override { settings.dual_off().quota(4).budget_ms(0).observe(0).process(MASTERAPP_TYPE, 1); }

    std::shared_ptr<channel> add(COMPONENT_TYPE type, const std::string& id) {
        auto ch = drainable(type, id);
        mgr.register_channel(ch);
        return ch;
    }

    live_settings settings;
    recorder handled;
    channel_mgr mgr;
};

}  // namespace

// A channel is listed while it has something for the tick and only then: idle channels cost
// the tick nothing, a channel with traffic keeps its listing across ticks.
TEST_F(ChannelReadyList, AChannelIsListedWhileItHasWorkAndUnlistedOnceIdle) {
    auto idle = add(CLIENT_TYPE, "idle");
    auto busy = add(CELLAPP_TYPE, "busy");
    EXPECT_EQ(idle->ready_ticket(), 0u);
    EXPECT_EQ(busy->ready_ticket(), 0u);

    for (int i = 0; i < 6; ++i) busy->queue_packet(tagged("p" + std::to_string(i)));
    const std::uint64_t ticket = busy->ready_ticket();
    EXPECT_NE(ticket, 0u);
    busy->queue_packet(tagged("p6"));
    EXPECT_EQ(busy->ready_ticket(), ticket);  // listed once

    mgr.update();  // 4 of 7
    EXPECT_EQ(handled.tags(), (strings{"p0", "p1", "p2", "p3"}));
    EXPECT_EQ(busy->ready_ticket(), ticket);
    mgr.update();  // the other 3: empty, still listed until a tick finds it idle
    EXPECT_EQ(handled.tags(), (strings{"p4", "p5", "p6"}));
    mgr.update();
    EXPECT_EQ(busy->ready_ticket(), 0u);
    EXPECT_EQ(idle->ready_ticket(), 0u);

    busy->queue_packet(tagged("again"));
    EXPECT_NE(busy->ready_ticket(), 0u);
    EXPECT_NE(busy->ready_ticket(), ticket);
    mgr.update();
    EXPECT_EQ(handled.tags(), (strings{"again"}));
}

// Packets queued while the channel could not be drained are drained once it can (its state
// change lists it again), and a close with nothing queued is still reaped at the next tick.
TEST_F(ChannelReadyList, AStateChangeListsTheChannelAgain) {
    auto ch = add(CELLAPP_TYPE, "1");
    ch->set_state(channel::Nascent);
    ch->queue_packet(tagged("waits"));
    mgr.update();
    EXPECT_TRUE(handled.take().empty());
    EXPECT_EQ(ch->ready_ticket(), 0u);  // nothing the tick may do with it

    ch->set_state(channel::ConnectOk);
    EXPECT_NE(ch->ready_ticket(), 0u);
    mgr.update();
    EXPECT_EQ(handled.tags(), (strings{"waits"}));

    mgr.update();
    EXPECT_EQ(ch->ready_ticket(), 0u);
    ch->set_state(channel::Closed);
    std::weak_ptr<channel> gone = ch;
    const std::string key = ch->get_channel_key();
    ch.reset();
    mgr.update();
    EXPECT_FALSE(mgr.find_channel(key));
    EXPECT_TRUE(gone.expired());
}

// A channel that left the table is never drained and is let go with its packets: removed,
// replaced under its key, or taken by another table.
TEST_F(ChannelReadyList, AChannelThatLeftTheTableIsNotDrained) {
    struct leave_case {
        const char* name;
        void (*leave)(channel_mgr& mgr, channel_mgr& other, const std::shared_ptr<channel>& ch);
    };
    const leave_case cases[] = {
        {"removed", [](channel_mgr& mgr, channel_mgr&, const std::shared_ptr<channel>& ch) {
             mgr.remove_channel(ch->get_channel_key());
         }},
        {"replaced", [](channel_mgr& mgr, channel_mgr&, const std::shared_ptr<channel>& ch) {
             mgr.register_channel(drainable(ch->get_component_type(), ch->get_id()));
         }},
        {"registered elsewhere", [](channel_mgr&, channel_mgr& other, const std::shared_ptr<channel>& ch) {
             other.register_channel(ch);
         }},
    };
    for (const leave_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool collected : {false, true}) {
            channel_mgr other;
            auto ch = add(CLIENT_TYPE, "leaves");
            ch->queue_packet(tagged("a"));
            if (collected) {  // listed in an earlier tick already
                settings.quota(0);
                mgr.update();
                settings.quota(4);
            }
            c.leave(mgr, other, ch);
            std::weak_ptr<channel> weak = ch;
            const bool elsewhere = other.find_channel(ch->get_channel_key()) == ch;
            ch.reset();
            mgr.update();
            EXPECT_TRUE(handled.take().empty());
            EXPECT_EQ(weak.expired(), !elsewhere);
            if (elsewhere) {
                other.update();
                EXPECT_EQ(handled.tags(), (strings{"a"}));
            }
            mgr.stop();
            other.stop();
            EXPECT_TRUE(weak.expired());
        }
    }
}

// Without ticks (the router's table) a channel that was listed and then removed is let go at
// once: the lists never hold channels that are gone.
TEST_F(ChannelReadyList, ARemovedChannelIsLetGoWithoutATick) {
    auto ch = add(CLIENT_TYPE, "1");
    ch->set_state(channel::Closed);
    EXPECT_NE(ch->ready_ticket(), 0u);
    std::weak_ptr<channel> weak = ch;
    mgr.remove_channel(ch->get_channel_key());
    EXPECT_EQ(ch->ready_ticket(), 0u);
    ch.reset();
    EXPECT_TRUE(weak.expired());
}

// Work threads queue while the tick drains: every packet is handed out once, in order on its
// channel, and never more than the quota from one channel in one tick.
TEST_F(ChannelReadyList, ConcurrentQueueingLosesNothing) {
    constexpr int kChannels = 8;
    constexpr int kPerChannel = 3000;
    constexpr std::uint32_t kQuota = 3;
    settings.quota(kQuota);
    struct record {
        std::mutex mutex;
        std::vector<int> next = std::vector<int>(kChannels, 0);
        std::vector<std::uint32_t> in_tick = std::vector<std::uint32_t>(kChannels, 0);
        std::atomic<int> handed{0};
        std::atomic<int> faults{0};
    };
    static record* rec = nullptr;
    record r;
    rec = &r;
    channel::set_message_handler([](channel& ch, message_packet& packet) {
        const std::string text(reinterpret_cast<const char*>(packet.data()) + 1, packet.length() - 1);
        const int c = std::stoi(text.substr(0, text.find(':')));
        const int n = std::stoi(text.substr(text.find(':') + 1));
        (void)ch;
        std::lock_guard<std::mutex> lock(rec->mutex);
        if (n != rec->next[c] || ++rec->in_tick[c] > kQuota) rec->faults++;
        rec->next[c] = n + 1;
        rec->handed++;
    });

    std::vector<std::shared_ptr<channel>> all;
    for (int c = 0; c < kChannels; ++c) all.push_back(add(c % 2 ? CELLAPP_TYPE : CLIENT_TYPE, std::to_string(c)));
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
        producers.emplace_back([&, t] {
            for (int n = 0; n < kPerChannel; ++n) {
                for (int c = t; c < kChannels; c += 2) all[c]->queue_packet(tagged(std::to_string(c) + ":" + std::to_string(n)));
                if (n % 64 == 0) std::this_thread::yield();
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (r.handed < kChannels * kPerChannel && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            for (auto& n : r.in_tick) n = 0;
        }
        mgr.update();
    }
    for (auto& p : producers) p.join();
    EXPECT_EQ(r.handed.load(), kChannels * kPerChannel);
    EXPECT_EQ(r.faults.load(), 0);
    for (auto& ch : all) EXPECT_FALSE(ch->need_update());
    mgr.update();
    mgr.update();
    for (auto& ch : all) EXPECT_EQ(ch->ready_ticket(), 0u);
    mgr.stop();
    rec = nullptr;
}
