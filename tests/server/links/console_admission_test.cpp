// Console admission on an inner listener of the transport: operator consoles' signed frames,
// frames relayed between processes, and frames dropped or refused; plus the signature rule and
// the console channel ids on their own.
#include "server/links/console_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/channel/channel_test_support.h"
#include "server/config/server_config.h"
#include "server/links/inner_link_test_support.h"
#include "shared/utils.h"
#include "support/inner_peer.h"
#include "support/log_capture.h"

using namespace vorn;
using namespace inner_link_test;
using channel_test::recorder;
using std::chrono::milliseconds;
using vorn_test::log_capture;

namespace {

const std::string kRelayDropped =
    "[ConsoleSender] relayed console frame dropped, the link is not registered as its source";

// The keys of the console channels the drain handed a frame from, in order.
std::vector<std::string> console_keys(recorder& handled) {
    std::vector<std::string> keys;
    for (const channel_test::handled& h : handled.take()) {
        if (channel::is_same_component_type(h.channel_key, CONSOLE_TYPE)) keys.push_back(h.channel_key);
    }
    return keys;
}

std::string signed_frame(const std::string& content, std::uint8_t type = NETWORK_MESSAGE_TYPE_CONSOLE) {
    return test::console_payload(type, 1, MODULE_CELL_GAME, content);
}

}  // namespace

TEST(ConsoleSignature, LowercaseMd5OfContentThenKeyExactly) {
    const std::string key = "AbcdefghijklmN";
    const std::string good = util::get_md5("reload", key);
    ASSERT_EQ(good.size(), 32u);
    std::string upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    ASSERT_NE(upper, good);  // the digest has letters

    EXPECT_TRUE(console_admission::signature_matches("reload", good, key));
    EXPECT_FALSE(console_admission::signature_matches("reload", upper, key));
    EXPECT_FALSE(console_admission::signature_matches("reload", good.substr(0, 31), key));
    EXPECT_FALSE(console_admission::signature_matches("reload", good + "0", key));
    EXPECT_FALSE(console_admission::signature_matches("reload", "", key));
    EXPECT_FALSE(console_admission::signature_matches("reload!", good, key));
    EXPECT_FALSE(console_admission::signature_matches("reload", good, "AbcdefghijklmM"));
    // The digest is of the content bytes immediately followed by the key bytes, in that order.
    EXPECT_TRUE(console_admission::signature_matches("reloadA", util::get_md5("reload", "A" + key), key));
    EXPECT_FALSE(console_admission::signature_matches("reload", util::get_md5(key, "reload"), key));
}

// Console channel ids are the clock's microseconds, never twice the same in the process.
TEST(ConsoleSignature, ConsoleChannelIdsAreDistinctMicroseconds) {
    const auto now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& ids : made) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < 2000; ++i) ids.push_back(console_admission::console_channel_id());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& ids : made) {
        for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(std::stoull(ids[i - 1]), std::stoull(ids[i]));
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), 8000u);
    EXPECT_GE(std::stoll(*made[0].begin()), now_us);
    EXPECT_LT(std::stoll(*made[0].begin()), now_us + 60 * 1000 * 1000);
}

