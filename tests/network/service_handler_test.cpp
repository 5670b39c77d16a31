/*
 * Tests the service handler end to end by starting a loopback_listener and driving it from
 * loopback_peer clients over real sockets. Peers send length-prefixed frames. The test handler
 * echoes most frames, but texts such as "close", "burst:N", "fanout:N" or "throw" ask it for a
 * particular behaviour. The listener records each connection's close code in close order, read
 * back with wait_closes and close_code. Its probe is a transport_probe that the handler fills in;
 * tests read it through probe->read and seed it through probe->note, both taking a lambda.
 */
#include "network/service_handler.h"

#include "listener_fixture.h"
#include "support/eventually.h"
#include "support/expected_within.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <thread>

namespace vorn {
namespace network {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::listener_options;
using test::loopback_listener;
using test::loopback_peer;
using test::transport_probe;

// Gives the 4 bytes of v in network byte order, so raw length and size fields can be hand-built;
// be32(4) is "\0\0\0\x04".
std::string be32(std::uint32_t v) {
    const std::uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

TEST(ServiceHandler, FramesAreReadOnTheIoThreadAndHandledOnTheWorkThread) {
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    std::vector<std::unique_ptr<loopback_peer>> peers;
    // Six connections are open together so the handler serves frames from several sockets in the
    // same rounds.
    for (int i = 0; i < 6; ++i) peers.push_back(std::make_unique<loopback_peer>(l.port()));
    // Every peer sends before any peer reads, which keeps six frames in flight per round; each
    // echo must come back to the connection that sent it.
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < peers.size(); ++i)
            peers[i]->send_frame("p" + std::to_string(i) + "-" + std::to_string(round));
        for (std::size_t i = 0; i < peers.size(); ++i)
            ASSERT_EQ(peers[i]->read_frame(), "p" + std::to_string(i) + "-" + std::to_string(round));
    }
    // The probe must have counted at least one read, and its read_off_work_thread flag must still
    // be unset after all 120 round trips.
    EXPECT_GT(l.probe->read([](const transport_probe& p) { return p.reads; }), 0);
    EXPECT_FALSE(l.probe->read([](const transport_probe& p) { return p.read_off_work_thread; }));
}

TEST(ServiceHandler, QueuedFramesAreWrittenWholeAndInOrder) {
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    loopback_peer peer(l.port());
    // Several frames in one read are all handled, in order.
    peer.send_raw(loopback_peer::frame("a") + loopback_peer::frame("b") + loopback_peer::frame("c"));
    EXPECT_EQ(peer.read_frame(), "a");
    EXPECT_EQ(peer.read_frame(), "b");
    EXPECT_EQ(peer.read_frame(), "c");
    const int n = 20000;
    // "burst:N" makes the handler queue N frames "seq:0" to "seq:N-1" in one go; with N at 20000
    // the writes back up and must drain in order.
    peer.send_frame("burst:" + std::to_string(n));
    // ASSERT stops at the first out-of-order frame rather than reporting up to 20000 failures.
    for (int i = 0; i < n; ++i) ASSERT_EQ(peer.read_frame(), "seq:" + std::to_string(i));
    // A payload above the compression threshold comes back inflated and intact.
    const std::string big(5000, 'z');
    peer.send_frame(big);
    EXPECT_EQ(peer.read_frame(), big);
}

// One packet queued many times on each of many connections, between frames of their own, from
// every work thread at once: each connection queues the packet's one frame by reference, writes
// it from there gathered with its own frames, whole and in order, and lets the packet go once
// it is written.
TEST(ServiceHandler, APacketSentToManyConnectionsIsWrittenFromItsOneFrame) {
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    std::string text;
    // The letters vary from byte to byte, so a torn or shifted copy of the packet fails the
    // comparison instead of matching by chance.
    for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + (i * 7919) % 26);
    auto packet = std::make_shared<out_packet>(std::size_t(0));
    packet->append(text);
    // The packet is framed once, here, and must report MSG_COMPLETE before any connection is asked
    // to queue it.
    ASSERT_EQ(base_msg_filter::vornsocket_write(packet), MSG_COMPLETE);
    // The probe now holds a second reference so the handler can reach the packet; this is the
    // reference dropped before the use_count check.
    l.probe->note([&](transport_probe& p) { p.shared_packet = packet; });

