// What a connection leaves behind: after many inner and console connections opened and closed in
// every way, the channel table, the registry and the listener's handler pool are back where they
// started. And admission at the connection handler base: a refused peer is closed before any
// read, an oversize frame strikes the peer's address.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis_connector_pool.h"
#include "server/channel/channel_mgr.h"
#include "server/links/inner_link_test_support.h"
#include "server/registry/components.h"
#include "support/inner_peer.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

using namespace vorn;
using namespace inner_link_test;
using std::chrono::milliseconds;
using vorn_test::log_capture;

namespace {

const std::string kOversize("\xff\xff\xff\xff", 4);

// One connection's life, chosen by `kind`; `n` makes its identity unique.
void live_and_die(std::uint16_t port, int kind, std::uint32_t n) {
    peer_identity who;
    who.type = kind % 2 == 0 ? ROUTERAPP_TYPE : CELLAPP_TYPE;
    who.module = who.type == CELLAPP_TYPE ? MODULE_CELL_PLAYER : MODULE_NULL;
    who.id = n;
    who.server_id = 90;
    inner_peer peer(port);
    switch (kind) {
        case 0:  // registered, closed by the peer
        case 1:  // registered, reset by the peer
        case 2:  // registered, closed by the process on an oversize frame
        case 3:  // registered, closed by the process on a frame cut short
            peer.say_hello(who);
            if (peer.await_welcome().empty()) throw std::runtime_error("no welcome");
            peer.send_frame(
                std::string("\x07"
                            "queued",
                            7));
            if (kind == 0) peer.close();
            if (kind == 1) peer.reset();
            if (kind == 2) peer.send_raw(kOversize);
            if (kind == 3) peer.send_frame(std::string("\x01\x05", 2));
            break;
        case 4: {  // refused by the registry: the same peer a second time
            peer.say_hello(who);
            if (peer.await_welcome().empty()) throw std::runtime_error("no welcome");
            inner_peer twin(port);
            twin.say_hello(who);
            if (!twin.wait_closed()) throw std::runtime_error("clash not closed");
            peer.reset();
            break;
        }
        case 5:  // two console channels, closed by the peer
            peer.send_frame(test::console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, 0, "one"));
            peer.send_frame(test::console_payload(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, 0, "two"));
            peer.send_frame(test::keep_alive_payload());
            peer.close();
            break;
        case 6:  // a console channel, then closed by the process on an oversize frame
            peer.send_frame(test::console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, 0, "one"));
            peer.send_raw(kOversize);
            break;
        default:  // never identified: connected and gone
            peer.reset();
            break;
    }
    if (kind == 2 || kind == 3 || kind == 6) {
        if (!peer.wait_closed()) throw std::runtime_error("not closed by the process");
    }
}

}  // namespace

TEST(InnerLinkLifecycle, NoConnectionOrChannelOutlivesItsSocket) {
    listener_fixture l;
    const std::size_t channels = channel_mgr::instance().size();
    const std::size_t peers = components::instance().size();
    ASSERT_TRUE(eventually([&] { return l.idle(); }));

    constexpr int kKinds = 8;
    constexpr int kRounds = 12;
    std::uint32_t n = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> lives;
        for (int kind = 0; kind < kKinds; ++kind) {
            const std::uint32_t id = ++n;
            lives.emplace_back([&l, kind, id] {
                try {
                    live_and_die(l.port(), kind, id);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "kind " << kind << ": " << e.what();
                }
            });
        }
        for (std::thread& t : lives) t.join();
        channel_mgr::instance().update();
    }
    // Keep-alive and connect timers held nothing back: all within a few seconds, not 10 s.
    EXPECT_TRUE(after_ticks(
        [&] {
            return channel_mgr::instance().size() == channels && components::instance().size() == peers && l.idle();
        },
        milliseconds(6000)))
        << "channels " << channel_mgr::instance().size() << "/" << channels << " peers "
        << components::instance().size() << "/" << peers << " load " << l.load();
}

