// The listening server over loopback beside its floor, a one-thread Boost.Asio echo of the same
// framing (frames cut with the same codec, answered from reused buffers, no hand-off between
// threads). Both run in the same benchmark, batch after batch, so that the ratio holds for one
// machine load.
//
// BM_Echo/N: N client connections (1, 64, 1024), driven from the benchmark thread, each keep
// one 100-byte payload frame in flight: write it, read its echo, write the next. Counters:
//   frames_per_s, floor_frames_per_s          echoed frames per second of wall time
//   frames_per_cpu_s, floor_frames_per_cpu_s  echoed frames per CPU-second of the server's
//                                             threads (the process's CPU time less the
//                                             benchmark thread's own)
//   cpu_ratio                                 frames_per_cpu_s / floor_frames_per_cpu_s
//   switches_per_frame, floor_switches_per_frame  voluntary context switches of the server's
//                                             threads per echoed frame (thread wake-ups)
// BM_ConnectStorm: 1,024 clients connect at once and each sends one frame. Counters: the
// seconds until the last of them has its reply (median of the iterations), listener and floor.
// BM_IdleMemory: 10,000 idle connections (clients in a child process). Counters: the growth of
// the resident memory, and its ratio to the connections' configured read buffers.
#include "asio_echo_floor.h"
#include "message/compose_msg_filter.h"
#include "network/io_buffer.h"
#include "network/queued_frame.h"
#include "network/server.h"
#include "network/service_handler.h"
#include "shared/define.h"

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using tcp = boost::asio::ip::tcp;
using vorn::bench::asio_echo_floor;
using vorn::bench::cpu_seconds;
using vorn::bench::echo_clients;
using vorn::bench::kFrame;
using vorn::bench::loopback;
using vorn::bench::test_frame;
using vorn::network::io_buffer;
using clock_type = std::chrono::steady_clock;

// The router's player read buffer.
constexpr std::size_t kReadBuffer = vorn::PLAYER_READ_BUFFER_NEED;

std::atomic<std::int64_t> g_open_connections{0};

// The work handler under test: cut frames, send each payload back.
class echo_handler {
public:
    using connection = vorn::network::service_handler<echo_handler, tcp::socket>;

    bool stopped_ = false;
    vorn::network::send_queue messages_to_be_send_;

    void on_clear() {
        stopped_ = false;
        messages_to_be_send_.clear();
    }
    void on_release() { messages_to_be_send_.clear(); }
    void on_open(connection& c, boost::system::error_code&) {
        ++g_open_connections;
        c.async_read_some();
    }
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
    bool try_send_message(connection& c) { return c.write_queued(messages_to_be_send_) > 0; }
    void close(connection& c, bool) {
        stopped_ = true;
        c.close();
    }
    int load_to_send_queue(io_buffer&& payload) {
        if (stopped_) return 107;
        return filter_.write(std::move(payload), messages_to_be_send_) == vorn::MSG_COMPLETE ? 0 : 4;
    }
    void on_close(const boost::system::error_code&) {
        --g_open_connections;
        messages_to_be_send_.clear();
    }
    void set_data(const std::string&) {}

private:
    vorn::compose_msg_filter filter_{1024};
};

struct echo_allocator {
    echo_handler* make_handler() { return new echo_handler; }
    tcp::socket* make_socket(boost::asio::io_service& io) { return new tcp::socket(io); }
};

using listener_t = vorn::network::server<echo_handler, echo_allocator, tcp::socket>;

// The listening server as the router builds it for players (2 I/O threads, 4 work threads,
// 512 accepts outstanding, the player read buffer), without session time-out.
struct listening_server {
    listening_server() {
        auto pool = std::make_shared<listener_t::pool_type>(std::make_shared<echo_allocator>(), 100, kReadBuffer,
                                                            0, 0, 0, 0, 1000, 100, 20000);
        server = std::make_unique<listener_t>(pool, loopback(0), 512);
        if (server->start(false) != 0) throw std::runtime_error("listener did not start");
    }
    std::uint16_t port() const { return server->local_endpoint().port(); }
    std::unique_ptr<listener_t> server;
};

// Both servers live for the whole program, so that every benchmark finds them warm.
listening_server& listener() {
    static listening_server s;
    return s;
}
asio_echo_floor& floor_server() {
    static asio_echo_floor s;
    return s;
}

// Voluntary context switches of every thread but the calling one.
long others_switches() {
    rusage process{}, own{};
    getrusage(RUSAGE_SELF, &process);
    getrusage(RUSAGE_THREAD, &own);
    return process.ru_nvcsw - own.ru_nvcsw;
}

// Frames, wall time, and the CPU time and context switches of every thread but the benchmark's.
struct echo_totals {
    std::uint64_t frames = 0;
    double wall = 0;
    double cpu = 0;
    long switches = 0;
    void add(echo_clients& clients, std::uint64_t batch) {
        const auto t0 = clock_type::now();
        const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const long switches0 = others_switches();
        frames += clients.run(batch);
        cpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0);
        switches += others_switches() - switches0;
        wall += std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    double per_s() const { return wall > 0 ? static_cast<double>(frames) / wall : 0; }
    double per_cpu_s() const { return cpu > 0 ? static_cast<double>(frames) / cpu : 0; }
    double switches_per_frame() const { return frames > 0 ? static_cast<double>(switches) / frames : 0; }
};

