// Load on a real router process: Redis, a master and one router started as in the router's
// process tests, players logged in over loopback, and one player cell: either a real cell
// process running a small script (quota and tick as configured), or the fast cell of this
// program (fast_cell.h), which answers at once so that the router alone is measured.
//
// Benchmarks (arguments: players, and the channel update quota of the real cell: packets per
// channel and tick, 4 as in the sample configuration, and 32; the tick is 100 ms):
//   BM_RouterEcho/N/quota       real cell; every player keeps one game frame in flight (closed
//                               loop), the cell's script answers the player, then an open loop
//                               at half the closed loop's rate.
//   BM_RouterBroadcast/N/quota  real cell; one player asks for a broadcast, the router delivers
//                               it to every player.
//   BM_RouterEchoFast/N         fast cell; closed loop, open loop at half its rate, and the floor.
//   BM_RouterBroadcastFast/N/m  fast cell, N WebSocket players; m 0: a broadcast, m 1: a
//                               multicast naming every player; and the floor.
//   BM_RouterConnectStorm/N     fast cell; N players connect and log in at once.
//   BM_RouterFlood/N/bucket     real cell at quota 64; N players at one command a second each
//                               (an open loop), first alone, then while one more player has
//                               written 15,000 commands at once; bucket 1: the players' token
//                               bucket at the sample settings, 0: off.
//   BM_RouterHeartbeatFlood/N/k real cell at the sample settings; one player at ten commands a
//                               second (an open loop), first alone, then while N players of
//                               their own addresses write keep-alives as fast as the router
//                               takes them: k 0 compressed heartbeats that each inflate to
//                               409,000 bytes (every second player over WebSocket), 1 plain
//                               heartbeats over TCP, 2 plain heartbeats over WebSocket, 3
//                               WebSocket pings.
//   BM_RouterPacedKeepAlives/k  fast cell, the players' token bucket at the sample settings; one
//                               player at ten commands a second (an open loop) for 40 s, with k
//                               plain heartbeats a second beside them.
//   BM_RouterReleaseMemory/N    fast cell; N players connect, log in and close, each iteration;
//                               the router's resident memory before, at the peak and after.
// Counters:
//   frames_per_s / deliveries_per_s         per second of wall time
//   *_per_router_cpu_s                      per CPU-second of the router process (/proc/<pid>/stat)
//   router_cpu_share                        router CPU-seconds per second of wall time
//   p50_ms, p99_ms, p999_ms                 from a frame's send to its answer (closed loop), or
//                                           from a broadcast's request to each delivery
//   open_rate, open_p50_ms, open_p99_ms, open_p999_ms
//                                           the open loop: its rate, and the time from each
//                                           frame's scheduled send to its answer
//   floor_per_cpu_s                         the one-thread Asio echo of the same framing
//                                           (asio_echo_floor.h), messages per CPU-second of its
//                                           thread, measured with as many clients in the same run
//   floor_ratio                             the router's *_per_router_cpu_s over floor_per_cpu_s
//   last_login_s                            the storm: seconds from the first connect until the
//                                           last player has its login answer
//   flood_p50_ms, flood_p99_ms, flood_p999_ms
//                                           the flood: the other players' answers while the
//                                           flooder is served (p50_ms... : the same players
//                                           alone)
//   max_ms, flood_max_ms, flood_router_cpu_share, flood_wire_mib_per_s, flood_frames_per_s
//                                           the heartbeat flood: the player's slowest answer
//                                           alone and beside the flood, the router's CPU share
//                                           beside it, and the flood's bytes on the wire and
//                                           frames written a second
//   max_ms, last_10s_max_ms                 the paced keep-alives: the player's slowest answer,
//                                           over the whole run and over its last 10 s
//   rss_base_mib, rss_peak_mib, rss_after_mib
//                                           the router's resident memory (VmRSS) before the first
//                                           players, with all N logged in (the last iteration),
//                                           and once they have all closed (the last iteration)
//   rss_bound_mib                           the base plus handler_pool_high idle handlers with
//                                           their buffers (the router's defaults: 1000, each with
//                                           a read buffer of 65544 bytes, 17 pages of its own, and
//                                           a write buffer of 4096 bytes) plus 10 MiB
// The players of the echo and storm modes are driven from the benchmark thread with Asio over
// plain TCP; the broadcast modes read their players one after the other.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "asio_echo_floor.h"
#include "fast_cell.h"
#include "message/base_msg_filter.h"
#include "network/io_buffer.h"
#include "programs/router_cluster.h"
#include "support/eventually.h"
#include "support/heartbeat_flood.h"
#include "shared/define.h"
#include "support/player_client.h"

