/*
 * Exercises the process-wide classify state. Installing a pin list builds and publishes a sorted,
 * de-duplicated command table with a first-byte index, retires the table it replaces and records
 * whether the list changed. The learner's settings pack into one 64-bit word and unpack from it.
 * Because this state lives for the whole process, each test after the first relies only on what
 * its own learn_set_pins call installs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/classify/channel_classify_state.h"

namespace ccd = vorn::channel_classify_detail;
using namespace vorn;

namespace {

// Reads the commands back in table order, which is the sorted order the tests compare against.
std::vector<std::string> table_commands(const ccd::cmd_table& t) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < t.size(); ++i) out.emplace_back(t.command(i));
    return out;
}

}  // namespace

TEST(ChannelClassifyState, FirstUseHasNothingInstalled) {
    // Only a process where no list was installed yet still shows the initial state, so the test
    // skips once any earlier test has installed one.
    if (ccd::pins().installed_) GTEST_SKIP() << "another test in this process installed a list";
    EXPECT_TRUE(ccd::pins().pins_.empty());
    EXPECT_TRUE(ccd::pins().dirty_);
    EXPECT_EQ(ccd::table_slot().load(), nullptr);
    EXPECT_EQ(ccd::published_pin_count(), 0u);
    EXPECT_TRUE(ccd::retired().tables_.empty());
    EXPECT_EQ(ccd::retired().bytes_, 0u);
    EXPECT_EQ(ccd::learn_param_slot().load(), 0u);
    EXPECT_EQ(ccd::learn_gate_slot().load(), 0u);
    EXPECT_EQ(ccd::learn_epoch_slot().load(), 0u);
}

TEST(ChannelClassifyState, TableIsSortedWithoutDuplicatesAndSpansMatchStorage) {
    ccd::learn_set_pins({"Role.move", "Bag.list", "Role.move", "A", "Bag.list"});
    const ccd::cmd_table* t = ccd::table_slot().load();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table_commands(*t), (std::vector<std::string>{"A", "Bag.list", "Role.move"}));
    // Commands are stored back to back in sorted order, and each span is an offset and a length
    // into that storage: "Bag.list" starts after the 1-byte "A" and is 8 bytes long.
    EXPECT_EQ(t->storage_, "ABag.listRole.move");
    EXPECT_EQ(t->spans_[1], (ccd::cmd_table::span{1, 8}));
    EXPECT_EQ(ccd::published_pin_count(), 3u);
    EXPECT_GE(t->bytes_, sizeof(ccd::cmd_table) + t->storage_.size());
    // The pin state remembers the list as given, duplicates included.
    EXPECT_EQ(ccd::pins().pins_.size(), 5u);
}

TEST(ChannelClassifyState, IndexHoldsLongCommandsByFirstByteUpToFourPerBucket) {
    // Six commands of 8+ bytes starting with 'R', one short one, one with a high first byte.
    ccd::learn_set_pins({"Role.aaaa", "Role.bbbb", "Role.cccc", "Role.dddd", "Role.eeee",
                         "Role.ffff", "Role.x", std::string("\xC1", 1) + "12345678"});
    const ccd::cmd_table* t = ccd::table_slot().load();
    ASSERT_NE(t, nullptr);
    const auto names = table_commands(*t);
    // A bucket is chosen by the first byte masked to 7 bits and holds indices into the sorted
    // table.
    const auto& r = t->index_['R'];
    // The first four in sorted order fill the bucket; the others stay out of the index.
    for (std::size_t way = 0; way < ccd::CMD_INDEX_WAYS; ++way) {
        ASSERT_NE(r[way], ccd::CMD_INDEX_FREE);
        // std::string compares bytes as unsigned, so the six "Role." commands sort before the 0xC1
        // command, and the first four of them are table entries 0 to 3 in order.
        EXPECT_EQ(names[r[way]], names[way]) << way;
    }
    // 0xC1 & 0x7f = 0x41 ('A').
    const auto& a = t->index_[0x41];
    ASSERT_NE(a[0], ccd::CMD_INDEX_FREE);
    EXPECT_EQ(names[a[0]], std::string("\xC1", 1) + "12345678");
    EXPECT_EQ(a[1], ccd::CMD_INDEX_FREE);
    // Nothing else indexed ("Role.x" is shorter than 8 bytes).
    std::size_t used = 0;
    for (const auto& bucket : t->index_)
        for (auto entry : bucket) used += entry != ccd::CMD_INDEX_FREE;
    // Four 'R' entries plus the 0xC1 command make five; the two remaining long 'R' commands and
    // "Role.x" are not indexed.
    EXPECT_EQ(used, 5u);
}

TEST(ChannelClassifyState, EveryInstallationRetiresThePreviousTable) {
    ccd::learn_set_pins({"x"});
    const std::size_t tables = ccd::retired().tables_.size();
    const std::size_t bytes = ccd::retired().bytes_;
    const ccd::cmd_table* before = ccd::table_slot().load();

    // Installing the same list again still builds and publishes a new table, so the old pointer is
    // kept rather than freed while a reader may still hold it.
    ccd::learn_set_pins({"x"});
    const ccd::cmd_table* after = ccd::table_slot().load();
    EXPECT_NE(after, before);
    ASSERT_EQ(ccd::retired().tables_.size(), tables + 1);
    EXPECT_EQ(ccd::retired().tables_.back(), before);
    EXPECT_EQ(ccd::retired().bytes_, bytes + before->bytes_);
    // A retired table stays readable.
    EXPECT_EQ(before->command(0), "x");
}

TEST(ChannelClassifyState, DirtyMarksAChangedList) {
    struct step {
        std::vector<std::string> list;
        bool dirty;
    };
    // Dirty compares with the previous list element by element, so order counts and duplicates are
    // kept as given.
    const step steps[] = {
        {{"a", "b"}, true},   // differs from whatever was there (or nothing was)
        {{"a", "b"}, false},  // same list again
        {{"b", "a"}, true},   // same set, different order: a different list
        {{"b", "a"}, false},
        {{}, true},
        {{}, false},
    };
    for (const auto& s : steps) {
        ccd::learn_set_pins(s.list);
        EXPECT_TRUE(ccd::pins().installed_);
        EXPECT_EQ(ccd::pins().dirty_, s.dirty);
        EXPECT_EQ(ccd::pins().pins_, s.list);
    }
    EXPECT_EQ(ccd::published_pin_count(), 0u);
    ASSERT_NE(ccd::table_slot().load(), nullptr);  // an empty table is still published
}

TEST(ChannelClassifyState, LearnWordPacksEachFieldAtItsPlace) {
    struct field_case {
        ccd::learn_packed in;
        std::uint64_t word;
    };
    ccd::learn_packed all;
    all.enabled_ = 1;
    all.theta_us_ = 5000;
    all.epsilon_bp_ = 100;
    all.ring_size_ = 200;
    all.hyst_idx_ = 1;
    all.log_interval_ticks_ = 100;
    // The fields sit at bit 0 (1 bit), 1 (20 bits), 21 (14), 35 (9), 44 (3) and 47 (17), filling
    // all 64 bits, which the all-maximum case below confirms.
    const std::uint64_t expected = 1ull | (5000ull << 1) | (100ull << 21) | (200ull << 35) |
                                   (1ull << 44) | (100ull << 47);
    EXPECT_EQ(all.pack(), expected);

    ccd::learn_packed max;
    max.enabled_ = 1;
    max.theta_us_ = 1048575;
    max.epsilon_bp_ = 16383;
    max.ring_size_ = 511;
    max.hyst_idx_ = 7;
    max.log_interval_ticks_ = 131071;
    EXPECT_EQ(max.pack(), ~0ull);

    // Too-wide values are cut to their field and never spill into a neighbour.
    ccd::learn_packed wide;
    wide.theta_us_ = 1048576;  // 2^20
    // 2^20 is one past the 20-bit theta field, so the mask leaves 0 and bit 21 stays clear.
    EXPECT_EQ(wide.pack(), 0u);

    const ccd::learn_packed back = ccd::learn_packed::unpack(expected);
    EXPECT_EQ(back.enabled_, 1u);
    EXPECT_EQ(back.theta_us_, 5000u);
    EXPECT_EQ(back.epsilon_bp_, 100u);
    EXPECT_EQ(back.ring_size_, 200u);
    EXPECT_EQ(back.hyst_idx_, 1u);
    EXPECT_EQ(back.log_interval_ticks_, 100u);
    EXPECT_EQ(back.hyst_factor(), 4u);

    const ccd::learn_packed zero = ccd::learn_packed::unpack(0);
    // A zero word still reads as a window of 200 and a factor of 2; hyst index 1 gives 4, while 0
    // and 2 give 2.
    EXPECT_EQ(zero.window(), 200u);
    EXPECT_EQ(zero.hyst_factor(), 2u);
    ccd::learn_packed idx2;
    idx2.hyst_idx_ = 2;
    EXPECT_EQ(idx2.hyst_factor(), 2u);
}
