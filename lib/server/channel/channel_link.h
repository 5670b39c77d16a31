// What a channel needs of the connection that serves it, whatever the connection's kind: the
// send hand-off, the close after the queued output, the resumption of paused reading, and
// whether it is still alive. connection_link adapts any network::service_handler<WorkHandler,
// Socket> to it; the channel's binding, its send path and its close handling see only this
// interface, so a new kind of connection is bound by giving its WorkHandler a kAttachType.
//
// A link holds the connection by weak reference: binding a channel or parking a reader never
// keeps a connection alive. Threads: every operation may be called from any thread; the connection's own steps
// are handed to its work thread.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_service.hpp>

#include "helper/boost_logger.h"
#include "network/io_buffer.h"
#include "server/channel/channel.h"
#include "server/packet/out_packet.h"

namespace vorn {

class channel_link {
public:
    // Queueing results of a send on the connection's work thread.
    static constexpr int kQueued = 0;
    static constexpr int kRefused = 4;   // by the frame codec or the send budget
    static constexpr int kStopped = 107;  // the connection is closing

    channel_link(channel::AttachHandlerType type, const void* work_handler)
        : type_(type), work_handler_(work_handler) {}
    virtual ~channel_link() = default;
    channel_link(const channel_link&) = delete;
    channel_link& operator=(const channel_link&) = delete;

    channel::AttachHandlerType type() const { return type_; }
    // Whether this link is the connection whose work handler is `work_handler`.
    bool serves(const void* work_handler) const { return work_handler_ == work_handler; }

    // False when the connection is gone: nothing is handed over and the payload is left as it
    // was. Otherwise the payload goes to the connection's work thread (at once when the caller
    // runs there), which queues it and starts writing; a refused queueing is logged there as
    // `refused`, the type number, " error:" and the result.
    virtual bool send(network::io_buffer&& payload, const char* refused) = 0;
    virtual bool send(const std::shared_ptr<out_packet>& packet, const char* refused) = 0;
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

// Connection: a network::service_handler<WorkHandler, Socket>, held by shared reference.
template <class Connection>
class connection_link final : public channel_link {
public:
    // Throws std::bad_weak_ptr when the connection is not held by a shared reference.
    connection_link(Connection& connection, channel::AttachHandlerType type)
        : channel_link(type, &connection.work_handler()), connection_(connection.shared_from_this()) {}

    bool send(network::io_buffer&& payload, const char* refused) override {
        return hand_off(std::move(payload), refused);
    }
    bool send(const std::shared_ptr<out_packet>& packet, const char* refused) override {
        return hand_off(packet, refused);
    }
    bool alive() const override { return !connection_.expired(); }
    void close_after_send_all() override {
        if (const std::shared_ptr<Connection> connection = connection_.lock()) connection->close_after_send_all();
    }
    void resume_reading() override {
        if (const std::shared_ptr<Connection> connection = connection_.lock()) connection->resume_reading();
    }

private:
    template <class Payload>
    bool hand_off(Payload&& payload, const char* refused) {
        std::shared_ptr<Connection> connection = connection_.lock();
        if (!connection) return false;
        boost::asio::io_service& work = connection->work_service();
        boost::asio::dispatch(work, [connection = std::move(connection),
                                     data = std::decay_t<Payload>(std::forward<Payload>(payload)),
                                     type = static_cast<int>(type()), refused]() mutable {
            const int result = connection->send(std::move(data));
            if (result != 0) VORN_LOG(error) << refused << type << " error:" << result;
        });
        return true;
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
