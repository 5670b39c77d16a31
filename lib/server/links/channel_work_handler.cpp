/*
 * Filters each incoming inner-link frame before it is queued. Keep-alive and component frames go
 * to the base's inner link protocol. Console frames are judged by console_admission against the
 * connection's current channel and the configured console key. Every other first byte passes
 * straight to the connection's channel. An admitted console frame opens a console channel, which
 * becomes the connection's data key. The handler keeps a bounded list of weak references to these
 * channels and closes them when the connection closes.
 */
#include "server/links/channel_work_handler.h"

#include <exception>
#include <string>

#include "helper/boost_logger.h"
#include "server/config/server_config.h"
#include "server/inner/inner_message.h"
#include "server/links/console_admission.h"

namespace vorn {

network_message_status channel_work_handler::filter_message_impl(connection_type& connection, const std::uint8_t* data,
                                                                 std::size_t length) {
    // A frame cut short or a malformed hello makes the reading steps throw. The exception is
    // logged here and becomes MSG_ERROR_UNKNOW instead of reaching the transport.
    try {
        return filter_frame(connection, data, length);
    } catch (const std::exception& e) {
        VORN_LOG(error) << "!!!channel_work_handler filter_message_impl error " << e.what();
    } catch (...) {
        VORN_LOG(error) << "!!!channel_work_handler filter_message_impl error2";
    }
    return MSG_ERROR_UNKNOW;
}

network_message_status channel_work_handler::filter_frame(connection_type& connection, const std::uint8_t* data,
                                                          std::size_t length) {
    // Rejecting an empty frame here keeps the data[0] read below in bounds.
    if (length == 0) return MSG_NONE;
    // Game, login and task frames (the bulk of a link) go on without being copied.
    switch (data[0]) {
        case NETWORK_MESSAGE_NULL:
        case NETWORK_MESSAGE_TYPE_COMPONENT:
        case NETWORK_MESSAGE_TYPE_CONSOLE:
        case NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT:
            break;
        default:
            return MSG_NONE;
    }
    message_packet packet(length, data);
    inner_message::read_message_type(packet);
    const network_message_status common = handle_message_common_part(connection, packet);
    // A component frame returns the base's result even when that is MSG_NONE, so it is queued and
    // never judged as console. Only console frames go on past this line.
    if (common != MSG_NONE || packet.type_ == NETWORK_MESSAGE_TYPE_COMPONENT) return common;

    const std::shared_ptr<channel> link = channel_mgr::instance().find_channel(context_);
    switch (console_admission::judge(packet, link.get(), server_config::instance().console_key())) {
        case console_admission::verdict::admit:
            // set_data has already moved the key, so returning MSG_NONE queues this frame on the
            // new console channel.
            open_console_channel(connection);
            return MSG_NONE;
        case console_admission::verdict::pass_relayed:
            return MSG_NONE;
        case console_admission::verdict::drop_relayed:
            console_admission::log_relayed_dropped(packet.from_component_type_, context_,
                                                   remote_endpoint_.address().to_string());
            return MSG_PROCESSED;
        case console_admission::verdict::drop:
            return MSG_PROCESSED;
    }
    return MSG_PROCESSED;
}

void channel_work_handler::open_console_channel(connection_type& connection) {
    cancel_client_connect_timer();
    auto ch = std::make_shared<channel>(0, CONSOLE_TYPE, console_admission::console_channel_id(),
                                        remote_endpoint_.address().to_string(), remote_endpoint_.port(), true);
    ch->set_service_handler(connection);
    channel_mgr::instance().register_channel(ch);
    set_data(ch->get_channel_key());
    // With 1024 entries, the oldest channel is closed before the new one is appended. An expired
    // entry is simply popped.
    if (console_channels_.size() >= kMaxConsoleChannels) {
        if (const std::shared_ptr<channel> oldest = console_channels_.front().lock())
            oldest->on_connection_closed(this);
        console_channels_.pop_front();
    }
    console_channels_.push_back(ch);
}

void channel_work_handler::on_close_impl(const error_code& ec) {
    // The base hook runs first and closes the channel under the current key and the link's own
    // channel. The loop then closes each console channel that is still alive.
    channel_work_handler_base::on_close_impl(ec);
    for (const std::weak_ptr<channel>& console : console_channels_) {
        if (const std::shared_ptr<channel> ch = console.lock()) ch->on_connection_closed(this);
    }
    console_channels_.clear();
}

void channel_work_handler::on_clear_impl() {
    channel_work_handler_base::on_clear_impl();
    console_channels_.clear();
}

void channel_work_handler::on_release_impl() {
    channel_work_handler_base::on_release_impl();
    console_channels_.clear();
}

}  // namespace vorn
