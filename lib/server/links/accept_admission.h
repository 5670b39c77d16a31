// Admission of a peer at accept, before anything is read from it (base_work_handler's one
// admission step, next to the black-list check of client_conn_mgr that follows it):
// - the inner listener (cell, master) admits only the addresses of serverapp.general.inner_allow
//   (server_config::inner_allow_; every address while the list is empty);
// - the router admits at most serverapp.general.client_connections_per_address player
//   connections at once from one address (0 = no bound). A connection is counted from its
//   admission until it leaves (close or release); an address of the white list (client_conn_mgr:
//   the in-process list, then Redis "white_List") is not bounded, and is looked up only when the
//   bound is reached.
// A refused peer is closed by the caller, without a strike, after one rate-limited line (60 per
// 60 s of each kind, then "[...] window summary -- suppressed:<n> window_s:60"):
//   warning "[InnerAllow] connection refused -- ip:<ip>"
//   warning "[PerAddress] connection refused -- ip:<ip> open:<n> limit:<l>" (n: the address's
//   connections open without this one)
//
// Threads: any thread (the work threads of every connection at once); the counts are guarded by
// one mutex, held only to count; the settings are read at start only.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace vorn {

class accept_admission {
public:
    // The process's instance.
    static accept_admission& instance();

    accept_admission() = default;
    accept_admission(const accept_admission&) = delete;
    accept_admission& operator=(const accept_admission&) = delete;

    // An accepted inner connection from `address`: whether serverapp.general.inner_allow admits
    // it (logged when not).
    bool admit_inner(const boost::asio::ip::address& address);

    // A player connection from `address` (its text, as the black list takes it): counted and
    // true, or (over the bound and not white-listed) not counted, logged and false.
    bool admit_player(const std::string& address);
    // A counted connection of `address` has gone.
    void leave_player(const std::string& address);
    // Counted connections of `address` open now.
    std::uint32_t open_from(const std::string& address);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::uint32_t> open_;  // addresses with counted connections
};

}  // namespace vorn
