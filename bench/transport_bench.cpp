// Echo throughput of the listening server over loopback, beside the one-thread Boost.Asio echo
// of the same framing as the floor (asio_echo_floor.h).
//
// N client connections (1, 64, 1024), driven from the benchmark thread, each keep one
// 100-byte payload frame in flight: write it, read its echo, write the next. Counters:
//   frames_per_s       echoed frames per second of wall time
//   frames_per_cpu_s   echoed frames per CPU-second spent by the server's threads (the process's
//                      CPU time less the benchmark thread's own)
#include "asio_echo_floor.h"
#include "message/compose_msg_filter.h"
#include "network/io_buffer.h"
#include "network/server.h"
#include "network/service_handler.h"
#include "shared/define.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using vorn::bench::asio_echo_floor;
using vorn::bench::cpu_seconds;
using vorn::bench::echo_clients;
using vorn::bench::tcp;
using vorn::network::io_buffer;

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
