// Player connections over loopback: a real listener whose connections read and write through
// game_msg_filter, a python3-websockets client on one side, plain-frame TCP clients on the
// same port beside it.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "message/game_msg_filter.h"
#include "network/io_buffer.h"
#include "network/server.h"
#include "network/service_handler.h"
#include "network/websocket_protocol.h"
#include "server/packet/out_packet.h"
#include "support/queued_sender.h"

namespace vorn {
namespace {

using boost::asio::ip::tcp;
namespace ws = network::websocket;

// What the connections of one listener did; written on work threads, read by the test.
struct player_probe {
    // Guards both fields; cv wakes wait_closes whenever either changes.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> end_statuses;  // filter status that ended a connection
    // Counts on_close calls over every connection of the listener, so wait_closes takes a running
    // total, not a count for one connection.
    int closes = 0;

    // The lock is released before notify_all, so woken waiters do not block on a mutex still held
    // here.
    void note_end(int status) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            end_statuses.push_back(status);
        }
        cv.notify_all();
    }
    void note_close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++closes;
        }
        cv.notify_all();
    }
    // False when fewer than n closes have been seen after 5 seconds; the predicate form also
    // absorbs spurious wakeups.
    bool wait_closes(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return closes >= n; });
    }
    // Returns a copy made under the lock, so the caller can inspect it while work threads keep
    // appending.
    std::vector<int> statuses() {
        std::lock_guard<std::mutex> lock(mutex);
        return end_statuses;
    }
};

// The part of a player connection's work handler that this test needs: the upgrade answered
// by the handshake, every frame echoed as "echo:" + payload, "multicast" answered with a
// shared packet framed once for WebSocket clients.
class player_work_handler : public vorn_test::queued_sender<game_msg_filter> {
public:
    using connection = network::service_handler<player_work_handler, tcp::socket>;

    explicit player_work_handler(std::shared_ptr<player_probe> probe) : probe_(std::move(probe)) {}

    // Resets the per-connection state (filter, send queue, handshake flag), so the next connection
    // given this handler starts before the upgrade again.
    void on_clear() {
        filter_.clear();
        reset_sender();
        handshake_done_ = false;
    }
    void set_data(const std::string&) {}

    // Clears stopped_, which on_close sets, then arms the first read.
    void on_open(connection& c, boost::system::error_code&) {
        stopped_ = false;
        c.async_read_some();
    }

    // Marks the received bytes as filled, then cuts as many messages from the buffer as the filter
    // can before asking for more bytes.
    void on_read(connection& c, std::size_t bytes) {
        c.read_buffer().produce(bytes);
        for (;;) {
            network::io_buffer message;
            const auto status = filter_.read(c.read_buffer(), message);
            // More bytes are needed: flush whatever handle queued, then read again.
            if (status == MSG_UNCOMPLETE) {
                try_send_message(c);
                c.async_read_some();
                return;
            }
            // Any status other than complete or incomplete is recorded as the reason the
            // connection ended, and the connection is closed.
            if (status != MSG_COMPLETE) {
                probe_->note_end(status);
                close(c, true);
                return;
            }
            // An empty complete message is skipped; a refusal by handle is recorded as -1, apart
            // from the filter statuses.
            if (message.length() > 0 && !handle(c, message)) {
                probe_->note_end(-1);
                close(c, true);
                return;
            }
        }
    }

    // Marks the sender stopped and drops queued messages so nothing is written after close; the
    // probe count then wakes wait_closes.
    void on_close(const boost::system::error_code&) {
        stopped_ = true;
        messages_to_be_send_.clear();
        probe_->note_close();
    }

private:
    // On a WebSocket-typed filter the first message is taken as the HTTP upgrade request; a
    // request that is not an upgrade or fails the handshake refuses the connection.
    bool handle(connection& c, const network::io_buffer& message) {
        const std::string text(reinterpret_cast<const char*>(message.data()), message.length());
        if (filter_.type() == game_msg_filter::PT_WEBSOCKET && !handshake_done_) {
            network::io_buffer reply;
            if (!ws::websocket_protocol::is_websocket_protocol(text) ||
                !ws::websocket_protocol::handshake(text, reply)) {
                return false;
            }
            handshake_done_ = true;
            // A nonzero result from send counts as failure, so on_read closes the connection.
            return c.send(std::move(reply)) == 0;
        }
        if (text == "multicast") {
            auto packet = std::make_shared<out_packet>();
            packet->append(std::string("shared:multicast"));
            // The packet is framed once here, then that same shared packet is handed to send.
            game_msg_filter::static_websocket_write(packet);
            return c.send(packet) == 0;
        }
        // Echo reply, e.g. payload "plain 0/3" becomes "echo:plain 0/3".
        network::io_buffer reply(0);
        reply.append(std::string("echo:"));
        reply.append(message.data(), message.length());
        return c.send(std::move(reply)) == 0;
    }

