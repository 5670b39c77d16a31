// A work handler for driving the transport over loopback: it cuts frames with the inner-link
// frame codec and acts on each payload, and it records what the transport did in a probe
// shared by every handler of one allocator.
//
// Payload commands (anything else is echoed back):
//   "burst:N"        queue the N frames "seq:0" .. "seq:N-1" and start sending
//   "fanout:N"       queue "seq:0", the probe's shared packet, "seq:1", the packet, ... N times
//                    each, and start sending
//   "flush_close:N"  queue N frames, close after they are written; a send after it is noted
//   "close"          close at once
//   "reply_close"    send "bye", then close at once in the same step
//   "close_twice"    close twice, first with success, then with another code
//   "throw"          throw from the read hook
//   "seq:...", "bulk:..."  recorded only (so that two echo handlers never bounce them forever)
//   one byte 0       keep-alive: re-arm the session timer
// A probe greeting is sent as soon as a connection opens (and the connection then closed once
// it is written, when the probe says so).
#pragma once

#include "message/compose_msg_filter.h"
#include "network/io_buffer.h"
#include "network/service_handler.h"
#include "server/packet/out_packet.h"
#include "shared/define.h"
#include "support/queued_sender.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace test {

// What the handlers of one allocator saw. Written on work threads, read by the test thread.
struct transport_probe {
    mutable std::mutex mutex;
    std::condition_variable cv;
    int clears = 0;
    int opens = 0;
    int closes = 0;
    int reads = 0;
    bool read_off_work_thread = false;   // an on_read ran off its work thread or on its I/O thread
    bool double_close = false;          // on_close ran twice for one connection
    int send_after_close_result = -1;   // what send gave after close_after_send_all
    std::vector<boost::system::error_code> close_codes;
    std::vector<std::string> frames;
    std::vector<std::string> data;      // values handed to set_data
    std::set<const void*> io_services;  // services of the opened connections
    std::set<const void*> work_services;
    std::vector<std::pair<const void*, const void*>> service_pairs;
    std::vector<std::uint16_t> peer_ports;
    std::string greeting;               // set before connections open
    std::shared_ptr<out_packet> shared_packet;  // what "fanout:N" sends, set before
    bool shared_frame_copied = false;   // a queued shared packet did not refer to its own frame
    bool close_after_greeting = false;
    int clear_delay_ms = 0;             // on_clear stalls the lending thread this long

    // Waits until pred (called under the lock) holds; false after limit.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return pred(*this); });
    }
    template <class F>
    void note(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f(*this);
        }
        cv.notify_all();
    }
    template <class F>
    auto read(F f) const {
        std::lock_guard<std::mutex> lock(mutex);
        return f(*this);
    }
};

class echo_work_handler : public vorn_test::queued_sender<compose_msg_filter> {
public:
    using connection = network::service_handler<echo_work_handler, boost::asio::ip::tcp::socket>;

    explicit echo_work_handler(std::shared_ptr<transport_probe> probe) : probe_(std::move(probe)) {}

