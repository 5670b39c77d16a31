// The inner listener of real cell and master processes, each with its own Redis and port, and
// peers written here: hello and welcome, keep-alive both ways, the connect timer, console
// admission, the registry's clash rules on hello, address admission and a port already taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "programs/program_fixture.h"
#include "server/inner/inner_console_message.h"
#include "server/inner/inner_message.h"
#include "support/inner_peer.h"
#include "support/process_runner.h"
#include "support/redis_server.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string kConnectTimeout = "### base_work_handler connect timeout ### -- ip:127.0.0.1";

// The two programs with an inner listener, as the tests configure them.
struct program_case {
    const char* program;
    COMPONENT_TYPE type;
    const char* module_name;
    COMPONENT_MODULE module;
    std::uint32_t id;
};
const program_case kCell{"cell", CELLAPP_TYPE, "game", MODULE_CELL_GAME, 3};
const program_case kMaster{"master", MASTERAPP_TYPE, "null", MODULE_NULL, 0};

std::unique_ptr<inner_process> started(const program_case& p, unsigned session_timeout = 0) {
    config_spec spec{component_name_of(p.program), p.module_name, 1, p.id};
    spec.session_timeout = session_timeout;
    auto process = std::make_unique<inner_process>(p.program, spec);
    process->start();
    return process;
}

void PrintTo(const program_case& p, std::ostream* os) { *os << p.program; }

class InnerLinks : public ::testing::TestWithParam<program_case> {};

std::string program_label(const ::testing::TestParamInfo<program_case>& info) { return info.param.program; }

}  // namespace

// Hello is answered by welcome, byte for byte; then each end sends a keep-alive every 10 s (the
// 10 framed bytes), the peer's keep-alives hold the session open past its time-out, and once they
// stop, other frames do not: the session timer closes the link.
TEST_P(InnerLinks, HelloWelcomeAndKeepAliveBothWays) {
    const program_case& p = GetParam();
    auto process = started(p, 4);
    inner_peer peer(process->port());
    const peer_identity who = router_identity(7);
    peer.say_hello(who);
    ASSERT_EQ(peer.await_welcome(), welcome_payload(p.type, p.module, p.id));
    const auto welcomed = steady::now();
    EXPECT_TRUE(process->wait_log("--- receive hello! from app(name:routerapp key:routerapp-1-7-127.0.0.1:"));
    EXPECT_EQ(count_of(process->log(), "components: add_component! "), 1u);

    // The peer keeps the link alive every second meanwhile; the process's other frames (the
    // master's load view) are skipped.
    std::atomic<bool> keeping{true};
    std::atomic<std::int64_t> last_sent_ns{welcomed.time_since_epoch().count()};
    std::thread keeper([&] {
        while (keeping) {
            try {
                peer.send_keep_alive();
            } catch (const std::exception&) {
                return;
            }
            last_sent_ns = steady::now().time_since_epoch().count();
            std::this_thread::sleep_for(1s);
        }
    });
    std::string frame;
    while (frame != kKeepAliveFrame && !peer.closed && steady::now() - welcomed < 15s) frame = peer.read_raw_frame(15s);
    keeping = false;
    keeper.join();
    const steady::time_point last_keep_alive{steady::duration(last_sent_ns.load())};
    EXPECT_EQ(frame, kKeepAliveFrame);
    EXPECT_FALSE(peer.closed);
    EXPECT_GE(steady::now() - welcomed, 9900ms);

    // Busy without keep-alives: closed by the session time-out (4 s).
    while (!peer.closed && steady::now() - last_keep_alive < 8s) {
        try {
            peer.send_frame(
                std::string("\x07"
                            "busy",
                            5));
        } catch (const std::exception&) {
            break;
        }
        peer.wait_closed(250ms);
    }
    EXPECT_TRUE(peer.wait_closed(1000ms));
    EXPECT_GE(steady::now() - last_keep_alive, 3500ms);
}