    std::shared_ptr<player_probe> probe_;
    bool handshake_done_ = false;
};

// Every handler gets the same probe, so it sums up all connections of the listener.
struct player_allocator {
    std::shared_ptr<player_probe> probe;
    player_work_handler* make_handler() { return new player_work_handler(probe); }
    tcp::socket* make_socket(boost::asio::io_service& io) { return new tcp::socket(io); }
};

using player_server = network::server<player_work_handler, player_allocator, tcp::socket>;

// A player listener on a free loopback port, read buffers of the player size.
class PlayerListener : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh probe per test, so counts and statuses start empty.
        probe_ = std::make_shared<player_probe>();
        auto pool = std::make_shared<player_server::pool_type>(
            std::make_shared<player_allocator>(player_allocator{probe_}), 4, 65544, 0, 0, 0, 0, 1000, 4, 100);
        // Port 0 lets the system pick a free loopback port, read back once the server has started.
        server_ = std::make_unique<player_server>(pool, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), 8);
        // A fatal failure here stops the test before its body runs with port_ still 0.
        ASSERT_EQ(server_->start(false), 0);
        port_ = server_->local_endpoint().port();
    }
    void TearDown() override { server_.reset(); }

    // Runs the client script; its output when it fails.
    std::string run_client(const std::string& scenario) {
        // A missing interpreter is reported as failure output, so the test fails with this message
        // rather than being skipped.
        const std::string python = python_with_websockets();
        if (python.empty()) return "no python3 with the websockets module (python3-websockets)";
        // stderr is merged into the pipe, so a failing script's traceback ends up in the returned
        // output.
        const std::string command = python + " " + VORN_SOURCE_DIR "/tests/message/websocket_interop_client.py " +
                                    std::to_string(port_) + " " + scenario + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return "popen failed";
        std::string output;
        std::array<char, 512> chunk;
        while (fgets(chunk.data(), chunk.size(), pipe) != nullptr) output += chunk.data();
        const int rc = pclose(pipe);
        // Success needs both exit status 0 and the exact output "OK\n"; anything else returns the
        // whole output so EXPECT_EQ shows it.
        return rc == 0 && output == "OK\n" ? "" : output;
    }

    static std::string python_with_websockets() {
        // The absolute path is tried before a PATH lookup; the first interpreter that can import
        // websockets is used.
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const std::string probe = std::string(candidate) + " -c 'import websockets' >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) return candidate;
        }
        return "";
    }

    std::shared_ptr<player_probe> probe_;
    std::unique_ptr<player_server> server_;
    uint16_t port_ = 0;
};

// Big-endian bytes, e.g. 13 gives the bytes 0, 0, 0, 13.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string plain_frame(const std::string& payload) {
    // Outer length counts the zero byte, the 4-byte inner length and the payload: "abc" becomes
    // be32(8), a zero byte, be32(3), "abc", 12 bytes in all.
    return be32(uint32_t(payload.size() + 5)) + std::string(1, '\0') + be32(uint32_t(payload.size())) + payload;
}

