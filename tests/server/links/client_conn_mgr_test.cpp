// Peer address admission and automatic bans against a real redis-server, through the
// process's Redis pool started on another database than 0 (as the router starts it on its
// group id).
#include "server/links/client_conn_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis_connector_pool.h"
#include "server/channel/channel_test_support.h"
#include "server/config/config_test_support.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"
#include "shared/byte_buffer.h"
#include "support/expected_within.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

using namespace vorn;
using channel_test::eventually;
using vorn_test::log_capture;
using vorn_test::redis_server;

namespace {

using clock_type = std::chrono::steady_clock;

// A database other than 0. The tests can then show that lists and bans are read from database 0
// while the pool's connectors sit on this one.
constexpr std::uint32_t kPoolZone = 5;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Puts back, at the end of a test, every process-wide value a test or a reload changes.
class settings_scope {
public:
    // Records every value the tests or a reload may change. It then enables auto-ban with
    // threshold 3, the threshold the expected log lines assume.
    settings_scope()
        : g_(server_config::instance().general_param_),
          quota_(g_.channel_update_quota_),
          budget_(g_.channel_update_time_budget_ms_),
          observe_(g_.channel_update_observe_interval_ticks_),
          pkt_limit_(g_.packet_str_hard_limit_),
          ban_enabled_(g_.client_auto_ban_enabled_),
          ban_threshold_(g_.client_auto_ban_threshold_),
          str_limit_(byte_buffer::str_hard_limit()),
          dual_(dual_fifo_runtime_slot().load()) {
        g_.client_auto_ban_enabled_ = 1;
        g_.client_auto_ban_threshold_ = 3;
    }
    ~settings_scope() {
        g_.channel_update_quota_ = quota_;
        g_.channel_update_time_budget_ms_ = budget_;
        g_.channel_update_observe_interval_ticks_ = observe_;
        g_.packet_str_hard_limit_ = pkt_limit_;
        g_.client_auto_ban_enabled_ = ban_enabled_;
        g_.client_auto_ban_threshold_ = ban_threshold_;
        // The byte_buffer string limit is a static kept apart from general_param, so it is
        // restored through its own setter.
        byte_buffer::set_str_hard_limit(str_limit_);
        dual_fifo_runtime_slot().store(dual_);
    }
    // A copy's destructor would restore the same values a second time, possibly over a later
    // change.
    settings_scope(const settings_scope&) = delete;
    settings_scope& operator=(const settings_scope&) = delete;

    // Tests write through this reference. The destructor undoes their changes.
    general_param& general() { return g_; }

private:
    // A reference to the singleton's struct, so writes reach the live configuration that the
    // manager reads.
    general_param& g_;
    std::uint32_t quota_, budget_, observe_, pkt_limit_, ban_enabled_, ban_threshold_, str_limit_;
    std::uint64_t dual_;
};

// Members are destroyed in reverse order: the manager, logs and Redis server go first, and
// settings_ restores the configuration last.
class ClientConnMgr : public ::testing::Test {
protected:
    // Runs after the members exist, so redis_.host() and port() are known. A failed init skips the
    // test.
    void SetUp() override { ASSERT_TRUE(start_pool()); }
    // Stops the pool before redis_ is destroyed along with the fixture.
    void TearDown() override { redis_connector_pool::instance().uninit(); }

    // The router's pool sizes, on database kPoolZone.
    bool start_pool() {
        // The third argument is the database the connectors use, here kPoolZone. The other
        // arguments are passed as they stand.
        return redis_connector_pool::instance().init(redis_.host(), redis_.port(), kPoolZone, 60, 1, 0, 16, 2, 32, 0);
    }

    // Talks to database 0 directly, bypassing both the manager and the pool.
    std::string db0(const std::vector<std::string>& argv) const { return redis_.command(argv, 0); }
    // Redis replies -2 for a missing key and -1 for a key with no expiry.
    std::int64_t ttl(const std::string& key) const { return std::stoll(db0({"TTL", key})); }
    bool exists(const std::string& key) const { return db0({"EXISTS", key}) == "1"; }

