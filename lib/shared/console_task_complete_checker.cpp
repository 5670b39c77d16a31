/*
 * Tracks console tasks sent to several channels until each channel reports success, one reports
 * failure, or the task ages out. create_task numbers a task and marks each named channel pending.
 * mark_one_channel_complete records replies and returns true only for the reply that completes the
 * task, which is then erased. update drops tasks older than TIMEOUT_SECONDS, timed by the injected
 * now function. tasks_ has no lock here, so callers must serialise calls.
 */
#include "shared/console_task_complete_checker.h"

#include <algorithm>

#include "helper/boost_logger.h"

namespace vorn {
namespace util {

console_task_complete_checker::console_task_complete_checker(now_fn now) : now_(std::move(now)) {}

console_task_complete_checker& console_task_complete_checker::instance() {
    static console_task_complete_checker checker;
    return checker;
}

namespace {
// Creates the process-wide checker during static initialisation.
[[maybe_unused]] console_task_complete_checker& g_checker = console_task_complete_checker::instance();
}  // namespace

std::uint64_t console_task_complete_checker::create_task(const std::string& commander_channel_key,
                                                         const std::vector<std::string>& channel_keys) {
    // Eviction runs before the insert, so the map never grows past MAX_TASK_NUMS entries.
    delete_over_limit_tasks();
    // IDs are pre-incremented and only increase, so the smallest key is the oldest task, which
    // eviction relies on.
    const std::uint64_t id = ++task_id_mark;
    task_info info;
    info.task_id = id;
    info.created_time = now_();
    info.commander_channel_key = commander_channel_key;
    for (const auto& key : channel_keys) info.complete_status[key] = false;
    // A key named twice still answers once.
    info.total_count = info.complete_status.size();
    // With no channel keys both counts are 0; such a task can never complete and leaves only by
    // timeout or eviction.
    info.uncomplete_count = info.complete_status.size();
    tasks_.emplace(id, std::move(info));
    return id;
}

void console_task_complete_checker::delete_over_limit_tasks() {
    if (tasks_.size() < MAX_TASK_NUMS) return;
    const auto oldest = std::min_element(tasks_.begin(), tasks_.end(),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
    VORN_LOG(warning) << "警告! 控制台任务数量超过上限, 删除最早创建的任务, 任务ID: " << oldest->first;
    tasks_.erase(oldest);
}

bool console_task_complete_checker::mark_one_channel_complete(std::uint64_t task_id,
                                                              const std::string& channel_key,
                                                              bool success,
                                                              std::string& commander_channel_key) {
    const auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return false;
    task_info& task = it->second;
    // The commander key is handed back on every path after the lookup, failure included.
    commander_channel_key = task.commander_channel_key;

    // One failure ends the whole task; later replies find no task and return false.
    if (!success) {
        VORN_LOG(normal) << "控制台任务执行失败, 任务ID: " << task_id << ", 失败的channel_key: " << channel_key;
        tasks_.erase(it);
        return false;
    }

    const auto target = task.complete_status.find(channel_key);
    // Unknown channels and repeated replies are ignored, so the count drops once per channel. With
    // 3 channels, the third distinct success returns true.
    if (target == task.complete_status.end() || target->second) return false;
    target->second = true;
    if (--task.uncomplete_count > 0) return false;

    VORN_LOG(normal) << "控制台任务全部完成, 任务ID: " << task_id;
    tasks_.erase(it);
    return true;
}

const console_task_complete_checker::task_info* console_task_complete_checker::find_task(std::uint64_t task_id) const {
    const auto it = tasks_.find(task_id);
    return it == tasks_.end() ? nullptr : &it->second;
}

void console_task_complete_checker::update() {
    if (tasks_.empty()) return;
    const clock::time_point now = now_();
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.created_time);
        // A task is dropped only once its age in whole seconds exceeds TIMEOUT_SECONDS.
        if (age.count() <= TIMEOUT_SECONDS) {
            ++it;
            continue;
        }
        std::string pending;
        for (const auto& entry : it->second.complete_status) {
            if (!entry.second) pending += entry.first + ", ";
        }
        VORN_LOG(normal) << "控制台任务超时删除, 任务ID: " << it->first << ", 未完成的channel_keys: " << pending;
        // erase returns the next iterator, which keeps the loop valid while removing.
        it = tasks_.erase(it);
    }
}

}  // namespace util
}  // namespace vorn
