// A player cell inside the benchmark program that answers at once, so that a router under load
// is measured alone. It speaks the inner link protocol as a cell does: it dials the master and
// says hello as player cell `id` of group 1 (the master then announces it to the routers),
// answers a router's hello with its welcome, and sends keep-alives on every link. Each game
// frame a router forwards from a player is answered in the same read batch, by its command:
//   "Role.broadcast"  the frame's content to every player of the router (destination "");
//   "Role.multicast"  the content to the players of multicast_targets (one multicast message);
//   anything else     the content back to the sending player.
// Frames are cut and written with the frame codec and the inner message writers; a link's
// answers to one read go out in one write.
//
// Threads: the cell runs on a thread of its own from construction to destruction; the public
// functions may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "asio_echo_floor.h"
#include "message/base_msg_filter.h"
#include "network/io_buffer.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_message.h"
#include "server/inner/inner_multicast_message.h"
#include "server/packet/message_packet.h"
#include "shared/define.h"
#include "support/inner_peer.h"

namespace vorn::bench {

// Frames appended while a write is in flight go out together in the next write. One thread.
class gathered_writer {
public:
    explicit gathered_writer(tcp::socket& socket) : socket_(socket) {}

    // Appends the framed payload; false when the codec refuses it.
    bool append(const network::io_buffer& payload) {
        return base_msg_filter::vornsocket_write(payload, pending_) == MSG_COMPLETE;
    }
    // Appends bytes as they are.
    void append_raw(const std::string& bytes) {
        pending_.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    // Starts a write of what is pending unless one is in flight; `self` is held until it ends.
    void flush(const std::shared_ptr<void>& self) {
        if (writing_ || pending_.length() == 0) return;
        std::swap(in_flight_, pending_);
        pending_.clear();
        writing_ = true;
        boost::asio::async_write(socket_, boost::asio::buffer(in_flight_.data(), in_flight_.length()),
                                 [this, self](const boost::system::error_code& ec, std::size_t) {
                                     writing_ = false;
                                     in_flight_.clear();
                                     if (!ec) flush(self);
                                 });
    }

private:
    tcp::socket& socket_;
    network::io_buffer pending_;
    network::io_buffer in_flight_;
    bool writing_ = false;
};

class fast_cell {
public:
    fast_cell(std::uint16_t master_port, std::uint32_t id)
        : id_(id), id_text_(inner_message::component_id_text(id)), acceptor_(io_, loopback(0)), timer_(io_) {
        acceptor_.listen(network::kernel_somaxconn());
        accept();
        auto master = std::make_shared<link>(*this);
        master->socket.connect(loopback(master_port));
        test::peer_identity who = test::cell_identity(id, MODULE_CELL_PLAYER);
        who.listen_port = port();
        master->send(test::hello_payload(who));
        master->read();
        links_.push_back(master);
        keep_alive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~fast_cell() {
        io_.stop();
        thread_.join();
    }
    fast_cell(const fast_cell&) = delete;
    fast_cell& operator=(const fast_cell&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Routers that said hello and got the welcome.
    int routers_linked() const { return routers_linked_.load(); }
    // The comma-separated role ids a "Role.multicast" goes to.
    void set_multicast_targets(std::string targets) {
        std::lock_guard<std::mutex> lock(targets_mutex_);
        targets_ = std::move(targets);
    }

private:
    static constexpr std::chrono::seconds kKeepAlive{3};

    struct link : std::enable_shared_from_this<link> {
        explicit link(fast_cell& owner) : cell(owner), socket(owner.io_), in(INNER_READ_BUFFER_NEED), out(socket) {}

        void read() {
            auto self = shared_from_this();
            socket.async_read_some(boost::asio::buffer(in.wdata(), in.space()),
                                   [self](const boost::system::error_code& ec, std::size_t n) {
                                       if (ec) {
                                           self->cell.drop(self);
                                           return;
                                       }
                                       self->in.produce(n);
                                       if (!self->answer_frames()) {
                                           self->cell.drop(self);
                                           return;
                                       }
                                       self->out.flush(self);
                                       self->read();
                                   });
        }
        // Every whole frame of the read buffer; false on a bad frame.
        bool answer_frames() {
            for (;;) {
                network::io_buffer payload;
                const network_message_status status = base_msg_filter::vornsocket_read(in, payload);
                if (status == MSG_UNCOMPLETE) return true;
                if (status != MSG_COMPLETE) return false;
                if (payload.length() != 0) cell.answer(*this, payload);
            }
        }
        void send(const std::string& payload) {
            out.append(network::io_buffer(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data())));
            out.flush(shared_from_this());
        }

        fast_cell& cell;
        tcp::socket socket;
        network::io_buffer in;
        gathered_writer out;
    };

    void accept() {
        auto l = std::make_shared<link>(*this);
        acceptor_.async_accept(l->socket, [this, l](const boost::system::error_code& ec) {
            if (!ec) {
                l->socket.set_option(tcp::no_delay(true));
                links_.push_back(l);
                l->read();
            }
            accept();
        });
    }

    void drop(const std::shared_ptr<link>& l) {
        links_.remove(l);
        boost::system::error_code ignored;
        l->socket.close(ignored);
    }

    void keep_alive() {
        for (const std::shared_ptr<link>& l : links_) l->send(test::keep_alive_payload());
        timer_.expires_after(kKeepAlive);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) keep_alive();
        });
    }

    void answer(link& from, network::io_buffer& payload) {
        message_packet packet(payload.length(), payload.data());
        const std::uint8_t type = inner_message::read_message_type(packet);
        if (type == NETWORK_MESSAGE_TYPE_COMPONENT) {
            if (inner_message::read_component_header(packet).command != CMD_HELLO ||
                packet.from_component_type_ != ROUTERAPP_TYPE)
                return;
            from.send(test::welcome_payload(CELLAPP_TYPE, MODULE_CELL_PLAYER, id_));
            ++routers_linked_;
            return;
        }
        if (type != NETWORK_MESSAGE_TYPE_GAME) return;
        inner_message::read_routing_header(packet);
        if (packet.from_component_type_ != CLIENT_TYPE) return;
        const std::string content = inner_message::read_string(packet);
        network::io_buffer reply(64 + content.size());
        if (content.find("\"Role.broadcast\"") != std::string::npos) {
            inner_message::write_game_message(reply, CELLAPP_TYPE, id_text_, CLIENT_TYPE, "", content);
        } else if (content.find("\"Role.multicast\"") != std::string::npos) {
            std::lock_guard<std::mutex> lock(targets_mutex_);
            inner_message::write_multicast(reply, CELLAPP_TYPE, id_text_, content, targets_);
        } else {
            inner_message::write_game_message(reply, CELLAPP_TYPE, id_text_, CLIENT_TYPE, packet.from_component_id_,
                                              content);
        }
        if (!from.out.append(reply)) throw std::runtime_error("fast cell: answer not framed");
    }

    const std::uint32_t id_;
    const std::string id_text_;
    boost::asio::io_service io_;
    tcp::acceptor acceptor_;
    boost::asio::steady_timer timer_;
    std::list<std::shared_ptr<link>> links_;  // the master link first
    std::atomic<int> routers_linked_{0};
    std::mutex targets_mutex_;
    std::string targets_;
    std::thread thread_;
};

}  // namespace vorn::bench
