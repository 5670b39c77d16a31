// The sample cluster: the master, the two cells and the router of config/ with the scripts of
// scripts/lua/, moved to free loopback ports and the test's own Redis seeded from
// config/redis_seed.txt, linked together, driven by vornctl and played by vornplay; then the faults
// a running cluster must ride out (Redis going away and coming back, a cell killed and started
// again).
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "programs/program_fixture.h"
#include "support/process_runner.h"
#include "support/redis_server.h"

namespace vorn::test {
namespace {

constexpr milliseconds kStartTimeout = kExpectedWithin;
constexpr milliseconds kLinkTimeout = kExpectedWithin;

// Replaces the one occurrence of `from` in `text`; throws when there is not exactly one.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + from.size()) != std::string::npos)
        throw std::runtime_error("the sample configuration does not hold exactly one " + from);
    text.replace(at, from.size(), to);
}

// Runs the commands of config/redis_seed.txt, as scripts/run.sh does.
void seed_sample_data(const vorn_test::redis_server& redis) {
    for (const std::string& line : lines_of(read_text_file(std::string(VORN_SOURCE_DIR) + "/config/redis_seed.txt"))) {
        const std::vector<std::string> words = quoted_words(line);
        if (!words.empty() && words[0][0] != '#') redis.command(words);
    }
}

// The loopback ports the sample configuration names, and the ones the test uses instead.
struct cluster_ports {
    std::uint16_t router = vorn_test::free_loopback_port();
    std::uint16_t master = vorn_test::free_loopback_port();
    std::uint16_t game = vorn_test::free_loopback_port();
    std::uint16_t player = vorn_test::free_loopback_port();
};

// One program of the sample cluster, started from its sample configuration file with the
// addresses moved and the relative paths made absolute; everything else as the sample has it.
class sample_process {
public:
    sample_process(const std::string& program, const std::string& sample, const cluster_ports& ports,
                   const vorn_test::redis_server& redis)
        : runner(program_path(program)), name_(sample) {
        std::string xml = read_text_file(std::string(VORN_SOURCE_DIR) + "/config/" + sample);
        if (xml.empty()) throw std::runtime_error("no sample configuration " + sample);
        replace_once(xml, "<logpath>run/logs</logpath>", "<logpath>" + runner.file("logs") + "</logpath>");
        replace_once(xml, "<port>6390</port>", "<port>" + std::to_string(redis.port()) + "</port>");
        replace_once(xml, "<port>9010</port>", "<port>" + std::to_string(ports.master) + "</port>");
        if (program != "master")
            replace_once(xml, "<path>scripts/lua/</path>",
                         "<path>" + std::string(VORN_SOURCE_DIR) + "/scripts/lua/</path>");
        if (program == "router")
            replace_once(xml, "<port>9000</port>", "<port>" + std::to_string(ports.router) + "</port>");
        if (program == "cell") {
            replace_once(xml, sample == "cell_game.xml" ? "<port>9101</port>" : "<port>9102</port>",
                         "<port>" + std::to_string(sample == "cell_game.xml" ? ports.game : ports.player) + "</port>");
        }
        write_text_file(config_file(), xml);
    }
    ~sample_process() {
        if (runner.running()) {
            runner.send_signal(SIGTERM);
            runner.wait();
        }
    }

    std::string config_file() const { return runner.file("conf.xml"); }

    // Starts the program and waits until it runs its signal loop.
    void start() {
        runner.start({"--console", "--with-config", config_file()});
        if (!runner.wait_for([&] { return !runner.running() || in_signal_wait(runner.pid()); }, kStartTimeout) ||
            !runner.running())
            throw std::runtime_error(name_ + " did not start: " + runner.out() + runner.err());
    }

    // Every log file, concatenated.
    std::string log() const {
        std::string text;
        for (const std::string& file : files_with_suffix(runner.file("logs"), ".log")) text += read_text_file(file);
        return text;
    }
    bool wait_log(const std::string& text, size_t count, milliseconds limit = kLinkTimeout) {
        return runner.wait_for([&] { return count_of(log(), text) >= count; }, limit);
    }

    process_runner runner;

private:
    std::string name_;
};

// The master and the two cells of the sample, over the test's Redis.
class SampleCluster : public ::testing::Test {
protected:
    // A hello of a cell as the master logs it.
    static constexpr const char* kCellHello = "--- receive hello! from app(name:cellapp ";

    void SetUp() override {
        seed_sample_data(redis);
        master.start();
        game.start();
        player.start();
        ASSERT_TRUE(master.wait_log(kCellHello, 2)) << master.log();
    }