namespace {

using vorn::bench::asio_echo_floor;
using vorn::bench::echo_clients;
using vorn::bench::fast_cell;
using vorn::bench::gathered_writer;
using vorn::bench::loopback;
using vorn::bench::tcp;
using vorn::test::router_cluster;
using vorn_test::player_client;
using clock_type = std::chrono::steady_clock;

constexpr std::chrono::seconds kAnswerLimit{30};
constexpr std::uint32_t kCellId = 3;

// The real cell: "echo" answers the sending player, "broadcast" goes to every player.
const std::string kCellScript = std::string(vorn::test::kLuaToPlayer) + R"lua(local app_
local me = vorn_config.get_component_id()

function vorn_init(app) app_ = app return 0 end
function vorn_update(diff) end
function vorn_call_function(command) return "" end

function vorn_update_channel(packet)
    if packet:getPacketType() ~= NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME then return end
    local from = packet:getFromComponentID()
    local verb = packet:readString():match('"Cmd":"[^".]*%.([^"]*)"')
    if verb == "echo" then
        to_player(app_, me, from, "echo")
    elseif verb == "broadcast" then
        app_:post_message("broadcast")
    end
end
)lua";

// A player's game frame with "Role.<command>" as its "Cmd".
std::string game_frame(const std::string& role_id, const std::string& command) {
    return player_client::game(role_id, R"({"Cmd":"Role.)" + command + R"(","Content":{}})");
}

std::string role_of(const std::string& prefix, std::size_t i) { return prefix + std::to_string(i); }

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

// The floor, one for the whole program.
asio_echo_floor& floor_server() {
    static asio_echo_floor floor;
    return floor;
}

// Messages per CPU-second of the floor's thread, `count` echoes over `clients`.
double floor_per_cpu_s(echo_clients& clients, std::uint64_t count) {
    const double before = floor_server().cpu_seconds();
    const std::uint64_t echoed = clients.run(count);
    const double cpu = floor_server().cpu_seconds() - before;
    return cpu > 0 ? static_cast<double>(echoed) / cpu : 0;
}

// Wall time and router CPU time of a measured stretch.
class router_meter {
public:
    explicit router_meter(pid_t router) : router_(router) {}
    void start() {
        cpu0_ = process_cpu_seconds(router_);
        wall0_ = clock_type::now();
    }
    void stop() {
        cpu_ += process_cpu_seconds(router_) - cpu0_;
        wall_ += std::chrono::duration<double>(clock_type::now() - wall0_).count();
    }
    double cpu() const { return cpu_; }
    double wall() const { return wall_; }

private:
    pid_t router_;
    double cpu0_ = 0;
    double cpu_ = 0;
    clock_type::time_point wall0_;
    double wall_ = 0;
};

// The process's resident memory in MiB (VmRSS).
double resident_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;  // in kB
    }
    throw std::runtime_error("no VmRSS of the router");
}

// Percentile of sorted values.
double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

void set_latencies(benchmark::State& state, const std::string& prefix, std::vector<double>& latencies_ms) {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    state.counters[prefix + "p50_ms"] = percentile(latencies_ms, 0.50);
    state.counters[prefix + "p99_ms"] = percentile(latencies_ms, 0.99);
    state.counters[prefix + "p999_ms"] = percentile(latencies_ms, 0.999);
}

// `what` per second and per router CPU-second, the router's CPU share, and the latency
// percentiles.
void set_counters(benchmark::State& state, const std::string& what, std::size_t count, const router_meter& meter,
                  std::vector<double>& latencies_ms) {
    state.counters[what + "_per_s"] = meter.wall() > 0 ? static_cast<double>(count) / meter.wall() : 0;
    state.counters[what + "_per_router_cpu_s"] = meter.cpu() > 0 ? static_cast<double>(count) / meter.cpu() : 0;
    state.counters["router_cpu_share"] = meter.wall() > 0 ? meter.cpu() / meter.wall() : 0;
    if (!latencies_ms.empty()) set_latencies(state, "", latencies_ms);
}