    // "<severity>|<text>" of every line of this component so far.
    std::vector<std::string> blacklist_lines() const { return log_capture::leveled(logs_.matching("[Blacklist]")); }

    settings_scope settings_;
    redis_server redis_;
    log_capture logs_;
    client_conn_mgr mgr_;
};

// n is the running strike count against the threshold, e.g. "n=2/3".
std::string strike_line(const std::string& addr, std::int64_t n, std::uint32_t threshold) {
    return "warning|[Blacklist] strike ip=" + addr + " n=" + std::to_string(n) + "/" + std::to_string(threshold);
}

// "-" replaces the count because white-listed addresses are never counted.
std::string whitelisted_line(const std::string& addr, std::uint32_t threshold) {
    return "warning|[Blacklist] strike ip=" + addr + " n=-/" + std::to_string(threshold) + " (whitelisted; no ban)";
}

std::string ban_line(const std::string& addr, std::uint32_t level, std::uint32_t ttl, std::int64_t strikes) {
    return "error|[Blacklist] auto-ban ip=" + addr + " level=" + std::to_string(level) + " ttl=" +
           std::to_string(ttl) + "s strikes=" + std::to_string(strikes);
}

}  // namespace

TEST_F(ClientConnMgr, AdmissionFollowsTheListsAndTheBansOfDatabaseZero) {
    db0({"SADD", "black_List", "10.1.0.2", "10.1.0.3", "10.1.0.4", "::1"});
    db0({"SADD", "white_List", "10.1.0.3"});
    // An automatic ban with value 2 and a 100 s expiry.
    db0({"SET", "black_auto:10.1.0.5", "2", "EX", "100"});
    // Black-listed only in the pool's database, which admission must ignore.
    redis_.command({"SADD", "black_List", "10.1.0.7"}, kPoolZone);
    // In-process white list only, never written to Redis.
    mgr_.add_white_list("10.1.0.4");

    struct row {
        const char* addr;
        bool white;
        bool black;
        bool refused;
    };
    const row rows[] = {
        {"10.1.0.1", false, false, false},  // on no list
        {"10.1.0.2", false, true, true},    // black_List
        {"10.1.0.3", true, true, false},    // white_List and black_List
        {"10.1.0.4", true, true, false},    // in-process white list and black_List
        {"10.1.0.5", false, true, true},    // automatic ban
        {"10.1.0.50", false, false, false}, // byte-for-byte: the ban of 10.1.0.5 is not its
        {"10.1.0.7", false, false, false},  // black-listed in the pool's database only
        {"::1", false, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.addr);
        EXPECT_EQ(mgr_.check_whitelist_from_redis(r.addr), r.white);
        EXPECT_EQ(mgr_.check_blacklist_from_redis(r.addr), r.black);
        EXPECT_EQ(mgr_.is_belong_black_list(r.addr), r.refused);
    }
    // Admission checks log nothing.
    EXPECT_TRUE(blacklist_lines().empty());

    // The connectors went back to the pool's database.
    redis_connector_ptr rc = redis_connector_pool::instance().grab();
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->getCacheZone(), kPoolZone);
    // Written through the pool's connector, then read from kPoolZone directly. This shows the
    // connector writes there and not to database 0.
    rc->set("back_home", "yes", 100);
    EXPECT_EQ(redis_.command({"GET", "back_home"}, kPoolZone), "yes");
}

