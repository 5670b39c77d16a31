#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "channel_test_support.h"
#include "server/channel/channel.h"
#include "server/channel/packet_ring.h"

using namespace vorn;
using channel_test::bound_settings;
using channel_test::drainable;
using channel_test::live_settings;
using channel_test::recorder;
using channel_test::tagged;

namespace {

// A packet that knows its number, counts its deletions and can claim any length.
class numbered_packet : public message_packet {
public:
    numbered_packet(int number, std::size_t claimed_length, int& deleted)
        : message_packet(1, reinterpret_cast<const std::uint8_t*>("x")),
          number_(number),
          claimed_(claimed_length),
          deleted_(deleted) {}
    ~numbered_packet() override { ++deleted_; }
    std::size_t length() const override { return claimed_; }
    int number() const { return number_; }

private:
    int number_;
    std::size_t claimed_;
    int& deleted_;
};

int number_of(const message_packet* p) { return static_cast<const numbered_packet*>(p)->number(); }

}  // namespace

// Random runs of pushes and takes against a plain deque: every packet comes out once, in order,
// with its bytes, across wrap-arounds inside, growth to the heap and the return inside.
TEST(PacketRing, MatchesAPlainQueueThroughWrapAroundAndGrowth) {
    int deleted = 0;
    std::vector<message_packet*> taken_all;
    {
        packet_ring ring;
        std::deque<int> model;
        std::mt19937 random(11);
        int next = 0;
        bool grew = false, came_back = false;
        for (int step = 0; step < 4000; ++step) {
            const std::size_t before = ring.capacity();
            const int pushes = static_cast<int>(random() % (step % 200 < 100 ? 4 : 12));
            for (int i = 0; i < pushes; ++i, ++next) {
                EXPECT_EQ(ring.push(new numbered_packet(next, 10 + next % 7, deleted)), 10u + next % 7);
                model.push_back(next);
            }
            grew = grew || ring.capacity() > before;
            message_packet* out[CHANNEL_UPDATE_QUOTA_MAX] = {};
            const std::size_t max = random() % 7;
            std::uint64_t bytes = 5;  // added to
            const std::size_t n = ring.take(out, max, bytes);
            ASSERT_EQ(n, std::min(max, model.size()));
            std::uint64_t expected_bytes = 5;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(number_of(out[i]), model.front());
                expected_bytes += 10 + model.front() % 7;
                model.pop_front();
                taken_all.push_back(out[i]);
            }
            EXPECT_EQ(bytes, expected_bytes);
            ASSERT_EQ(ring.size(), model.size());
            EXPECT_EQ(ring.empty(), model.empty());
            if (ring.empty()) {
                came_back = came_back || before > packet_ring::kInline;
                EXPECT_EQ(ring.capacity(), packet_ring::kInline);
            }
        }
        EXPECT_TRUE(grew);
        EXPECT_TRUE(came_back);
        EXPECT_EQ(deleted, 0);  // taken packets belong to the taker
        EXPECT_GT(ring.size(), 0u);
        const int left = static_cast<int>(ring.size());
        const int handed = static_cast<int>(taken_all.size());
        EXPECT_EQ(left + handed, next);
    }
    // The ring deleted what it still held; the taken ones are the test's.
    const int left = deleted;
    for (message_packet* p : taken_all) delete p;
    EXPECT_EQ(deleted, left + static_cast<int>(taken_all.size()));
}

TEST(PacketRing, GrowsByDoublingKeepsOrderAndFreesWhatIsLeft) {
    struct grow_case {
        std::size_t queued;      // packets held at once
        std::size_t first_take;  // taken out of the first four before the rest is pushed
        std::size_t capacity;
    };
    const grow_case cases[] = {{4, 0, 4}, {4, 3, 4}, {5, 0, 8}, {9, 2, 16}, {10000, 3, 16384}};
    for (const grow_case& c : cases) {
        SCOPED_TRACE(c.queued);
        int deleted = 0;
        int deleted_by_test = 0;
        {
            packet_ring ring;
            int next = 0;
            int expected = 0;
            message_packet* out[CHANNEL_UPDATE_QUOTA_MAX] = {};
            std::uint64_t bytes = 0;
            const auto take_checked = [&](std::size_t max) {
                const std::size_t n = ring.take(out, max, bytes);
                for (std::size_t i = 0; i < n; ++i, ++expected) {
                    EXPECT_EQ(number_of(out[i]), expected);
                    delete out[i];
                    ++deleted_by_test;
                }
            };
            for (; next < 4; ++next) ring.push(new numbered_packet(next, 1, deleted));
            take_checked(c.first_take);
            while (ring.size() < c.queued) ring.push(new numbered_packet(next++, 1, deleted));
            EXPECT_EQ(ring.capacity(), c.capacity);
            while (ring.size() > 2) take_checked(std::min<std::size_t>(3, ring.size() - 2));
            EXPECT_EQ(ring.capacity(), c.capacity);
            EXPECT_EQ(expected, next - 2);
        }
        EXPECT_EQ(deleted - deleted_by_test, 2);  // the two left, by the ring's destruction
    }
}

