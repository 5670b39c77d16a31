// Cost of reading the live dual-queue settings (done for every queued client message and
// every tick) and of installing a pinned command list (done at start and on reload).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/classify/channel_classify_state.h"
#include "server/config/dual_fifo_config.h"

namespace {

void BM_dual_fifo_current(benchmark::State& state) {
    vorn::dual_fifo_runtime_config cfg;
    cfg.enabled_ = 1;
    cfg.ratio_ = 4;
    cfg.light_budget_ms_ = 10;
    cfg.heavy_budget_ms_ = 40;
    vorn::dual_fifo_store(cfg);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorn::dual_fifo_current());
    }
}
BENCHMARK(BM_dual_fifo_current);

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