TEST_F(ClientConnMgr, StrikesBanAtTheThresholdAndEachFurtherBanDoublesUpToTheLevelCap) {
    const std::string a = "10.2.0.1";
    std::vector<std::string> expected;

    // First strike: counter 1, in a 600 s window.
    mgr_.strike_and_auto_ban(a);
    expected.push_back(strike_line(a, 1, 3));
    EXPECT_EQ(db0({"GET", "black_strike:" + a}), "1");
    EXPECT_GT(ttl("black_strike:" + a), 590);
    EXPECT_LE(ttl("black_strike:" + a), 600);
    db0({"EXPIRE", "black_strike:" + a, "300"});  // later strikes must not extend the window

    // Second strike: still under the threshold of 3, so no ban.
    mgr_.strike_and_auto_ban(a);
    expected.push_back(strike_line(a, 2, 3));
    EXPECT_FALSE(mgr_.is_belong_black_list(a));
    EXPECT_FALSE(exists("black_auto:" + a));

    // Third strike reaches the threshold. It gives a level 1 ban of 60 s and starts a level
    // counter that lives 86400 s.
    mgr_.strike_and_auto_ban(a);
    expected.push_back(ban_line(a, 1, 60, 3));
    EXPECT_TRUE(mgr_.is_belong_black_list(a));
    EXPECT_EQ(db0({"GET", "black_auto:" + a}), "1");
    EXPECT_GT(ttl("black_auto:" + a), 50);
    EXPECT_LE(ttl("black_auto:" + a), 60);
    EXPECT_EQ(db0({"GET", "black_level:" + a}), "1");
    EXPECT_GT(ttl("black_level:" + a), 86390);
    EXPECT_LE(ttl("black_level:" + a), 86400);
    db0({"EXPIRE", "black_level:" + a, "5000"});  // later bans must not extend the level window

    struct ban {
        std::uint32_t level;
        std::uint32_t ttl;
    };
    // The ban lasts 60 * 2^(level-1) seconds: level 2 gives 120 and level 6 gives 1920. The level
    // stays at 6, so the last three strikes repeat 1920.
    const ban later[] = {{2, 120}, {3, 240}, {4, 480}, {5, 960}, {6, 1920}, {6, 1920}, {6, 1920}};
    // The strike count runs on from 3, one per later ban, and ends at 10.
    std::int64_t strikes = 3;
    for (const ban& b : later) {
        SCOPED_TRACE(b.level);
        mgr_.strike_and_auto_ban(a);
        expected.push_back(ban_line(a, b.level, b.ttl, ++strikes));
        EXPECT_EQ(db0({"GET", "black_auto:" + a}), std::to_string(b.level));
        // 10 s of slack below the expected expiry.
        EXPECT_GT(ttl("black_auto:" + a), static_cast<std::int64_t>(b.ttl) - 10);
        EXPECT_LE(ttl("black_auto:" + a), b.ttl);
    }
    // All 10 strikes were counted, yet the window is still within the 300 s set above, so
    // increments do not renew it.
    EXPECT_EQ(db0({"GET", "black_strike:" + a}), std::to_string(strikes));
    EXPECT_LE(ttl("black_strike:" + a), 300);
    EXPECT_GT(ttl("black_strike:" + a), 0);
    EXPECT_LE(ttl("black_level:" + a), 5000);
    EXPECT_GT(ttl("black_level:" + a), 0);
    // Two strike warnings, then eight ban errors for strikes 3 to 10.
    EXPECT_EQ(blacklist_lines(), expected);

    // Keys live in database 0 only; a neighbouring address is untouched.
    EXPECT_EQ(redis_.command({"EXISTS", "black_auto:" + a}, kPoolZone), "0");
    // Shares a prefix with the struck address but has no keys of its own.
    EXPECT_FALSE(mgr_.is_belong_black_list("10.2.0.10"));

    // A ban that has run out admits the address again.
    db0({"DEL", "black_auto:" + a});
    EXPECT_FALSE(mgr_.is_belong_black_list(a));
}

TEST_F(ClientConnMgr, FailedCountersFollowTheirFixedActions) {
    // A strike counter Redis cannot increment: nothing counted, no line, no ban.
    db0({"SET", "black_strike:10.3.0.1", "x"});
    // INCR fails on a non-integer value.
    mgr_.strike_and_auto_ban("10.3.0.1");
    EXPECT_FALSE(exists("black_auto:10.3.0.1"));

    // A level counter Redis cannot increment: the ban is given at level 1.
    db0({"SET", "black_strike:10.3.0.2", "2"});
    db0({"SET", "black_level:10.3.0.2", "x"});
    mgr_.strike_and_auto_ban("10.3.0.2");
    EXPECT_EQ(db0({"GET", "black_auto:10.3.0.2"}), "1");
    EXPECT_LE(ttl("black_auto:10.3.0.2"), 60);
    EXPECT_TRUE(mgr_.is_belong_black_list("10.3.0.2"));

    EXPECT_EQ(blacklist_lines(), std::vector<std::string>{ban_line("10.3.0.2", 1, 60, 3)});
}

