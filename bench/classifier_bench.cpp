// Classification of a typical 200-byte game command, as whole text and as the 128-byte window
// the receive path hands over, against a pinned list of 24 commands and a learned tier table.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/classify/channel_classify.h"
#include "server/classify/channel_classify_state.h"
#include "server/classify/channel_tier_table.h"

namespace ccd = vorn::channel_classify_detail;

namespace {

// Pads the command with spaces to 199 bytes, then adds the closing brace, so every text is exactly
// 200 bytes; the command name must stay short enough that the text before padding is at most 199
// bytes.
std::string command_text(const std::string& cmd) {
    std::string text = "{\"Cmd\":\"" + cmd +
                       "\",\"Content\":{\"RoleID\":\"r1029384756\",\"MapID\":1001,\"Path\":[[12,34],[13,35],"
                       "[14,36]],\"Speed\":1.25,\"Face\":\"north\",\"Seq\":88213}";
    text.append(199 - text.size(), ' ');
    return text + "}";
}

void setup() {
    // The static initializer runs the set-up once per process, however many benchmarks call it: 6
    // heads times 4 suffixes gives the 24 pinned commands.
    static const bool done = [] {
        std::vector<std::string> pins;
        for (const char* head : {"Role", "Bag", "Chat", "Map", "Shop", "Mail"}) {
            for (const char* fn : {".move", ".list", ".heartbeat_ack", ".query"}) pins.push_back(std::string(head) + fn);
        }
        ccd::learn_set_pins(pins);
        // The table is published through its slot and stays installed for the rest of the run.
        auto* tiers = new ccd::tier_table();
        for (const char* cmd : {"Hero.level_up", "Guild.info", "Rank.top"}) {
            tiers->insert_light(ccd::command_tag(cmd, std::char_traits<char>::length(cmd)));
        }
        ccd::tier_table_slot().store(tiers);
        ccd::learn_gate_slot().store(1);
        return true;
    }();
    (void)done;
}

void run(benchmark::State& state, const std::string& cmd, std::size_t window) {
    setup();
    const std::string text = command_text(cmd);
    // The length is the smaller of the window and the text: 200 bytes whole, or 128 for the window
    // case.
    const std::size_t len = window < text.size() ? window : text.size();
    vorn::channel_classify_status status;
    ccd::cmd_span span;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorn::classify(text.data(), len, &status, &span));
        // Stops the compiler from hoisting or dropping the repeated call.
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(len) + " bytes");
}

void BM_classify_pinned_light(benchmark::State& state) { run(state, "Role.heartbeat_ack", 200); }
// Not pinned, but one of the three commands in the learned table.
void BM_classify_learned_light(benchmark::State& state) { run(state, "Guild.info", 200); }
// Neither pinned nor learned.
void BM_classify_heavy(benchmark::State& state) { run(state, "Battle.start", 200); }
// The command sits near the start, so it fits inside the 128-byte window.
void BM_classify_window_pinned_light(benchmark::State& state) { run(state, "Role.heartbeat_ack", 128); }

}  // namespace

BENCHMARK(BM_classify_pinned_light);
BENCHMARK(BM_classify_learned_light);
BENCHMARK(BM_classify_heavy);
BENCHMARK(BM_classify_window_pinned_light);