    // Runs vornctl with `args` (the master's address and the sample's console key first).
    exit_info vornctl(std::vector<std::string> args, std::string& out) {
        process_runner console(VORN_VORNCTL);
        std::vector<std::string> all = {"--with-config", master.config_file()};
        all.insert(all.end(), args.begin(), args.end());
        const exit_info info = console.run(all, milliseconds(30000));
        out = console.out() + console.err();
        return info;
    }
    exit_info command(const std::string& module, const std::string& text, std::string& out) {
        return vornctl({"--connect", "127.0.0.1:" + std::to_string(ports.master), "--server-id", "1", "--module",
                        module, "--timeout", "10", text},
                       out);
    }

    bool all_running() { return master.runner.running() && game.runner.running() && player.runner.running(); }

    vorn_test::redis_server redis;
    cluster_ports ports;
    sample_process master{"master", "master.xml", ports, redis};
    sample_process game{"cell", "cell_game.xml", ports, redis};
    sample_process player{"cell", "cell_player.xml", ports, redis};
};

// Both cells link to the master; a console command reaches the cells of a module, or every cell,
// and each answers through the master, its "status" naming the cell first and any other command
// unknown; a straight message reaches one cell's scripts, which log it.
TEST_F(SampleCluster, CellsLinkAndTheConsoleReachesThem) {
    std::string out;
    exit_info info = command("game", "status", out);
    EXPECT_TRUE(info.exited && info.code == 0) << info << out;
    ASSERT_EQ(lines_of(out).size(), 1u) << out;
    EXPECT_EQ(lines_of(out)[0].rfind("module=game id=1 uptime_ms=", 0), 0u) << out;

    info = command("0", "status", out);
    EXPECT_TRUE(info.exited && info.code == 0) << info << out;
    EXPECT_EQ(lines_of(out).size(), 2u) << out;
    EXPECT_EQ(count_of(out, "module=game id=1 uptime_ms="), 1u) << out;
    EXPECT_EQ(count_of(out, "module=player id=2 uptime_ms="), 1u) << out;

    info = command("0", "reload", out);
    EXPECT_TRUE(info.exited && info.code == 0) << info << out;
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{"unknown command: reload", "unknown command: reload"})) << out;

    // Nothing has reached the game cell's scripts yet; the straight message does.
    command("game", "status", out);
    EXPECT_EQ(count_of(out, " packets=0 "), 1u) << out;
    info = vornctl({"--connect", "127.0.0.1:" + std::to_string(ports.game), "--server-id", "1", "--module", "game",
                    "--straight", "announce hello"},
                   out);
    EXPECT_TRUE(info.exited && info.code == 0) << info << out;
    EXPECT_TRUE(game.wait_log("straight message: announce hello\n", 1)) << game.log();
    command("game", "status", out);
    EXPECT_EQ(count_of(out, " packets=1 "), 1u) << out;

    // A long text is quoted by its first 256 bytes and its length.
    const std::string long_text = std::string(256, 'a') + std::string(744, 'b');
    info = vornctl({"--connect", "127.0.0.1:" + std::to_string(ports.game), "--server-id", "1", "--module", "game",
                    "--straight", long_text},
                   out);
    EXPECT_TRUE(info.exited && info.code == 0) << info << out;
    EXPECT_TRUE(game.wait_log("straight message: " + std::string(256, 'a') + "...(1000 bytes)\n", 1)) << game.log();
    EXPECT_EQ(game.log().find(std::string(16, 'b')), std::string::npos) << game.log();
    EXPECT_EQ(player.log().find("straight message:"), std::string::npos);
    EXPECT_TRUE(all_running());
}

// Redis stops and comes back under the running cluster: nothing notices (the master and the cells
// read Redis only at start), and a cell started meanwhile ends with 23. A killed cell is dropped
// by the master; started again, it links again and answers the console.
TEST_F(SampleCluster, RedisRestartAndACellRestart) {
    redis.stop();
    {
        sample_process late{"cell", "cell_player.xml", ports, redis};
        const exit_info info = late.runner.run({"--console", "--with-config", late.config_file()});
        EXPECT_TRUE(info.exited && info.code == 23) << info << late.runner.err();
    }
    std::string out;
    exit_info info = command("0", "status", out);
    EXPECT_TRUE(info.exited && info.code == 0) << info << out;
    EXPECT_EQ(count_of(out, "uptime_ms="), 2u) << out;
    redis.start();
    EXPECT_TRUE(all_running());

    game.runner.send_signal(SIGKILL);
    EXPECT_TRUE(game.runner.wait(kStartTimeout).signal == SIGKILL);
    EXPECT_TRUE(master.wait_log("components: remove_component!", 1)) << master.log();
    info = command("game", "status", out);
    EXPECT_TRUE(info.exited && info.code == 1) << info << out;
    EXPECT_TRUE(has_line(out, "failed")) << out;
    EXPECT_TRUE(master.runner.running() && player.runner.running());

    game.start();
    ASSERT_TRUE(master.wait_log(kCellHello, 3)) << master.log();
    info = command("game", "status", out);
    EXPECT_TRUE(info.exited && info.code == 0) << info << out;
    EXPECT_EQ(count_of(out, "uptime_ms="), 1u) << out;
    info = command("0", "status", out);
    EXPECT_TRUE(info.exited && info.code == 0) << info << out;
    EXPECT_EQ(count_of(out, "uptime_ms="), 2u) << out;
    EXPECT_TRUE(all_running());
}

