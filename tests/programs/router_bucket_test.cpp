// What a player's token bucket bounds on a real cluster at the sample settings (20 frames at
// once, 10 a second): frames decoded, decoding buffers held while paused, and connections held
// after their peers have gone.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "programs/router_cluster.h"
#include "support/heartbeat_flood.h"
#include "support/player_client.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using vorn_test::flood_kind;
using vorn_test::heartbeat_flood;
using vorn_test::player_client;
using vorn_test::raw_writer;
using clock_type = std::chrono::steady_clock;

// Largest payload a frame may declare.
constexpr std::uint32_t kDeclaredMax = 409000;


// CPU seconds (user and system) of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(pid_t pid) {
    const std::filesystem::path dir("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

std::uint64_t rss_kb(pid_t pid) { return std::stoull(proc_status_field(pid, "VmRSS")); }

// The steady player's answers to one command every 100 ms for `span`: each one's time.
std::vector<double> steady_answers(player_client& steady, int& seq, std::chrono::milliseconds span, int& lost) {
    std::vector<double> took;
    for (const auto until = clock_type::now() + span; clock_type::now() < until; ++seq) {
        const auto start = clock_type::now();
        steady.send_payload(player_client::game("b-steady", seq_command(seq)));
        const std::string answer = steady.read_payload(10s);
        took.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
        if (answer != from_cell(3, "b-steady", "3:" + seq_command(seq))) {
            ++lost;
            break;
        }
        std::this_thread::sleep_until(start + 100ms);
    }
    return took;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}


// What a flood costs the router, and the steady player's answers meanwhile: the router's CPU
// seconds a second from 0.5 s after the flood begins, over 5 s of the steady player's commands.
struct flood_cost {
    double cpu_share = 0;
    std::vector<double> answers;  // seconds
    std::uint64_t bytes = 0;
    double frames_per_s = 0;
};

// A cluster whose player cell answers every command, and a steady player logged in there (null
// when no login succeeded) with the times of its answers before any flood.
struct steady_cluster {
    static router_cluster::options echo_cell() {
        router_cluster::options o;
        o.player_cell_script = kSeqEchoScript;
        return o;
    }
    steady_cluster() : cluster(echo_cell()), steady(logged_in(cluster, 0, "b-steady")) {
        if (steady) quiet = steady_answers(*steady, seq, 2s, lost);
    }

    // What `players` players flooding frames of `kind` cost meanwhile.
    flood_cost flood(int players, flood_kind kind) {
        const pid_t router = cluster.router().runner.pid();
        flood_cost cost;
        const heartbeat_flood flooding(cluster.router().port(), players, kind);
        std::this_thread::sleep_for(500ms);
        const double cpu_before = cpu_seconds(router);
        const std::uint64_t frames_before = flooding.frames();
        const auto flood_start = clock_type::now();
        cost.answers = steady_answers(*steady, seq, 5s, lost);
        const double wall = std::chrono::duration<double>(clock_type::now() - flood_start).count();
        cost.cpu_share = (cpu_seconds(router) - cpu_before) / wall;
        cost.frames_per_s = static_cast<double>(flooding.frames() - frames_before) / wall;
        cost.bytes = flooding.sent();
        return cost;
    }

    // The steady player got every answer, and under the flood about as fast as without it: the
    // median within twice the quiet one and 250 ms (room for a machine whose CPUs are all busy,
    // where the flooders themselves take time; a starved player waits seconds), none over a
    // second.
    void expect_served(const flood_cost& cost) const {
        EXPECT_EQ(lost, 0);
        ASSERT_FALSE(cost.answers.empty());
        const double quiet_p50 = median(quiet);
        const double flood_p50 = median(cost.answers);
        const double flood_max = *std::max_element(cost.answers.begin(), cost.answers.end());
        EXPECT_LT(flood_p50, 2 * quiet_p50 + 0.25) << "quiet p50 " << quiet_p50 << " s";
        EXPECT_LT(flood_max, 1.0);
    }

    router_cluster cluster;
    std::unique_ptr<player_client> steady;
    int seq = 0;
    int lost = 0;  // answers that did not come or were wrong
    std::vector<double> quiet;
};

}  // namespace

