// When a player's reading pauses: its frames come faster than its token bucket allows, or a
// frame of it goes to a cell link over its send budget. Either way nothing is dropped, the
// player is neither closed nor struck, and its frames reach the cell in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "router_test_support.h"
#include "server/router/client_frame_bucket.h"
#include "support/service_stall.h"

using namespace router_test;
using vorn_test::log_capture;

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string cmd(const std::string& name, int seq, const std::string& pad = "") {
    return "{\"Cmd\":\"" + name + "\",\"Seq\":" + std::to_string(seq) + (pad.empty() ? "" : ",\"Pad\":\"" + pad + "\"") +
           "}";
}

// Letters a compressor cannot shrink much.
std::string noise_text(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(n, 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    return text;
}

// Game frames of `role` with the commands Role.n seq first .. first + n - 1, in one byte string.
std::string frames(const std::string& role, int first, int n, const std::string& pad = "") {
    std::string all;
    for (int i = first; i < first + n; ++i)
        all += player_client::wire_bytes(player_client::game(role, cmd("Role.n", i, pad)), false);
    return all;
}

// Reads what the cell gets until `n` forwarded frames of `role` came (in order from seq 0), or
// the limit passes; the keep-alives of the link are skipped.
std::vector<std::string> forwarded_frames(linked_peer& cell, std::size_t n, std::chrono::milliseconds limit) {
    std::vector<std::string> got;
    const auto deadline = clock_type::now() + limit;
    while (got.size() < n && clock_type::now() < deadline) {
        std::string payload = cell.next(200ms);
        if (!payload.empty()) got.push_back(std::move(payload));
    }
    return got;
}

}  // namespace

TEST(ClientFrameBucket, StartsFullRefillsAtItsRateAndNeverAboveItsBurst) {
    client_frame_bucket bucket;
    const auto t0 = client_frame_bucket::clock::now();
    bucket.reset(3, 10, t0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(t0));
    EXPECT_FALSE(bucket.take(t0));
    EXPECT_EQ(bucket.wait(t0), std::chrono::duration_cast<client_frame_bucket::clock::duration>(100ms) +
                                   client_frame_bucket::clock::duration(1));
    EXPECT_FALSE(bucket.take(t0 + 99ms));
    EXPECT_TRUE(bucket.take(t0 + 100ms));
    // A long silence gives back no more than the burst.
    const auto later = t0 + 60s;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(later));
    EXPECT_FALSE(bucket.take(later));
    EXPECT_EQ(bucket.wait(later + 100ms), client_frame_bucket::clock::duration::zero());

    // 0 for either setting: no bucket.
    for (const auto& off : {std::make_pair(0u, 10u), std::make_pair(20u, 0u)}) {
        bucket.reset(off.first, off.second, t0);
        EXPECT_FALSE(bucket.on());
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(bucket.take(t0));
        EXPECT_EQ(bucket.wait(t0), client_frame_bucket::clock::duration::zero());
    }
}

// Mended: a player that sends faster than its share is held back (reading pauses until a token
// has accrued), neither dropped nor closed nor struck; its session does not end while it waits.
TEST(ClientPause, FramesBeyondTheBucketWaitForTheirTokens) {
    router_side::options o;
    o.frame_burst = 5;
    o.frame_rate = 20;
    o.session_timeout = 1;
    router_side router(o);
    log_capture logs;
    auto client = router.logged_in("r-rate");  // one token
    const auto start = clock_type::now();
    client->send_raw(frames("r-rate", 0, 45));
    const std::vector<std::string> got = forwarded_frames(router.cell(), 45, 20s);
    const auto took = clock_type::now() - start;
    ASSERT_EQ(got.size(), 45u);
    for (int i = 0; i < 45; ++i) EXPECT_EQ(got[i], forwarded("r-rate", kCellId, cmd("Role.n", i))) << i;
    // 4 tokens were left after the login; the other 41 came at 20 a second.
    EXPECT_GE(took, 1800ms);
    EXPECT_GE(logs.count("[ClientPause] reading paused -- ip:127.0.0.1 port:" + std::to_string(client->local_port()) +
                         " reason:frame_rate"),
              1u);
    EXPECT_EQ(logs.count("[Blacklist]"), 0u);
    // Still served.
    client->send_payload(player_client::heartbeat());
    client->send_payload(player_client::game("r-rate", cmd("Role.n", 45)));
    const std::vector<std::string> last = forwarded_frames(router.cell(), 1, 5s);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], forwarded("r-rate", kCellId, cmd("Role.n", 45)));
    EXPECT_FALSE(client->wait_closed(200ms));
}

