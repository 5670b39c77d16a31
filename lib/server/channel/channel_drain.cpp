// The receive side of a channel: arrival into the light or heavy queue, and one drain per tick.
#include <algorithm>
#include <exception>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "network/service_handler.h"
#include "server/channel/cell_rxq_sampler.h"
#include "server/channel/channel.h"
#include "server/channel/channel_link.h"
#include "server/channel/channel_ready_list.h"
#include "server/classify/channel_classify_state.h"
#include "server/classify/learn_registry.h"
#include "server/channel/dual_fifo_arrival.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"
#include "server/packet/message_packet_pool.h"
#include "shared/prefetch.h"

namespace vorn {

namespace {

// Arrival order of the empty-to-non-empty transitions of every channel; the first is 1.
std::atomic<std::uint64_t> s_arrival_order{0};

// The one handler every channel's packets go to, process-wide; while it is null, packets are still
// taken and returned to the pool but nothing handles them.
std::atomic<channel::message_handler> s_message_handler{nullptr};

// Bytes of each taken packet loaded ahead of its handler: a game message's header and command.
constexpr std::size_t kPrefetchPayloadBytes = 256;

// Read on each call, so the high-water marks follow the current configuration.
const server_handler_pool_param& pool_param() { return server_config::instance().s_handler_pool_param_; }

// At most 60 "[RecvHighWater]" lines a minute in the process.
network::log_rate_limit& reading_paused_limit() {
    // A function-local static, so every channel in the process shares one window and one count.
    static network::log_rate_limit limit(60, 60, 60);
    return limit;
}

// Truncates to whole microseconds: 1999 ns counts as 1 us. Every budget check below compares
// against this value.
std::uint64_t whole_us_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// One snapshot of the drain configuration. The manager reads it once per tick and passes it to
// every channel, so all channels of a tick drain under the same rules. A quota above
// CHANNEL_UPDATE_QUOTA_MAX is replaced by the default rather than cut to the maximum. Arrival
// sampling is on only for a cell component whose ticks are observed.
channel::drain_settings channel::drain_settings::read() {
    const general_param& general = server_config::instance().general_param_;
    drain_settings s;
    s.quota = general.channel_update_quota_.load(std::memory_order_relaxed);
    if (s.quota > CHANNEL_UPDATE_QUOTA_MAX) s.quota = CHANNEL_UPDATE_QUOTA_DEFAULT;
    s.budget_ms = general.channel_update_time_budget_ms_.load(std::memory_order_relaxed);
    s.observe_interval = general.channel_update_observe_interval_ticks_.load(std::memory_order_relaxed);
    s.sampling = s.observe() && general.component_type_ == CELLAPP_TYPE;
    s.learn_on = channel_classify_detail::learn_gate_slot().load(std::memory_order_relaxed) != 0;
    const dual_fifo_runtime_config dual = dual_fifo_current();
    s.dual_on = dual.enabled_ != 0;
    s.light_budget_ms = dual.light_budget_ms_;
    s.heavy_budget_ms = dual.heavy_budget_ms_;
    return s;
}

// The state is stored first and the listing is checked afterwards under the packet lock. This way
// a change that makes the channel want a tick, such as becoming Closed, puts it on the ready list
// even when no packet is queued. A channel on no ready list skips the lock.
void channel::set_state(State s) {
    state_.store(s, std::memory_order_release);
    if (ready_list_.load(std::memory_order_acquire) == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    list_if_wanted();
}

// A closed channel wants a tick even when empty, so the manager meets it in selection and reaps
// it.
bool channel::wants_tick() const {
    return (drainable() && queued_packets() != 0) || get_state() == Closed;
}

// Callers hold packet_mutex_. A nonzero ready_ticket_ means the channel is already listed, so it
// is listed at most once at a time. The fresh ticket lets the manager recognise this listing later
// and skip older entries. A channel whose self_ has expired is not listed.
void channel::list_if_wanted() {
    channel_ready_list* list = ready_list_.load(std::memory_order_relaxed);
    if (list == nullptr || ready_ticket_.load(std::memory_order_relaxed) != 0 || !wants_tick()) return;
    std::shared_ptr<channel> self = self_.lock();
    if (!self) return;
    const std::uint64_t ticket = channel_ready_list::next_ticket();
    ready_ticket_.store(ticket, std::memory_order_release);
    list->add(std::move(self), ticket);
}

// The old entry is erased and the ticket zeroed before the move, so the channel never stands on
// two lists. list_if_wanted then lists it anew when it already holds packets or is closed.
void channel::join_ready(channel_ready_list* list, const std::shared_ptr<channel>& self) {
    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    channel_ready_list* previous = ready_list_.load(std::memory_order_relaxed);
    const std::uint64_t ticket = ready_ticket_.load(std::memory_order_relaxed);
    if (previous != nullptr && ticket != 0) previous->erase(ticket);
    ready_ticket_.store(0, std::memory_order_release);
    ready_list_.store(list, std::memory_order_release);
    self_ = self;
    list_if_wanted();
}

// Does nothing unless `list` is the current list. A registration that was already replaced
// therefore cannot pull the channel off the list it moved to. Resetting self_ stops any later
// listing from holding the channel alive.
void channel::leave_ready(const channel_ready_list* list) {
    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    channel_ready_list* current = ready_list_.load(std::memory_order_relaxed);
    if (current != list || current == nullptr) return;
    const std::uint64_t ticket = ready_ticket_.load(std::memory_order_relaxed);
    if (ticket != 0) current->erase(ticket);
    ready_ticket_.store(0, std::memory_order_release);
    ready_list_.store(nullptr, std::memory_order_release);
    self_.reset();
}

// Returns true when the manager should drop its entry: the entry is stale (tickets differ) or the
// channel has nothing to do, in which case the ticket is zeroed. This runs under the same lock as
// queue_packet. A packet arriving alongside is therefore either seen here, so the entry is kept,
// or relisted by list_if_wanted under a new ticket. The wake-up is never lost.
bool channel::unlist_if_idle(std::uint64_t ticket) {
    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    if (ready_ticket_.load(std::memory_order_relaxed) != ticket) return true;
    if (wants_tick()) return false;
    ready_ticket_.store(0, std::memory_order_release);
    return true;
}

// Takes ownership of `raw`; a null packet is ignored. The light-or-heavy choice and the sampling
// flag are worked out before the lock is taken, keeping the locked part short.
void channel::queue_packet(message_packet* raw) {
    std::unique_ptr<message_packet> packet(raw);
    if (!packet) return;
    prefetch_receive_side();  // loads while the packet is sorted
    const bool light = dual_fifo_enabled() && dual_fifo_arrival_is_light(*packet);
    const general_param& general = server_config::instance().general_param_;
    const bool sampling = general.channel_update_observe_interval_ticks_.load(std::memory_order_relaxed) != 0 &&
                          general.component_type_ == CELLAPP_TYPE;

    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    // Numbered only on the empty-to-non-empty step, so the order records when the oldest waiting
    // packet began to wait. fetch_add returns the previous value, so the first number handed out
    // is 1 and 0 keeps meaning "never numbered".
    if (queued_packets() == 0)
        pending_order_.store(s_arrival_order.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
    packet_ring& queue = light ? recv_queue_light_ : recv_queue_;
    const std::size_t bytes = queue.push(packet.get());
    // Ownership passes to the ring only after push returns; if push throws, `packet` still frees
    // the packet.
    packet.release();
    (light ? recv_queue_light_size_ : recv_queue_size_).store(queue.size(), std::memory_order_release);
    // A plain load and store suffice here because every writer holds packet_mutex_. Readers
    // outside the lock see a whole, possibly older, value.
    recv_queue_bytes_.store(recv_queue_bytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    // One timestamp per packet while sampling, in arrival order across both queues. take pops them
    // one per taken packet.
    if (sampling) recv_queue_ts_.push_back(network::p1_monotonic_us());
    list_if_wanted();
}

// Hands out the last observed statistics only when they belong to tick `seq`.
bool channel::get_update_stat(std::uint64_t seq, update_stat& out) const {
    if (last_update_stat_.seq_ != seq) return false;
    out = last_update_stat_;
    return true;
}

// The parked readers are swapped out under the lock and resumed after it is released, so no
// connection is called while packet_mutex_ is held.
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

// Full as soon as either mark is reached, packets or bytes.
bool channel::receive_queue_full() const {
    const server_handler_pool_param& p = pool_param();
    return queued_packets() >= p.recv_queue_high_packets ||
           recv_queue_bytes_.load(std::memory_order_relaxed) >= p.recv_queue_high_bytes;
}

// Both counts must fall below half their marks. With marks of 1000 packets and 1,000,000 bytes,
// reading resumes only under 500 packets and under 500,000 bytes. Until then a paused reader stays
// paused, even when one count has dropped.
bool channel::below_resume_mark() const {
    const server_handler_pool_param& p = pool_param();
    return queued_packets() * 2 < p.recv_queue_high_packets &&
           recv_queue_bytes_.load(std::memory_order_relaxed) * 2 < p.recv_queue_high_bytes;
}

// Returns false, and parks nothing, when the queue is already below the resume mark. An empty
// queue might never be drained again, so a reader parked on it would never resume. The check and
// the push share take's lock, so a reader is either refused here or seen by a later take or
// clear_packet.
bool channel::park_reader(std::shared_ptr<channel_link> reader) {
    std::uint64_t packets = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
        if (below_resume_mark()) return false;
        parked_readers_.push_back(std::move(reader));
        packets = queued_packets();
    }
    // The warning is written outside the lock so logging never holds up arriving packets.
    network::log_rate_limit& limit = reading_paused_limit();
    // When a new window starts, the count of lines left out of the previous one is written first.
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

// Called without packet_mutex_ held; the vector is left empty.
void channel::resume_readers(std::vector<std::shared_ptr<channel_link>>& readers) {
    for (const std::shared_ptr<channel_link>& reader : readers) reader->resume_reading();
    readers.clear();
}

// Drops the arrival timestamps so that later ones pair with later taken packets again.
void channel::clear_enqueue_ts() {
    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    recv_queue_ts_.clear();
}

void channel::set_message_handler(message_handler handler) {
    s_message_handler.store(handler, std::memory_order_release);
}

// Exceptions from the handler are logged and swallowed, so one failing packet neither stops the
// rest of the batch nor skips its release in handle.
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

// Fills `out` with up to `max` packets: first from tier `first`, then from tier `second` with the
// room left. For example, with max 8, three light packets and ten heavy ones, it takes 3 light and
// 5 heavy, and out.light is 3. `max` is cut to CHANNEL_UPDATE_QUOTA_MAX so the fixed `arrivals`
// array cannot overflow. Readers are resumed and samples recorded after the lock is released.
std::size_t channel::take(tier first, tier second, std::size_t max, bool sampling, batch& out) {
    std::uint64_t arrivals[CHANNEL_UPDATE_QUOTA_MAX];
    std::size_t sampled = 0;
    std::vector<std::shared_ptr<channel_link>> readers;
    out.size = 0;
    out.light = 0;
    max = std::min<std::size_t>(max, CHANNEL_UPDATE_QUOTA_MAX);
    {
        std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
        std::uint64_t bytes = 0;
        for (const tier t : {first, second}) {
            // tier::none in the first slot takes nothing; in the second it stops after the first
            // tier.
            if (t == tier::none) break;
            std::atomic<std::uint64_t>& size = t == tier::light ? recv_queue_light_size_ : recv_queue_size_;
            if (size.load(std::memory_order_relaxed) == 0 || out.size == max) continue;
            packet_ring& queue = t == tier::light ? recv_queue_light_ : recv_queue_;
            const std::size_t n = queue.take(out.packets + out.size, max - out.size, bytes);
            // Loads the first cache line of each taken packet object before it is used.
            for (std::size_t i = out.size; i < out.size + n; ++i) prefetch_read(out.packets[i], CACHE_LINE_BYTES);
            out.size += n;
            if (t == tier::light) out.light += n;
            size.store(queue.size(), std::memory_order_release);
        }
        if (out.size == 0) return 0;
        const std::uint64_t queued = recv_queue_bytes_.load(std::memory_order_relaxed);
        // The byte count is lowered by all bytes taken from both tiers. It stops at zero rather
        // than wrapping.
        recv_queue_bytes_.store(queued > bytes ? queued - bytes : 0, std::memory_order_release);
        // Parked readers are freed only once both counts are below half their marks.
        if (!parked_readers_.empty() && below_resume_mark()) readers.swap(parked_readers_);
        if (sampling) {
            // One timestamp is popped per taken packet; when the deque is shorter, fewer are
            // sampled.
            while (sampled < out.size && !recv_queue_ts_.empty()) {
                arrivals[sampled++] = recv_queue_ts_.front();
                recv_queue_ts_.pop_front();
            }
        }
    }
    resume_readers(readers);
    if (sampled != 0) {
        const std::uint64_t now = network::p1_monotonic_us();
        for (std::size_t i = 0; i < sampled; ++i) {
            // A zero timestamp is skipped rather than turned into a sample.
            if (arrivals[i] != 0) cell_rxq_sampler::instance().sample(arrivals[i], now);
        }
    }
    return out.size;
}

// The handler is timed only for packets that have a classify key, and the learner is fed only
// while its gate is on. Every packet goes back to the pool after handling.
void channel::handle(message_packet* packet, observe_scope& scope) {
    std::size_t key_len = 0;
    const char* key = packet->classify_key(key_len);
    if (key != nullptr) scope.start();
    process_message_packet(packet);
    if (key != nullptr && scope.learn_on()) channel_classify_detail::learn_observe(key, key_len, scope.elapsed_us());
    message_packet_pool::release(packet);
}

// Two passes: every taken payload is prefetched before the first one is handled, so loads overlap
// handling. The light and heavy counts are added to `stat`, and the number taken is returned; 0
// means both tiers were empty.
std::uint32_t channel::drain_batch(std::uint32_t max, tier first, tier second, bool sampling, observe_scope& scope,
                                   update_stat& stat) {
    batch taken;
    const std::size_t n = take(first, second, max, sampling, taken);
    for (std::size_t i = 0; i < n; ++i) {
        const message_packet& packet = *taken.packets[i];
        // At most 256 bytes, or the whole packet when it is shorter.
        prefetch_read(packet.data(), std::min(packet.length(), kPrefetchPayloadBytes));
    }
    for (std::size_t i = 0; i < n; ++i) handle(taken.packets[i], scope);
    stat.light_processed_ += static_cast<std::uint32_t>(taken.light);
    stat.heavy_processed_ += static_cast<std::uint32_t>(n - taken.light);
    return static_cast<std::uint32_t>(n);
}

// Reads its own settings; the manager passes one snapshot to every channel of a tick instead.
void channel::update(std::uint64_t seq) { update(seq, drain_settings::read()); }

// A closed or otherwise undrainable channel is skipped. In dual mode, dual_fifo_drain fills the
// tick number itself. In single-queue mode, a budget of 0 drains by count only, and any other
// budget is capped at CHANNEL_UPDATE_TIME_BUDGET_MAX_MS.
void channel::update(std::uint64_t seq, const drain_settings& settings) {
    if (!drainable()) return;
    observe_scope scope(settings.learn_on);
    update_stat stat;

    if (settings.dual_on) {
        dual_fifo_drain(scope, settings.quota, settings.light_budget_ms, settings.heavy_budget_ms, settings.observe(),
                        seq, settings.sampling, stat);
        if (settings.observe()) last_update_stat_ = stat;
        return;
    }

    const std::uint32_t capped = std::min(settings.budget_ms, CHANNEL_UPDATE_TIME_BUDGET_MAX_MS);
    if (capped == 0)
        count_drain(settings.quota, settings.sampling, scope, stat);
    else
        budget_drain(settings.quota, capped, settings.sampling, scope, stat);
    // drain_batch counted light and heavy packets, but single-queue statistics report only
    // processed_, so the split is cleared.
    stat.light_processed_ = 0;
    stat.heavy_processed_ = 0;
    if (settings.observe()) {
        stat.seq_ = seq;
        last_update_stat_ = stat;
    }
}

// Without the dual queue only one queue is fed; light packets still queued from before the
// dual queue was switched off are served first. Packets are taken a quota at a time.
void channel::count_drain(std::uint32_t quota, bool sampling, observe_scope& scope, update_stat& stat) {
    // Quota 3 with 5 packets queued: one batch of 3 is taken, processed_ reaches 3 and
    // quota_limited_ is set. With only 2 queued, the second batch returns 0 and the flag stays
    // false. A quota of 0 takes nothing and is reported as quota-limited.
    while (stat.processed_ < quota) {
        const std::uint32_t n = drain_batch(quota - stat.processed_, tier::light, tier::heavy, sampling, scope, stat);
        if (n == 0) return;
        stat.processed_ += n;
    }
    stat.quota_limited_ = true;
}

// One packet at a time, with the clock read before each packet. A budget of 2 ms is 2000 us, and
// the packet that starts at 1999 us still runs to its end. The time spent is recorded whether or
// not the tick is observed.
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
            if (drain_batch(1, tier::light, tier::heavy, sampling, scope, stat) == 0) break;
            // processed_ counts only packets actually taken, so reaching the quota ends the tick.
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
                              update_stat& stat) {
    stat.dual_fifo_on_ = true;
    const std::uint64_t light_us = static_cast<std::uint64_t>(light_budget_ms) * 1000;
    const std::uint64_t heavy_us = static_cast<std::uint64_t>(heavy_budget_ms) * 1000;
    // Timed when either budget is nonzero; both budgets count from the start of this channel's
    // drain.
    const bool timed = light_us != 0 || heavy_us != 0;
    // The clock is read only for the budgets or the statistics of an observed tick.
    const steady_clock::time_point start = timed || observe ? steady_clock::now() : steady_clock::time_point();
    std::uint32_t taken = 0;
    for (;;) {
        if (taken >= quota) {
            stat.quota_limited_ = true;
            break;
        }
        // Untimed, a quota's packets are taken at once; timed, one at a time, the clock read
        // between them.
        std::uint32_t max = quota - taken;
        tier first = tier::light;
        tier second = tier::heavy;
        if (timed) {
            max = 1;
            const std::uint64_t spent = whole_us_since(start);
            const bool light_window = light_us != 0 && spent < light_us;
            // Light 2 ms and heavy 5 ms: at 1000 us light goes first, at 3000 us only heavy
            // packets are taken, and at 5000 us the drain stops. With light 3 ms and heavy 2 ms,
            // the drain stops as soon as the light window closes.
            if (!light_window && spent >= heavy_us) {
                stat.budget_stopped_ = true;
                stat.quota_limited_ = true;
                break;
            }
            // With no light window, only the very first take puts light first. Every later take
            // tries heavy first and falls back to light.
            if (light_us == 0 && taken != 0) {
                first = tier::heavy;
                second = tier::light;
            } else if (!light_window && light_us != 0) {
                first = tier::heavy;
                second = tier::none;
            }
        }
        const std::uint32_t n = drain_batch(max, first, second, sampling, scope, stat);
        // An empty result ends the tick. In the heavy-only phase this happens once the heavy queue
        // is empty, even while light packets wait.
        if (n == 0) break;
        taken += n;
    }
    // processed_ is the sum of the tier counts kept by drain_batch.
    stat.processed_ = stat.light_processed_ + stat.heavy_processed_;
    if (!observe) return;  // the statistics are kept from observed ticks only
    stat.elapsed_us_ = whole_us_since(start);
    stat.seq_ = seq;
    // The queue depths are read under the lock, since packets keep arriving.
    std::lock_guard<std::recursive_mutex> lock(packet_mutex_);
    stat.light_depth_ = static_cast<std::uint32_t>(recv_queue_light_.size());
    stat.heavy_depth_ = static_cast<std::uint32_t>(recv_queue_.size());
}

}  // namespace vorn
