/*
 * Implements the inner link's two send paths: a raw payload is framed in its own storage and moved
 * onto the queue, while a shared packet is framed once and queued as a view of its processed
 * buffer, so several queues share one frame and nothing is copied.
 */
#include "message/compose_msg_filter.h"

#include <utility>

namespace vorn {

network_message_status compose_msg_filter::write(network::io_buffer&& buffer, network::send_queue& queue) {
    // Framed in the payload's own storage when it has the room.
    const network_message_status status = vornsocket_frame(buffer, 0);
    if (status == MSG_COMPLETE) vornsocket_slice(std::move(buffer), queue);
    return status;
}

network_message_status compose_msg_filter::write(const std::shared_ptr<out_packet>& packet,
                                                 network::send_queue& queue) {
    // An empty packet is refused before framing is tried.
    if (!packet || packet->empty()) return MSG_ERR_SIZE;
    const network_message_status status = vornsocket_write(packet);
    if (status == MSG_COMPLETE) {
        const network::io_buffer& frame = packet->processed_buffer();
        queue.emplace_back(packet, frame.data(), frame.length());
    }
    return status;
}

}  // namespace vorn
