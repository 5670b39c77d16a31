// The send side that the transport expects of a work handler, for test work handlers: a
// queue of framed buffers with one write in flight, and close now or once the queue is
// written. A test work handler derives from it; the transport reaches these members directly.
// Used on the connection's work thread only.
#pragma once

#include <memory>
#include <utility>

#include "network/io_buffer.h"
#include "network/queued_frame.h"
#include "server/packet/out_packet.h"
#include "shared/define.h"

namespace vorn_test {

template <class Filter>
class queued_sender {
public:
    // Read by the transport's write completion.
    bool stopped_ = false;
    vorn::network::send_queue messages_to_be_send_;

    // Starts writing the queued buffers unless a write is in flight.
    template <class Connection>
    bool try_send_message(Connection& c) {
        return c.write_queued(messages_to_be_send_) > 0;
    }

    // Refuses further sends; closes now when forced or when nothing is left to write.
    template <class Connection>
    void close(Connection& c, bool force) {
        stopped_ = true;
        if (force || (messages_to_be_send_.empty() && !c.writing())) c.close();
    }

    // 0 queued, 4 refused by the filter, 107 stopped.
    int load_to_send_queue(vorn::network::io_buffer&& payload) {
        if (stopped_) return 107;
        return filter_.write(std::move(payload), messages_to_be_send_) == vorn::MSG_COMPLETE ? 0 : 4;
    }
    int load_to_send_queue(const std::shared_ptr<vorn::out_packet>& packet) {
        if (stopped_) return 107;
        return filter_.write(packet, messages_to_be_send_) == vorn::MSG_COMPLETE ? 0 : 4;
    }

    // The connection is done: nothing of it is kept.
    void on_release() { reset_sender(); }

protected:
    // A new connection: open for sends, nothing queued.
    void reset_sender() {
        stopped_ = false;
        messages_to_be_send_.clear();
    }

    Filter filter_{1024};
};

}  // namespace vorn_test
