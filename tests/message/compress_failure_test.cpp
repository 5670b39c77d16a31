// zlib cannot be made to fail on demand, so this test program carries its own deflate in
// front of the library's: it forwards to zlib unless a test asks for a failure.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "message/compose_msg_filter.h"
#include "support/log_capture.h"

namespace {

// Read by the deflate override below; the compress_failure guard sets and clears it.
std::atomic<bool> g_fail_compress{false};

// Scoped guard: deflate fails only while an instance of this class is alive.
class compress_failure {
public:
    compress_failure() { g_fail_compress = true; }
    ~compress_failure() { g_fail_compress = false; }
};

}  // namespace

// Defined in the test program, this deflate is found before zlib's. Z_MEM_ERROR is -4, which the
// "zrc:-4" log text expects.
extern "C" int deflate(z_streamp strm, int flush) {
    if (g_fail_compress) return Z_MEM_ERROR;
    using deflate_fn = int (*)(z_streamp, int);
    // RTLD_NEXT looks up the next definition after this one. The static local resolves it once, on
    // the first call that is passed through.
    static const auto real = reinterpret_cast<deflate_fn>(dlsym(RTLD_NEXT, "deflate"));
    return real(strm, flush);
}

using vorn::compose_msg_filter;
using vorn::out_packet;
using vorn::network::io_buffer;

TEST(CompressFailure, PlainBufferIsNotSent) {
    vorn_test::log_capture logs;
    compose_msg_filter filter;
    vorn::network::send_queue queue;
    io_buffer payload(0);
    payload.append(std::string(300, 'c'));
    io_buffer out(0);
    {
        compress_failure fail;
        // The static writer fails too, and it leaves out at write position 0.
        EXPECT_EQ(compose_msg_filter::vornsocket_write(payload, out), vorn::MSG_ERR_SIZE);
        EXPECT_EQ(filter.write(std::move(payload), queue), vorn::MSG_ERR_SIZE);
    }
    EXPECT_EQ(out.wpos(), 0u);
    EXPECT_TRUE(queue.empty());
    // Two log lines are expected, one from each failed call; only the first line's text is
    // checked.
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[0].text, "[Compress] compress2 failed, drop packet. zrc:-4 bytes:300 at:vornsocket_write");
}

TEST(CompressFailure, SharedPacketStaysUnframedAndIsFramedByALaterSend) {
    vorn_test::log_capture logs;
    compose_msg_filter filter;
    vorn::network::send_queue queue;
    auto packet = std::make_shared<out_packet>(std::size_t(0));
    packet->append(std::string(300, 'p'));
    {
        compress_failure fail;
        EXPECT_EQ(filter.write(packet, queue), vorn::MSG_ERR_SIZE);
    }
    // A failed compression leaves the packet unprocessed, so nothing half-framed can be shared.
    EXPECT_FALSE(packet->isProcessed());
    EXPECT_TRUE(queue.empty());
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].text,
              "[Compress] compress2 failed, drop packet. zrc:-4 bytes:300 at:vornsocket_write(out_packet)");

    // With the guard gone, the same packet is framed now and decodes to its 300 bytes.
    ASSERT_EQ(filter.write(packet, queue), vorn::MSG_COMPLETE);
    ASSERT_EQ(queue.size(), 1u);
    io_buffer frame(queue[0].length(), queue[0].data());
    io_buffer out;
    ASSERT_EQ(filter.read(frame, out), vorn::MSG_COMPLETE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.length()), std::string(300, 'p'));
}
