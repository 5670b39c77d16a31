// The application and messaging modules in a running cell: a test plays the router linked to
// the cell and sends client frames whose content is a chunk for the cell's script to run; what
// each function does is seen from outside, in the bytes the router receives, the requests the
// local backend records and the cell's log.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "programs/program_fixture.h"
#include "programs/script_cell.h"
#include "support/http_test_server.h"
#include "support/inner_peer.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Each client frame's content is a chunk that runs with the application object as `app`; its
// errors end the call as any script error does.
constexpr const char* kChunkRunner = R"(
vornlog = require('vornlog')
message_packet = require('message_packet')
vorn_message_sender = require('vorn_message_sender')
backstage_client = require('backstage_client')
local app
function vorn_init(a) app = a return 0 end
function vorn_update(diff) end
function vorn_update_channel(packet)
    local chunk = assert(load(packet:readString(), '=chunk', 't', setmetatable({app = app}, {__index = _G})))
    chunk()
end
)";

constexpr const char* kLuaError = "world_lua_handler::update_channel -- lua_pcall ERROR! return:2 msg: ";

class CellScriptModules : public ::testing::Test {
protected:
    void SetUp() override {
        config_spec spec{"cellapp", "game", 1, 3};
        spec.general_xml = "    <pending_register_enable>1</pending_register_enable>\n";
        spec.backstage_addr = backend.url("/bs");
        spec.backstage_api_addr = backend.url("/api/v1");
        cell = std::make_unique<script_cell>(kChunkRunner, spec);
        cell->start();
        router = std::make_unique<inner_peer>(cell->port());
        router->say_hello(router_identity(7));
        ASSERT_FALSE(router->await_welcome(kCellWait).empty());
    }

    // Has the cell's script run `chunk` for a client frame of role-1 (with `ticket`, when not
    // empty, as the bind ticket of a pending login).
    void run(const std::string& chunk, const std::string& ticket = "") {
        router->send_frame(client_game_payload("role-1", "3", chunk, ticket));
    }
    // Runs a chunk that logs `what` and waits for the line: the chunks before it have run.
    bool ran_up_to(const std::string& what) {
        run("vornlog.normal('" + what + "')");
        return cell->wait_log(what);
    }

    vorn_test::http_test_server backend;
    std::unique_ptr<script_cell> cell;
    std::unique_ptr<inner_peer> router;
};

// Everything a script sends goes out on the router's link, from this cell (type 6, id "3").
TEST_F(CellScriptModules, SendsReachTheRouterLinkFromThisCell) {
    struct send_case {
        std::string chunk;
        std::string payload;
    };
    const std::string key = "g_current_channel:get_channel_key()";
    const send_case cases[] = {
        {"app:post_message('news')", "\x02\x06\x00\x01" "3" "\x03\x00\x00" "\x00\x04" "news"s},
        {"app:notify_cell(1, 4, 'n')", "\x02\x06\x00\x01" "3" "\x06\x00\x00" "\x04" "\x00\x01" "n"s},
        {"local p = message_packet.new() p:writeUInt8(2) p:writeUInt8(3) p:writeString('someone')"
         " p:writeUInt8(6) p:writeString('5') p:writeString('hi') app:send_message(p) p:delete()",
         "\x02\x06\x00\x01" "3" "\x06\x00\x01" "5" "\x00\x02" "hi"s},
        {"local p = message_packet.new() p:writeUInt8(9) p:writeString('raw') g_current_channel:send_packet(p)",
         "\x09\x00\x03" "raw"s},
        {"vorn_message_sender.send_bind_result('tk', 'role', -1)",
         "\x01\x06\x00\x00\x01" "3" "\x00\x6a" "\x00\x02" "tk" "\x00\x04" "role" "\xff\xff"s},
        {"vorn_message_sender.send_to_router('hello', 'r1,r2', " + key + ")",
         "\x07\x06\x00\x01" "3" "\x05" "\x00\x05" "hello" "\x00\x05" "r1,r2"s},
        {"vorn_message_sender.send_proto_to_router('pb.Msg', 'a\\0b', 'r1', " + key + ")",
         "\x08\x06\x00\x01" "3" "\x05" "\x00\x06" "pb.Msg" "\x00\x02" "r1" "\x00\x03" "a\0b"s},
        {"vorn_message_sender.send_to_player_by_roleid('role-2', 'text', 0, true)",
         "\x02\x06\x00\x01" "3" "\x06\x00\x02" "-1" "\x02" "\x00\x06" "role-2" "\x01" "\x00\x04" "text"s},
    };
    for (const send_case& c : cases) {
        SCOPED_TRACE(c.chunk);
        run(c.chunk);
        EXPECT_EQ(router->read_payload(kCellWait), c.payload);
    }

    // A router key that no channel has: a warning, nothing sent.
    run("vorn_message_sender.send_to_router('c', 'r1', 'routerapp-9-9-nowhere:1')");
    ASSERT_TRUE(ran_up_to("after the unknown key"));
    EXPECT_EQ(
        severity_of(cell->log(), "send_multi_message_to_router消息发送失败, 没有找到channel, routerapp-9-9-nowhere:1"),
        "warning");
    EXPECT_EQ(router->read_payload(300ms), "");
    EXPECT_TRUE(router->timed_out);
}