// Heartbeats and the WebSocket upgrade take no token: a WebSocket player with a bucket of one
// token upgrades, logs in (its one token) and sends heartbeats without a pause; once a token
// has accrued, a game frame behind ten more heartbeats goes at once.
TEST(ClientPause, HeartbeatsAndTheUpgradeTakeNoToken) {
    router_side::options o;
    o.frame_burst = 1;
    o.frame_rate = 1;
    router_side router(o);
    log_capture logs;
    player_client::options ws;
    ws.websocket = true;
    auto client = router.logged_in("r-beat", ws);
    const std::string paused =
        "[ClientPause] reading paused -- ip:127.0.0.1 port:" + std::to_string(client->local_port()) + " reason:frame_rate";
    for (int i = 0; i < 10; ++i) client->send_payload(player_client::heartbeat());
    std::this_thread::sleep_for(1100ms);  // a token accrues
    std::string burst;
    for (int i = 0; i < 10; ++i) burst += player_client::wire_bytes(player_client::heartbeat(), true);
    burst += player_client::wire_bytes(player_client::game("r-beat", cmd("Role.n", 0)), true);
    client->send_raw(burst);
    const std::vector<std::string> got = forwarded_frames(router.cell(), 1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], forwarded("r-beat", kCellId, cmd("Role.n", 0)));
    EXPECT_EQ(logs.count(paused), 0u);
    EXPECT_FALSE(client->wait_closed(100ms));
}

namespace {

// The shape of a flood: the cell link's send budget and the send buffer of the router's end of
// it (0: the system's), the players' session time-out, and the frames the player sends (each
// with a pad of noise).
struct flood_shape {
    std::uint64_t link_budget = 256 * 1024;
    int link_send_buffer = 0;
    std::uint32_t session_timeout = 0;
    int frames = 600;
    std::size_t pad = 30000;
};

// A player whose cell link stops taking frames: the link's send budget is small and the cell
// end reads nothing until the test reads it. `role` is the player's (the directory outlives the
// router side, so each test takes a role of its own).
class flooded_router {
public:
    explicit flooded_router(std::string player, const flood_shape& shape = flood_shape())
        : role(std::move(player)), frames_n(shape.frames), pad(noise_text(shape.pad, 9)) {
        bounds.send(shape.link_budget, 4u << 20);
        router_side::options o;
        o.frame_burst = 0;
        o.frame_rate = 0;
        o.cell_receive_buffer = 4096;
        o.cell_link_send_buffer = shape.link_send_buffer;
        o.session_timeout = shape.session_timeout;
        router = std::make_unique<router_side>(o);
        client = router->logged_in(role);
    }
    ~flooded_router() {
        if (sender.joinable()) sender.join();
    }

    // Sends the bytes on a thread of its own (TCP holds it back while the router does not read).
    void send_on_thread(std::string bytes) {
        sender = std::thread([this, bytes = std::move(bytes)] {
            try {
                client->send_raw(bytes);
                sent = true;
            } catch (const std::exception& e) {
                send_error = e.what();
            }
        });
    }
    // All frames in one write.
    void flood() { send_on_thread(frames(role, 0, frames_n, pad)); }

