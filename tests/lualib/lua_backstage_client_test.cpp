// The backstage_client module: the requests the operations backend receives from scripts and
// the answers scripts get.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "lua_test_state.h"
#include "server/backstage/back_stage_client.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using lua_test::lua_test_state;
using vorn::back_stage_client;

// The process's client pointed at a local server for one test.
class LuaBackstage : public ::testing::Test {
protected:
    // The client is a process-wide singleton, so each test points it at its own local server. As
    // the targets expected below show, request goes to /bs with the query, while request_api
    // replaces the last segment of /api/v1 with its name.
    void SetUp() override {
        back_stage_client::instance().init(server.url("/bs"), server.url("/api/v1"), 30, 1, 0, 32, 4, 64, 512, 512);
    }
    // Undoes SetUp, since the singleton outlives both the fixture and its server.
    void TearDown() override { back_stage_client::instance().uninit(); }

    vorn_test::http_test_server server;
    lua_test_state L;
};

TEST_F(LuaBackstage, RequestGetsTheResponseText) {
    server.set_response({200, "answer", {}, false});
    // The first argument is sent as it is and the second is URL-encoded after it, so 'x y' becomes
    // p=x%20y.
    EXPECT_EQ(L.eval("return backstage_client.request('h=1&p=', 'x y')"), "answer");
    // Arguments end at their first zero byte, and so does the answer.
    server.set_response({200, std::string("ab\0cd", 5), {}, false});
    // 'h=2\0zz&p=' is cut to 'h=2', and 'a&b\0c' is cut to 'a&b' and encoded as a%26b. The answer
    // 'ab\0cd' is cut to 'ab', so #r is 2 and the result is 2ab.
    EXPECT_EQ(L.eval("local r = backstage_client.request('h=2\\0zz&p=', 'a&b\\0c') return #r .. r"), "2ab");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/bs?h=1&p=x%20y");
    EXPECT_EQ(reqs[1].target, "/bs?h=2a%26b");
}

TEST_F(LuaBackstage, RequestApiPostsToThePathUnderTheApiAddress) {
    server.set_response({200, "{\"ok\":1}", {}, false});
    EXPECT_EQ(L.eval("return backstage_client.request_api('charge', '{\"role\":\"r1\"}')"), "{\"ok\":1}");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/charge");
    EXPECT_EQ(reqs[0].body, "{\"role\":\"r1\"}");
}

TEST_F(LuaBackstage, AsyncRequestIsPerformedByTheWorker) {
    // async_request returns no values, and the request is sent later, so the test waits up to ten
    // seconds for it to arrive.
    EXPECT_EQ(L.eval("return select('#', backstage_client.async_request('n=1&p=', 'v w'))"), "0");
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    EXPECT_EQ(server.requests()[0].target, "/bs?n=1&p=v%20w");
}

TEST_F(LuaBackstage, AFailedExchangeGivesAnEmptyText) {
    // The response marked as failing must turn into an empty string, with exactly one warning
    // logged.
    server.set_response({200, "", {}, true});
    vorn_test::log_capture logs;
    EXPECT_EQ(L.eval("return '[' .. backstage_client.request('h=', 'x') .. ']'"), "[]");
    EXPECT_EQ(logs.count_leveled("warning|Backstage request fail;"), 1u);
}

TEST(LuaBackstageStopped, WithoutABackendNothingIsSent) {
    vorn_test::http_test_server server;
    // No init follows this uninit, so both calls return empty strings and the server receives
    // nothing.
    back_stage_client::instance().uninit();
    lua_test_state L;
    EXPECT_EQ(L.eval("return '[' .. backstage_client.request('h=', 'x') .. backstage_client.request_api('d', '{}') .."
                     " ']'"),
              "[]");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
