// Feeds arbitrary bytes to the command classifier, whole and as the receive path hands them
// over (from the first '{' among the first 128 bytes to the end of those bytes), with pinned
// commands and learned tiers published. A crash or a broken invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/classify/channel_classify.h"
#include "server/classify/channel_classify_state.h"
#include "server/classify/channel_tier_table.h"

namespace ccd = vorn::channel_classify_detail;
using vorn::channel_classify_status;

namespace {

const std::vector<std::string> kPins = {"Role.move", "Chat.say", "A.b", "Role.long_command_name", ""};
const std::vector<std::string> kLearned = {"Bag.list", "Role.login", "x"};

void check(bool ok) {
    if (!ok) std::abort();
}

bool listed(const std::vector<std::string>& list, const char* key, std::size_t n) {
    for (const auto& s : list) {
        if (s.size() == n && std::memcmp(s.data(), key, n) == 0) return true;
    }
    return false;
}

void publish_once() {
    static const bool done = [] {
        ccd::learn_set_pins(kPins);
        auto* tiers = new ccd::tier_table();
        for (const auto& cmd : kLearned) tiers->insert_light(ccd::command_tag(cmd.data(), cmd.size()));
        ccd::tier_table_slot().store(tiers);
        ccd::learn_gate_slot().store(1);
        return true;
    }();
    (void)done;
}

void classify_and_check(const char* text, std::size_t len) {
    channel_classify_status status = channel_classify_status::disabled;
    ccd::cmd_span span;
    const bool heavy = vorn::classify(text, len, &status, &span);
    check(status <= channel_classify_status::parse_fail);
    check(heavy == (status != channel_classify_status::ok_light));
    check(span.len_ < ccd::CMD_SPAN_CAP && span.key_[span.len_] == '\0');
    if (status != channel_classify_status::ok_light && status != channel_classify_status::ok_heavy) {
        check(span.len_ == 0);
    }
    if (status == channel_classify_status::ok_light) {
        check(listed(kPins, span.key_, span.len_) || listed(kLearned, span.key_, span.len_));
    }
    if (status == channel_classify_status::ok_heavy && span.len_ > 0) {
        check(!listed(kPins, span.key_, span.len_) && !listed(kLearned, span.key_, span.len_));
    }
    // Without a status or span the answer is the same.
    check(vorn::classify(text, len, nullptr, nullptr) == heavy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    publish_once();
    // A copy, so that a read past the given bytes is caught by the sanitizer.
    const std::vector<char> text(data, data + size);
    classify_and_check(text.data(), text.size());

    const std::size_t window = size < 128 ? size : 128;
    // An empty vector may have no storage at all, and memchr takes no null pointer.
    const void* brace = window == 0 ? nullptr : std::memchr(text.data(), '{', window);
    if (brace != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(brace) - text.data());
        const std::vector<char> cut(text.begin() + static_cast<std::ptrdiff_t>(at),
                                    text.begin() + static_cast<std::ptrdiff_t>(window));
        classify_and_check(cut.data(), cut.size());
    }
    return 0;
}