void BM_Echo(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    echo_clients listener_clients(listener().port(), n);
    echo_clients floor_clients(floor_server().port(), n);
    const std::uint64_t batch = n == 1 ? 10000 : 50000;
    echo_totals ours, floor;
    for (auto _ : state) {
        ours.add(listener_clients, batch);
        floor.add(floor_clients, batch);
    }
    state.counters["frames_per_s"] = ours.per_s();
    state.counters["frames_per_cpu_s"] = ours.per_cpu_s();
    state.counters["floor_frames_per_s"] = floor.per_s();
    state.counters["floor_frames_per_cpu_s"] = floor.per_cpu_s();
    state.counters["cpu_ratio"] = floor.per_cpu_s() > 0 ? ours.per_cpu_s() / floor.per_cpu_s() : 0;
    state.counters["switches_per_frame"] = ours.switches_per_frame();
    state.counters["floor_switches_per_frame"] = floor.switches_per_frame();
}

// n clients connect at once; each sends one frame once connected. Seconds from the first
// connect until the last reply.
double storm(std::uint16_t port, int n) {
    boost::asio::io_service io;
    struct conn {
        explicit conn(boost::asio::io_service& io) : socket(io) {}
        tcp::socket socket;
        std::array<char, kFrame> in{};
    };
    const auto frame = test_frame();
    std::vector<std::unique_ptr<conn>> conns;
    int answered = 0;
    clock_type::time_point last;
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i) {
        conns.push_back(std::make_unique<conn>(io));
        conn& c = *conns.back();
        c.socket.async_connect(loopback(port), [&](const boost::system::error_code& ec) {
            if (ec) throw std::runtime_error("connect: " + ec.message());
            boost::asio::async_write(c.socket, boost::asio::buffer(frame), [&](const boost::system::error_code& ec2,
                                                                               std::size_t) {
                if (ec2) throw std::runtime_error("write: " + ec2.message());
                boost::asio::async_read(c.socket, boost::asio::buffer(c.in),
                                        [&](const boost::system::error_code& ec3, std::size_t) {
                                            if (ec3) throw std::runtime_error("read: " + ec3.message());
                                            ++answered;
                                            last = clock_type::now();
                                        });
            });
        });
    }
    io.run();
    if (answered != n) throw std::runtime_error("not every client was answered");
    return std::chrono::duration<double>(last - start).count();
}

// Polls until the listener holds `open` connections (the others closed).
void wait_for_open(std::int64_t open) {
    const auto deadline = clock_type::now() + std::chrono::seconds(60);
    while (g_open_connections.load() != open) {
        if (clock_type::now() > deadline) throw std::runtime_error("connections did not settle");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ConnectStorm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    wait_for_open(0);
    std::vector<double> ours, floor;
    for (auto _ : state) {
        ours.push_back(storm(listener().port(), n));
        wait_for_open(0);
        floor.push_back(storm(floor_server().port(), n));
    }
    state.counters["last_reply_s"] = median(ours);
    state.counters["last_reply_max_s"] = *std::max_element(ours.begin(), ours.end());
    state.counters["floor_last_reply_s"] = median(floor);
}

// Waits until the listener has made the handlers of its outstanding accepts.
void settle(listening_server& s) {
    std::uint64_t count = 0;
    do {
        count = s.server->handler_pool().handler_count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (count != s.server->handler_pool().handler_count());
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// n idle connections from a child process (the descriptors of both ends would not fit one
// process); the child holds them until the returned descriptor is closed.
struct idle_clients {
    idle_clients(std::uint16_t port, int n) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        child = fork();
        if (child < 0) throw std::runtime_error("fork");
        if (child == 0) {
            close(ready[0]);
            close(release[1]);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            char status = 1;
            for (int i = 0; i < n; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    status = 0;
                    break;
                }
            }
            if (write(ready[1], &status, 1) != 1) _exit(1);
            char c;
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_fd = release[1];
        char status = 0;
        if (read(ready[0], &status, 1) != 1 || status != 1) throw std::runtime_error("clients did not connect");
        close(ready[0]);
    }
    ~idle_clients() {
        close(release_fd);
        int status = 0;
        waitpid(child, &status, 0);
    }
    pid_t child = -1;
    int release_fd = -1;
};

void BM_IdleMemory(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    double growth = 0;
    settle(listener());
    wait_for_open(0);
    for (auto _ : state) {
        const std::uint64_t rss0 = resident_bytes();
        {
            idle_clients clients(listener().port(), n);
            wait_for_open(n);
            growth = static_cast<double>(resident_bytes()) - static_cast<double>(rss0);
        }
        wait_for_open(0);
    }
    state.counters["rss_growth_mib"] = growth / (1024.0 * 1024.0);
    state.counters["read_buffers_mib"] = static_cast<double>(n) * kReadBuffer / (1024.0 * 1024.0);
    state.counters["rss_ratio"] = growth / (static_cast<double>(n) * kReadBuffer);
}

// The memory benchmark first, while the listener holds only the handlers it starts with.
BENCHMARK(BM_IdleMemory)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo)->Arg(1)->Arg(64)->Arg(1024)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectStorm)->Arg(1024)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
