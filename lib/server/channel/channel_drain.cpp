// The receive side of a channel: arrival into the light or heavy queue, and one drain per tick.
#include <algorithm>
#include <exception>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "network/service_handler.h"
#include "server/channel/cell_rxq_sampler.h"
#include "server/channel/channel.h"
#include "server/channel/channel_link.h"
#include "server/classify/channel_classify_state.h"
#include "server/classify/learn_registry.h"
#include "server/channel/dual_fifo_arrival.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"

namespace vorn {

namespace {

// Arrival order of the empty-to-non-empty transitions of every channel; the first is 1.
std::atomic<std::uint64_t> s_arrival_order{0};

std::atomic<channel::message_handler> s_message_handler{nullptr};

const server_handler_pool_param& pool_param() { return server_config::instance().s_handler_pool_param_; }

// At most 60 "[RecvHighWater]" lines a minute in the process.
network::log_rate_limit& reading_paused_limit() {
    static network::log_rate_limit limit(60, 60, 60);
    return limit;
}

std::uint64_t whole_us_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

void channel::queue_packet(message_packet* raw) {
    std::unique_ptr<message_packet> packet(raw);
    if (!packet) return;
    const bool light = dual_fifo_current().enabled_ != 0 && dual_fifo_arrival_is_light(*packet);
    const general_param& general = server_config::instance().general_param_;
    const bool sampling = general.channel_update_observe_interval_ticks_.load(std::memory_order_relaxed) != 0 &&
                          general.component_type_ == CELLAPP_TYPE;

    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    if (recv_queue_.empty() && recv_queue_light_.empty())
        pending_order_.store(s_arrival_order.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
    recv_queue_bytes_.store(recv_queue_bytes_.load(std::memory_order_relaxed) + packet->length(),
                            std::memory_order_release);
    if (light) {
        recv_queue_light_.push_back(std::move(packet));
        recv_queue_light_size_.store(recv_queue_light_.size(), std::memory_order_release);
    } else {
        recv_queue_.push_back(std::move(packet));
        recv_queue_size_.store(recv_queue_.size(), std::memory_order_release);
    }
    if (sampling) recv_queue_ts_.push_back(network::p1_monotonic_us());
}

bool channel::get_update_stat(std::uint64_t seq, update_stat& out) const {
    if (last_update_stat_.seq_ != seq) return false;
    out = last_update_stat_;
    return true;
}

void channel::clear_packet() {
    std::vector<std::shared_ptr<channel_link>> readers;
    {
        std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
        recv_queue_.clear();
        recv_queue_light_.clear();
        recv_queue_size_.store(0, std::memory_order_release);
        recv_queue_light_size_.store(0, std::memory_order_release);
        recv_queue_bytes_.store(0, std::memory_order_release);
        recv_queue_ts_.clear();
        readers.swap(parked_readers_);
    }
    resume_readers(readers);
}

bool channel::receive_queue_full() const {
    const server_handler_pool_param& p = pool_param();
    return recv_queue_size_.load(std::memory_order_relaxed) + recv_queue_light_size_.load(std::memory_order_relaxed) >=
               p.recv_queue_high_packets ||
           recv_queue_bytes_.load(std::memory_order_relaxed) >= p.recv_queue_high_bytes;
}

bool channel::below_resume_mark() const {
    const server_handler_pool_param& p = pool_param();
    return (recv_queue_.size() + recv_queue_light_.size()) * 2 < p.recv_queue_high_packets &&
           recv_queue_bytes_.load(std::memory_order_relaxed) * 2 < p.recv_queue_high_bytes;
}

bool channel::park_reader(std::shared_ptr<channel_link> reader) {
    std::uint64_t packets = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
        if (below_resume_mark()) return false;
        parked_readers_.push_back(std::move(reader));
        packets = recv_queue_.size() + recv_queue_light_.size();
    }
    network::log_rate_limit& limit = reading_paused_limit();
    if (limit.consume_rollover()) {
        if (const std::uint32_t suppressed = limit.take_suppressed())
            VORN_LOG(warning) << "[RecvHighWater] window summary -- suppressed:" << suppressed;
    }
    if (limit.allow(false)) {
        const server_handler_pool_param& p = pool_param();
        VORN_LOG(warning) << "[RecvHighWater] receive queue full, reading paused -- channel:" << key_
                          << " packets:" << packets << " bytes:" << queued_bytes()
                          << " high_packets:" << p.recv_queue_high_packets << " high_bytes:" << p.recv_queue_high_bytes
                          << " (reading resumes below half of both)";
    }
    return true;
}

void channel::resume_readers(std::vector<std::shared_ptr<channel_link>>& readers) {
    for (const std::shared_ptr<channel_link>& reader : readers) reader->resume_reading();
    readers.clear();
}

void channel::clear_enqueue_ts() {
    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    recv_queue_ts_.clear();
}

void channel::set_message_handler(message_handler handler) {
    s_message_handler.store(handler, std::memory_order_release);
}

void channel::process_message_packet(message_packet* packet) {
    const message_handler handler = s_message_handler.load(std::memory_order_acquire);
    if (handler == nullptr || packet == nullptr) return;
    try {
        handler(*this, *packet);
    } catch (const std::exception& e) {
        VORN_LOG(error) << "Exception caught in process_message_packet:" << e.what();
    } catch (...) {
        VORN_LOG(error) << "Unknown exception caught in process_message_packet";
    }
}

channel::tier channel::take_one(tier first, tier second, bool sampling, observe_scope& scope) {
    std::unique_ptr<message_packet> packet;
    std::uint64_t arrival_us = 0;
    tier taken = tier::none;
    std::vector<std::shared_ptr<channel_link>> readers;
    {
        std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
        for (const tier t : {first, second}) {
            if (t == tier::none) break;
            packet_queue& queue = t == tier::light ? recv_queue_light_ : recv_queue_;
            if (queue.empty()) continue;
            packet = std::move(queue.front());
            queue.pop_front();
            (t == tier::light ? recv_queue_light_size_ : recv_queue_size_)
                .store(queue.size(), std::memory_order_release);
            taken = t;
            break;
        }
        if (taken == tier::none) return tier::none;
        const std::uint64_t bytes = recv_queue_bytes_.load(std::memory_order_relaxed);
        recv_queue_bytes_.store(bytes > packet->length() ? bytes - packet->length() : 0, std::memory_order_release);
        if (!parked_readers_.empty() && below_resume_mark()) readers.swap(parked_readers_);
        if (sampling && !recv_queue_ts_.empty()) {
            arrival_us = recv_queue_ts_.front();
            recv_queue_ts_.pop_front();
        }
    }
    resume_readers(readers);
    if (arrival_us != 0) cell_rxq_sampler::instance().sample(arrival_us, network::p1_monotonic_us());

    std::size_t key_len = 0;
    const char* key = packet->classify_key(key_len);
    if (key != nullptr) scope.start();
    process_message_packet(packet.get());
    if (key != nullptr && scope.learn_on()) channel_classify_detail::learn_observe(key, key_len, scope.elapsed_us());
    return taken;
}

void channel::update(std::uint64_t seq) {
    if (!drainable()) return;
    const general_param& general = server_config::instance().general_param_;
    std::uint32_t quota = general.channel_update_quota_.load(std::memory_order_relaxed);
    if (quota > CHANNEL_UPDATE_QUOTA_MAX) quota = CHANNEL_UPDATE_QUOTA_DEFAULT;
    const std::uint32_t budget_ms = general.channel_update_time_budget_ms_.load(std::memory_order_relaxed);
    const bool observe = general.channel_update_observe_interval_ticks_.load(std::memory_order_relaxed) != 0;
    const bool sampling = observe && general.component_type_ == CELLAPP_TYPE;
    observe_scope scope(channel_classify_detail::learn_gate_slot().load(std::memory_order_relaxed) != 0);
    update_stat stat;

    const dual_fifo_runtime_config dual = dual_fifo_current();
    if (dual.enabled_ != 0) {
        dual_fifo_drain(scope, quota, dual.light_budget_ms_, dual.heavy_budget_ms_, observe, seq, sampling,
                        steady_clock::now(), stat);
        if (observe) last_update_stat_ = stat;
        return;
    }

    const std::uint32_t capped = std::min(budget_ms, CHANNEL_UPDATE_TIME_BUDGET_MAX_MS);
    if (capped == 0)
        count_drain(quota, sampling, scope, stat);
    else
        budget_drain(quota, capped, sampling, scope, stat);
    if (observe) {
        stat.seq_ = seq;
        last_update_stat_ = stat;
    }
}

// Without the dual queue only one queue is fed; light packets still queued from before the
// dual queue was switched off are served first.
void channel::count_drain(std::uint32_t quota, bool sampling, observe_scope& scope, update_stat& stat) {
    while (stat.processed_ < quota) {
        if (take_one(tier::light, tier::heavy, sampling, scope) == tier::none) return;
        ++stat.processed_;
    }
    stat.quota_limited_ = true;
}

void channel::budget_drain(std::uint32_t quota, std::uint32_t budget_ms, bool sampling, observe_scope& scope,
                           update_stat& stat) {
    const steady_clock::time_point start = steady_clock::now();
    const std::uint64_t budget_us = static_cast<std::uint64_t>(budget_ms) * 1000;
    if (quota == 0) {
        stat.quota_limited_ = true;
    } else {
        for (;;) {
            if (whole_us_since(start) >= budget_us) {
                stat.budget_stopped_ = true;
                stat.quota_limited_ = true;
                break;
            }
            if (take_one(tier::light, tier::heavy, sampling, scope) == tier::none) break;
            if (++stat.processed_ == quota) {
                stat.quota_limited_ = true;
                break;
            }
        }
    }
    stat.elapsed_us_ = whole_us_since(start);
}

// Light packets first while the light window lasts, then heavy ones until the heavy budget
// has passed; the quota counts both. With no light window (light budget 0) the drain takes
// a light packet first and then serves light packets whenever no heavy one waits; with both
// budgets 0 it takes light, then heavy packets up to the quota with no time limit.
void channel::dual_fifo_drain(observe_scope& scope, std::uint32_t quota, std::uint32_t light_budget_ms,
                              std::uint32_t heavy_budget_ms, bool observe, std::uint64_t seq, bool sampling,
                              steady_clock::time_point start, update_stat& stat) {
    stat.dual_fifo_on_ = true;
    const std::uint64_t light_us = static_cast<std::uint64_t>(light_budget_ms) * 1000;
    const std::uint64_t heavy_us = static_cast<std::uint64_t>(heavy_budget_ms) * 1000;
    const bool timed = light_us != 0 || heavy_us != 0;
    std::uint32_t taken = 0;
    for (;;) {
        if (taken >= quota) {
            stat.quota_limited_ = true;
            break;
        }
        tier first = tier::light;
        tier second = tier::heavy;
        if (timed) {
            const std::uint64_t spent = whole_us_since(start);
            const bool light_window = light_us != 0 && spent < light_us;
            if (!light_window && spent >= heavy_us) {
                stat.budget_stopped_ = true;
                stat.quota_limited_ = true;
                break;
            }
            if (light_us == 0 && taken != 0) {
                first = tier::heavy;
                second = tier::light;
            } else if (!light_window && light_us != 0) {
                first = tier::heavy;
                second = tier::none;
            }
        }
        const tier served = take_one(first, second, sampling, scope);
        if (served == tier::none) break;
        ++taken;
        if (served == tier::light)
            ++stat.light_processed_;
        else
            ++stat.heavy_processed_;
    }
    stat.processed_ = stat.light_processed_ + stat.heavy_processed_;
    stat.elapsed_us_ = whole_us_since(start);
    if (observe) stat.seq_ = seq;
    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    stat.light_depth_ = static_cast<std::uint32_t>(recv_queue_light_.size());
    stat.heavy_depth_ = static_cast<std::uint32_t>(recv_queue_.size());
}

}  // namespace vorn