void set_floor(benchmark::State& state, const std::string& what, double floor) {
    state.counters["floor_per_cpu_s"] = floor;
    state.counters["floor_ratio"] = floor > 0 ? state.counters[what + "_per_router_cpu_s"].value / floor : 0;
}

// N players over plain TCP, driven from the calling thread: their logins, a closed loop with one
// echo frame in flight per player, and an open loop at a fixed rate over all of them; after the
// logins each player sends a heartbeat every `heartbeat` (10 s by default). Every answer counts;
// an answer is matched to the oldest frame its player has in flight. Every wait is bounded: past
// it, std::runtime_error.
class player_load {
public:
    player_load(std::uint16_t port, const std::string& role_prefix, std::size_t n,
                clock_type::duration heartbeat = std::chrono::seconds(10))
        : port_(port), heartbeat_every_(heartbeat) {
        for (std::size_t i = 0; i < n; ++i) players_.push_back(std::make_shared<player>(io_, role_of(role_prefix, i)));
    }

    // Every player connects and logs in at once. Seconds from the first connect until the last
    // login answer.
    double connect_and_login() {
        const clock_type::time_point start = clock_type::now();
        for (const std::shared_ptr<player>& p : players_) {
            p->socket.async_connect(loopback(port_), [this, p](const boost::system::error_code& ec) {
                if (ec) throw std::runtime_error("connect: " + ec.message());
                p->socket.set_option(tcp::no_delay(true));
                read(p);
                p->out.append_raw(player_client::wire_bytes(player_client::login(p->role), false));
                p->out.flush(p);
            });
        }
        run_until([&] { return logins_ == players_.size(); }, kAnswerLimit);
        heartbeat();
        return std::chrono::duration<double>(last_login_ - start).count();
    }

    // Until `count` more answers have come and nothing is in flight.
    void closed_loop(std::uint64_t count, std::vector<double>& latencies_ms) {
        latencies_ = &latencies_ms;
        target_ = answers_ + count;
        closed_ = true;
        for (const std::shared_ptr<player>& p : players_) {
            if (answers_ + in_flight_ < target_) send(*p, clock_type::now());
        }
        run_until([&] { return in_flight_ == 0 && answers_ >= target_; }, kAnswerLimit);
        closed_ = false;
    }

    // `count` frames at `rate` per second, the players taking turns; latencies from each frame's
    // scheduled send. The loop polls instead of sleeping on a timer: a sleeping client would
    // count its own wake-up delay as the router's.
    void open_loop(double rate, std::uint64_t count, std::vector<double>& latencies_ms) {
        latencies_ = &latencies_ms;
        const std::uint64_t target = answers_ + count;
        const auto interval = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1 / rate));
        const clock_type::time_point start = clock_type::now();
        const clock_type::time_point deadline =
            start + kAnswerLimit + std::chrono::seconds(static_cast<long>(static_cast<double>(count) / rate));
        std::uint64_t sent = 0;
        io_.restart();
        while (answers_ < target) {
            const clock_type::time_point now = clock_type::now();
            if (now > deadline) throw std::runtime_error("players got no answer in time");
            while (sent < count && start + interval * sent <= now) {
                send(*players_[sent % players_.size()], start + interval * sent);
                ++sent;
            }
            io_.poll();
            if (io_.stopped()) io_.restart();
        }
    }

