// One player's flood against the others, on a real cluster at the sample settings (a player's
// bucket of 20 frames refilled at 10 a second, a cell quota of 4 packets a tick): the flooder is
// held back to its share, the other players of the same cell lose nothing and wait little, and
// the router does not grow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "programs/router_cluster.h"
#include "support/player_client.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using vorn_test::player_client;
using clock_type = std::chrono::steady_clock;


// Kilobytes of a "<n> kB" field of /proc/<pid>/status.
std::uint64_t status_kb(pid_t pid, const std::string& field) { return std::stoull(proc_status_field(pid, field)); }

}  // namespace

// Mended: a player that writes a few hundred commands at once to a cell no longer takes that
// cell's link from the others: it is served at its share, in order and in full, while another
// player of the same cell, one command every 100 ms, has each answer within a second (the 200
// frames served at once would hold one of its commands behind them for 5 s). Its bounds are
// latencies, so ctest runs it alone.
TEST(RouterFlood, OnePlayersFloodLeavesTheOthersTheirShare) {
    router_cluster::options o;
    o.player_cell_script = kSeqEchoScript;
    router_cluster cluster(o);
    auto flooder = logged_in(cluster, 0, "f-flood");
    auto steady = logged_in(cluster, 0, "f-steady");
    ASSERT_TRUE(flooder && steady);
    const pid_t router = cluster.router().runner.pid();
    const std::uint64_t baseline_kb = status_kb(router, "VmRSS");

    constexpr int kFlood = 200;
    std::string flood;
    for (int i = 0; i < kFlood; ++i) flood += player_client::wire_bytes(player_client::game("f-flood", seq_command(i)), false);
    std::vector<std::string> flood_answers;
    std::thread reader([&] {
        const auto deadline = clock_type::now() + 120s;
        while (flood_answers.size() < static_cast<std::size_t>(kFlood) && clock_type::now() < deadline) {
            std::string payload = flooder->read_payload(1s);
            if (flooder->closed) break;
            if (!payload.empty()) flood_answers.push_back(std::move(payload));
        }
    });
    flooder->send_raw(flood);

    // The other player, for as long as the flood is being served (at 10 a second after the
    // burst).
    int lost = 0;
    int late = 0;
    int sent = 0;
    const auto until = clock_type::now() + std::chrono::milliseconds(100 * (kFlood - 20)) + 2s;
    for (int seq = 0; clock_type::now() < until; ++seq) {
        const auto start = clock_type::now();
        steady->send_payload(player_client::game("f-steady", seq_command(seq)));
        ++sent;
        const std::string answer = steady->read_payload(5s);
        const auto took = clock_type::now() - start;
        if (answer != from_cell(3, "f-steady", "3:" + seq_command(seq))) {
            ++lost;
            break;
        }
        if (took > 1s) ++late;
        std::this_thread::sleep_until(start + 100ms);
    }
    reader.join();

    EXPECT_EQ(lost, 0) << "of " << sent;
    EXPECT_EQ(late, 0) << "of " << sent;
    EXPECT_GT(sent, 150);
    ASSERT_EQ(flood_answers.size(), static_cast<std::size_t>(kFlood));
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(flood_answers[i], from_cell(3, "f-flood", "3:" + seq_command(i))) << i;
    const std::uint64_t peak_kb = status_kb(router, "VmHWM");
    EXPECT_LT(peak_kb, baseline_kb + 32 * 1024) << "baseline " << baseline_kb << " kB";
    EXPECT_GE(count_of(cluster.router().log(), "[ClientPause] reading paused -- ip:127.0.0.1 port:" +
                                                   std::to_string(flooder->local_port()) + " reason:frame_rate"),
              1u);
    EXPECT_FALSE(steady->wait_closed(10ms));
    EXPECT_FALSE(flooder->wait_closed(10ms));
}

}  // namespace vorn::test
