// Cost of reading the live dual-queue settings (the whole word once per tick, the enabled bit
// for every queued packet) against a floor in the same run, a plain atomic load of the word:
// counters ns_per_read, floor_ns_per_read and ratio, the two timed in alternating rounds. And
// the cost of installing a pinned command list (done at start and on reload).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/classify/channel_classify_state.h"
#include "server/config/dual_fifo_config.h"

namespace {

constexpr int kRound = 1000;

using clock_type = std::chrono::steady_clock;

double ns_since(clock_type::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start).count());
}

template <class Read>
void read_against_floor(benchmark::State& state, Read read) {
    vorn::dual_fifo_runtime_config cfg;
    cfg.enabled_ = 1;
    cfg.ratio_ = 4;
    cfg.light_budget_ms_ = 10;
    cfg.heavy_budget_ms_ = 40;
    vorn::dual_fifo_store(cfg);
    std::atomic<std::uint64_t>& word = vorn::dual_fifo_runtime_slot();
    double read_ns = 0;
    double floor_ns = 0;
    for (auto _ : state) {
        clock_type::time_point start = clock_type::now();
        for (int i = 0; i < kRound; ++i) benchmark::DoNotOptimize(read());
        const double round_ns = ns_since(start);
        read_ns += round_ns;
        state.SetIterationTime(round_ns / 1e9);
        start = clock_type::now();
        for (int i = 0; i < kRound; ++i) benchmark::DoNotOptimize(word.load(std::memory_order_acquire));
        floor_ns += ns_since(start);
    }
    const double reads = static_cast<double>(state.iterations()) * kRound;
    state.SetItemsProcessed(static_cast<std::int64_t>(reads));
    state.counters["ns_per_read"] = read_ns / reads;
    state.counters["floor_ns_per_read"] = floor_ns / reads;
    state.counters["ratio"] = floor_ns > 0 ? read_ns / floor_ns : 0;
    vorn::dual_fifo_store(vorn::dual_fifo_runtime_config());
}

void BM_dual_fifo_current(benchmark::State& state) {
    read_against_floor(state, [] { return vorn::dual_fifo_current(); });
}
BENCHMARK(BM_dual_fifo_current)->UseManualTime();

void BM_dual_fifo_enabled(benchmark::State& state) {
    read_against_floor(state, [] { return vorn::dual_fifo_enabled(); });
}
BENCHMARK(BM_dual_fifo_enabled)->UseManualTime();

void BM_learn_set_pins(benchmark::State& state) {
    std::vector<std::string> list;
    for (int i = 0; i < state.range(0); ++i) list.push_back("Module" + std::to_string(i % 7) + ".command_" + std::to_string(i));
    for (auto _ : state) {
        vorn::channel_classify_detail::learn_set_pins(list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_learn_set_pins)->Arg(8)->Arg(64)->Arg(512);

}  // namespace
