/*
 * Counts each call into the gate's atomic total, then asks the gate's window whether one more line
 * fits, with or without a given clock.
 */
#include "server/registry/master_log_gate.h"

namespace vorn {

bool master_log_gate_allow(master_log_gate& gate, std::uint64_t& total) {
    total = gate.total.fetch_add(1, std::memory_order_relaxed) + 1;
    return gate.window.allow();
}

bool master_log_gate_allow(master_log_gate& gate, std::uint64_t& total, std::int64_t now_s) {
    total = gate.total.fetch_add(1, std::memory_order_relaxed) + 1;
    return gate.window.allow(now_s);
}

}  // namespace vorn
