// Cost of the script calls the cell makes every tick and for every packet, through the host,
// against the floor: a bare protected call of an empty Lua function. Each benchmark runs the
// floor and its own call in alternating batches on the same state, and reports both per-call
// times and the call's rate as a share of the floor's rate (of_floor_rate); the Time column is
// one round of both batches.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <string>

#include "server/channel/channel.h"
#include "server/config/server_config.h"
#include "server/lua/world_lua_handler.h"
#include "server/packet/message_packet.h"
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
    lua_State* state() const { return host_.lua_state(); }

private:
    vorn::test::temp_dir dir_{"lua_bench"};
    vorn::world_lua_handler host_;
    bool ok_ = false;
};

// The floor: an empty Lua function called in protected mode with one argument.
void empty_pcall(lua_State* L) {
    lua_getglobal(L, "empty");
    lua_pushinteger(L, 100);
    lua_pcall(L, 1, 0, 0);
}

// Runs the floor and `call` in alternating batches; reports floor_ns and call_ns per call and
// of_floor_rate = floor_ns / call_ns. `call` returns false when the script call failed, which
// ends the benchmark with an error (a failing call would measure the error path).
template <typename Call>
void against_floor(benchmark::State& state, lua_State* L, Call call) {
    constexpr int kBatch = 1000;
    using clock = std::chrono::steady_clock;
    clock::duration floor_time{};
    clock::duration call_time{};
    bool ok = true;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < kBatch; ++i) empty_pcall(L);
        const auto t1 = clock::now();
        for (int i = 0; i < kBatch; ++i) ok &= call();
        const auto t2 = clock::now();
        floor_time += t1 - t0;
        call_time += t2 - t1;
    }
    if (!ok) return state.SkipWithError("the script call failed");
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    const double floor_ns = std::chrono::duration<double, std::nano>(floor_time).count() / calls;
    const double call_ns = std::chrono::duration<double, std::nano>(call_time).count() / calls;
    state.counters["floor_ns"] = floor_ns;
    state.counters["call_ns"] = call_ns;
    state.counters["of_floor_rate"] = floor_ns / call_ns;
}

void BM_EmptyPcall(benchmark::State& state) {
    bench_host b;
    if (!b.ok()) return state.SkipWithError("host did not start");
    lua_State* L = b.state();
    against_floor(state, L, [L] {
        empty_pcall(L);
        return true;
    });
}
BENCHMARK(BM_EmptyPcall);

void BM_Update(benchmark::State& state) {
    bench_host b;
    if (!b.ok()) return state.SkipWithError("host did not start");
    against_floor(state, b.state(), [&b] {
        b.host().update(100);
        return true;
    });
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
    against_floor(state, b.state(), [&] {
        packet.rpos(0);
        return b.host().update_channel(&chan, &packet, ticket);
    });
}
BENCHMARK(BM_UpdateChannel);

// The same call with a script that returns at once: what the host adds to the floor.
void BM_UpdateChannelEmptyScript(benchmark::State& state) {
    bench_host b;
    if (!b.ok()) return state.SkipWithError("host did not start");
    lua_State* L = b.state();
    lua_pushboolean(L, 1);
    lua_setglobal(L, "empty_body");
    vorn::channel chan;
    vorn::message_packet packet;
    const std::string ticket;
    against_floor(state, L, [&] { return b.host().update_channel(&chan, &packet, ticket); });
}
BENCHMARK(BM_UpdateChannelEmptyScript);

void BM_CallFunction(benchmark::State& state) {
    bench_host b;
    if (!b.ok()) return state.SkipWithError("host did not start");
    std::string result;
    against_floor(state, b.state(), [&] { return b.host().call_function("status", 6, result); });
}
BENCHMARK(BM_CallFunction);

}  // namespace
