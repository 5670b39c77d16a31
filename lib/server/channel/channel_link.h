// What a channel needs of the connection that serves it, whatever the connection's kind: the
// send hand-off under the connection's send budget, the close after the queued output, the
// resumption of paused reading, and whether it is still alive. connection_link adapts any
// network::service_handler<WorkHandler, Socket> to it; the channel's binding, its send path and
// its close handling see only this interface, so a new kind of connection is bound by giving
// its WorkHandler a kAttachType (and the send budget of base_work_handler).
//
// A link holds the connection by weak reference: binding a channel or parking a reader never
// keeps a connection alive. Threads: every operation may be called from any thread; the connection's own steps
// are handed to its work thread.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_service.hpp>

#include "helper/boost_logger.h"
#include "message/base_msg_filter.h"
#include "network/io_buffer.h"
#include "network/log_rate_limit.h"
#include "server/channel/channel.h"
#include "server/links/send_budget.h"
#include "server/packet/out_packet.h"

namespace vorn {

// One error line of the send paths: at most 60 a minute, then one summary of the lines left
// out. Any thread.
class send_line {
public:
    send_line(const char* text) : text_(text) {}
    const char* text() const { return text_; }
    // Whether the line may be written now; the summary of the last window is written first.
    bool allow() { return network::allow_error(limit_, text_); }

private:
    const char* text_;
    network::log_rate_limit limit_{60, 60, 600};
};

class channel_link {
public:
    // Queueing results of a send on the connection's work thread.
    static constexpr int kQueued = 0;
    static constexpr int kRefused = 4;   // by the frame codec or the send budget
    static constexpr int kStopped = 107;  // the connection is closing

    using handoff = channel::handoff;

    channel_link(channel::AttachHandlerType type, const void* work_handler)
        : type_(type), work_handler_(work_handler) {}
    virtual ~channel_link() = default;
    channel_link(const channel_link&) = delete;
    channel_link& operator=(const channel_link&) = delete;

    channel::AttachHandlerType type() const { return type_; }
    // Whether this link is the connection whose work handler is `work_handler`.
    bool serves(const void* work_handler) const { return work_handler_ == work_handler; }

    // Counts the payload against the connection's send budget (its unframed length plus the
    // frame head) and hands it to the connection's work thread (at once when the caller runs
    // there), which queues it and starts writing; a refused queueing is written there as
    // `refused`, the type number, " error:" and the result. The payload is taken only when
    // handed over. Over the budget the send is refused (a WorkHandler with kCloseOverSendBudget
    // is then closed at once), unless `reader` is given and the payload fits the whole budget:
    // then the payload is held and `reader` resumes reading once the connection has drained
    // below half its budget or closed; the caller sends it again then, and it is held again
    // until the connection holds less than half its budget and the payload fits. A packet is
    // framed (once for every connection) after its bytes are counted. A connection that is
    // closing takes nothing.
    virtual handoff send(network::io_buffer& payload, send_line& refused, const std::shared_ptr<channel_link>* reader) = 0;
    virtual handoff send(const std::shared_ptr<out_packet>& packet, send_line& refused) = 0;
    // Whether the connection still exists.
    virtual bool alive() const = 0;
    // The connection closes once its queued output is written (nothing when it is gone).
    virtual void close_after_send_all() = 0;
    // The connection reads again after it paused reading (nothing when it is gone).
    virtual void resume_reading() = 0;

private:
    const channel::AttachHandlerType type_;
    const void* const work_handler_;
};

// Connection: a network::service_handler<WorkHandler, Socket>, held by shared reference, whose
// WorkHandler derives from base_work_handler.
template <class Connection>
class connection_link final : public channel_link {
public:
    // Throws std::bad_weak_ptr when the connection is not held by a shared reference.
    connection_link(Connection& connection, channel::AttachHandlerType type)
        : channel_link(type, &connection.work_handler()), connection_(connection.shared_from_this()) {}

    handoff send(network::io_buffer& payload, send_line& refused, const std::shared_ptr<channel_link>* reader) override {
        return hand_off(payload, payload.length(), refused, reader);
    }
    handoff send(const std::shared_ptr<out_packet>& packet, send_line& refused) override {
        std::shared_ptr<out_packet> shared = packet;
        return hand_off(shared, packet->length(), refused, nullptr);
    }
    bool alive() const override { return !connection_.expired(); }
    void close_after_send_all() override {
        if (const std::shared_ptr<Connection> connection = connection_.lock()) connection->close_after_send_all();
    }
    void resume_reading() override {
        if (const std::shared_ptr<Connection> connection = connection_.lock()) connection->resume_reading();
    }

private:
    static bool framed(const network::io_buffer&) { return true; }
    static bool framed(const std::shared_ptr<out_packet>& packet) {
        return base_msg_filter::vornsocket_write(packet) == MSG_COMPLETE;
    }

    template <class Payload>
    handoff hand_off(Payload& payload, std::uint64_t length, send_line& refused,
                     const std::shared_ptr<channel_link>* reader) {
        std::shared_ptr<Connection> connection = connection_.lock();
        if (!connection) return handoff::gone;
        auto& handler = connection->work_handler();
        if (handler.stopped_) return handoff::stopped;
        const std::uint64_t charge = length + send_budget::kFrameHead;
        while (!handler.reserve_send(charge)) {
            // Without a reader, larger than the whole budget, or on a closed link: refused.
            const send_budget::watching watch = reader != nullptr && handler.send_fits_budget(charge)
                                                    ? handler.watch_send_drain(*reader, charge)
                                                    : send_budget::watching::closed;
            if (watch == send_budget::watching::kept) return handoff::held;
            if (watch == send_budget::watching::closed) {
                handler.refuse_over_budget(*connection, charge);
                return handoff::over_budget;
            }
            // Drained meanwhile: the payload fits now unless another sender took the room.
        }
        if (!framed(payload)) {
            handler.unreserve_send(charge);
            return handoff::unframed;
        }
        boost::asio::io_service& work = connection->work_service();
        boost::asio::dispatch(work, [connection = std::move(connection), data = std::move(payload), charge,
                                     type = static_cast<int>(type()), &refused]() mutable {
            auto& handler = connection->work_handler();
            const int result = handler.load_handed(std::move(data), charge);
            if (result == kQueued) {
                handler.try_send_message(*connection);
            } else if (refused.allow()) {
                VORN_LOG(error) << refused.text() << type << " error:" << result;
            }
        });
        return handoff::handed;
    }

    std::weak_ptr<Connection> connection_;
};

template <class Connection>
std::shared_ptr<channel_link> channel::make_link(Connection& connection) {
    using work_handler_type = std::decay_t<decltype(connection.work_handler())>;
    try {
        return std::make_shared<connection_link<Connection>>(connection, work_handler_type::kAttachType);
    } catch (const std::bad_weak_ptr&) {
        clear_service_handler();
        throw;
    }
}

template <class Connection>
void channel::set_service_handler(Connection& connection) {
    bind_link(make_link(connection), false);
}

template <class Connection>
bool channel::bind_if_connecting(Connection& connection) {
    return bind_link(make_link(connection), true);
}

}  // namespace vorn
