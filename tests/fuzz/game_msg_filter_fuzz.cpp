// Feeds arbitrary bytes to a player connection's filter the way the transport does: in
// pieces, into a read buffer of the player size, reading messages after each piece. The
// first message of a WebSocket client is answered with the handshake, every message is
// written back. Besides crashes it catches a read that reports a frame without consuming
// bytes (an endless loop in the connection), and a wait for more bytes that leaves read
// bytes in front of the unread ones (the read buffer's tail would not be freed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "message/game_msg_filter.h"
#include "network/io_buffer.h"
#include "network/websocket_protocol.h"

using vorn::game_msg_filter;
using vorn::network::io_buffer;

namespace {

constexpr size_t kReadBufferSize = 65544;

// false when the connection would be closed.
bool serve(game_msg_filter& filter, io_buffer& in, vorn::network::send_queue& queue, bool& upgraded) {
    for (;;) {
        const size_t before = in.length();
        io_buffer message;
        const auto status = filter.read(in, message);
        if (status == vorn::MSG_UNCOMPLETE) {
            if (in.rpos() != 0) std::abort();  // the unread bytes must wait at the front
            return true;
        }
        if (status != vorn::MSG_COMPLETE) return false;
        if (in.length() >= before) std::abort();  // a frame reported but nothing consumed
        if (message.length() == 0) continue;
        if (filter.type() == game_msg_filter::PT_WEBSOCKET && !upgraded) {
            upgraded = true;
            const std::string request(reinterpret_cast<const char*>(message.data()), message.length());
            io_buffer reply;
            if (!vorn::network::websocket::websocket_protocol::handshake(request, reply)) return false;
            filter.write(std::move(reply), queue);
            continue;
        }
        filter.write(std::move(message), queue);
        if (queue.size() > 64) queue.clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size, the rest is the stream.
    const size_t piece = 1 + data[0] * 7;
    ++data;
    --size;
    game_msg_filter filter;
    io_buffer in;
    vorn::network::send_queue queue;
    bool upgraded = false;
    for (size_t pos = 0; pos < size;) {
        const size_t n = std::min(piece, size - pos);
        if (in.length() + n > kReadBufferSize) return 0;  // read buffer full: the connection closes
        in.append(data + pos, n);
        pos += n;
        if (!serve(filter, in, queue, upgraded)) return 0;
    }
    return 0;
}