// What scripts read: the identity of the channel a packet came on (the router's hello), this
// cell's configuration, the bind ticket of a pending login only while its frame is handled, and
// a packet handed to a task hook is no longer the script's.
TEST_F(CellScriptModules, ScriptsReadTheChannelTheConfigurationAndTheTicket) {
    run("local c = g_current_channel vornlog.normal('channel=', c:get_id(), '|', c:get_component_type(), '|',"
        " c:get_server_id(), '|', c:get_channel_key())");
    run("vornlog.normal('config=', vorn_config.get_group_id(), '|', vorn_config.get_component_type(), '|',"
        " vorn_config.get_component_module(), '|', vorn_config.get_component_module_str(), '|',"
        " vorn_config.get_component_id(), '|', vorn_config.get_script_path())");
    run("vornlog.normal('ticket=', tostring(vorn_message_sender.get_login_bind_ticket()))", "T-1");
    run("vornlog.normal('no ticket=', tostring(vorn_message_sender.get_login_bind_ticket()))");
    run("local p = message_packet.new() p:writeUInt8(1) local h = app:send_maintask(p)"
        " local t = app:send_threadtask(message_packet.new())"
        " vornlog.normal('handed=', tostring(rawequal(h, p)), '|', tostring(pcall(p.getPacketType, p)), '|',"
        " tostring(pcall(t.getPacketType, t)))");
    ASSERT_TRUE(ran_up_to("all read"));

    const std::string log = cell->log();
    EXPECT_NE(log.find("channel=7|5|1|routerapp-1-7-127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("config=1|6|1|game|3|" + cell->file("") + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ticket=T-1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("no ticket=nil\n"), std::string::npos) << log;
    EXPECT_NE(log.find("handed=true|false|false\n"), std::string::npos) << log;
}

// vornlog writes one record at the severity of its name, its values joined by their string form;
// debug records are below the configured threshold (normal).
TEST_F(CellScriptModules, VornlogWritesOneRecordAtTheSeverityOfItsName) {
    run("vornlog.debug('at debug') vornlog.normal('at normal') vornlog.warning('at warning')"
        " vornlog.error('at error') vornlog.critical('at critical')"
        " vornlog.normal('joined:', 'a', 1, nil, true, 2.5)");
    ASSERT_TRUE(ran_up_to("all logged"));
    const std::string log = cell->log();
    for (const char* severity : {"normal", "warning", "error", "critical"})
        EXPECT_EQ(severity_of(log, std::string("at ") + severity), severity) << log;
    EXPECT_EQ(count_of(log, "at debug"), 0u);
    EXPECT_NE(log.find("joined:a1 *Non String Log Content*  *Non String Log Content* 2.5\n"), std::string::npos) << log;
}

// The backend named by the configuration gets the scripts' requests; the synchronous ones give
// the script the response text.
TEST_F(CellScriptModules, BackstageRequestsReachTheConfiguredBackend) {
    backend.set_response({200, "answer", {}, false});
    run("vornlog.normal('request=', backstage_client.request('h=1&p=', 'x y'))");
    run("vornlog.normal('api=', backstage_client.request_api('charge', '{\"role\":\"r1\"}'))");
    run("backstage_client.async_request('n=1&p=', 'v w')");
    ASSERT_TRUE(backend.wait_for_requests(3, 10s));
    ASSERT_TRUE(cell->wait_log("api=answer"));
    EXPECT_NE(cell->log().find("request=answer\n"), std::string::npos);

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/bs?h=1&p=x%20y");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/api/charge");
    EXPECT_EQ(requests[1].body, "{\"role\":\"r1\"}");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].target, "/bs?n=1&p=v%20w");
}