// The connect timer: a connection that never identifies itself, and one that sends only badly
// signed console frames, are closed 5 s after they connected with the connect-timeout warning;
// a console whose frame is correctly signed is admitted and stays.
TEST_P(InnerLinks, TheConnectTimerClosesWhatNeverIdentifiesItself) {
    const program_case& p = GetParam();
    auto process = started(p);
    const auto connected = steady::now();
    inner_peer silent(process->port()), unsigned_console(process->port()), console(process->port());
    const std::string content = "status";
    console.send_frame(console_payload(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, p.module, content));
    std::string bad = util::get_md5(content, kDefaultConsoleKey);
    bad[0] = bad[0] == '0' ? '1' : '0';
    while (!unsigned_console.closed && steady::now() - connected < 20s) {
        try {
            unsigned_console.send_frame(
                console_payload_with_signature(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, p.module, bad, content));
        } catch (const std::exception&) {
            break;
        }
        unsigned_console.wait_closed(500ms);
    }
    EXPECT_TRUE(unsigned_console.wait_closed(1000ms));
    EXPECT_TRUE(silent.wait_closed(20000ms));
    EXPECT_GE(steady::now() - connected, 4900ms);
    EXPECT_TRUE(process->wait_log(kConnectTimeout, 2));
    EXPECT_FALSE(console.wait_closed(std::chrono::duration_cast<milliseconds>(connected + 5800ms - steady::now())));
    EXPECT_EQ(count_of(process->log(), kConnectTimeout), 2u);
}

// Protocol errors that do not wait for a timer: a welcome before any hello closes the link (5);
// a second hello on a registered link is dropped with a warning and registers nothing; a console
// frame relayed from a cell is dropped with a warning on a link not registered as a cell.
TEST_P(InnerLinks, ProtocolErrorsAreRefusedByTheirRules) {
    const program_case& p = GetParam();
    auto process = started(p);

    inner_peer early(process->port());
    early.send_frame(welcome_payload(ROUTERAPP_TYPE, MODULE_NULL, 1));
    EXPECT_TRUE(early.wait_closed());
    EXPECT_TRUE(process->wait_log("!!! work_handler handle_message error, close socket. Error Code:5"));

    inner_peer twice(process->port());
    twice.say_hello(router_identity(21));
    ASSERT_FALSE(twice.await_welcome().empty());
    twice.say_hello(router_identity(22));
    EXPECT_TRUE(
        process->wait_log("[Hello] second hello on a registered link dropped -- key:routerapp-1-21-127.0.0.1:"));
    EXPECT_EQ(twice.await_welcome(300ms), "");
    EXPECT_FALSE(twice.closed);

    inner_peer stranger(process->port());
    stranger.send_frame(relayed_console_payload(CELLAPP_TYPE));
    twice.send_frame(relayed_console_payload(CELLAPP_TYPE));
    EXPECT_TRUE(
        process->wait_log("[ConsoleSender] relayed console frame dropped, the link is not registered as its "
                          "source -- source_type:6 link:none ip:127.0.0.1"));
    EXPECT_TRUE(
        process->wait_log("[ConsoleSender] relayed console frame dropped, the link is not registered as its "
                          "source -- source_type:6 link:routerapp-1-21-127.0.0.1:"));
    EXPECT_FALSE(stranger.wait_closed(100ms));
    EXPECT_FALSE(twice.wait_closed(100ms));
    EXPECT_EQ(count_of(process->log(), "components: add_component! "), 1u);
}

// In the cell and the master every address is admitted (no Redis pool): oversize frames close
// their connection, strike nothing and ban nothing.
TEST_P(InnerLinks, EveryAddressIsAdmittedAndStrikesChangeNothing) {
    const program_case& p = GetParam();
    auto process = started(p);
    for (int strike = 0; strike < 5; ++strike) {
        inner_peer peer(process->port());
        peer.send_raw(std::string("\xff\xff\xff\xff", 4));
        EXPECT_TRUE(peer.wait_closed()) << strike;
    }
    EXPECT_TRUE(process->wait_log("vornsocket_read buffer_received data size error!", 5));
    inner_peer after(process->port());
    after.say_hello(router_identity(31));
    EXPECT_FALSE(after.await_welcome().empty());
    const std::string log = process->log();
    EXPECT_EQ(count_of(log, "[Blacklist]"), 0u);
    EXPECT_EQ(count_of(log, "belongs blacklist"), 0u);
    EXPECT_EQ(process->redis.command({"KEYS", "black*"}), "");
}

