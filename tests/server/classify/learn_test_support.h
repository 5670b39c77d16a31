// Helpers of the learner tests: feeding timed samples to a registry and asking the classifier
// about a command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/classify/channel_classify.h"
#include "server/classify/learn_registry.h"

namespace learn_test {

namespace ccd = vorn::channel_classify_detail;

inline void feed(ccd::learn_registry& reg, const std::string& cmd, const std::vector<std::uint64_t>& samples) {
    for (const std::uint64_t us : samples) reg.learn_observe(cmd.data(), cmd.size(), us);
}

inline void feed(ccd::learn_registry& reg, const std::string& cmd, std::size_t count, std::uint64_t us) {
    for (std::size_t i = 0; i < count; ++i) reg.learn_observe(cmd.data(), cmd.size(), us);
}

// n samples: the given slow ones first, then fast ones up to n.
inline std::vector<std::uint64_t> window_of(std::size_t n, std::vector<std::uint64_t> slow, std::uint64_t fast) {
    slow.resize(n, fast);
    return slow;
}

inline bool held_light(const ccd::learn_registry& reg, const std::string& cmd) {
    const ccd::cmd_record* rec = reg.find(cmd);
    return rec != nullptr && rec->light_;
}

// What classify says of {"Cmd":"<cmd>"} (the learn gate as currently published).
inline bool classified_light(const std::string& cmd) {
    const std::string text = "{\"Cmd\":\"" + cmd + "\"}";
    return !vorn::classify(text.data(), text.size(), nullptr, nullptr);
}

}  // namespace learn_test
