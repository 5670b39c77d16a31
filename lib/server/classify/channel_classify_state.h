// Published state of the command classifier: the pinned light-command table, its retire
// list, the remembered pin list and the learner's parameter slots.
//
// Writers: the thread that applies the configuration (the main thread at start and on
// SIGHUP) is the only caller of reload_command_table, learn_set_pins, pins() and retired().
// Readers: any thread loads table_slot(), learn_param_slot(), learn_gate_slot() and
// learn_epoch_slot() without locks. A published table is never changed and never freed, so
// a reader may keep using the pointer it loaded for as long as it likes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {
namespace channel_classify_detail {

constexpr std::size_t CMD_INDEX_MIN_LEN = 8;     // shortest command kept in the bucket index
constexpr std::size_t CMD_INDEX_BUCKETS = 128;   // bucket = first byte & 0x7f
constexpr std::size_t CMD_INDEX_WAYS = 4;        // entries per bucket
constexpr std::uint16_t CMD_INDEX_FREE = 0xFFFF; // free index entry

// Immutable table of pinned light commands, sorted byte-wise without duplicates.
struct cmd_table {
    using span = std::pair<std::uint32_t, std::uint32_t>;  // (offset, length) in storage_
    using bucket = std::array<std::uint16_t, CMD_INDEX_WAYS>;

    std::string storage_;                               // command bytes, concatenated in order
    std::vector<span> spans_;                           // one span per command
    std::array<bucket, CMD_INDEX_BUCKETS> index_{};     // span numbers of long commands
    std::size_t bytes_ = 0;                             // the table plus storage_/spans_ capacity

    std::size_t size() const { return spans_.size(); }
    std::string_view command(std::size_t i) const {
        return std::string_view(storage_.data() + spans_[i].first, spans_[i].second);
    }
};

// Tables replaced by later installations; kept (never freed) for the life of the process.
struct retire_list {
    std::vector<const cmd_table*> tables_;
    std::size_t bytes_ = 0;  // sum of the retired tables' bytes_
};

// The pinned command list last installed.
struct pin_state {
    std::vector<std::string> pins_;
    bool installed_ = false;
    bool dirty_ = true;  // the list changed with its last installation (or none yet)
};

// Learner parameter word, fields from bit 0 upward: enabled (1), theta_us_ (20),
// epsilon_bp_ (14), ring_size_ (9), hyst_idx_ (3), log_interval_ticks_ (17).
struct learn_packed {
    std::uint32_t enabled_ = 0;
    std::uint32_t theta_us_ = 0;
    std::uint32_t epsilon_bp_ = 0;
    std::uint32_t ring_size_ = 0;
    std::uint32_t hyst_idx_ = 0;
    std::uint32_t log_interval_ticks_ = 0;

    // Each field is cut to its width.
    std::uint64_t pack() const;
    static learn_packed unpack(std::uint64_t word);

    // Reader views: a window of 0 reads as 200; hyst_idx_ 1 means factor 4, else 2.
    std::uint32_t window() const { return ring_size_ == 0 ? 200u : ring_size_; }
    std::uint32_t hyst_factor() const { return hyst_idx_ == 1 ? 4u : 2u; }
};

// Atomic pointer to the published pinned table; null until the first installation.
std::atomic<const cmd_table*>& table_slot();
// Learner parameter word (learn_packed), learner switch and epoch; 0 until published.
std::atomic<std::uint64_t>& learn_param_slot();
std::atomic<std::uint8_t>& learn_gate_slot();
std::atomic<std::uint32_t>& learn_epoch_slot();

// Number of commands in the published pinned table, 0 when none is published.
std::size_t published_pin_count();

retire_list& retired();
pin_state& pins();

// Builds a table from `list` (sorted, duplicates removed), publishes it and retires the
// table it replaces.
void reload_command_table(const std::vector<std::string>& list);

// reload_command_table(list), then remembers the list: dirty_ is set when no list was
// installed before or the list differs from the remembered one, cleared otherwise.
void learn_set_pins(const std::vector<std::string>& list);

}  // namespace channel_classify_detail
}  // namespace vorn