// A listener destroyed while registered links wait on their keep-alive lets every connection go
// with its services, and the peers see the close.
TEST(InnerLinkLifecycle, AListenerDestroyedWithRegisteredLinksLetsThemGo) {
    channel_test::live_settings settings;
    settings.dual_off().observe(0);
    const std::size_t peers = components::instance().size();
    auto pool = std::make_shared<server_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 4, 409004, 0,
                                                      0, 0, 0, 100, 4, 100);
    auto listener =
        std::make_unique<server_t>(pool, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), 2);
    ASSERT_EQ(listener->start(false), 0);
    inner_peer a(listener->local_endpoint().port()), b(listener->local_endpoint().port());
    const peer_identity router = test::router_identity(1, 95), cell = test::cell_identity(2, MODULE_CELL_PLAYER, 95);
    a.say_hello(router);
    b.say_hello(cell);
    ASSERT_FALSE(a.await_welcome().empty());
    ASSERT_FALSE(b.await_welcome().empty());
    const std::string keys[] = {peer_key(router, a), peer_key(cell, b)};
    listener.reset();
    EXPECT_EQ(pool->handler_count(), 0u);
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());
    // The process is ending: nothing closes the channels or unregisters the peers but its stop.
    channel_mgr::instance().stop();
    for (const std::string& key : keys) components::instance().remove_component(key);
    EXPECT_EQ(components::instance().size(), peers);
}

// The connection handler base admits every peer through the address admission: a black-listed
// address is closed at once, before anything it sent is read; an oversize frame strikes the
// address, and at the threshold it is banned.
TEST(InnerListenerAdmission, RefusedPeersAreClosedUnreadAndOversizeFramesStrike) {
    vorn_test::redis_server redis;
    ASSERT_TRUE(redis_connector_pool::instance().init(redis.host(), redis.port(), 5, 60, 1, 0, 16, 2, 32, 0));
    general_param& g = server_config::instance().general_param_;
    const std::uint32_t enabled = g.client_auto_ban_enabled_, threshold = g.client_auto_ban_threshold_;
    g.client_auto_ban_enabled_ = 1;
    g.client_auto_ban_threshold_ = 2;
    {
        listener_fixture l;
        const std::size_t peers = components::instance().size();
        log_capture logs;

        redis.command({"SADD", "black_List", "127.0.0.1"});
        inner_peer refused(l.port());
        refused.say_hello(peer_identity());
        EXPECT_TRUE(refused.wait_closed());
        EXPECT_TRUE(eventually([&] { return logs.count("ip:127.0.0.1 belongs blacklist") == 1; }));
        EXPECT_EQ(logs.count("--- receive hello!"), 0u);
        EXPECT_EQ(components::instance().size(), peers);
        redis.command({"SREM", "black_List", "127.0.0.1"});

        for (int strike = 1; strike <= 2; ++strike) {
            inner_peer peer(l.port());
            peer.send_raw(kOversize);
            EXPECT_TRUE(peer.wait_closed()) << strike;
        }
        EXPECT_TRUE(eventually([&] {
            return logs.count("[Blacklist] strike ip=127.0.0.1 n=1/2") == 1 &&
                   logs.count("[Blacklist] auto-ban ip=127.0.0.1 level=1 ttl=60s strikes=2") == 1;
        }));
        EXPECT_EQ(redis.command({"GET", "black_auto:127.0.0.1"}), "1");

        inner_peer banned(l.port());
        banned.say_hello(peer_identity());
        EXPECT_TRUE(banned.wait_closed());
        EXPECT_TRUE(eventually([&] { return logs.count("ip:127.0.0.1 belongs blacklist") == 2; }));
        EXPECT_EQ(components::instance().size(), peers);
    }
    g.client_auto_ban_enabled_ = enabled;
    g.client_auto_ban_threshold_ = threshold;
    redis_connector_pool::instance().uninit();
}
