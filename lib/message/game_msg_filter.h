// Message filter of player connections (plain TCP and TLS alike).
//
// From a connection's first bytes it decides whether the client speaks the length-prefixed
// frame directly (PT_VORN) or WebSocket (PT_WEBSOCKET): four unread bytes that are not "GET "
// in any case make it plain; "GET " followed by a complete upgrade request makes it WebSocket,
// and the request itself (through its blank line) is delivered as the first message. Inside
// WebSocket every binary frame must carry exactly one whole frame, which is unmasked and
// decoded in place in the read buffer; a binary frame carrying anything else is refused with
// MSG_LOGIC_ERROR, so the connection closes without a strike against the address. Outgoing
// data on WebSocket is one binary frame around one frame; the first write after the upgrade
// (the 101 reply) goes out raw.
//
// Threads: read, write and clear of one filter run on the work thread of its connection (clear
// before the connection starts); there is no lock. static_websocket_write runs on the sending
// thread before any connection holds the packet (several senders at once are safe); the
// connections then only queue references to the packet's framed bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "message/base_msg_filter.h"
#include "network/io_buffer.h"
#include "network/queued_frame.h"
#include "network/websocket_protocol.h"
#include "server/packet/out_packet.h"
#include "shared/define.h"

namespace vorn {

class game_msg_filter : public base_msg_filter {
public:
    enum ProtocolType : int32_t {
        PT_NULL = 0,       // undecided
        PT_VORN = 1,       // frames directly on the stream
        PT_FLASH = 2,      // never set
        PT_WEBSOCKET = 3,  // WebSocket
    };

    explicit game_msg_filter(uint32_t slice_size = 1024);

    // Takes at most one message out of `buffer_received` into the empty `out_buffer`.
    // MSG_COMPLETE with a non-empty out_buffer: a message; with an empty one: a frame was
    // consumed without a message (call again). MSG_UNCOMPLETE: wait for more bytes.
    // MSG_ERR_SIZE: strike and close. Any other status: close.
    // MSG_HOLD: the gate refused the next frame, which stays unread and undecoded. On WebSocket
    // the gate sees the head of the frame inside a binary frame, unmasked aside, and every ping,
    // pong, text frame and frame of an unknown opcode before it is skipped; a close frame, a
    // frame over the size bound and a binary frame that carries no valid frame end the
    // connection without being offered to it, nor is the upgrade request.
    network_message_status read(network::io_buffer& buffer_received, network::io_buffer& out_buffer,
                                frame_gate* gate = nullptr);

    // Drops every whole frame of `buffer_received` without decoding it (a closing connection's
    // unread frames): how many frames were dropped (on WebSocket, binary frames).
    std::size_t drop_whole_frames(network::io_buffer& buffer_received);

    // Frames the unread bytes (WebSocket: wraps them; the first write after the upgrade is
    // queued raw) onto the back of `out_buffers`. MSG_COMPLETE when queued; MSG_NONE for an
    // empty buffer; otherwise the codec's failure, and nothing is queued.
    network_message_status write(network::io_buffer&& buffer_to_be_sent, network::send_queue& out_buffers);

    // Queues the packet's WebSocket form (out_packet::websocket_frame), shared with every other
    // queue it goes to (nothing is copied). MSG_LOGIC_ERROR when this client is not on
    // WebSocket or the packet was not framed.
    network_message_status write(const std::shared_ptr<out_packet>& packet_ptr, network::send_queue& out_buffers);

    network_message_status websocket_write(network::io_buffer&& buffer_to_be_sent, network::send_queue& out_buffers);

    // Frames the packet (base_msg_filter::vornsocket_write), which also makes its WebSocket
    // form for every WebSocket connection it is sent to; the error line on failure. A packet
    // framed before is left as it is.
    static network_message_status static_websocket_write(const std::shared_ptr<out_packet>& packet_ptr);

    // Back to undecided, no handshake (a pooled handler reused for a new connection).
    void clear();

    ProtocolType type() const { return type_; }
    bool has_handshake() const { return hasHandshake_; }
    // The sniffing of the upgrade request (what it has looked at so far).
    const network::websocket::upgrade_request_scanner& upgrade_scanner() const { return upgrade_scanner_; }

private:
    // Drops `length` bytes at the read position (a request or a skipped frame).
    static void skip_bytes(network::io_buffer& buffer, uint64_t length);
    network_message_status read_websocket(network::io_buffer& buffer_received, network::io_buffer& out_buffer,
                                          frame_gate* gate);
    // Whether the gate admits the frame a binary WebSocket frame carries (its payload at the read
    // position, still masked); a payload that is no frame passes, to be refused by the checks.
    static bool admit_binary(const network::io_buffer& buffer_received,
                             const network::websocket::websocket_header& header, frame_gate& gate);
    // Whether the gate admits a WebSocket frame that carries no frame (a ping, a pong, or one
    // that is skipped) of `length` payload bytes.
    static bool admit_carrying_none(network::websocket::FrameType frame_type, uint64_t length, frame_gate& gate);

    ProtocolType type_ = PT_NULL;
    bool hasHandshake_ = false;
    // While undecided after "GET ": how far the buffered request has been searched.
    network::websocket::upgrade_request_scanner upgrade_scanner_;
};

// Text, incomplete-text and pong frames received by every connection of the process.
std::atomic<uint64_t>& unsupported_frame_counter();
// true for the 1st count and every 1000th.
inline bool should_log_unsupported_frame(uint64_t n) {
    return n == 1 || n % 1000 == 0;
}

}  // namespace vorn
