// When a player's reading pauses: its frames come faster than its token bucket allows, or a
// frame of it goes to a cell link over its send budget. Either way nothing is dropped, the
// player is neither closed nor struck, and its frames reach the cell in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "router_test_support.h"
#include "server/router/client_frame_bucket.h"
#include "support/expected_within.h"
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

// The frame_rate pause line of a player's connection.
std::string frame_rate_pause(const player_client& client) {
    return "[ClientPause] reading paused -- ip:127.0.0.1 port:" + std::to_string(client.local_port()) +
           " reason:frame_rate";
}

// A kind of frame a player sends, as it goes on the wire.
struct frame_kind {
    const char* name;
    bool websocket;
    std::string wire;
};

// A player sending frames of one kind (and game frames), logged in on a router side of its own
// whose bucket holds `burst` tokens, refilled at `rate` a second.
struct kind_player {
    kind_player(const std::string& role_prefix, const frame_kind& frames, std::uint32_t burst, std::uint32_t rate)
        : kind(frames), router(bucket(burst, rate)), role(role_prefix + kind.name) {
        player_client::options o;
        o.websocket = kind.websocket;
        client = router.logged_in(role, o);
    }

    // `n` frames of the kind in one byte string.
    std::string times(int n) const {
        std::string all;
        for (int i = 0; i < n; ++i) all += kind.wire;
        return all;
    }
    // The game frame of command Role.n `seq`.
    std::string game(int seq) const {
        return player_client::wire_bytes(player_client::game(role, cmd("Role.n", seq)), kind.websocket);
    }
    // Whether the cell gets the next `n` game frames, Role.n `first` on, in order.
    bool expect_forwarded(int first, int n) {
        const std::vector<std::string> got =
            forwarded_frames(router.cell(), static_cast<std::size_t>(n), vorn::test::kExpectedWithin);
        EXPECT_EQ(got.size(), static_cast<std::size_t>(n)) << "from " << first;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], forwarded(role, kCellId, cmd("Role.n", first + static_cast<int>(i)))) << i;
        return got.size() == static_cast<std::size_t>(n);
    }

    static router_side::options bucket(std::uint32_t burst, std::uint32_t rate) {
        router_side::options o;
        o.frame_burst = burst;
        o.frame_rate = rate;
        return o;
    }

    frame_kind kind;
    router_side router;
    log_capture logs;
    std::string role;
    std::unique_ptr<player_client> client;
};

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
    EXPECT_GE(logs.count(frame_rate_pause(*client)), 1u);
    EXPECT_EQ(logs.count("[Blacklist]"), 0u);
    // Still served.
    client->send_payload(player_client::heartbeat());
    client->send_payload(player_client::game("r-rate", cmd("Role.n", 45)));
    const std::vector<std::string> last = forwarded_frames(router.cell(), 1, 5s);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], forwarded("r-rate", kCellId, cmd("Role.n", 45)));
    EXPECT_FALSE(client->wait_closed(200ms));
}

