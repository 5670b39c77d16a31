// The operator console vornctl, run as a real process against a scripted peer: the peer checks
// the frame byte by byte and the signature with its own MD5, and answers in the master's
// answer layout.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/io_buffer.h"
#include "server/inner/inner_console_message.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The key every process and console uses when the configuration names none.
const std::string kDefaultKey = "VornConsoleKey";

// Lowercase hexadecimal MD5 of a followed by b, computed here through OpenSSL's EVP interface.
std::string md5_hex(const std::string& a, const std::string& b) {
    // The two parts go into one digest, so the result equals the MD5 of their concatenation;
    // expect_frame compares a frame's signature with this digest of the text followed by the key.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    // Each digest byte becomes two lowercase hex digits, so a 16-byte MD5 gives 32 characters; the
    // three-byte buffer holds the two digits and snprintf's terminator.
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// A console frame as it arrived, decoded field by field: type, source type, target server id
// (32 bits), target module, signature and content (16-bit length strings), nothing after.
struct console_frame_bytes {
    // The fields start at -1 so that the default frame returned after a failed decode matches no
    // expected type, source or module.
    int type = -1;
    int source = -1;
    uint32_t server = 0;
    int module = -1;
    std::string signature;
    std::string content;
};

// Decodes strictly: every field must be present and the payload must end right after the content,
// else nullopt. Numbers are big-endian, e.g. the bytes 00 00 00 07 give server 7.
std::optional<console_frame_bytes> decode(const std::string& p) {
    std::size_t pos = 0;
    // Once pos reaches the end, byte keeps returning nullopt, so every later field fails too and
    // the single check below catches any shortfall.
    auto byte = [&]() -> std::optional<uint32_t> {
        if (pos >= p.size()) return std::nullopt;
        return static_cast<uint8_t>(p[pos++]);
    };
    auto number = [&](int width) -> std::optional<uint32_t> {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) {
            const auto b = byte();
            if (!b) return std::nullopt;
            v = (v << 8) | *b;
        }
        return v;
    };
    auto text = [&]() -> std::optional<std::string> {
        const auto n = number(2);
        // A declared length reaching past the end is rejected here because substr would silently
        // return a shorter string.
        if (!n || pos + *n > p.size()) return std::nullopt;
        std::string s = p.substr(pos, *n);
        pos += *n;
        return s;
    };
    // Each declarator is evaluated in order, so the fields are consumed left to right exactly as
    // they lie on the wire.
    const auto type = byte(), source = byte(), server = number(4), module = byte();
    const auto signature = text(), content = text();
    // The pos check rejects trailing bytes, so anything after the content makes the frame
    // malformed.
    if (!type || !source || !server || !module || !signature || !content || pos != p.size()) return std::nullopt;
    return console_frame_bytes{
        static_cast<int>(*type), static_cast<int>(*source), *server, static_cast<int>(*module), *signature, *content};
}

// The master's answer to a console.
std::string answer(const std::string& text) {
    // Builds the answer with the shared console-answer writer, then copies the written bytes,
    // storage up to wpos, into a string for send_frame.
    network::io_buffer b(0);
    inner_message::write_console_answer(b, 3, text);
    return std::string(reinterpret_cast<const char*>(b.storage()), b.wpos());
}

// A port on which nothing listens.
uint16_t closed_port() {
    // The peer goes out of scope on return, so the port it held has no listener by the time
    // RefusedConnectionEndsWithTwo connects to it.
    raw_peer gone;
    return gone.port();
}

