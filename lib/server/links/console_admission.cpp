/*
 * Sorts console frames by source type. An operator's frame is checked by recomputing the keyed MD5
 * and comparing it in constant time; a relayed frame is checked by matching its source against the
 * link's registered component type. Console channel ids are issued strictly increasing from the
 * system clock, and dropped relayed frames get a rate-limited warning.
 */
#include "server/links/console_admission.h"

#include <atomic>
#include <chrono>

#include <openssl/crypto.h>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "server/inner/inner_console_message.h"
#include "shared/define.h"
#include "shared/utils.h"

namespace vorn {
namespace console_admission {

verdict judge(message_packet& packet, const channel* link, const std::string& console_key) {
    const std::uint8_t source = inner_message::read_console_source_type(packet);
    switch (source) {
        case MASTERAPP_TYPE:
        case CELLAPP_TYPE:
            // Relayed frames carry no signature, so the link they arrived on is their only check.
            return relayed_sender_ok(link, source) ? verdict::pass_relayed : verdict::drop_relayed;
        case CONSOLE_TYPE: {
            const inner_message::console_frame frame = inner_message::read_console_frame(packet);
            return signature_matches(frame.content, frame.signature, console_key) ? verdict::admit : verdict::drop;
        }
        default:
            return verdict::drop;
    }
}

bool signature_matches(const std::string& content, const std::string& signature, const std::string& key) {
    const std::string expected = util::get_md5(content, key);
    // An empty digest or a length mismatch is rejected first, because CRYPTO_memcmp needs buffers
    // of equal length and then reads every byte whatever the first difference.
    if (expected.empty() || signature.size() != expected.size()) return false;
    return CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

bool relayed_sender_ok(const channel* link, std::uint8_t source_type) {
    if (source_type != MASTERAPP_TYPE && source_type != CELLAPP_TYPE) return false;
    // The type test at the top keeps this false for any other source, even one whose link is
    // registered as that type.
    return link != nullptr && link->is_component_peer() && link->get_component_type() == source_type;
}

std::string console_channel_id() {
    static std::atomic<std::uint64_t> s_last{0};
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock before the epoch gives a negative count, which is clamped to 0, so the loop yields
    // last + 1.
    std::uint64_t id = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    std::uint64_t last = s_last.load(std::memory_order_relaxed);
    for (;;) {
        // A failed compare-exchange reloads `last` and the loop retries, so concurrent callers get
        // distinct values: two calls within the same microsecond T return T and T + 1.
        const std::uint64_t next = id > last ? id : last + 1;
        if (s_last.compare_exchange_weak(last, next, std::memory_order_relaxed)) return std::to_string(next);
    }
}

void log_relayed_dropped(std::uint8_t source_type, const std::string& link_key, const std::string& address) {
    static network::log_rate_limit s_limit(60, 60, 60);
    // At each window rollover the count of suppressed lines is reported once before the current
    // line is judged.
    if (s_limit.consume_rollover()) {
        if (const std::uint32_t suppressed = s_limit.take_suppressed())
            VORN_LOG(warning) << "[ConsoleSender] window summary -- suppressed:" << suppressed;
    }
    if (!s_limit.allow(false)) return;
    VORN_LOG(warning) << "[ConsoleSender] relayed console frame dropped, the link is not registered as its source"
                      << " -- source_type:" << static_cast<int>(source_type)
                      << " link:" << (link_key.empty() ? std::string("none") : link_key) << " ip:" << address;
}

}  // namespace console_admission
}  // namespace vorn
