/*
 * Accumulates tick milliseconds in elapsed_ms and, once they reach one period, reports it due and
 * keeps only the surplus beyond that period.
 */
#include "server/app/tick_period.h"

namespace vorn {

bool tick_period_due(std::int64_t& elapsed_ms, std::int64_t diff_ms, std::uint32_t period_seconds) {
    if (period_seconds == 0) return false;
    const std::int64_t period_ms = static_cast<std::int64_t>(period_seconds) * 1000;
    const std::int64_t sum = elapsed_ms + diff_ms;
    if (sum < period_ms) {
        elapsed_ms = sum;
        return false;
    }
    elapsed_ms = sum - period_ms;
    return true;
}

}  // namespace vorn