private:
    struct player {
        player(boost::asio::io_service& io, std::string role_id)
            : role(std::move(role_id)),
              frame(player_client::wire_bytes(game_frame(role, "echo"), false)),
              socket(io),
              in(vorn::PLAYER_READ_BUFFER_NEED),
              out(socket) {}
        std::string role;
        std::string frame;
        tcp::socket socket;
        vorn::network::io_buffer in;
        gathered_writer out;
        std::deque<clock_type::time_point> sent;  // frames in flight
        bool logged_in = false;
    };

    // Game frames do not hold a session, heartbeats do: every player sends one now and then
    // while the players run (they get no answer).
    void heartbeat() {
        const std::string beat = player_client::wire_bytes(player_client::heartbeat(), false);
        for (const std::shared_ptr<player>& p : players_) {
            p->out.append_raw(beat);
            p->out.flush(p);
        }
        heartbeat_timer_.expires_after(heartbeat_every_);
        heartbeat_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) heartbeat();
        });
    }

    void run_until(const std::function<bool()>& done, clock_type::duration limit) {
        const clock_type::time_point deadline = clock_type::now() + limit;
        io_.restart();
        while (!done()) {
            if (clock_type::now() > deadline) throw std::runtime_error("players got no answer in time");
            io_.run_one_for(std::chrono::milliseconds(100));
        }
    }

    void send(player& p, clock_type::time_point at) {
        p.sent.push_back(at);
        ++in_flight_;
        p.out.append_raw(p.frame);
        p.out.flush(nullptr);
    }

    void read(const std::shared_ptr<player>& p) {
        p->socket.async_read_some(boost::asio::buffer(p->in.wdata(), p->in.space()),
                                  [this, p](const boost::system::error_code& ec, std::size_t n) {
                                      if (ec) throw std::runtime_error(p->role + ": " + ec.message());
                                      p->in.produce(n);
                                      for (;;) {
                                          vorn::network::io_buffer payload;
                                          const auto status = vorn::base_msg_filter::vornsocket_read(p->in, payload);
                                          if (status == vorn::MSG_UNCOMPLETE) break;
                                          if (status != vorn::MSG_COMPLETE) throw std::runtime_error("bad frame");
                                          answered(*p, payload);
                                      }
                                      read(p);
                                  });
    }

    void answered(player& p, const vorn::network::io_buffer& payload) {
        const clock_type::time_point now = clock_type::now();
        if (!p.logged_in) {
            const std::string text(reinterpret_cast<const char*>(payload.data()), payload.length());
            if (!player_client::is_login_ok(text))
                throw std::runtime_error(p.role + " login: " + player_client::error_code_text(text));
            p.logged_in = true;
            ++logins_;
            last_login_ = now;
            return;
        }
        if (p.sent.empty()) throw std::runtime_error(p.role + ": an answer to no frame");
        latencies_->push_back(std::chrono::duration<double, std::milli>(now - p.sent.front()).count());
        p.sent.pop_front();
        --in_flight_;
        ++answers_;
        if (closed_ && answers_ + in_flight_ < target_) send(p, now);
    }

    std::uint16_t port_;
    clock_type::duration heartbeat_every_;
    boost::asio::io_service io_;
    boost::asio::steady_timer heartbeat_timer_{io_};
    std::vector<std::shared_ptr<player>> players_;
    std::size_t logins_ = 0;
    clock_type::time_point last_login_;
    std::uint64_t answers_ = 0;
    std::uint64_t in_flight_ = 0;
    std::uint64_t target_ = 0;
    bool closed_ = false;
    std::vector<double>* latencies_ = nullptr;
};

// Up to 1024 players connect from 127.0.0.1: no bound on connections per address. Players
// here send as fast as they are answered: their token bucket is off.
constexpr const char* kNoAddressBound = "<client_connections_per_address>0</client_connections_per_address>";

router_cluster::options real_cell_options(unsigned quota) {
    router_cluster::options o;
    o.player_cell_script = kCellScript;
    o.general_xml = "<channel_update_quota>" + std::to_string(quota) + "</channel_update_quota>" + kNoAddressBound +
                    vorn::test::kNoFrameBucket;
    return o;
}

// The fast cell's cluster; the players' token bucket at the sample settings, or off.
router_cluster::options fast_cell_options(bool frame_bucket = false) {
    router_cluster::options o;
    o.player_cell = false;
    o.general_xml = std::string(kNoAddressBound) + (frame_bucket ? "" : vorn::test::kNoFrameBucket);
    return o;
}

// Waits until the router places players on a cell (it learns the cells from the master a moment
// after they link): the probe player's login succeeds.
void wait_for_placement(router_cluster& cluster) {
    if (!vorn::test::logged_in(cluster, 0, "probe")) throw std::runtime_error("no player cell for the router");
}

// The fast cell of a cluster, registered with its master and linked by its router.
std::unique_ptr<fast_cell> linked_fast_cell(router_cluster& cluster) {
    auto cell = std::make_unique<fast_cell>(cluster.master().port(), kCellId);
    if (!vorn::test::eventually([&] { return cell->routers_linked() != 0; }, kAnswerLimit))
        throw std::runtime_error("the router did not link the fast cell");
    wait_for_placement(cluster);
    return cell;
}