// Each test gets a fresh runner and a fresh listening peer; cases looping inside one test reuse
// both, starting vornctl again for every case.
class Vornctl : public ::testing::Test {
protected:
    // --connect to the peer and --server-id 7, then `more`.
    std::vector<std::string> args(const std::vector<std::string>& more) const {
        // Because of this prefix, every expect_frame call made with args expects server id 7.
        std::vector<std::string> all = {"--connect", "127.0.0.1:" + std::to_string(peer.port()), "--server-id", "7"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    // Starts vornctl, accepts its connection and decodes the first frame it sends.
    console_frame_bytes start_and_receive(const std::vector<std::string>& argv) {
        runner.start(argv);
        // These are EXPECTs, not ASSERTs, so a failure still falls through to the field checks,
        // which then report against the default frame.
        EXPECT_TRUE(peer.accept(10s)) << "vornctl did not connect";
        const std::string payload = peer.read_frame(10s);
        const std::optional<console_frame_bytes> frame = decode(payload);
        EXPECT_TRUE(frame.has_value()) << "not a console frame (" << payload.size() << " bytes)";
        return frame.value_or(console_frame_bytes{});
    }

    // A console frame from a console (source type 4), signed with `key`.
    static void expect_frame(const console_frame_bytes& f, int type, uint32_t server, int module,
                             const std::string& text, const std::string& key = kDefaultKey) {
        EXPECT_EQ(f.type, type);
        EXPECT_EQ(f.source, 4);
        EXPECT_EQ(f.server, server);
        EXPECT_EQ(f.module, module);
        EXPECT_EQ(f.content, text);
        // The signature must be the lowercase hex MD5 of the text followed by the key, so a
        // console using another key fails only on this line.
        EXPECT_EQ(f.signature, md5_hex(text, key));
    }

    process_runner runner{VORN_VORNCTL};
    raw_peer peer;
};

// Splitting "abc" into "ab" and "c" checks that both parts feed a single digest rather than two.
TEST(VornctlSupport, TestDigestIsMd5) { EXPECT_EQ(md5_hex("ab", "c"), "900150983cd24fb0d6963f7d28e17f72"); }

TEST_F(Vornctl, CommandPrintsEachAnswerUntilOkOrFailed) {
    struct script_case {
        const char* name;
        std::vector<std::string> payloads;  // sent in order
        int code;
        std::string out;
    };
    // The one-byte payload must be skipped silently: the expected output has no line for it and
    // stderr must stay empty.
    const std::string keep_alive(1, '\0');
    // In the first two cases the answer after the closing ok or failed must never be printed,
    // which shows vornctl stops reading at the first closing answer.
    const script_case cases[] = {
        {"results then ok",
         {answer("cell 1: done"), keep_alive, answer("cell 2: done"), answer("ok"), answer("never read")},
         0,
         "cell 1: done\ncell 2: done\nok\n"},
        {"a result then failed",
         {answer("cell 1: partial"), answer("failed"), answer("never read")},
         1,
         "cell 1: partial\nfailed\n"},
        {"failed at once (no target)", {answer("failed")}, 1, "failed\n"},
    };
    for (const script_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh vornctl. --module player must map to module 2, and the command
        // goes out as type 5, where --straight gives 6.
        expect_frame(start_and_receive(args({"--module", "player", "reload all"})), 5, 7, 2, "reload all");
        for (const std::string& p : c.payloads) peer.send_frame(p);
        // All payloads, including the trailing one, were sent before this wait, so vornctl has to
        // stop on its own at the closing answer.
        const exit_info info = runner.wait(15s);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, c.code);
        EXPECT_EQ(runner.out(), c.out);
        EXPECT_EQ(runner.err(), "");
    }
}

TEST_F(Vornctl, FrameCarriesTheTargetsAndTheSignedText) {
    struct frame_case {
        std::vector<std::string> argv;
        uint32_t server;
        int module;
        std::string text;
    };
    const std::string port = std::to_string(peer.port());
    // The trailing non-ASCII characters make the byte-exact content check also cover UTF-8 text
    // surviving the trip.
    const std::string long_text = "set motd " + std::string(3000, 'x') + " 公告";  // framed compressed
    // The cases cover the largest 32-bit id with no --module (module 0), id 0 with the upper-case
    // name "GAME" (module 1), the numeric module 15, and "null" (module 0).
    const frame_case cases[] = {
        {{"--connect", "127.0.0.1:" + port, "--server-id", "4294967295", "a"}, 4294967295u, 0, "a"},
        {{"--connect", "localhost:" + port, "--server-id", "0", "--module", "GAME", "x y"}, 0, 1, "x y"},
        {{"--connect", "127.0.0.1:" + port, "--server-id", "12", "--module", "15", long_text}, 12, 15, long_text},
        {{"--connect", "127.0.0.1:" + port, "--server-id", "12", "--module", "null", "b"}, 12, 0, "b"},
    };
    for (const frame_case& c : cases) {
        // argv[1] and argv[3] are the address and the server id, which is enough to tell the cases
        // apart in a failure.
        SCOPED_TRACE(c.argv[1] + " " + c.argv[3]);
        expect_frame(start_and_receive(c.argv), 5, c.server, c.module, c.text);
        peer.send_frame(answer("ok"));
        const exit_info info = runner.wait(15s);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 0);
        EXPECT_EQ(runner.out(), "ok\n");
    }
}

