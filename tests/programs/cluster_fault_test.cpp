// The whole cluster under client load rides out its faults in turn: Redis, the master, a router, two
// player cells and a game cell, each a real program, with players that keep sending commands over
// loopback while a player cell is killed and started again, the master is killed and started
// again, and Redis is stopped and started again. Every reply that arrives must answer a command
// its player sent, from the right cell; the players of the other cells keep being served during
// each fault; the killed cell's players are closed; after each restart new logins work again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "programs/router_cluster.h"
#include "support/player_client.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using vorn_test::player_client;

constexpr unsigned kGameCell = 1;
constexpr unsigned kPlayerCellA = 3;  // the cluster's first player cell: the one that is killed
constexpr unsigned kPlayerCellB = 4;
constexpr std::size_t kPlayers = 12;
// How long a player waits for the answer to a command before it sends the next one: a command
// that reached a cell just before it died is never answered.
constexpr auto kAnswerWait = 2s;
// The pause between two commands of a player, which bounds the load.
constexpr auto kPace = 20ms;
// Answers of each kind that each player of the other cells must get during a fault.
constexpr std::size_t kServedDuringFault = 3;

const std::string kRouterHello = "--- receive hello! from app(name:routerapp";
const std::string kCellHello = "--- receive hello! from app(name:cellapp";

router_cluster::options fault_cluster() {
    router_cluster::options o;
    o.player_cell_script = kSeqEchoScript;
    o.cells = {{"player", kPlayerCellB, kSeqEchoScript}, {"game", kGameCell, kSeqEchoScript}};
    // The cells and the router find a restarted master within a second or two.
    o.keepalive_timeout = 1;
    o.general_xml = kNoFrameBucket;  // players send up to 50 commands a second
    return o;
}

// A logged-in player of the load. Its own thread sends a player command ("Role.echo", to its
// player cell) and a game command ("Game.echo", to the game cell) in turn, each with the next
// sequence number, and checks every payload that arrives: it must be the answer to a command this
// player sent and has not had answered yet, from the cell that command went to, and a player's
// commands are answered by one player cell only. The thread ends when the router closes the
// connection, or at stop(). The counts are read by the test thread.
class load_player {
public:
    load_player(std::string role, std::unique_ptr<player_client> client)
        : role_(std::move(role)), client_(std::move(client)), thread_([this] { run(); }) {}
    ~load_player() { stop(); }
    load_player(const load_player&) = delete;
    load_player& operator=(const load_player&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    const std::string& role() const { return role_; }
    std::size_t answered_role() const { return answered_role_; }
    std::size_t answered_game() const { return answered_game_; }
    // The player cell that answers its player commands; 0 before the first answer.
    unsigned player_cell() const { return player_cell_; }
    bool closed() const { return closed_; }
    // The router closed the connection or sent an error reply.
    bool told() const { return closed_ || errors_ != 0; }
    // What was wrong with the payloads that arrived; empty when all were right.
    std::string wrong() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return wrong_;
    }

private:
    void run() {
        for (std::uint64_t seq = 1; !stop_ && !closed_; ++seq) {
            const bool game = seq % 2 == 0;
            const std::string content =
                std::string(R"({"Cmd":")") + (game ? "Game" : "Role") + R"(.echo","Seq":)" + std::to_string(seq) + "}";
            try {
                client_->send_payload(player_client::game(role_, content));
            } catch (const std::exception&) {
                closed_ = true;
                break;
            }
            sent_[seq] = content;
            // A command that never got its answer is forgotten after a while.
            while (sent_.size() > 32) sent_.erase(sent_.begin());
            const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
            while (!stop_ && sent_.count(seq) != 0 && std::chrono::steady_clock::now() < deadline) {
                const std::string payload = client_->read_payload(100ms);
                if (client_->closed) {
                    closed_ = true;
                    break;
                }
                if (!payload.empty()) check(payload);
            }
            std::this_thread::sleep_for(kPace);
        }
    }

    // Takes the answered command out of sent_ and counts its answer; anything else is wrong.
    void check(const std::string& payload) {
        if (!player_client::error_code_text(payload).empty()) {
            ++errors_;
            return;
        }
        for (auto it = sent_.begin(); it != sent_.end(); ++it) {
            const bool game = it->second.find("\"Game.") != std::string::npos;
            const std::vector<unsigned> cells =
                game ? std::vector<unsigned>{kGameCell} : std::vector<unsigned>{kPlayerCellA, kPlayerCellB};
            for (const unsigned cell : cells) {
                if (payload != from_cell(cell, role_, std::to_string(cell) + ":" + it->second)) continue;
                if (game) {
                    ++answered_game_;
                } else {
                    if (player_cell_ != 0 && player_cell_ != cell)
                        note_wrong("answered by player cell " + std::to_string(cell) + " after player cell " +
                                   std::to_string(player_cell_.load()));
                    player_cell_ = cell;
                    ++answered_role_;
                }
                sent_.erase(it);
                return;
            }
        }
        note_wrong("a payload that answers nothing it sent (" + std::to_string(payload.size()) + " bytes)");
    }

    void note_wrong(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wrong_.empty()) wrong_ = role_ + ": " + what;
    }

    const std::string role_;
    std::unique_ptr<player_client> client_;
    std::map<std::uint64_t, std::string> sent_;  // unanswered commands by sequence number
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> answered_role_{0};
    std::atomic<std::size_t> answered_game_{0};
    std::atomic<std::size_t> errors_{0};
    std::atomic<unsigned> player_cell_{0};
    mutable std::mutex mutex_;
    std::string wrong_;
    std::thread thread_;  // last: it starts with every other member in place
};

class ClusterFaults : public ::testing::Test {
protected:
    // A player's answers at one moment.
    struct counts {
        load_player* player;
        std::size_t role;
        std::size_t game;
    };