    // How many frames the router has forwarded once that count has stood still for half a
    // second (0 when it never did within 20 s).
    std::size_t forwarded_when_still() {
        std::size_t last = 0;
        int still = 0;
        const auto deadline = clock_type::now() + 20s;
        while (clock_type::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            const std::size_t now = logs.count("router转发客户端消息 from " + role + " ");
            still = now == last && now > 0 ? still + 1 : 0;
            last = now;
            if (still >= 5) return now;
        }
        return 0;
    }
    // The flood stopped part way: frames are held for the full link (the forwarded count stands
    // still below the frames sent while the sender is held back).
    bool held() {
        const std::size_t forwarded = forwarded_when_still();
        return forwarded > 0 && forwarded < static_cast<std::size_t>(frames_n) && !sent;
    }

    const std::string role;
    const int frames_n;
    const std::string pad;
    channel_test::bound_settings bounds;
    log_capture logs;
    std::unique_ptr<router_side> router;
    std::unique_ptr<player_client> client;
    std::thread sender;
    std::atomic<bool> sent{false};
    std::string send_error;  // written by the sender thread, read once it has ended
};

class LinkBudgetPause : public ::testing::Test {
protected:
    static std::string role() {
        return std::string("r-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    flooded_router flooded{role()};
    const int kFrames = flooded.frames_n;
};

// Each frame of the flood reached the cell once, in order.
void expect_in_order(const std::vector<std::string>& got, const flooded_router& flooded) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(flooded.frames_n));
    for (int i = 0; i < flooded.frames_n; ++i)
        ASSERT_EQ(got[i], forwarded(flooded.role, kCellId, cmd("Role.n", i, flooded.pad))) << i;
}

}  // namespace

// Mended: a frame whose link is over its budget is kept and the player paused, not refused (a
// refused frame was lost); once the cell reads again, every frame arrives, in order.
TEST_F(LinkBudgetPause, KeptFramesAreRoutedAgainOnceTheLinkHasDrained) {
    flooded.flood();
    ASSERT_TRUE(flooded.held());
    expect_in_order(forwarded_frames(flooded.router->cell(), kFrames, 60s), flooded);
    EXPECT_TRUE(eventually([&] { return flooded.sent.load(); }));
    EXPECT_EQ(flooded.logs.count("[SendBudget]"), 0u);
    EXPECT_EQ(flooded.logs.count("error! type:1 error:4"), 0u);
    EXPECT_FALSE(flooded.client->wait_closed(100ms));
}

// A link that closes while players wait for it resumes them, so that nobody is left paused on a
// link that is gone: the kept frame is routed again, now to a player cell whose channel the
// link's close removed, which closes the player with its line.
TEST_F(LinkBudgetPause, ALinkThatClosesResumesItsPlayers) {
    flooded.flood();
    ASSERT_TRUE(flooded.held());
    flooded.router->cell().socket->close();
    EXPECT_TRUE(flooded.client->wait_closed(20000ms));
    EXPECT_EQ(flooded.logs.count("转发消息失败 player找不到! " + flooded.role), 1u);
}

