/*
 * Builds and publishes the pinned light-command table and owns the learner's shared slots.
 * reload_command_table builds a fresh immutable table, swaps it into table_slot and keeps the
 * replaced one on a retire list that is never freed, so readers holding an old pointer stay valid;
 * learn_set_pins does this and records whether the pin list changed. Learner parameters travel as
 * one 64-bit word through learn_packed.
 */
#include "server/classify/channel_classify_state.h"

#include <algorithm>

namespace vorn {
namespace channel_classify_detail {

namespace {

// Masks the value to its width before shifting: field(1500000, 20, 1) keeps 1500000 mod 2^20 =
// 451424 in bits 1 to 20.
constexpr std::uint64_t field(std::uint32_t value, unsigned width, unsigned shift) {
    return (static_cast<std::uint64_t>(value) & ((std::uint64_t{1} << width) - 1)) << shift;
}

constexpr std::uint32_t extract(std::uint64_t word, unsigned width, unsigned shift) {
    return static_cast<std::uint32_t>((word >> shift) & ((std::uint64_t{1} << width) - 1));
}

const cmd_table* build_table(const std::vector<std::string>& list) {
    std::vector<std::string> sorted(list);
    // Span numbers follow this sorted order, and the bucket index stores those numbers.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    auto* table = new cmd_table();
    std::size_t total = 0;
    for (const auto& cmd : sorted) total += cmd.size();
    table->storage_.reserve(total);
    table->spans_.reserve(sorted.size());
    for (const auto& cmd : sorted) {
        table->spans_.emplace_back(static_cast<std::uint32_t>(table->storage_.size()),
                                   static_cast<std::uint32_t>(cmd.size()));
        table->storage_.append(cmd);
    }

    for (auto& bucket : table->index_) bucket.fill(CMD_INDEX_FREE);
    // Span numbers must stay below the free marker to be indexable.
    const std::size_t indexable = std::min<std::size_t>(sorted.size(), CMD_INDEX_FREE);
    for (std::size_t i = 0; i < indexable; ++i) {
        const std::string& cmd = sorted[i];
        // Short commands get no index entry; a bucket already holding four entries also leaves a
        // later command with the same first byte unindexed.
        if (cmd.size() < CMD_INDEX_MIN_LEN) continue;
        auto& bucket = table->index_[static_cast<unsigned char>(cmd[0]) & 0x7f];
        for (auto& entry : bucket) {
            if (entry == CMD_INDEX_FREE) {
                entry = static_cast<std::uint16_t>(i);
                break;
            }
        }
    }

    table->bytes_ = sizeof(cmd_table) + table->storage_.capacity() +
                    table->spans_.capacity() * sizeof(cmd_table::span);
    return table;
}

}  // namespace

std::uint64_t learn_packed::pack() const {
    return field(enabled_, 1, 0) | field(theta_us_, 20, 1) | field(epsilon_bp_, 14, 21) |
           field(ring_size_, 9, 35) | field(hyst_idx_, 3, 44) | field(log_interval_ticks_, 17, 47);
}

learn_packed learn_packed::unpack(std::uint64_t word) {
    learn_packed p;
    p.enabled_ = extract(word, 1, 0);
    p.theta_us_ = extract(word, 20, 1);
    p.epsilon_bp_ = extract(word, 14, 21);
    p.ring_size_ = extract(word, 9, 35);
    p.hyst_idx_ = extract(word, 3, 44);
    p.log_interval_ticks_ = extract(word, 17, 47);
    return p;
}

std::atomic<const cmd_table*>& table_slot() {
    static std::atomic<const cmd_table*> slot{nullptr};
    return slot;
}

std::atomic<std::uint64_t>& learn_param_slot() {
    static std::atomic<std::uint64_t> slot{0};
    return slot;
}

std::atomic<std::uint8_t>& learn_gate_slot() {
    static std::atomic<std::uint8_t> slot{0};
    return slot;
}

std::atomic<std::uint32_t>& learn_epoch_slot() {
    static std::atomic<std::uint32_t> slot{0};
    return slot;
}

std::size_t published_pin_count() {
    const cmd_table* table = table_slot().load(std::memory_order_acquire);
    return table ? table->size() : 0;
}

retire_list& retired() {
    // Never destroyed: the retired tables outlive every reader, also during exit.
    static retire_list& list = *new retire_list();
    return list;
}

pin_state& pins() {
    static pin_state state;
    return state;
}

void reload_command_table(const std::vector<std::string>& list) {
    const cmd_table* fresh = build_table(list);
    // The table is fully built before this store, so a reader loading with acquire sees it
    // complete.
    const cmd_table* old = table_slot().exchange(fresh, std::memory_order_acq_rel);
    if (old) {
        retire_list& r = retired();
        r.tables_.push_back(old);
        r.bytes_ += old->bytes_;
    }
}

void learn_set_pins(const std::vector<std::string>& list) {
    reload_command_table(list);
    pin_state& state = pins();
    // Compared against the remembered list before it is overwritten; the first installation is
    // dirty even when the list is empty.
    state.dirty_ = !state.installed_ || state.pins_ != list;
    state.pins_ = list;
    state.installed_ = true;
}

}  // namespace channel_classify_detail
}  // namespace vorn
