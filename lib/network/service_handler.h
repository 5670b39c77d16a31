// One TCP connection, plain or TLS: its stream, a fixed read buffer, the write in flight (a
// write buffer of owned frames and the shared frames written where they are), a session timer
// and two I/O deadlines (one for the read, one for the write or the connect in flight).
//
// Socket reads, socket writes, the timers and the close run on the connection's I/O service;
// every completed step (open, read done, write done, closed) is handed to the work handler on
// the connection's work service. The connection handler knows nothing of frames: the work
// handler cuts frames out of read_buffer(), keeps the send queue, starts every read and
// decides when to close. Exactly one read and one write are in flight at a time.
//
// Hand-offs between the two threads are batched. The reads, writes and closes a work thread
// asks for reach the I/O thread through the handoff_queue of the I/O service: the I/O thread
// woken for one takes every other one queued meanwhile. (Completions reach the work thread as
// plain posts, in one order with every other step posted to the work service, such as the
// sends and the close after send of the channels.) A read completion is one hand-off however
// many frames it holds. The read and the write a work step (open, read done, write done, close after send,
// resume) asks for go to the I/O thread together when the step ends: the reply to a read
// batch and the next read travel in one hand-off. A write takes every queued frame
// (write_queued, up to kGatherBytes and kGatherPieces) in one socket write: owned frames are
// gathered into the write buffer, shared frames (one framed packet queued on many
// connections) are written from the packet itself on a plain socket and copied into the write
// buffer only on a TLS stream, which encrypts one buffer per record.
// A write completion is handed back to the work thread only when the work thread asked for it
// (it found the write in flight while it had more to send, or it is closing after the queue
// is written, see writing()); otherwise the I/O thread marks the write buffer free itself.
//
// Ownership:
//   read_buffer_    the work thread, except from async_read_some until the read completion is
//                   handed back (the I/O thread fills its free tail meanwhile)
//   write_buffer_, write_region_, write_owners_
//                   the work thread while no write is in flight (writing() false); the I/O
//                   thread from async_write until the completion frees them or hands them back
//   socket, timers  the I/O thread once the connection has started
//   write_state_    both: the work thread starts a write and asks for its completion, the I/O
//                   thread ends it
//
// The work handler is called directly (no virtual dispatch) through these members:
//   void on_clear();                                   lending thread, before a new connection
//   void on_open(service_handler&, boost::system::error_code&);   work thread, once
//   void on_read(service_handler&, std::size_t bytes); work thread, after every read (0 bytes
//                                                      when paused reading resumes)
//   bool try_send_message(service_handler&);           work thread
//   void close(service_handler&, bool force);          work thread
//   int  load_to_send_queue(Payload&&);                work thread; 0 queued, 4 refused, 107 stopped
//   void on_close(const boost::system::error_code&);   work thread, once per connection
//   void on_release();                                 the returning thread, when the handler
//                                                      goes back to its pool: drop every I/O
//                                                      object and reference of the connection
//   void set_data(const Data&);                        caller of connect, before the connect
//   stopped_ (bool or atomic bool), messages_to_be_send_ (a container with empty())
//
// Reading can be held back: the work handler calls pause_reading() instead of starting the
// next read (its receive queue is full); resume_reading() later runs on_read with 0 bytes on
// the work thread, so that the work handler takes up the bytes still in the read buffer and
// reads again. While reading is paused the session timer closes nothing; it starts afresh when
// reading resumes. A paused connection is kept alive by a wait of its own on the I/O service
// (no read is in flight to do it), so it still goes with its services.
//
// Threads: see each member. A handler is always held by shared reference; every pending
// operation and posted step holds one, so the handler lives while anything about it is
// pending. Handlers come from a service_handler_pool and go back to it when the last shared
// reference is released.
#pragma once