TEST_F(ClientConnMgr, WhiteListedAddressesAreNeverStruck) {
    // One address white-listed in process, the other in Redis while also black-listed there.
    mgr_.add_white_list("10.4.0.1");
    db0({"SADD", "white_List", "10.4.0.2"});
    db0({"SADD", "black_List", "10.4.0.2"});

    std::vector<std::string> expected;
    // Four strikes each, one more than the threshold.
    for (int i = 0; i < 4; ++i) {
        for (const char* a : {"10.4.0.1", "10.4.0.2"}) {
            mgr_.strike_and_auto_ban(a);
            expected.push_back(whitelisted_line(a, 3));
        }
    }
    EXPECT_EQ(blacklist_lines(), expected);
    for (const char* a : {"10.4.0.1", "10.4.0.2"}) {
        SCOPED_TRACE(a);
        // Not even a strike counter is written.
        EXPECT_FALSE(exists(std::string("black_strike:") + a));
        EXPECT_FALSE(exists(std::string("black_auto:") + a));
        EXPECT_FALSE(mgr_.is_belong_black_list(a));
    }
}

// Mended: a white-listed address is never banned, so it could be struck once per frame for
// ever; its line passes a limiter of 600 lines per 60 s.
TEST_F(ClientConnMgr, TheWhiteListedStrikeLineIsLimited) {
    mgr_.add_white_list("10.4.1.1");
    // All 700 fall within one 60 s window, so exactly 600 lines pass and 100 are dropped.
    for (int i = 0; i < 700; ++i) mgr_.strike_and_auto_ban("10.4.1.1");
    EXPECT_EQ(logs_.count(" (whitelisted; no ban)"), 600u);
}

TEST_F(ClientConnMgr, AutoBanSettingsComeFromTheReloadAtEveryStrike) {
    config_test::temp_dir dir;
    auto reload = [&](const std::string& general) {
        const std::string file =
            dir.write("reload.xml", "<serverapp><general>" + general + "</general></serverapp>");
        // Wraps a general-section fragment into a full config file and reloads it into the live
        // settings.
        return server_config::instance().reload_channel_update(file, 0).ok_;
    };

    // While disabled, even a white-listed address logs nothing.
    ASSERT_TRUE(reload("<client_auto_ban_enabled>0</client_auto_ban_enabled>"));
    for (int i = 0; i < 5; ++i) mgr_.strike_and_auto_ban("10.5.0.1");
    mgr_.add_white_list("10.5.0.9");
    mgr_.strike_and_auto_ban("10.5.0.9");
    EXPECT_TRUE(blacklist_lines().empty());
    EXPECT_FALSE(exists("black_strike:10.5.0.1"));
    EXPECT_FALSE(exists("black_auto:10.5.0.1"));

    // With threshold 2, the second strike bans at level 1.
    ASSERT_TRUE(reload("<client_auto_ban_enabled>1</client_auto_ban_enabled>"
                       "<client_auto_ban_threshold>2</client_auto_ban_threshold>"));
    mgr_.strike_and_auto_ban("10.5.0.1");
    mgr_.strike_and_auto_ban("10.5.0.1");
    EXPECT_TRUE(mgr_.is_belong_black_list("10.5.0.1"));

    // A threshold of 0 counts as 3.
    settings_.general().client_auto_ban_threshold_ = 0;
    mgr_.strike_and_auto_ban("10.5.0.2");
    mgr_.strike_and_auto_ban("10.5.0.9");

    EXPECT_EQ(blacklist_lines(), (std::vector<std::string>{strike_line("10.5.0.1", 1, 2),
                                                          ban_line("10.5.0.1", 1, 60, 2),
                                                          strike_line("10.5.0.2", 1, 3),
                                                          whitelisted_line("10.5.0.9", 3)}));
}

