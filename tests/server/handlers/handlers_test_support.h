// Helpers of the handler tests: a fixture whose dispatch is installed over services of its own
// (registry, directory, console tasks on a clock the test moves, a script host on scripts the
// test writes), peers linked over real loopback connections (registry_test_support.h), and
// readers of what the peers receive.
//
// Messages reach the handlers on the tick's path: queued on the peer's channel as its link's
// work thread does, then drained by channel::update, which calls the installed dispatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "network/io_buffer.h"
#include "server/channel/channel.h"
#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/handlers/handler_context.h"
#include "server/handlers/message_dispatch.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_console_message.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_message.h"
#include "server/inner/inner_task_message.h"
#include "server/lua/world_lua_handler.h"
#include "server/packet/message_packet.h"
#include "server/registry/components.h"
#include "server/registry/registry_test_support.h"
#include "shared/console_task_complete_checker.h"
#include "support/process_runner.h"

namespace handlers_test {

using namespace vorn;
using registry_test::linked_peer;
using strings = std::vector<std::string>;

// The payload of a buffer as a string.
inline std::string text_of(const network::io_buffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
}

// A received payload as a packet read from its first byte.
inline message_packet packet_of(const std::string& payload) {
    return message_packet(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
}

// A game message as "<source type> <source id> <destination type> <destination id> <content>".
inline std::string game_text(const std::string& payload) {
    message_packet p = packet_of(payload);
    if (inner_message::read_message_type(p) != NETWORK_MESSAGE_TYPE_GAME) return "not a game message";
    inner_message::read_routing_header(p);
    std::ostringstream out;
    out << int(p.from_component_type_) << ' ' << p.from_component_id_ << ' ' << int(p.to_component_type_) << ' '
        << p.to_component_id_ << ' ' << inner_message::read_string(p);
    return out.str();
}

// The master's answer to a console.
inline std::string answer_text(const std::string& payload) {
    message_packet p = packet_of(payload);
    if (inner_message::read_message_type(p) != NETWORK_MESSAGE_TYPE_CONSOLE || p.read<std::uint8_t>() != MASTERAPP_TYPE)
        return "not an answer";
    return inner_message::read_console_answer(p).answer;
}

// The master's command to a cell as "<server> <module> <command> <text>"; the task id apart.
inline std::string command_text(const std::string& payload, std::uint64_t* task_id = nullptr) {
    message_packet p = packet_of(payload);
    if (inner_message::read_message_type(p) != NETWORK_MESSAGE_TYPE_CONSOLE ||
        inner_message::read_console_source_type(p) != MASTERAPP_TYPE)
        return "not a command";
    const inner_message::console_command_head head = inner_message::read_console_command_head(p);
    const inner_message::console_command_body body = inner_message::read_console_command_body(p);
    if (task_id) *task_id = body.task_id;
    std::ostringstream out;
    out << head.target_server_id << ' ' << int(head.target_module) << ' ' << head.command << ' ' << body.text;
    return out.str();
}

// A cell's answer to the master as "<command> <task id>[ <result>]".
inline std::string reply_text(const std::string& payload) {
    message_packet p = packet_of(payload);
    if (inner_message::read_message_type(p) != NETWORK_MESSAGE_TYPE_CONSOLE ||
        inner_message::read_console_source_type(p) != CELLAPP_TYPE)
        return "not a reply";
    const inner_message::console_reply_head head = inner_message::read_console_reply_head(p);
    std::ostringstream out;
    out << head.command << ' ' << head.task_id;
    if (head.command == CMD_CONSOLE_RETURN) out << ' ' << inner_message::read_string(p);
    return out.str();
}

// Console message payloads as the peers send them.
inline std::string console_frame(std::uint8_t type, std::uint32_t server_id, std::uint8_t module,
                                 const std::string& content) {
    network::io_buffer out(0);
    inner_message::write_console_frame(out, type, server_id, module, std::string(32, 'a'), content);
    return text_of(out);
}
inline std::string cell_success(std::uint64_t task_id) {
    network::io_buffer out(0);
    inner_message::write_console_success(out, task_id);
    return text_of(out);
}
inline std::string cell_result(std::uint64_t task_id, const std::string& result) {
    network::io_buffer out(0);
    inner_message::write_console_result(out, task_id, result);
    return text_of(out);
}
inline std::string cell_failed(std::uint64_t task_id) {
    network::io_buffer out(0);
    inner_message::write_console_failed(out, task_id);
    return text_of(out);
}
inline std::string master_command(std::uint32_t server_id, std::uint8_t module, std::uint64_t task_id,
                                  const std::string& text) {
    network::io_buffer out(0);
    inner_message::write_console_command(out, server_id, module, task_id, text);
    return text_of(out);
}
inline std::string game(std::uint8_t source_type, const std::string& source_id, std::uint8_t dest_type,
                        const std::string& dest_id, const std::string& content) {
    network::io_buffer out(0);
    inner_message::write_game_message(out, source_type, source_id, dest_type, dest_id, content);
    return text_of(out);
}

// The scripts of the cell tests: vorn_update_channel records what it was handed in `seen`
// ("<type>|<source type>|<source module>|<source id>|<destination type>|<destination id>|
// <key of g_current_channel>|<ticket>|<the string at the read position>"); vorn_call_function
// records the command in `calls` and answers by its text.
constexpr const char* kRecordingScripts = R"(
function vorn_init() return 0 end
seen = {}
function vorn_update_channel(packet)
    seen[#seen + 1] = table.concat({packet:getPacketType(), packet:getFromComponentType(),
        packet:getFromComponentModule(), packet:getFromComponentID(), packet:getToComponentType(),
        packet:getToComponentID(), g_current_channel:get_channel_key(), tostring(g_login_bind_ticket),
        packet:readString()}, '|')
end
calls = {}
function vorn_call_function(command)
    calls[#calls + 1] = command
    if command == 'fail' then error('refused', 0) end
    if command == 'quiet' then return nil end
    if command == 'zero' then return 0 end
    if command:sub(1, 4) == 'big:' then return string.rep('r', tonumber(command:sub(5))) end
    return 'did ' .. command
end
)";

// A `seen` record of a packet that came on `from`'s channel: "@" stands for the channel's key.
inline std::string on(const linked_peer& from, std::string record) {
    const std::size_t at = record.find('@');
    if (at != std::string::npos) record.replace(at, 1, from.ch->get_channel_key());
    return record;
}

// The fixture: this process's identity and settings, services of its own with the dispatch
// installed over them, and the peers of the test.
class HandlerTest : public ::testing::Test {
protected:
    using clock = util::console_task_complete_checker::clock;