// The closed loop over `load`, `count` answers per iteration, then an open loop at half its rate
// for about `open_seconds`; the counters of both.
void echo_run(benchmark::State& state, router_cluster& cluster, player_load& load, std::uint64_t count,
              double open_seconds, const std::function<void()>& after_iteration) {
    router_meter meter(cluster.router().runner.pid());
    std::vector<double> latencies_ms;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        meter.start();
        load.closed_loop(count, latencies_ms);
        meter.stop();
        frames += count;
        after_iteration();
    }
    set_counters(state, "frames", frames, meter, latencies_ms);
    const double rate = state.counters["frames_per_s"].value / 2;
    std::vector<double> open_ms;
    load.open_loop(rate, std::max<std::uint64_t>(100, static_cast<std::uint64_t>(rate * open_seconds)), open_ms);
    state.counters["open_rate"] = rate;
    set_latencies(state, "open_", open_ms);
}

// Players "load-0" to "load-<n-1>" logged in one after the other.
std::vector<std::unique_ptr<player_client>> logged_in_players(router_cluster& cluster, std::size_t n,
                                                              const player_client::options& o) {
    std::vector<std::unique_ptr<player_client>> clients;
    for (std::size_t i = 0; i < n; ++i) {
        clients.push_back(vorn::test::logged_in(cluster, 0, role_of("load-", i), o));
        if (!clients.back()) throw std::runtime_error("no login for " + role_of("load-", i));
    }
    return clients;
}

// The first player sends `ask`, then every player reads one delivery; latencies from the ask.
// The deliveries read.
std::size_t delivery_round(const std::vector<std::unique_ptr<player_client>>& clients, const std::string& ask,
                           std::vector<double>& latencies_ms) {
    const clock_type::time_point sent = clock_type::now();
    clients.front()->send_payload(ask);
    for (const std::unique_ptr<player_client>& client : clients) {
        if (client->read_payload(kAnswerLimit).empty()) throw std::runtime_error("a player got no delivery");
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - sent).count());
    }
    return clients.size();
}

// Runs `body`; a failure skips the benchmark with the router's and the master's logs.
void guarded(benchmark::State& state, router_cluster& cluster, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        std::cerr << "router log:\n" << cluster.router().log() << '\n';
        if (cluster.master().runner.running()) std::cerr << "master log:\n" << cluster.master().log() << '\n';
        state.SkipWithError(e.what());
    }
}

void BM_RouterEcho(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    router_cluster cluster(real_cell_options(static_cast<unsigned>(state.range(1))));
    guarded(state, cluster, [&] {
        wait_for_placement(cluster);
        player_load load(cluster.router().port(), "load-", players);
        load.connect_and_login();
        echo_run(state, cluster, load, std::max<std::uint64_t>(players, 30), 3.0, [] {});
    });
}

void BM_RouterBroadcast(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    router_cluster cluster(real_cell_options(static_cast<unsigned>(state.range(1))));
    guarded(state, cluster, [&] {
        const auto clients = logged_in_players(cluster, players, player_client::options());
        const std::string ask = game_frame("load-0", "broadcast");
        router_meter meter(cluster.router().runner.pid());
        std::vector<double> latencies_ms;
        std::size_t deliveries = 0;
        for (auto _ : state) {
            meter.start();
            deliveries += delivery_round(clients, ask, latencies_ms);
            meter.stop();
        }
        set_counters(state, "deliveries", deliveries, meter, latencies_ms);
    });
}

void BM_RouterEchoFast(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    router_cluster cluster(fast_cell_options());
    guarded(state, cluster, [&] {
        const std::unique_ptr<fast_cell> cell = linked_fast_cell(cluster);
        player_load load(cluster.router().port(), "load-", players);
        load.connect_and_login();
        echo_clients floor_clients(floor_server().port(), static_cast<int>(players));
        const std::uint64_t count = std::max<std::uint64_t>(20000, players * 20);
        double floor_sum = 0;
        int floor_runs = 0;
        echo_run(state, cluster, load, count, 2.0, [&] {
            floor_sum += floor_per_cpu_s(floor_clients, count);
            ++floor_runs;
        });
        set_floor(state, "frames", floor_runs > 0 ? floor_sum / floor_runs : 0);
    });
}