TEST_F(Vornctl, ResultsThenTwoSecondsOfSilenceEndWithZero) {
    start_and_receive(args({"who"}));
    peer.send_frame(answer("r1"));
    // One second later the wait has started again from the first result.
    std::this_thread::sleep_for(1s);
    peer.send_frame(answer("r2"));
    // The clock starts at the last result, so quiet measures the silence vornctl waited out before
    // it exited.
    const auto last = steady::now();
    const exit_info info = runner.wait(20s);
    const auto quiet = steady::now() - last;
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(runner.out(), "r1\nr2\n");
    EXPECT_EQ(runner.err(), "");
    EXPECT_GE(quiet, 2s);
    EXPECT_LT(quiet, 15s);  // the 2 s rule, not the 25 s cap
}

TEST_F(Vornctl, NoAnswerEndsWithTwoAtTheTimeout) {
    const auto begin = steady::now();
    // With --timeout 1 the whole wait expires after one second; because no result was ever
    // printed, this is the no-answer error with exit 2, not the quiet exit 0.
    start_and_receive(args({"--timeout", "1", "who"}));
    const exit_info info = runner.wait(20s);
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 2);
    EXPECT_GE(steady::now() - begin, 1s);
    EXPECT_EQ(runner.out(), "");
    EXPECT_EQ(runner.err(), "vornctl: no answer from 127.0.0.1:" + std::to_string(peer.port()) + " within 1 s\n");
}

TEST_F(Vornctl, TimeoutCapsAWaitThatResultsKeepGoing) {
    const auto begin = steady::now();
    start_and_receive(args({"--timeout", "3", "stream"}));
    // A result every half second, never 2 s of silence: only the cap ends the wait.
    int sent = 0;
    // The loop ends when vornctl exits, when a send fails because the connection is gone, or at a
    // 20 s safety limit; each round waits up to 500 ms for vornctl to end.
    while (runner.running() && steady::now() - begin < 20s) {
        try {
            peer.send_frame(answer("r" + std::to_string(++sent)));
        } catch (const std::runtime_error&) {
            break;  // vornctl has gone
        }
        runner.wait_for([&] { return !runner.running(); }, 500ms);
    }
    const exit_info info = runner.wait();
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 0);
    EXPECT_GE(steady::now() - begin, 3s);
    EXPECT_EQ(runner.err(), "vornctl: stopped waiting after 3 s\n");
    // Only the start of the output is checked, because how many results arrive before the 3 s cap
    // varies; rfind at position 0 works as a starts-with test.
    EXPECT_EQ(runner.out().rfind("r1\nr2\n", 0), 0u) << runner.out();
}

TEST_F(Vornctl, ConnectionErrorsEndWithTwo) {
    struct error_case {
        const char* name;
        std::vector<std::string> answers;  // sent before the peer acts
        enum { close, bad_frame } act;
        std::string out;
        std::string err;
    };
    // This is the peer's address as vornctl prints it in its error texts.
    const std::string at = "127.0.0.1:" + std::to_string(peer.port());
    const error_case cases[] = {
        {"closed before any answer", {}, error_case::close, "", "vornctl: connection closed by " + at + "\n"},
        {"closed after a result", {"r1"}, error_case::close, "r1\n", "vornctl: connection closed by " + at + "\n"},
        {"frame over the size cap", {}, error_case::bad_frame, "", "vornctl: bad frame from " + at + "\n"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_and_receive(args({"who"}));
        for (const std::string& a : c.answers) peer.send_frame(answer(a));
        if (c.act == error_case::close) {
            peer.close();
        } else {
            // The raw bytes bypass send_frame's framing, so vornctl meets a header it must refuse
            // and reports a bad frame.
            peer.send_raw(std::string("\x00\x06\x3e\x69\x00\x00\x00\x01\x2a", 9));  // L = 409193
        }
        const exit_info info = runner.wait(15s);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 2);
        EXPECT_EQ(runner.out(), c.out);
        EXPECT_EQ(runner.err(), c.err);
    }
}