TEST(PacketRing, ClearDeletesEverythingAndStartsOverInside) {
    for (const int count : {0, 3, 4, 5, 100}) {
        SCOPED_TRACE(count);
        int deleted = 0;
        packet_ring ring;
        for (int i = 0; i < count; ++i) ring.push(new numbered_packet(i, 1, deleted));
        ring.clear();
        EXPECT_EQ(deleted, count);
        EXPECT_TRUE(ring.empty());
        EXPECT_EQ(ring.capacity(), packet_ring::kInline);
        ring.push(new numbered_packet(7, 1, deleted));
        message_packet* out[1] = {};
        std::uint64_t bytes = 0;
        ASSERT_EQ(ring.take(out, 1, bytes), 1u);
        EXPECT_EQ(number_of(out[0]), 7);
        delete out[0];
    }
}

// A packet longer than a slot can count is asked for its length when it is taken.
TEST(PacketRing, CountsPacketsLongerThanASlotSays) {
    int deleted = 0;
    packet_ring ring;
    const std::size_t huge = std::size_t{5} << 30;
    EXPECT_EQ(ring.push(new numbered_packet(0, huge, deleted)), huge);
    ring.push(new numbered_packet(1, 3, deleted));
    message_packet* out[2] = {};
    std::uint64_t bytes = 0;
    ASSERT_EQ(ring.take(out, 2, bytes), 2u);
    EXPECT_EQ(bytes, huge + 3);
    delete out[0];
    delete out[1];
}

// The channel's queues through growth: their lengths and bytes are exact, full at either mark,
// and every packet is drained once, in order.
TEST(PacketRing, ChannelQueuesStayExactAtTheirMarks) {
    live_settings settings;
    settings.dual_off().quota(4).budget_ms(0).observe(0);
    bound_settings bounds;
    recorder handled;
    struct mark_case {
        std::uint64_t high_packets;
        std::uint64_t high_bytes;
        int full_at;  // packets queued when the queues first count as full
    };
    // Each packet is 1 + 3 bytes ("\x07" and a three-digit tag).
    const mark_case cases[] = {{3, 1000, 3}, {4, 1000, 4}, {5, 1000, 5}, {9, 1000, 9}, {1000, 20, 5}, {1000, 36, 9}};
    for (const mark_case& c : cases) {
        SCOPED_TRACE(c.high_packets * 10000 + c.high_bytes);
        bounds.receive(c.high_packets, c.high_bytes);
        auto ch = drainable(CELLAPP_TYPE, "3");
        const int total = 12;
        for (int i = 0; i < total; ++i) {
            EXPECT_EQ(ch->receive_queue_full(), i >= c.full_at) << i;
            ch->queue_packet(tagged(std::to_string(100 + i)));
            EXPECT_EQ(ch->heavy_queue_size(), static_cast<std::uint64_t>(i + 1));
            EXPECT_EQ(ch->queued_bytes(), 4u * (i + 1));
        }
        std::vector<std::string> tags;
        for (int tick = 1; ch->heavy_queue_size() != 0 && tick <= total; ++tick) {
            ch->update(0);
            for (std::string& t : handled.tags()) tags.push_back(std::move(t));
            EXPECT_EQ(ch->heavy_queue_size(), static_cast<std::uint64_t>(std::max(0, total - 4 * tick)));
            EXPECT_EQ(ch->queued_bytes(), 4u * ch->heavy_queue_size());
        }
        ASSERT_EQ(tags.size(), static_cast<std::size_t>(total));
        for (int i = 0; i < total; ++i) EXPECT_EQ(tags[i], std::to_string(100 + i));
        EXPECT_FALSE(ch->receive_queue_full());
    }
}
