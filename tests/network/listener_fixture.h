// A loopback listener of echo work handlers with the settings a test asks for.
#pragma once

#include "network/client.h"
#include "network/io_service_pool.h"
#include "network/server.h"

#include "echo_work_handler.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace vorn {
namespace test {

// Defaults handed to the session pool and server; the listen backlog follows the kernel's
// somaxconn.
struct listener_options {
    std::uint64_t read_buffer = 409004;
    std::uint64_t write_buffer = 0;
    std::uint32_t session_timeout = 0;
    std::uint32_t io_timeout = 0;
    std::uint64_t pool_init = 8, pool_low = 0, pool_high = 1000, pool_inc = 8, pool_max = 5000;
    std::uint64_t accept_queue = 4;
    int listen_backlog = network::kernel_somaxconn();
};

class loopback_listener {
public:
    using server_t = network::server<echo_work_handler, echo_allocator, boost::asio::ip::tcp::socket>;
    using pool_t = server_t::pool_type;

    // Members initialise in declaration order, probe then pool then server, so each one can take
    // the one before it. Port 0 asks the system for a free port, and port() reads back the bound
    // one.
    explicit loopback_listener(const listener_options& o = listener_options(), std::uint16_t port = 0)
        : probe(std::make_shared<transport_probe>()),
          pool(std::make_shared<pool_t>(std::make_shared<echo_allocator>(probe), o.pool_init,
                                        o.read_buffer, o.write_buffer, o.session_timeout,
                                        o.io_timeout, o.pool_low, o.pool_high, o.pool_inc,
                                        o.pool_max)),
          server(std::make_unique<server_t>(
              pool,
              boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
              o.accept_queue, 2, 4, 32, 0, o.listen_backlog)) {}

    static boost::asio::ip::tcp::endpoint endpoint(std::uint16_t port) {
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
    }
    int start() { return server->start(false); }
    std::uint16_t port() const { return server->local_endpoint().port(); }

    // Waits for the number of opened (or closed) connections.
    bool wait_opens(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        // Opens and closes are counted since construction, so n is a running total and not a count
        // of new events.
        return probe->wait([n](const transport_probe& p) { return p.opens >= n; }, limit);
    }
    bool wait_closes(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return probe->wait([n](const transport_probe& p) { return p.closes >= n; }, limit);
    }
    // Close codes are indexed in the order closes were recorded; at throws when fewer than i + 1
    // are recorded.
    boost::system::error_code close_code(std::size_t i) const {
        return probe->read([i](const transport_probe& p) { return p.close_codes.at(i); });
    }

    std::shared_ptr<transport_probe> probe;
    std::shared_ptr<pool_t> pool;
    // Declared last, so it is destroyed first, before the pool and probe it uses.
    std::unique_ptr<server_t> server;
};

using client_t = network::client<echo_work_handler, echo_allocator, boost::asio::ip::tcp::socket>;

// An outbound client on a pool of its own, as the component registry builds it.
struct dialler {
    // A fixed two-service pool with no growth, plus a client pool whose owner probe counts opens
    // and closes.
    explicit dialler(std::uint32_t session_timeout = 0, std::uint32_t io_timeout = 0,
                     std::uint64_t pool_max = 30)
        : probe(std::make_shared<transport_probe>()),
          services(2, 2, 0),
          out(std::make_shared<client_t::pool_type>(std::make_shared<echo_allocator>(probe), 1,
                                                    409004, 0, session_timeout, io_timeout, 0,
                                                    15, 1, pool_max)) {
        // Started here because get_io_service throws while no thread runs.
        services.start(false);
    }
    // Links still open keep the pool busy: stop it at once.
    ~dialler() { services.stop(true, "dialler"); }
    bool connect(const std::string& key, const boost::asio::ip::tcp::endpoint& peer,
                 const boost::asio::ip::tcp::endpoint& local = boost::asio::ip::tcp::endpoint()) {
        // Two calls in a row on a two-service round-robin pool return different services, so io
        // and work run on separate threads.
        auto& io = services.get_io_service();
        auto& work = services.get_io_service();
        return out.connect(key, io, work, peer, local);
    }
    boost::system::error_code close_code(std::size_t i) const {
        return probe->read([i](const transport_probe& p) { return p.close_codes.at(i); });
    }
    bool wait_closes(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return probe->wait([n](const transport_probe& p) { return p.closes >= n; }, limit);
    }

    // The destructor body stops services before out is destroyed, since members are destroyed
    // after the body runs.
    std::shared_ptr<transport_probe> probe;
    network::io_service_pool services;
    client_t out;
};

}  // namespace test
}  // namespace vorn
