#include "network/server.h"

#include "listener_fixture.h"
#include "support/log_capture.h"
#include "support/eventually.h"
#include "support/loopback_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

namespace vorn {
namespace network {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::eventually;
using test::kExpectedWithin;
using test::listener_options;
using test::loopback_listener;
using test::loopback_peer;
using test::transport_probe;

// A listener whose handler pool holds a single handler, with one accept outstanding.
listener_options one_handler() {
    listener_options o;
    o.pool_init = 1;
    o.pool_high = 1;
    o.pool_inc = 1;
    o.pool_max = 1;
    o.accept_queue = 1;
    return o;
}

TEST(Server, AcceptsManyConnectionsAndSpreadsThemOverItsPools) {
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    const int n = 64;
    std::vector<std::unique_ptr<loopback_peer>> peers;
    for (int i = 0; i < n; ++i) peers.push_back(std::make_unique<loopback_peer>(l.port()));
    ASSERT_TRUE(l.wait_opens(n));
    for (int i = 0; i < n; ++i) peers[i]->send_frame("hello " + std::to_string(i));
    for (int i = 0; i < n; ++i) EXPECT_EQ(peers[i]->read_frame(), "hello " + std::to_string(i));
    l.probe->read([&](const transport_probe& p) {
        EXPECT_EQ(p.io_services.size(), 2u);
        EXPECT_EQ(p.work_services.size(), 4u);
        // Taken in turn, so every service carries its share.
        std::map<const void*, int> io_use, work_use;
        for (const auto& pair : p.service_pairs) {
            ++io_use[pair.first];
            ++work_use[pair.second];
        }
        for (const auto& u : io_use) EXPECT_EQ(u.second, n / 2);
        for (const auto& u : work_use) EXPECT_EQ(u.second, n / 4);
        return 0;
    });
    // Plus the outstanding accepts: the acceptor thread issues the last replacement after the
    // last connection's open step was posted, so it may come a moment after the open.
    const auto load = static_cast<std::uint64_t>(n + 4);
    EXPECT_TRUE(eventually([&] { return l.pool->get_load() == load; }));
    EXPECT_EQ(l.pool->get_load(), load);
}

TEST(Server, PortInUseFailsTheStartWithTheListenLine) {
    vorn_test::log_capture log;
    loopback_listener first;
    ASSERT_EQ(first.start(), 0);
    loopback_listener second(listener_options(), first.port());
    EXPECT_EQ(second.start(), -1);
    EXPECT_FALSE(second.server->started());
    const auto lines = log.matching("Listen port fail. ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, error);
    EXPECT_EQ(lines[0].text.rfind("Listen port fail. bind", 0), 0u) << lines[0].text;
    // The first listener is untouched.
    loopback_peer peer(first.port());
    peer.send_frame("still listening");
    EXPECT_EQ(peer.read_frame(), "still listening");
}

// Counts the work handlers it makes; after the first `quick` ones each takes `delay`, so that a
// pool growth lasts long enough to be stopped in the middle.
struct slow_allocator : test::echo_allocator {
    slow_allocator(std::shared_ptr<transport_probe> p, int quick_count, milliseconds each)
        : echo_allocator(std::move(p)), quick(quick_count), delay(each) {}
    test::echo_work_handler* make_handler() {
        if (made.fetch_add(1) >= quick) std::this_thread::sleep_for(delay);
        return echo_allocator::make_handler();
    }
    std::atomic<int> made{0};
    const int quick;
    const milliseconds delay;
};

TEST(Server, StopDuringPoolGrowthEndsTheFillAtOnce) {
    using slow_server = server<test::echo_work_handler, slow_allocator, boost::asio::ip::tcp::socket>;
    // Two initial handlers, then growths of 100 while the accept steps queued at start (300)
    // take handlers: a full fill makes 302 slow handlers.
    auto alloc = std::make_shared<slow_allocator>(std::make_shared<transport_probe>(), 2, milliseconds(20));
    auto pool = std::make_shared<slow_server::pool_type>(alloc, 2, 64, 0, 0, 0, 0, 1000, 100, 5000);
    slow_server s(pool, loopback_listener::endpoint(0), 300);
    ASSERT_EQ(s.start(false), 0);
    ASSERT_TRUE(eventually([&] { return alloc->made >= 5; }, milliseconds(20000)));
    const int made_before_stop = alloc->made;
    s.stop();
    // The growth ends within a handler or two of the stop (a few more on a loaded machine),
    // not after the 300 accept steps have been served.
    EXPECT_LE(alloc->made, made_before_stop + 5);
    EXPECT_LT(alloc->made, 100);
    EXPECT_FALSE(s.started());
}

TEST(Server, StartAndStopAreIdempotent) {
    loopback_listener l;
    l.server->stop();  // before start: nothing
    ASSERT_EQ(l.start(), 0);
    const auto port = l.port();
    EXPECT_EQ(l.start(), 0);  // already started: nothing changes
    EXPECT_EQ(l.port(), port);
    {
        loopback_peer peer(port);
        peer.send_frame("x");
        EXPECT_EQ(peer.read_frame(), "x");
    }
    vorn_test::log_capture log;
    const auto t0 = steady_clock::now();
    l.server->stop();
    l.server->stop();
    EXPECT_LT(steady_clock::now() - t0, milliseconds(io_service_pool::kGracefulWaitMs));  // nothing waited out
    EXPECT_FALSE(l.server->started());
    EXPECT_EQ(l.server->service_group().get(io_service_group::io_pool).thread_count(), 0u);
    EXPECT_EQ(l.server->service_group().get(io_service_group::work_pool).thread_count(), 0u);
    // Outstanding accepts ended with operation aborted: no warning, no escalation.
    EXPECT_EQ(log.count("async accept"), 0u);
    EXPECT_EQ(log.count("[Stop]"), 0u);
    EXPECT_THROW(loopback_peer refused(port), std::runtime_error);
}

// Connections the kernel completes for a listener that never accepts, out of `attempts`
// dialled at once (each given `wait` to complete).
int completed_without_accept(std::uint16_t port, int attempts, milliseconds wait) {
    std::vector<int> fds;
    int completed = 0;
    for (int i = 0; i < attempts; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fds.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        pollfd p{fd, POLLOUT, 0};
        int error = -1;
        socklen_t len = sizeof(error);
        if (::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            ++completed;
    }
    for (int fd : fds) ::close(fd);
    return completed;
}

TEST(Server, TheListenBacklogIsASetting) {
    EXPECT_GT(kernel_somaxconn(), 0);
    loopback_listener by_default;
    EXPECT_EQ(by_default.server->listen_backlog(), kernel_somaxconn());

    // A listener that accepts nothing: the kernel completes backlog + 1 connections, no more.
    listener_options o;
    o.accept_queue = 0;
    o.listen_backlog = 2;
    loopback_listener small(o);
    ASSERT_EQ(small.start(), 0);
    EXPECT_EQ(small.server->listen_backlog(), 2);
    const int completed = completed_without_accept(small.port(), 8, milliseconds(300));
    EXPECT_GE(completed, 1);
    EXPECT_LE(completed, 3);
}

TEST(Server, DestroyingTheServerClosesItsConnections) {
    auto l = std::make_unique<loopback_listener>();
    ASSERT_EQ(l->start(), 0);
    loopback_peer a(l->port()), b(l->port());
    ASSERT_TRUE(l->wait_opens(2));
    l->server.reset();
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());
}

TEST(Server, BlockingStartReturnsWhenAnotherThreadStops) {
    loopback_listener l;
    std::atomic<int> result{-2};
    std::thread starter([&] { result = l.server->start(true); });
    ASSERT_TRUE(eventually([&] { return l.server->started(); }));
    {
        loopback_peer peer(l.port());
        peer.send_frame("blocking");
        EXPECT_EQ(peer.read_frame(), "blocking");
    }
    l.server->stop();
    starter.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(l.server->started());
    EXPECT_EQ(l.server->service_group().get(io_service_group::work_pool).thread_count(), 0u);
}

TEST(Server, AcceptQueueOfZeroListensButNeverAccepts) {
    listener_options o;
    o.accept_queue = 0;
    loopback_listener l(o);
    ASSERT_EQ(l.start(), 0);
    loopback_peer peer(l.port());  // completed by the kernel's backlog
    EXPECT_FALSE(l.wait_opens(1, milliseconds(300)));
}

TEST(Server, ExhaustedHandlerPoolRetriesTheAcceptOnceAHandlerReturns) {
    loopback_listener l(one_handler());
    ASSERT_EQ(l.start(), 0);
    auto first = std::make_unique<loopback_peer>(l.port());
    ASSERT_TRUE(l.wait_opens(1));
    loopback_peer second(l.port());
    EXPECT_FALSE(l.wait_opens(2, milliseconds(300)));  // no handler left
    first.reset();                                     // its handler goes back to the pool
    const auto t0 = steady_clock::now();
    ASSERT_TRUE(l.wait_opens(2, kExpectedWithin));
    // The retry's wait, with room for a loaded machine.
    EXPECT_LT(steady_clock::now() - t0,
              std::chrono::seconds(loopback_listener::server_t::kRetrySeconds) + test::kLateSlack);
    second.send_frame("accepted after the retry");
    EXPECT_EQ(second.read_frame(), "accepted after the retry");
}

TEST(Server, StopCancelsAPendingRetry) {
    vorn_test::log_capture log;
    loopback_listener l(one_handler());
    ASSERT_EQ(l.start(), 0);
    loopback_peer first(l.port());
    ASSERT_TRUE(l.wait_opens(1));  // the next accept step found no handler: retry armed
    const auto t0 = steady_clock::now();
    l.server->stop();
    // Not held up by the pending retry, which would run only after its wait.
    EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(loopback_listener::server_t::kRetrySeconds));
    EXPECT_EQ(log.count("[Stop]"), 0u);
}

TEST(Server, StopThatCannotFinishGivesUpAfterTheFixedWait) {
    vorn_test::log_capture log;
    loopback_listener l;
    ASSERT_EQ(l.start(), 0);
    ASSERT_TRUE(l.probe->wait([](const transport_probe& p) { return p.clears >= 4; }));
    // The next accept step stalls the acceptor thread in the work handler's reset.
    l.probe->note([](transport_probe& p) { p.clear_delay_ms = 6500; });
    loopback_peer peer(l.port());
    ASSERT_TRUE(l.wait_opens(1));
    ASSERT_TRUE(l.probe->wait([](const transport_probe& p) { return p.clears >= 5; }));
    const auto t0 = steady_clock::now();
    l.server->stop();
    EXPECT_GE(steady_clock::now() - t0, milliseconds(io_service_pool::kGracefulWaitMs - 50));
    EXPECT_FALSE(l.server->started());
    const auto lines = log.matching("[Stop] graceful stop gave up");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, warning);
    EXPECT_EQ(lines[0].text,
              "[Stop] graceful stop gave up, escalating to force_stop() fallback -- "
              "pool:server.acceptor_pool reason:graceful_wait_timeout timeout_ms:5000 threads:1 "
              "(in-flight handlers may be dropped; process WILL still exit) at:stop");
    l.server->stop();  // a second stop does nothing
    EXPECT_EQ(log.count("[Stop]"), 1u);
}

// Runs body in a child process; the child's exit status is the result.
int in_child(int (*body)()) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Opens descriptors until none is left; closes them when it goes.
class descriptor_hog {
public:
    descriptor_hog() {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fds_.push_back(fd);
    }
    ~descriptor_hog() { release(); }
    void free_some(std::size_t n) {
        for (; n > 0 && !fds_.empty(); --n) {
            ::close(fds_.back());
            fds_.pop_back();
        }
    }
    void release() { free_some(fds_.size()); }

private:
    std::vector<int> fds_;
};

// Lowers the soft limit to 128 descriptors above the highest one open now, whatever the process
// (or a sanitizer's runtime) holds already: room for the listener's own set-up, few for the hog.
bool lower_descriptor_limit() {
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(highest) + 1 + 128);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool wait_for_line(const vorn_test::log_capture& log, const std::string& text) {
    return eventually([&] { return log.count(text) > 0; }, kExpectedWithin);
}

// After the retry the waiting peer is served, and so are new ones.
int served_again(loopback_listener& l, loopback_peer& waiting) {
    if (!l.wait_opens(1, kExpectedWithin)) return 10;
    waiting.send_frame("served again");
    if (waiting.read_frame() != "served again") return 11;
    std::vector<std::unique_ptr<loopback_peer>> more;
    for (int i = 0; i < 8; ++i) more.push_back(std::make_unique<loopback_peer>(l.port()));
    for (auto& p : more) {
        p->send_frame("more");
        if (p->read_frame() != "more") return 12;
    }
    return 0;
}

// The accept itself fails for want of a descriptor.
int exhausted_accept() {
    if (!lower_descriptor_limit()) return 2;
    vorn_test::log_capture log;
    loopback_listener l;
    if (l.start() != 0) return 3;
    if (!eventually([&] { return l.pool->get_load() >= 4; }, kExpectedWithin)) return 6;  // accepts out
    // The peer's socket is made before the hog, so that no thread of the listener can take the
    // descriptor it needs.
    const int peer_socket = test::tcp_socket();
    descriptor_hog hog;
    loopback_peer peer;
    peer.adopt(test::connect_loopback_socket(peer_socket, l.port()));
    if (!wait_for_line(log, "async accept 失败!!! system:24 ")) return 4;
    if (l.wait_opens(1, milliseconds(200))) return 5;
    hog.release();
    return served_again(l, peer);
}

// The accept step fails while it makes the connection's objects.
int exhausted_accept_step() {
    if (!lower_descriptor_limit()) return 2;
    vorn_test::log_capture log;
    loopback_listener l;
    const int peer_socket = test::tcp_socket();  // as in exhausted_accept
    descriptor_hog hog;
    hog.free_some(1);  // the listening socket, opened before the listener's threads run
    if (l.start() != 0) return 3;
    loopback_peer peer;
    peer.adopt(test::connect_loopback_socket(peer_socket, l.port()));
    if (!wait_for_line(log, "action:retry_accept")) return 4;
    if (l.wait_opens(1, milliseconds(200))) return 5;
    hog.release();
    return served_again(l, peer);
}

TEST(Server, DescriptorExhaustionAtTheAcceptDoesNotLeaveTheListenerDeaf) {
    EXPECT_EQ(in_child(&exhausted_accept), 0);
}

TEST(Server, DescriptorExhaustionInTheAcceptStepDoesNotLeaveTheListenerDeaf) {
    EXPECT_EQ(in_child(&exhausted_accept_step), 0);
}

}  // namespace
}  // namespace network
}  // namespace vorn
