// Common TLS clients against the router program's TLS listener: OpenSSL's s_client and Python's
// ssl module, each at TLS 1.2 and at TLS 1.3, log in over TLS and over TLS with a WebSocket
// upgrade (WSS). The bytes they send are made here; a login counts once its address record is in
// Redis, which the router writes only for a login that succeeded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "programs/router_cluster.h"
#include "support/player_client.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using vorn_test::player_client;

// Connects with exactly one TLS version, sends the upgrade request (when given) and waits for the
// reply's head, sends the login, prints the version and what came back.
constexpr const char* kPythonClient = R"(import socket, ssl, sys, time
port, version, upgrade, login = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ctx.maximum_version = getattr(ssl.TLSVersion, version)
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))
print(s.version())
got = b""
if upgrade != "-":
    s.sendall(open(upgrade, "rb").read())
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk: break
        got += chunk
s.sendall(open(login, "rb").read())
end = time.time() + 20
while time.time() < end and b"ok" not in got:
    chunk = s.recv(4096)
    if not chunk: break
    got += chunk
sys.stdout.write(repr(got))
)";

struct client_case {
    const char* tool;     // "s_client" or "python"
    const char* version;  // "1.2" or "1.3"
    bool websocket;
};

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

TEST(RouterTlsClients, OpenSslAndPythonLogInOverTlsAndWss) {
    router_cluster::options o;
    o.tls = true;
    router_cluster cluster(o);
    player_client::options tls;
    tls.over = player_client::transport::tls;
    ASSERT_TRUE(logged_in(cluster, 0, "ext-ready", tls));
    temp_dir files("vorn_tls_clients");
    write_text_file(files.file("client.py"), kPythonClient);
    write_text_file(files.file("upgrade"), player_client::upgrade_request());
    const std::string port = std::to_string(cluster.router().port());

    const client_case cases[] = {
        {"s_client", "1.2", false}, {"s_client", "1.3", false}, {"s_client", "1.2", true}, {"s_client", "1.3", true},
        {"python", "1.2", false},   {"python", "1.3", false},   {"python", "1.2", true},   {"python", "1.3", true},
    };
    for (const client_case& c : cases) {
        const std::string role = std::string("ext-") + c.tool + "-" + c.version + (c.websocket ? "-wss" : "-tls");
        SCOPED_TRACE(role);
        const std::string login = files.file(role + ".login");
        write_text_file(login, player_client::wire_bytes(player_client::login(role), c.websocket));
        const std::string out = files.file(role + ".out");
        std::string command;
        if (std::string(c.tool) == "s_client") {
            // The upgrade goes first and the login a moment later, in two writes; stdin stays open
            // a while so that s_client reads the replies.
            const std::string flag = std::string("-tls1_") + (c.version[2] == '2' ? "2" : "3");
            command = "{ " + (c.websocket ? "cat " + shell_quote(files.file("upgrade")) + "; sleep 1; " : "") + "cat " +
                      shell_quote(login) + "; sleep 3; } | timeout 30 openssl s_client -connect 127.0.0.1:" + port +
                      " " + flag + " -nocommands";
        } else {
            command = "timeout 30 python3 " + shell_quote(files.file("client.py")) + " " + port + " TLSv1_" +
                      (c.version[2] == '2' ? "2" : "3") + " " +
                      (c.websocket ? shell_quote(files.file("upgrade")) : std::string("-")) + " " + shell_quote(login);
        }
        command += " > " + shell_quote(out) + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        const std::string printed = read_text_file(out);
        EXPECT_NE(printed.find(std::string("TLSv") + c.version), std::string::npos) << printed;
        if (c.websocket) {
            EXPECT_NE(printed.find("101 Switching Protocols"), std::string::npos) << printed;
        }
        std::string address;
        for (int i = 0; i < 100 && address.empty(); ++i) {
            address = cluster.redis.command({"GET", role}, 1);
            if (address.empty()) std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(address, "127.0.0.1") << printed;
    }
}

}  // namespace vorn::test