// Mended: keep-alives (a plain heartbeat, over TCP or WebSocket, and a WebSocket ping or pong of
// at most 125 bytes) are free within an allowance as large as the bucket, and the upgrade takes
// no token: with a bucket of 2 tokens at 4 a second, the login takes one, and a game frame behind
// 2 keep-alives takes the other at once. Beyond the allowance a keep-alive takes a token like
// any frame: a game frame behind 12 more waits (it went at once before, and every one of them
// was decoded or skipped at no cost). Every other frame takes a token, also a WebSocket frame
// that is only skipped: a game frame behind 5 of them waits for its token. Nothing is dropped
// and the player stays open. (Both waits are over a second whenever the frames are sent: the
// bucket and the allowance hold no more than their bursts.)
TEST(ClientPause, KeepAlivesAreFreeOnlyWithinTheirAllowance) {
    const std::string heartbeat = player_client::heartbeat();
    const std::pair<frame_kind, bool> cases[] = {  // the kind, and whether it is a keep-alive
        {{"heartbeat", false, player_client::wire_bytes(heartbeat, false)}, true},
        {{"heartbeat_websocket", true, player_client::wire_bytes(heartbeat, true)}, true},
        {{"ping", true, player_client::websocket_frame(0x89, "are you there")}, true},
        {{"ping_125", true, player_client::websocket_frame(0x89, std::string(125, 'p'))}, true},
        {{"pong", true, player_client::websocket_frame(0x8A, "")}, true},
        {{"compressed_heartbeat", false, player_client::compressed_wire_bytes(heartbeat, 1, false)}, false},
        {{"heartbeat_and_a_byte", false, player_client::wire_bytes(heartbeat + "x", false)}, false},
        {{"ping_126", true, player_client::websocket_frame(0x89, std::string(126, 'p'))}, false},
        {{"text", true, player_client::websocket_frame(0x81, "{}")}, false},
        {{"text_fragment", true, player_client::websocket_frame(0x01, "{")}, false},
        {{"opcode_3", true, player_client::websocket_frame(0x83, "?")}, false},
    };
    for (const auto& [kind, keep_alive] : cases) {
        SCOPED_TRACE(kind.name);
        constexpr std::uint32_t kBurst = 2;
        kind_player p("r-kind-", kind, kBurst, 4);
        if (keep_alive) {
            p.client->send_raw(p.times(kBurst) + p.game(0));
            p.expect_forwarded(0, 1);
            EXPECT_EQ(p.logs.count(frame_rate_pause(*p.client)), 0u);
        }
        const auto sent = clock_type::now();
        p.client->send_raw(p.times(keep_alive ? 12 : 5) + p.game(1));
        p.expect_forwarded(1, 1);
        // 13 units, of which the bucket and the allowance hold at most 4: 9 more at 8 a second; or
        // 6 tokens, of which the bucket holds at most 2: 4 more at 4 a second.
        EXPECT_GE(clock_type::now() - sent, 900ms);
        EXPECT_FALSE(p.client->wait_closed(100ms));
    }
}

// Mended: a player that sends as many keep-alives as game frames, both at the bucket's rate, never
// waits (its keep-alives took tokens once an allowance of 4, 2 more a second, was spent, and every
// frame waited longer and longer). Bucket 10 at 10 a second: 10 keep-alives and 9 game frames
// after the login (which takes a token), then 10 and 10 each time at least a second after the
// last game frame reached the cell, by when both the bucket and the allowance are full again;
// every game frame reaches the cell in order and no frame_rate pause line is written.
TEST(ClientPause, KeepAlivesAtTheBucketsRateTakeNoToken) {
    const frame_kind kinds[] = {
        {"heartbeat", false, player_client::wire_bytes(player_client::heartbeat(), false)},
        {"heartbeat_websocket", true, player_client::wire_bytes(player_client::heartbeat(), true)},
        {"ping", true, player_client::websocket_frame(0x89, "are you there")},
    };
    for (const frame_kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        kind_player p("r-paced-", kind, 10, 10);
        int seq = 0;
        // The keep-alives first, so that the last game frame reaching the cell means every frame
        // of the round has taken what it takes.
        auto round = [&](int games) {
            std::string bytes = p.times(10);
            for (int i = 0; i < games; ++i) bytes += p.game(seq + i);
            p.client->send_raw(bytes);
            const bool whole = p.expect_forwarded(seq, games);
            seq += games;
            return whole;
        };
        bool whole = round(9);
        for (int r = 0; r < 5 && whole; ++r) {
            std::this_thread::sleep_for(1s);
            whole = round(10);
        }
        EXPECT_EQ(p.logs.count(frame_rate_pause(*p.client)), 0u);
        EXPECT_FALSE(p.client->wait_closed(100ms));
    }
}

