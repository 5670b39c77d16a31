// Echo throughput of the listening server over loopback, beside a minimal Boost.Asio echo
// server as the floor.
//
// N client connections (1, 64, 1024), driven from the benchmark thread, each keep one
// 100-byte payload frame in flight: write it, read its echo, write the next. Counters:
//   frames_per_s       echoed frames per second of wall time
//   frames_per_cpu_s   echoed frames per CPU-second spent by the server's threads (the process's
//                      CPU time less the benchmark thread's own)
#include "message/compose_msg_filter.h"
#include "network/io_buffer.h"
#include "network/server.h"
#include "network/service_handler.h"
#include "shared/define.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <time.h>

#include <array>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using tcp = boost::asio::ip::tcp;
using vorn::network::io_buffer;

constexpr std::size_t kPayload = 100;
constexpr std::size_t kFrame = kPayload + 9;

// The work handler under test: cut frames, send each payload back.
class echo_handler {
public:
    using connection = vorn::network::service_handler<echo_handler, tcp::socket>;

    bool stopped_ = false;
    std::deque<io_buffer> messages_to_be_send_;

    void on_clear() {
        stopped_ = false;
        messages_to_be_send_.clear();
    }
    void on_release() { messages_to_be_send_.clear(); }
    void on_open(connection& c, boost::system::error_code&) { c.async_read_some(); }
    void on_read(connection& c, std::size_t bytes) {
        c.read_buffer().produce(bytes);
        for (;;) {
            io_buffer payload;
            const auto status = filter_.read(c.read_buffer(), payload);
            if (status == vorn::MSG_COMPLETE) {
                c.send(std::move(payload));
                continue;
            }
            if (status == vorn::MSG_UNCOMPLETE) {
                c.async_read_some();
                return;
            }
            break;
        }
        close(c, true);
    }
    bool try_send_message(connection& c) {
        io_buffer& out = c.write_buffer();
        if (out.rpos() < out.wpos() || messages_to_be_send_.empty()) return false;
        out = std::move(messages_to_be_send_.front());
        messages_to_be_send_.pop_front();
        c.async_write();
        return true;
    }
    void close(connection& c, bool) {
        stopped_ = true;
        c.close();
    }
    int load_to_send_queue(io_buffer&& payload) {
        if (stopped_) return 107;
        return filter_.write(std::move(payload), messages_to_be_send_) == vorn::MSG_COMPLETE ? 0 : 4;
    }
    void on_close(const boost::system::error_code&) { messages_to_be_send_.clear(); }
    void set_data(const std::string&) {}

private:
    vorn::compose_msg_filter filter_{1024};
};

struct echo_allocator {
    echo_handler* make_handler() { return new echo_handler; }
    tcp::socket* make_socket(boost::asio::io_service& io) { return new tcp::socket(io); }
};

using listener_t = vorn::network::server<echo_handler, echo_allocator, tcp::socket>;

// The listening server as the programs build it (2 I/O threads, 4 work threads).
struct listening_server {
    listening_server() {
        auto pool = std::make_shared<listener_t::pool_type>(std::make_shared<echo_allocator>(), 100,
                                                            409004, 0, 0, 0, 0, 1000, 100, 5000);
        server = std::make_unique<listener_t>(
            pool, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), 512);
        if (server->start(false) != 0) throw std::runtime_error("listener did not start");
    }
    std::uint16_t port() const { return server->local_endpoint().port(); }
    std::unique_ptr<listener_t> server;
};

// The floor: a minimal Asio echo server, two threads, bytes sent back as they come.
class asio_echo_floor {
public:
    asio_echo_floor() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        accept();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~asio_echo_floor() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    struct session : std::enable_shared_from_this<session> {
        explicit session(boost::asio::io_service& io) : socket(io) {}
        void read() {
            auto self = shared_from_this();
            socket.async_read_some(boost::asio::buffer(data),
                                   [self](const boost::system::error_code& ec, std::size_t n) {
                                       if (!ec) self->write(n);
                                   });
        }
        void write(std::size_t n) {
            auto self = shared_from_this();
            boost::asio::async_write(socket, boost::asio::buffer(data, n),
                                     [self](const boost::system::error_code& ec, std::size_t) {
                                         if (!ec) self->read();
                                     });
        }
        tcp::socket socket;
        std::array<char, 65536> data;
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
    std::vector<std::thread> threads_;
};

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// N connections from the benchmark thread, each with one frame in flight.
class echo_clients {
public:
    echo_clients(std::uint16_t port, int n) {
        const tcp::endpoint target(boost::asio::ip::address_v4::loopback(), port);
        std::string payload(kPayload, 'p');
        io_buffer in(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
        io_buffer framed;
        if (vorn::base_msg_filter::vornsocket_write(in, framed) != vorn::MSG_COMPLETE ||
            framed.length() != kFrame)
            throw std::runtime_error("frame not built");
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<conn>(io_);
            c->socket.connect(target);
            c->socket.set_option(tcp::no_delay(true));
            std::copy(framed.data(), framed.data() + kFrame, c->out.begin());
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

template <class Server>
void run_echo(benchmark::State& state) {
    static Server server;
    const int n = static_cast<int>(state.range(0));
    echo_clients clients(server.port(), n);
    const std::uint64_t batch = n == 1 ? 20000 : 100000;
    std::uint64_t frames = 0;
    double server_cpu = 0;
    for (auto _ : state) {
        const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        frames += clients.run(batch);
        server_cpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                      (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0);
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["frames_per_cpu_s"] = server_cpu > 0 ? static_cast<double>(frames) / server_cpu : 0;
}

void BM_ListeningServerEcho(benchmark::State& state) { run_echo<listening_server>(state); }
void BM_AsioEchoFloor(benchmark::State& state) { run_echo<asio_echo_floor>(state); }

BENCHMARK(BM_ListeningServerEcho)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioEchoFloor)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
