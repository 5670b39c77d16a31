// Waiting in a test for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace vorn {
namespace test {

// Whether pred holds within the limit (checked every few milliseconds).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test
}  // namespace vorn
