/*
 * Tests redis_connector against a Redis server that the fixture starts. The tests check how it
 * connects and selects a zone, its time-outs, what each command returns and what `live_count`
 * counts. `full_listener` makes a connect hang, and a paused server makes a reply never come.
 * `expect_every_command_fails` checks the failure value of every command for each of the three
 * ways a connector can be left without a good reply. Each TEST_F gets its own `redis_server`
 * object, and `server_.command` reads the server directly, in the zone given as its last argument,
 * to see where a write landed.
 */
#include "redis/redis_connector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected_within.h"
#include "support/redis_server.h"

namespace {

using clock_type = std::chrono::steady_clock;
using vorn_test::redis_server;

// Uses the steady clock, so a change of the system clock during a test cannot stretch or shrink a
// measured time-out.
double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The connector's time-out, and the room a loaded machine needs beyond it.
constexpr double kTimeoutSeconds = redis_connector::kTimeoutSeconds + redis_connector::kTimeoutMicroseconds / 1e6;
// Every timed failure below must end before kTimeoutSeconds plus this slack.
constexpr double kSlackSeconds = std::chrono::duration<double>(vorn::test::kLateSlack).count();

// Why a connector cannot get a good reply.
enum class failure { no_connection, broken_connection, error_reply };

// The failure value of every command. `get` empties its output whenever a connection exists;
// `smembers` only once a reply arrived.
void expect_every_command_fails(redis_connector& rc, failure why) {
    // "before" shows whether a failing call touched its output; only a missing connection leaves
    // it as it was.
    std::string value = "before";
    EXPECT_EQ(rc.get("k", value), -1);
    EXPECT_EQ(value, why == failure::no_connection ? "before" : "");
    std::vector<std::string> members = {"before"};
    EXPECT_EQ(rc.smembers("s", members), -1);
    EXPECT_EQ(members, why == failure::error_reply ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"before"});
    EXPECT_EQ(rc.ping(), -1);
    EXPECT_EQ(rc.sismember("s", "a"), -1);
    // exists reports failure as false, which looks the same as a key that is not there.
    EXPECT_FALSE(rc.exists("k"));
    EXPECT_EQ(rc.incr("n"), -1);
    EXPECT_EQ(rc.expire("k", 10), -1);
    EXPECT_EQ(rc.del("k"), -1);
    // Asking for zone + 1 makes the select a real change, so the unchanged zone afterwards shows
    // that a failed select keeps the old one.
    const uint32_t zone = rc.getCacheZone();
    EXPECT_EQ(rc.select(zone + 1), -1);
    EXPECT_EQ(rc.getCacheZone(), zone);
    // set and sadd return nothing, so here the test only checks that they return on a failed
    // connector.
    rc.set("k", "v", 10);
    rc.sadd("s", "v");
}

// A loopback listener whose accept queue is full, so a further SYN goes unanswered.
class full_listener {
public:
    // The socket is bound to loopback with port zero, so the kernel picks a free port and
    // getsockname reads it back. It listens with a backlog of 0, and four non-blocking connects
    // that are never accepted fill the accept queue.
    full_listener() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        EXPECT_EQ(listen(listen_fd_, 0), 0);
        port_ = ntohs(addr.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // On a non-blocking socket, connect usually returns at once with the handshake still
            // in progress, so its result is not checked.
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            fillers_.push_back(fd);
        }
        // Waits so that the fillers' handshakes finish and the queue is full before a test
        // connects.
        usleep(100 * 1000);
    }
    // Closes the fillers before the listener; neither side was ever accepted.
    ~full_listener() {
        for (int fd : fillers_) close(fd);
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// Gives each test a server of its own.
class RedisConnectorTest : public ::testing::Test {
protected:
    redis_server server_;
};

// connect returns 0 on success and selects the zone given. The key is found in zone 5 and not in
// zone 0, and its TTL lies in (0, 100], which shows the expiry was sent.
TEST_F(RedisConnectorTest, ConnectSelectsTheZoneAndCommandsLandThere) {
    redis_connector rc;
    EXPECT_EQ(rc.getCacheZone(), 0u);
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 5), 0);
    EXPECT_EQ(rc.getCacheZone(), 5u);
    rc.set("key one", "value with blanks", 100);
    EXPECT_EQ(server_.command({"GET", "key one"}, 5), "value with blanks");
    EXPECT_EQ(server_.command({"GET", "key one"}, 0), "");
    const int ttl = std::stoi(server_.command({"TTL", "key one"}, 5));
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 100);

    // select returns 1 on success, unlike connect's 0.
    EXPECT_EQ(rc.select(0), 1);
    EXPECT_EQ(rc.getCacheZone(), 0u);
    rc.set("k0", "v0", 100);
    EXPECT_EQ(server_.command({"GET", "k0"}, 0), "v0");
}

