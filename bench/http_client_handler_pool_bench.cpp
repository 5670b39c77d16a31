// Cost of lending a pooled HTTP handler and taking it back (no network traffic).
#include <benchmark/benchmark.h>

#include <memory>

#include "http/http_client_handler_pool.h"

namespace {

using vorn::http::http_client_handler_pool;

// Each call builds and initialises a new pool; the eight arguments of init are passed as they
// stand.
std::shared_ptr<http_client_handler_pool> default_pool() {
    auto pool = std::make_shared<http_client_handler_pool>();
    pool->init(30, 4, 0, 32, 4, 64, 512, 512);
    return pool;
}

void BM_GrabAndRelease(benchmark::State& state) {
    static std::shared_ptr<http_client_handler_pool> pool;
    // The pool is a static shared by every thread of a run, so only thread 0 creates it; Google
    // Benchmark holds all threads at the start of the timed loop, so the others see the new pool
    // before their first grab.
    if (state.thread_index() == 0) pool = default_pool();
    for (auto _ : state) {
        // The handle is destroyed at the end of each iteration, so every iteration pairs one grab
        // with its release.
        auto h = pool->grab();
        benchmark::DoNotOptimize(h.get());
    }
    // Teardown is left to thread 0 after the loop, whose end the other threads also wait for.
    if (state.thread_index() == 0) {
        pool->uninit();
        pool.reset();
    }
}
BENCHMARK(BM_GrabAndRelease)->Threads(1)->Threads(4)->UseRealTime();

void BM_MakeHandler(benchmark::State& state) {
    for (auto _ : state) {
        // The same two sizes the pool's init ends with, here paid for on every iteration.
        vorn::http::http_client_handler h(512, 512);
        h.init();
        benchmark::DoNotOptimize(&h);
    }
}
BENCHMARK(BM_MakeHandler);

}  // namespace
