// Helpers of the inner link tests: a real inner listener of the transport with channel work
// handlers on an ephemeral loopback port (in a process set up as cell 3 of group 1, module game),
// and the keys a peer's link is registered under.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "network/server.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/channel/channel_test_support.h"
#include "server/config/server_config.h"
#include "server/links/channel_work_handler.h"
#include "server/registry/components.h"
#include "server/registry/registry_test_support.h"
#include "support/inner_peer.h"

namespace inner_link_test {

using namespace vorn;
using channel_test::eventually;
using test::inner_peer;
using test::peer_identity;

using server_t = network::server<channel_work_handler, channel_work_handler_allocator, boost::asio::ip::tcp::socket>;

// A listener of channel work handlers on 127.0.0.1 (an ephemeral port) whose connections have
// the given session time-out (0: none), with the drain's settings of a cell.
class listener_fixture {
public:
    static constexpr std::uint64_t kAcceptQueue = 2;

    explicit listener_fixture(std::uint32_t session_timeout = 0)
        : pool(std::make_shared<server_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 4, 409004, 0,
                                                     session_timeout, 0, 0, 100, 4, 100)),
          listener(pool, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), kAcceptQueue) {
        settings.dual_off().observe(0);
        identity.process(CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME).listener("127.0.0.1", 9101);
        if (listener.start(false) != 0) throw std::runtime_error("listener did not start");
    }
    ~listener_fixture() {
        listener.stop();
        channel_mgr::instance().stop();
    }

    std::uint16_t port() const { return listener.local_endpoint().port(); }
    // Connections of the listener that have not gone back to the pool (the accepts it keeps
    // outstanding included).
    std::uint64_t load() { return pool->get_load(); }
    // Whether every connection but the outstanding accepts has gone back to the pool.
    bool idle() { return load() == kAcceptQueue; }

    channel_test::live_settings settings;
    registry_test::process_settings identity;
    std::shared_ptr<server_t::pool_type> pool;
    server_t listener;
};

// The local port of a peer's socket (the port the listener sees).
inline std::uint16_t local_port(const test::loopback_peer& peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The key of the channel a peer that said hello as `who` is registered under.
inline std::string peer_key(const peer_identity& who, const test::loopback_peer& peer) {
    return channel::make_channel_key(who.type, who.server_id, std::to_string(who.id), "127.0.0.1", local_port(peer));
}

// Ticks the channel manager (which reaps closed channels) until pred holds; false after limit.
template <class Pred>
bool after_ticks(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return eventually(
        [&] {
            channel_mgr::instance().update();
            return pred();
        },
        limit);
}

}  // namespace inner_link_test