// A refused connection fails within a second instead of waiting out the time-out. The zone stays 0
// and quit fails, since no connection was kept.
TEST_F(RedisConnectorTest, NothingListeningFailsAtOnceAndLeavesNoConnection) {
    redis_connector rc;
    const auto start = clock_type::now();
    EXPECT_EQ(rc.connect("127.0.0.1", vorn_test::free_loopback_port(), 3), -1);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(rc.getCacheZone(), 0u);
    expect_every_command_fails(rc, failure::no_connection);
    EXPECT_EQ(rc.quit(), -1);
}

// The SYN to the full queue gets no answer, so connect waits out its whole time-out. Zone 0 is
// passed, so no select is involved.
TEST_F(RedisConnectorTest, ConnectTimesOutAfterOneAndAHalfSeconds) {
    full_listener listener;
    redis_connector rc;
    const auto start = clock_type::now();
    EXPECT_EQ(rc.connect("127.0.0.1", listener.port(), 0), -1);
    const double elapsed = seconds_since(start);
    EXPECT_GT(elapsed, 1.3);
    EXPECT_LT(elapsed, kTimeoutSeconds + kSlackSeconds);
    expect_every_command_fails(rc, failure::no_connection);
}

// The paused server takes the connection but never answers SELECT, so connect fails after the
// time-out. After resume, get still returns -1 and keeps "before", because that failure left no
// connection.
TEST_F(RedisConnectorTest, StalledServerFailsTheSelectOfConnect) {
    server_.pause();
    redis_connector rc;
    const auto start = clock_type::now();
    EXPECT_EQ(rc.connect(server_.host(), server_.port(), 1), -1);
    const double elapsed = seconds_since(start);
    EXPECT_GT(elapsed, 1.3);
    EXPECT_LT(elapsed, kTimeoutSeconds + kSlackSeconds);
    EXPECT_EQ(rc.getCacheZone(), 0u);
    server_.resume();
    std::string value = "before";
    EXPECT_EQ(rc.get("k", value), -1);
    EXPECT_EQ(value, "before");
}

// A command that times out leaves the connector failed even once the server answers again. Only
// disconnect followed by connect gets the value back.
TEST_F(RedisConnectorTest, StalledServerFailsACommandLikeALostConnection) {
    redis_connector rc;
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 0), 0);
    server_.command({"SET", "k", "v"});
    server_.pause();
    std::string value;
    const auto start = clock_type::now();
    EXPECT_EQ(rc.get("k", value), -1);
    const double elapsed = seconds_since(start);
    EXPECT_GT(elapsed, 1.3);
    EXPECT_LT(elapsed, kTimeoutSeconds + kSlackSeconds);
    server_.resume();
    // The connection stays failed until it is made again.
    expect_every_command_fails(rc, failure::broken_connection);
    rc.disconnect();
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 0), 0);
    EXPECT_EQ(rc.get("k", value), 1);
    EXPECT_EQ(value, "v");
}

// Zone 16 draws an error reply to SELECT, which connect treats as a failure with no connection
// kept. On a live connection the same error only fails select; the zone stays 2 and later writes
// still land in zone 2.
TEST_F(RedisConnectorTest, ErrorReplyToSelectIsAFailedConnect) {
    redis_connector rc;
    EXPECT_EQ(rc.connect(server_.host(), server_.port(), 16), -1);
    EXPECT_EQ(rc.getCacheZone(), 0u);
    expect_every_command_fails(rc, failure::no_connection);

    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 2), 0);
    EXPECT_EQ(rc.select(16), -1);
    EXPECT_EQ(rc.getCacheZone(), 2u);
    rc.set("still", "two", 100);
    EXPECT_EQ(server_.command({"GET", "still"}, 2), "two");
}

// The connect fails against a server with a password, and ping shows no connection was kept.
TEST(RedisConnectorAuthTest, ServerRequiringAuthenticationRefusesTheConnect) {
    redis_server server({"--requirepass", "secretpass"});
    redis_connector rc;
    EXPECT_EQ(rc.connect(server.host(), server.port(), 0), -1);
    EXPECT_EQ(rc.ping(), -1);
}

