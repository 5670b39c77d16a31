// The router's TLS player listener in this process, with a certificate the test makes: TLS 1.2
// and later log in (also over WebSocket), older versions and plain bytes are closed before
// anything is read, and refused certificate or key files end the listener's construction.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/inner/inner_multicast_message.h"
#include "server/links/accept_admission.h"
#include "server/router/cell_relay.h"
#include "server/router/router_test_support.h"
#include "support/log_capture.h"
#include "support/process_runner.h"
#include "support/test_certificate.h"

using namespace router_test;
using namespace std::chrono_literals;

namespace {

class TlsRouterClients : public ::testing::Test {
protected:
    TlsRouterClients() : cert(vorn_test::make_test_certificate(dir.path())) {}

    router_side::options tls() const {
        router_side::options o;
        o.crt = cert.crt;
        o.key = cert.key;
        return o;
    }
    static player_client::options over_tls(int max_version = 0, bool websocket = false) {
        player_client::options o;
        o.over = player_client::transport::tls;
        o.tls_max_version = max_version;
        o.websocket = websocket;
        return o;
    }

    vorn::test::temp_dir dir{"tls"};
    vorn_test::test_certificate cert;
};

}  // namespace

TEST_F(TlsRouterClients, TlsOneTwoAndLaterLogIn) {
    router_side router(tls());
    auto v12 = router.logged_in("t-12", over_tls(TLS1_2_VERSION));
    auto latest = router.logged_in("t-13", over_tls());
    auto ws = router.logged_in("t-ws", over_tls(0, true));
    const auto ch = channel_mgr::instance().find_channel(client_key("t-12", v12->local_port()));
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->get_current_type(), channel::SSL);
    EXPECT_EQ(router.master().received(),
              strings({register_report("t-12"), register_report("t-13"), register_report("t-ws")}));

    ws->send_payload(player_client::heartbeat());
    latest->close();
    EXPECT_EQ(receive(router.master(), 1), strings({logout_report("t-13")}));
}

// Multicasts to WebSocket players over TLS: the one shared frame of each goes through every
// player's own TLS stream, many gathered into one write, whole and in order.
TEST_F(TlsRouterClients, MulticastsReachTlsWebSocketPlayersWholeAndInOrder) {
    router_side router(tls());
    auto a = router.logged_in("t-ma", over_tls(0, true));
    auto b = router.logged_in("t-mb", over_tls(0, true));
    constexpr int kMulticasts = 60;
    const auto news = [](int i) { return "news-" + std::to_string(i) + std::string(200 + i * 40, 'n'); };
    for (int i = 0; i < kMulticasts; ++i) {
        network::io_buffer text(64);
        inner_message::write_multicast(text, CELLAPP_TYPE, "3", news(i), "t-ma,t-mb");
        message_packet packet(text.length(), text.data());
        inner_message::read_message_type(packet);
        cell_relay::handle_multicast(packet);
    }
    for (player_client* client : {a.get(), b.get()}) {
        for (int i = 0; i < kMulticasts; ++i) {
            network::io_buffer expected(64);
            inner_message::write_game_message(expected, ROUTERAPP_TYPE, std::to_string(kRouterId), CLIENT_TYPE,
                                              AUTO_TO_COMPONENT_ID, news(i));
            ASSERT_EQ(client->read_payload(), text_of(expected)) << i;
        }
    }
}

// Safe form: an older protocol version, or bytes that are no TLS at all, fail the handshake and
// the connection is closed before anything is read from it.
TEST_F(TlsRouterClients, AFailedHandshakeClosesBeforeAnyRead) {
    router_side router(tls());
    vorn_test::log_capture logs;
    EXPECT_THROW(player_client(router.port(), over_tls(TLS1_1_VERSION)), std::runtime_error);
    EXPECT_TRUE(eventually([&] { return logs.count("[TlsHandshake] handshake failed, closing -- ip:127.0.0.1") == 1; }));

    player_client plain(router.port());
    plain.send_payload(player_client::login("t-plain"));
    EXPECT_TRUE(plain.wait_closed());
    EXPECT_TRUE(eventually([&] { return logs.count("[TlsHandshake] handshake failed") == 2; }));
    EXPECT_EQ(logs.count("channel::handle_client_register"), 0u);
    EXPECT_EQ(logs.count("!!! work_handler handle_message error"), 0u);
    EXPECT_FALSE(proxy_mgr::instance().find("t-plain"));
    // Counted at accept, before the handshake; the close uncounts them.
    EXPECT_TRUE(eventually([] { return accept_admission::instance().open_from("127.0.0.1") == 0; }));
}

// A peer that never starts the handshake is closed by the connect timer.
TEST_F(TlsRouterClients, ASilentPeerIsClosedByTheConnectTimer) {
    router_side router(tls());
    vorn_test::log_capture logs;
    vorn::test::loopback_peer silent(router.port());
    EXPECT_TRUE(silent.wait_closed(10s));
    EXPECT_EQ(logs.count("### base_work_handler connect timeout ### -- ip:127.0.0.1"), 1u);
    EXPECT_TRUE(eventually([] { return accept_admission::instance().open_from("127.0.0.1") == 0; }));
}

// The context: at least TLS 1.2, none of the legacy option bits.
TEST_F(TlsRouterClients, TheContextOffersNoLegacy) {
    ssl_work_handler_allocator allocator(cert.crt, cert.key);
    SSL_CTX* ctx = allocator.context().native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_options(ctx) & (SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT), 0u);

    // OpenSSL's default cipher list, as a fresh context has it.
    const auto names = [](SSL_CTX* c) {
        std::vector<std::string> out;
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(c);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
            out.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
        return out;
    };
    SSL_CTX* fresh = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(names(ctx), names(fresh));
    SSL_CTX_free(fresh);
}

TEST_F(TlsRouterClients, RefusedFilesEndTheConstruction) {
    const vorn_test::test_certificate other = vorn_test::make_test_certificate(dir.path(), "other");
    const auto message_of = [](const std::string& crt, const std::string& key) {
        try {
            ssl_work_handler_allocator allocator(crt, key);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message_of(dir.file("missing.crt"), cert.key).rfind("use_certificate_chain_file:", 0), 0u);
    EXPECT_EQ(message_of(cert.crt, dir.file("missing.key")).rfind("use_private_key_file:", 0), 0u);
    EXPECT_EQ(message_of(cert.crt, other.key).rfind("use_private_key_file:", 0), 0u);
    EXPECT_EQ(message_of(cert.crt, cert.key), "no exception");
}
