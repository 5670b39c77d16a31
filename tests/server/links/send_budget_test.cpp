// The send budget of a connection: what it holds from the sending threads' reservations to the
// frames a write takes, a send over it refused on the sending thread, and the readers that wait
// for it to drain.
#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "message/base_msg_filter.h"
#include "server/channel/channel.h"
#include "server/channel/channel_link.h"
#include "server/channel/channel_test_support.h"
#include "server/links/channel_work_handler.h"
#include "server/links/send_budget.h"
#include "support/log_capture.h"
#include "support/str_limit_scope.h"

using namespace vorn;
using channel_test::bound_settings;
using channel_test::live_settings;
using channel_test::noise;

namespace {

// A reader that counts its resumptions.
class counting_reader final : public channel_link {
public:
    counting_reader() : channel_link(channel::Router, nullptr) {}
    handoff send(network::io_buffer&, send_line&, const std::shared_ptr<channel_link>*) override { return handoff::gone; }
    handoff send(const std::shared_ptr<out_packet>&, send_line&) override { return handoff::gone; }
    bool alive() const override { return alive_; }
    void close_after_send_all() override {}
    void resume_reading() override { ++resumed; }

    std::atomic<int> resumed{0};
    bool alive_ = true;
};

}  // namespace

TEST(SendBudget, ReservesWithinTheLimitAndWakesWatchersBelowHalf) {
    send_budget budget;
    const std::uint64_t limit = 1000;
    EXPECT_TRUE(budget.reserve(600, limit));
    EXPECT_TRUE(budget.reserve(400, limit));
    EXPECT_FALSE(budget.reserve(1, limit));  // exactly at the limit: nothing more
    EXPECT_EQ(budget.held(), 1000u);

    auto first = std::make_shared<counting_reader>();
    auto second = std::make_shared<counting_reader>();
    EXPECT_EQ(budget.watch(first, 0, limit), send_budget::watching::kept);
    EXPECT_EQ(budget.watch(second, 0, limit), send_budget::watching::kept);
    budget.release(400, limit);  // 600 held: not below half
    EXPECT_EQ(first->resumed.load(), 0);
    budget.settle(200, 101, limit);  // a reservation of 200 queued as 101: 501 held
    EXPECT_EQ(first->resumed.load(), 0);
    budget.release(2, limit);  // 499: below half, each watcher resumed once
    EXPECT_EQ(first->resumed.load(), 1);
    EXPECT_EQ(second->resumed.load(), 1);
    budget.release(99, limit);
    EXPECT_EQ(first->resumed.load(), 1);

    // Below half already: nothing to wait for.
    EXPECT_EQ(budget.watch(first, 0, limit), send_budget::watching::fits);
    budget.settle(0, 300, limit);  // a frame grown when framed still counts whole: 700
    EXPECT_EQ(budget.held(), 700u);
    EXPECT_EQ(budget.watch(first, 0, limit), send_budget::watching::kept);

    // A close resumes the watchers, and nobody waits on a closed connection.
    budget.close();
    EXPECT_EQ(first->resumed.load(), 2);
    EXPECT_EQ(budget.watch(second, 0, limit), send_budget::watching::closed);
    budget.reopen();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(budget.reserve(1000, limit));
    EXPECT_EQ(budget.watch(second, 0, limit), send_budget::watching::kept);
}

// A payload over half the budget waits until it fits, not only until the link is below half:
// each release below half resumes its reader, which watches again while the payload does not fit.
TEST(SendBudget, APayloadOverHalfTheBudgetWaitsUntilItFits) {
    send_budget budget;
    const std::uint64_t limit = 1000;
    ASSERT_TRUE(budget.reserve(700, limit));
    auto reader = std::make_shared<counting_reader>();
    ASSERT_FALSE(budget.reserve(600, limit));
    EXPECT_EQ(budget.watch(reader, 600, limit), send_budget::watching::kept);
    budget.release(250, limit);  // 450: below half, but 600 more do not fit
    EXPECT_EQ(reader->resumed.load(), 1);
    EXPECT_EQ(budget.watch(reader, 600, limit), send_budget::watching::kept);
    budget.release(50, limit);  // 400: fits exactly
    EXPECT_EQ(reader->resumed.load(), 2);
    EXPECT_EQ(budget.watch(reader, 600, limit), send_budget::watching::fits);
    EXPECT_TRUE(budget.reserve(600, limit));
    EXPECT_EQ(budget.held(), limit);
}

// Readers whose connections went while they waited do not pile up on a link that never drains.
TEST(SendBudget, WatchersWhoseConnectionsWentAreLetGo) {
    send_budget budget;
    const std::uint64_t limit = 100;
    ASSERT_TRUE(budget.reserve(100, limit));
    std::weak_ptr<counting_reader> oldest;
    for (int i = 0; i < 10000; ++i) {
        auto reader = std::make_shared<counting_reader>();
        reader->alive_ = false;
        if (i == 0) oldest = reader;
        ASSERT_EQ(budget.watch(reader, 0, limit), send_budget::watching::kept);
    }
    EXPECT_TRUE(oldest.expired());
    auto live = std::make_shared<counting_reader>();
    ASSERT_EQ(budget.watch(live, 0, limit), send_budget::watching::kept);
    budget.release(60, limit);
    EXPECT_EQ(live->resumed.load(), 1);
}

