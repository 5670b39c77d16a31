// Script misuse of the application and messaging modules: every case is a Lua error with a
// clear message inside the script call, nothing is sent, and the state stays usable.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_test_app.h"
#include "lua_test_state.h"
#include "registered_links.h"
#include "server/backstage/back_stage_client.h"
#include "support/http_test_server.h"
#include "support/str_limit_scope.h"

namespace {

using lua_test::lua_test_state;
using registry_test::bytes;
using registry_test::linked_peer;

// One script snippet paired with the error text it must raise.
struct misuse_case {
    const char* code;
    const char* error;  // a part of the error message
};

// Fragments that begin with "(" match the argument error without its position prefix. Cases naming
// `gone`, `dead_app` or `dead_ch` rely on the setup script and set_object calls in the test below.
// The 65401-byte cases sit one byte over the 65400 limit the test installs.
const misuse_case kCases[] = {
    // serverapp
    {"app.post_message(nil, 'x')", "bad argument #1 to 'post_message' (serverapp expected, got nil)"},
    {"app.post_message(pkt, 'x')", "(serverapp expected, got message_packet)"},
    {"dead_app:post_message('x')", "calling 'post_message' on bad self (invalid user data)"},
    {"app:post_message(string.rep('x', 65401))",
     "bad argument #1 to 'post_message' (string of 65401 bytes over the limit of 65400 bytes)"},
    {"app:notify_cell()", "bad argument #1 to 'notify_cell' (number expected, got no value)"},
    {"app:notify_cell('one', 1, 'x')", "bad argument #1 to 'notify_cell' (number expected, got string)"},
    {"app:notify_cell(1, 2.5, 'x')", "bad argument #2 to 'notify_cell' (number has no integer representation)"},
    {"app:notify_cell(1, 1, string.rep('x', 65401))",
     "bad argument #3 to 'notify_cell' (string of 65401 bytes over the limit of 65400 bytes)"},
    {"dead_app:notify_cell(1, 1, 'x')", "calling 'notify_cell' on bad self (invalid user data)"},
    {"app:send_message()", "bad argument #1 to 'send_message' (message_packet expected, got no value)"},
    {"app:send_message('pkt')", "(message_packet expected, got string)"},
    {"app:send_message(ch)", "(message_packet expected, got channel)"},
    {"app:send_message(gone)", "bad argument #1 to 'send_message' (invalid user data)"},
    {"dead_app:send_message(pkt)", "calling 'send_message' on bad self (invalid user data)"},
    {"app:send_message(message_packet.new())",
     "!!! luabind serverapp error: byte_buffer:read<T> beyond readable bytes, packet rejected"},
    {"local p = message_packet.new() p:writeUInt8(2) p:writeUInt8(3) p:writeString('r') p:writeUInt8(6)"
     " app:send_message(p)",
     "!!! luabind serverapp error: byte_buffer:read<T> beyond readable bytes, packet rejected"},
    {"local p = message_packet.new() p:writeUInt8(2) p:writeUInt8(3) p:writeString('r') p:writeUInt8(6)"
     " p:writeString('5') p:writeUInt16(9) app:send_message(p)",
     "!!! luabind serverapp error: byte_buffer:string length exceeds readable bytes, packet rejected"},
    {"app:send_maintask()", "bad argument #1 to 'send_maintask' (message_packet expected, got no value)"},
    {"app:send_threadtask(42)", "bad argument #1 to 'send_threadtask' (message_packet expected, got number)"},
    {"app:send_maintask(gone)", "bad argument #1 to 'send_maintask' (invalid user data)"},
    {"local p = message_packet.new() app:send_threadtask(p) app:send_threadtask(p)",
     "bad argument #1 to 'send_threadtask' (invalid user data)"},
    {"dead_app:send_maintask(message_packet.new())", "calling 'send_maintask' on bad self (invalid user data)"},
    {"serverapp.new():post_message('x')", "attempt to index a nil value"},
    // channel
    {"ch.get_id(nil)", "bad argument #1 to 'get_id' (channel expected, got nil)"},
    {"ch.get_server_id(app)", "bad argument #1 to 'get_server_id' (channel expected, got serverapp)"},
    {"ch.get_component_type()", "bad argument #1 to 'get_component_type' (channel expected, got no value)"},
    {"dead_ch:get_channel_key()", "calling 'get_channel_key' on bad self (invalid user data)"},
    {"dead_ch:get_id()", "calling 'get_id' on bad self (invalid user data)"},
    {"g_current_channel:send_packet()", "bad argument #1 to 'send_packet' (message_packet expected, got no value)"},
    {"g_current_channel:send_packet(gone)", "bad argument #1 to 'send_packet' (invalid user data)"},
    {"g_current_channel:send_packet({})", "(message_packet expected, got table)"},
    {"g_current_channel:send_packet(ch)", "(message_packet expected, got channel)"},
    {"dead_ch:send_packet(pkt)", "calling 'send_packet' on bad self (invalid user data)"},
    // vorn_message_sender
    {"vorn_message_sender.send_bind_result()",
     "bad argument #1 to 'send_bind_result' (string expected, got no value)"},
    {"vorn_message_sender.send_bind_result('t', 'r')",
     "bad argument #3 to 'send_bind_result' (number expected, got no value)"},
    {"vorn_message_sender.send_bind_result('t', 'r', 'x')",
     "bad argument #3 to 'send_bind_result' (number expected, got string)"},
    {"vorn_message_sender.send_bind_result('t', 'r', 1.5)",
     "bad argument #3 to 'send_bind_result' (number has no integer representation)"},
    {"vorn_message_sender.send_bind_result({}, 'r', 0)",
     "bad argument #1 to 'send_bind_result' (string expected, got table)"},
    {"vorn_message_sender.send_bind_result('t', nil, 0)",
     "bad argument #2 to 'send_bind_result' (string expected, got nil)"},
    {"vorn_message_sender.send_bind_result(string.rep('t', 65401), 'r', 0)",
     "bad argument #1 to 'send_bind_result' (string of 65401 bytes over the limit of 65400 bytes)"},
    {"vorn_message_sender.send_bind_result('t', string.rep('r', 65401), 0)",
     "bad argument #2 to 'send_bind_result' (string of 65401 bytes over the limit of 65400 bytes)"},
    {"vorn_message_sender.send_to_router('c', 'r1')",
     "bad argument #3 to 'send_to_router' (string expected, got no value)"},
    {"vorn_message_sender.send_to_router(nil, 'r1', key)",
     "bad argument #1 to 'send_to_router' (string expected, got nil)"},
    {"vorn_message_sender.send_to_router('c', {}, key)",
     "bad argument #2 to 'send_to_router' (string expected, got table)"},
    {"vorn_message_sender.send_to_router(string.rep('c', 65401), 'r1', key)",
     "bad argument #1 to 'send_to_router' (string of 65401 bytes over the limit of 65400 bytes)"},
    {"vorn_message_sender.send_to_router('c', string.rep('r', 65401), key)",
     "bad argument #2 to 'send_to_router' (string of 65401 bytes over the limit of 65400 bytes)"},
    {"vorn_message_sender.send_proto_to_router('T', 'p', 'r1')",
     "bad argument #4 to 'send_proto_to_router' (string expected, got no value)"},
    {"vorn_message_sender.send_proto_to_router(true, 'p', 'r1', key)",
     "bad argument #1 to 'send_proto_to_router' (string expected, got boolean)"},
    {"vorn_message_sender.send_proto_to_router('T', {}, 'r1', key)",
     "bad argument #2 to 'send_proto_to_router' (string expected, got table)"},
    {"vorn_message_sender.send_proto_to_router('T', string.rep('p', 65401), 'r1', key)",
     "bad argument #2 to 'send_proto_to_router' (string of 65401 bytes over the limit of 65400 bytes)"},
    {"vorn_message_sender.send_to_player_by_roleid({}, 'x', 1)",
     "bad argument #1 to 'send_to_player_by_roleid' (string expected, got table)"},
    {"vorn_message_sender.send_to_player_by_roleid('r', nil, 1)",
     "bad argument #2 to 'send_to_player_by_roleid' (string expected, got nil)"},
    {"vorn_message_sender.send_to_player_by_roleid('r', 'x')",
     "bad argument #3 to 'send_to_player_by_roleid' (number expected, got no value)"},
    {"vorn_message_sender.send_to_player_by_roleid('r', 'x', '1x')",
     "bad argument #3 to 'send_to_player_by_roleid' (number expected, got string)"},
    {"vorn_message_sender.send_to_player_by_roleid('r', string.rep('x', 65401), 1)",
     "bad argument #2 to 'send_to_player_by_roleid' (string of 65401 bytes over the limit of 65400 bytes)"},
    // backstage_client
    {"backstage_client.request()", "bad argument #1 to 'request' (string expected, got no value)"},
    {"backstage_client.request('h=')", "bad argument #2 to 'request' (string expected, got no value)"},
    {"backstage_client.request_api({}, '{}')", "bad argument #1 to 'request_api' (string expected, got table)"},
    {"backstage_client.async_request('h=', nil)", "bad argument #2 to 'async_request' (string expected, got nil)"},
    {"backstage_client.async_request(print, 'x')",
     "bad argument #1 to 'async_request' (string expected, got function)"},
};

// Each case runs as its own chunk in one shared state, so a case that left a value on the stack,
// or broke the state, would show up in the checks after it. The backstage client is pointed at a
// local server so that any request a case let through would be recorded there.
TEST(LuaMisuse, EveryMisuseIsALuaErrorAndSendsNothing) {
    // Sets the string limit to 65400 bytes, one below the 65401-byte strings in the cases, so each
    // of those trips the length check.
    vorn_test::str_limit_scope limit(65400);
    registry_test::process_settings settings;
    // As the config test shows, the arguments are component type, component id, group id and
    // module. These are the values that appear as this process's identity in what the router
    // receives.
    settings.process(vorn::CELLAPP_TYPE, 3, 1, vorn::MODULE_CELL_GAME);
    vorn_test::http_test_server backend;
    // Both backstage URLs point at the local test server, so backend.requests() at the end would
    // show any request a misused call had queued.
    vorn::back_stage_client::instance().init(backend.url("/bs"), backend.url("/api/v1"), 30, 1, 0, 32, 4, 64, 512,
                                             512);
    lua_test::test_app app;
    lua_test::registered_links links;
    // The one router link; after the loop, its received list shows whether any misuse case sent
    // anything.
    linked_peer router = links.router(7, 1);

    lua_test_state L;
    L.set_object<vorn::serverapp>("app", &app);
    // A null object bound as a serverapp; method calls on it fail with "bad self (invalid user
    // data)".
    L.set_object<vorn::serverapp>("dead_app", nullptr);
    L.set_object<vorn::channel>("dead_ch", nullptr);
    // The router's channel is the current one: a bind result or packet let through would reach it.
    L.set_object("g_current_channel", router.ch.get());
    // Builds the globals the cases use: `key` from the real channel, a fresh `ch`, a well-formed
    // `pkt`, and `gone`, whose delete leaves a wrapper that later calls reject as invalid user
    // data.
    ASSERT_TRUE(L.run("key = g_current_channel:get_channel_key() ch = channel.new()"
                      " pkt = message_packet.new() pkt:writeUInt8(2) pkt:writeUInt8(3) pkt:writeString('r')"
                      " pkt:writeUInt8(3) pkt:writeString('') pkt:writeString('content')"
                      " gone = message_packet.new() gone:delete()")
                    .ok);

    for (const misuse_case& c : kCases) {
        // Labels any failure with the script that caused it.
        SCOPED_TRACE(c.code);
        const auto r = L.run(c.code);
        EXPECT_FALSE(r.ok);
        // The expected text only has to appear somewhere in the error, which lets one fragment
        // match messages with different prefixes.
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        // An error inside the call must not leave arguments or results behind on the Lua stack.
        EXPECT_EQ(lua_gettop(L.get()), 0);
    }

    // Nothing went out; the queued requests, had there been any, are performed by uninit.
    vorn::back_stage_client::instance().uninit();
    // uninit performs whatever was queued, so an empty request list means no case queued a
    // backstage request.
    EXPECT_TRUE(backend.requests().empty());
    // The state still works after all the errors, and this valid post is the one message the
    // router should hold.
    ASSERT_TRUE(L.run("app:post_message('after')").ok);
    // Exactly one received message, from the post above, so none of the misuse cases reached the
    // router.
    EXPECT_EQ(router.received(),
              std::vector<std::string>{bytes("\x02\x06\x00\x01" "3" "\x03\x00\x00" "\x00\x05" "after")});
}

}  // namespace
