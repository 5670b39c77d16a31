// Tier of a message arriving on a channel while the dual queue is on: a client's game
// message to a cell is light when its JSON text's top-level "Cmd" is a light command;
// everything else is heavy. Runs on the receiving connection's work thread.
#pragma once

#include <cstddef>

#include "server/packet/message_packet.h"

namespace vorn {

// Bytes after the game header searched for the JSON text's '{'.
constexpr std::size_t DUAL_FIFO_SCAN_WINDOW = 128;

// True for light. Stores the classifier's command (1 to VORN_CLASSIFY_KEY_MAX bytes) as the
// packet's classification key, or clears the key. The read position is left as it was; a
// message too short for its header is heavy.
bool dual_fifo_arrival_is_light(message_packet& packet);

}  // namespace vorn
