// The dispatch of drained messages by type, and what a failing message costs.
#include <gtest/gtest.h>

#include <string>

#include "handlers_test_support.h"
#include "server/inner/inner_login_message.h"
#include "support/log_capture.h"

using namespace handlers_test;

namespace {

// Runs as cell 7 of the game module on server 1, with scripts started. Game, task and
// straight-console messages handed to scripts are recorded in the script list "seen".
class Dispatch : public HandlerTest {
protected:
    void SetUp() override {
        be(CELLAPP_TYPE, 7, 1, MODULE_CELL_GAME);
        start_scripts();
    }
};

// One chat-module cell entry with the given cell id, written as a component list of the kind the
// master sends.
std::string add_component_list(std::uint32_t cell_id) {
    network::io_buffer out(0);
    inner_message::add_component_writer writer(out, CELLAPP_TYPE);
    writer.add({1, MODULE_CELL_CHAT, cell_id, "10.0.0.9", 9300});
    return text_of(out);
}

std::string login_report(const std::string& role_id) {
    network::io_buffer out(0);
    inner_message::write_login_register_report(out, role_id, 21);
    return text_of(out);
}

std::string task_request(const std::string& content) {
    network::io_buffer out(0);
    inner_message::write_task_forward_request(out, MODULE_CELL_BATTLE, "31", content);
    return text_of(out);
}

}  // namespace

TEST_F(Dispatch, EachMessageTypeReachesItsHandler) {
    linked_peer& master = master_link();
    linked_peer& router = peer(ROUTERAPP_TYPE, 5, 1);

    deliver(master, add_component_list(44));  // 1: component
    // A type-1 component message from the master registers the listed cell. It can then be found
    // by server id 1, cell id 44 and module.
    EXPECT_TRUE(registry_.find_cell_component(1, 44, MODULE_CELL_CHAT));

    deliver(router, game(CLIENT_TYPE, "role-1", CELLAPP_TYPE, "7", "game text"));  // 2: game
    deliver(router, task_request("task text"));                                   // 4: task
    deliver(router, console_frame(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, MODULE_CELL_GAME, "straight text"));  // 6
    // The scripts get the three messages in delivery order. Each record starts with the message
    // type number given in the trailing comments (2, 4, 6), and on(router, …) ties it to the
    // delivering link.
    EXPECT_EQ(take_script_list("seen"),
              (strings{on(router, "2|3|0|role-1|6|7|@|nil|game text"), on(router, "4|0|3|31|0||@|nil|task text"),
                       on(router, "6|4|1||0||@|nil|straight text")}));

    // A type-3 login report from a router is recorded in the directory under that link's router id
    // 5. The cell id 21 written in the report is not what the directory returns.
    deliver(router, login_report("role-2"));  // 3: login
    ASSERT_TRUE(directory_.find("role-2"));
    EXPECT_EQ(directory_.find("role-2")->get_router_com_id(), 5u);

    // A console command from the master is answered on the master link. The reply text carries
    // code 202, task id 9 and the command's result.
    deliver(master, master_command(1, MODULE_NULL, 9, "status"));  // 5: console
    EXPECT_EQ(reply_text(master.next()), "202 9 did status");
}

TEST_F(Dispatch, OtherTypesAreDroppedWithTheirByteShown) {
    linked_peer& router = peer(ROUTERAPP_TYPE, 5, 1);
    // 0x00, 0x07, 0x08, 0x09 and 'A' all fall outside this dispatch, including 0x00, the byte
    // keep_alive writes. Each is logged with the raw byte appended as a character.
    for (const char type : {'\x00', '\x07', '\x08', '\x09', 'A'}) {
        vorn_test::log_capture logs;
        deliver(router, std::string(1, type) + "rest");
        EXPECT_EQ(logs.count(std::string("channel::process_message_packet wrong message type:") + type), 1u)
            << int(type);
    }
    EXPECT_TRUE(take_script_list("seen").empty());
    EXPECT_TRUE(router.nothing_sent());
}

TEST_F(Dispatch, AFailingMessageCostsOnlyItself) {
    linked_peer& router = peer(ROUTERAPP_TYPE, 5, 1);
    const std::string whole = game(CLIENT_TYPE, "role-1", CELLAPP_TYPE, "7", "after");
    struct failing_case {
        std::string payload;
        std::string line;
    };
    // Each case pairs a broken payload with the exception text logged for it. 4294967296 is one
    // more than the largest unsigned 32-bit value, so it fails the same parse as "12x".
    const std::vector<failing_case> cases = {
        // Cut inside the source id.
        {whole.substr(0, 5), "Exception caught in process_message_packet:byte_buffer:"},
        // A cell id that is not an unsigned 32-bit decimal.
        {game(CELLAPP_TYPE, "12", CELLAPP_TYPE, "12x", "c"),
         "Exception caught in process_message_packet:component id is not an unsigned 32-bit decimal: 12x"},
        {game(CELLAPP_TYPE, "12", CELLAPP_TYPE, "4294967296", "c"),
         "Exception caught in process_message_packet:component id is not an unsigned 32-bit decimal: 4294967296"},
    };
    for (const failing_case& c : cases) {
        vorn_test::log_capture logs;
        // The broken packet is queued before deliver adds the whole one, so one drain handles both
        // in order. The first fails and is logged, the second still reaches the scripts, and the
        // link stays ConnectOk.
        router.ch->queue_packet(new message_packet(c.payload.size(),
                                                   reinterpret_cast<const std::uint8_t*>(c.payload.data())));
        deliver(router, whole);
        EXPECT_EQ(logs.count(c.line), 1u) << c.line;
        EXPECT_EQ(take_script_list("seen"), strings{on(router, "2|3|0|role-1|6|7|@|nil|after")}) << c.line;
        EXPECT_EQ(router.ch->get_state(), channel::ConnectOk);
    }
}

TEST_F(Dispatch, WithoutTheDispatchDrainedMessagesAreFreedUnhandled) {
    linked_peer& router = peer(ROUTERAPP_TYPE, 5, 1);
    // With the dispatch uninstalled the queue is still drained, which is why need_update is false,
    // but no handler sees the message.
    message_dispatch::uninstall();
    deliver(router, game(CLIENT_TYPE, "role-1", CELLAPP_TYPE, "7", "unseen"));
    EXPECT_FALSE(router.ch->need_update());
    EXPECT_TRUE(take_script_list("seen").empty());
}
