/*
 * Checks outgoing connections made through the dialler fixture against loopback targets. A dialled
 * connection must open, receive its data string and exchange frames on its work thread like an
 * accepted one. Failures that happen before open (refused connect, no answer, failed local bind)
 * must each end in exactly one close with the matching error code and no open. Two helpers build
 * the targets: closed_port finds a loopback port with no listener, and full_backlog builds a
 * listener that never answers.
 */
#include "listener_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn {
namespace network {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::listener_options;
using test::loopback_listener;
using test::transport_probe;
using tcp = boost::asio::ip::tcp;
using test::dialler;

tcp::endpoint loopback(std::uint16_t port) {
    return tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
    // Binds port 0 to get a free port; the acceptor closes on return, so nothing listens there
    // afterwards.
    boost::asio::io_service io;
    tcp::acceptor probe_acceptor(io, loopback(0));
    return probe_acceptor.local_endpoint().port();
}

TEST(Client, DialledConnectionOpensAndTalksLikeAnAcceptedOne) {
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    dialler d;
    // Sent as soon as the dialled connection opens; the listener's answer must arrive as the three
    // frames checked below.
    d.probe->greeting = "burst:3";
    // The first argument reaches set_data, which the probe records in p.data.
    ASSERT_TRUE(d.connect("masterapp-0-0-127.0.0.1:9010", loopback(l.port())));
    ASSERT_TRUE(d.probe->wait([](const transport_probe& p) { return p.frames.size() >= 3; }));
    d.probe->read([](const transport_probe& p) {
        EXPECT_EQ(p.data, std::vector<std::string>{"masterapp-0-0-127.0.0.1:9010"});
        EXPECT_EQ(p.opens, 1);
        EXPECT_EQ(p.frames, (std::vector<std::string>{"seq:0", "seq:1", "seq:2"}));
        EXPECT_FALSE(p.read_off_work_thread);
        return 0;
    });
    ASSERT_TRUE(l.wait_opens(1));
}

TEST(Client, RefusedConnectClosesOnceAndIsNotRetried) {
    vorn_test::log_capture log;
    dialler d;
    // connect returns true because a handler was lent; the refusal arrives later as a close.
    ASSERT_TRUE(d.connect("k", loopback(closed_port())));
    ASSERT_TRUE(d.wait_closes(1));
    EXPECT_EQ(d.close_code(0), boost::asio::error::connection_refused);
    // Leaves time for a retry to show up as a second clear or close.
    std::this_thread::sleep_for(milliseconds(300));
    d.probe->read([](const transport_probe& p) {
        EXPECT_EQ(p.opens, 0);
        EXPECT_EQ(p.closes, 1);
        EXPECT_EQ(p.clears, 1);  // one handler lent, no second attempt
        return 0;
    });
    // Waits up to about a second for the lent handler to return to the pool.
    for (int i = 0; i < 100 && d.out.handler_pool().get_load() != 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(d.out.handler_pool().get_load(), 0u);
    EXPECT_EQ(log.count("CallbackExc"), 0u);
}

// A loopback listener that never accepts, with its backlog filled so that further connects
// get no answer.
class full_backlog {
public:
    // Backlog 0 and no accept: loopback connects are queued until the kernel stops answering.
    full_backlog() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listener_, 0);
        socklen_t len = sizeof(addr);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Connect until one gets no answer within 200 ms.
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers_.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0) {
                full = true;
                break;
            }
        }
    }
    ~full_backlog() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    std::uint16_t port = 0;
    bool full = false;

private:
    int listener_ = -1;
    std::vector<int> fillers_;
};

TEST(Client, ConnectWithoutAnswerIsClosedByItsTimer) {
    struct row {
        const char* name;
        std::uint32_t session_timeout, io_timeout;
    };
    // Each row sets only one of the two timers, so each must close the unanswered connect by
    // itself.
    const row rows[] = {{"io_timer", 0, 1}, {"session_timer", 1, 0}};
    full_backlog target;
    ASSERT_TRUE(target.full);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        dialler d(r.session_timeout, r.io_timeout);
        const auto t0 = steady_clock::now();
        ASSERT_TRUE(d.connect("k", loopback(target.port)));
        ASSERT_TRUE(d.wait_closes(1, milliseconds(4000)));
        // The close must not come earlier than about a second after connect.
        EXPECT_GE(steady_clock::now() - t0, milliseconds(900));
        EXPECT_EQ(d.close_code(0).value(), ETIMEDOUT);
        // Leaves time for a late open or second close to be recorded.
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(d.probe->read([](const transport_probe& p) { return p.opens; }), 0);
        EXPECT_EQ(d.probe->read([](const transport_probe& p) { return p.closes; }), 1);
    }
}

TEST(Client, LocalEndpointIsBoundBeforeConnecting) {
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    dialler d;
    // A free local port to bind; the listener must see it as the peer port.
    const std::uint16_t local_port = closed_port();
    ASSERT_TRUE(d.connect("k", loopback(l.port()), loopback(local_port)));
    ASSERT_TRUE(l.wait_opens(1));
    EXPECT_EQ(l.probe->read([](const transport_probe& p) { return p.peer_ports.at(0); }), local_port);

    // An address this host does not have: the bind fails and closes the handler.
    dialler elsewhere;
    ASSERT_TRUE(elsewhere.connect(
        "k", loopback(l.port()), tcp::endpoint(boost::asio::ip::make_address_v4("192.0.2.1"), 0)));
    ASSERT_TRUE(elsewhere.wait_closes(1));
    EXPECT_EQ(elsewhere.close_code(0).value(), EADDRNOTAVAIL);
    EXPECT_EQ(elsewhere.probe->read([](const transport_probe& p) { return p.opens; }), 0);
}

TEST(Client, PoolAtItsMaximumStartsNothing) {
    vorn_test::log_capture log;
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    // Third argument 1: a second connect must fail while the first is open, without reaching
    // set_data or the listener.
    dialler d(0, 0, 1);
    ASSERT_TRUE(d.connect("first", loopback(l.port())));
    ASSERT_TRUE(d.probe->wait([](const transport_probe& p) { return p.opens == 1; }));
    EXPECT_FALSE(d.connect("second", loopback(l.port())));
    EXPECT_EQ(d.probe->read([](const transport_probe& p) { return p.data.size(); }), 1u);
    EXPECT_FALSE(l.wait_opens(2, milliseconds(200)));
}

}  // namespace
}  // namespace network
}  // namespace vorn