// A function misused by a script raises a Lua error with a clear message: the call ends, the
// cell logs it, sends nothing and goes on.
TEST_F(CellScriptModules, MisuseIsALuaErrorAndTheCellGoesOn) {
    struct misuse_case {
        const char* chunk;
        const char* error;
    };
    const misuse_case cases[] = {
        {"app:notify_cell('one', 1, 'x')", "bad argument #1 to 'notify_cell' (number expected, got string)"},
        {"app:send_message(message_packet.new())",
         "!!! luabind serverapp error: byte_buffer:read<T> beyond readable bytes, packet rejected"},
        {"local p = message_packet.new() app:send_maintask(p) app:send_threadtask(p)",
         "bad argument #1 to 'send_threadtask' (invalid user data)"},
        {"g_current_channel:send_packet()", "bad argument #1 to 'send_packet' (message_packet expected, got no value)"},
        {"g_current_channel.get_id(app)", "bad argument #1 to 'get_id' (channel expected, got serverapp)"},
        {"vorn_message_sender.send_bind_result('t', 'r')",
         "bad argument #3 to 'send_bind_result' (number expected, got no value)"},
        {"vorn_message_sender.send_to_router('c', 'r1')",
         "bad argument #3 to 'send_to_router' (string expected, got no value)"},
        {"vorn_message_sender.send_to_player_by_roleid({}, 'x', 1)",
         "bad argument #1 to 'send_to_player_by_roleid' (string expected, got table)"},
        {"backstage_client.request_api({}, '{}')", "bad argument #1 to 'request_api' (string expected, got table)"},
    };
    for (const misuse_case& c : cases) {
        SCOPED_TRACE(c.chunk);
        run(c.chunk);
        EXPECT_TRUE(cell->wait_log(std::string(kLuaError) + "chunk:1: " + c.error)) << cell->log();
        EXPECT_EQ(severity_of(cell->log(), c.error), "error");
    }
    run("app:post_message('still here')");
    EXPECT_EQ(router->read_payload(kCellWait), "\x02\x06\x00\x01" "3" "\x03\x00\x00" "\x00\x0a" "still here"s);
    EXPECT_TRUE(cell->running());
    EXPECT_TRUE(backend.requests().empty());
}

// Kilobytes of a "<n> kB" field of /proc/<pid>/status.
std::uint64_t status_kb(pid_t pid, const std::string& field) {
    return std::stoull(proc_status_field(pid, field));
}

// Mended: a script that sends faster than a link takes, to a router that stopped reading, makes
// the cell hold at most the link's send budget (64 MiB by default): each send over it is refused
// on the script's thread, before it is compressed or handed over, and the lines the refusals
// write are rate-limited.
TEST_F(CellScriptModules, SendsToALinkThatStoppedReadingStayWithinItsBudget) {
    const pid_t pid = cell->pid();
    const std::uint64_t baseline_kb = status_kb(pid, "VmRSS");
    run("local bytes = {} for i = 1, 20480 do bytes[i] = string.char(math.random(0, 255)) end"
        " local p = message_packet.new() p:writeUInt8(9) p:writeString(table.concat(bytes))"
        " for i = 1, 10000 do g_current_channel:send_packet(p) end p:delete() vornlog.normal('all 10000 sent')");
    ASSERT_TRUE(cell->wait_log("all 10000 sent", 1, 60s));
    // What was handed over is framed and queued by now (the link's log lines have stopped).
    std::string before;
    for (int i = 0; i < 60 && cell->log() != before; ++i) {
        before = cell->log();
        std::this_thread::sleep_for(500ms);
    }
    const std::uint64_t peak_kb = status_kb(pid, "VmHWM");
    EXPECT_LE(peak_kb, baseline_kb + (64 + 16) * 1024) << "baseline " << baseline_kb << " kB, peak " << peak_kb << " kB";

    const std::string log = cell->log();
    const size_t refusals = count_of(log, "channel::send_packet * error! type:1 error:4");
    const size_t warnings = count_of(log, "[SendBudget] send refused");
    EXPECT_GE(refusals, 1u);
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(count_of(log, "channel::send_") + count_of(log, "[SendBudget]"), 300u);
    EXPECT_TRUE(cell->running());
}

}  // namespace
}  // namespace vorn::test
