// The process-wide pool of Redis connections.
//
// `init` starts the pool on one server and database; `grab` lends a connector as a shared
// reference whose deleter gives it back (dropping the last copy returns it). A lent connector
// is checked with PING and reconnected once when the check fails. When the free list holds
// `pool_low` or fewer and fewer than `pool_max` connections exist or are being built, a
// request reserves `pool_inc` new connections under the lock, builds them outside it and
// keeps the first for itself, so concurrent requests never take the pool past
// `pool_max + pool_inc - 1`; the free list never holds more than `pool_high` (others are
// destroyed on return). A request never waits for ever: one that finds the list empty while
// another request builds a growth waits for that growth (at most kGrowthWait, the connector's
// connect time-out, in all) and takes a connection from it; with nothing to build or wait for
// it yields at most 256 times and then returns empty.
//
// Threads: any thread may grab and return connectors, and init/uninit may run on any thread.
// The pool must outlive every connector it lent (the singleton lives until process exit).
// Lines written: "redis: -- ping failed!!!" (error) and "reconnect ok!!!" (normal) per failed
// check, "grab failed!!!" (error) at most once per 60 s, the not-started warning at most once
// per 60 s per process, and the "[P08_POOL]" observation line (debug) at most once per
// `observe_interval_seconds` when that is not 0.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "redis/redis_connector.h"

using redis_connector_ptr = std::shared_ptr<redis_connector>;

class redis_connector_pool {
public:
    using mutex_t = std::recursive_mutex;
    enum push_path { return_path = 0, build_path = 1 };

    static constexpr uint32_t kObserveIntervalMax = 3600;
    static constexpr int kGrabPasses = 257;
    static constexpr uint64_t kWindowSeconds = 60;
    static constexpr uint64_t kObserveWindowLines = 60;
    // Longest wait of a request for a growth another request builds: the connect time-out.
    static constexpr std::chrono::microseconds kGrowthWait{redis_connector::kTimeoutSeconds * 1000000 +
                                                           redis_connector::kTimeoutMicroseconds};

    redis_connector_pool() = default;
    // Runs uninit.
    ~redis_connector_pool();
    redis_connector_pool(const redis_connector_pool&) = delete;
    redis_connector_pool& operator=(const redis_connector_pool&) = delete;

    // The process-wide pool, created during static initialisation.
    static redis_connector_pool& instance();

    // Starts the pool and makes `pool_init` connections (each: 1.5 s connect time-out, then
    // SELECT of `cache_zone`). True when all were made and kept; false leaves the pool started
    // with the connections made so far. `connect_timeout` is stored only. An
    // `observe_interval_seconds` above 3600 turns observation off after a warning.
    bool init(const std::string& ip, uint16_t port, uint32_t cache_zone, size_t connect_timeout,
              size_t pool_init, size_t pool_low, size_t pool_high, size_t pool_inc,
              size_t pool_max, uint32_t observe_interval_seconds);

    // A connector on the pool's database, or empty (pool not started, nothing free after the
    // growth step or after the last pass, or a failed reconnect). The borrower may select
    // another database; the return path selects the pool's one again.
    redis_connector_ptr grab();

    // Stops the pool and destroys the free connectors; connectors lent now are destroyed when
    // returned. Can run any number of times.
    void uninit();

    // Connections made and not yet destroyed (free and lent).
    size_t count();
    // Connectors in existence in the process.
    static int64_t live() { return redis_connector::live_count(); }

private:
    struct endpoint {
        std::string host;
        uint16_t port = 0;
        uint32_t zone = 0;
    };

    void release(redis_connector* rc) noexcept;
    bool push(std::unique_ptr<redis_connector> rc, push_path path);
    bool push_nolock(std::unique_ptr<redis_connector> rc, push_path path);
    bool create(size_t count);
    static std::unique_ptr<redis_connector> make(const endpoint& ep);
    redis_connector_ptr merge_built_locked(std::vector<std::unique_ptr<redis_connector>>& built);
    size_t compute_build_needed_locked(size_t request) const;
    endpoint endpoint_locked() const;
    void clear();
    // PING, and one reconnect when it fails; false when the connector is unusable.
    bool lend(const redis_connector_ptr& rc, const endpoint& ep);
    void note_failure(bool empty_no_build, bool empty_after_build);
    void maybe_observe();
    bool grabfail_should_log();
    redis_connector_ptr nostart_exit_path();

    std::atomic<uint32_t> observe_interval_seconds_{0};
    std::atomic<uint64_t> observe_next_ts_{0};
    std::atomic<uint64_t> observe_window_start_{0};
    std::atomic<uint64_t> observe_window_count_{0};
    std::atomic<uint64_t> observe_total_{0};
    std::atomic<uint64_t> observe_empty_no_build_{0};
    std::atomic<uint64_t> observe_empty_after_build_{0};
    std::atomic<uint64_t> observe_empty_streak_{0};
    std::atomic<uint64_t> observe_empty_streak_max_{0};
    std::atomic<uint64_t> observe_window_dropped_{0};
    std::atomic<uint64_t> grabfail_window_start_{0};
    std::atomic<uint64_t> grabfail_window_count_{0};
    std::atomic<uint64_t> grabfail_suppressed_window_{0};
    std::atomic<uint64_t> grabfail_suppressed_total_{0};
    std::atomic<uint64_t> observe_nostart_early_{0};
    std::atomic<uint64_t> observe_uninit_total_{0};

    mutex_t mutex_;
    std::string host_;
    uint16_t port_ = 0;
    uint32_t cache_zone_ = 0;
    size_t pool_count_ = 0;
    size_t pool_building_ = 0;  // connections reserved by growth steps still building them
    // Signalled when a growth ends, a connector joins the free list or the pool stops.
    std::condition_variable_any pool_changed_;
    size_t pool_low_ = 0;
    size_t pool_high_ = 0;
    size_t pool_inc_ = 0;
    size_t pool_max_ = 0;
    size_t connect_timeout_ = 0;
    bool start_ = false;
    std::list<redis_connector_ptr> redis_connector_list_;

    static std::atomic<uint64_t> s_init_total_;
    static std::atomic<uint64_t> s_uninit_total_;
    static std::atomic<uint64_t> s_nostart_early_total_;
    static std::atomic<uint64_t> s_nostart_win_start_;
    static std::atomic<uint64_t> s_nostart_win_count_;
    static std::atomic<uint64_t> s_nostart_suppressed_;
};
