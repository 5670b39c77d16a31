// The command tier learner in a running cell: a peer registered as a router feeds a cheap and a
// costly game command, the cheap one graduates to the light queue, and a SIGHUP reload that
// switches learning off sends it back to the heavy queue. Read from the cell's report lines.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "network/io_buffer.h"
#include "programs/program_fixture.h"
#include "server/inner/inner_game_message.h"
#include "support/inner_peer.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

using steady = std::chrono::steady_clock;

constexpr milliseconds kLimit {30000};
constexpr std::uint32_t kCellId = 3;
constexpr size_t npos = std::string::npos;

// Every game command returns at once except "Bag.sort", which keeps the tick thread busy for
// 25 ms of wall clock.
const char* const kMainScript = R"(
function vorn_init(app) return 0 end
function vorn_update(diff) end
function vorn_update_channel(packet)
    if packet:getPacketType() ~= NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME then return end
    if packet:readString():find('"Cmd":"Bag.sort"', 1, true) then
        local stop = os.microTime() + 25000
        while os.microTime() < stop do end
    end
end
)";

// Quota 64, the dual queue on with 20 ms for each queue, a tick report every 10 ticks, and the
// learner (switched by `learn`) with a window of 16 samples, theta 10 ms and epsilon 25 %, so
// that a cheap command graduates after 32 samples and a preempted sample or two do not demote it;
// its report every 10 ticks.
std::string general_xml(bool learn) {
    return "<channel_update_quota>64</channel_update_quota>"
           "<channel_update_time_budget_ms>40</channel_update_time_budget_ms>"
           "<channel_update_observe_interval_ticks>10</channel_update_observe_interval_ticks>"
           "<dual_fifo><enabled>1</enabled><ratio>1</ratio><learn_enabled>" +
           std::string(learn ? "1" : "0") +
           "</learn_enabled><learn_theta_ms>10</learn_theta_ms><learn_epsilon_bp>2500</learn_epsilon_bp>"
           "<learn_window>16</learn_window><learn_log_interval_ticks>10</learn_log_interval_ticks></dual_fifo>";
}

// A client's game command as a router forwards it to the cell.
std::string client_command(const std::string& cmd) {
    network::io_buffer out(0);
    inner_message::write_client_game_message(out, "role-1", std::to_string(kCellId),
                                             "{\"Cmd\":\"" + cmd + "\",\"Args\":{}}", "");
    return bytes_of(out);
}

// Feeds a registered router link from the test thread: each feed() sends what is due, a
// "Chat.say" every 10 ms, a "Bag.sort" every 250 ms and a keep-alive every second.
class command_feeder {
public:
    explicit command_feeder(inner_peer& peer) : peer_(peer) {}

    void feed() {
        const steady::time_point now = steady::now();
        send_when_due(now, fast_, milliseconds(10), fast_frame_);
        send_when_due(now, slow_, milliseconds(250), slow_frame_);
        if (now - keep_alive_ >= milliseconds(1000)) {
            peer_.send_keep_alive();
            keep_alive_ = now;
        }
    }

private:
    void send_when_due(steady::time_point now, steady::time_point& last, milliseconds every,
                       const std::string& frame) {
        if (now - last < every) return;
        peer_.send_frame(frame);
        last = now;
    }

    inner_peer& peer_;
    const std::string fast_frame_ = client_command("Chat.say");
    const std::string slow_frame_ = client_command("Bag.sort");
    steady::time_point fast_ {};
    steady::time_point slow_ {};
    steady::time_point keep_alive_ = steady::now();
};

// The lines of `text` from `from` on that contain `what`.
std::vector<std::string> lines_with(const std::string& text, size_t from, const std::string& what) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(text.substr(from))) {
        if (line.find(what) != npos) out.push_back(line);
    }
    return out;
}

// End of the first line at or after `from` that contains `what` (npos when none).
size_t end_of_line_with(const std::string& text, size_t from, const std::string& what) {
    const size_t at = text.find(what, from);
    return at == npos ? at : text.find('\n', at);
}

