// The registry's outbound side: the I/O pool and the outbound client that carry every link this
// process dials, and the master re-dial timer.
#include "server/registry/components.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "helper/boost_logger.h"
#include "network/client.h"
#include "network/io_service_pool.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/links/channel_work_handler.h"
#include "server/links/router_inner_work_handler.h"

namespace vorn {

namespace {

using tcp = boost::asio::ip::tcp;

// Registry pool: services (one thread each) of a router and of every other dialling program.
constexpr std::uint64_t kRouterServices = 4;
constexpr std::uint64_t kCellServices = 1;
// The outbound client's handler pool.
constexpr std::uint64_t kHandlersInit = 1;
constexpr std::uint64_t kHandlersLow = 0;
constexpr std::uint64_t kHandlersHigh = 15;
constexpr std::uint64_t kHandlersInc = 1;
constexpr std::uint64_t kHandlersMax = 30;

template <class Handler, class Allocator>
using outbound_client = network::client<Handler, Allocator, tcp::socket>;

template <class Client, class Allocator>
std::unique_ptr<Client> make_client(const server_handler_pool_param& p) {
    return std::make_unique<Client>(std::make_shared<typename Client::pool_type>(
        std::make_shared<Allocator>(), kHandlersInit, p.inner_read_buffer_size, p.write_buffer_size,
        p.session_timeout, p.io_timeout, kHandlersLow, kHandlersHigh, kHandlersInc, kHandlersMax));
}

// The first IPv4 endpoint of addr:port, resolved on the calling thread; an answer without
// entries takes addr as an address literal. A failed resolution throws "resolve: <message>".
tcp::endpoint resolve(boost::asio::io_service& service, const std::string& addr, std::uint16_t port) {
    tcp::resolver resolver(service);
    boost::system::error_code ec;
    const tcp::resolver::results_type results =
        resolver.resolve(tcp::v4(), addr, std::to_string(port), tcp::resolver::address_configured, ec);
    if (ec) throw boost::system::system_error(ec, "resolve");
    if (results.empty()) return tcp::endpoint(boost::asio::ip::make_address(addr), port);
    return *results.begin();
}

}  // namespace

struct components::outbound {
    using cell_client = outbound_client<channel_work_handler, channel_work_handler_allocator>;
    using router_client = outbound_client<router_inner_work_handler, router_inner_work_handler_allocator>;

    outbound(bool router, const server_handler_pool_param& p)
        : pool(router ? kRouterServices : kCellServices, router ? kRouterServices : kCellServices, 0) {
        if (router)
            router_client_ = make_client<router_client, router_inner_work_handler_allocator>(p);
        else
            client_ = make_client<cell_client, channel_work_handler_allocator>(p);
    }
    ~outbound() { shut_down(); }

    // Dials with the client of the process's kind; false when its handler pool gives none.
    bool dial(const std::string& key, boost::asio::io_service& io, boost::asio::io_service& work,
              const tcp::endpoint& peer) {
        return client_ ? client_->connect(key, io, work, peer) : router_client_->connect(key, io, work, peer);
    }

    // The threads end (forced: queued work is dropped), then what lives on the services goes
    // while they still exist: the timer, the clients' handler pools (closed first, so that a
    // handler let go from here on is destroyed, not pooled again), the queued waits and
    // connections. A second call finds nothing to do.
    void shut_down() {
        pool.stop(true, "components.registry_pool");
        timer.reset();
        client_.reset();
        router_client_.reset();
        pool.shutdown_services();
    }

    network::io_service_pool pool;
    std::unique_ptr<cell_client> client_;
    std::unique_ptr<router_client> router_client_;
    // The master re-dial timer: made by start, then used on its service's thread only.
    std::unique_ptr<boost::asio::steady_timer> timer;
};

int components::init(serverapp* /*s*/) {
    const server_config& config = server_config::instance();
    const COMPONENT_TYPE own = config.general_param_.component_type_;
    if (own == MASTERAPP_TYPE) return 0;
    stop();
    init_master_info();
    auto links = std::make_shared<outbound>(own == ROUTERAPP_TYPE, config.s_handler_pool_param_);
    std::lock_guard<std::mutex> lock(outbound_mutex_);
    outbound_ = std::move(links);
    return 0;
}

void components::start() {
    const std::shared_ptr<outbound> links = outbound_links();
    if (!links) return;
    links->pool.start(false);
    init_master_info();
    connect_component(master_component());
    if (links->timer) return;
    boost::asio::io_service& service = links->pool.get_io_service();
    links->timer = std::make_unique<boost::asio::steady_timer>(service);
    boost::asio::post(service, [this, links] { start_master_connect_timer(links); });
}

void components::stop() {
    std::shared_ptr<outbound> links;
    {
        std::lock_guard<std::mutex> lock(outbound_mutex_);
        links = std::move(outbound_);
    }
    if (links) links->shut_down();
}

void components::connect_component(const component_ptr& comp) {
    const std::shared_ptr<outbound> links = outbound_links();
    if (!links || !comp) return;
    auto ch = std::make_shared<channel>(comp->getServerID(), comp->getComponentType(),
                                        std::to_string(comp->getComponentID()), comp->getRemoteAddr(),
                                        comp->getRemotePort(), true);
    ch->set_state(channel::Connecting);
    channel_mgr::instance().register_channel(ch);
    comp->setChannelKey(ch->get_channel_key());
    // Unless a link has claimed the channel meanwhile, it goes again, and the peer with it.
    const auto withdraw = [&ch] {
        if (ch->close_if_connecting()) channel_mgr::instance().remove_closed_channel(ch);
    };
    bool started = false;
    try {
        boost::asio::io_service& io = links->pool.get_io_service();
        boost::asio::io_service& work = links->pool.get_io_service();
        const tcp::endpoint peer = resolve(links->pool.get_io_service(), comp->getRemoteAddr(), comp->getRemotePort());
        started = links->dial(ch->get_channel_key(), io, work, peer);
    } catch (...) {
        withdraw();
        throw;
    }
    if (started) return;
    VORN_LOG(warning) << "[Dial] no connection handler free, dial not started -- key:" << ch->get_channel_key();
    withdraw();
}

std::uint32_t components::master_check_seconds() {
    const std::uint32_t seconds = server_config::instance().master_param_.keepalive_timeout;
    return seconds == 0 ? 1 : seconds;
}

std::shared_ptr<components::outbound> components::outbound_links() {
    std::lock_guard<std::mutex> lock(outbound_mutex_);
    return outbound_;
}

component_ptr components::master_component() {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    return masterapp_;
}

void components::start_master_connect_timer(const std::shared_ptr<outbound>& links) {
    links->timer->expires_after(std::chrono::seconds(master_check_seconds()));
    const std::weak_ptr<outbound> weak = links;
    links->timer->async_wait([this, weak](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (const std::shared_ptr<outbound> current = weak.lock()) check_master_connect(current);
    });
}

void components::check_master_connect(const std::shared_ptr<outbound>& links) {
    if (outbound_links() != links) return;
    if (const component_ptr master = master_component()) {
        const std::string key = master->getChannelKey();
        const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(key);
        if (!ch || ch->get_state() != channel::ConnectOk) {
            try {
                connect_component(master);
            } catch (const std::exception& e) {
                VORN_LOG(warning) << "[MasterLink] dial failed, tried again in " << master_check_seconds()
                                  << " s -- key:" << key << " error:" << e.what();
            }
        }
    }
    start_master_connect_timer(links);
}

}  // namespace vorn
