// One SIGHUP taken by the main thread's signal loop: the debounced hot reload of the
// configuration file and what follows an accepted reload.
//
// The debounce state belongs to the signal loop (three plain values, main thread only): a
// SIGHUP less than 1000 ms (steady clock) after the last one acted on is only counted; the
// next one acted on hands the count to the reload, which reports it, and starts it again
// from 0. A rejected reload also opens the window and consumes the count.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn {

constexpr std::int64_t CHANNEL_UPDATE_RELOAD_MIN_INTERVAL_MS = 1000;

// Handles one SIGHUP at the current steady-clock time. Acted on: reloads through
// server_config::instance(); after an accepted reload re-arms the channel manager's warnings,
// switches the transport's hand-off sampling (sync_handoff_sampling) and, in a cell whose
// observe interval changed, resynchronises the channels' observation time stamps and logs the
// "[P09 resync]" line. Main thread only.
void channel_update_handle_sighup(const std::string& config_file, std::chrono::steady_clock::time_point& last_reload,
                                  bool& has_last_reload, std::uint32_t& merged_since_last_reload);

// Switches the transport's hand-off latency sampling on in a router whose
// serverapp.general.channel_update_observe_interval_ticks is not 0, off otherwise. At start and
// after every accepted reload; any thread.
void sync_handoff_sampling();

// The same with the clock reading `now` given.
void channel_update_handle_sighup_at(std::chrono::steady_clock::time_point now, const std::string& config_file,
                                     std::chrono::steady_clock::time_point& last_reload, bool& has_last_reload,
                                     std::uint32_t& merged_since_last_reload);

}  // namespace vorn