TEST_F(Vornctl, RefusedConnectionEndsWithTwo) {
    const std::string at = "127.0.0.1:" + std::to_string(closed_port());
    // run starts vornctl and waits for it to end; no accept is needed because the connection is
    // refused.
    const exit_info info = runner.run({"--connect", at, "--server-id", "7", "who"}, 15s);
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 2);
    EXPECT_EQ(runner.out(), "");
    // The trailing text is strerror's message, which console_connection::fail appends after the
    // peer.
    EXPECT_EQ(runner.err(), "vornctl: cannot connect to " + at + ": Connection refused\n");
}

TEST_F(Vornctl, StraightMessageEndsOnceWrittenAndReadsNothing) {
    // --straight sends type 6, and the expected module 1 shows that "game" maps to the same module
    // as "GAME".
    expect_frame(start_and_receive(args({"--straight", "--module", "game", "announce hello"})), 6, 7, 1,
                 "announce hello");
    // The peer answers nothing; vornctl ends by itself and closes without sending more.
    const exit_info info = runner.wait(15s);
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(runner.out(), "");
    EXPECT_EQ(runner.err(), "");
    // wait_closed shows vornctl closed its side, and the empty read that follows shows nothing was
    // sent after the command frame.
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_EQ(peer.read_frame(100ms), "");
}

TEST_F(Vornctl, KeyComesFromTheConfigurationOrTheDefault) {
    struct key_case {
        const char* name;
        std::optional<std::string> xml;  // none: no --with-config
        std::string key;
    };
    // Only a non-empty console_key under serverapp/general replaces the default; an empty element,
    // a missing element or another root all fall back to the default key.
    const key_case cases[] = {
        {"no configuration", std::nullopt, kDefaultKey},
        {"key set",
         "<?xml version=\"1.0\"?>\n<serverapp><general><component_name>masterapp</component_name>"
         "<console_key>QwErTyUiOpAsDf</console_key></general></serverapp>\n",
         "QwErTyUiOpAsDf"},
        {"empty element", "<serverapp><general><console_key></console_key></general></serverapp>", kDefaultKey},
        {"no element", "<serverapp><general><group_id>1</group_id></general></serverapp>", kDefaultKey},
        {"other root", "<config/>", kDefaultKey},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> more;
        if (c.xml) {
            // Each case overwrites the same conf.xml.
            write_text_file(runner.file("conf.xml"), *c.xml);
            more = {"--with-config", runner.file("conf.xml")};
        }
        more.push_back("status");
        expect_frame(start_and_receive(args(more)), 5, 7, 0, "status", c.key);
        peer.send_frame(answer("ok"));
        const exit_info info = runner.wait(15s);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 0);
        // Whatever its source, the key must never be echoed on stdout or stderr.
        EXPECT_EQ(runner.out().find(c.key), std::string::npos);
        EXPECT_EQ(runner.err().find(c.key), std::string::npos);
    }
}

TEST_F(Vornctl, UnreadableConfigurationEndsWithTwoBeforeConnecting) {
    write_text_file(runner.file("broken.xml"),
                    "<serverapp><general><console_key>QwErTyUiOpAsDf</console_key></general>\n");
    // One file is cut short, with serverapp never closed, and the other does not exist; both must
    // stop vornctl before it connects, as the failed accept shows.
    for (const std::string name : {"broken.xml", "missing.xml"}) {
        SCOPED_TRACE(name);
        const exit_info info = runner.run(args({"--with-config", runner.file(name), "status"}), 15s);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 2);
        EXPECT_EQ(runner.out(), "");
        EXPECT_EQ(runner.err().rfind("vornctl: cannot read the configuration file: " + runner.file(name), 0), 0u)
            << runner.err();
        // Even the part of the key read from the broken file must not appear in the error.
        EXPECT_EQ(runner.err().find("QwErTyUiOpAsDf"), std::string::npos) << runner.err();
        EXPECT_FALSE(peer.accept(100ms));
    }
}