// The sample cluster with its router: players log in and play commands with vornplay.
class SamplePlayers : public SampleCluster {
protected:
    void SetUp() override {
        SampleCluster::SetUp();
        router.start();
        ASSERT_TRUE(master.wait_log("--- receive hello! from app(name:routerapp ", 1)) << master.log();
    }

    // Runs vornplay with `args`; its output and error output go to `out`.
    static exit_info vornplay(const std::vector<std::string>& args, std::string& out) {
        process_runner play(VORN_VORNPLAY);
        const exit_info info = play.run(args, milliseconds(30000));
        out = play.out() + play.err();
        return info;
    }
    // Logs in as `role` (over WebSocket with `websocket`) and sends `commands`.
    exit_info play(const std::string& role, bool websocket, const std::vector<std::string>& commands,
                   std::string& out) {
        // Silence that ends a session: long enough for the answers of a loaded machine.
        std::vector<std::string> args = {"--connect", "127.0.0.1:" + std::to_string(ports.router), "--role", role,
                                         "--wait", "5"};
        if (websocket) args.push_back("--websocket");
        args.insert(args.end(), commands.begin(), commands.end());
        return vornplay(args, out);
    }

    sample_process router{"router", "router.xml", ports, redis};
};

// Over TCP and over WebSocket, a player's commands reach the cell of their module through the
// router, and each answer comes back to that player: the player cell's, the game cell's, and the
// player cell's answer to a command no script knows. Nothing else arrives (the router's logout
// notice of the previous session is not answered to the next one). The sessions that wait for the
// links have roles of their own, so that an answer coming after its session reaches no later one.
TEST_F(SamplePlayers, VornplayPlaysBothModulesOverTcpAndWebSocket) {
    std::string out;
    // The router learns the cells from the master after its hello: wait until both answer.
    int probe = 0;
    ASSERT_TRUE(router.runner.wait_for(
        [&] {
            play("probe-" + std::to_string(++probe), false, {R"({"Cmd":"Role.info"})", R"({"Cmd":"Game.ping"})"},
                 out);
            return count_of(out, "\"Code\":0") == 2;
        },
        kLinkTimeout))
        << out << router.log();

    for (const bool websocket : {false, true}) {
        const exit_info info = play(
            "player-1", websocket, {R"({"Cmd":"Role.info"})", R"({"Cmd":"Game.ping"})", R"({"Cmd":"Bag.use"})"}, out);
        EXPECT_TRUE(info.exited && info.code == 0) << info << out;
        EXPECT_TRUE(has_line(out, websocket ? "connected to 127.0.0.1:" + std::to_string(ports.router) + " (WebSocket)"
                                            : "connected to 127.0.0.1:" + std::to_string(ports.router)))
            << out;
        EXPECT_TRUE(has_line(out, "login: ok")) << out;
        EXPECT_TRUE(
            has_line(out, R"(reply: {"Cmd":"Role.info","Cell":"2","Code":0,"Role":"player-1","Module":"player"})"))
            << out;
        EXPECT_TRUE(
            has_line(out, R"(reply: {"Cmd":"Game.ping","Cell":"1","Code":0,"Pong":"player-1","Module":"game"})"))
            << out;
        EXPECT_TRUE(has_line(out, R"(reply: {"Cmd":"Bag.use","Cell":"2","Code":404})")) << out;
        EXPECT_EQ(count_of(out, "reply"), 3u) << out;
    }
    EXPECT_TRUE(all_running() && router.runner.running());
}

// vornplay's own failures: a bad command line is a usage error (2); a router that is not there
// is an error (1) naming what failed.
TEST_F(SamplePlayers, VornplayFailures) {
    const std::string closed = "127.0.0.1:" + std::to_string(vorn_test::free_loopback_port());
    const std::string router_address = "127.0.0.1:" + std::to_string(ports.router);
    const struct {
        std::vector<std::string> args;
        int code;
        std::string text;
    } cases[] = {
        {{"--connect", router_address}, 2, "usage: vornplay"},
        {{"--connect", "127.0.0.1", "--role", "p"}, 2, "usage: vornplay"},
        {{"--connect", router_address, "--role", "p", "--wait", "0"}, 2, "usage: vornplay"},
        {{"--connect", closed, "--role", "p", R"({"Cmd":"Role.info"})"}, 1, "vornplay: "},
    };
    for (const auto& c : cases) {
        std::string out;
        const exit_info info = vornplay(c.args, out);
        EXPECT_TRUE(info.exited && info.code == c.code) << info << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace vorn::test