void BM_RouterBroadcastFast(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    const bool multicast = state.range(1) != 0;
    router_cluster cluster(fast_cell_options());
    guarded(state, cluster, [&] {
        const std::unique_ptr<fast_cell> cell = linked_fast_cell(cluster);
        player_client::options websocket;
        websocket.websocket = true;
        const auto clients = logged_in_players(cluster, players, websocket);
        std::string targets;
        for (std::size_t i = 0; i < players; ++i) targets += (i == 0 ? "" : ",") + role_of("load-", i);
        cell->set_multicast_targets(targets);
        echo_clients floor_clients(floor_server().port(), static_cast<int>(players));
        const std::string ask = game_frame("load-0", multicast ? "multicast" : "broadcast");
        router_meter meter(cluster.router().runner.pid());
        std::vector<double> latencies_ms;
        std::size_t deliveries = 0;
        double floor_sum = 0;
        int floor_runs = 0;
        for (auto _ : state) {
            meter.start();
            deliveries += delivery_round(clients, ask, latencies_ms);
            meter.stop();
            floor_sum += floor_per_cpu_s(floor_clients, players);
            ++floor_runs;
        }
        set_counters(state, "deliveries", deliveries, meter, latencies_ms);
        set_floor(state, "deliveries", floor_runs > 0 ? floor_sum / floor_runs : 0);
    });
}

void BM_RouterConnectStorm(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    router_cluster cluster(fast_cell_options());
    guarded(state, cluster, [&] {
        const std::unique_ptr<fast_cell> cell = linked_fast_cell(cluster);
        std::vector<double> seconds;
        int round = 0;
        for (auto _ : state) {
            player_load load(cluster.router().port(), "storm" + std::to_string(round++) + "-", players);
            seconds.push_back(load.connect_and_login());
        }
        std::sort(seconds.begin(), seconds.end());
        state.counters["last_login_s"] = seconds[seconds.size() / 2];
        state.counters["last_login_max_s"] = seconds.back();
    });
}

void BM_RouterPacedKeepAlives(benchmark::State& state) {
    constexpr double kRate = 10;  // the player's commands a second
    constexpr double kSeconds = 40;
    const auto heartbeat = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(1.0 / static_cast<double>(state.range(0))));
    router_cluster cluster(fast_cell_options(true));
    guarded(state, cluster, [&] {
        const std::unique_ptr<fast_cell> cell = linked_fast_cell(cluster);
        player_load load(cluster.router().port(), "paced-", 1, heartbeat);
        load.connect_and_login();
        const auto count = static_cast<std::uint64_t>(kRate * kSeconds);
        std::vector<double> answers_ms;
        for (auto _ : state) {
            answers_ms.clear();
            load.open_loop(kRate, count, answers_ms);
        }
        const auto last = answers_ms.end() - static_cast<std::ptrdiff_t>(kRate * 10);
        state.counters["last_10s_max_ms"] = *std::max_element(last, answers_ms.end());
        set_latencies(state, "", answers_ms);
        state.counters["max_ms"] = answers_ms.back();
    });
}

void BM_RouterReleaseMemory(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    router_cluster cluster(fast_cell_options());
    guarded(state, cluster, [&] {
        const std::unique_ptr<fast_cell> cell = linked_fast_cell(cluster);
        const pid_t router = cluster.router().runner.pid();
        const double base = resident_mib(router);
        double peak = 0;
        double after = 0;
        int round = 0;
        for (auto _ : state) {
            {
                player_load load(cluster.router().port(), "mem" + std::to_string(round++) + "-", players);
                load.connect_and_login();
                peak = resident_mib(router);
            }
            // Settled: the closes handled and the handlers back in the pool.
            double last = resident_mib(router);
            vorn::test::eventually(
                [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    const double now = resident_mib(router);
                    const bool settled = now == last;
                    last = now;
                    return settled;
                },
                kAnswerLimit);
            after = last;
        }
        // The router's pool defaults: handler_pool_high 1000 idle handlers, each with its read
        // buffer (65544 bytes: 17 pages) and a write buffer of 4096 bytes.
        constexpr double kIdleHandlersMib = 1000.0 * (17 * 4096 + 4096) / (1024 * 1024);
        state.counters["rss_base_mib"] = base;
        state.counters["rss_peak_mib"] = peak;
        state.counters["rss_after_mib"] = after;
        state.counters["rss_bound_mib"] = base + kIdleHandlersMib + 10;
    });
}

