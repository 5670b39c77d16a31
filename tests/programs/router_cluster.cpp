/*
 * Starts the process cluster in a fixed order: optional cross-server records in Redis, the master,
 * the player cell and further cells, then TLS certificate records, then the routers. Every cell
 * and router config takes the master's port, so the master must be running before any of them is
 * built. wait_for polls a condition while draining every program's output. logged_in retries a
 * login until the router has learned of the player cell. The transport cases and helpers supply
 * gtest parameters and client options.
 */
#include "programs/router_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "network/io_buffer.h"
#include "server/inner/inner_game_message.h"
#include "shared/define.h"
#include "shared/redis_keys.h"
#include "support/test_certificate.h"

namespace vorn::test {

namespace {

// The player cell's scripts: each game message's content is printed as "game:<content>".
constexpr const char* kPlayerCellScript = R"(io.stdout:setvbuf('line')
function vorn_init(app) return 0 end
function vorn_update(diff) end
function vorn_update_channel(packet)
    if packet:getPacketType() == NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME then
        print("game:" .. packet:readString())
    end
end
function vorn_call_function(command) return "" end
function vorn_shutdown() end
)";

}  // namespace

router_cluster::router_cluster(const options& o) : files_("vorn_cluster") {
    // These records must be in Redis before the master starts; for example, cross_group 2 stores
    // {"ServerID":1,"CrossID":2} under the CROSS_SERVER prefix plus "s1".
    if (o.cross_group != 0) {
        redis.command({"SADD", redis_key::CROSS_SERVER_LIST, "s1"});
        redis.command({"SET", std::string(redis_key::CROSS_SERVER) + "s1",
                       R"({"ServerID":1,"CrossID":)" + std::to_string(o.cross_group) + "}"});
    }
    config_spec master_spec{component_name_of("master"), "null", 1, 0};
    master_spec.general_xml = o.master_general_xml;
    master_ = std::make_unique<program_process>("master", master_spec);
    master_->start(redis);
    // A cell of group `group` whose script path holds `script` as its main script.
    const auto start_cell = [&](const std::string& module, unsigned id, const std::string& script, unsigned group) {
        config_spec spec{component_name_of("cell"), module, group, id};
        spec.master_port = master_->port();
        spec.keepalive_timeout = o.keepalive_timeout;
        spec.general_xml = o.general_xml;
        // Each cell gets its own directory lua_<id>/, so id 3 runs lua_3/main.lua; two cells with
        // the same id would share a directory, and the later write would replace the main.lua the
        // earlier cell uses.
        spec.script_path = files_.file("lua_" + std::to_string(id) + "/");
        std::filesystem::create_directories(spec.script_path);
        write_text_file(spec.script_path + "main.lua", script);
        auto cell = std::make_unique<program_process>("cell", spec);
        cell->start(redis);
        return cell;
    };
    if (o.player_cell)
        cell_ = start_cell("player", 3, o.player_cell_script.empty() ? kPlayerCellScript : o.player_cell_script, 1);
    for (const cell_option& c : o.cells) cells_.push_back(start_cell(c.module, c.id, c.script, c.group));
    // The certificate paths are written before any router starts, because a TLS router without
    // both records ends its start.
    if (o.tls) {
        const vorn_test::test_certificate certificate = vorn_test::make_test_certificate(files_.path());
        redis.command({"SET", redis_key::SSL_CRT_FILE, "{\"Path\":\"" + certificate.crt + "\"}"});
        redis.command({"SET", redis_key::SSL_CRT_KEY_FILE, "{\"Path\":\"" + certificate.key + "\"}"});
    }
    for (std::size_t i = 0; i < o.routers; ++i) {
        // Router ids run 7, 8, ..., so router(0) is id 7, which the kick test expects in the
        // master's log.
        config_spec spec{component_name_of("router"), "null", 1, static_cast<unsigned>(7 + i)};
        spec.master_port = master_->port();
        spec.keepalive_timeout = o.keepalive_timeout;
        spec.session_timeout = o.session_timeout;
        spec.ssl = o.tls;
        spec.general_xml = o.general_xml;
        routers_.push_back(std::make_unique<program_process>("router", spec));
        routers_.back()->start(redis);
    }
}

bool router_cluster::wait_for(const std::function<bool()>& done, milliseconds limit) {
    std::vector<program_process*> all = {master_.get()};
    if (cell_) all.push_back(cell_.get());
    for (const auto& c : cells_) all.push_back(c.get());
    for (const auto& r : routers_) all.push_back(r.get());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // done is checked before the deadline, so even a zero limit gets one check. Each round gives
    // every program 5 ms under a predicate that never holds, which only collects output: with
    // master, player cell and one router, done is rechecked about every 15 ms.
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        for (program_process* p : all) p->runner.wait_for([] { return false; }, milliseconds(5));
    }
}

std::string from_cell(unsigned cell, const std::string& destination, const std::string& content) {
    network::io_buffer out(64);
    // The sender id is as many zero bytes as `cell` has decimal digits; for example, cell 12 gives
    // two zero bytes.
    inner_message::write_game_message(out, ROUTERAPP_TYPE, std::string(std::to_string(cell).size(), '\0'), CLIENT_TYPE,
                                      destination, content);
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

std::unique_ptr<vorn_test::player_client> logged_in(router_cluster& cluster, std::size_t i, const std::string& role_id,
                                                    const vorn_test::player_client::options& o) {
    using namespace std::chrono_literals;
    using vorn_test::player_client;
    // Only {"Code":100} is retried, every 200 ms and on a fresh connection; any other code, or no
    // answer, fails at once. The deadline is checked after an attempt, so the last attempt can
    // start just before 30 s and then wait up to 10 s more for its answer.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto client = std::make_unique<player_client>(cluster.router(i).port(), o);
        client->send_payload(player_client::login(role_id));
        const std::string answer = client->read_payload(10s);
        if (player_client::is_login_ok(answer)) return client;
        const std::string code = player_client::error_code_text(answer);
        if (code != "{\"Code\":100}" || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << role_id << " on router " << i << ": " << (code.empty() ? "no answer" : code);
            return nullptr;
        }
        std::this_thread::sleep_for(200ms);
    }
}

const transport_case kTcp{"tcp", vorn_test::player_client::transport::plain, false};
const transport_case kWebSocket{"websocket", vorn_test::player_client::transport::plain, true};
const transport_case kTls{"tls", vorn_test::player_client::transport::tls, false};
const transport_case kTlsWebSocket{"tls_websocket", vorn_test::player_client::transport::tls, true};

void PrintTo(const transport_case& t, std::ostream* os) { *os << t.name; }
std::string transport_label(const ::testing::TestParamInfo<transport_case>& info) { return info.param.name; }

// Only the transport and the WebSocket flag are set; every other client option keeps its default.
vorn_test::player_client::options options_of(const transport_case& t) {
    vorn_test::player_client::options o;
    o.over = t.over;
    o.websocket = t.websocket;
    return o;
}

}  // namespace vorn::test