// Mended: a heartbeat that comes compressed takes a token like any other frame before it is
// inflated, so four players sending heartbeats that each inflate to 409,000 bytes (two of them
// over WebSocket) cost the router a few frames a second each: the router stays under one core
// and a player beside them, one command every 100 ms, is answered as fast as without them (it
// waited 4.6 s, and the router took four cores). Its bounds are latencies and CPU time, so ctest
// runs it alone.
TEST(RouterBucket, CompressedHeartbeatsTakeTokensBeforeInflating) {
    steady_cluster s;
    ASSERT_TRUE(s.steady);
    const flood_cost cost = s.flood(4, flood_kind::compressed_heartbeat);
    s.expect_served(cost);
    RecordProperty("router_cpu_share", std::to_string(cost.cpu_share));
    EXPECT_LT(cost.cpu_share, 1.0);
    EXPECT_GT(cost.bytes, 100000u);
    EXPECT_FALSE(s.steady->wait_closed(10ms));
}

// Mended: keep-alives are free only within their allowance (as large as the bucket), and every
// other frame, also a WebSocket frame that is only skipped, takes a token. One player writing
// plain heartbeats (over TCP or WebSocket), WebSocket pings, pongs, text frames or frames of an
// unknown opcode as fast as it can leaves the router under a fifth of a core, the steady player
// beside it included, and that player answered about as fast as without it (each kind took the
// router one to two cores). Its bounds are latencies and CPU time, so ctest runs it alone.
TEST(RouterBucket, KeepAlivesAndSkippedFramesTakeTheirShare) {
    steady_cluster s;
    ASSERT_TRUE(s.steady);
    const std::pair<const char*, flood_kind> kinds[] = {
        {"heartbeat", flood_kind::heartbeat}, {"heartbeat_websocket", flood_kind::heartbeat_websocket},
        {"ping", flood_kind::ping},           {"pong", flood_kind::pong},
        {"text", flood_kind::text},           {"opcode_3", flood_kind::opcode_3},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.first);
        const flood_cost cost = s.flood(1, kind.second);
        RecordProperty(std::string(kind.first) + "_router_cpu_share", std::to_string(cost.cpu_share));
        RecordProperty(std::string(kind.first) + "_frames_per_s", std::to_string(cost.frames_per_s));
        s.expect_served(cost);
        EXPECT_LT(cost.cpu_share, 0.2);
        EXPECT_GT(cost.bytes, 0u);
    }
    EXPECT_FALSE(s.steady->wait_closed(10ms));
}

// Mended: a connection paused for a token holds no decoding buffer, however large a size its
// unread frame declares. 512 players from four addresses, each paused on logins of 40-odd bytes
// that declare 409,000, leave the router's memory where the same players with frames declaring
// their true size leave it (it grew by the declared size for each).
TEST(RouterBucket, PausedConnectionsHoldNoDecodingBuffer) {
    router_cluster cluster;
    const pid_t router = cluster.router().runner.pid();
    ASSERT_TRUE(logged_in(cluster, 0, "b-first"));
    constexpr int kPerAddress = 128;
    // 20 logins take the burst; the frames after them are held one by one, 10 a second.
    const auto paused_players = [&](int first_address, bool declare_max) {
        std::vector<std::unique_ptr<raw_writer>> players;
        for (int a = 0; a < 4; ++a) {
            for (int i = 0; i < kPerAddress; ++i) {
                const std::string role = "b-m" + std::to_string(first_address + a) + "-" + std::to_string(i);
                const std::string login = player_client::login(role);
                std::string bytes;
                for (int k = 0; k < 20; ++k) bytes += player_client::wire_bytes(login, false);
                const std::string held = player_client::compressed_wire_bytes(
                    login, declare_max ? kDeclaredMax : static_cast<std::uint32_t>(login.size()), false);
                for (int k = 0; k < 200; ++k) bytes += held;
                players.push_back(
                    std::make_unique<raw_writer>(cluster.router().port(), "127.0.0." + std::to_string(first_address + a)));
                players.back()->write_all(bytes);
            }
        }
        std::this_thread::sleep_for(3s);
        return players;
    };
    std::uint64_t small_kb = 0;
    const std::size_t descriptors = open_descriptors(router);
    {
        const auto players = paused_players(2, false);
        small_kb = rss_kb(router);
    }
    // Their handlers back in the pool, to be used again by the next players.
    cluster.wait_for([&] { return open_descriptors(router) <= descriptors; });
    std::uint64_t large_kb = 0;
    {
        const auto players = paused_players(6, true);
        large_kb = rss_kb(router);
    }
    RecordProperty("small_rss_kb", std::to_string(small_kb));
    RecordProperty("large_rss_kb", std::to_string(large_kb));
    EXPECT_LT(large_kb, small_kb + 16 * 1024) << "small frames: " << small_kb << " kB";
}

