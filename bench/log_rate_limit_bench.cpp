// Cost of a refused rate-limited line and of a record below the logger's threshold.
#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"

using vorn::network::log_rate_limit;

static void BM_RateLimitRefused(benchmark::State& state) {
    log_rate_limit limit(60, 0, 0);
    for (auto _ : state) benchmark::DoNotOptimize(limit.allow(false));
}
BENCHMARK(BM_RateLimitRefused);

static void BM_RateLimitRefusedGivenTime(benchmark::State& state) {
    log_rate_limit limit(60, 0, 0);
    // The time is read once, outside the loop, so this run leaves out the clock read that the
    // plain allow(false) call pays for.
    const std::int64_t now = log_rate_limit::now_seconds();
    for (auto _ : state) benchmark::DoNotOptimize(limit.allow(false, now));
}
BENCHMARK(BM_RateLimitRefusedGivenTime);

static void BM_RecordBelowThreshold(benchmark::State& state) {
    namespace sinks = boost::log::sinks;
    auto core = boost::log::core::get();
    // A sink is attached so records have somewhere to go if they pass the filter.
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>();
    core->add_sink(sink);
    // Only warning and above pass, so the debug records below are dropped at the core's filter.
    core->set_filter(boost::log::expressions::attr<severity_level>("Severity") >= warning);
    int value = 0;
    for (auto _ : state) VORN_LOG(debug) << "dropped " << ++value;
    benchmark::DoNotOptimize(value);
    // The filter and the sink are removed so later benchmarks in the same process see the logging
    // core as it was.
    core->reset_filter();
    core->remove_sink(sink);
}
BENCHMARK(BM_RecordBelowThreshold);