// Mended: a player paused on its cell link is paused again by the step that resumes it, while
// the router's I/O threads are held back and take up that resumption only afterwards (the
// router's end of the link has a small send buffer, so the link is full again at once). Paused so
// for longer than its session time-out, three times over, it is not closed by its session
// timer; once the cell reads again, every frame arrives, in order. Each frame is over half the
// link's budget.
TEST(LinkBudgetPauseSmall, APlayerPausedAgainInItsResumptionOutlivesItsSession) {
    flood_shape shape;
    shape.link_budget = 8 * 1024;
    shape.link_send_buffer = 4096;
    shape.session_timeout = 1;
    shape.frames = 3000;
    shape.pad = 4200;  // each frame over half the budget
    static int run = 0;  // a role of its own for each run in the process
    flooded_router flooded("r-resume-pause-" + std::to_string(run++), shape);
    flooded.flood();
    const std::size_t first = flooded.forwarded_when_still();
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, static_cast<std::size_t>(shape.frames));
    const std::string routed = "router转发客户端消息 from " + flooded.role + " ";
    std::vector<std::string> got;
    // The cell reads until the player routes again (it was resumed) or nothing more comes; then
    // the link is left to fill up again. Whether the player routed again.
    auto resumed = [&] {
        const std::size_t before = flooded.logs.count(routed);
        const auto deadline = clock_type::now() + 20s;
        while (flooded.logs.count(routed) == before && clock_type::now() < deadline) {
            std::string payload = flooded.router->cell().next(3s);
            if (payload.empty()) break;
            got.push_back(std::move(payload));
        }
        return flooded.forwarded_when_still() > before;
    };
    int paused_again = 0;
    // A resumption that took up every whole frame left ends in a read instead: another round.
    for (int round = 0; round < 10 && paused_again < 3; ++round) {
        bool again = false;
        {
            vorn_test::service_stall stall;
            network::io_service_pool& io = flooded.router->player_io();
            for (std::size_t i = 0; i < io.size(); ++i) ASSERT_TRUE(stall.hold(io.service_at(i)));
            ASSERT_TRUE(resumed()) << round;
            // No read of the player runs while its I/O threads are held: routing again means
            // that the resumption paused it again.
            again = resumed();
        }
        if (!again) {
            // The player reads again and fills the link.
            ASSERT_GT(flooded.forwarded_when_still(), got.size()) << round;
            continue;
        }
        ++paused_again;
        // Longer than the session time-out.
        ASSERT_FALSE(flooded.client->wait_closed(2500ms)) << round;
    }
    ASSERT_EQ(paused_again, 3);
    const std::vector<std::string> rest =
        forwarded_frames(flooded.router->cell(), shape.frames - got.size(), 60s);
    got.insert(got.end(), rest.begin(), rest.end());
    expect_in_order(got, flooded);
    EXPECT_EQ(flooded.logs.count("[SendBudget]"), 0u);
    EXPECT_FALSE(flooded.client->wait_closed(100ms));
}

// Mended: a frame over half of a small link budget is kept, not refused, until the link holds
// less than half and the frame fits: 48 KB frames on a link of 64 KiB all arrive, in order.
TEST(LinkBudgetPauseSmall, FramesOverHalfASmallBudgetAreKeptUntilTheyFit) {
    flood_shape shape;
    shape.link_budget = 64 * 1024;
    shape.frames = 200;
    shape.pad = 48000;
    flooded_router flooded("r-over-half", shape);
    flooded.flood();
    expect_in_order(forwarded_frames(flooded.router->cell(), shape.frames, 60s), flooded);
    EXPECT_EQ(flooded.logs.count("[SendBudget]"), 0u);
    EXPECT_EQ(flooded.logs.count("error! type:1 error:4"), 0u);
    EXPECT_FALSE(flooded.client->wait_closed(100ms));
}

// The pause writes one line naming the player and the reason. The line goes through a limiter
// of its own (which the pauses of other tests use), so the test runs in a process of its own.
// (The frame_rate line: the router's process tests.)
TEST(ClientPauseLine, NamesThePlayerAndTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto pause = [] {
        bool line = false;
        {
            flooded_router flooded("r-line");
            flooded.flood();
            line = eventually(
                [&] {
                    return flooded.logs.count("[ClientPause] reading paused -- ip:127.0.0.1 port:" +
                                              std::to_string(flooded.client->local_port()) + " reason:link_budget") >= 1;
                },
                20000ms);
            forwarded_frames(flooded.router->cell(), flooded.frames_n, 60s);  // the flood ends
        }  // its threads joined before the exit
        std::exit(line ? 0 : 1);
    };
    EXPECT_EXIT(pause(), ::testing::ExitedWithCode(0), "");
}
