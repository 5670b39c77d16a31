// The root of every work handler: the hooks the transport calls (on_open, on_close, on_clear,
// on_release)
// and the frame hooks, each forwarded to the _impl hook of WorkHandler. No virtual dispatch:
// WorkHandler derives from this class and replaces the _impl hooks it needs.
// Threads: those of the hooks (see base_work_handler.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/system/error_code.hpp>

#include "network/service_handler.h"
#include "shared/define.h"

namespace vorn {

template <class WorkHandler, class Socket_Service>
class work_handler_interface {
public:
    using connection_type = network::service_handler<WorkHandler, Socket_Service>;
    using error_code = boost::system::error_code;

    void on_open(connection_type& connection, error_code& ec) { self().on_open_impl(connection, ec); }
    void on_close(const error_code& ec) { self().on_close_impl(ec); }
    void on_clear() { self().on_clear_impl(); }
    void on_release() { self().on_release_impl(); }
    network_message_status handle_message(connection_type& connection, const std::uint8_t* data, std::size_t length) {
        return self().handle_message_impl(connection, data, length);
    }
    network_message_status filter_message(connection_type& connection, const std::uint8_t* data, std::size_t length) {
        return self().filter_message_impl(connection, data, length);
    }

protected:
    WorkHandler& self() { return static_cast<WorkHandler&>(*this); }
};

}  // namespace vorn
