// Feeds arbitrary bytes to a channel as one received message with the dual queue on: the
// arrival step sorts it into a queue, then one drain hands it to the message handler. Any
// exception out of either step, a crash, a key longer than its capacity, a moved read
// position or changed bytes is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/log/core.hpp>

#include "server/channel/channel.h"
#include "server/classify/channel_classify_state.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"

using namespace vorn;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
int g_handled = 0;

void handle(channel&, message_packet& packet) {
    ++g_handled;
    check(packet.rpos() == 0 && packet.length() == g_size);
    check(g_size == 0 || std::memcmp(packet.data(), g_data, g_size) == 0);
    std::size_t n = 0;
    packet.classify_key(n);
    check(n <= VORN_CLASSIFY_KEY_MAX);
}

void set_up() {
    boost::log::core::get()->set_logging_enabled(false);
    channel_classify_detail::learn_set_pins({"move", "chat.say"});
    dual_fifo_runtime_config dual;
    dual.enabled_ = 1;
    dual.light_budget_ms_ = 0;
    dual.heavy_budget_ms_ = 0;
    dual_fifo_store(dual);
    server_config::instance().general_param_.channel_update_quota_ = 4;
    channel::set_message_handler(&handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    g_data = data;
    g_size = size;
    g_handled = 0;
    channel ch(1, CELLAPP_TYPE, "3", "127.0.0.1", 9100, true);
    ch.set_state(channel::ConnectOk);
    ch.queue_packet(new message_packet(size, data));
    check(ch.light_queue_size() + ch.heavy_queue_size() == 1);
    ch.update(0);
    check(g_handled == 1 && !ch.need_update());
    return 0;
}
