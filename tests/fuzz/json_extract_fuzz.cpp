// Feeds arbitrary bytes, as a JSON text, to the three field extractors. Besides crashes
// (a deep text must not exhaust the stack) it checks what each result may look like, that a
// text reads the same as its part before the first zero byte, and that a command found is
// the command text split at its only dot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_handler/battle_create_info_extract.h"
#include "json_handler/client_message_battle_info_extract.h"
#include "json_handler/client_message_cmd_extract.h"
#include "json_handler/json_sax_scan.h"

using namespace vorn;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct results {
    client_message_cmd_extract cmd;
    client_message_battle_info_extract battle;
    battle_create_info_extract create;
};

void scan_all(std::string_view text, results& r) {
    json_sax_scan(text, r.cmd);
    json_sax_scan(text, r.battle);
    json_sax_scan(text, r.create);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy, so that a read past the given bytes is caught by the sanitizer.
    const std::string text(reinterpret_cast<const char*>(data), size);
    results whole;
    scan_all(text, whole);

    const client_message_cmd_extract& cmd = whole.cmd;
    check(cmd.e <= client_message_cmd_extract::InvalidCmdFormat);
    if (cmd.success()) {
        check(cmd.head.find('.') == std::string::npos && cmd.func.find('.') == std::string::npos);
        // The command text, escapes decoded, is somewhere in the text unless it was escaped.
        const std::string command = cmd.head + "." + cmd.func;
        if (text.find('\\') == std::string::npos) check(text.find(command) != std::string::npos);
    } else {
        check(cmd.head.empty() && cmd.func.empty());
    }
    check(!(whole.battle.found_id && whole.battle.found_type));

    results cut;
    scan_all(std::string_view(text.c_str()), cut);
    check(cut.cmd.e == cmd.e && cut.cmd.head == cmd.head && cut.cmd.func == cmd.func);
    check(cut.battle.comp_id == whole.battle.comp_id && cut.battle.type == whole.battle.type);
    check(cut.create.type == whole.create.type);
    return 0;
}
