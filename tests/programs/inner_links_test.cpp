// The inner listener of real cell and master processes, each with its own Redis and port, and
// peers written here: hello and welcome, keep-alive both ways, the connect timer, console
// admission, the registry's clash rules on hello, hellos that are not a component's, what a closed
// link leaves behind, address admission and a port already taken.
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
#include "programs/script_cell.h"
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
    while (!peer.closed && steady::now() - last_keep_alive < 20s) {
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
    EXPECT_TRUE(peer.wait_closed());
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

// A link that said hello and then sent a signed console frame takes, when it closes, its hello's
// channel and component with it as well as its console channel: the next tick removes them, nothing
// more is sent to the dead link (the master's announcement of a new cell, a cell's answer to a
// player, both of which go to every router), and its id is free for a new hello.
TEST_P(InnerLinks, AClosedLinkTakesTheChannelOfItsHelloWithItAfterAConsoleFrame) {
    const program_case& p = GetParam();
    auto process = started(p);
    const std::string removed = "components: remove_component! key_routerapp-1-7-127.0.0.1:";
    {
        inner_peer link(process->port());
        link.say_hello(router_identity(7));
        ASSERT_FALSE(link.await_welcome().empty());
        if (p.type == MASTERAPP_TYPE) {
            link.send_frame(console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_NULL, "status"));
            ASSERT_EQ(link.read_console_answer(), "failed");
        } else {
            link.send_frame(console_payload(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, p.module, "announce"));
            ASSERT_TRUE(process->wait_log("********channel handle_straight_console_msg"));
        }
    }
    EXPECT_TRUE(process->wait_log(removed));

    // A live router sees what goes to every router: in the master the announcement of a cell
    // that says hello, in the cell its answer to a player's command.
    inner_peer live(process->port());
    live.say_hello(router_identity(8));
    ASSERT_FALSE(live.await_welcome().empty());
    if (p.type == MASTERAPP_TYPE) {
        inner_peer cell(process->port());
        cell.say_hello(cell_identity(9, MODULE_CELL_GAME));
        ASSERT_FALSE(cell.await_welcome().empty());
        const std::string announced = live.read_payload();
        ASSERT_FALSE(announced.empty());
        EXPECT_EQ(static_cast<std::uint8_t>(announced[0]), NETWORK_MESSAGE_TYPE_COMPONENT);
    } else {
        live.send_frame(client_game_payload("role-1", "3", R"({"Cmd":"Game.ping"})"));
        const std::string answer = live.read_payload();
        EXPECT_NE(answer.find(R"("Pong":"role-1")"), std::string::npos) << answer;
    }

    inner_peer again(process->port());
    again.say_hello(router_identity(7));
    EXPECT_FALSE(again.await_welcome().empty());
    const std::string log = process->log();
    EXPECT_EQ(count_of(log, "weak_ptr lock fail"), 0u);
    EXPECT_EQ(count_of(log, removed), 1u);
    EXPECT_EQ(count_of(log, "components: add_component! "), p.type == MASTERAPP_TYPE ? 4u : 3u);
}

// A hello whose source type is not master, router or cell is refused like a clash: no welcome,
// the link closed, a warning, and nothing registered.
TEST_P(InnerLinks, AHelloThatIsNotAComponentsIsRefused) {
    const program_case& p = GetParam();
    auto process = started(p);
    const COMPONENT_TYPE types[] = {UNKNOWN_COMPONENT_TYPE, GATEWAYAPP_TYPE, CLIENT_TYPE, CONSOLE_TYPE,
                                    COMPONENT_END_TYPE, static_cast<COMPONENT_TYPE>(200)};
    for (const COMPONENT_TYPE type : types) {
        inner_peer peer(process->port());
        peer_identity who = router_identity(40);
        who.type = type;
        peer.say_hello(who);
        EXPECT_EQ(peer.await_welcome(), "") << static_cast<int>(type);
        EXPECT_TRUE(peer.closed) << static_cast<int>(type);
        EXPECT_TRUE(process->wait_log("[HelloRefused] hello of a type that is not a component refused, closing -- type:" +
                                      std::to_string(static_cast<int>(type)) + " ip:127.0.0.1"));
    }
    inner_peer router(process->port());
    router.say_hello(router_identity(40));
    EXPECT_FALSE(router.await_welcome().empty());
    const std::string log = process->log();
    EXPECT_EQ(count_of(log, "components: add_component! "), 1u);
    EXPECT_EQ(severity_of(log, "[HelloRefused]"), "warning");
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
