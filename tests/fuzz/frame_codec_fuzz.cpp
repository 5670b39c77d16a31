// Feeds arbitrary bytes to the frame reader, as a stream arriving in pieces into a fixed-size
// read buffer, and to the byte buffer's readers as a script of typed reads. Every frame that
// comes out is framed again and must read back the same. A crash or a failed check is a
// finding; exceptions of short reads are expected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <string>

#include <boost/log/core.hpp>

#include "message/base_msg_filter.h"
#include "network/io_buffer.h"
#include "shared/byte_buffer.h"

using vorn::base_msg_filter;
using vorn::byte_buffer;
using vorn::network::io_buffer;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void round_trip(const io_buffer& payload) {
    io_buffer framed(0);
    if (base_msg_filter::vornsocket_write(payload, framed) != vorn::MSG_COMPLETE) return;
    io_buffer back;
    check(base_msg_filter::vornsocket_read(framed, back) == vorn::MSG_COMPLETE);
    check(back.length() == payload.length());
    check(std::equal(back.data(), back.data() + back.length(), payload.data()));
    check(framed.length() == 0);
}

// The stream arrives in pieces of a size chosen by the first byte.
void read_frames(const uint8_t* data, std::size_t size) {
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
    // Reused like a pooled connection's read buffer: positions reset, storage kept.
    static io_buffer read_buffer(vorn::INNER_READ_BUFFER_NEED);
    read_buffer.clear();
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t k = std::min({piece, size - offset, read_buffer.space()});
        if (k == 0) return;  // read buffer full: the connection would be closed
        std::memcpy(read_buffer.wdata(), data + offset, k);
        read_buffer.produce(k);
        offset += k;
        for (;;) {
            io_buffer out;
            const auto status = base_msg_filter::vornsocket_read(read_buffer, out);
            if (status == vorn::MSG_UNCOMPLETE) {
                check(read_buffer.rpos() == 0);  // the unread bytes wait at the front
                break;
            }
            if (status != vorn::MSG_COMPLETE) return;  // bad frame: the connection would be closed
            check(out.length() <= base_msg_filter::kMaxFrameSize);
            round_trip(out);
        }
    }
}

// Each byte of the script picks the next read; a short read ends the script.
void read_values(const uint8_t* data, std::size_t size) {
    byte_buffer b(size, data);
    try {
        while (b.length() > 0) {
            switch (b.read<uint8_t>() % 12) {
                case 0: b.read<uint16_t>(); break;
                case 1: b.read<int32_t>(); break;
                case 2: b.read<uint64_t>(); break;
                case 3: b.read<float>(); break;
                case 4: b.read<double>(); break;
                case 5: b.read<bool>(); break;
                case 6: {
                    std::string s;
                    b >> s;
                    break;
                }
                case 7: {
                    const auto len = b.read_str_len();
                    check(len <= b.length());
                    b.rpos(b.rpos() + len);
                    break;
                }
                case 8: {
                    uint8_t dest[16];
                    b.read(dest, b.read<uint8_t>() % 17);
                    break;
                }
                case 9: b.clear_str(b.read<uint16_t>()); break;
                case 10: b.read<int8_t>(); break;
                default: b.read<int16_t>(); break;
            }
        }
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The codec's error lines are expected here by the thousand; keep them off the console.
    static const bool quiet = (boost::log::core::get()->set_logging_enabled(false), true);
    (void)quiet;
    static const uint32_t kLimits[] = {vorn::PACKET_STR_HARD_LIMIT_DEFAULT, 0, 100, 65535, 400000};
    byte_buffer::set_str_hard_limit(kLimits[size % 5]);
    read_frames(data, size);
    read_values(data, size);
    return 0;
}