// get returns 1 with an empty value for a missing key. A stored value with a zero byte comes back
// cut at that byte ("ab"). Reading a set returns -1 with the value emptied. smembers of a missing
// key returns 1 with no members, and of a string returns -1 with the members emptied.
TEST_F(RedisConnectorTest, ReadCommandsFollowTheirConventions) {
    server_.command({"SET", "str", "hello world"});
    server_.command({"SET", "num", "41"});
    server_.command({"SET", "empty", ""});
    server_.command({"SET", "zero", std::string("ab\0cd", 5)});
    server_.command({"SADD", "set", "a", "b c"});
    redis_connector rc;
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 0), 0);

    struct get_case {
        const char* key;
        int result;
        const char* value;
    };
    for (const get_case& c : {get_case{"missing", 1, ""}, get_case{"str", 1, "hello world"},
                              get_case{"empty", 1, ""}, get_case{"zero", 1, "ab"},
                              get_case{"set", -1, ""}}) {
        std::string value = "before";
        EXPECT_EQ(rc.get(c.key, value), c.result) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }

    std::vector<std::string> members = {"before"};
    EXPECT_EQ(rc.smembers("missing", members), 1);
    EXPECT_TRUE(members.empty());
    EXPECT_EQ(rc.smembers("set", members), 1);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"a", "b c"}));
    members = {"before"};
    EXPECT_EQ(rc.smembers("str", members), -1);
    EXPECT_TRUE(members.empty());

    struct member_case {
        const char* key;
        const char* member;
        int result;
    };
    // sismember returns 1 for a member and 0 for a non-member or a missing key. A key of the wrong
    // type gives -1.
    for (const member_case& c : {member_case{"set", "a", 1}, member_case{"set", "b c", 1},
                                 member_case{"set", "b", 0}, member_case{"missing", "a", 0},
                                 member_case{"str", "a", -1}}) {
        EXPECT_EQ(rc.sismember(c.key, c.member), c.result) << c.key << " " << c.member;
    }

    EXPECT_TRUE(rc.exists("str"));
    EXPECT_TRUE(rc.exists("set"));
    EXPECT_FALSE(rc.exists("missing"));
    EXPECT_EQ(rc.ping(), 1);
}

// incr returns the new value and -1 on an error reply. From 9223372036854775806 one step reaches
// INT64_MAX, and the next overflows, which Redis refuses.
TEST_F(RedisConnectorTest, WriteCommandsFollowTheirConventions) {
    server_.command({"SET", "str", "text"});
    server_.command({"SET", "num", "41"});
    redis_connector rc;
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 0), 0);

    EXPECT_EQ(rc.incr("num"), 42);
    EXPECT_EQ(rc.incr("counter"), 1);
    EXPECT_EQ(rc.incr("str"), -1);
    server_.command({"SET", "big", "9223372036854775806"});
    EXPECT_EQ(rc.incr("big"), INT64_C(9223372036854775807));
    EXPECT_EQ(rc.incr("big"), -1);

    // expire returns 1 when the key exists and 0 when it does not; del returns the number of keys
    // removed, so a second del gives 0.
    EXPECT_EQ(rc.expire("str", 100), 1);
    EXPECT_EQ(rc.expire("missing", 100), 0);
    const int ttl = std::stoi(server_.command({"TTL", "str"}));
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 100);

    EXPECT_EQ(rc.del("str"), 1);
    EXPECT_EQ(rc.del("str"), 0);

    // A member with a blank stays one member, so SCARD counts 2.
    rc.sadd("members", "one two");
    rc.sadd("members", "three");
    EXPECT_EQ(server_.command({"SCARD", "members"}), "2");
    EXPECT_EQ(rc.sismember("members", "one two"), 1);
    rc.sadd("num", "x");  // wrong type: nothing reported, nothing changed
    EXPECT_EQ(server_.command({"GET", "num"}), "42");

    // Arguments are cut at their first zero byte.
    rc.set(std::string("cut\0key", 7), std::string("val\0ue", 6), 100);
    // Both key and value were cut at the zero byte: "cut\0key" became "cut" and "val\0ue" became
    // "val".
    EXPECT_EQ(server_.command({"GET", "cut"}), "val");
    // An invalid expiry is an error reply: nothing is stored, nothing reported.
    rc.set("noexpiry", "v", 0);
    EXPECT_EQ(server_.command({"EXISTS", "noexpiry"}), "0");
}

