// Cost of the script calls the cell makes every tick and for every packet, through the host,
// beside a bare protected call of an empty Lua function as the floor.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <string>

#include "server/channel/channel.h"
#include "server/packet/message_packet.h"
#include "server/config/server_config.h"
#include "server/lua/world_lua_handler.h"
#include "support/process_runner.h"

namespace {

constexpr const char* kScripts = R"(
function vorn_init() return 0 end
function vorn_update(diff) end
function vorn_update_channel(packet)
    if empty_body then return end
    local kind = packet:getPacketType()
    local content = packet:readString()
end
function vorn_call_function(command) return command end
function empty(arg) end
)";

// A host on the scripts above, in a private directory.
class bench_host {
public:
    bench_host() {
        vorn::test::write_text_file(dir_.file("main.lua"), kScripts);
        auto& config = vorn::server_config::instance();
        config.script_param_.path = dir_.path() + "/";
        config.script_param_.mainfile = "main.lua";
        ok_ = host_.init(nullptr) == 0;
    }
    ~bench_host() { host_.stop(); }

    bool ok() const { return ok_; }
    vorn::world_lua_handler& host() { return host_; }

private:
    vorn::test::temp_dir dir_{"lua_bench"};
    vorn::world_lua_handler host_;
    bool ok_ = false;
};

void BM_EmptyPcall(benchmark::State& state) {
    bench_host b;
    if (!b.ok()) return state.SkipWithError("host did not start");
    lua_State* L = b.host().lua_state();
    for (auto _ : state) {
        lua_getglobal(L, "empty");
        lua_pushinteger(L, 100);
        lua_pcall(L, 1, 0, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyPcall);

void BM_Update(benchmark::State& state) {
    bench_host b;
    if (!b.ok()) return state.SkipWithError("host did not start");
    for (auto _ : state) b.host().update(100);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Update);

// A small game message: the script reads its type and its 16-byte content.
void BM_UpdateChannel(benchmark::State& state) {
    bench_host b;
    if (!b.ok()) return state.SkipWithError("host did not start");
    vorn::channel chan;
    vorn::message_packet packet;
    packet.type_ = vorn::NETWORK_MESSAGE_TYPE_GAME;
    packet.write("{\"Cmd\":\"ping\"}  ", 16);
    const std::string ticket;
    for (auto _ : state) {
        packet.rpos(0);
        benchmark::DoNotOptimize(b.host().update_channel(&chan, &packet, ticket));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateChannel);

// The same call with a script that returns at once: what the host adds to the floor.
void BM_UpdateChannelEmptyScript(benchmark::State& state) {
    bench_host b;
    if (!b.ok()) return state.SkipWithError("host did not start");
    lua_State* L = b.host().lua_state();
    lua_pushboolean(L, 1);
    lua_setglobal(L, "empty_body");
    vorn::channel chan;
    vorn::message_packet packet;
    const std::string ticket;
    for (auto _ : state) benchmark::DoNotOptimize(b.host().update_channel(&chan, &packet, ticket));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateChannelEmptyScript);

void BM_CallFunction(benchmark::State& state) {
    bench_host b;
    if (!b.ok()) return state.SkipWithError("host did not start");
    std::string result;
    for (auto _ : state) benchmark::DoNotOptimize(b.host().call_function("status", 6, result));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallFunction);

}  // namespace