namespace {

// The shape of a flood: the cell link's send budget and the send buffer of the router's end of
// it (0: the system's), the players' session time-out and token bucket (0: off), and the frames
// the player sends (each with a pad of noise).
struct flood_shape {
    std::uint64_t link_budget = 256 * 1024;
    int link_send_buffer = 0;
    std::uint32_t session_timeout = 0;
    std::uint32_t frame_burst = 0;
    std::uint32_t frame_rate = 0;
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
        o.frame_burst = shape.frame_burst;
        o.frame_rate = shape.frame_rate;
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
            ASSERT_TRUE(stall.hold_every(io));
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

namespace {

// The two orders in which a player's work thread, held back across the expiry of the peer watch
// of a frame kept for its full link, takes up that wake and the link's resumption.
enum class wake_order {
    resumption_first,  // the wake had completed when the resumption armed the token wait
    wake_first,        // the wake ran (and watched the peer again) before the resumption
};

struct stale_wake_case {
    const char* name;
    wake_order order;
    std::uint32_t session_timeout;
};

void PrintTo(const stale_wake_case& c, std::ostream* os) { *os << c.name; }

class StaleWake : public ::testing::TestWithParam<stale_wake_case> {
protected:
    // Seq i is a command padded to about 4.2 KB when i is a multiple of 6, a small one otherwise.
    static std::string content(int seq, const std::string& pad) {
        return seq % 6 == 0 ? cmd("Role.n", seq, pad) : cmd("Role.n", seq);
    }
    // A role of its own for each run in the process.
    static std::string role() {
        static int run = 0;
        return std::string("r-stale-") + GetParam().name + "-" + std::to_string(run++);
    }
};

}  // namespace

// Mended: a player held for its full cell link is watched every second, and its token wait and
// that watch share one timer. When its work thread is busy across a watch's expiry and the
// link's resumption runs before the completed wake (which the token wait armed meanwhile cannot
// cancel), the wake is stale: it does nothing, so the token wait resumes the player and all 48
// frames reach the cell (it re-armed the watch for ever, which kept the player paused, two
// frames unread, and its session held). The player then ends by its session time-out, or stays
// open without one. The other order works the same.
TEST_P(StaleWake, OnlyTheWaitArmedLastActs) {
    constexpr int kFrames = 48;
    flood_shape shape;
    shape.link_budget = 8 * 1024;
    shape.link_send_buffer = 4096;
    shape.session_timeout = GetParam().session_timeout;
    shape.frame_burst = 3;
    shape.frame_rate = 20;
    shape.frames = kFrames;
    shape.pad = 4200;
    flooded_router flooded(role(), shape);
    std::string bytes;
    for (int i = 0; i < kFrames; ++i)
        bytes += player_client::wire_bytes(player_client::game(flooded.role, content(i, flooded.pad)), false);
    flooded.send_on_thread(bytes);
    // The link keeps a frame: the forwarded count stands still short of the end.
    const std::size_t first = flooded.forwarded_when_still();
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, static_cast<std::size_t>(kFrames));

    std::vector<std::string> got;
    // The cell reads all it can, so that the link resumes the player, and the resumption is
    // handed to the player's work thread.
    auto drain = [&] {
        for (std::string payload = flooded.router->cell().next(500ms); !payload.empty();
             payload = flooded.router->cell().next(500ms))
            got.push_back(std::move(payload));
        std::this_thread::sleep_for(300ms);
    };
    network::io_service_pool& work = flooded.router->player_work();
    {
        // A held thread's service queues what is posted behind the stall; once released, its
        // reactor runs first and queues the expired timer's completion behind what was posted
        // meanwhile (the resumption).
        vorn_test::service_stall stall;
        ASSERT_TRUE(stall.hold_every(work));
        std::this_thread::sleep_for(1300ms);  // the peer watch (1 s) expires meanwhile
        if (GetParam().order == wake_order::wake_first) {
            stall.release();  // the wake runs now
            vorn_test::service_stall again;
            ASSERT_TRUE(again.hold_every(work));
            drain();
        } else {
            drain();
        }
    }
    const std::vector<std::string> rest = forwarded_frames(flooded.router->cell(), kFrames - got.size(), 20s);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(got[i], forwarded(flooded.role, kCellId, content(i, flooded.pad))) << i;
    if (GetParam().session_timeout != 0) {
        // Silent since its last frame was read.
        EXPECT_TRUE(flooded.client->wait_closed());
    } else {
        EXPECT_FALSE(flooded.client->wait_closed(4s));
    }
    EXPECT_EQ(flooded.logs.count("[SendBudget]"), 0u);
}

INSTANTIATE_TEST_SUITE_P(ClientPause, StaleWake,
                         ::testing::Values(stale_wake_case{"resumption_first", wake_order::resumption_first, 0},
                                           stale_wake_case{"resumption_first_session", wake_order::resumption_first, 3},
                                           stale_wake_case{"wake_first", wake_order::wake_first, 0}),
                         [](const ::testing::TestParamInfo<stale_wake_case>& info) { return info.param.name; });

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