    HandlerTest()
        : config_(server_config::instance()),
          saved_script_(config_.script_param_),
          saved_pending_(config_.general_param_.pending_register_enable_.load()),
          tasks_([this] { return now_; }),
          ctx_{registry_, directory_, tasks_, scripts_} {
        message_dispatch::install(ctx_);
    }
    ~HandlerTest() override {
        message_dispatch::uninstall();
        scripts_.stop();
        config_.script_param_ = saved_script_;
        config_.general_param_.pending_register_enable_ = saved_pending_;
    }

    // This process's kind, id, group id and module.
    void be(COMPONENT_TYPE type, std::uint32_t id, std::uint32_t group, COMPONENT_MODULE module = MODULE_NULL) {
        settings_.process(type, id, group, module);
    }
    void pending_registration(bool on) { config_.general_param_.pending_register_enable_ = on ? 1 : 0; }

    // A peer linked over a real connection; registered in the registry unless told otherwise.
    linked_peer& peer(COMPONENT_TYPE type, std::uint32_t id, std::uint32_t server_id,
                      COMPONENT_MODULE module = MODULE_NULL, bool registered = true) {
        peers_.push_back(links_.link(type, id, server_id, module));
        if (registered) {
            EXPECT_FALSE(registry_.add_component(peers_.back().comp));
        }
        return peers_.back();
    }
    // The link to the master that the registry knows as its master link.
    linked_peer& master_link() {
        peers_.push_back(links_.link(MASTERAPP_TYPE, 0, 0));
        settings_.master("127.0.0.1", peers_.back().socket->port());
        registry_.init_master_info();
        return peers_.back();
    }

    // The payload arrives on the peer's link: queued on its channel, then drained.
    void deliver(linked_peer& from, const std::string& payload) {
        from.ch->queue_packet(
            new message_packet(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data())));
        from.ch->update(0);
    }

    // Starts the script host on kRecordingScripts.
    void start_scripts() {
        vorn::test::write_text_file(dir_.file("main.lua"), kRecordingScripts);
        config_.script_param_.path = dir_.path() + "/";
        config_.script_param_.mainfile = "main.lua";
        ASSERT_EQ(scripts_.init(nullptr), 0);
    }
    // The strings of a global list of the scripts.
    strings script_list(const char* name) {
        lua_State* L = scripts_.lua_state();
        strings out;
        lua_getglobal(L, name);
        const lua_Integer n = luaL_len(L, -1);
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_geti(L, -1, i);
            out.emplace_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return out;
    }
    // Takes the script list's entries recorded so far.
    strings take_script_list(const char* name) {
        strings out = script_list(name);
        lua_State* L = scripts_.lua_state();
        lua_newtable(L);
        lua_setglobal(L, name);
        return out;
    }

    server_config& config_;
    const script_param saved_script_;
    const std::uint32_t saved_pending_;
    registry_test::process_settings settings_;
    registry_test::peer_links links_;
    components registry_;
    proxy_mgr directory_;
    clock::time_point now_ = clock::now();
    util::console_task_complete_checker tasks_;
    world_lua_handler scripts_;
    handler_context ctx_;
    vorn::test::temp_dir dir_{"handlers"};
    std::deque<linked_peer> peers_;
};

}  // namespace handlers_test