// Every correctly signed frame opens a console channel of its own and is queued on it; badly
// signed frames change nothing; answers go back through the channel of the frame they answer;
// when the connection closes, every console channel it opened goes.
TEST(ConsoleAdmission, EachSignedFrameOpensAConsoleChannel) {
    listener_fixture l;
    recorder handled;
    const std::size_t channels = channel_mgr::instance().size();
    test::inner_peer console(l.port());

    const std::string good = util::get_md5("status", test::kDefaultConsoleKey);
    std::string upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    console.send_frame(test::console_payload_with_signature(NETWORK_MESSAGE_TYPE_CONSOLE, 1, 0, upper, "status"));
    console.send_frame(test::console_payload_with_signature(NETWORK_MESSAGE_TYPE_CONSOLE, 1, 0, good, "status!"));
    console.send_frame(test::console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, 0, "status", "OtherKeyLetters"));
    EXPECT_FALSE(console.wait_closed(milliseconds(200)));
    channel_mgr::instance().update();
    EXPECT_EQ(channel_mgr::instance().size(), channels);

    console.send_frame(signed_frame("first"));
    console.send_frame(signed_frame("second", NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT));
    std::vector<std::string> keys;
    ASSERT_TRUE(after_ticks([&] {
        const std::vector<std::string> more = console_keys(handled);
        keys.insert(keys.end(), more.begin(), more.end());
        return keys.size() == 2;
    }));
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(channel_mgr::instance().size(), channels + 2);
    const std::string tail = "-127.0.0.1:" + std::to_string(local_port(console));
    for (const std::string& key : keys) {
        const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(key);
        ASSERT_TRUE(ch) << key;
        EXPECT_EQ(ch->get_component_type(), CONSOLE_TYPE);
        EXPECT_EQ(ch->get_server_id(), 0u);
        EXPECT_TRUE(ch->is_component_peer());
        EXPECT_EQ(key.rfind("console-0-", 0), 0u) << key;
        EXPECT_EQ(key.compare(key.size() - tail.size(), tail.size(), tail), 0) << key;
    }
    // The answers go back through each channel.
    channel_mgr::instance().find_channel(keys[1])->send_buffer(
        network::io_buffer(3, reinterpret_cast<const uint8_t*>("two")));
    EXPECT_EQ(console.read_frame(), "two");
    channel_mgr::instance().find_channel(keys[0])->send_buffer(
        network::io_buffer(3, reinterpret_cast<const uint8_t*>("one")));
    EXPECT_EQ(console.read_frame(), "one");

    // A badly signed frame after admission is dropped as well.
    console.send_frame(test::console_payload_with_signature(NETWORK_MESSAGE_TYPE_CONSOLE, 1, 0, upper, "status"));
    console.close();
    EXPECT_TRUE(after_ticks([&] { return channel_mgr::instance().size() == channels; }));
    for (const std::string& key : keys) EXPECT_FALSE(channel_mgr::instance().find_channel(key)) << key;
    EXPECT_TRUE(eventually([&] { return l.idle(); }, milliseconds(2000)));
}

// Console frames that the master or a cell relays pass without a signature only on a link
// registered as that kind of peer; elsewhere they are dropped with a warning and the link stays.
TEST(ConsoleAdmission, RelayedFramesPassOnlyOnALinkRegisteredAsTheirSource) {
    listener_fixture l;
    struct relay_case {
        const char* what;
        bool hello;  // the link says hello as `registered` first
        COMPONENT_TYPE registered;
        COMPONENT_TYPE source;
        bool passes;
    };
    const relay_case cases[] = {
        {"cell frame on a cell link", true, CELLAPP_TYPE, CELLAPP_TYPE, true},
        {"master frame on a master link", true, MASTERAPP_TYPE, MASTERAPP_TYPE, true},
        {"cell frame on a link without hello", false, UNKNOWN_COMPONENT_TYPE, CELLAPP_TYPE, false},
        {"master frame on a link without hello", false, UNKNOWN_COMPONENT_TYPE, MASTERAPP_TYPE, false},
        {"cell frame on a router link", true, ROUTERAPP_TYPE, CELLAPP_TYPE, false},
        {"master frame on a cell link", true, CELLAPP_TYPE, MASTERAPP_TYPE, false},
    };
    std::uint32_t id = 100;
    for (const relay_case& c : cases) {
        log_capture logs;
        test::inner_peer peer(l.port());
        std::shared_ptr<channel> ch;
        if (c.hello) {
            peer_identity who;
            who.type = c.registered;
            who.module = c.registered == CELLAPP_TYPE ? MODULE_CELL_PLAYER : MODULE_NULL;
            who.id = ++id;
            who.server_id = 70;
            peer.say_hello(who);
            ASSERT_FALSE(peer.await_welcome().empty()) << c.what;
            ch = channel_mgr::instance().find_channel(peer_key(who, peer));
            ASSERT_TRUE(ch) << c.what;
        }
        peer.send_frame(test::relayed_console_payload(c.source));
        peer.send_frame(
            std::string("\x07"
                        "marker",
                        7));
        if (ch) {
            EXPECT_TRUE(eventually([&] { return ch->heavy_queue_size() == (c.passes ? 2u : 1u); })) << c.what;
        }
        const std::string warning = std::string(kRelayDropped) + " -- source_type:" + std::to_string(c.source) +
                                    " link:" + (ch ? ch->get_channel_key() : std::string("none")) + " ip:127.0.0.1";
        EXPECT_TRUE(eventually([&] { return logs.count(warning) == (c.passes ? 0u : 1u); })) << c.what;
        EXPECT_FALSE(peer.wait_closed(milliseconds(50))) << c.what;
    }
}