    constexpr int kPeers = 12;
    constexpr int kCopies = 150;
    std::vector<std::unique_ptr<loopback_peer>> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<loopback_peer>(l.port()));
    for (int round = 0; round < 3; ++round) {
        // Each "fanout:150" request makes that connection send 150 pairs of its own "seq:i" frame
        // followed by the shared packet, on all 12 connections at once, for 3 rounds.
        for (auto& peer : peers) peer->send_frame("fanout:" + std::to_string(kCopies));
        for (auto& peer : peers) {
            for (int i = 0; i < kCopies; ++i) {
                ASSERT_EQ(peer->read_frame(), "seq:" + std::to_string(i)) << round;
                ASSERT_EQ(peer->read_frame(), text) << round << " copy " << i;
            }
        }
    }
    // The probe flags any time a connection copied the shared frame instead of queuing it by
    // reference.
    EXPECT_FALSE(l.probe->read([](const transport_probe& p) { return p.shared_frame_copied; }));
    l.probe->note([](transport_probe& p) { p.shared_packet.reset(); });
    // Only the test's own reference may remain once every connection has written its copies and
    // let go. eventually polls until kExpectedWithin runs out, and the EXPECT below reports a
    // failure if it never does.
    test::eventually([&] { return packet.use_count() == 1; }, test::kExpectedWithin);
    EXPECT_EQ(packet.use_count(), 1);
}

TEST(ServiceHandler, CloseNowEndsTheConnectionWithCodeZero) {
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    loopback_peer peer(l.port());
    peer.send_frame("close");
    EXPECT_TRUE(peer.wait_closed());
    ASSERT_TRUE(l.wait_closes(1));
    // A close asked for by the handler's own "close" step is recorded with code 0.
    EXPECT_EQ(l.close_code(0).value(), 0);
}

// The write a step asked for goes out before the close the same step asked for.
TEST(ServiceHandler, AReplyFollowedByACloseInOneStepIsStillWritten) {
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    // Twenty fresh connections make a write lost to the close ordering likely to show up at least
    // once.
    for (int i = 0; i < 20; ++i) {
        loopback_peer peer(l.port());
        peer.send_frame("reply_close");
        EXPECT_EQ(peer.read_frame(), "bye");
        EXPECT_TRUE(peer.wait_closed());
    }
}

