/*
 * Tracks the bytes a connection's send side holds in one atomic counter, and keeps a mutex-guarded
 * list of readers to resume once that count drains. reserve and release change the counter without
 * the lock. release takes the lock only when watched_ says readers are waiting and the count has
 * fallen below half the limit. watch adds a reader, then checks the count again and takes the
 * reader back out if there is already room. close and wake empty the list under the lock and
 * resume the readers after it is released.
 */
#include "server/links/send_budget.h"

#include <algorithm>
#include <utility>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "server/channel/channel_link.h"

namespace vorn {

bool send_budget::reserve(std::uint64_t bytes, std::uint64_t limit) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
        // A failed compare-exchange reloads held, so the test runs again on the new value; with
        // 900 held, 200 asked and a limit of 1000, the call returns false.
        if (held + bytes > limit) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_seq_cst, std::memory_order_relaxed));
    return true;
}

void send_budget::release(std::uint64_t bytes, std::uint64_t limit) {
    // fetch_sub returns the count before the subtraction: with 700 before, 300 released and a
    // limit of 1000, 400 doubled is 800, below 1000, so the watchers are woken.
    const std::uint64_t before = held_.fetch_sub(bytes, std::memory_order_seq_cst);
    // The watcher's store comes before its own look at the held bytes: one of the two sees the other.
    if (watched_.load(std::memory_order_seq_cst) && (before - bytes) * 2 < limit) wake();
}

send_budget::watching send_budget::watch(std::shared_ptr<channel_link> reader, std::uint64_t bytes,
                                         std::uint64_t limit) {
    // Only the address is kept because reader is moved into the list; the later search matches
    // this same entry by pointer.
    const channel_link* const kept = reader.get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return watching::closed;
        // Readers whose connections went while they waited are let go before the list grows.
        if (watchers_.size() == watchers_.capacity()) {
            watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(),
                                           [](const std::shared_ptr<channel_link>& w) { return !w->alive(); }),
                            watchers_.end());
        }
        watchers_.push_back(std::move(reader));
        // The flag is set after the push and under the lock, so a release that reads true finds
        // this reader when wake takes the lock.
        watched_.store(true, std::memory_order_seq_cst);
    }
    const std::uint64_t held = held_.load(std::memory_order_seq_cst);
    // Not yet fitting below half: something is still held, whose release below half resumes it.
    if (held * 2 >= limit || held + bytes > limit) return watching::kept;
    // Drained meanwhile: the reader goes on at once (a resumption a release may have sent it
    // meanwhile finds it reading and does nothing).
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(watchers_.begin(), watchers_.end(),
                                 [kept](const std::shared_ptr<channel_link>& w) { return w.get() == kept; });
    if (it != watchers_.end()) watchers_.erase(it);
    // The flag is cleared only when no other watcher remains, so later releases still wake the
    // ones left.
    if (watchers_.empty()) watched_.store(false, std::memory_order_seq_cst);
    return watching::fits;
}

void send_budget::close() {
    std::vector<std::shared_ptr<channel_link>> readers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // The list is taken out under the lock and the readers are resumed after it is released,
        // so resume_reading never runs while mutex_ is held.
        readers.swap(watchers_);
        watched_.store(false, std::memory_order_seq_cst);
    }
    for (const std::shared_ptr<channel_link>& reader : readers) reader->resume_reading();
}

void send_budget::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    watchers_.clear();
    watched_.store(false, std::memory_order_seq_cst);
    // The held count is reset as well, so bytes left uncounted by the previous connection do not
    // carry over.
    held_.store(0, std::memory_order_seq_cst);
}

void send_budget::wake() {
    std::vector<std::shared_ptr<channel_link>> readers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readers.swap(watchers_);
        watched_.store(false, std::memory_order_seq_cst);
    }
    for (const std::shared_ptr<channel_link>& reader : readers) reader->resume_reading();
}

void log_send_over_budget(std::uint64_t queued, std::uint64_t frame, std::uint64_t limit,
                          const boost::asio::ip::tcp::endpoint& peer, bool closing) {
    // One static limiter is shared by every caller in the process.
    static network::log_rate_limit s_limit(60, 60, 60);
    // At a window's rollover the number of warnings left out is logged once, before this call's
    // own warning is weighed.
    if (s_limit.consume_rollover()) {
        if (const std::uint32_t suppressed = s_limit.take_suppressed())
            VORN_LOG(warning) << "[SendBudget] window summary -- suppressed:" << suppressed;
    }
    if (!s_limit.allow(false)) return;
    VORN_LOG(warning) << "[SendBudget] send refused, the send queue would exceed its budget -- queued:" << queued
                      << " frame:" << frame << " limit:" << limit << " ip:" << peer.address().to_string() << ":"
                      << peer.port() << " action:" << (closing ? "close_connection" : "keep_open");
}

}  // namespace vorn