// Console frames of any other source type are dropped without a line; frames cut short close the
// connection with the filter's error line; frames of other types never meet the signature test.
TEST(ConsoleAdmission, OtherSourcesAreDroppedAndShortFramesClose) {
    listener_fixture l;
    {
        log_capture logs;
        test::inner_peer peer(l.port());
        for (std::uint8_t source : {std::uint8_t(0), std::uint8_t(3), std::uint8_t(5), std::uint8_t(200)}) {
            std::string frame = signed_frame("x");
            frame[1] = static_cast<char>(source);
            peer.send_frame(frame);
        }
        // A game message that looks like a console frame after its type byte is not one.
        std::string game = signed_frame("x");
        game[0] = NETWORK_MESSAGE_TYPE_GAME;
        peer.send_frame(game);
        EXPECT_FALSE(peer.wait_closed(milliseconds(200)));
        EXPECT_EQ(logs.count("[ConsoleSender]"), 0u);
        EXPECT_EQ(logs.count("filter_message_impl error"), 0u);
    }
    const std::string full = signed_frame("cut");
    const std::string cuts[] = {
        full.substr(0, 1),   // type alone
        full.substr(0, 7),   // after the target fields
        full.substr(0, 20),  // inside the signature
        full.substr(0, full.size() - 1),
    };
    const std::size_t channels = channel_mgr::instance().size();
    for (const std::string& cut : cuts) {
        log_capture logs;
        test::inner_peer peer(l.port());
        peer.send_frame(cut);
        EXPECT_TRUE(peer.wait_closed()) << cut.size();
        EXPECT_TRUE(eventually([&] {
            return logs.count("!!!channel_work_handler filter_message_impl error byte_buffer:") == 1 &&
                   logs.count("!!! work_handler handle_message error, close socket. Error Code:17") == 1;
        })) << cut.size();
    }
    channel_mgr::instance().update();
    EXPECT_EQ(channel_mgr::instance().size(), channels);
}

// A connection keeps at most its bound of console channels: at the bound each new one retires
// the oldest, which the tick removes.
TEST(ConsoleAdmission, AConnectionKeepsAtMostItsBoundOfConsoleChannels) {
    listener_fixture l;
    log_capture logs;
    const std::size_t channels = channel_mgr::instance().size();
    test::inner_peer console(l.port());
    const std::size_t sent = channel_work_handler::kMaxConsoleChannels + 10;
    std::string burst;
    for (std::size_t i = 0; i < sent; ++i) burst += test::inner_peer::frame(signed_frame("n" + std::to_string(i)));
    console.send_raw(burst);
    // Frames are handled in order: once this one is dropped, every signed frame has been handled.
    console.send_frame(test::relayed_console_payload(CELLAPP_TYPE));
    ASSERT_TRUE(eventually([&] { return logs.count(kRelayDropped) == 1; }, milliseconds(10000)));
    // The retired channels are reaped once their frames are handled.
    EXPECT_TRUE(after_ticks(
        [&] { return channel_mgr::instance().size() == channels + channel_work_handler::kMaxConsoleChannels; }));
    console.close();
    EXPECT_TRUE(after_ticks([&] { return channel_mgr::instance().size() == channels; }));
}