const std::string kTickSummary = "[P06_TICK] seq:";

TEST(TierLearner, CheapCommandMovesToTheLightQueueUntilAReloadSwitchesLearningOff) {
    temp_dir scripts;
    write_text_file(scripts.file("main.lua"), kMainScript);
    config_spec spec {"cellapp", "game", 1, kCellId};
    spec.script_path = scripts.path() + "/";
    spec.general_xml = general_xml(true);
    inner_process cell("cell", spec);
    cell.start();

    inner_peer peer(cell.port());
    peer.say_hello(router_identity(7));
    ASSERT_FALSE(peer.await_welcome(kLimit).empty()) << cell.runner.err();
    command_feeder feeder(peer);
    const std::string& err = cell.runner.err();
    const auto feed_until = [&](const std::function<bool()>& done) {
        return cell.runner.wait_for(
            [&] {
                feeder.feed();
                return done();
            },
            kLimit);
    };

    // The cheap command graduates when its window is first judged; the costly one is held but
    // stays heavy.
    const std::string graduation = " cmd:Chat.say cmd_len:8 rule:1 tier:light ";
    ASSERT_TRUE(feed_until([&] { return end_of_line_with(err, 0, graduation) != npos; })) << err;
    const size_t graduated = end_of_line_with(err, 0, graduation);
    EXPECT_TRUE(feed_until([&] { return err.find(" epoch:1 cmds:2 light:1 ") != npos; })) << err;

    // Tier tables reach the classifier: the cheap command now comes out of the light queue.
    const auto light_tick_after = [&](size_t from) {
        for (const std::string& line : lines_with(err, from, kTickSummary)) {
            if (field_of(line, "dual_fifo_on") == "1" && field_of(line, "light_out") != "0") return true;
        }
        return false;
    };
    EXPECT_TRUE(feed_until([&] { return light_tick_after(graduated); })) << err.substr(graduated);
    EXPECT_EQ(count_of(err, " cmd:Bag.sort "), 0u) << err;

    // Learning off by reload: a new epoch, no more learner lines, and the cheap command back in
    // the heavy queue. The first tick report after the reload may still count light packets
    // classified before it.
    cell.rewrite_config(general_xml(false));
    const size_t before_reload = err.size();
    cell.runner.send_signal(SIGHUP);
    ASSERT_TRUE(feed_until([&] { return end_of_line_with(err, before_reload, "[CONFIG_RELOAD] file=") != npos; }))
        << err.substr(before_reload);
    const std::vector<std::string> result = lines_with(err, before_reload, "[CONFIG_RELOAD] file=");
    EXPECT_NE(result.front().find(" result=OK "), npos) << result.front();
    EXPECT_NE(result.front().find(" learn_enabled=0 "), npos) << result.front();
    EXPECT_NE(result.front().find(" learn_epoch=2 "), npos) << result.front();

    const size_t reloaded = end_of_line_with(err, before_reload, "[CONFIG_RELOAD] file=");
    ASSERT_TRUE(feed_until([&] { return end_of_line_with(err, reloaded, kTickSummary) != npos; })) << err;
    const size_t settled = end_of_line_with(err, reloaded, kTickSummary);
    const auto busy_ticks = [&] {
        size_t n = 0;
        for (const std::string& line : lines_with(err, settled, kTickSummary)) n += field_of(line, "heavy_out") != "0";
        return n;
    };
    EXPECT_TRUE(feed_until([&] { return busy_ticks() >= 3; })) << err.substr(settled);
    for (const std::string& line : lines_with(err, settled, kTickSummary)) {
        EXPECT_EQ(field_of(line, "dual_fifo_on"), "1") << line;
        EXPECT_EQ(field_of(line, "light_out"), "0") << line;
    }
    EXPECT_EQ(count_of(err.substr(settled), "[P03_LEARN]"), 0u) << err.substr(settled);
}

}  // namespace
}  // namespace vorn::test