TEST_F(ClientConnMgr, ConcurrentStrikesOfOneAddressAreAllCounted) {
    // Threshold 100, so 40 strikes never ban and every line is a strike warning.
    settings_.general().client_auto_ban_threshold_ = 100;
    constexpr int kThreads = 4;
    constexpr int kStrikes = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kStrikes; ++i) {
                mgr_.strike_and_auto_ban("10.6.0.1");
                // Each thread adds its own address ten times. Duplicates collapse, leaving one
                // entry per thread.
                mgr_.add_white_list("10.6.1." + std::to_string(t));
                EXPECT_FALSE(mgr_.is_belong_black_list("10.6.2.1"));
            }
        });
    }
    for (std::thread& t : threads) t.join();

    // 4 × 10 = 40, so no increment was lost.
    EXPECT_EQ(db0({"GET", "black_strike:10.6.0.1"}), std::to_string(kThreads * kStrikes));
    std::vector<std::string> lines = blacklist_lines();
    // Sorted because thread interleaving leaves the log order arbitrary. Each n from 1 to 40
    // appears once, so every strike saw a distinct counter value.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (int n = 1; n <= kThreads * kStrikes; ++n) expected.push_back(strike_line("10.6.0.1", n, 100));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(mgr_.white_list().size(), static_cast<std::size_t>(kThreads));
}

TEST_F(ClientConnMgr, WithoutAPoolEveryoneIsAdmittedAndStrikesChangeNothing) {
    db0({"SADD", "black_List", "10.7.0.1"});
    db0({"SET", "black_auto:10.7.0.2", "1", "EX", "100"});
    mgr_.add_white_list("10.7.0.3");
    // The pool is stopped after seeding, so the data exists but cannot be reached.
    redis_connector_pool::instance().uninit();

    for (const char* a : {"10.7.0.1", "10.7.0.2", "10.7.0.3"}) {
        SCOPED_TRACE(a);
        EXPECT_FALSE(mgr_.is_belong_black_list(a));
        EXPECT_FALSE(mgr_.check_blacklist_from_redis(a));
        for (int i = 0; i < 4; ++i) mgr_.strike_and_auto_ban(a);
    }
    // Answered from the in-process list, which needs no Redis.
    EXPECT_TRUE(mgr_.check_whitelist_from_redis("10.7.0.3"));
    EXPECT_FALSE(mgr_.check_whitelist_from_redis("10.7.0.1"));

    EXPECT_EQ(blacklist_lines(), std::vector<std::string>(4, whitelisted_line("10.7.0.3", 3)));
    EXPECT_FALSE(exists("black_strike:10.7.0.1"));
    EXPECT_FALSE(exists("black_auto:10.7.0.1"));
    // Logged once, despite the many calls without a pool.
    EXPECT_EQ(logs_.count("[P08_POOL] pool not started"), 1u);
}

TEST_F(ClientConnMgr, RedisLostMidWayAdmitsAndStrikesNothingUntilItIsBack) {
    db0({"SADD", "black_List", "10.8.0.1"});
    mgr_.add_white_list("10.8.0.9");
    ASSERT_TRUE(mgr_.is_belong_black_list("10.8.0.1"));

    // Stopped: refused connections fail at once.
    redis_.stop();
    clock_type::time_point start = clock_type::now();
    EXPECT_FALSE(mgr_.is_belong_black_list("10.8.0.1"));
    for (int i = 0; i < 4; ++i) mgr_.strike_and_auto_ban("10.8.0.1");
    EXPECT_LT(seconds_since(start), 3.0);
    // Strikes that cannot reach Redis log nothing for an address that is not white-listed.
    EXPECT_TRUE(blacklist_lines().empty());

    // Back (empty): the pool reconnects and the lists count again.
    redis_.start();
    // The restarted server is empty, so the list is seeded again.
    db0({"SADD", "black_List", "10.8.0.1"});
    EXPECT_TRUE(eventually([&] { return mgr_.is_belong_black_list("10.8.0.1"); }, std::chrono::seconds(20)));

    // Stalled: each call ends within the connector's time-outs; the in-process white list
    // needs no Redis.
    redis_.pause();
    start = clock_type::now();
    EXPECT_FALSE(mgr_.is_belong_black_list("10.8.0.9"));
    EXPECT_LT(seconds_since(start), 1.0);
    start = clock_type::now();
    EXPECT_FALSE(mgr_.is_belong_black_list("10.8.0.1"));
    const double admission_seconds = seconds_since(start);
    start = clock_type::now();
    mgr_.strike_and_auto_ban("10.8.0.1");
    const double strike_seconds = seconds_since(start);
    // Records both timings in the test report.
    RecordProperty("stalled_admission_ms", static_cast<int>(admission_seconds * 1000));
    RecordProperty("stalled_strike_ms", static_cast<int>(strike_seconds * 1000));
    // One borrow per admission: the pool's check and reconnect (a 1.5 s time-out each), nothing after them.
    EXPECT_LT(admission_seconds, 2 * 1.5 + std::chrono::duration<double>(vorn::test::kLateSlack).count());
    // A strike may make several Redis calls, so its bound is looser.
    EXPECT_LT(strike_seconds, 10.0);
    redis_.resume();

    EXPECT_TRUE(eventually([&] { return mgr_.is_belong_black_list("10.8.0.1"); }, std::chrono::seconds(20)));
    EXPECT_TRUE(blacklist_lines().empty());
}