    // Logs a player in and starts its load.
    load_player& add_player(const std::string& role) {
        std::unique_ptr<player_client> client = logged_in(cluster, 0, role);
        if (!client) throw std::runtime_error("no login for " + role);
        players.push_back(std::make_unique<load_player>(role, std::move(client)));
        return *players.back();
    }
    // A player logged in now, once a command of each kind has been answered.
    load_player& served_login(const std::string& role) {
        load_player& p = add_player(role);
        EXPECT_TRUE(served({{&p, 0, 0}}, 1)) << report();
        return p;
    }

    std::vector<counts> take(const std::vector<load_player*>& group) {
        std::vector<counts> taken;
        for (load_player* p : group) taken.push_back({p, p->answered_role(), p->answered_game()});
        return taken;
    }
    // Waits until each player of `before` has got `more` answers of each kind beyond its counts there.
    bool served(const std::vector<counts>& before, std::size_t more) {
        return cluster.wait_for([&] {
            for (const counts& c : before) {
                if (c.player->answered_role() < c.role + more || c.player->answered_game() < c.game + more)
                    return false;
            }
            return true;
        });
    }
    std::vector<load_player*> open_players() {
        std::vector<load_player*> open;
        for (const auto& p : players)
            if (!p->closed()) open.push_back(p.get());
        return open;
    }
    // One line per player: its player cell, its answers and whether it was closed.
    std::string report() {
        std::string text;
        for (const auto& p : players) {
            text += p->role() + " cell:" + std::to_string(p->player_cell()) +
                    " role:" + std::to_string(p->answered_role()) + " game:" + std::to_string(p->answered_game()) +
                    (p->closed() ? " closed" : "") + "\n";
        }
        return text;
    }
    std::size_t log_count(program_process& p, const std::string& text) { return count_of(p.log(), text); }

    router_cluster cluster{fault_cluster()};
    std::vector<std::unique_ptr<load_player>> players;
};

TEST_F(ClusterFaults, PlayersAreServedThroughACellKillAMasterKillAndARedisRestart) {
    program_process& cell_a = cluster.cell();
    for (program_process* cell : {&cell_a, &cluster.other_cell(0), &cluster.other_cell(1)})
        ASSERT_TRUE(cluster.wait_for([&] { return log_count(*cell, kRouterHello) >= 1; })) << cell->log();
    for (std::size_t i = 0; i < kPlayers; ++i) add_player("fault-" + std::to_string(i));
    ASSERT_TRUE(served(take(open_players()), 2)) << report();
    std::vector<load_player*> on_a, on_b;
    for (const auto& p : players) (p->player_cell() == kPlayerCellA ? on_a : on_b).push_back(p.get());
    ASSERT_FALSE(on_a.empty()) << report();
    ASSERT_FALSE(on_b.empty()) << report();

    // A player cell killed: its players are closed at their next player command, while the others
    // keep being served by the two cells that are left. Started again, it is linked again and takes
    // the next login (it has the fewest players).
    {
        SCOPED_TRACE("player cell killed");
        const auto before = take(on_b);
        cell_a.kill();
        EXPECT_TRUE(cluster.wait_for([&] {
            for (load_player* p : on_a)
                if (!p->told()) return false;
            return true;
        })) << report();
        EXPECT_TRUE(served(before, kServedDuringFault)) << report();

        cell_a.restart();
        EXPECT_TRUE(cluster.wait_for([&] { return log_count(cell_a, kRouterHello) >= 2; })) << cell_a.log();
        EXPECT_EQ(served_login("fault-after-cell").player_cell(), kPlayerCellA) << report();
    }

    // The master killed: routing needs no master, so every player keeps being served. Started again,
    // it gets the hellos of the three cells and the router again, and the router reports a new login
    // to it.
    {
        SCOPED_TRACE("master killed");
        program_process& master = cluster.master();
        const auto before = take(open_players());
        const std::size_t router_hellos = log_count(master, kRouterHello);
        const std::size_t cell_hellos = log_count(master, kCellHello);
        master.kill();
        EXPECT_TRUE(served(before, kServedDuringFault)) << report();

        master.restart();
        EXPECT_TRUE(cluster.wait_for([&] {
            return log_count(master, kRouterHello) > router_hellos && log_count(master, kCellHello) >= cell_hellos + 3;
        })) << master.log();
        served_login("fault-after-master");
        EXPECT_TRUE(cluster.wait_for([&] {
            return log_count(master, "[MASTER_REG] user_id:fault-after-master ") >= 1;
        })) << master.log();
    }

    // Redis stopped: the running programs do not need it, and a login does not wait for it. Started
    // again, the router's pool connects again and a login's address record is written.
    {
        SCOPED_TRACE("Redis stopped");
        const auto before = take(open_players());
        cluster.redis.stop();
        EXPECT_TRUE(served(before, kServedDuringFault)) << report();
        served_login("fault-without-redis");

        cluster.redis.start();
        served_login("fault-after-redis");
        EXPECT_EQ(cluster.redis.command({"GET", "fault-after-redis"}, 1), "127.0.0.1");
        EXPECT_TRUE(served(take(open_players()), kServedDuringFault)) << report();
    }

    for (const auto& p : players) p->stop();
    for (const auto& p : players) EXPECT_EQ(p->wrong(), "");
    for (load_player* p : on_b) EXPECT_FALSE(p->closed()) << p->role();
    for (program_process* p :
         {&cluster.master(), &cell_a, &cluster.other_cell(0), &cluster.other_cell(1), &cluster.router()})
        EXPECT_TRUE(p->runner.running()) << p->program_name();
}

}  // namespace
}  // namespace vorn::test
