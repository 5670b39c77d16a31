// Runs one function on several threads that all start it at the same moment, to make
// concurrent first uses of shared data collide.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace vorn_test {

// Calls fn(i) for i in 0..n-1, each on its own thread, once every thread is running; returns
// when all have returned.
template <class Fn>
void run_at_once(int n, Fn fn) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&ready, &fn, n, i] {
            ++ready;
            while (ready.load() < n) std::this_thread::yield();
            fn(i);
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace vorn_test