// A release that takes the budget below half while a reader starts to watch: the reader either
// stays and is resumed, or is told to go on at once; it is never left waiting.
TEST(SendBudget, AReaderIsNeverLeftWaitingOnADrainedLink) {
    const std::uint64_t limit = 1000;
    for (int round = 0; round < 2000; ++round) {
        send_budget budget;
        ASSERT_TRUE(budget.reserve(800, limit));
        auto reader = std::make_shared<counting_reader>();
        std::thread releaser([&] { budget.release(500, limit); });
        const bool kept = budget.watch(reader, 0, limit) == send_budget::watching::kept;
        releaser.join();
        if (kept) {
            ASSERT_EQ(reader->resumed.load(), 1) << round;
        }
    }
}

namespace {

// A channel bound to an inner link connection whose work service is not run by anybody until
// the test runs it: payloads handed over wait there.
class HandedOver : public ::testing::Test {
protected:
    HandedOver()
        : connection(std::make_shared<channel_work_handler::connection_type>(std::make_shared<channel_work_handler>(),
                                                                              64, 64, 0, 0)) {
        settings.process(CELLAPP_TYPE, 2);
        channel_work_handler_allocator allocator;
        connection->bind(io, work, allocator);
        ch->set_service_handler(*connection);
    }
    ~HandedOver() override { ch->clear_service_handler(); }

    live_settings settings;
    boost::asio::io_service io, work;
    std::shared_ptr<channel_work_handler::connection_type> connection;
    std::shared_ptr<channel> ch = std::make_shared<channel>(1, ROUTERAPP_TYPE, "7", "127.0.0.1", 9000, false);
};

}  // namespace

// Mended: a payload handed to the connection's work thread counts against the budget from the
// moment it is handed over (its length plus the 9-byte head), so a sender faster than the work
// thread is refused on its own thread, before compressing or handing over; once queued, a
// payload counts its frame's length, and a frame taken into a write no longer counts.
TEST_F(HandedOver, PayloadsCountFromTheHandOverAndTheSendOverTheBudgetIsRefusedAtOnce) {
    const network::io_buffer block = noise(60000);
    network::io_buffer framed(0);
    ASSERT_EQ(base_msg_filter::vornsocket_write(block, framed), MSG_COMPLETE);
    const std::uint64_t frame = framed.length();
    const std::uint64_t handed = block.length() + send_budget::kFrameHead;
    bound_settings bounds;
    bounds.send(5 * handed, 4u << 20);
    vorn_test::log_capture logs;

    for (int i = 0; i < 8; ++i) ch->send_buffer(block);
    channel_work_handler& handler = connection->work_handler();
    // The three beyond it were refused here, before the work thread saw any of them (their lines
    // go through process-wide limiters that earlier tests may have used up).
    EXPECT_EQ(handler.send_budget_held(), 5 * handed);
    EXPECT_EQ(handler.queued_bytes(), 0u);
    EXPECT_LE(logs.count("channel::send_buffer && error! type:1 error:4"), 3u);
    for (const auto& line : logs.matching("[SendBudget] send refused, the send queue would exceed its budget -- ")) {
        EXPECT_NE(line.text.find("queued:" + std::to_string(5 * handed) + " frame:" + std::to_string(handed) +
                                 " limit:" + std::to_string(5 * handed) + " "),
                  std::string::npos)
            << line.text;
    }

    // The work thread queues the five frames; the first goes into the write at once.
    work.poll();
    EXPECT_EQ(handler.queued_bytes(), 4 * frame);
    EXPECT_EQ(handler.send_budget_held(), 4 * frame);
    ch->clear_service_handler();
    work.poll();
}

// A payload handed over to a connection that has begun to close meanwhile gives its
// reservation back.
TEST_F(HandedOver, APayloadThatFindsTheConnectionClosingGivesItsReservationBack) {
    ch->send_buffer(noise(1000));
    channel_work_handler& handler = connection->work_handler();
    EXPECT_EQ(handler.send_budget_held(), 1000 + send_budget::kFrameHead);
    handler.stopped_ = true;
    work.poll();
    EXPECT_EQ(handler.send_budget_held(), 0u);
    EXPECT_EQ(handler.queued_bytes(), 0u);
    // And a closing connection takes nothing more.
    ch->send_buffer(noise(1000));
    EXPECT_EQ(handler.send_budget_held(), 0u);
    work.poll();
    EXPECT_EQ(handler.queued_bytes(), 0u);
}

// A payload the frame codec refuses, on the work thread (a string write refused) or on the
// sending thread (a packet that cannot be framed), gives its reservation back.
TEST_F(HandedOver, APayloadTheCodecRefusesGivesItsReservationBack) {
    vorn_test::str_limit_scope scope(100);
    vorn_test::log_capture logs;
    channel_work_handler& handler = connection->work_handler();

    network::io_buffer refused(0);
    refused << std::string(101, 't');
    ASSERT_TRUE(refused.str_write_refused());
    ch->send_buffer(std::move(refused));
    EXPECT_GT(handler.send_budget_held(), 0u);
    work.poll();
    EXPECT_EQ(handler.send_budget_held(), 0u);
    EXPECT_EQ(handler.queued_bytes(), 0u);

    auto packet = std::make_shared<out_packet>(std::size_t(0));
    *packet << std::string(101, 'p');
    ASSERT_TRUE(packet->str_write_refused());
    ch->send_buffer(packet);
    EXPECT_EQ(handler.send_budget_held(), 0u);
    work.poll();
    EXPECT_EQ(handler.send_budget_held(), 0u);
    EXPECT_EQ(handler.queued_bytes(), 0u);
}