// After connect, every command of the default user is refused with an error reply. This is the
// error_reply case of the helper, and the zone stays 3.
TEST_F(RedisConnectorTest, ErrorRepliesGiveTheFailureValues) {
    server_.command({"SET", "k", "v"});
    server_.command({"SADD", "s", "a"});
    redis_connector rc;
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 3), 0);
    // Every command of the default user is now refused with an error reply.
    server_.command({"ACL", "SETUSER", "default", "-@all"});
    expect_every_command_fails(rc, failure::error_reply);
    EXPECT_EQ(rc.getCacheZone(), 3u);
    // quit still returns 1 with the other commands refused.
    EXPECT_EQ(rc.quit(), 1);
}

// A null key fails each command and leaves the outputs as they were. The final ping returning 1
// shows the connection was not disturbed.
TEST_F(RedisConnectorTest, NullKeysAreRefusedWithoutSending) {
    redis_connector rc;
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 0), 0);
    std::string value = "before";
    EXPECT_EQ(rc.get(nullptr, value), -1);
    EXPECT_EQ(value, "before");
    std::vector<std::string> members = {"before"};
    EXPECT_EQ(rc.smembers(nullptr, members), -1);
    EXPECT_EQ(members.size(), 1u);
    EXPECT_EQ(rc.sismember(nullptr, "a"), -1);
    EXPECT_FALSE(rc.exists(nullptr));
    EXPECT_EQ(rc.incr(nullptr), -1);
    EXPECT_EQ(rc.expire(nullptr, 1), -1);
    EXPECT_EQ(rc.del(nullptr), -1);
    rc.sadd(nullptr, "v");
    EXPECT_EQ(rc.ping(), 1);
}

// After a successful quit the connection is gone, so ping fails and a second quit returns -1.
TEST_F(RedisConnectorTest, QuitEndsTheConnection) {
    redis_connector rc;
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 0), 0);
    EXPECT_EQ(rc.quit(), 1);
    EXPECT_EQ(rc.ping(), -1);
    EXPECT_EQ(rc.quit(), -1);
}

// With the server stopped, and again after it restarts, every command fails the broken_connection
// way; the selected zone is still reported. Reconnecting restores service without changing
// live_count, which counts objects, not connections.
TEST_F(RedisConnectorTest, LostServerFailsEveryCommandUntilReconnected) {
    redis_connector rc;
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 4), 0);
    const int64_t live = redis_connector::live_count();
    server_.stop();
    expect_every_command_fails(rc, failure::broken_connection);
    server_.start();
    // The connector does not notice the server is back.
    expect_every_command_fails(rc, failure::broken_connection);
    EXPECT_EQ(rc.getCacheZone(), 4u);
    rc.disconnect();
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 4), 0);
    EXPECT_EQ(rc.ping(), 1);
    EXPECT_EQ(redis_connector::live_count(), live);
}

TEST_F(RedisConnectorTest, LargeWriteToAClosedConnectionDoesNotRaiseSigpipe) {
    redis_connector rc;
    ASSERT_EQ(rc.connect(server_.host(), server_.port(), 0), 0);
    server_.stop();
    // 16 MiB is far more than a socket buffer takes at once, so the write goes on after the peer
    // has closed.
    const std::string big(16 * 1024 * 1024, 'x');
    rc.set("big", big, 100);  // SIGPIPE would end the test program here
    EXPECT_EQ(rc.ping(), -1);
    // SIGPIPE must be neither blocked in this thread's mask nor pending, so the test passes only
    // if the write raised no SIGPIPE at all.
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Only construction and destruction change live_count; connect, disconnect and setCacheZone leave
// it as it was.
TEST_F(RedisConnectorTest, LiveCountFollowsCreationAndDestructionOnly) {
    const int64_t before = redis_connector::live_count();
    {
        redis_connector a;
        EXPECT_EQ(redis_connector::live_count(), before + 1);
        {
            redis_connector b;
            EXPECT_EQ(redis_connector::live_count(), before + 2);
            ASSERT_EQ(b.connect(server_.host(), server_.port(), 0), 0);
            b.disconnect();
            EXPECT_EQ(redis_connector::live_count(), before + 2);
        }
        EXPECT_EQ(redis_connector::live_count(), before + 1);
        a.setCacheZone(9);
        EXPECT_EQ(a.getCacheZone(), 9u);
    }
    EXPECT_EQ(redis_connector::live_count(), before);
}

}  // namespace
