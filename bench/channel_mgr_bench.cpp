// Packets queued and drained per second through channel_mgr::update, for 1, 100 and 10,000
// connected channels, against a floor measured in the same run. Each iteration queues one
// quota of packets (4) on every channel, as a link's work thread does for each received frame
// (the frame's bytes copied into a pooled packet), then runs one tick that drains them all. The floor
// is the plainest queue of the same packets: one std::deque per channel, a new packet per
// frame, then every deque popped round robin up to the quota and each packet deleted.
//
// Both sides hand every packet to the same cross-check, which stops the benchmark with an
// error when a packet is handed out twice or out of order on its channel (in its tier, with
// the dual queue), when a channel gives more than the quota in one tick, or when a packet
// queued was never handed out. Each packet carries its channel's sequence number.
//
// Counters: ns_per_packet (the channel manager), floor_ns_per_packet and ratio (the first
// over the second), each from the sum of its own ticks, the two interleaved tick by tick.
//
// Modes: count (budget 0, no observation), observed (observation every tick in a cell:
// statistics, arrival times and queue-wait samples), dual (dual queue on, every packet a
// client's command classified at arrival, half of them pinned light), learn (dual, and the
// command tier learner on: every drained packet timed and observed, its step in every tick).
#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/classify/channel_classify_state.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"
#include "server/inner/inner_game_message.h"
#include "server/packet/message_packet_pool.h"

using namespace vorn;

namespace {

constexpr std::uint32_t kQuota = 4;
// The sequence number: 8 hex digits just before the payload's closing "\"}".
constexpr std::size_t kSeqDigits = 8;
constexpr std::size_t kSeqFromEnd = kSeqDigits + 2;

enum mode : int { count_mode = 0, observed_mode = 1, dual_mode = 2, learn_mode = 3 };

std::vector<std::uint8_t> game_bytes(const std::string& cmd) {
    network::io_buffer buffer(0);
    inner_message::write_game_message(buffer, CLIENT_TYPE, "role-1", CELLAPP_TYPE, "3",
                                      "{\"Cmd\":\"" + cmd + "\",\"x\":1,\"y\":2,\"s\":\"00000000\"}");
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.length());
}

void stamp(std::vector<std::uint8_t>& bytes, std::uint32_t seq) {
    static const char kHex[] = "0123456789abcdef";
    std::uint8_t* digits = bytes.data() + bytes.size() - kSeqFromEnd;
    for (std::size_t i = kSeqDigits; i-- > 0; seq >>= 4) digits[i] = static_cast<std::uint8_t>(kHex[seq & 15]);
}

std::uint32_t read_stamp(const message_packet& packet) {
    const std::uint8_t* digits = packet.data() + packet.length() - kSeqFromEnd;
    std::uint32_t seq = 0;
    for (std::size_t i = 0; i < kSeqDigits; ++i) {
        const std::uint8_t c = digits[i];
        seq = (seq << 4) | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return seq;
}

// What every handed-out packet is checked against. Sequence numbers alternate light (even) and
// heavy (odd), as the packets are queued; with the dual queue each tier is in order on its own.
class cross_check {
public:
    void reset(std::size_t channels, bool per_tier) {
        per_tier_ = per_tier;
        state_.assign(channels, per_channel{});
        tick_ = 0;
        handed_ = 0;
        error_.clear();
    }
    void next_tick() { ++tick_; }
    void handed(std::size_t channel, const message_packet& packet) {
        ++handed_;
        per_channel& s = state_[channel];
        if (s.tick != tick_) {
            s.tick = tick_;
            s.taken = 0;
        }
        if (++s.taken > kQuota) fail("over the quota", channel, 0);
        const std::uint32_t seq = read_stamp(packet);
        std::uint32_t& expected = s.next[per_tier_ ? seq & 1 : 0];
        if (seq != expected) fail("out of order or twice", channel, seq);
        expected = seq + (per_tier_ ? 2 : 1);
    }
    std::uint64_t handed() const { return handed_; }
    const std::string& error() const { return error_; }

private:
    struct per_channel {
        std::uint32_t next[2] = {0, 1};
        std::uint32_t tick = 0;
        std::uint32_t taken = 0;
    };
    void fail(const char* what, std::size_t channel, std::uint32_t seq) {
        if (!error_.empty()) return;
        char line[128];
        std::snprintf(line, sizeof(line), "%s: channel %zu packet %u tick %u", what, channel, seq, tick_);
        error_ = line;
    }

    bool per_tier_ = false;
    std::vector<per_channel> state_;
    std::uint32_t tick_ = 0;
    std::uint64_t handed_ = 0;
    std::string error_;
};

// The manager's side: the drain's handler reports here.
cross_check g_mgr_check;

// The benchmark's channels carry their index as their port.
void checked_handler(channel& ch, message_packet& packet) { g_mgr_check.handed(ch.get_listen_port(), packet); }

using clock_type = std::chrono::steady_clock;

double ns_since(clock_type::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start).count());
}

