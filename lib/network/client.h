// The dialling side of the transport: owns a connection handler pool and starts outbound TCP
// connections with handlers taken from it. A dialled connection then behaves exactly like an
// accepted one. Nothing is ever dialled again by the transport itself.
//
// Threads: connect may be called from any thread; the connect steps run on the handler's I/O
// service and the open step on its work service. The constructor and destructor are called by
// the owner's controlling thread.
#pragma once

#include "network/service_handler_pool.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>

#include <memory>

namespace vorn {
namespace network {

template <class Work_Handler, class Work_Allocator, class Socket_Service>
class client : private boost::noncopyable {
public:
    using pool_type = service_handler_pool<Work_Handler, Work_Allocator, Socket_Service>;
    using pool_ptr = std::shared_ptr<pool_type>;
    using handler_ptr = typename pool_type::handler_ptr;
    using endpoint_type = boost::asio::ip::tcp::endpoint;

    // Takes the handler pool and opens it (its initial handlers are made).
    client(pool_ptr service_handler_pool, const endpoint_type& peer_endpoint = endpoint_type(),
           const endpoint_type& local_endpoint = endpoint_type())
        : service_handler_pool_(std::move(service_handler_pool)),
          local_endpoint_(local_endpoint),
          peer_endpoint_(peer_endpoint) {
        service_handler_pool_->init();
    }

    // Closes the pool; handlers in use go on until they close.
    ~client() {
        service_handler_pool_->close();
        service_handler_pool_.reset();
    }

    // Dials peer_endpoint with a pooled handler bound to the two services, handing data to
    // its work handler first. A local endpoint other than 0.0.0.0:0 is bound before
    // connecting. False when the pool has no handler to give (nothing is started or logged).
    template <class Per_connection_data>
    bool connect(const Per_connection_data& data, boost::asio::io_service& io_service,
                 boost::asio::io_service& work_service, const endpoint_type& peer_endpoint,
                 const endpoint_type& local_endpoint = endpoint_type()) {
        handler_ptr handler = service_handler_pool_->get_service_handler(io_service, work_service);
        if (!handler) return false;
        handler->connect(data, peer_endpoint, local_endpoint);
        return true;
    }

    pool_type& handler_pool() { return *service_handler_pool_; }
    const endpoint_type& peer_endpoint() const { return peer_endpoint_; }
    const endpoint_type& local_endpoint() const { return local_endpoint_; }

private:
    pool_ptr service_handler_pool_;
    endpoint_type local_endpoint_;
    endpoint_type peer_endpoint_;
};

}  // namespace network
}  // namespace vorn
