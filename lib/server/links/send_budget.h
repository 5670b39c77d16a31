// The send budget of a connection: how many bytes its send queue may hold before a send is
// refused, and the warning a refusal writes.
//
// A work handler type chooses its budget and what a refusal does (base_work_handler's
// send_queue_limit_bytes and kCloseOverSendBudget): inner links and consoles keep
// serverapp.work_handler_pool.send_queue_limit_bytes and stay open; players take
// serverapp.general.client_send_queue_limit_bytes and are closed at once.
// Threads: any.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace vorn {

// One "[SendBudget]" warning (at most 60 a minute in the process, then a summary of those
// left out) for a send of `frame` bytes refused with `queued` bytes already queued.
void log_send_over_budget(std::uint64_t queued, std::uint64_t frame, std::uint64_t limit,
                          const boost::asio::ip::tcp::endpoint& peer, bool closing);

}  // namespace vorn