TEST(ClientConnMgrWhiteList, AddingKeepsInsertionOrderWithoutDuplicates) {
    client_conn_mgr mgr;
    // Five adds with two duplicates leave three entries, in order of first add.
    for (const char* a : {"1.1.1.1", "2.2.2.2", "1.1.1.1", "::1", "2.2.2.2"}) mgr.add_white_list(a);
    EXPECT_EQ(mgr.white_list(), (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "::1"}));
    EXPECT_TRUE(mgr.is_white_addr("::1"));
    // Matching is exact, not by prefix.
    EXPECT_FALSE(mgr.is_white_addr("1.1.1.11"));
    EXPECT_FALSE(mgr.is_white_addr("1.1.1."));
}

TEST(ClientConnMgrWhiteList, RecordLoadingTakesOnlyAStringHoldingAnArray) {
    // A string value holding 200000 nested array openers. It must load nothing and log nothing.
    const std::string deep = "{\"WhiteAddrList\":\"" + std::string(200000, '[') + "\"}";
    struct row {
        std::string record;
        std::vector<std::string> loaded;
    };
    // Only a string whose content is a complete JSON array is taken, and from it only string
    // elements. Numbers, null, objects, nested arrays and duplicates are skipped.
    const std::vector<row> rows = {
        {R"({"WhiteAddrList":"[\"1.1.1.1\",\"2.2.2.2\",\"1.1.1.1\"]"})", {"1.1.1.1", "2.2.2.2"}},
        {R"({"Name":"s1","WhiteAddrList":"[\"5.5.5.5\"]","Port":9000})", {"5.5.5.5"}},
        {R"({"WhiteAddrList":"[\"1.1.1.1\",7,null,{\"a\":\"2.2.2.2\"},[\"3.3.3.3\"],\"4.4.4.4\"]"})",
         {"1.1.1.1", "4.4.4.4"}},
        {R"({"WhiteAddrList":["1.1.1.1"]})", {}},
        {R"({"WhiteAddrList":"[]"})", {}},
        {R"({"WhiteAddrList":"\"1.1.1.1\""})", {}},
        {R"({"WhiteAddrList":"[\"1.1.1.1\"] x"})", {}},
        {R"({"WhiteAddrList":"[\"1.1.1.1\""})", {}},
        {R"({"whiteaddrlist":"[\"1.1.1.1\"]"})", {}},
        {R"(["1.1.1.1"])", {}},
        {"", {}},
        {"not json", {}},
        {deep, {}},
    };
    log_capture logs;
    for (const row& r : rows) {
        SCOPED_TRACE(r.record.substr(0, 80));
        client_conn_mgr mgr;
        mgr.load_white_list(r.record);
        EXPECT_EQ(mgr.white_list(), r.loaded);
    }
    // No record, however malformed, produced a log line.
    EXPECT_TRUE(logs.texts().empty());

    // A second record adds to the list.
    client_conn_mgr mgr;
    mgr.load_white_list(rows[0].record);
    // A second record appends to the list already loaded.
    mgr.load_white_list(rows[1].record);
    EXPECT_EQ(mgr.white_list(), (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "5.5.5.5"}));
}
