// A real browser as a player: headless Chromium loads a page served over loopback, opens a
// WebSocket to the router's player listener in this process, sends a login frame and reports
// what the router answered back to the page's server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "message/base_msg_filter.h"
#include "server/router/router_test_support.h"
#include "support/http_test_server.h"
#include "support/process_runner.h"

using namespace router_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// The bytes a client sends for `payload`: one frame of the frame codec.
std::string framed(const std::string& payload) {
    network::io_buffer in(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
    network::io_buffer out;
    EXPECT_EQ(base_msg_filter::vornsocket_write(in, out), MSG_COMPLETE);
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// The first payload of a frame stream, or "" when it holds no whole frame.
std::string first_payload(const std::string& frames) {
    network::io_buffer in(frames.size(), reinterpret_cast<const std::uint8_t*>(frames.data()));
    network::io_buffer out;
    if (base_msg_filter::vornsocket_read(in, out) != MSG_COMPLETE) return std::string();
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

std::string js_bytes(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) out += (out.empty() ? "" : ",") + std::to_string(b);
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The page: sends the login frame over a WebSocket to the router and reports the first message
// it gets as "/answer?<hex>", or "/answer?error" / "/answer?closed".
std::string login_page(std::uint16_t router_port, const std::string& login_frame) {
    return "<!DOCTYPE html><html><body><script>\n"
           "const login = new Uint8Array([" +
           js_bytes(login_frame) +
           "]);\n"
           "let reported = false;\n"
           "const report = (what) => { if (!reported) { reported = true; fetch('/answer?' + what); } };\n"
           "const ws = new WebSocket('ws://127.0.0.1:" +
           std::to_string(router_port) +
           "/game');\n"
           "ws.binaryType = 'arraybuffer';\n"
           "ws.onopen = () => ws.send(login);\n"
           "ws.onmessage = (e) => {\n"
           "  let hex = '';\n"
           "  for (const b of new Uint8Array(e.data)) hex += b.toString(16).padStart(2, '0');\n"
           "  report(hex);\n"
           "};\n"
           "ws.onerror = () => report('error');\n"
           "ws.onclose = () => report('closed');\n"
           "</script></body></html>\n";
}

// The query of the page's report, or "" when none came.
std::string answer_of(const vorn_test::http_test_server& server) {
    for (const vorn_test::http_test_request& r : server.requests()) {
        if (r.target.rfind("/answer?", 0) == 0) return r.target.substr(8);
    }
    return std::string();
}

}  // namespace

TEST(BrowserClient, ChromiumLogsInOverWebSocketAndGetsOk) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (" << kChromium << ")";
    {
        vorn::test::process_runner probe(kChromium);
        const vorn::test::exit_info version = probe.run({"--version"}, 30s);
        if (!version.exited || version.code != 0)
            GTEST_SKIP() << "Chromium cannot run here: " << version << " " << probe.err();
    }

    router_side router;
    vorn_test::http_test_server pages;
    vorn_test::http_test_response page;
    page.body = login_page(router.port(), framed(player_client::login("r-browser")));
    page.content_type = "text/html";
    pages.set_response(page);

    vorn::test::temp_dir profile("vorn_chromium");
    vorn::test::process_runner browser(kChromium);
    browser.start({"--headless", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--no-first-run",
                   "--user-data-dir=" + profile.path(), pages.url("/login.html")});

    std::string answer;
    ASSERT_TRUE(browser.wait_for(
        [&] {
            answer = answer_of(pages);
            return !answer.empty();
        },
        60s))
        << "no report from the page; browser output:\n"
        << browser.err();
    ASSERT_NE(answer, "error");
    ASSERT_NE(answer, "closed");
    EXPECT_EQ(first_payload(from_hex(answer)), register_ok("r-browser"));
    EXPECT_EQ(receive(router.master(), 1), strings({register_report("r-browser")}));
    EXPECT_TRUE(proxy_mgr::instance().find("r-browser"));
}
