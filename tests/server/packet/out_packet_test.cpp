#include "server/packet/out_packet.h"

#include <gtest/gtest.h>

#include <memory>

using vorn::out_packet;

TEST(OutPacket, Construction) {
    out_packet d;
    EXPECT_EQ(d.storage_size(), 4096u);
    EXPECT_EQ(d.processed_buffer.storage_size(), 0u);
    EXPECT_FALSE(d.double_resize_mode);
    EXPECT_EQ(d.content_type, out_packet::Default);
    EXPECT_FALSE(d.isProcessed());

    out_packet sized(std::size_t(100));
    EXPECT_EQ(sized.storage_size(), 100u);
    out_packet sized_int(0);
    EXPECT_EQ(sized_int.storage_size(), 0u);

    out_packet doubling(true);
    EXPECT_EQ(doubling.storage_size(), 4096u);
    EXPECT_TRUE(doubling.double_resize_mode);

    d.set_content_type(out_packet::Protobuf);
    EXPECT_EQ(d.content_type, out_packet::Protobuf);
}

TEST(OutPacket, DropIsNotedOnce) {
    auto p = std::make_shared<out_packet>();
    EXPECT_TRUE(p->note_drop_once());
    EXPECT_FALSE(p->note_drop_once());
    EXPECT_FALSE(p->note_drop_once());
}

TEST(OutPacket, DataResizeRules) {
    struct resize_case {
        bool doubling;
        std::size_t n;
        std::size_t expected;
    };
    const resize_case cases[] = {
        {true, 10, 8192}, {false, 10, 10}, {true, 8192, 8192}, {true, 8193, 8193}, {false, 5000, 5000}};
    for (const auto& c : cases) {
        out_packet p(c.doubling);
        p.data_resize(c.n);
        EXPECT_EQ(p.storage_size(), c.expected) << c.doubling << " " << c.n;
    }
}
