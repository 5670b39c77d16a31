// The modules as the game scripts use them inside the host's entry points: the application
// that vorn_init receives, the channel and ticket of vorn_update_channel, and script misuse
// that ends only the call it happened in.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "lualib/lua_test_app.h"
#include "lualib/registered_links.h"
#include "server/config/server_config.h"
#include "server/inner/inner_game_message.h"
#include "server/lua/world_lua_handler.h"
#include "server/packet/message_packet.h"
#include "support/log_capture.h"
#include "support/process_runner.h"

namespace {

using registry_test::bytes;
using registry_test::linked_peer;
using strings = std::vector<std::string>;
using vorn::server_config;

// Scripts reach the modules with require; vorn_config is also a global.
constexpr const char* kPrelude = R"(
    function vorn_call_function(code) return load(code)() end
    local vornlog = require('vornlog')
    local vorn_message_sender = require('vorn_message_sender')
    local message_packet = require('message_packet')
)";

// A host of its own with the application object, on a main script in a private directory; the
// process is cell 3 of group 1.
class HostModules : public ::testing::Test {
protected:
    // Registers this process as cell 3 of group 1 with module game before any host starts;
    // TheApplicationSendsFromInitToShutdown relies on these values in its log line. The script
    // settings of the shared configuration singleton are saved here so TearDown can put them back.
    void SetUp() override {
        settings_.process(vorn::CELLAPP_TYPE, 3, 1, vorn::MODULE_CELL_GAME);
        auto& config = server_config::instance();
        saved_script_ = config.script_param_;
        config.script_param_.path = dir_.path() + "/";
        config.script_param_.mainfile = "main.lua";
    }
    // The host is stopped while the test's configuration is still in place, and only then are the
    // saved script settings restored.
    void TearDown() override {
        host_.stop();
        server_config::instance().script_param_ = saved_script_;
    }

    // Every main script gets kPrelude in front of it, so the modules are bound to locals and
    // vorn_call_function exists. Passing app_ is what makes vorn_init receive the application.
    int init(const std::string& main) {
        vorn::test::write_text_file(dir_.file("main.lua"), std::string(kPrelude) + main);
        return host_.init(&app_);
    }
    // The result starts as "(untouched)", so a script answer that sets nothing stays visible in
    // the returned text.
    std::string eval(const std::string& code) {
        std::string result = "(untouched)";
        EXPECT_TRUE(host_.call_function(code.data(), code.size(), result)) << code;
        return result;
    }
    // The Lua stack height. The tests expect 0 after every entry point, so any value left over by
    // a host call shows up here.
    int top() const { return lua_gettop(host_.lua_state()); }

    // A game message from a client, as a channel hands it over.
    static vorn::message_packet client_packet(const std::string& content) {
        // Builds a real inner game message from client "role-1" to cell 3. It then reads off the
        // message type and routing header, so the read position stands at the content, as a
        // channel hands the packet over.
        vorn::network::io_buffer buffer(0);
        vorn::inner_message::write_game_message(buffer, vorn::CLIENT_TYPE, "role-1", vorn::CELLAPP_TYPE, "3",
                                                content);
        vorn::message_packet packet(buffer.length(), buffer.data());
        vorn::inner_message::read_message_type(packet);
        vorn::inner_message::read_routing_header(packet);
        return packet;
    }

    registry_test::process_settings settings_;
    lua_test::test_app app_;
    lua_test::registered_links links_;
    vorn::test::temp_dir dir_{"lua_modules"};
    vorn::script_param saved_script_;
    // Declared last, so it is destroyed first, before the application, links and directory
    // declared above it.
    vorn::world_lua_handler host_;
};

// Every module named in the list must come back from require as a table. The vorn_config global
// must be the very same table that require returns, which rawequal checks without metamethods.
TEST_F(HostModules, EveryModuleIsThereForTheScripts) {
    ASSERT_EQ(init("function vorn_init() return 0 end"), 0);
    for (const char* module : {"backstage_client", "vornlog", "vorn_config", "serverapp", "channel", "message_packet",
                               "out_packet", "vorn_message_sender"}) {
        EXPECT_EQ(eval(std::string("return type(require('") + module + "'))"), "table") << module;
    }
    EXPECT_EQ(eval("return tostring(rawequal(vorn_config, require('vorn_config')))"), "true");
    EXPECT_EQ(top(), 0);
}

TEST_F(HostModules, TheApplicationSendsFromInitToShutdown) {
    // The router peer records every frame this process sends, in order; the expected frames below
    // are compared against that record.
    linked_peer router = links_.router(7, 1);
    vorn_test::log_capture logs;
    ASSERT_EQ(init(R"(
        function vorn_init(app)
            the_app = app
            vornlog.normal('cell ', vorn_config.get_component_id(), ' of ', vorn_config.get_component_module_str())
            app:post_message('started')
            return 0
        end
        function vorn_update(diff) the_app:notify_cell(1, COMPONENT_MODULE.MODULE_CELL_CHAT, 'tick ' .. diff) end
        function vorn_shutdown() the_app:post_message('bye') end)"),
              0);
    // One tick of 100 ms runs vorn_update, and the following stop runs vorn_shutdown. Together
    // with vorn_init they produce three sends, in that order.
    host_.update(100);
    host_.stop();
    // The three expected frames share this prefix, so it is built once and put in front of each
    // tail.
    const std::string head = bytes("\x02\x06\x00\x01" "3");
    EXPECT_EQ(router.received(), (strings{head + bytes("\x03\x00\x00" "\x00\x07" "started"),
                                          head + bytes("\x06\x00\x00" "\x04" "\x00\x08" "tick 100"),
                                          head + bytes("\x03\x00\x00" "\x00\x03" "bye")}));
    // vornlog.normal joins all of its arguments into one line. Its numbers come from SetUp:
    // component id 3 and module game.
    EXPECT_EQ(logs.count_leveled("normal|cell 3 of game"), 1u);
}