// One tick of the floor: a quota of new packets on every deque, then the deques popped round
// robin, each packet checked and deleted.
void floor_tick(std::vector<std::deque<std::unique_ptr<message_packet>>>& queues,
                std::vector<std::vector<std::uint8_t>>& frames, std::vector<std::uint32_t>& seqs, cross_check& check) {
    for (std::size_t i = 0; i < queues.size(); ++i) {
        for (std::uint32_t k = 0; k < kQuota; ++k) {
            std::vector<std::uint8_t>& bytes = frames[k & 1];
            stamp(bytes, seqs[i]++);
            queues[i].push_back(std::make_unique<message_packet>(bytes.size(), bytes.data()));
        }
    }
    check.next_tick();
    for (std::size_t i = 0; i < queues.size(); ++i) {
        for (std::uint32_t k = 0; k < kQuota && !queues[i].empty(); ++k) {
            std::unique_ptr<message_packet> packet = std::move(queues[i].front());
            queues[i].pop_front();
            check.handed(i, *packet);
        }
    }
}

// One tick of the channel manager: a quota of packets queued on every channel, then update().
void mgr_tick(channel_mgr& mgr, const std::vector<std::shared_ptr<channel>>& all,
              std::vector<std::vector<std::uint8_t>>& frames, std::vector<std::uint32_t>& seqs) {
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::uint32_t k = 0; k < kQuota; ++k) {
            std::vector<std::uint8_t>& bytes = frames[k & 1];
            stamp(bytes, seqs[i]++);
            all[i]->queue_packet(message_packet_pool::acquire(bytes.data(), bytes.size()));
        }
    }
    g_mgr_check.next_tick();
    mgr.update();
}

void BM_QueueAndDrain(benchmark::State& state) {
    // Channel destruction lines would go to the console when no sink is set up.
    boost::log::core::get()->set_logging_enabled(false);
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto m = static_cast<mode>(state.range(1));
    const bool dual_on = m == dual_mode || m == learn_mode;
    general_param& general = server_config::instance().general_param_;
    general.component_type_ = CELLAPP_TYPE;
    general.channel_update_quota_ = kQuota;
    general.channel_update_time_budget_ms_ = 0;
    general.channel_update_observe_interval_ticks_ = m == observed_mode ? 1 : 0;
    dual_fifo_runtime_config dual;
    dual.enabled_ = dual_on ? 1 : 0;
    dual_fifo_store(dual);
    channel_classify_detail::learn_set_pins({"move"});
    dual_fifo_runtime_config learn;
    learn.learn_present_ = 1;
    learn.learn_enabled_ = m == learn_mode ? 1 : 0;
    learn_publish(learn);
    channel::set_message_handler(checked_handler);

    std::vector<std::vector<std::uint8_t>> frames = {game_bytes("move"), game_bytes("battle.attack")};
    channel_mgr mgr;
    std::vector<std::shared_ptr<channel>> all;
    for (std::size_t i = 0; i < channels; ++i) {
        auto ch = std::make_shared<channel>(1, CLIENT_TYPE, "role-" + std::to_string(i), "10.0.0.1",
                                            static_cast<std::uint16_t>(i), false);
        ch->set_state(channel::ConnectOk);
        mgr.register_channel(ch);
        all.push_back(ch);
    }
    std::vector<std::deque<std::unique_ptr<message_packet>>> floor_queues(channels);
    std::vector<std::uint32_t> seqs(channels, 0);
    std::vector<std::uint32_t> floor_seqs(channels, 0);
    cross_check floor_check;
    g_mgr_check.reset(channels, dual_on);
    floor_check.reset(channels, false);

    double mgr_ns = 0;
    double floor_ns = 0;
    for (auto _ : state) {
        clock_type::time_point start = clock_type::now();
        mgr_tick(mgr, all, frames, seqs);
        const double tick_ns = ns_since(start);
        mgr_ns += tick_ns;
        state.SetIterationTime(tick_ns / 1e9);
        start = clock_type::now();
        floor_tick(floor_queues, frames, floor_seqs, floor_check);
        floor_ns += ns_since(start);
    }
    const std::uint64_t queued = state.iterations() * channels * kQuota;
    std::string error = !g_mgr_check.error().empty() ? g_mgr_check.error() : floor_check.error();
    if (error.empty() && (g_mgr_check.handed() != queued || floor_check.handed() != queued))
        error = "packets queued " + std::to_string(queued) + ", handed out " + std::to_string(g_mgr_check.handed()) +
                " (floor " + std::to_string(floor_check.handed()) + ")";
    if (!error.empty()) state.SkipWithError(error.c_str());

    const double packets = static_cast<double>(queued);
    state.SetItemsProcessed(static_cast<std::int64_t>(queued));
    state.counters["ns_per_packet"] = mgr_ns / packets;
    state.counters["floor_ns_per_packet"] = floor_ns / packets;
    state.counters["ratio"] = floor_ns > 0 ? mgr_ns / floor_ns : 0;
    mgr.stop();
    channel::set_message_handler(nullptr);
    dual_fifo_store(dual_fifo_runtime_config());
    learn.learn_enabled_ = 0;
    learn_publish(learn);
    general.channel_update_observe_interval_ticks_ = 0;
}

}  // namespace

BENCHMARK(BM_QueueAndDrain)
    ->ArgNames({"channels", "mode"})
    ->ArgsProduct({{1, 100, 10000}, {count_mode, observed_mode, dual_mode, learn_mode}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
