// Cost of the admission check a new connection pays before its first read, against a real
// redis-server that this program starts on a free loopback port, with the process's Redis
// pool started as the router starts it (its sizes, on a database other than 0).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "redis/redis_connector_pool.h"
#include "server/links/client_conn_mgr.h"
#include "support/redis_server.h"

namespace {

const char* const kWhiteAddr = "10.0.0.1";
const char* const kPlainAddr = "10.0.0.2";
const char* const kBlackAddr = "10.0.0.3";

// In the in-process white list: no Redis at all.
void BM_admit_in_process_white(benchmark::State& state) {
    for (auto _ : state) {
        if (vorn::client_conn_mgr::instance().is_belong_black_list(kWhiteAddr)) state.SkipWithError("refused");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_admit_in_process_white)->Threads(1)->Threads(4)->UseRealTime();

// On no list: borrow, SELECT 0, white set, black set, ban key, give back (SELECT again).
void BM_admit_through_redis(benchmark::State& state) {
    for (auto _ : state) {
        if (vorn::client_conn_mgr::instance().is_belong_black_list(kPlainAddr)) state.SkipWithError("refused");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_admit_through_redis)->Threads(1)->Threads(4)->UseRealTime();

// In "black_List": refused after the black set, without the ban key.
void BM_refuse_black_listed(benchmark::State& state) {
    for (auto _ : state) {
        if (!vorn::client_conn_mgr::instance().is_belong_black_list(kBlackAddr)) state.SkipWithError("admitted");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_refuse_black_listed)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vorn_test::redis_server server;
    server.command({"SADD", "black_List", kBlackAddr});
    redis_connector_pool& pool = redis_connector_pool::instance();
    if (!pool.init(server.host(), server.port(), 7, 60, 1, 0, 16, 2, 32, 0)) {
        std::fprintf(stderr, "pool init failed\n");
        return 1;
    }
    vorn::client_conn_mgr::instance().add_white_list(kWhiteAddr);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pool.uninit();
    return 0;
}
