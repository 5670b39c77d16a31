// Cost of a login as the number of players online grows: a router's player side in this process
// (the settings a router's configuration gives by default, then its player listener on loopback,
// a master link and one player cell linked over real loopback connections:
// router_test::router_side), the player directory filled in this process with
// players of that cell, and real clients logging in. Each timed login is one login frame on a
// connection opened beforehand, until its "ok" (placement, directory entry, report to the
// master); the connections are closed, their logouts done, the peers' input read and the
// directory brought to the next round's number of players between rounds, untimed.
//
// BM_LoginWithPlayersOnline: one run of rounds with kFewOnline and with kManyOnline players
// online, in turn (so that both see the machine's other load alike). Counters:
// logins_per_s_<n> for each number, the median of its rounds' rates (a round that another
// process slowed down counts little), and ratio (the second over the first; a login costs the
// same whatever the number online when it is near 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/router/router_test_support.h"
#include "support/eventually.h"
#include "support/player_client.h"
#include "support/process_runner.h"

namespace {

using router_test::router_side;
using vorn::proxy_mgr;
using vorn_test::player_client;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t kFewOnline = 100;
constexpr std::size_t kManyOnline = 20000;
constexpr std::size_t kRound = 200;   // connections opened, then logged in, per round
constexpr std::size_t kLogins = 8000;  // timed logins per number online

std::string online_role(std::size_t i) { return "online-" + std::to_string(i); }

// Players of other sessions, all on the player cell, added or removed until the directory
// holds `online`.
void set_online(router_side& router, std::size_t online) {
    proxy_mgr& directory = proxy_mgr::instance();
    const std::string cell = router.cell().ch->get_channel_key();
    for (std::size_t i = directory.size(); i < online; ++i) {
        std::uint8_t exists = 0;
        directory.bind_session(online_role(i), router_test::kRouterId, "client-1-" + online_role(i) + "-10.0.0.9:1",
                               exists)
            ->add_cell_mailbox(vorn::MODULE_CELL_PLAYER, cell);
    }
    for (std::size_t i = directory.size(); i > online; --i) directory.erase(online_role(i - 1));
}

// Logins per second of one round of kRound logins with the directory at `online` players.
double round_rate(router_side& router, std::size_t online, std::size_t round) {
    set_online(router, online);
    std::vector<std::unique_ptr<player_client>> clients;
    for (std::size_t i = 0; i < kRound; ++i) clients.push_back(std::make_unique<player_client>(router.port()));
    const auto start = clock_type::now();
    for (std::size_t i = 0; i < kRound; ++i) {
        const std::string role = "login-" + std::to_string(online) + "-" + std::to_string(round * kRound + i);
        clients[i]->send_payload(player_client::login(role));
        if (!player_client::is_login_ok(clients[i]->read_payload()))
            throw std::runtime_error("no login answer for " + role);
    }
    const double rate =
        static_cast<double>(kRound) / std::chrono::duration<double>(clock_type::now() - start).count();
    clients.clear();
    if (!vorn::test::eventually([&] { return proxy_mgr::instance().size() == online; },
                                std::chrono::milliseconds(30000)))
        throw std::runtime_error("logouts not done");
    router.master().received();
    router.cell().received();
    return rate;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The settings of a router whose configuration names nothing but its kind (player placement on).
void default_router_settings() {
    const vorn::test::temp_dir dir("vorn_login_bench");
    vorn::test::write_text_file(dir.file("router.xml"),
                                "<serverapp><general><component_name>routerapp</component_name></general></serverapp>");
    if (vorn::server_config::instance().parse_config(dir.file("router.xml")) != 0)
        throw std::runtime_error("configuration not read");
}

void BM_LoginWithPlayersOnline(benchmark::State& state) {
    default_router_settings();
    router_side::options o;
    o.connections_per_address = 0;  // each round opens kRound connections from one address
    router_side router(o);
    for (auto _ : state) {
        const auto start = clock_type::now();
        std::vector<double> few_rates;
        std::vector<double> many_rates;
        for (std::size_t round = 0; round * kRound < kLogins; ++round) {
            few_rates.push_back(round_rate(router, kFewOnline, round));
            many_rates.push_back(round_rate(router, kManyOnline, round));
        }
        const double few = median(few_rates);
        const double many = median(many_rates);
        state.counters["logins_per_s_" + std::to_string(kFewOnline)] = few;
        state.counters["logins_per_s_" + std::to_string(kManyOnline)] = many;
        state.counters["ratio"] = many / few;
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    }
}
BENCHMARK(BM_LoginWithPlayersOnline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
