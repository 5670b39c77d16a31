// Bookkeeping of operator console commands fanned out to several channels.
//
// Each command becomes a task with an id (from 1, never reused), the key of the console
// channel that issued it (the commander) and the target channel keys that must answer.
// A task ends when its last target reports success, at the first failure, when it is the
// oldest of 20 open tasks and another is created, or when `update` finds it more than 20
// whole seconds old. Not thread-safe: one thread (the master's tick thread) makes every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {
namespace util {

class console_task_complete_checker {
public:
    using clock = std::chrono::steady_clock;
    using now_fn = std::function<clock::time_point()>;

    static constexpr std::int64_t TIMEOUT_SECONDS = 20;
    static constexpr std::size_t MAX_TASK_NUMS = 20;

    struct task_info {
        std::uint64_t task_id = 0;
        clock::time_point created_time;
        std::string commander_channel_key;
        std::unordered_map<std::string, bool> complete_status;  // target key -> reported success
        std::uint64_t total_count = 0;
        std::uint64_t uncomplete_count = 0;
    };

    // `now` is the time source (the steady clock unless a caller supplies another).
    explicit console_task_complete_checker(now_fn now = &clock::now);

    // The process-wide checker, created before main runs.
    static console_task_complete_checker& instance();

    // Opens a task for the target keys (an empty list is accepted; a key named twice counts
    // once); may first evict the oldest open task. Returns the new id.
    std::uint64_t create_task(const std::string& commander_channel_key,
                              const std::vector<std::string>& channel_keys);

    // Records one target's answer. For a known task fills `commander_channel_key` (left
    // untouched for an unknown id) and returns true exactly when this success completed the
    // task. A failure ends the task at once.
    bool mark_one_channel_complete(std::uint64_t task_id, const std::string& channel_key, bool success,
                                   std::string& commander_channel_key);

    // The open task of the id, or null (never created, or ended); valid until the next call
    // that changes the tasks.
    const task_info* find_task(std::uint64_t task_id) const;

    // Drops every task more than TIMEOUT_SECONDS whole seconds old.
    void update();

    // Removes the oldest task when MAX_TASK_NUMS or more are open.
    void delete_over_limit_tasks();

    std::size_t task_count() const { return tasks_.size(); }

private:
    std::uint64_t task_id_mark = 0;
    std::unordered_map<std::uint64_t, task_info> tasks_;
    now_fn now_;
};

}  // namespace util
}  // namespace vorn
