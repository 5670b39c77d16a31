// Packets queued and drained per second through channel_mgr::update, for 1, 100 and 10,000
// connected channels. Each iteration queues one quota of packets (4) on every channel, as a
// link's work thread does for each received frame (a new message_packet copied from the
// frame), then runs one tick that drains them all. The message handler is empty, so the
// figures are the cost of the queues, the scheduler and the packet's allocation.
//
// Modes: count (budget 0, no observation), observed (observation every tick in a cell:
// statistics, arrival times and queue-wait samples), dual (dual queue on, every packet a
// client's command classified at arrival, half of them pinned light), learn (dual, and the
// command tier learner on: every drained packet timed and observed, its step in every tick).
#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>

#include <memory>
#include <string>
#include <vector>

#include "server/channel/channel.h"
#include "server/classify/channel_classify_state.h"
#include "server/channel/channel_mgr.h"
#include "server/config/dual_fifo_config.h"
#include "server/inner/inner_game_message.h"
#include "server/config/server_config.h"

using namespace vorn;

namespace {

constexpr std::uint32_t kQuota = 4;

enum mode : int { count_mode = 0, observed_mode = 1, dual_mode = 2, learn_mode = 3 };

std::vector<std::uint8_t> game_bytes(const std::string& cmd) {
    network::io_buffer buffer(0);
    inner_message::write_game_message(buffer, CLIENT_TYPE, "role-1", CELLAPP_TYPE, "3",
                                      "{\"Cmd\":\"" + cmd + "\",\"x\":1,\"y\":2}");
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.length());
}

void BM_QueueAndDrain(benchmark::State& state) {
    // Channel destruction lines would go to the console when no sink is set up.
    boost::log::core::get()->set_logging_enabled(false);
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto m = static_cast<mode>(state.range(1));
    general_param& general = server_config::instance().general_param_;
    general.component_type_ = CELLAPP_TYPE;
    general.channel_update_quota_ = kQuota;
    general.channel_update_time_budget_ms_ = 0;
    general.channel_update_observe_interval_ticks_ = m == observed_mode ? 1 : 0;
    dual_fifo_runtime_config dual;
    dual.enabled_ = m == dual_mode || m == learn_mode ? 1 : 0;
    dual_fifo_store(dual);
    channel_classify_detail::learn_set_pins({"move"});
    dual_fifo_runtime_config learn;
    learn.learn_present_ = 1;
    learn.learn_enabled_ = m == learn_mode ? 1 : 0;
    learn_publish(learn);

    const std::vector<std::uint8_t> light = game_bytes("move");
    const std::vector<std::uint8_t> heavy = game_bytes("battle.attack");
    channel_mgr mgr;
    std::vector<std::shared_ptr<channel>> all;
    for (std::size_t i = 0; i < channels; ++i) {
        auto ch = std::make_shared<channel>(1, CLIENT_TYPE, "role-" + std::to_string(i), "10.0.0.1",
                                            static_cast<std::uint16_t>(i), false);
        ch->set_state(channel::ConnectOk);
        mgr.register_channel(ch);
        all.push_back(ch);
    }

    std::uint64_t packets = 0;
    for (auto _ : state) {
        for (const auto& ch : all) {
            for (std::uint32_t k = 0; k < kQuota; ++k) {
                const std::vector<std::uint8_t>& bytes = (k & 1) ? heavy : light;
                ch->queue_packet(new message_packet(bytes.size(), bytes.data()));
            }
        }
        mgr.update();
        packets += channels * kQuota;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["per_packet"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    mgr.stop();
    dual_fifo_store(dual_fifo_runtime_config());
    learn.learn_enabled_ = 0;
    learn_publish(learn);
    general.channel_update_observe_interval_ticks_ = 0;
}

}  // namespace

BENCHMARK(BM_QueueAndDrain)
    ->ArgNames({"channels", "mode"})
    ->ArgsProduct({{1, 100, 10000}, {count_mode, observed_mode, dual_mode, learn_mode}})
    ->Unit(benchmark::kMicrosecond);