// A plain-frame client: blocking socket, one frame out, one frame back.
class plain_client {
public:
    // Blocking connect without an error_code, so a failed connect throws inside the test.
    explicit plain_client(uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    }
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // Blocks until all n bytes arrive; end of stream or an error throws.
    std::string read_exactly(std::size_t n) {
        std::string s(n, '\0');
        boost::asio::read(socket_, boost::asio::buffer(&s[0], n));
        return s;
    }
    // The payload of the next (uncompressed) frame.
    std::string read_frame() {
        // Same 9-byte header as plain_frame writes; only the outer length is used, e.g. "echo:abc"
        // gives 13, so 8 payload bytes are read.
        const std::string head = read_exactly(9);
        const uint32_t length = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                                (uint32_t(uint8_t(head[2])) << 8) | uint8_t(head[3]);
        return read_exactly(length - 5);
    }
    // true when the server closed the connection (end of stream) before any byte came.
    bool closed_by_server() {
        char byte;
        boost::system::error_code ec;
        // The error_code overload reports end of stream instead of throwing; if a byte does
        // arrive, ec is clear and the result is false.
        socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_service io_;
    tcp::socket socket_;
};

TEST_F(PlayerListener, WebSocketClientAndPlainClientsOnOnePort) {
    // The WebSocket script runs on another thread while the plain clients below use the same port,
    // so both kinds of connection are served at once.
    auto ws_client = std::async(std::launch::async, [this] { return run_client("echo"); });
    // Three plain connections one after another, 20 round trips each; each socket closes when its
    // client leaves scope.
    for (int i = 0; i < 3; ++i) {
        plain_client plain(port_);
        for (int n = 0; n < 20; ++n) {
            const std::string payload = "plain " + std::to_string(i) + "/" + std::to_string(n);
            plain.send(plain_frame(payload));
            EXPECT_EQ(plain.read_frame(), "echo:" + payload);
        }
    }
    // get waits for the script to finish.
    EXPECT_EQ(ws_client.get(), "");
}

TEST_F(PlayerListener, RefusedBinaryMessagesCloseWithoutStrike) {
    EXPECT_EQ(run_client("two_frames"), "");
    EXPECT_EQ(run_client("half_frame"), "");
    // note_end runs before close for each connection, so once two closes are seen both statuses
    // are recorded, in the order the scripts ran.
    ASSERT_TRUE(probe_->wait_closes(2));
    EXPECT_EQ(probe_->statuses(), (std::vector<int>{MSG_LOGIC_ERROR, MSG_LOGIC_ERROR}));
}

TEST_F(PlayerListener, CloseFrameEndsTheConnection) {
    EXPECT_EQ(run_client("close"), "");
    ASSERT_TRUE(probe_->wait_closes(1));
    EXPECT_EQ(probe_->statuses(), std::vector<int>{MSG_CLOSE});
}

// Raw bytes after a real upgrade: the exact 101 reply, then bad frames end the connection
// with the status the filter chose, and nothing hangs.
TEST_F(PlayerListener, BadBytesAfterUpgrade) {
    // The reply must match byte for byte, including lowercase header names and their order, and
    // the accept value derived from this key.
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\n"
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nupgrade: websocket\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // Lengths are given explicitly because the byte strings hold zero bytes, which the const char*
    // constructor alone would stop at.
    const Case cases[] = {
        {"64-bit length over the cap", std::string("\x82\xFF\0\0\0\0\0\x06\x3D\xA9", 10), MSG_ERR_SIZE},
        {"binary frame with garbage inside", std::string("\x82\x08garbage!", 10), MSG_LOGIC_ERROR},
        {"close frame", std::string("\x88\x00", 2) + "pad", MSG_CLOSE},
    };
    // Running total, because the probe counts closes over all cases of this test.
    int closes = 0;
    for (const auto& c : cases) {
        plain_client client(port_);
        client.send(request);
        // A wrong upgrade reply stops the test, since the bytes after it would not be judged as
        // frames.
        ASSERT_EQ(client.read_exactly(reply.size()), reply) << c.name;
        client.send(c.bytes);
        // The server must end the stream without sending any byte first; an incoming byte makes
        // this false.
        EXPECT_TRUE(client.closed_by_server()) << c.name;
        ASSERT_TRUE(probe_->wait_closes(++closes)) << c.name;
        // back is the latest status, the one this case caused.
        EXPECT_EQ(probe_->statuses().back(), c.status) << c.name;
    }
}

}  // namespace
}  // namespace vorn