// A listener whose port is taken ends the start with 11.
TEST_P(InnerLinks, APortAlreadyTakenEndsTheStartWithEleven) {
    const program_case& p = GetParam();
    const taken_port_run run =
        run_on_taken_port(p.program, config_spec{component_name_of(p.program), p.module_name, 1, p.id});
    ASSERT_TRUE(run.info.exited) << run.info;
    EXPECT_EQ(run.info.code, 11);
    EXPECT_TRUE(has_line(run.out, "start fail:11")) << run.out;
    EXPECT_NE(run.log.find("Listen port fail. "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CellAndMaster, InnerLinks, ::testing::Values(kCell, kMaster), program_label);

// The master answers each signed console command through the console channel its frame opened
// (with no cell to run it on, "failed" at once); a badly signed command gets nothing.
TEST(InnerLinksConsole, TheMasterAnswersThroughTheConsoleChannel) {
    auto master = started(kMaster);
    inner_peer console(master->port());
    console.send_frame(console_payload_with_signature(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_NULL,
                                                      std::string(32, '0'), "status"));
    EXPECT_EQ(console.read_frame(300ms), "");
    for (int command = 0; command < 2; ++command) {
        console.send_frame(console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_NULL, "status"));
        EXPECT_EQ(console.read_console_answer(), "failed") << command;
    }
    EXPECT_FALSE(console.closed);
}

// The registry's clash rules on hello, in the master: a peer that clashes with a registered one
// of its server id is closed after flushing, without welcome, and the registered one keeps its
// link; every other peer is welcomed.
TEST(InnerLinksRegistry, HelloFollowsTheClashRules) {
    auto master = started(kMaster);
    struct clash_case {
        const char* what;
        peer_identity first;
        peer_identity second;
        bool refused;
    };
    const clash_case cases[] = {
        {"player cells, same id", cell_identity(5, MODULE_CELL_PLAYER, 101), cell_identity(5, MODULE_CELL_PLAYER, 101),
         true},
        {"player cells, other ids", cell_identity(5, MODULE_CELL_PLAYER, 102),
         cell_identity(6, MODULE_CELL_PLAYER, 102), false},
        {"battle cells, same id", cell_identity(5, MODULE_CELL_BATTLE, 103), cell_identity(5, MODULE_CELL_BATTLE, 103),
         true},
        {"cross battle cells, same id", cell_identity(5, MODULE_CELL_CROSSBATTLE, 104),
         cell_identity(5, MODULE_CELL_CROSSBATTLE, 104), true},
        {"chat cells, other ids", cell_identity(5, MODULE_CELL_CHAT, 105), cell_identity(6, MODULE_CELL_CHAT, 105),
         true},
        {"game and chat cells, same id", cell_identity(5, MODULE_CELL_GAME, 106),
         cell_identity(5, MODULE_CELL_CHAT, 106), true},
        {"chat and cross chat cells, same id", cell_identity(5, MODULE_CELL_CHAT, 107),
         cell_identity(5, MODULE_CELL_CROSSCHAT, 107), false},
        {"player and cross battle cells, same id", cell_identity(5, MODULE_CELL_PLAYER, 108),
         cell_identity(5, MODULE_CELL_CROSSBATTLE, 108), false},
        {"router and cell, same id", router_identity(5, 109), cell_identity(5, MODULE_CELL_GAME, 109), false},
        {"routers, same id", router_identity(5, 110), router_identity(5, 110), true},
        {"routers, other ids", router_identity(5, 111), router_identity(6, 111), false},
        {"same cell, other server ids", cell_identity(5, MODULE_CELL_GAME, 112),
         cell_identity(5, MODULE_CELL_GAME, 113), false},
    };
    std::vector<std::unique_ptr<inner_peer>> kept;
    size_t added = 0;
    for (const clash_case& c : cases) {
        kept.push_back(std::make_unique<inner_peer>(master->port()));
        inner_peer& first = *kept.back();
        first.say_hello(c.first);
        ASSERT_FALSE(first.await_welcome().empty()) << c.what;
        ++added;
        auto second = std::make_unique<inner_peer>(master->port());
        second->say_hello(c.second);
        if (c.refused) {
            EXPECT_EQ(second->await_welcome(), "") << c.what;
            EXPECT_TRUE(second->closed) << c.what;
        } else {
            EXPECT_FALSE(second->await_welcome().empty()) << c.what;
            ++added;
            kept.push_back(std::move(second));
        }
    }
    // A console is never registered through hello.
    inner_peer console(master->port());
    peer_identity console_hello;
    console_hello.type = CONSOLE_TYPE;
    console.say_hello(console_hello);
    EXPECT_EQ(console.await_welcome(), "");
    EXPECT_TRUE(console.closed);

    EXPECT_EQ(count_of(master->log(), "components: add_component! "), added);
    for (const auto& peer : kept) EXPECT_FALSE(peer->wait_closed(10ms));
    EXPECT_EQ(count_of(master->log(), "components: remove_component!"), 0u);
}

}  // namespace vorn::test
