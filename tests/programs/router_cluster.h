// The cluster of the router's process tests. One test thread drives it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "programs/program_fixture.h"
#include "support/player_client.h"
#include "support/redis_server.h"

namespace vorn::test {

// Lua a cell's test script can begin with: `message_packet`, and `to_player(app, me, role, text)`,
// which sends `text` from cell `me` to the player of `role` as a game message.
constexpr const char* kLuaToPlayer = R"lua(local message_packet = require("message_packet")
local function to_player(app, me, role, text)
    local p = message_packet.new()
    p:writeUInt8(NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME)
    p:writeUInt8(COMPONENT_TYPE.CELLAPP_TYPE)
    p:writeString(me)
    p:writeUInt8(COMPONENT_TYPE.CLIENT_TYPE)
    p:writeString(role)
    p:writeString(text)
    app:send_message(p)
    p:delete()
end
)lua";

// A cell's test script that answers every game message carrying a "Seq" with "<own id>:<content>"
// to its player; other messages (the router's logout notice) get nothing.
const std::string kSeqEchoScript = std::string(kLuaToPlayer) + R"lua(local app_
local me = vorn_config.get_component_id()
function vorn_init(app) app_ = app return 0 end
function vorn_update(diff) end
function vorn_update_channel(packet)
    if packet:getPacketType() ~= NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME then return end
    local role = packet:getFromComponentID()
    local content = packet:readString()
    if not content:find('"Seq"', 1, true) then return end
    to_player(app_, me, role, me .. ":" .. content)
end
function vorn_call_function(command) return "" end
function vorn_shutdown() end
)lua";

// A command kSeqEchoScript answers, numbered `seq`.
inline std::string seq_command(int seq) { return R"({"Cmd":"Role.echo","Seq":)" + std::to_string(seq) + "}"; }

// serverapp.general elements that turn the players' token bucket off: for the tests and benches
// whose players send more than its rate (10 frames a second).
constexpr const char* kNoFrameBucket =
    "    <client_frame_burst>0</client_frame_burst>\n    <client_frame_rate>0</client_frame_rate>\n";

// Redis, a master, a player cell (when asked), further cells and routers of group 1 (a further
// cell may be of another group), each a real program on its own loopback port, every one naming
// the master. Started in that order. The player cell runs test scripts that print the content of
// every game message it gets as "game:<content>" on its standard output, unless it is given
// scripts of its own. The routers find the battle rules of seed_router_data in Redis.
class router_cluster {
public:
    // A further cell: its module name, id and main script, and its group (the cross group of a
    // cross-server cell).
    struct cell_option {
        std::string module;
        unsigned id = 0;
        std::string script;
        unsigned group = 1;
    };
    struct options {
        std::size_t routers = 1;
        bool player_cell = true;
        // The player cell's main script; "" for the printing one.
        std::string player_cell_script;
        std::vector<cell_option> cells;
        // The cross group of server 1, put in Redis ("cross_server-List") before the master starts;
        // 0 for none.
        unsigned cross_group = 0;
        // Routers listen over TLS with a certificate made for the test (its paths put in Redis).
        bool tls = false;
        unsigned session_timeout = 0;
        // Seconds between two checks of the master link by the cells and the routers; 0 for the
        // programs' default.
        unsigned keepalive_timeout = 0;
        // Further elements of serverapp.general of the cells and the routers, and of the master.
        std::string general_xml;
        std::string master_general_xml;
    };

    explicit router_cluster(const options& o);
    router_cluster() : router_cluster(options()) {}

    vorn_test::redis_server redis;
    program_process& master() { return *master_; }
    program_process& cell() { return *cell_; }
    // The further cells, in the order of the options.
    program_process& other_cell(std::size_t i) { return *cells_.at(i); }
    program_process& router(std::size_t i = 0) { return *routers_.at(i); }

    // Polls `done` until it holds or `limit` passes, collecting the output of every program
    // meanwhile.
    bool wait_for(const std::function<bool()>& done, milliseconds limit = kExpectedWithin);

private:
    temp_dir files_;
    std::unique_ptr<program_process> master_;
    std::unique_ptr<program_process> cell_;
    std::vector<std::unique_ptr<program_process>> cells_;
    std::vector<std::unique_ptr<program_process>> routers_;
};

// A way for a player to reach a router: plain or TLS, with or without the WebSocket upgrade.
struct transport_case {
    const char* name;
    vorn_test::player_client::transport over;
    bool websocket;
};
extern const transport_case kTcp;
extern const transport_case kWebSocket;
extern const transport_case kTls;
extern const transport_case kTlsWebSocket;

void PrintTo(const transport_case& t, std::ostream* os);
std::string transport_label(const ::testing::TestParamInfo<transport_case>& info);
// Client options for the transport.
vorn_test::player_client::options options_of(const transport_case& t);

// What a player gets when the router passes on cell `cell`'s game message to `destination`.
std::string from_cell(unsigned cell, const std::string& destination, const std::string& content);

// A client of router `i` logged in as `role_id`. The router learns the player cell from the
// master a moment after it starts: until then a login gets {"Code":100}, and is tried again for
// up to 30 s. Fails the test and returns null when no login succeeds.
std::unique_ptr<vorn_test::player_client> logged_in(router_cluster& cluster, std::size_t i, const std::string& role_id,
                                                    const vorn_test::player_client::options& o = {});

}  // namespace vorn::test
