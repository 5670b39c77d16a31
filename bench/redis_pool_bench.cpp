// Redis commands per second through the connector pool, against a real redis-server that
// this program starts on a free loopback port. After the benchmarks, redis-benchmark (from
// redis-tools) is run against the same server with 1 and 8 clients for comparison.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "redis/redis_connector_pool.h"
#include "support/redis_server.h"

namespace {

vorn_test::redis_server* g_server = nullptr;
redis_connector_pool* g_pool = nullptr;

// One connector held for the whole run: the cost of a command alone.
void BM_connector_get(benchmark::State& state) {
    redis_connector rc;
    if (rc.connect(g_server->host(), g_server->port(), 1) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    rc.set("bench:key", "value", 3600);
    std::string value;
    for (auto _ : state) {
        if (rc.get("bench:key", value) != 1) state.SkipWithError("get failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_connector_get)->UseRealTime();

// Borrow, GET, give back: what a router thread pays per Redis use (lending PINGs first).
void BM_pool_grab_get(benchmark::State& state) {
    std::string value;
    for (auto _ : state) {
        redis_connector_ptr rc = g_pool->grab();
        if (!rc || rc->get("bench:key", value) != 1) state.SkipWithError("grab/get failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pool_grab_get)->Threads(1)->Threads(8)->UseRealTime();

// Borrow and give back only: the pool's own cost (lock, PING, return path).
void BM_pool_grab_release(benchmark::State& state) {
    for (auto _ : state) {
        redis_connector_ptr rc = g_pool->grab();
        if (!rc) state.SkipWithError("grab failed");
        benchmark::DoNotOptimize(rc.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pool_grab_release)->Threads(1)->Threads(8)->UseRealTime();

void run_redis_benchmark(uint16_t port, int clients) {
    const std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) +
                            " -c " + std::to_string(clients) + " -n 100000 -q -t ping,get,set";
    std::printf("\n$ %s\n", cmd.c_str());
    std::fflush(stdout);
    // Keep the summary lines only, not the progress lines.
    const std::string shown = cmd + " 2>&1 | tr '\\r' '\\n' | grep 'requests per second'";
    if (std::system(shown.c_str()) != 0) std::printf("(redis-benchmark failed or is missing)\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vorn_test::redis_server server;
    redis_connector_pool pool;
    // The router's sizes.
    if (!pool.init(server.host(), server.port(), 1, 60, 1, 0, 16, 2, 32, 0)) {
        std::fprintf(stderr, "pool init failed\n");
        return 1;
    }
    g_server = &server;
    g_pool = &pool;
    benchmark::AddCustomContext("redis_port", std::to_string(server.port()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    run_redis_benchmark(server.port(), 1);
    run_redis_benchmark(server.port(), 8);
    pool.uninit();
    return 0;
}
