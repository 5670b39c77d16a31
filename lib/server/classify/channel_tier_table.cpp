/*
 * FNV-1a command tags and a fixed table that maps tags to a light or heavy tier. Readers probe it
 * linearly; it is only ever filled by insert_light, and the shared atomic slot holds the current
 * table.
 */
#include "server/classify/channel_tier_table.h"

namespace vorn {
namespace channel_classify_detail {

namespace {

constexpr uint64_t kTagOffsetBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

}  // namespace

uint64_t command_tag(const char* bytes, std::size_t n) {
    uint64_t h = kTagOffsetBasis;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= kFnvPrime;
    }
    // The top bit is cleared because table slots use it as the light flag.
    h &= TIER_TABLE_TAG_MASK;
    // Zero marks an empty slot, so a tag that hashes to zero becomes 1.
    return h == 0 ? 1 : h;
}

tier_table::tier tier_table::find(uint64_t tag) const {
    std::size_t i = tag & TIER_TABLE_MASK;
    for (std::size_t probed = 0; probed < TIER_TABLE_CAP; ++probed, i = (i + 1) & TIER_TABLE_MASK) {
        const uint64_t s = slot_[i];
        // An empty slot ends the search, which is sound because entries are only inserted, never
        // removed.
        if (s == 0) return tier::unknown;
        if ((s & TIER_TABLE_TAG_MASK) == tag) return (s & TIER_TABLE_LIGHT_BIT) ? tier::light : tier::heavy;
    }
    return tier::unknown;
}

bool tier_table::insert_light(uint64_t tag) {
    std::size_t i = tag & TIER_TABLE_MASK;
    for (std::size_t probed = 0; probed < TIER_TABLE_CAP; ++probed, i = (i + 1) & TIER_TABLE_MASK) {
        uint64_t& s = slot_[i];
        if (s == 0) {
            s = tag | TIER_TABLE_LIGHT_BIT;
            return true;
        }
        // A tag inserted twice keeps its first slot, so duplicates cost no space.
        if ((s & TIER_TABLE_TAG_MASK) == tag) return true;
    }
    return false;
}

std::atomic<const tier_table*>& tier_table_slot() {
    // A function-local static, so every caller shares one slot and it is initialised before first
    // use.
    static std::atomic<const tier_table*> slot{nullptr};
    return slot;
}

}  // namespace channel_classify_detail
}  // namespace vorn
