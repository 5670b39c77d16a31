/*
 * Runs the process-wide pool: a free list of shared connector handles guarded by one recursive
 * mutex, each handle's deleter (release) selecting the pool's database again and pushing the
 * connector back, or destroying it when the pool is stopped or the list already holds pool_high.
 * grab takes the list's front or, when the list is low, reserves a growth in pool_building_,
 * builds connections without the lock, merges them under it and keeps the first; requests finding
 * the list empty during another's growth wait on pool_changed_. Nothing is lent until init starts
 * the pool; uninit stops it and empties the list. Atomic counters and 60 s windows limit the
 * failure logs and feed the optional observation line.
 */
#include "redis/redis_connector_pool.h"

#include <ctime>

#include <sched.h>

#include <boost/container/detail/singleton.hpp>
#include <fmt/format.h>

#include "helper/boost_logger.h"

// Process-wide totals shared by every pool object: init and uninit calls, not-started grabs, and
// the 60 s window that lets the not-started warning through once per window.
std::atomic<uint64_t> redis_connector_pool::s_init_total_{0};
std::atomic<uint64_t> redis_connector_pool::s_uninit_total_{0};
std::atomic<uint64_t> redis_connector_pool::s_nostart_early_total_{0};
std::atomic<uint64_t> redis_connector_pool::s_nostart_win_start_{0};
std::atomic<uint64_t> redis_connector_pool::s_nostart_win_count_{0};
std::atomic<uint64_t> redis_connector_pool::s_nostart_suppressed_{0};