    void on_clear() {
        reset_sender();
        closes_ = 0;
        int delay = 0;
        probe_->note([&](transport_probe& p) {
            ++p.clears;
            delay = p.clear_delay_ms;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }

    void set_data(const std::string& data) {
        probe_->note([&](transport_probe& p) { p.data.push_back(data); });
    }

    void on_open(connection& c, boost::system::error_code& ec) {
        stopped_ = false;
        const auto peer = c.socket().remote_endpoint(ec);
        if (ec) {
            close(c, true);
            return;
        }
        const void* io = &c.io_service();
        const void* work = &c.work_service();
        probe_->note([&](transport_probe& p) {
            ++p.opens;
            p.io_services.insert(io);
            p.work_services.insert(work);
            p.service_pairs.emplace_back(io, work);
            p.peer_ports.push_back(peer.port());
        });
        std::string greeting;
        bool close_after = false;
        probe_->read([&](const transport_probe& p) {
            greeting = p.greeting;
            close_after = p.close_after_greeting;
            return 0;
        });
        if (!greeting.empty()) c.send(text(greeting));
        if (close_after) {
            close(c, false);
            return;
        }
        c.async_read_some();
    }

    void on_read(connection& c, std::size_t bytes) {
        const bool off = !c.work_service().get_executor().running_in_this_thread() ||
                         c.io_service().get_executor().running_in_this_thread();
        probe_->note([&](transport_probe& p) {
            ++p.reads;
            if (off) p.read_off_work_thread = true;
        });
        c.read_buffer().produce(bytes);
        for (;;) {
            network::io_buffer payload;
            const auto status = filter_.read(c.read_buffer(), payload);
            if (status == MSG_COMPLETE) {
                if (payload.length() > 0)
                    handle(c, std::string(reinterpret_cast<const char*>(payload.data()),
                                          payload.length()));
                if (stopped_) return;
                continue;
            }
            if (status == MSG_UNCOMPLETE) {
                try_send_message(c);
                c.async_read_some();
                return;
            }
            break;
        }
        close(c, true);
    }

    void on_close(const boost::system::error_code& ec) {
        stopped_ = true;
        messages_to_be_send_.clear();
        const bool twice = ++closes_ > 1;
        probe_->note([&](transport_probe& p) {
            ++p.closes;
            p.close_codes.push_back(ec);
            if (twice) p.double_close = true;
        });
    }

    static network::io_buffer text(const std::string& s) {
        return network::io_buffer(s.size(), reinterpret_cast<const uint8_t*>(s.data()));
    }

private:
    void handle(connection& c, const std::string& payload) {
        probe_->note([&](transport_probe& p) { p.frames.push_back(payload); });
        if (payload == std::string(1, '\0')) {
            c.reset_session_expiry();
        } else if (payload == "close") {
            close(c, true);
        } else if (payload == "reply_close") {
            c.send(text("bye"));
            close(c, true);
        } else if (payload == "close_twice") {
            c.close();
            c.close(boost::system::error_code(EIO, boost::system::system_category()));
        } else if (payload.rfind("seq:", 0) == 0 || payload.rfind("bulk:", 0) == 0) {
        } else if (payload == "throw") {
            throw std::runtime_error("test handler refused the frame");
        } else if (payload.rfind("burst:", 0) == 0) {
            queue_sequence(std::stoi(payload.substr(6)));
            try_send_message(c);
        } else if (payload.rfind("fanout:", 0) == 0) {
            queue_fan_out(std::stoi(payload.substr(7)));
            try_send_message(c);
        } else if (payload.rfind("flush_close:", 0) == 0) {
            queue_sequence(std::stoi(payload.substr(12)));
            try_send_message(c);
            c.close_after_send_all();
            const int late = c.send(text("late"));
            probe_->note([&](transport_probe& p) { p.send_after_close_result = late; });
        } else {
            c.send(text(payload));
        }
    }

    void queue_sequence(int n) {
        for (int i = 0; i < n; ++i) load_to_send_queue(text("seq:" + std::to_string(i)));
    }

    void queue_fan_out(int n) {
        const std::shared_ptr<out_packet> packet =
            probe_->read([](const transport_probe& p) { return p.shared_packet; });
        bool copied = false;
        for (int i = 0; i < n; ++i) {
            load_to_send_queue(text("seq:" + std::to_string(i)));
            load_to_send_queue(packet);
            if (messages_to_be_send_.back().data() != packet->processed_buffer().data()) copied = true;
        }
        if (copied) probe_->note([](transport_probe& p) { p.shared_frame_copied = true; });
    }

    std::shared_ptr<transport_probe> probe_;
    int closes_ = 0;
};

// Makes echo work handlers sharing one probe, and plain TCP sockets.
struct echo_allocator {
    explicit echo_allocator(std::shared_ptr<transport_probe> p) : probe(std::move(p)) {}
    echo_work_handler* make_handler() { return new echo_work_handler(probe); }
    boost::asio::ip::tcp::socket* make_socket(boost::asio::io_service& io) {
        return new boost::asio::ip::tcp::socket(io);
    }
    std::shared_ptr<transport_probe> probe;
};

}  // namespace test
}  // namespace vorn
