// Learned command tiers as the classifier reads them: the command tag, the immutable tier
// table and its published slot.
//
// Threads: a table is filled by the thread that builds it and is never changed once stored in
// tier_table_slot(); the learner (tick thread) is the only writer of the slot and never frees
// a table it replaced. Any thread may load the slot and read the table it got.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vorn {
namespace channel_classify_detail {

constexpr std::size_t TIER_TABLE_CAP = 1024;
constexpr std::size_t TIER_TABLE_MASK = TIER_TABLE_CAP - 1;
constexpr uint64_t TIER_TABLE_LIGHT_BIT = uint64_t{1} << 63;
constexpr uint64_t TIER_TABLE_TAG_MASK = TIER_TABLE_LIGHT_BIT - 1;

// Tag of a command: 64-bit FNV-1a of its bytes (own offset basis), low 63 bits, 0 made 1.
uint64_t command_tag(const char* bytes, std::size_t n);

// Open-addressing table of command tags with linear probing from tag & TIER_TABLE_MASK.
// A slot is 0 when empty, else a tag with TIER_TABLE_LIGHT_BIT set for a light command.
struct tier_table {
    enum class tier { unknown, light, heavy };

    std::array<uint64_t, TIER_TABLE_CAP> slot_{};

    // The tier stored for `tag`; unknown when the probe meets an empty slot or covers the table.
    tier find(uint64_t tag) const;
    // Stores `tag` as light in the first empty slot of its probe; a slot already holding the
    // tag ends the probe unchanged. False when the table is full.
    bool insert_light(uint64_t tag);
};

// The published tier table; null until the first publication.
std::atomic<const tier_table*>& tier_table_slot();

}  // namespace channel_classify_detail
}  // namespace vorn