TEST_F(Vornctl, BadUsageEndsWithTwoAndTheUsage) {
    const std::string to = "127.0.0.1:" + std::to_string(peer.port());
    struct usage_case {
        std::vector<std::string> argv;
        std::string reason;
    };
    // Reasons are matched as substrings, so longer messages still pass; e.g. ports 0 and 65536
    // fall outside 1 to 65535, and a bare IPv6 address must be written as [::1]:9010.
    const usage_case cases[] = {
        {{}, "--connect is required"},
        {{"--server-id", "7", "x"}, "--connect is required"},
        {{"--connect", to, "x"}, "--server-id is required"},
        {{"--connect", to, "--server-id", "7"}, "TEXT is required"},
        {{"--connect", to, "--server-id", "7", ""}, "TEXT is empty"},
        {{"--connect", to, "--server-id", "7", "a", "b"}, "too many positional options"},
        {{"--connect", "127.0.0.1", "--server-id", "7", "x"}, "--connect: expected HOST:PORT"},
        {{"--connect", ":9010", "--server-id", "7", "x"}, "--connect: no host"},
        {{"--connect", "::1:9010", "--server-id", "7", "x"}, "IPv6 address in brackets"},
        {{"--connect", "[::1]9010", "--server-id", "7", "x"}, "--connect: expected [ADDRESS]:PORT"},
        {{"--connect", "h:0", "--server-id", "7", "x"}, "--connect: bad port '0'"},
        {{"--connect", "h:65536", "--server-id", "7", "x"}, "--connect: bad port '65536'"},
        {{"--connect", "h:9x", "--server-id", "7", "x"}, "--connect: bad port '9x'"},
        {{"--connect", to, "--server-id", "-1", "x"}, "--server-id: '-1' is not an unsigned 32-bit number"},
        {{"--connect", to, "--server-id", "4294967296", "x"}, "--server-id: '4294967296'"},
        {{"--connect", to, "--server-id", "7", "--module", "16", "x"}, "--module: '16' is neither"},
        {{"--connect", to, "--server-id", "7", "--module", "nosuch", "x"}, "--module: 'nosuch' is neither"},
        {{"--connect", to, "--server-id", "7", "--straight", "x"}, "--straight needs --module"},
        {{"--connect", to, "--server-id", "7", "--timeout", "0", "x"}, "--timeout: give whole seconds from 1 to 25"},
        {{"--connect", to, "--server-id", "7", "--timeout", "26", "x"}, "--timeout: give whole seconds from 1 to 25"},
        {{"--connect", to, "--server-id", "7", "--bogus", "x"}, "unrecognised option '--bogus'"},
        {{"--connect", to, "--server-id", "7", "--with-config"}, "--with-config"},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.reason);
        const exit_info info = runner.run(c.argv, 15s);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 2);
        EXPECT_EQ(runner.out(), "");
        EXPECT_EQ(runner.err().rfind("vornctl: ", 0), 0u) << runner.err();
        EXPECT_NE(runner.err().find(c.reason), std::string::npos) << runner.err();
        EXPECT_NE(runner.err().find("Usage: vornctl --connect HOST:PORT"), std::string::npos) << runner.err();
    }
    // Checked once after all cases: no usage error may have opened a connection to the peer.
    EXPECT_FALSE(peer.accept(100ms));
}

TEST_F(Vornctl, TextTooLongForAFrameEndsWithTwoBeforeConnecting) {
    // 65400 bytes of text cannot fit in a frame, so vornctl refuses before connecting; the message
    // gives the text's size, not the frame's.
    const exit_info info = runner.run(args({std::string(65400, 'x')}), 15s);
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 2);
    EXPECT_EQ(runner.err().rfind("vornctl: TEXT is too long: 65400 bytes", 0), 0u) << runner.err();
    EXPECT_FALSE(peer.accept(100ms));
}

TEST_F(Vornctl, HelpPrintsTheUsageAndEndsWithZero) {
    // Help wins over everything else on the line.
    for (const auto& argv : std::vector<std::vector<std::string>>{{"--help"}, {"-h", "--timeout", "99", "x"}}) {
        const exit_info info = runner.run(argv);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 0);
        for (const char* text : {"Usage: vornctl --connect HOST:PORT --server-id ID", "--module MODULE", "--straight",
                                 "--with-config FILE", "--timeout SECONDS", "Exit status:"}) {
            EXPECT_NE(runner.out().find(text), std::string::npos) << text << " in\n" << runner.out();
        }
        EXPECT_EQ(runner.err(), "");
    }
    // Help never connects, so the peer sees no connection across both runs.
    EXPECT_FALSE(peer.accept(100ms));
}

}  // namespace
}  // namespace vorn::test