#include "network/handoff_queue.h"
#include "network/io_buffer.h"
#include "network/log_rate_limit.h"
#include "network/queued_frame.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {
namespace network {

template <class Work_Handler, class Work_Allocator, class Socket_Service>
class service_handler_pool;

// Process-wide counters of the I/O-to-work hand-off latency (microseconds).
std::atomic<std::uint64_t>& p07_samples();
std::atomic<std::uint64_t>& p07_sum_us();
std::atomic<std::uint64_t>& p07_max_us();
std::atomic<std::uint64_t>& p07_dropped();
std::atomic<std::uint64_t>& p07_window_start();
std::atomic<std::uint64_t>& p07_seq();
std::mutex& p07_snapshot_mutex();

// Hand-off sampling switch. The configuration turns it on for a router whose
// channel_update_observe_interval_ticks is not 0, at start and on every reload.
void set_handoff_sampling(bool on);
bool p1_gate_on();
// Monotonic clock in microseconds.
std::uint64_t p1_monotonic_us();
// A read completion that found its connection closed.
void p07_note_dropped();
// One hand-off sample taken on the work thread; writes the "[P07_ROUTER_RX]" report when due.
void p1_on_sample(std::uint64_t stamp_us);

// The "[BufFull] read buffer full, ..." warning of a read buffer without free space.
void log_buf_full_close(std::size_t buf_size, std::size_t used, std::size_t rpos,
                        std::size_t wpos);

template <class Work_Handler, class Socket_Service>
class service_handler
    : public std::enable_shared_from_this<service_handler<Work_Handler, Socket_Service>>,
      private boost::noncopyable {
public:
    using endpoint_type = boost::asio::ip::tcp::endpoint;
    using error_code = boost::system::error_code;
    using timer_type = boost::asio::steady_timer;
    using timer_ptr = std::shared_ptr<timer_type>;
    using socket_ptr = std::shared_ptr<Socket_Service>;
    using work_handler_ptr = std::shared_ptr<Work_Handler>;

    // Takes the work handler; allocates both buffers; stopped, without stream, timers or
    // services. Time-outs in seconds, 0 = that timer does not exist.
    service_handler(work_handler_ptr work_handler, std::size_t read_buffer_size,
                    std::size_t write_buffer_size, std::uint32_t session_timeout,
                    std::uint32_t io_timeout)
        : work_handler_(std::move(work_handler)),
          session_timeout_(session_timeout),
          io_timeout_(io_timeout),
          read_buffer_(read_buffer_size),
          write_buffer_(write_buffer_size) {}

    // Any thread (the pool, while lending): a new stream and timers on io_service, both
    // services stored, both buffers cleared, the work handler reset with on_clear.
    template <class Allocator>
    void bind(boost::asio::io_service& io, boost::asio::io_service& work, Allocator& allocator) {
        socket_ = socket_ptr(allocator.make_socket(io));
        session_timer_ = session_timeout_ ? std::make_shared<timer_type>(io) : nullptr;
        read_timer_ = io_timeout_ ? std::make_shared<timer_type>(io) : nullptr;
        write_timer_ = io_timeout_ ? std::make_shared<timer_type>(io) : nullptr;
        io_service_ = &io;
        work_service_ = &work;
        io_handoff_ = &boost::asio::use_service<handoff_queue>(io);
        read_buffer_.clear();
        clear_write();
        read_paused_ = false;
        session_holds_ = 0;
        write_state_ = 0;
        io_wanted_ = 0;
        in_step_ = false;
        close_requested_ = false;
        stopped_ = false;
        work_handler_->on_clear();
    }

    // Any thread, on a handler nobody else references (the pool's deleter): drops the stream
    // and timers, lets the work handler drop what it holds of the connection (on_release),
    // forgets both services, clears both buffers. Afterwards the handler owns no I/O object,
    // so it may outlive the services it was bound to.
    void clear() {
        socket_.reset();
        session_timer_.reset();
        read_timer_.reset();
        write_timer_.reset();
        pause_timer_.reset();
        work_handler_->on_release();
        io_service_ = nullptr;
        work_service_ = nullptr;
        io_handoff_ = nullptr;
        read_buffer_.clear();
        clear_write();
    }

    // Acceptor thread after an accept, I/O thread after a connect: arms the session timer and
    // posts the open step to the work service.
    void start() {
        set_session_expiry();
        auto self = this->shared_from_this();
        boost::asio::post(*work_service_, [self] { self->do_open(); });
    }

    // Any thread: hands data to the work handler, then connects on the I/O service. A local
    // endpoint other than 0.0.0.0:0 is bound first.
    template <class Per_connection_data>
    void connect(const Per_connection_data& data, const endpoint_type& peer_endpoint,
                 const endpoint_type& local_endpoint) {
        work_handler_->set_data(data);
        auto self = this->shared_from_this();
        boost::asio::dispatch(*io_service_, [self, peer_endpoint, local_endpoint] {
            self->connect_i(peer_endpoint, local_endpoint);
        });
    }

    // Work thread: one read into the free tail of read_buffer(); a full buffer closes the
    // connection with 105 after the "[BufFull]" line. Within a work step the read starts when
    // the step ends, together with the step's write.
    void async_read_some() {
        const std::size_t size = read_buffer_.storage_size();
        const std::size_t wpos = read_buffer_.wpos();
        if (wpos >= size) {
            const std::size_t rpos = read_buffer_.rpos();
            log_buf_full_close(size, rpos < wpos ? wpos - rpos : 0, rpos, wpos);
            close(error_code(ENOBUFS, boost::system::system_category()));
            return;
        }
        read_region_ = read_buffer_.storage() + wpos;
        read_length_ = size - wpos;
        request_io(kWantRead);
    }

    // Work thread: true while a write is in flight. The caller has more for the connection
    // (frames queued behind the write, or a close once they are written): the write's
    // completion is then handed to the work handler's write step on the work thread.
    bool writing() {
        std::uint8_t state = write_state_.load(std::memory_order_acquire);
        while (state & kWriteInFlight) {
            if (state & kWriteWanted) return true;
            if (write_state_.compare_exchange_weak(state, state | kWriteWanted, std::memory_order_acq_rel))
                return true;
        }
        return false;
    }

    // Work thread: unless a write is in flight, takes the queued frames, oldest first, into one
    // write while it stays within kGatherBytes and kGatherPieces (the first frame always goes):
    // owned frames into write_buffer() (the first by taking over its storage, the next ones
    // appended), shared frames by reference (copied into write_buffer() on a TLS stream).
    // Empty frames are dropped. Returns the bytes taken, 0 when no write was started (nothing
    // queued, or a write in flight, which then hands its completion to the work thread).
    std::size_t write_queued(send_queue& queue) {
        while (!queue.empty() && queue.front().length() == 0) queue.pop_front();
        if (queue.empty() || writing()) return 0;
        std::size_t taken = 0;
        if (!queue.front().shared()) {
            write_buffer_ = std::move(queue.front().owned());
            taken = write_buffer_.length();
            write_region_.emplace_back(nullptr, taken);
            queue.pop_front();
        }
        while (!queue.empty() && write_region_.size() < kGatherPieces) {
            queued_frame& next = queue.front();
            const std::size_t n = next.length();
            if (taken > 0 && taken + n > kGatherBytes) break;
            if (n > 0) gather(next);
            taken += n;
            queue.pop_front();
        }
        // Pieces of the write buffer point into it only now that it has stopped growing.
        const std::uint8_t* owned = write_buffer_.data();
        for (boost::asio::const_buffer& piece : write_region_) {
            if (piece.data() != nullptr) continue;
            piece = boost::asio::const_buffer(owned, piece.size());
            owned += piece.size();
        }
        // The rest follows once this write completes; a stopped work handler closes then. The
        // completion is asked for before the write can start: a write that completes at once
        // must not find the request missing.
        async_write(!queue.empty() || work_handler_->stopped_);
        return taken;
    }

    // Work thread: queues a payload (a network::io_buffer moved in, or a shared out_packet)
    // through the work handler and starts a write when none is in flight. Returns the
    // queueing result: 0 queued, 4 refused by the filter, 107 the work handler is stopped.
    template <class Payload>
    int send(Payload&& payload) {
        const int result = work_handler_->load_to_send_queue(std::forward<Payload>(payload));
        if (result == 0) work_handler_->try_send_message(*this);
        return result;
    }

    // Frames up to this many bytes, in at most this many pieces, are gathered into one write.
    static constexpr std::size_t kGatherBytes = 65536;
    static constexpr std::size_t kGatherPieces = 64;
    // Shared frames are written from where they are (a plain socket takes a gather list in one
    // system call; a TLS stream would make a record of each).
    static constexpr bool kWritesInPlace = std::is_same<Socket_Service, boost::asio::ip::tcp::socket>::value;

    // Work thread, instead of the next async_read_some: no read is started until
    // resume_reading(), and meanwhile the session timer closes nothing. Nothing when reading
    // is paused already.
    void pause_reading() {
        if (read_paused_) return;
        read_paused_ = true;
        session_holds_.fetch_add(1, std::memory_order_acq_rel);
        auto self = this->shared_from_this();
        boost::asio::dispatch(*io_service_, [self] { self->hold_while_paused(); });
    }

    // Any thread: undoes pause_reading on the work thread. The work handler's on_read runs with
    // 0 bytes (it takes up the bytes still in the read buffer, then reads again); the session
    // timer starts afresh on the I/O thread unless reading has paused again by then. Nothing
    // when reading is not paused or the connection or its work handler is stopped.
    void resume_reading() {
        if (work_service_ == nullptr) return;
        auto self = this->shared_from_this();
        boost::asio::dispatch(*work_service_, [self] {
            if (!self->read_paused_ || self->stopped_ || self->work_handler_->stopped_) return;
            work_step step(*self);
            self->read_paused_ = false;
            // Each pause holds the session once and each resumption lets go once, so a pause
            // the step below makes keeps the session held whichever thread runs first.
            boost::asio::dispatch(*self->io_service_, [self] {
                if (self->session_holds_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
                cancel_timer(self->pause_timer_);
                if (!self->stopped_) self->set_session_expiry();
            });
            self->do_read(0, 0);
        });
    }
    // Work thread.
    bool reading_paused() const { return read_paused_; }

    // Any thread: the session timer starts again from now (nothing without a session timer).
    // The timer is re-armed on the I/O thread, which owns it.
    void reset_session_expiry() {
        if (session_timeout_ == 0 || io_service_ == nullptr) return;
        auto self = this->shared_from_this();
        boost::asio::dispatch(*io_service_, [self] {
            if (!self->stopped_) self->set_session_expiry();
        });
    }

    // Any thread: closes the connection on the I/O service; the first close decides the code
    // handed to on_close. Nothing when already closed. Within a work step, the read and the
    // write the step asked for are handed over first (a reply written before a close still
    // goes out).
    void close(const error_code& ec) {
        if (stopped_ || io_service_ == nullptr) return;
        auto self = this->shared_from_this();
        if (work_service_->get_executor().running_in_this_thread() &&
            !io_service_->get_executor().running_in_this_thread()) {
            // Behind the reads and writes this thread handed over before.
            if (in_step_) flush_io();
            if (close_requested_) return;
            close_requested_ = true;
            close_code_ = ec;
            io_handoff_->push(self, [](void* h, std::uint64_t, std::uint64_t) {
                auto& handler = *static_cast<service_handler*>(h);
                handler.close_i(handler.close_code_);
            });
            return;
        }
        // in_step_ belongs to the work thread: another thread does not read it.
        if (work_service_->get_executor().running_in_this_thread() && in_step_) flush_io();
        boost::asio::dispatch(*io_service_, [self, ec] { self->close_i(ec); });
    }
    void close() { close(error_code()); }

    // Any thread: the work handler stops taking frames and the connection closes once
    // everything queued is written.
    void close_after_send_all() {
        if (work_service_ == nullptr) return;
        auto self = this->shared_from_this();
        boost::asio::dispatch(*work_service_, [self] {
            work_step step(*self);
            try {
                self->work_handler_->close(*self, false);
            } catch (const std::exception& e) {
                self->best_effort_close(e.what());
            } catch (...) {
                self->best_effort_close("non-std-exception");
            }
        });
    }

    io_buffer& read_buffer() { return read_buffer_; }
    io_buffer& write_buffer() { return write_buffer_; }
    std::uint64_t last_write_used() const { return last_write_used_; }
    std::uint64_t idle_returns() const { return idle_returns_; }
    // Valid while bound.
    boost::asio::io_service& io_service() { return *io_service_; }
    boost::asio::io_service& work_service() { return *work_service_; }
    Socket_Service& socket() { return *socket_; }
    Work_Handler& work_handler() { return *work_handler_; }
    bool stopped() const { return stopped_; }
    std::uint32_t session_timeout() const { return session_timeout_; }
    std::uint32_t io_timeout() const { return io_timeout_; }

private:
    template <class, class, class>
    friend class service_handler_pool;

    static constexpr std::uint8_t kWantRead = 1;
    static constexpr std::uint8_t kWantWrite = 2;
    static constexpr std::uint8_t kWriteInFlight = 1;
    static constexpr std::uint8_t kWriteWanted = 2;

    // A step of the work thread: the reads and the write it asks for start together when the
    // outermost step ends.
    class work_step {
    public:
        explicit work_step(service_handler& h) : h_(h), outer_(!h.in_step_) { h_.in_step_ = true; }
        ~work_step() {
            if (!outer_) return;
            h_.in_step_ = false;
            h_.flush_io();
        }
        work_step(const work_step&) = delete;
        work_step& operator=(const work_step&) = delete;

    private:
        service_handler& h_;
        bool outer_;
    };

    // Work thread; also the I/O thread for a read started there (a TLS handshake completion),
    // which goes out at once.
    void request_io(std::uint8_t what) {
        if (work_service_->get_executor().running_in_this_thread() && in_step_) {
            io_wanted_ |= what;
            return;
        }
        start_io(what);
    }
    // Work thread.
    void flush_io() {
        const std::uint8_t what = io_wanted_;
        io_wanted_ = 0;
        start_io(what);
    }
    void start_io(std::uint8_t what) {
        if (what == 0 || io_service_ == nullptr) return;
        if (io_service_->get_executor().running_in_this_thread()) {
            start_io_i(what);
            return;
        }
        io_handoff_->push(this->shared_from_this(), [](void* h, std::uint64_t w, std::uint64_t) {
            static_cast<service_handler*>(h)->start_io_i(static_cast<std::uint8_t>(w));
        }, what);
    }
    // Work thread: writes the frames write_queued gathered; none closes with 105. The write
    // is in flight from here on (writing()); with completion_wanted its completion is handed
    // to the work thread. Within a work step it starts when the step ends.
    void async_write(bool completion_wanted) {
        if (write_region_.empty()) {
            close(error_code(ENOBUFS, boost::system::system_category()));
            return;
        }
        write_state_.store(completion_wanted ? kWriteInFlight | kWriteWanted : kWriteInFlight,
                           std::memory_order_relaxed);
        request_io(kWantWrite);
    }

    // I/O thread: the write buffer and the read region are handed over until the completions.
    void start_io_i(std::uint8_t what) {
        if (what & kWantWrite) async_write_i();
        if (what & kWantRead) async_read_some_i(read_region_, read_length_);
    }

    // I/O thread, or before the connection is handed to other threads.
    void set_session_expiry() {
        if (session_timeout_ == 0 || !session_timer_) return;
        arm(session_timer_, session_timeout_);
    }
    // The read and the write (or connect) in flight each have their own deadline; a completion
    // cancels only its own.
    void set_io_expiry(const timer_ptr& timer) {
        if (io_timeout_ == 0 || !timer) return;
        arm(timer, io_timeout_);
    }
    static void cancel_timer(const timer_ptr& timer) {
        if (timer) timer->cancel();
    }
    void arm(const timer_ptr& timer, std::uint32_t seconds) {
        timer->expires_after(std::chrono::seconds(seconds));
        auto self = this->shared_from_this();
        timer->async_wait([self, timer](const error_code& ec) { self->handle_timeout(ec, *timer); });
    }

    // I/O thread: a wait that never expires holds the connection until reading resumes or the
    // connection closes (either cancels it), or until its service is shut down.
    void hold_while_paused() {
        if (stopped_ || session_holds_.load(std::memory_order_acquire) == 0) return;
        if (!pause_timer_) pause_timer_ = std::make_shared<timer_type>(*io_service_);
        pause_timer_->expires_at(timer_type::time_point::max());
        auto self = this->shared_from_this();
        pause_timer_->async_wait([self](const error_code&) {});
    }

    // I/O thread.
    void handle_timeout(const error_code& ec, const timer_type& timer) {
        if (stopped_ || ec == boost::asio::error::operation_aborted) return;
        if (ec) {
            close_i(ec);
            return;
        }
        // The wait ended, but the timer was armed again before this completion ran.
        if (timer.expiry() > timer_type::clock_type::now()) return;
        // A session that ends while reading is paused is started afresh when reading resumes.
        if (&timer == session_timer_.get() && session_holds_.load(std::memory_order_acquire) != 0) return;
        close_i(error_code(ETIMEDOUT, boost::system::system_category()));
    }

    void async_read_some_i(uint8_t* region, std::size_t length) {
        if (stopped_) return;
        set_io_expiry(read_timer_);
        auto self = this->shared_from_this();
        socket_->async_read_some(boost::asio::buffer(region, length),
                                 [self](const error_code& ec, std::size_t bytes) {
                                     self->handle_read(ec, bytes);
                                 });
    }

    void handle_read(const error_code& ec, std::size_t bytes) {
        if (stopped_) return;
        cancel_timer(read_timer_);
        if (ec) {
            close_i(ec);
            return;
        }
        const std::uint64_t stamp = p1_gate_on() ? p1_monotonic_us() : 0;
        auto self = this->shared_from_this();
        boost::asio::post(*work_service_, [self, bytes, stamp] { self->do_read(bytes, stamp); });
    }

    // The gathered pieces as a buffer sequence, without copying the list.
    struct region_view {
        const boost::asio::const_buffer* first;
        const boost::asio::const_buffer* last;
        const boost::asio::const_buffer* begin() const { return first; }
        const boost::asio::const_buffer* end() const { return last; }
    };

    void async_write_i() {
        if (stopped_) return;
        set_io_expiry(write_timer_);
        auto self = this->shared_from_this();
        auto done = [self](const error_code& ec, std::size_t bytes) { self->handle_write(ec, bytes); };
        if (write_region_.size() == 1) {
            boost::asio::async_write(*socket_, write_region_.front(), std::move(done));
            return;
        }
        const boost::asio::const_buffer* first = write_region_.data();
        boost::asio::async_write(*socket_, region_view{first, first + write_region_.size()}, std::move(done));
    }

    // Work thread, while gathering: one more non-empty frame into the write.
    void gather(queued_frame& frame) {
        if (frame.shared() && kWritesInPlace) {
            write_region_.emplace_back(frame.data(), frame.length());
            write_owners_.push_back(frame.owner());
            return;
        }
        write_buffer_.append(frame.data(), frame.length());
        if (!write_region_.empty() && write_region_.back().data() == nullptr)
            write_region_.back() = boost::asio::const_buffer(nullptr, write_region_.back().size() + frame.length());
        else
            write_region_.emplace_back(nullptr, frame.length());
    }

    // The write buffer cleared (its storage kept), the shared frames let go.
    void clear_write() {
        write_buffer_.clear();
        write_region_.clear();
        write_owners_.clear();
    }

    // The write buffer is freed here unless the work thread asked for the completion.
    void handle_write(const error_code& ec, std::size_t bytes) {
        if (stopped_) return;
        cancel_timer(write_timer_);
        if (ec) {
            close_i(ec);
            return;
        }
        last_write_used_ = bytes;
        std::uint8_t state = write_state_.load(std::memory_order_acquire);
        while (!(state & kWriteWanted)) {
            clear_write();
            if (write_state_.compare_exchange_weak(state, 0, std::memory_order_acq_rel)) return;
        }
        auto self = this->shared_from_this();
        boost::asio::post(*work_service_, [self] { self->do_write(); });
    }

    void close_i(const error_code& ec) {
        if (stopped_) return;
        stopped_ = true;
        discard_unread();
        error_code ignored;
        socket_->lowest_layer().close(ignored);
        if (session_timer_) session_timer_->cancel();
        cancel_timer(read_timer_);
        cancel_timer(write_timer_);
        cancel_timer(pause_timer_);
        auto self = this->shared_from_this();
        boost::asio::post(*work_service_, [self, ec] { self->do_close(ec); });
        read_timer_.reset();
        write_timer_.reset();
        pause_timer_.reset();
        session_timer_.reset();
    }

    // Takes what the peer sent and nobody will read off the socket: closing a socket with
    // unread bytes resets the connection and throws away output not yet sent, such as the
    // last frames of a close after everything queued was written (a handler that is closing
    // reads nothing more).
    void discard_unread() {
        auto& stream = socket_->lowest_layer();
        error_code ec;
        std::size_t left = stream.available(ec);  // what arrives later is not waited for
        std::array<char, 4096> sink;
        while (!ec && left > 0) {
            const ssize_t n = ::recv(stream.native_handle(), sink.data(), std::min(left, sink.size()), MSG_DONTWAIT);
            if (n <= 0) break;
            left -= std::min(left, static_cast<std::size_t>(n));
        }
    }

    void connect_i(const endpoint_type& peer_endpoint, const endpoint_type& local_endpoint) {
        if (stopped_) return;
        auto& stream = socket_->lowest_layer();
        if (local_endpoint != endpoint_type(boost::asio::ip::tcp::v4(), 0)) {
            error_code ec;
            if (!stream.is_open()) stream.open(local_endpoint.protocol(), ec);
            if (!ec) stream.bind(local_endpoint, ec);
            if (ec) {
                close_i(ec);
                return;
            }
        }
        set_session_expiry();
        set_io_expiry(write_timer_);  // nothing is written before the connection is made
        auto self = this->shared_from_this();
        stream.async_connect(peer_endpoint,
                             [self](const error_code& ec) { self->handle_connect(ec); });
    }

    void handle_connect(const error_code& ec) {
        if (stopped_) return;
        try {
            cancel_timer(write_timer_);
            if (ec) {
                close_i(ec);
                return;
            }
            start();
        } catch (const std::exception& e) {
            log_callback_exc(callback_exc_handle_connect(), "handle_connect", e.what(),
                             "close_connection");
            close_i(ec);
        } catch (...) {
            log_callback_exc(callback_exc_handle_connect(), "handle_connect",
                             "non-std-exception", "close_connection");
            close_i(ec);
        }
    }

    // Work thread.
    void do_open() {
        if (stopped_) return;
        work_step step(*this);
        try {
            error_code ec;
            work_handler_->on_open(*this, ec);
        } catch (const std::exception& e) {
            log_callback_exc(callback_exc_do_open(), "do_open", e.what(), "close_connection");
            close();
        } catch (...) {
            log_callback_exc(callback_exc_do_open(), "do_open", "non-std-exception",
                             "close_connection");
            close();
        }
    }

    void do_read(std::size_t bytes, std::uint64_t stamp) {
        if (stopped_) {
            if (stamp != 0) p07_note_dropped();
            return;
        }
        work_step step(*this);
        try {
            if (stamp != 0) p1_on_sample(stamp);
            work_handler_->on_read(*this, bytes);
        } catch (const std::exception& e) {
            log_on_read_exception(e.what());
            close();
        } catch (...) {
            log_on_read_exception("non-std-exception");
            close();
        }
    }

    // The write completion the work thread asked for (writing()).
    void do_write() {
        if (stopped_) return;
        work_step step(*this);
        try {
            clear_write();
            write_state_.store(0, std::memory_order_relaxed);
            if (!work_handler_->messages_to_be_send_.empty())
                work_handler_->try_send_message(*this);
            else if (work_handler_->stopped_)
                work_handler_->close(*this, true);
        } catch (const std::exception& e) {
            log_callback_exc(callback_exc_do_write(), "do_write", e.what(), "close_connection");
            close();
        } catch (...) {
            log_callback_exc(callback_exc_do_write(), "do_write", "non-std-exception",
                             "close_connection");
            close();
        }
    }

    void do_close(const error_code& ec) {
        try {
            work_handler_->on_close(ec);
        } catch (const std::exception& e) {
            log_callback_exc(callback_exc_do_close(), "do_close", e.what(),
                             "log_only_no_retry_close");
        } catch (...) {
            log_callback_exc(callback_exc_do_close(), "do_close", "non-std-exception",
                             "log_only_no_retry_close");
        }
    }

    void best_effort_close(const char* what) {
        log_callback_exc(callback_exc_close_after_send_all(), "close_after_send_all", what,
                         "best_effort_close");
        try {
            close();
        } catch (...) {
        }
    }

    std::uint64_t idle_returns_ = 0;
    work_handler_ptr work_handler_;
    socket_ptr socket_;
    timer_ptr session_timer_;      // I/O thread only, once the connection has started
    std::uint32_t session_timeout_;
    timer_ptr read_timer_;         // I/O thread only: deadline of the read in flight
    timer_ptr write_timer_;        // I/O thread only: deadline of the write or connect in flight
    timer_ptr pause_timer_;        // I/O thread only: holds the connection while reading is paused
    std::uint32_t io_timeout_;
    boost::asio::io_service* io_service_ = nullptr;
    boost::asio::io_service* work_service_ = nullptr;
    std::atomic<bool> stopped_{true};
    bool read_paused_ = false;                // work thread: the read loop waits for resume
    // Pauses whose resumption has not reached the I/O thread yet: the work thread adds one
    // when reading pauses, the I/O thread takes it away when the resumption reaches it; the
    // session timer closes nothing while it is not 0.
    std::atomic<std::uint32_t> session_holds_{0};
    io_buffer read_buffer_;
    io_buffer write_buffer_;                      // the owned frames of the write in flight
    std::vector<boost::asio::const_buffer> write_region_;  // the write in flight, in order
    std::vector<std::shared_ptr<const void>> write_owners_;  // the shared frames' owners
    std::atomic<std::uint8_t> write_state_{0};  // kWriteInFlight, kWriteWanted
    bool in_step_ = false;                      // work thread: a work step runs
    std::uint8_t io_wanted_ = 0;                // work thread: kWantRead, kWantWrite of the step
    uint8_t* read_region_ = nullptr;            // work thread: the free tail the next read fills
    std::size_t read_length_ = 0;
    std::uint64_t last_write_used_ = 0;         // I/O thread: bytes of the last completed write
    bool close_requested_ = false;              // work thread: a close is handed to the I/O thread
    error_code close_code_;                     // its code, read by the I/O thread after the hand-off
    handoff_queue* io_handoff_ = nullptr;       // of io_service_, while bound
};

}  // namespace network
}  // namespace vorn