namespace {

const char* const kLinePrefix = "redis: -- ";

// Wall-clock seconds; a clock set backwards makes roll_window start a new window at once.
uint64_t now_seconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// Starts a new window at `now` when `now` lies before the window's start or a whole window
// after it. True for the one caller that moved the start: that call is the window's first.
bool roll_window(std::atomic<uint64_t>& start, uint64_t now) {
    // With a 60 s window: start 100 and now 130 stays inside; now 160 (a whole window later) or
    // now 90 (before the start) tries to move the start. Among racing threads
    // compare_exchange_strong lets only the one still seeing the old start win; the rest return
    // false as if inside the window. A start of 0 rolls on the first call.
    uint64_t begun = start.load();
    if (now >= begun && now - begun < redis_connector_pool::kWindowSeconds) return false;
    return start.compare_exchange_strong(begun, now);
}

void raise_to(std::atomic<uint64_t>& maximum, uint64_t value) {
    uint64_t seen = maximum.load();
    // On failure compare_exchange_weak reloads seen, so the loop ends once the stored maximum is
    // at least value, whoever wrote it.
    while (seen < value && !maximum.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

redis_connector_pool& redis_connector_pool::instance() {
    return boost::container::dtl::singleton_default<redis_connector_pool>::instance();
}

redis_connector_pool::~redis_connector_pool() { uninit(); }

// The recursive mutex is held for the whole call, including create, which locks it again; grabs
// therefore wait until all pool_init connections are made.
bool redis_connector_pool::init(const std::string& ip, uint16_t port, uint32_t cache_zone,
                                size_t connect_timeout, size_t pool_init, size_t pool_low,
                                size_t pool_high, size_t pool_inc, size_t pool_max,
                                uint32_t observe_interval_seconds) {
    std::lock_guard<mutex_t> lock(mutex_);
    // Set before create because push_nolock refuses every connector while start_ is false.
    start_ = true;
    host_ = ip;
    port_ = port;
    cache_zone_ = cache_zone;
    connect_timeout_ = connect_timeout;
    pool_low_ = pool_low;
    pool_high_ = pool_high;
    pool_inc_ = pool_inc;
    pool_max_ = pool_max;

    // The message spells out the range 0..3600, the value of kObserveIntervalMax.
    if (observe_interval_seconds > kObserveIntervalMax) {
        VORN_LOG(warning) << "[P08_POOL] observe_interval_seconds out of range: "
                          << observe_interval_seconds << " (valid " << "0" << ".."
                          << "3600" << "; 0 = off) -> falling back to " << "0"
                          << " (observation OFF)";
        observe_interval_seconds = 0;
    }
    observe_interval_seconds_ = observe_interval_seconds;
    // Observation and grab-failure counters restart on each init; grabfail_suppressed_total_,
    // observe_nostart_early_ and observe_uninit_total_ keep counting across inits.
    observe_next_ts_ = 0;
    observe_window_start_ = 0;
    observe_window_count_ = 0;
    observe_window_dropped_ = 0;
    observe_total_ = 0;
    observe_empty_no_build_ = 0;
    observe_empty_after_build_ = 0;
    observe_empty_streak_ = 0;
    observe_empty_streak_max_ = 0;
    grabfail_window_start_ = 0;
    grabfail_window_count_ = 0;
    grabfail_suppressed_window_ = 0;

    s_init_total_.fetch_add(1);
    // A window start of 0 makes the first not-started grab after a later uninit log its warning at
    // once.
    s_nostart_win_start_ = 0;
    s_nostart_win_count_ = 0;

    return create(pool_init);
}

bool redis_connector_pool::create(size_t count) {
    std::lock_guard<mutex_t> lock(mutex_);
    const endpoint ep = endpoint_locked();
    // Stops at the first connector that fails to connect or is refused: with pool_init 10 and
    // pool_high 8, eight are kept, the ninth is destroyed and init returns false; pool_count_
    // counts only those kept.
    for (size_t i = 0; i < count; ++i) {
        if (!push(make(ep), build_path)) return false;
        ++pool_count_;
    }
    return true;
}

std::unique_ptr<redis_connector> redis_connector_pool::make(const endpoint& ep) {
    auto rc = std::make_unique<redis_connector>();
    if (rc->connect(ep.host, ep.port, ep.zone) != 0) return nullptr;
    return rc;
}

redis_connector_pool::endpoint redis_connector_pool::endpoint_locked() const {
    return endpoint{host_, port_, cache_zone_};
}

bool redis_connector_pool::push(std::unique_ptr<redis_connector> rc, push_path path) {
    std::lock_guard<mutex_t> lock(mutex_);
    return push_nolock(std::move(rc), path);
}

bool redis_connector_pool::push_nolock(std::unique_ptr<redis_connector> rc, push_path path) {
    // A null connector from a failed make is refused without touching pool_count_.
    if (!rc) return false;
    if (start_ && redis_connector_list_.size() < pool_high_) {
        redis_connector* raw = rc.get();
        // Each free entry is already a shared handle whose deleter is release, so the object grab
        // hands out is the one stored here; the lambda captures this, so the pool must outlive the
        // entry.
        redis_connector_ptr entry(raw, [this](redis_connector* p) { release(p); });
        // rc gives up ownership only once entry holds the pointer, so the connector is never owned
        // twice.
        rc.release();
        redis_connector_list_.push_back(std::move(entry));
        pool_changed_.notify_all();
        return true;
    }
    rc.reset();
    // Only a returned connector was counted in pool_count_ before; a built one is counted by its
    // caller after a successful push, so a refused one needs no decrement.
    if (path == return_path && pool_count_ > 0) --pool_count_;
    return false;
}

void redis_connector_pool::release(redis_connector* rc) noexcept {
    // Takes ownership, so a connector that push refuses, or one caught by an exception on the way
    // back, is deleted when owned goes out of scope.
    std::unique_ptr<redis_connector> owned(rc);
    try {
        uint32_t zone = 0;
        {
            std::lock_guard<mutex_t> lock(mutex_);
            // The zone is read under the lock, but the SELECT below runs without it so its network
            // exchange holds up no other request.
            zone = cache_zone_;
        }
        if (owned->getCacheZone() != zone) owned->select(zone);
        push(std::move(owned), return_path);
    } catch (const std::exception& e) {
        VORN_LOG(error) << kLinePrefix << "release failed: " << e.what();
    }
}

size_t redis_connector_pool::compute_build_needed_locked(size_t request) const {
    // Example: low 2, free list 2, count 5, building 0, max 10 gives a growth of request; a free
    // list of 3, or count plus building at 10, gives 0.
    if (start_ && redis_connector_list_.size() <= pool_low_ && pool_count_ + pool_building_ < pool_max_) {
        return request;
    }
    return 0;
}

redis_connector_ptr redis_connector_pool::merge_built_locked(
    std::vector<std::unique_ptr<redis_connector>>& built) {
    redis_connector* first = nullptr;
    for (std::unique_ptr<redis_connector>& rc : built) {
        redis_connector* raw = rc.get();
        // Pushes in build order and stops at the first refusal (pool stopped, or free list at
        // pool_high); the lock is held throughout, so no other request can take first before it is
        // removed below.
        if (!push_nolock(std::move(rc), build_path)) break;
        ++pool_count_;
        if (first == nullptr) first = raw;
    }
    built.clear();  // destroys the ones after a refusal
    if (first == nullptr) return nullptr;
    // Takes the first built connector back out of the list by address for the caller; the rest
    // stay free.
    for (auto it = redis_connector_list_.begin(); it != redis_connector_list_.end(); ++it) {
        if (it->get() == first) {
            redis_connector_ptr mine = std::move(*it);
            redis_connector_list_.erase(it);
            return mine;
        }
    }
    return nullptr;
}

redis_connector_ptr redis_connector_pool::grab() {
    bool empty_no_build = false;
    bool empty_after_build = false;
    endpoint ep;
    redis_connector_ptr rc;
    using clock = std::chrono::steady_clock;
    bool waiting = false;
    clock::time_point wait_limit;
    // Each pass takes the lock afresh and ends in a connector, a wait for another request's
    // growth, or a yield.
    for (int pass = 1; pass <= kGrabPasses && !rc; ++pass) {
        std::unique_lock<mutex_t> lock(mutex_);
        if (!start_) {
            lock.unlock();
            note_failure(empty_no_build, false);
            return nostart_exit_path();
        }
        ep = endpoint_locked();
        const size_t to_build = compute_build_needed_locked(pool_inc_);
        const bool built_pass = to_build > 0;
        if (built_pass) {
            // Reserved before the lock is released, so that concurrent requests see the
            // growth under way; the reservation ends when the merge accounts for what was built.
            pool_building_ += to_build;
            lock.unlock();
            std::vector<std::unique_ptr<redis_connector>> built;
            try {
                built.reserve(to_build);
                for (size_t i = 0; i < to_build; ++i) {
                    std::unique_ptr<redis_connector> made = make(ep);
                    // Building stops at the first failed connect, so fewer than to_build may be
                    // made.
                    if (!made) break;
                    built.push_back(std::move(made));
                }
            } catch (...) {
                lock.lock();
                pool_building_ -= to_build;
                pool_changed_.notify_all();
                throw;
            }
            lock.lock();
            pool_building_ -= to_build;
            pool_changed_.notify_all();
            if (!built.empty()) {
                rc = merge_built_locked(built);
                if (rc) break;
            }
        }
        // Also reached after a growth whose merge kept nothing, so a connector freed meanwhile can
        // still be taken.
        if (!redis_connector_list_.empty()) {
            rc = std::move(redis_connector_list_.front());
            redis_connector_list_.pop_front();
            break;
        }
        if (!built_pass && pool_building_ > 0) {
            // Another request builds a growth: wait for a connection from it.
            if (!waiting) {
                waiting = true;
                // Set once, on the first wait, so all waits of one request together last at most
                // kGrowthWait.
                wait_limit = clock::now() + kGrowthWait;
            }
            if (pool_changed_.wait_until(lock, wait_limit, [this] {
                    return !start_ || pool_building_ == 0 || !redis_connector_list_.empty();
                })) {
                // Woken because the pool stopped, the growth ended or a connector came free; the
                // next pass sees which.
                continue;
            }
            empty_no_build = true;
            break;
        }
        lock.unlock();
        // A request that built but kept nothing gives up at once instead of building again.
        if (built_pass) {
            empty_after_build = true;
            break;
        }
        empty_no_build = true;
        // With 257 passes this yields at most 256 times; no yield follows the last pass.
        if (pass < kGrabPasses) sched_yield();
    }
    // lend runs without the lock, since PING and a possible reconnect may each take up to 1.5 s.
    if (rc && lend(rc, ep)) {
        // A successful grab ends the streak of failures counted by note_failure.
        if (observe_interval_seconds_ != 0) observe_empty_streak_ = 0;
        maybe_observe();
        return rc;
    }
    // When lend failed, dropping the handle runs release, which hands the connector back the same
    // way as any return.
    rc.reset();
    note_failure(empty_no_build, empty_after_build);
    if (grabfail_should_log()) VORN_LOG(error) << kLinePrefix << "grab failed!!!";
    maybe_observe();
    return nullptr;
}

bool redis_connector_pool::lend(const redis_connector_ptr& rc, const endpoint& ep) {
    if (rc->ping() == 1) return true;
    VORN_LOG(error) << kLinePrefix << "ping failed!!!";
    rc->disconnect();
    // Reconnecting also selects ep.zone, the pool's database as read at the start of the grab's
    // last pass.
    if (rc->connect(ep.host, ep.port, ep.zone) != 0) return false;
    VORN_LOG(normal) << kLinePrefix << "reconnect ok!!!";
    return true;
}

void redis_connector_pool::note_failure(bool empty_no_build, bool empty_after_build) {
    if (observe_interval_seconds_ == 0) return;
    if (empty_no_build) observe_empty_no_build_.fetch_add(1);
    if (empty_after_build) observe_empty_after_build_.fetch_add(1);
    // fetch_add returns the streak before this failure: a streak of 2 becomes 3, and the maximum
    // rises to 3 if it was lower.
    raise_to(observe_empty_streak_max_, observe_empty_streak_.fetch_add(1) + 1);
}

bool redis_connector_pool::grabfail_should_log() {
    // The first failure in each 60 s window is logged; later ones are only counted as suppressed,
    // per window and in total.
    if (roll_window(grabfail_window_start_, now_seconds())) {
        grabfail_window_count_ = 1;
        grabfail_suppressed_window_ = 0;
        return true;
    }
    grabfail_window_count_.fetch_add(1);
    grabfail_suppressed_window_.fetch_add(1);
    grabfail_suppressed_total_.fetch_add(1);
    return false;
}

redis_connector_ptr redis_connector_pool::nostart_exit_path() {
    // Every not-started grab is counted; the static window below, shared by all pools in the
    // process, lets at most one warning through per 60 s.
    const uint64_t nostart = s_nostart_early_total_.fetch_add(1) + 1;
    observe_nostart_early_.fetch_add(1);
    if (roll_window(s_nostart_win_start_, now_seconds())) {
        s_nostart_win_count_ = 1;
    } else {
        s_nostart_win_count_.fetch_add(1);
        s_nostart_suppressed_.fetch_add(1);
        return nullptr;
    }
    uint64_t nstart = 0;
    uint64_t nstop = 0;
    {
        std::lock_guard<mutex_t> lock(mutex_);
        nstart = s_init_total_.load();
        nstop = s_uninit_total_.load();
    }
    const int64_t live_now = live();
    // nstart 0 means init never ran in this process; otherwise uninit stopped a pool that had been
    // started.
    if (nstart == 0) {
        VORN_LOG(warning) << "[P08_POOL] pool not initialised: grab() returns empty and NO"
                          << " connection is ever attempted. nostart:" << nostart
                          << " nstart:" << nstart << " nstop:" << nstop << " live:" << live_now
                          << " (check <serverapp><redis><ip>/<port>; if empty,"
                          << " routerapp::initializeRedis() returns 0 and the pool is never"
                          << " initialised). Note: the pool observation line [P08_POOL] is"
                          << " OFF by default, so without this line this state would be"
                          << " indistinguishable from a healthy pool.";
    } else {
        VORN_LOG(warning) << "[P08_POOL] pool not started (uninit was called): grab() returns"
                          << " empty. nostart:" << nostart << " nstart:" << nstart
                          << " nstop:" << nstop << " live:" << live_now;
    }
    return nullptr;
}

void redis_connector_pool::maybe_observe() {
    const uint32_t interval = observe_interval_seconds_;
    if (interval == 0) return;
    const uint64_t now = now_seconds();
    uint64_t due = observe_next_ts_.load();
    // A due time of 0, as after init, lets the first call log at once.
    if (due != 0 && now < due) return;
    // Only the caller whose compare-exchange moves the due time writes the line; the others
    // return.
    if (!observe_next_ts_.compare_exchange_strong(due, now + interval)) return;

    size_t pc = 0, free_count = 0, maximum = 0, high = 0, low = 0, inc = 0;
    bool started = false;
    {
        std::lock_guard<mutex_t> lock(mutex_);
        pc = pool_count_;
        free_count = redis_connector_list_.size();
        maximum = pool_max_;
        high = pool_high_;
        low = pool_low_;
        inc = pool_inc_;
        started = start_;
    }
    const int64_t live_now = live();
    // def counts live connectors beyond those the pool counts, such as ones built and not yet
    // merged; defh prints it as unsigned hex, so -1 shows as FFFFFFFFFFFFFFFF.
    const int64_t def = live_now - static_cast<int64_t>(pc);
    // Every live connector not on the free list counts as lent, including ones the pool never
    // made.
    const int64_t lent = live_now - static_cast<int64_t>(free_count);
    const uint64_t n = observe_total_.fetch_add(1) + 1;

    const uint64_t no_build = observe_empty_no_build_.load();
    const uint64_t after_build = observe_empty_after_build_.load();
    const uint64_t streak = observe_empty_streak_.load();
    const uint64_t streak_max = observe_empty_streak_max_.load();
    const uint64_t nostart = observe_nostart_early_.load();
    const uint64_t gfs = grabfail_suppressed_window_.load();
    const uint64_t gfs_total = grabfail_suppressed_total_.load();

    uint64_t drop = 0;
    // Lines past kObserveWindowLines in one 60 s window are still written; drop only reports how
    // many went over.
    if (roll_window(observe_window_start_, now)) {
        observe_window_count_ = 1;
        observe_window_dropped_ = 0;
    } else {
        drop = observe_window_dropped_.load();
        if (observe_window_count_.fetch_add(1) + 1 > kObserveWindowLines) {
            observe_window_dropped_.fetch_add(1);
            ++drop;
        }
    }

    VORN_LOG(debug) << "[P08_POOL]" << " pc:" << pc << " live:" << live_now << " def:" << def
                    << " defh:" << fmt::format("{:X}", static_cast<uint64_t>(def))
                    << " free:" << free_count << " lent:" << lent << " max:" << maximum
                    << " high:" << high << " low:" << low << " inc:" << inc
                    << " atcap:" << (pc >= maximum ? 1 : 0) << " emp:" << streak
                    << " empmax:" << streak_max << " started:" << (started ? 1 : 0)
                    << " nb:" << no_build << " ab:" << after_build << " n:" << n
                    << " drop:" << drop << " gfs:" << gfs << " gfsT:" << gfs_total
                    << " nostart:" << nostart;
}

void redis_connector_pool::uninit() {
    std::lock_guard<mutex_t> lock(mutex_);
    // With start_ false, returned connectors are destroyed instead of pushed, and waiting grabs
    // wake and return empty.
    start_ = false;
    pool_changed_.notify_all();
    s_uninit_total_.fetch_add(1);
    observe_uninit_total_.fetch_add(1);
    // clear runs with the mutex held; it is recursive, so the release each entry triggers can lock
    // it again.
    clear();
}

void redis_connector_pool::clear() {
    // Swapped out first so the releases triggered below never change the list being walked.
    std::list<redis_connector_ptr> entries;
    entries.swap(redis_connector_list_);
    for (redis_connector_ptr& entry : entries) {
        // Disconnected first so the release run by reset sends nothing to the server; with start_
        // false that release destroys the connector.
        entry->disconnect();
        entry.reset();
    }
    // Lent connectors are no longer counted; when returned they find pool_count_ at 0 and leave it
    // there.
    pool_count_ = 0;
}

size_t redis_connector_pool::count() {
    std::lock_guard<mutex_t> lock(mutex_);
    return pool_count_;
}
