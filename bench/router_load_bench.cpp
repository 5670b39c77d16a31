// Load on a real router process: Redis, a master, a player cell and one router started as in the
// router's process tests, with N players (1, 64, 1024) logged in over loopback TCP. The second
// argument is the channel update quota of the router and the cell (packets per channel and tick:
// 4 as in the sample configuration, and 32); the tick is 100 ms.
//
// Modes:
//   BM_RouterEcho       every player keeps one game frame in flight (closed loop): the router
//                       routes it to the cell, the cell's script answers the player at once, the
//                       router passes the answer on. One iteration is one frame from every player.
//   BM_RouterBroadcast  one player asks the cell for a broadcast; the router delivers it to every
//                       player. One iteration is one broadcast.
// Counters:
//   frames_per_s / deliveries_per_s      per second of wall time
//   *_per_router_cpu_s                   per CPU-second of the router process (/proc/<pid>/stat)
//   p50_ms, p99_ms, p999_ms              time from a frame's send to the reading of its answer
// One thread drives the players in rounds (write to all, then read from all), so the latency holds
// the round's reading order too.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/io_buffer.h"
#include "programs/router_cluster.h"
#include "server/inner/inner_message.h"
#include "shared/define.h"
#include "support/player_client.h"

namespace {

using vorn::test::router_cluster;
using vorn_test::player_client;
using clock_type = std::chrono::steady_clock;

// The cell: "echo" answers the sending player, "broadcast" goes to every player.
constexpr const char* kCellScript = R"lua(local message_packet = require("message_packet")
local app_
local me = vorn_config.get_component_id()

function vorn_init(app) app_ = app return 0 end
function vorn_update(diff) end
function vorn_call_function(command) return "" end

function vorn_update_channel(packet)
    if packet:getPacketType() ~= NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME then return end
    local from = packet:getFromComponentID()
    local verb = packet:readString():match('"Cmd":"[^".]*%.([^"]*)"')
    if verb == "echo" then
        local p = message_packet.new()
        p:writeUInt8(NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME)
        p:writeUInt8(COMPONENT_TYPE.CELLAPP_TYPE)
        p:writeString(me)
        p:writeUInt8(COMPONENT_TYPE.CLIENT_TYPE)
        p:writeString(from)
        p:writeString("echo")
        app_:send_message(p)
        p:delete()
    elseif verb == "broadcast" then
        app_:post_message("broadcast")
    end
end
)lua";

// A player's game frame with `command` as its "Cmd".
std::string game_frame(const std::string& role_id, const std::string& command) {
    vorn::network::io_buffer out(64);
    vorn::inner_message::write_routing_header(out, vorn::NETWORK_MESSAGE_TYPE_GAME, vorn::CLIENT_TYPE, role_id,
                                              vorn::ROUTERAPP_TYPE, "");
    vorn::inner_message::write_string(out, R"({"Cmd":"Role.)" + command + R"(","Content":{}})");
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// CPU seconds (user and system) the process has used.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) throw std::runtime_error("no /proc stat of the router");
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The cluster and its logged-in players, kept between benchmarks of the same player count.
struct load_setup {
    load_setup(std::size_t players, unsigned quota) : cluster(options(quota)), quota(quota) {
        for (std::size_t i = 0; i < players; ++i) {
            const std::string role = "load-" + std::to_string(i);
            std::unique_ptr<player_client> client = vorn::test::logged_in(cluster, 0, role);
            if (!client) throw std::runtime_error("no login for " + role);
            echo_frames.push_back(game_frame(role, "echo"));
            clients.push_back(std::move(client));
        }
    }
    static router_cluster::options options(unsigned quota) {
        router_cluster::options o;
        o.player_cell_script = kCellScript;
        o.general_xml = "<channel_update_quota>" + std::to_string(quota) + "</channel_update_quota>";
        return o;
    }

    router_cluster cluster;
    unsigned quota;
    std::vector<std::unique_ptr<player_client>> clients;
    std::vector<std::string> echo_frames;
};

load_setup& setup_for(const benchmark::State& state) {
    static std::unique_ptr<load_setup> setup;
    const auto players = static_cast<std::size_t>(state.range(0));
    const auto quota = static_cast<unsigned>(state.range(1));
    if (!setup || setup->clients.size() != players || setup->quota != quota) {
        setup.reset();
        setup = std::make_unique<load_setup>(players, quota);
    }
    return *setup;
}

// The run's counters: `what` per second and per router CPU-second, the router's CPU share, and the
// latency percentiles.
void set_counters(benchmark::State& state, const std::string& what, std::size_t count, double wall, double cpu,
                  std::vector<double>& latencies_ms) {
    state.counters[what + "_per_s"] = static_cast<double>(count) / wall;
    state.counters[what + "_per_router_cpu_s"] = cpu > 0 ? static_cast<double>(count) / cpu : 0;
    state.counters["router_cpu_share"] = cpu / wall;
    if (latencies_ms.empty()) return;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = [&](double q) {
        return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(q * latencies_ms.size()))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["p999_ms"] = at(0.999);
}

void BM_RouterEcho(benchmark::State& state) {
    load_setup& setup = setup_for(state);
    const pid_t router = setup.cluster.router().runner.pid();
    std::vector<clock_type::time_point> sent(setup.clients.size());
    std::vector<double> latencies_ms;
    std::size_t frames = 0;
    const double cpu_before = process_cpu_seconds(router);
    const clock_type::time_point start = clock_type::now();
    for (auto _ : state) {
        for (std::size_t i = 0; i < setup.clients.size(); ++i) {
            sent[i] = clock_type::now();
            setup.clients[i]->send_payload(setup.echo_frames[i]);
        }
        for (std::size_t i = 0; i < setup.clients.size(); ++i) {
            if (setup.clients[i]->read_payload(std::chrono::seconds(30)).empty()) {
                std::cerr << "router log:\n" << setup.cluster.router().log() << "\ncell log:\n" << setup.cluster.cell().log();
                state.SkipWithError("a player got no answer within 30 s");
                return;
            }
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - sent[i]).count());
            ++frames;
        }
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const double cpu = process_cpu_seconds(router) - cpu_before;
    set_counters(state, "frames", frames, wall, cpu, latencies_ms);
}

void BM_RouterBroadcast(benchmark::State& state) {
    load_setup& setup = setup_for(state);
    const pid_t router = setup.cluster.router().runner.pid();
    const std::string ask = game_frame("load-0", "broadcast");
    std::vector<double> latencies_ms;
    std::size_t deliveries = 0;
    const double cpu_before = process_cpu_seconds(router);
    const clock_type::time_point start = clock_type::now();
    for (auto _ : state) {
        const clock_type::time_point sent = clock_type::now();
        setup.clients[0]->send_payload(ask);
        for (const std::unique_ptr<player_client>& client : setup.clients) {
            if (client->read_payload(std::chrono::seconds(30)).empty()) {
                state.SkipWithError("a player got no broadcast within 30 s");
                return;
            }
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - sent).count());
            ++deliveries;
        }
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const double cpu = process_cpu_seconds(router) - cpu_before;
    set_counters(state, "deliveries", deliveries, wall, cpu, latencies_ms);
}

BENCHMARK(BM_RouterEcho)
    ->ArgsProduct({{1, 64, 1024}, {4, 32}})
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterBroadcast)
    ->ArgsProduct({{1, 64, 1024}, {4, 32}})
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
