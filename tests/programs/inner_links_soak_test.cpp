// A soak of inner links against a real master and a real cell: 2,000 links, 8 at a time, that each
// say hello (every other one also sends a signed console frame) and close. Afterwards, seen from outside,
// everything they made is gone: every component they registered removed (the registry's lines,
// and their ids free for a new hello), every channel destroyed (the channels' own lines), the
// handler pool whole again (as many links as it has handlers are served at once, and one more is
// not) and the descriptors back at their count before the soak.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "programs/program_fixture.h"
#include "support/inner_peer.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLinks = 2000;
constexpr std::uint32_t kSoakThreads = 8;
// The listener's handlers: every accepted link and every accept kept outstanding holds one.
constexpr std::uint32_t kHandlers = 48;
const std::string kPool =
    "<accept_queue_length>4</accept_queue_length><handler_pool_init>8</handler_pool_init>"
    "<handler_pool_low>0</handler_pool_low><handler_pool_high>" + std::to_string(kHandlers) +
    "</handler_pool_high><handler_pool_inc>8</handler_pool_inc><handler_pool_max>" + std::to_string(kHandlers) +
    "</handler_pool_max>";

const std::string kAdded = "components: add_component! ";
const std::string kRemoved = "components: remove_component! ";
const std::string kDestroyed = "============================= channel destruction ";
const std::string kOpened = "work handler opened! ip:";

struct program_case {
    const char* program;
    const char* module_name;
    COMPONENT_MODULE module;
    std::uint32_t id;
};
const program_case kCell{"cell", "game", MODULE_CELL_GAME, 3};
const program_case kMaster{"master", "null", MODULE_NULL, 0};

void PrintTo(const program_case& p, std::ostream* os) { *os << p.program; }
std::string program_label(const ::testing::TestParamInfo<program_case>& info) { return info.param.program; }

std::size_t descriptors(pid_t pid) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

class InnerLinksSoak : public ::testing::TestWithParam<program_case> {
protected:
    // One link as router `id`: hello, welcome, a signed console frame when asked (the master's
    // answer read), then the close. False when something did not come.
    bool one_link(inner_process& process, std::uint32_t id, bool console) {
        inner_peer link(process.port());
        link.say_hello(router_identity(id));
        if (link.await_welcome().empty()) return false;
        if (!console) return true;
        if (GetParam().module == MODULE_NULL) {
            link.send_frame(console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_NULL, "status"));
            return link.read_console_answer() == "failed";
        }
        link.send_frame(console_payload(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, GetParam().module, "soak"));
        return true;
    }

    // kLinks links, ids 1 to kLinks, from kSoakThreads threads at once; the ids that failed.
    std::vector<std::uint32_t> soak(inner_process& process) {
        std::vector<std::vector<std::uint32_t>> failed(kSoakThreads);
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < kSoakThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint32_t id = 1 + t; id <= kLinks; id += kSoakThreads) {
                    bool ok = false;
                    try {
                        ok = one_link(process, id, id % 2 == 0);
                    } catch (const std::exception&) {
                    }
                    if (!ok) failed[t].push_back(id);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        std::vector<std::uint32_t> all;
        for (const auto& ids : failed) all.insert(all.end(), ids.begin(), ids.end());
        return all;
    }

    // Every handler serves a link at once: all welcomed; one more connection is not even
    // accepted meanwhile (no handler opens it).
    void whole_pool(inner_process& process, std::uint32_t first_id) {
        std::vector<std::unique_ptr<inner_peer>> links;
        for (std::uint32_t i = 0; i < kHandlers; ++i) {
            links.push_back(std::make_unique<inner_peer>(process.port()));
            links.back()->say_hello(router_identity(first_id + i));
        }
        for (std::uint32_t i = 0; i < kHandlers; ++i) EXPECT_FALSE(links[i]->await_welcome().empty()) << i;
        const std::size_t opened = count_of(process.log(), kOpened);
        inner_peer extra(process.port());
        std::this_thread::sleep_for(4s);
        EXPECT_EQ(count_of(process.log(), kOpened), opened);
    }
};

}  // namespace

TEST_P(InnerLinksSoak, LinksThatComeAndGoLeaveNothingBehind) {
    const program_case& p = GetParam();
    config_spec spec{component_name_of(p.program), p.module_name, 1, p.id};
    spec.pool_xml = kPool;
    spec.broadcast_period_seconds = 0;  // the master sends routers nothing on its own
    inner_process process(p.program, spec);
    process.start();
    const pid_t pid = process.runner.pid();

    // The pool is whole at first; once its links are gone, the descriptors are counted.
    whole_pool(process, 100000);
    ASSERT_TRUE(process.wait_log(kRemoved, kHandlers));
    std::size_t baseline = 0;
    ASSERT_TRUE(process.runner.wait_for(
        [&] {
            const std::size_t before = descriptors(pid);
            std::this_thread::sleep_for(200ms);
            baseline = descriptors(pid);
            return baseline == before;
        },
        kExpectedWithin));
    const std::string log_before = process.log();
    const std::size_t added_before = count_of(log_before, kAdded);
    const std::size_t destroyed_before = count_of(log_before, kDestroyed);

    ASSERT_EQ(soak(process), std::vector<std::uint32_t>());

    // Every component registered is removed, every channel made (2,000 hellos, 1,000 consoles)
    // destroyed, and the descriptors are back at their count.
    EXPECT_TRUE(process.wait_log(kRemoved, kHandlers + kLinks, 60s));
    EXPECT_TRUE(process.wait_log(kDestroyed, destroyed_before + kLinks + kLinks / 2, 60s));
    EXPECT_TRUE(process.runner.wait_for([&] { return descriptors(pid) == baseline; }, kExpectedWithin))
        << descriptors(pid) << " descriptors, " << baseline << " before";
    const std::string log = process.log();
    EXPECT_EQ(count_of(log, kAdded), added_before + kLinks);
    EXPECT_EQ(count_of(log, kRemoved), kHandlers + kLinks);
    EXPECT_EQ(count_of(log, "weak_ptr lock fail"), 0u);

    // The ids are free, and every handler serves a link again.
    for (const std::uint32_t id : {1u, kLinks / 2, kLinks}) {
        inner_peer again(process.port());
        again.say_hello(router_identity(id));
        EXPECT_FALSE(again.await_welcome().empty()) << id;
    }
    whole_pool(process, 200000);
}

INSTANTIATE_TEST_SUITE_P(CellAndMaster, InnerLinksSoak, ::testing::Values(kCell, kMaster), program_label);

}  // namespace vorn::test