TEST_F(HostModules, APacketIsAnsweredOnItsChannel) {
    // Linked as a router, so both the bind result and the echoed packet arrive on this peer.
    linked_peer router = links_.link(vorn::ROUTERAPP_TYPE, 7, 1);
    ASSERT_EQ(init(R"(
        function vorn_init(app) the_app = app return 0 end
        function vorn_update_channel(packet)
            local ticket = vorn_message_sender.get_login_bind_ticket()
            if ticket then
                vorn_message_sender.send_bind_result(ticket, packet:getFromComponentID(), 0)
            else
                g_current_channel:send_packet(packet)
            end
            -- Handing the host's packet off leaves it with the host.
            the_app:send_maintask(packet)
        end
        function vorn_update()
            vorn_message_sender.send_bind_result('tk', 'role', 1)
            outside = tostring(vorn_message_sender.get_login_bind_ticket())
        end)"),
              0);
    vorn::message_packet with_ticket = client_packet("login");
    // With ticket "tk-1" the script finds a login bind ticket and sends a bind result for the
    // packet's sender. Without a ticket it sends the packet back on g_current_channel instead.
    EXPECT_TRUE(host_.update_channel(router.ch.get(), &with_ticket, "tk-1"));
    vorn::message_packet plain = client_packet("move");
    const std::string plain_bytes(reinterpret_cast<const char*>(plain.data()), plain.length());
    EXPECT_TRUE(host_.update_channel(router.ch.get(), &plain, ""));
    // The script never read the content, and handing the packet to send_maintask left it with the
    // caller, so its content still reads as "move".
    EXPECT_EQ(vorn::inner_message::read_string(plain), "move");
    // Outside a packet's call there is neither a channel nor a ticket.
    host_.update(100);
    // Only two frames reach the router: the bind result for tk-1 and the echoed plain packet. The
    // send_bind_result in vorn_update adds none.
    EXPECT_EQ(eval("return outside"), "nil");
    EXPECT_EQ(router.received(),
              (strings{bytes("\x01\x06\x00\x00\x01" "3" "\x00\x6a" "\x00\x04" "tk-1" "\x00\x06" "role-1" "\x00\x00"),
                       plain_bytes}));
    EXPECT_EQ(top(), 0);
}

// Each misuse raises inside the script, so the call returns false before its 'handled' line is
// posted. vorn_update then touches the channel kept from an earlier call and fails too. A hundred
// rounds show that nothing builds up on the stack.
TEST_F(HostModules, MisuseEndsOnlyTheCallItHappenedIn) {
    linked_peer router = links_.router(7, 1);
    ASSERT_EQ(init(R"(
        function vorn_init(app) the_app = app return 0 end
        function vorn_update_channel(packet)
            kept_channel = g_current_channel
            local command = packet:readString()
            if command == 'no packet' then g_current_channel:send_packet() end
            if command == 'short' then the_app:send_message(message_packet.new()) end
            if command == 'oversize' then the_app:post_message(string.rep('x', 70000)) end
            the_app:post_message('handled ' .. command)
        end
        function vorn_update() kept_channel:get_id() end)"),
              0);
    // Capturing starts after init, so only the lines from the loop and the final call are counted.
    vorn_test::log_capture logs;
    for (int round = 0; round < 100; ++round) {
        for (const char* command : {"no packet", "short", "oversize"}) {
            vorn::message_packet packet = client_packet(command);
            EXPECT_FALSE(host_.update_channel(router.ch.get(), &packet, ""));
        }
        host_.update(100);
        ASSERT_EQ(top(), 0);
    }
    vorn::message_packet fine = client_packet("fine");
    EXPECT_TRUE(host_.update_channel(router.ch.get(), &fine, ""));
    // The only frame is the one from the last call; each misuse raised before reaching its
    // post_message('handled ...').
    EXPECT_EQ(router.received(), strings{bytes("\x02\x06\x00\x01" "3" "\x03\x00\x00" "\x00\x0c" "handled fine")});

    const std::string failed = "world_lua_handler::update_channel -- lua_pcall ERROR! return:2 msg: ";
    // 300 is the three misuse commands times the 100 rounds, each logged once by update_channel.
    EXPECT_EQ(logs.count(failed), 300u);
    EXPECT_EQ(logs.count("bad argument #1 to 'send_packet' (message_packet expected, got no value)"), 100u);
    EXPECT_EQ(logs.count("!!! luabind serverapp error: byte_buffer:read<T> beyond readable bytes, packet rejected"),
              100u);
    EXPECT_EQ(logs.count("bad argument #1 to 'post_message' (string of 70000 bytes over the limit of"), 100u);
    // The channel kept past its call is no longer valid.
    EXPECT_EQ(logs.count("world_lua_handler::update -- lua_pcall ERROR! return:2 msg: "), 100u);
    EXPECT_EQ(logs.count("calling 'get_id' on bad self (invalid user data)"), 100u);
}

}  // namespace
