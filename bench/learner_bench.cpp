// Cost of the command tier learner on the tick thread.
//
// BM_LearnObserve: one timed sample of a known command, round-robin over 1, 64 or 512 commands
// with the default window of 200; fast samples (the commands graduate and stay light: no
// statistics per sample) or slow ones (heavy commands with a full window: statistics on every
// sample, the worst case). BM_LearnObserveEvicting: 1024 commands round-robin in a learner
// that holds 512, so every sample evicts one command and admits another.
// BM_LearnTick: one re-evaluation of 512 commands that all have new samples.
// BM_LearnStepGateOff: the learner's step in a tick while its gate is off.
// The drain with and without the learner: bench/channel_mgr_bench.cpp (modes dual and learn).
#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>

#include <string>
#include <vector>

#include "server/classify/channel_classify_state.h"
#include "server/classify/learn_registry.h"

using namespace vorn;
namespace ccd = vorn::channel_classify_detail;

namespace {

void publish_params(bool enabled) {
    ccd::learn_packed p;
    p.enabled_ = enabled ? 1 : 0;
    p.theta_us_ = 5000;
    p.epsilon_bp_ = 100;
    p.ring_size_ = 200;
    p.log_interval_ticks_ = 100;
    ccd::learn_param_slot().store(p.pack());
    ccd::learn_gate_slot().store(enabled ? 1 : 0);
    ccd::learn_epoch_slot().store(1);
}

// Service times around `base`: base + 0..99 us in a fixed scattered order.
std::uint64_t sample_us(std::uint64_t base, std::size_t i) { return base + (i * 37) % 100; }

std::vector<std::string> commands(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("Module.command_" + std::to_string(i));
    return out;
}

void BM_LearnObserve(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    publish_params(true);
    const std::vector<std::string> cmds = commands(static_cast<std::size_t>(state.range(0)));
    const std::uint64_t base = state.range(1) != 0 ? 90000 : 100;
    ccd::learn_registry reg;
    // Warm: every window full.
    std::size_t n = 0;
    for (int k = 0; k < 256; ++k)
        for (const std::string& c : cmds) reg.learn_observe(c.data(), c.size(), sample_us(base, n++));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& c = cmds[i];
        reg.learn_observe(c.data(), c.size(), sample_us(base, n++));
        if (++i == cmds.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    publish_params(false);
}

void BM_LearnObserveEvicting(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    publish_params(true);
    const std::vector<std::string> cmds = commands(2 * ccd::LEARN_LRU_MAX);
    ccd::learn_registry reg;
    std::size_t i = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const std::string& c = cmds[i];
        reg.learn_observe(c.data(), c.size(), sample_us(100, n++));
        if (++i == cmds.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["evictions"] = static_cast<double>(reg.counters().evictions_);
    publish_params(false);
}

void BM_LearnTick(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    publish_params(true);
    const std::vector<std::string> cmds = commands(ccd::LEARN_LRU_MAX);
    ccd::learn_registry reg;
    ccd::learn_verdict rows[ccd::LEARN_LOG_DETAIL_MAX_ROWS];
    std::size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < 100; ++k)
            for (const std::string& c : cmds) reg.learn_observe(c.data(), c.size(), sample_us(100, n++));
        state.ResumeTiming();
        std::size_t changes = 0;
        reg.learn_tick(rows, ccd::LEARN_LOG_DETAIL_MAX_ROWS, changes);
        benchmark::DoNotOptimize(changes);
    }
    publish_params(false);
}

void BM_LearnStepGateOff(benchmark::State& state) {
    publish_params(false);
    for (auto _ : state) ccd::learn_log_step();
}

}  // namespace

BENCHMARK(BM_LearnObserve)->ArgNames({"cmds", "slow"})->ArgsProduct({{1, 64, 512}, {0, 1}});
BENCHMARK(BM_LearnObserveEvicting);
BENCHMARK(BM_LearnTick)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LearnStepGateOff);
