/*
 * Tests back_stage_client against a local HTTP test server, with a log capture to check each
 * logged line and its level. request sends a GET to the back-stage address followed by "?", the
 * header text as given and the URL-escaped parameters. request_api POSTs JSON to the API address
 * cut after its last slash plus a path. async_request queues requests for a worker that performs
 * them in order, and uninit drains that queue, within the time limit given to the constructor if
 * there is one, then refuses further work. Most tests call init first and uninit last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/backstage/back_stage_client.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using vorn::back_stage_client;
using vorn_test::http_test_response;
using vorn_test::http_test_server;
using vorn_test::log_capture;

// init() with the default pool sizes of the configuration.
void init_defaults(back_stage_client& c, const std::string& addr, const std::string& api_addr) {
    EXPECT_EQ(c.init(addr, api_addr, 30, 4, 0, 32, 4, 64, 512, 512), 0);
}

// Server-side target of a request queued with header "n=i&p=" and empty parameters on a client
// initialised with the "/bs" address; for example, i = 3 gives "/bs?n=3&p=".
std::string target_of(size_t i) { return "/bs?n=" + std::to_string(i) + "&p="; }

// Queues "n=0&p=" and returns once the worker performs it; the server answers it only after
// `delay`, so requests queued meanwhile stay in the queue. false when it never arrived.
bool occupy_worker(back_stage_client& c, http_test_server& server, std::chrono::milliseconds delay) {
    // The last field false lets the server answer; ErrorStatusAndFailedExchanges sets it true to
    // make the exchange return nothing.
    server.set_response({200, "", delay, false});
    c.async_request("n=0&p=", "");
    // This waits only for the request to arrive, not for its answer, so the worker is still inside
    // the delayed exchange on return.
    return server.wait_for_requests(1, 5s);
}

TEST(BackStageClient, UninitialisedClientSendsNothing) {
    http_test_server server;
    log_capture logs;
    back_stage_client c;

    std::string res;
    // Without init both calls return false, and res is left untouched.
    EXPECT_FALSE(c.request(res, "h=1&p=", "x"));
    EXPECT_FALSE(c.request_api(res, "d", "{}"));
    // request_api still logs its full URL, built from an empty API address, so only "/d" remains.
    EXPECT_EQ(logs.count("Backstage request_api full url:/d;"), 1u);
    EXPECT_TRUE(res.empty());

    // Queued but never performed until uninit, which finds no pool and sends nothing.
    c.async_request("h=1&p=", "x");
    c.uninit();
    // A second uninit must do nothing.
    c.uninit();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(logs.count("Backstage request fail"), 0u);
}

TEST(BackStageClient, ProcessWideInstanceExistsUninitialised) {
    auto& c = back_stage_client::instance();
    // instance() returns the same object on every call, and it starts uninitialised, so request
    // fails.
    EXPECT_EQ(&c, &back_stage_client::instance());
    std::string res;
    EXPECT_FALSE(c.request(res, "a=", "b"));
}

TEST(BackStageClient, GetUrlIsAddressQuestionMarkHeaderAndEscapedParameters) {
    struct Case {
        std::string header, params, target;
    };
    // Only the parameters are escaped: a space becomes %20, and '=', '&', '{', '"' and ':' are
    // percent-encoded, while the header is copied as is; an empty header and empty parameters
    // still give "/bs?".
    const Case cases[] = {
        {"h=1&p=", "x y", "/bs?h=1&p=x%20y"},
        {"h=1&p=", "a=1&b=2", "/bs?h=1&p=a%3D1%26b%3D2"},
        {"cmd=login&sign=ab&data=", "{\"id\":7}", "/bs?cmd=login&sign=ab&data=%7B%22id%22%3A7%7D"},
        {"", "", "/bs?"},
    };
    http_test_server server;
    server.set_response({200, "answer", {}, false});
    log_capture logs;
    back_stage_client c;
    init_defaults(c, server.url("/bs"), "127.0.0.1");

    for (const auto& cs : cases) {
        // res starts as "kept:" to show that request appends the response body instead of
        // replacing res.
        std::string res = "kept:";
        EXPECT_TRUE(c.request(res, cs.header, cs.params)) << cs.params;
        EXPECT_EQ(res, "kept:answer");
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].target, cases[i].target);
    }
    const auto ok = logs.matching("Backstage request success;");
    ASSERT_EQ(ok.size(), std::size(cases));
    EXPECT_EQ(ok[0].level, debug);
    // The success line is at debug level and holds the address, "?", the header and res, but not
    // the parameters.
    EXPECT_EQ(ok[0].text, "Backstage request success;" + server.url("/bs") + "?h=1&p=; res;kept:answer;");
    c.uninit();
}

TEST(BackStageClient, ErrorStatusAndFailedExchanges) {
    http_test_server server;
    log_capture logs;
    back_stage_client c;
    init_defaults(c, server.url("/bs"), server.url("/api/v1/x"));

    // A 500 status still counts as a completed exchange: both calls return true and res holds the
    // body.
    server.set_response({500, "oops", {}, false});
    std::string res;
    EXPECT_TRUE(c.request(res, "h=", "1"));
    EXPECT_EQ(res, "oops");
    res.clear();
    EXPECT_TRUE(c.request_api(res, "d", "{}"));
    EXPECT_EQ(res, "oops");

    // With the server sending nothing, libcurl reports CURLE_GOT_NOTHING and both calls return
    // false.
    server.set_response({200, "", {}, true});
    res.clear();
    EXPECT_FALSE(c.request(res, "h=1&p=", "secret value"));
    const auto fails = logs.matching("Backstage request fail;");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].level, warning);
    // The failure line holds the address and header but not "secret value", the parameters.
    EXPECT_EQ(fails[0].text, "Backstage request fail;" + server.url("/bs") + "?h=1&p=;");

    EXPECT_FALSE(c.request_api(res, "d", "{}"));
    const auto api_fails = logs.matching("Backstage request_api fail;");
    ASSERT_EQ(api_fails.size(), 1u);
    // The request_api failure line gives the full URL and the numeric libcurl code.
    EXPECT_EQ(api_fails[0].text, "Backstage request_api fail; url:" + server.url("/api/v1/d") + "; code:" +
                                     std::to_string(CURLE_GOT_NOTHING));
    // res stays empty when both calls fail.
    EXPECT_TRUE(res.empty());
    c.uninit();
}

TEST(BackStageClient, ApiPostGoesToTheApiAddressUpToItsLastSlash) {
    http_test_server server;
    server.set_response({200, "{\"r\":0}", {}, false});
    log_capture logs;
    back_stage_client c;
    // Everything after the last slash of "/a/b/c" is replaced by "d", giving the "/a/b/d" target
    // checked below.
    init_defaults(c, server.url("/bs"), server.url("/a/b/c"));

    const std::string body = R"({"role":"r1","gold":5})";
    std::string res;
    EXPECT_TRUE(c.request_api(res, "d", body));
    EXPECT_EQ(res, "{\"r\":0}");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/a/b/d");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, body);

    const auto url_lines = logs.matching("Backstage request_api full url:");
    ASSERT_EQ(url_lines.size(), 1u);
    // The full-URL line is a warning and the success line is at normal level, unlike request's
    // debug-level success line.
    EXPECT_EQ(url_lines[0].level, warning);
    EXPECT_EQ(url_lines[0].text, "Backstage request_api full url:" + server.url("/a/b/d") + ";");
    const auto ok = logs.matching("Backstage request_api success; res:");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].level, normal);
    EXPECT_EQ(ok[0].text, "Backstage request_api success; res:{\"r\":0}");
    c.uninit();
}

TEST(BackStageClient, ApiAddressWithoutSlashGivesBarePath) {
    http_test_server server;
    log_capture logs;
    back_stage_client c;
    init_defaults(c, server.url("/bs"), "127.0.0.1");

    std::string res;
    EXPECT_FALSE(c.request_api(res, "d", "{}"));  // "/d" is no URL libcurl can reach
    // With no slash in the API address, the whole address is dropped rather than kept.
    EXPECT_EQ(logs.count("Backstage request_api full url:/d;"), 1u);
    EXPECT_EQ(logs.count("Backstage request_api fail; url:/d; code:"), 1u);
    EXPECT_TRUE(server.requests().empty());
    c.uninit();
}

TEST(BackStageClient, EmptyAddressesRefuseWithoutSending) {
    http_test_server server;
    back_stage_client c;
    // With empty addresses init still returns 0, but no call reaches the server.
    init_defaults(c, "", "");
    std::string res;
    EXPECT_FALSE(c.request(res, "h=", "1"));
    EXPECT_FALSE(c.request_api(res, "d", "{}"));
    c.uninit();
    EXPECT_TRUE(server.requests().empty());
}

TEST(BackStageClient, WorkerPerformsQueuedRequestsInOrder) {
    http_test_server server;
    back_stage_client c;
    init_defaults(c, server.url("/bs"), "127.0.0.1");

    constexpr size_t kCount = 20;
    // Twenty requests are queued at once; the server must receive them in queue order.
    for (size_t i = 0; i < kCount; ++i) c.async_request("n=" + std::to_string(i) + "&p=", "");
    ASSERT_TRUE(server.wait_for_requests(kCount, 5s));
    const auto reqs = server.requests();
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(reqs[i].target, target_of(i));
    c.uninit();
}

TEST(BackStageClient, NullTextsAreQueuedAsEmpty) {
    http_test_server server;
    back_stage_client c;
    init_defaults(c, server.url("/bs"), "127.0.0.1");
    // A null header or null parameters are taken as empty strings: two nulls give "/bs?".
    c.async_request(nullptr, nullptr);
    c.async_request("k=", nullptr);
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    const auto reqs = server.requests();
    EXPECT_EQ(reqs[0].target, "/bs?");
    EXPECT_EQ(reqs[1].target, "/bs?k=");
    c.uninit();
}

TEST(BackStageClient, LongQueueWarnsForEveryEntryTakenAtFiftyOrMore) {
    http_test_server server;
    log_capture logs;
    back_stage_client c;
    init_defaults(c, server.url("/bs"), "127.0.0.1");

    // The first request holds the worker while 60 more are queued.
    ASSERT_TRUE(occupy_worker(c, server, 400ms));
    server.set_response({200, "", {}, false});
    // The 60 requests pile up behind n=0, which the server holds for 400 ms.
    for (size_t i = 1; i <= 60; ++i) c.async_request("n=" + std::to_string(i) + "&p=", "");

    ASSERT_TRUE(server.wait_for_requests(61, 10s));
    c.uninit();
    const auto warnings = logs.matching("后台请求队列长度警告,当前队列长度:");
    // The worker takes n=1 to n=60 from a queue holding 60 entries down to 1; each take with 50 or
    // more queued logs the length before the take, so the lengths 60 down to 50 give 11 warnings.
    ASSERT_EQ(warnings.size(), 11u);
    for (size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].level, warning);
        EXPECT_EQ(warnings[i].text, "后台请求队列长度警告,当前队列长度:" + std::to_string(60 - i));
    }
    const auto reqs = server.requests();
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].target, target_of(i));
}

TEST(BackStageClient, UninitPerformsEverythingStillQueuedBeforeReturning) {
    http_test_server server;
    back_stage_client c;
    init_defaults(c, server.url("/bs"), "127.0.0.1");

    ASSERT_TRUE(occupy_worker(c, server, 200ms));
    // The remaining nine requests are answered 20 ms apart, so uninit is called with most of them
    // still queued.
    server.set_response({200, "", 20ms, false});
    constexpr size_t kCount = 10;
    for (size_t i = 1; i < kCount; ++i) c.async_request("n=" + std::to_string(i) + "&p=", "");

    c.uninit();
    // Nothing is awaited here: uninit returned only after every request was answered.
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), kCount);
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(reqs[i].target, target_of(i));
}

// A backend that answers slowly: the drain at stop begins no request after its time limit and
// logs each request it leaves.
TEST(BackStageClient, StopDrainEndsAtItsTimeLimitAndLogsWhatItLeaves) {
    http_test_server server;
    log_capture logs;
    // The constructor argument is the time limit of the drain that uninit performs.
    back_stage_client c(300ms);
    init_defaults(c, server.url("/bs"), "127.0.0.1");

    // The worker is busy with the first request while the others are queued.
    ASSERT_TRUE(occupy_worker(c, server, 1s));
    constexpr size_t kCount = 6;
    // Each queued request gets parameters "v i", so each dropped one can be told apart in the log.
    for (size_t i = 1; i < kCount; ++i) c.async_request("n=" + std::to_string(i) + "&p=", "v " + std::to_string(i));

    c.uninit();
    // The drain began one request within its limit; that one took longer than the limit.
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The response still carries the 1 s delay, so n=1, sent as "v%201", outlasts the 300 ms
    // limit.
    EXPECT_EQ(reqs[1].target, "/bs?n=1&p=v%201");
    const auto left = log_capture::leveled(logs.matching("drain time limit reached"));
    // n=2 to n=5 are never sent; each gives one warning line, and leveled renders a line as
    // "level|text".
    ASSERT_EQ(left.size(), kCount - 2);
    for (size_t i = 0; i < left.size(); ++i) {
        const std::string n = std::to_string(i + 2);
        EXPECT_EQ(left[i], "warning|Backstage request dropped at stop, drain time limit reached. reqHearder:n=" + n +
                               "&p= reqParams:v " + n);
    }
}

// uninit performs the queued requests without holding the queue's lock: a request made
// meanwhile is refused at once instead of waiting for the backend's answer.
TEST(BackStageClient, RequestMadeDuringTheStopDrainIsRefusedAtOnce) {
    http_test_server server;
    log_capture logs;
    back_stage_client c;
    init_defaults(c, server.url("/bs"), "127.0.0.1");

    ASSERT_TRUE(occupy_worker(c, server, 1s));
    // n=1 is held for 3 s, long enough for the late request to be made while the drain waits for
    // it.
    server.set_response({200, "drained", 3s, false});
    c.async_request("n=1&p=", "");
    // uninit runs on its own thread because it blocks until the drain ends.
    std::thread stopper([&] { c.uninit(); });

    // The drain is waiting for the answer to n=1.
    ASSERT_TRUE(server.wait_for_requests(2, 10s));
    c.async_request("late=", "x");
    stopper.join();

    const auto texts = logs.texts();
    // Index of the first captured line containing needle, or texts.size() when none does.
    const auto at = [&](const std::string& needle) {
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].find(needle) != std::string::npos) return i;
        }
        return texts.size();
    };
    const size_t refused = at("后台任务队列已停止但还是收到async_request请求. reqHearder:late= reqParams:x");
    const size_t drained = at("Backstage request success;" + server.url("/bs") + "?n=1&p=; res;drained;");
    ASSERT_LT(refused, texts.size());
    ASSERT_LT(drained, texts.size());
    // The refusal is logged before the drain's success line, so async_request did not wait for the
    // drain's answer.
    EXPECT_LT(refused, drained);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(BackStageClient, StoppedClientDropsAndRefuses) {
    http_test_server server;
    log_capture logs;
    back_stage_client c;
    init_defaults(c, server.url("/bs"), server.url("/api/x"));
    c.uninit();

    // After uninit, async_request logs the dropped header and parameters as a warning and queues
    // nothing.
    c.async_request("h=1&p=", "late one");
    const auto dropped = logs.matching("后台任务队列已停止但还是收到async_request请求.");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, warning);
    EXPECT_EQ(dropped[0].text, "后台任务队列已停止但还是收到async_request请求. reqHearder:h=1&p= reqParams:late one");

    std::string res;
    EXPECT_FALSE(c.request(res, "h=", "1"));
    EXPECT_FALSE(c.request_api(res, "d", "{}"));
    c.uninit();
    // The pause gives any request that was still wrongly pending time to reach the server before
    // the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server.requests().empty());
}

TEST(BackStageClient, SecondInitRestartsTheClient) {
    http_test_server server;
    back_stage_client c;
    init_defaults(c, server.url("/one"), "127.0.0.1");
    c.async_request("n=0&p=", "");
    // The second init, with no uninit before it, still lets the request queued under the first
    // init reach "/one".
    init_defaults(c, server.url("/two"), "127.0.0.1");
    c.async_request("n=1&p=", "");
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    const auto reqs = server.requests();
    EXPECT_EQ(reqs[0].target, "/one?n=0&p=");
    EXPECT_EQ(reqs[1].target, "/two?n=1&p=");
    c.uninit();
}

TEST(BackStageClient, DestroyedWhileRunningStopsItsWorker) {
    http_test_server server;
    {
        back_stage_client c;
        init_defaults(c, server.url("/bs"), "127.0.0.1");
        c.async_request("n=0&p=", "");
        // Leaving the scope with the worker running must stop it; the test passes if the
        // destructor returns.
        ASSERT_TRUE(server.wait_for_requests(1, 5s));
    }
    SUCCEED();
}

TEST(BackStageClient, SynchronousCallersAndTheWorkerShareThePool) {
    http_test_server server;
    server.set_response({200, "ok", {}, false});
    back_stage_client c;
    init_defaults(c, server.url("/bs"), server.url("/api/x"));

    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    // Four threads each make five rounds: 4 × 5 × 2 = 40 synchronous successes, plus 20 queued
    // requests, 60 in all.
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int r = 0; r < 5; ++r) {
                std::string a, b;
                if (c.request(a, "h=", "1") && a == "ok") ++ok;
                if (c.request_api(b, "d", "{}") && b == "ok") ++ok;
                c.async_request("q=", "1");
            }
        });
    }
    for (auto& t : callers) t.join();
    // uninit drains the queued requests before the server's total is checked.
    c.uninit();
    EXPECT_EQ(ok.load(), 40);
    EXPECT_EQ(server.requests().size(), 60u);
}

}  // namespace