void BM_RouterFlood(benchmark::State& state) {
    constexpr int kFloodFrames = 15000;
    constexpr double kSeconds = 10;
    const auto players = static_cast<std::size_t>(state.range(0));
    router_cluster::options o;
    o.player_cell_script = kCellScript;
    o.general_xml = "<channel_update_quota>64</channel_update_quota>";
    if (state.range(1) == 0) o.general_xml += vorn::test::kNoFrameBucket;
    router_cluster cluster(o);
    guarded(state, cluster, [&] {
        wait_for_placement(cluster);
        player_load load(cluster.router().port(), "load-", players);
        load.connect_and_login();
        const double rate = static_cast<double>(players);  // one command a second each
        const auto count = static_cast<std::uint64_t>(rate * kSeconds);
        std::vector<double> alone_ms, flood_ms;
        for (auto _ : state) {
            load.open_loop(rate, count, alone_ms);
            const std::unique_ptr<player_client> flooder = vorn::test::logged_in(cluster, 0, "flooder");
            if (!flooder) throw std::runtime_error("no login for the flooder");
            std::string flood;
            for (int i = 0; i < kFloodFrames; ++i)
                flood += player_client::wire_bytes(game_frame("flooder", "echo"), false);
            flooder->send_raw(flood);  // the socket buffers take it all
            load.open_loop(rate, count, flood_ms);
        }
        set_latencies(state, "", alone_ms);
        set_latencies(state, "flood_", flood_ms);
    });
}

void BM_RouterHeartbeatFlood(benchmark::State& state) {
    static constexpr vorn_test::flood_kind kKinds[] = {vorn_test::flood_kind::compressed_heartbeat,
                                                       vorn_test::flood_kind::heartbeat,
                                                       vorn_test::flood_kind::heartbeat_websocket,
                                                       vorn_test::flood_kind::ping};
    const vorn_test::flood_kind kind = kKinds[state.range(1)];
    constexpr double kRate = 10;  // the player's commands a second
    constexpr double kSeconds = 10;
    router_cluster::options o;
    o.player_cell_script = kCellScript;
    router_cluster cluster(o);
    guarded(state, cluster, [&] {
        wait_for_placement(cluster);
        player_load load(cluster.router().port(), "steady-", 1);
        load.connect_and_login();
        const auto count = static_cast<std::uint64_t>(kRate * kSeconds);
        router_meter alone(cluster.router().runner.pid());
        router_meter flooded(cluster.router().runner.pid());
        std::vector<double> alone_ms, flood_ms;
        std::uint64_t sent = 0;
        std::uint64_t frames = 0;
        for (auto _ : state) {
            alone.start();
            load.open_loop(kRate, count, alone_ms);
            alone.stop();
            const vorn_test::heartbeat_flood flood(cluster.router().port(), state.range(0), kind);
            flooded.start();
            const std::uint64_t frames_before = flood.frames();
            load.open_loop(kRate, count, flood_ms);
            flooded.stop();
            sent = flood.sent();
            frames = flood.frames() - frames_before;
        }
        set_latencies(state, "", alone_ms);
        state.counters["max_ms"] = alone_ms.back();
        set_latencies(state, "flood_", flood_ms);
        state.counters["flood_max_ms"] = flood_ms.back();
        state.counters["router_cpu_share"] = alone.cpu() / alone.wall();
        state.counters["flood_router_cpu_share"] = flooded.cpu() / flooded.wall();
        state.counters["flood_wire_mib_per_s"] = static_cast<double>(sent) / (1024 * 1024) / flooded.wall();
        state.counters["flood_frames_per_s"] = static_cast<double>(frames) / flooded.wall();
    });
}

BENCHMARK(BM_RouterEcho)
    ->ArgsProduct({{1, 64, 1024}, {4, 32}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterBroadcast)
    ->ArgsProduct({{1, 64, 1024}, {4, 32}})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterEchoFast)->Arg(1)->Arg(64)->Arg(1024)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterBroadcastFast)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterConnectStorm)->Arg(1024)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterFlood)->Args({64, 1})->Args({64, 0})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterHeartbeatFlood)->ArgsProduct({{1, 4}, {0, 1, 2, 3}})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterPacedKeepAlives)->Arg(2)->Arg(3)->Arg(5)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterReleaseMemory)->Arg(5000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
