// The floor the network benchmarks hold their servers against: a one-thread Boost.Asio echo of
// the same framing (frames cut and written with the frame codec, buffers reused, no hand-off
// between threads), and the clients that drive an echo server from the benchmark thread.
//
// Threads: the floor runs on a thread of its own from construction to destruction; the
// clients run on the calling thread inside run().
#pragma once

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "message/base_msg_filter.h"
#include "network/io_buffer.h"
#include "network/listen_backlog.h"
#include "shared/define.h"

namespace vorn::bench {

using tcp = boost::asio::ip::tcp;

// The echoed payload, and its frame (the codec's 9-byte header, uncompressed).
constexpr std::size_t kPayload = 100;
constexpr std::size_t kFrame = kPayload + 9;

inline tcp::endpoint loopback(std::uint16_t port) {
    return tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// CPU seconds of a clock (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID, a thread's clock).
inline double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The frame of a kPayload-byte payload.
inline std::array<char, kFrame> test_frame() {
    const std::string payload(kPayload, 'p');
    network::io_buffer in(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
    network::io_buffer framed;
    if (base_msg_filter::vornsocket_write(in, framed) != MSG_COMPLETE || framed.length() != kFrame)
        throw std::runtime_error("frame not built");
    std::array<char, kFrame> frame{};
    std::copy(framed.data(), framed.data() + kFrame, frame.begin());
    return frame;
}

// One thread; each read's whole frames are echoed with one write.
class asio_echo_floor {
public:
    asio_echo_floor() : acceptor_(io_, loopback(0)) {
        acceptor_.listen(network::kernel_somaxconn());
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~asio_echo_floor() {
        io_.stop();
        thread_.join();
    }
    asio_echo_floor(const asio_echo_floor&) = delete;
    asio_echo_floor& operator=(const asio_echo_floor&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // CPU seconds the floor's thread has used.
    double cpu_seconds() {
        clockid_t clock{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0) throw std::runtime_error("no thread clock");
        return bench::cpu_seconds(clock);
    }

private:
    struct session : std::enable_shared_from_this<session> {
        explicit session(boost::asio::io_service& io) : socket(io), in(PLAYER_READ_BUFFER_NEED) {}
        void read() {
            if (in.space() == 0) return;
            auto self = shared_from_this();
            socket.async_read_some(boost::asio::buffer(in.wdata(), in.space()),
                                   [self](const boost::system::error_code& ec, std::size_t n) {
                                       if (!ec) self->echo(n);
                                   });
        }
        void echo(std::size_t n) {
            in.produce(n);
            for (;;) {
                payload.clear();
                const auto status = base_msg_filter::vornsocket_read(in, payload);
                if (status == MSG_UNCOMPLETE) break;
                if (status != MSG_COMPLETE || base_msg_filter::vornsocket_write(payload, out) != MSG_COMPLETE) return;
            }
            if (out.length() == 0) {
                read();
                return;
            }
            auto self = shared_from_this();
            boost::asio::async_write(socket, boost::asio::buffer(out.data(), out.length()),
                                     [self](const boost::system::error_code& ec, std::size_t) {
                                         self->out.clear();
                                         if (!ec) self->read();
                                     });
        }
        tcp::socket socket;
        network::io_buffer in;
        network::io_buffer payload;
        network::io_buffer out;
    };
    void accept() {
        auto s = std::make_shared<session>(io_);
        acceptor_.async_accept(s->socket, [this, s](const boost::system::error_code& ec) {
            if (!ec) s->read();
            accept();
        });
    }

    boost::asio::io_service io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// N connections from the calling thread, each with one test frame in flight.
class echo_clients {
public:
    echo_clients(std::uint16_t port, int n) {
        const auto frame = test_frame();
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<conn>(io_);
            c->socket.connect(loopback(port));
            c->socket.set_option(tcp::no_delay(true));
            c->out = frame;
            conns_.push_back(std::move(c));
        }
        run(n);  // every connection answered once before measuring
    }

    // Runs until at least target echoes have come back and nothing is in flight.
    std::uint64_t run(std::uint64_t target) {
        done_ = 0;
        target_ = target;
        io_.restart();
        for (auto& c : conns_) round_trip(*c);
        io_.run();
        return done_;
    }

private:
    struct conn {
        explicit conn(boost::asio::io_service& io) : socket(io) {}
        tcp::socket socket;
        std::array<char, kFrame> out{};
        std::array<char, kFrame> in{};
    };
    void round_trip(conn& c) {
        boost::asio::async_write(
            c.socket, boost::asio::buffer(c.out), [this, &c](const boost::system::error_code& ec, std::size_t) {
                if (ec) throw std::runtime_error("write: " + ec.message());
                boost::asio::async_read(c.socket, boost::asio::buffer(c.in),
                                        [this, &c](const boost::system::error_code& ec2, std::size_t) {
                                            if (ec2) throw std::runtime_error("read: " + ec2.message());
                                            if (++done_ < target_) round_trip(c);
                                        });
            });
    }

    boost::asio::io_service io_;
    std::vector<std::unique_ptr<conn>> conns_;
    std::uint64_t done_ = 0;
    std::uint64_t target_ = 0;
};

}  // namespace vorn::bench
