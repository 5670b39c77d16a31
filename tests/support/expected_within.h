// How long a test waits for something that should happen (a welcome, a frame, a close, a log
// line, a program's exit). Generous, so that a machine loaded with parallel builds and test
// programs does not fail a test that is only slow; the wait ends as soon as the thing happens.
// A wait for something that should NOT happen passes its own short limit instead.
#pragma once

#include <chrono>

namespace vorn {
namespace test {

inline constexpr std::chrono::milliseconds kExpectedWithin{30000};

// Room for a loaded machine beyond a time limit of the program's own, when a test checks that
// something ended within that limit.
inline constexpr std::chrono::milliseconds kLateSlack{3000};

}  // namespace test
}  // namespace vorn
