// The filter of inner links (router, cell, master and console connections): the frame codec
// and nothing else. Used on the connection's work thread only.
#pragma once

#include <cstddef>
#include <memory>

#include "message/base_msg_filter.h"

namespace vorn {

class compose_msg_filter : public base_msg_filter {
public:
    explicit compose_msg_filter(std::size_t slice_size = 1024) : base_msg_filter(slice_size) {}

    // One frame off the front of the read buffer into the fresh buffer out (vornsocket_read).
    network_message_status read(network::io_buffer& in, network::io_buffer& out) { return vornsocket_read(in, out); }

    // Frames the payload (where it lies when its storage has the room, vornsocket_frame) and
    // queues the frame. MSG_COMPLETE when queued; any other status means nothing was queued.
    network_message_status write(network::io_buffer&& buffer, network::send_queue& queue);

    // Frames the packet unless it was framed before and queues its frame, shared with every
    // other queue it goes to (nothing is copied). A packet with no payload is not queued
    // (MSG_ERR_SIZE); any status other than MSG_COMPLETE means nothing was queued.
    network_message_status write(const std::shared_ptr<out_packet>& packet, network::send_queue& queue);
};

}  // namespace vorn