TEST(ServiceHandler, CloseAfterSendAllFlushesTheQueueThenRefusesSends) {
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    loopback_peer peer(l.port());
    const int n = 3000;
    // "flush_close:N" queues N seq frames and then asks for the close after everything is sent.
    // Every frame must arrive before the socket closes.
    peer.send_frame("flush_close:" + std::to_string(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(peer.read_frame(), "seq:" + std::to_string(i));
    EXPECT_TRUE(peer.wait_closed());
    ASSERT_TRUE(l.wait_closes(1));
    EXPECT_EQ(l.close_code(0).value(), 0);
    // The probe keeps the result of a send tried after that close, and the test expects it to be
    // 107.
    EXPECT_EQ(l.probe->read([](const transport_probe& p) { return p.send_after_close_result; }), 107);
}

TEST(ServiceHandler, OnCloseRunsExactlyOncePerConnectionWithTheFirstCode) {
    vorn_test::log_capture log;
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    const int n = 40;
    for (int i = 0; i < n; ++i) {
        loopback_peer peer(l.port());
        // The four cases in turn: the handler closes twice; the handler closes while the peer
        // resets; the peer resets after an ordinary frame; the peer hangs up before sending
        // anything.
        switch (i % 4) {
            case 0: peer.send_frame("close_twice"); peer.wait_closed(); break;
            case 1: peer.send_frame("close"); peer.reset(); break;
            case 2: peer.send_frame("x"); peer.reset(); break;
            default: peer.close(); break;
        }
    }
    ASSERT_TRUE(l.wait_closes(n));
    // The pause leaves time for a late second close to reach the probe before its counters are
    // checked.
    std::this_thread::sleep_for(milliseconds(200));
    l.probe->read([&](const transport_probe& p) {
        EXPECT_EQ(p.closes, n);
        EXPECT_LE(p.opens, n);  // a peer gone before the open step is closed unopened
        EXPECT_FALSE(p.double_close);
        return 0;
    });
    // close_twice: the first close decides the code.
    std::size_t zero_codes = 0;
    for (int i = 0; i < n; ++i)
        if (l.close_code(i).value() == 0) ++zero_codes;
    // At least the 10 close_twice connections (40 / 4) must have closed with code 0, because their
    // first close decides the code.
    EXPECT_GE(zero_codes, static_cast<std::size_t>(n / 4));
    // An exception thrown inside a close callback would be logged under CallbackExc; none may
    // appear.
    EXPECT_EQ(log.count("CallbackExc"), 0u);
}

TEST(ServiceHandler, SessionTimeoutClosesPeersThatSendNoKeepAlive) {
    listener_options o;
    // A session timeout of 1 closes any session that sends no keep-alive within about a second.
    o.session_timeout = 1;
    loopback_listener l(o);
    ASSERT_EQ(l.start(), 0);
    loopback_peer silent(l.port());
    loopback_peer chatty(l.port());
    loopback_peer alive(l.port());
    const auto t0 = steady_clock::now();
    bool chatty_closed = false;
    // For 2.5 s, and on until the session timer has closed the other two on a loaded machine.
    while ((steady_clock::now() - t0 < milliseconds(2500) || !silent.closed || !chatty_closed) &&
           steady_clock::now() - t0 < test::kExpectedWithin) {
        if (!chatty_closed) {
            try {
                // An ordinary frame does not count as a keep-alive. Once the server has closed
                // chatty, the send throws, and that marks it closed.
                chatty.send_frame("game frame");
            } catch (const std::exception&) {
                chatty_closed = true;
            }
        }
        // A frame holding a single zero byte is the keep-alive that keeps this peer open.
        alive.send_frame(std::string(1, '\0'));
        std::this_thread::sleep_for(milliseconds(200));
        silent.wait_closed(milliseconds(1));
        chatty_closed = chatty_closed || chatty.wait_closed(milliseconds(1));
    }
    EXPECT_TRUE(silent.wait_closed(milliseconds(100)));
    EXPECT_TRUE(chatty.wait_closed(milliseconds(100)));
    EXPECT_FALSE(alive.wait_closed(milliseconds(100)));
    alive.send_frame("still here");
    EXPECT_EQ(alive.read_frame(), "still here");
    ASSERT_TRUE(l.wait_closes(2));
    // Both timed-out sessions close with ETIMEDOUT. silent and chatty fill the first two slots
    // because alive stays open until later.
    EXPECT_EQ(l.close_code(0).value(), ETIMEDOUT);
    EXPECT_EQ(l.close_code(1).value(), ETIMEDOUT);
    // The keep-alive peer goes silent and is closed a second later.
    EXPECT_TRUE(alive.wait_closed(milliseconds(2500)));
    ASSERT_TRUE(l.wait_closes(3));
    EXPECT_EQ(l.close_code(2).value(), ETIMEDOUT);
}

TEST(ServiceHandler, TimeoutsOfZeroCloseNothingAndIoTimeoutClosesAnIdlePeer) {
    // Default options leave both timeouts at zero, which turns them off, so the quiet listener
    // never closes an idle peer.
    listener_options none;
    loopback_listener quiet(none);
    listener_options io;
    io.io_timeout = 1;
    loopback_listener guarded(io);
    ASSERT_EQ(quiet.start(), 0);
    ASSERT_EQ(guarded.start(), 0);
    loopback_peer a(quiet.port());
    loopback_peer b(guarded.port());
    const auto t0 = steady_clock::now();
    EXPECT_TRUE(b.wait_closed(milliseconds(3000)));
    // b must last at least 900 ms, which leaves 100 ms of timer slack under the 1 s io_timeout, so
    // an immediate close fails the test.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(900));
    ASSERT_TRUE(guarded.wait_closes(1));
    EXPECT_EQ(guarded.close_code(0).value(), ETIMEDOUT);
    EXPECT_FALSE(a.wait_closed(milliseconds(200)));
    a.send_frame("after a silence");
    EXPECT_EQ(a.read_frame(), "after a silence");
}

// Mended: reads and writes keep their own deadlines, so a reply that completes leaves the
// read still waiting guarded.
TEST(ServiceHandler, APeerThatGotAReplyAndWentSilentIsStillTimedOut) {
    listener_options o;
    o.io_timeout = 1;
    loopback_listener l(o);
    ASSERT_EQ(l.start(), 0);
    loopback_peer peer(l.port());
    peer.send_frame("one question");
    // The echo completes a write on this connection; the read that follows must still time out by
    // itself.
    EXPECT_EQ(peer.read_frame(), "one question");
    const auto t0 = steady_clock::now();
    EXPECT_TRUE(peer.wait_closed(milliseconds(5000)));
    // Closing in under 500 ms would mean the timer did not wait for the read deadline.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(500));
    ASSERT_TRUE(l.wait_closes(1));
    EXPECT_EQ(l.close_code(0).value(), ETIMEDOUT);
}

TEST(ServiceHandler, FrameLargerThanTheReadBufferClosesWithNoBufferSpace) {
    vorn_test::log_capture log;
    listener_options o;
    // A 32-byte read buffer sets the largest frame this listener can receive.
    o.read_buffer = 32;
    loopback_listener l(o);
    ASSERT_EQ(l.start(), 0);
    loopback_peer fits(l.port());
    // The header is 9 bytes (4 length, 1 flag, 4 declared size), so 23 payload bytes fill the
    // buffer exactly and show the limit is inclusive.
    fits.send_frame(std::string(23, 'f'));  // 32 bytes framed
    EXPECT_EQ(fits.read_frame(), std::string(23, 'f'));
    loopback_peer peer(l.port());
    // 40 payload bytes plus the 9-byte header cannot fit in 32, so the connection must close.
    peer.send_frame(std::string(40, 'x'));
    EXPECT_TRUE(peer.wait_closed());
    ASSERT_TRUE(l.wait_closes(1));
    EXPECT_EQ(l.close_code(0).value(), ENOBUFS);
    // Exactly one warning line, giving the buffer state at the moment it filled.
    const auto lines = log.matching("[BufFull]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, warning);
    EXPECT_EQ(lines[0].text,
              "[BufFull] read buffer full, closing with no_buffer_space -- buf_size:32 used:32 "
              "rpos:0 wpos:32 (a frame larger than this read buffer cannot be received; no "
              "strike, no bad-packet line) at:async_read_some");
}

TEST(ServiceHandler, BadInputClosesThatConnectionOnly) {
    struct row {
        const char* name;
        std::string bytes;
        // When true, the peer itself hangs up and the expected close code is eof; when false, the
        // server must close with code 0.
        bool peer_closes;  // the peer hangs up after sending
    };
    // The length field counts the flag byte, the 4-byte declared size and the body. In
    // bad_zlib_stream, 5 + 8 covers flag 1, declared size 300 and 8 bytes that are not a zlib
    // stream. In declared_size_zero, 6 covers flag 0, size 0 and "x".
    const row rows[] = {
        {"garbage", std::string("\xff\xfe\xfd\xfc garbage that is no frame at all", 36), false},
        {"length_below_minimum", be32(4), false},
        {"oversize_length", be32(409001) + std::string(16, 'o'), false},
        {"declared_size_zero", be32(6) + std::string(1, '\0') + be32(0) + "x", false},
        {"bad_zlib_stream", be32(5 + 8) + std::string(1, '\1') + be32(300) + "notzlib!", false},
        {"disconnect_mid_frame", loopback_peer::frame("a complete frame").substr(0, 10), true},
        {"disconnect_mid_header", std::string("\0\0", 2), true},
    };
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    // The bystander stays connected throughout. It must be answered after every bad connection,
    // proving the damage stays on that connection.
    loopback_peer bystander(l.port());
    int closes = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        loopback_peer peer(l.port());
        peer.send_raw(r.bytes);
        if (r.peer_closes)
            peer.close();
        else
            EXPECT_TRUE(peer.wait_closed());
        ++closes;
        ASSERT_TRUE(l.wait_closes(closes));
        const auto code = l.close_code(closes - 1);
        if (r.peer_closes)
            EXPECT_EQ(code, boost::asio::error::eof);
        else
            EXPECT_EQ(code.value(), 0);
        // The bystander is checked after every row, so a failure names the row that broke it.
        bystander.send_frame(std::string("still served after ") + r.name);
        EXPECT_EQ(bystander.read_frame(), std::string("still served after ") + r.name);
    }
}

TEST(ServiceHandler, ReadHookExceptionIsLoggedAndClosesTheConnection) {
    vorn_test::log_capture log;
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    loopback_peer peer(l.port());
    // The "throw" frame makes the test read hook throw; the message it carries must appear in the
    // single OnReadExc line.
    peer.send_frame("throw");
    EXPECT_TRUE(peer.wait_closed());
    ASSERT_TRUE(l.wait_closes(1));
    EXPECT_EQ(l.close_code(0).value(), 0);
    const auto lines = log.matching("[OnReadExc] read-path exception caught, closing connection");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("what:test handler refused the frame"), std::string::npos);
    // A new connection is still served afterwards, so the exception did not stop the listener.
    loopback_peer next(l.port());
    next.send_frame("ok");
    EXPECT_EQ(next.read_frame(), "ok");
}

TEST(ServiceHandler, HandOffSamplingReportsAfterTwelveSamples) {
    vorn_test::log_capture log;
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    // Hand-off sampling is a process-wide switch; it is turned off again at 328 so later tests run
    // without it.
    set_handoff_sampling(true);
    loopback_peer peer(l.port());
    for (int i = 0; i < 12; ++i) {
        peer.send_frame("s" + std::to_string(i));
        ASSERT_EQ(peer.read_frame(), "s" + std::to_string(i));
    }
    set_handoff_sampling(false);
    // After 12 samples exactly one report line appears at normal level, with none dropped, and the
    // sample counter is back to zero.
    const auto lines = log.matching("[P07_ROUTER_RX] seq:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, normal);
    EXPECT_NE(lines[0].text.find(" samples:12 io_to_work_avg_us:"), std::string::npos);
    EXPECT_NE(lines[0].text.find(" dropped:0"), std::string::npos);
    EXPECT_EQ(p07_samples().load(), 0u);
}

}  // namespace
}  // namespace network
}  // namespace vorn