// Mended: a connection paused by its bucket is closed within a second or two of its peer's
// close (a FIN or a reset), its unread frames dropped and counted in its "[ConnClose]" line: 100
// peers of one address that wrote a backlog of hours at their rate and closed leave the router's
// descriptors at their baseline, and the address's 128 connections free for new players (they
// were held until every frame had been served).
TEST(RouterBucket, PausedConnectionsCloseWhenTheirPeersHaveGone) {
    router_cluster cluster;
    const pid_t router = cluster.router().runner.pid();
    ASSERT_TRUE(logged_in(cluster, 0, "b-first"));
    constexpr int kPeers = 100;
    // The baseline after the same burst of connections, closed at once: the router's own
    // descriptors that such a burst adds are in it.
    {
        std::vector<std::unique_ptr<raw_writer>> warm;
        for (int i = 0; i < kPeers; ++i) warm.push_back(std::make_unique<raw_writer>(cluster.router().port(), "127.0.0.3"));
        std::this_thread::sleep_for(1s);
    }
    std::size_t baseline = 0;
    cluster.wait_for([&] {
        const std::size_t now = open_descriptors(router);
        std::this_thread::sleep_for(500ms);
        baseline = open_descriptors(router);
        return now == baseline;
    });
    {
        std::vector<std::unique_ptr<raw_writer>> peers;
        for (int i = 0; i < kPeers; ++i) {
            const std::string role = "b-gone" + std::to_string(i);
            std::string bytes = player_client::wire_bytes(player_client::login(role), false);
            const std::string frame = player_client::wire_bytes(player_client::game(role, R"({"Cmd":"Role.x"})"), false);
            for (int k = 0; k < 2000; ++k) bytes += frame;  // 200 s at 10 a second
            peers.push_back(std::make_unique<raw_writer>(cluster.router().port(), "127.0.0.2"));
            peers.back()->write_all(bytes);
        }
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < kPeers; ++i) peers[i]->close(i % 2 == 1);
    }
    const auto closed = clock_type::now();
    EXPECT_TRUE(cluster.wait_for([&] { return open_descriptors(router) <= baseline; }, 5s))
        << open_descriptors(router) << " descriptors, " << baseline << " before";
    RecordProperty("close_s", std::to_string(std::chrono::duration<double>(clock_type::now() - closed).count()));

    int admitted = 0;
    std::vector<std::unique_ptr<player_client>> players;
    player_client::options from;
    from.from = "127.0.0.2";
    for (int i = 0; i < 128; ++i) {
        try {
            auto player = std::make_unique<player_client>(cluster.router().port(), from);
            player->send_payload(player_client::login("b-new" + std::to_string(i)));
            if (player_client::is_login_ok(player->read_payload(5s))) ++admitted;
            players.push_back(std::move(player));
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(admitted, 128);
    const std::string log = cluster.router().log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[ConnClose\] [^\n]* ip:127\.0\.0\.2 [^\n]* dropped_frames:[1-9])")));
}

}  // namespace vorn::test
