/*
 * Tests one HTTP client handler against a local test server that records each request and answers
 * with a set status, body, delay, or a closed connection. make_handler builds it with 512, 512 and
 * calls init(); get and post return 0 or a curl error code and append the response body to the
 * caller's string, while operation returns a bool. The tests cover which headers and bodies go
 * out, that an error status still counts as done, the codes of failed exchanges, parameter
 * escaping, the response-body cap with its rate-limited warning, and the fixed time-out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "http/http_client_handler.h"
#include "network/log_rate_limit.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace {

using vorn::http::http_client_handler;
using vorn::http::HTTP_RESPONSE_BODY_MAX;
using vorn_test::http_test_response;
using vorn_test::http_test_server;
using vorn_test::log_capture;

std::unique_ptr<http_client_handler> make_handler() {
    auto h = std::make_unique<http_client_handler>(512, 512);
    h->init();
    return h;
}

// A port nobody listens on: the port of a server that has been shut down.
uint16_t closed_port() {
    // The server shuts down when this returns, leaving its port closed.
    http_test_server gone;
    return gone.port();
}

TEST(HttpClientHandler, GetSendsNoHeaderOfItsOwnAndAppendsTheBody) {
    http_test_server server;
    server.set_response({200, "world", {}, false});
    auto h = make_handler();

    // res starts non-empty to show the body is appended, not assigned.
    std::string res = "hello ";
    EXPECT_EQ(h->get(server.url("/path?a=1"), res), 0);
    EXPECT_EQ(res, "hello world");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/path?a=1");
    EXPECT_FALSE(reqs[0].has_header("Content-Type"));
    EXPECT_TRUE(reqs[0].body.empty());
}

TEST(HttpClientHandler, PostSendsJsonHeaderAndBodyUnchanged) {
    http_test_server server;
    server.set_response({200, "{\"ok\":1}", {}, false});
    auto h = make_handler();

    // Spaces and URL-special characters must reach the server unchanged in the body.
    const std::string body = R"({"role":"a b","n":[1,2,3],"s":"&=?%"})";
    std::string res;
    EXPECT_EQ(h->post(server.url("/api/d"), body, res), 0);
    EXPECT_EQ(res, "{\"ok\":1}");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/d");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, body);
}

// The same handler is reused: the POST's JSON header and body must not carry over into the next
// GET.
TEST(HttpClientHandler, GetAfterPostCarriesNoOptionOfThePost) {
    http_test_server server;
    auto h = make_handler();
    std::string res;
    ASSERT_EQ(h->post(server.url("/p"), "{\"a\":1}", res), 0);
    ASSERT_EQ(h->get(server.url("/g"), res), 0);

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/g");
    EXPECT_FALSE(reqs[1].has_header("Content-Type"));
    EXPECT_FALSE(reqs[1].has_header("Content-Length"));
    EXPECT_TRUE(reqs[1].body.empty());
}

// An HTTP error status is not a failure: 0 is returned and the body still delivered.
TEST(HttpClientHandler, ErrorStatusStillCountsAsCompletedExchange) {
    http_test_server server;
    server.set_response({500, "backend broke", {}, false});
    auto h = make_handler();

    std::string res;
    EXPECT_EQ(h->get(server.url("/x"), res), 0);
    EXPECT_EQ(res, "backend broke");
    res.clear();
    EXPECT_EQ(h->post(server.url("/y"), "{}", res), 0);
    EXPECT_EQ(res, "backend broke");
}

TEST(HttpClientHandler, FailedExchangesReportTheCurlCode) {
    http_test_server server;
    server.set_response({200, "", {}, true});  // closes without answering
    auto h = make_handler();
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";

    std::string res;
    // A connection closed without an answer gives CURLE_GOT_NOTHING; a closed port gives
    // CURLE_COULDNT_CONNECT.
    EXPECT_EQ(h->get(server.url("/early"), res), CURLE_GOT_NOTHING);
    EXPECT_EQ(h->post(server.url("/early"), "{}", res), CURLE_GOT_NOTHING);
    EXPECT_EQ(h->get(refused, res), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(h->post(refused, "{}", res), CURLE_COULDNT_CONNECT);
    // operation reports failure as false and leaves res empty.
    EXPECT_FALSE(h->operation(res, refused + "?a=", "1", true));
    EXPECT_TRUE(res.empty());
    // Only the two early-close attempts reached the server.
    EXPECT_EQ(server.requests().size(), 2u);

    // The handler is still usable afterwards.
    server.set_response({200, "fine", {}, false});
    EXPECT_EQ(h->get(server.url("/again"), res), 0);
    EXPECT_EQ(res, "fine");
}

TEST(HttpClientHandler, WithoutEasyHandleEveryExchangeFails) {
    http_test_server server;
    // Without init there is no curl handle, so every call fails with CURLE_FAILED_INIT and nothing
    // is sent.
    http_client_handler h(512, 512);  // init() not called
    std::string res;
    EXPECT_EQ(h.get(server.url("/"), res), CURLE_FAILED_INIT);
    EXPECT_EQ(h.post(server.url("/"), "{}", res), CURLE_FAILED_INIT);
    EXPECT_FALSE(h.operation(res, server.url("/?"), "a", true));
    EXPECT_TRUE(server.requests().empty());
}

// operation appends params to the URL; with encode true the whole string is percent-escaped,
// keeping only letters, digits and - . _ ~, so space, = & / ? # % + and each UTF-8 byte become
// %XX. With encode false params go in raw.
TEST(HttpClientHandler, OperationEscapesTheParametersAsAWhole) {
    struct Case {
        std::string params;
        bool encode;
        std::string target;
    };
    const Case cases[] = {
        {"x y", true, "/q?h=1&p=x%20y"},
        {"a=1&b=2", true, "/q?h=1&p=a%3D1%26b%3D2"},
        {"AZaz09-._~", true, "/q?h=1&p=AZaz09-._~"},
        {"/?#%+", true, "/q?h=1&p=%2F%3F%23%25%2B"},
        {"\xE4\xB8\xAD", true, "/q?h=1&p=%E4%B8%AD"},
        {"", true, "/q?h=1&p="},
        {"a=1&b=2", false, "/q?h=1&p=a=1&b=2"},
    };
    http_test_server server;
    server.set_response({200, "r", {}, false});
    auto h = make_handler();
    for (const auto& c : cases) {
        std::string res;
        EXPECT_TRUE(h->operation(res, server.url("/q?h=1&p="), c.params, c.encode)) << c.params;
        EXPECT_EQ(res, "r");
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].target, cases[i].target) << cases[i].params;
    }
}

TEST(HttpClientHandler, ResponseBodyIsCappedAndTheCapLoggedOnce) {
    struct Case {
        size_t size;
    };
    // One body exactly at the cap and one far over it; both come back cut to
    // HTTP_RESPONSE_BODY_MAX and each logs one cap warning.
    const Case cases[] = {{HTTP_RESPONSE_BODY_MAX}, {10000000}};
    http_test_server server;
    auto h = make_handler();
    for (const auto& c : cases) {
        std::string body(c.size, 'b');
        // A changing letter every 4096 bytes makes a misplaced chunk fail the compare.
        for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
        server.set_response({200, body, {}, false});

        log_capture logs;
        std::string res;
        EXPECT_EQ(h->get(server.url("/big"), res), 0) << c.size;
        EXPECT_EQ(res.size(), HTTP_RESPONSE_BODY_MAX);
        // EXPECT_TRUE on == keeps a failure from printing megabytes of body.
        EXPECT_TRUE(res == body.substr(0, HTTP_RESPONSE_BODY_MAX)) << c.size;

        const auto lines = logs.matching("[HttpBody] response body capped -- url:");
        ASSERT_EQ(lines.size(), 1u) << c.size;
        EXPECT_EQ(lines[0].level, warning);
        const std::string& text = lines[0].text;
        EXPECT_NE(text.find(server.url("/big")), std::string::npos);
        EXPECT_NE(text.find(" cap:8388608"), std::string::npos);
        const auto at = text.find(" received:");
        ASSERT_NE(at, std::string::npos);
        // The number after " received:" (10 characters) is parsed.
        const size_t received = std::stoull(text.substr(at + 10));
        if (c.size == HTTP_RESPONSE_BODY_MAX) {
            EXPECT_EQ(received, HTTP_RESPONSE_BODY_MAX);
        } else {
            // The large transfer ends before its full size, so received lies between the cap and
            // the body length.
            EXPECT_GE(received, HTTP_RESPONSE_BODY_MAX);
            EXPECT_LT(received, c.size);
        }
    }
}

// The cap warning passes one shared limiter: a 60 s window allowing 60 normal and 600 notable
// lines.
TEST(HttpClientHandler, CapLinePassesTheProcessWideLimiter) {
    auto& limit = vorn::http::http_body_cap_limit();
    EXPECT_EQ(&limit, &vorn::http::http_body_cap_limit());
    EXPECT_EQ(limit.window_seconds(), 60u);
    EXPECT_EQ(limit.normal_max(), 60u);
    EXPECT_EQ(limit.notable_max(), 600u);
    // Spend this window's notable budget: the next cap line is only counted.
    while (limit.allow(true)) {
    }
    // Clears the count left by earlier tests, so the check below sees only this test's line.
    limit.take_suppressed();

    http_test_server server;
    server.set_response({200, std::string(HTTP_RESPONSE_BODY_MAX + 10, 'x'), {}, false});
    auto h = make_handler();
    log_capture logs;
    std::string res;
    EXPECT_EQ(h->get(server.url("/big"), res), 0);
    EXPECT_EQ(res.size(), HTTP_RESPONSE_BODY_MAX);
    EXPECT_EQ(logs.count("[HttpBody]"), 0u);
    // The body is still cut, but the warning is only counted as suppressed.
    EXPECT_EQ(limit.take_suppressed(), 1u);
}

// One byte under the cap: the whole body arrives and no warning is written.
TEST(HttpClientHandler, BodyBelowTheCapWritesNoCapLine) {
    http_test_server server;
    server.set_response({200, std::string(HTTP_RESPONSE_BODY_MAX - 1, 'x'), {}, false});
    auto h = make_handler();
    log_capture logs;
    std::string res;
    EXPECT_EQ(h->get(server.url("/"), res), 0);
    EXPECT_EQ(res.size(), HTTP_RESPONSE_BODY_MAX - 1);
    EXPECT_EQ(logs.count("[HttpBody]"), 0u);
}

TEST(HttpClientHandler, SlowAnswerUnderTheTimeOutIsWaitedFor) {
    http_test_server server;
    // A 300 ms delay stays well under the time-out.
    server.set_response({200, "late", std::chrono::milliseconds(300), false});
    auto h = make_handler();
    std::string res;
    EXPECT_EQ(h->get(server.url("/slow"), res), 0);
    EXPECT_EQ(res, "late");
}

// The one slow test: an answer that never comes ends with the fixed 10 s time-out.
TEST(HttpClientHandler, ExchangeTimesOutAfterTenSeconds) {
    http_test_server server;
    server.set_response({200, "too late", std::chrono::seconds(30), false});
    auto h = make_handler();

    std::string res;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h->get(server.url("/stuck"), res), CURLE_OPERATION_TIMEDOUT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The 10 s limit with slack for timing on both sides.
    EXPECT_GE(elapsed, std::chrono::milliseconds(9900));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    // On time-out nothing is appended.
    EXPECT_TRUE(res.empty());
}

}  // namespace
