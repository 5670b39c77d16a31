// The process's registry dialling real loopback peers: the master link checked and dialled again
// when its dial gets no connection handler or its name stops resolving (the registry thread
// lives on, nothing is left waiting in Connecting); a router's links to announced cells opened
// and closed over and over, leaving the channel table and the registry as they were; and what
// a router's master link does with the master's messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/io_buffer.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/directory/proxy_mgr.h"
#include "server/inner/inner_component_message.h"
#include "server/registry/components.h"
#include "server/registry/registry_test_support.h"
#include "support/inner_peer.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

using namespace vorn;
using namespace registry_test;
using std::chrono::milliseconds;
using vorn_test::log_capture;

namespace {

// A name whose first label is longer than DNS allows: the resolver refuses it at once.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

std::string master_key(const std::string& address, std::uint16_t port) {
    return channel::make_channel_key(MASTERAPP_TYPE, 0, "0", address, port);
}

// A cell of server 4 at a loopback port.
component_ptr cell_at(std::uint32_t id, const std::string& address, std::uint16_t port) {
    auto comp = std::make_shared<component>(CELLAPP_TYPE, id);
    comp->setServerID(4);
    comp->setModlue(MODULE_CELL_PLAYER);
    comp->setRemoteInfo(address, port);
    return comp;
}

// The process's registry, initialised for the process kind the test sets, with the master at a
// loopback peer of the test and a check of the master link every second; stopped at the end.
class RegistryDials : public ::testing::Test {
protected:
    RegistryDials() : pool_(server_config::instance().s_handler_pool_param_) {}
    ~RegistryDials() override {
        components::instance().stop();
        channel_mgr::instance().stop();
        server_config::instance().s_handler_pool_param_ = pool_;
    }

    // The master at master_port, by default the test's master peer.
    void set_up(COMPONENT_TYPE type, std::uint16_t master_port = 0) {
        identity.process(type, 21, 4, type == CELLAPP_TYPE ? MODULE_CELL_GAME : MODULE_NULL)
            .listener("127.0.0.1", 9102)
            .master("127.0.0.1", master_port != 0 ? master_port : master.port());
        server_config::instance().master_param_.keepalive_timeout = 1;
        server_config::instance().s_handler_pool_param_.inner_read_buffer_size = 409004;
        components::instance().init(nullptr);
    }
    // True once the master peer has accepted a dial and read its hello.
    bool master_linked(milliseconds limit = milliseconds(5000)) {
        return master.accept(limit) && !master.read_frame().empty();
    }
    std::shared_ptr<channel> master_channel() {
        return channel_mgr::instance().find_channel(master_key("127.0.0.1", master.port()));
    }

    process_settings identity;
    channel_test::raw_peer master;

private:
    const server_handler_pool_param pool_;
};

}  // namespace

// Dials that take every connection handler while the master is away: the master's dial then
// starts nothing, writes its warning and leaves no channel behind; each check tries again, and
// once a handler is free and the master listens, the master is linked.
TEST_F(RegistryDials, AMasterDialWithoutAHandlerIsTriedAgainAtTheNextCheck) {
    const std::uint16_t away = vorn_test::free_loopback_port();
    set_up(CELLAPP_TYPE, away);
    log_capture logs;
    components::instance().start();
    std::vector<std::unique_ptr<channel_test::raw_peer>> cells;
    const auto cell_refused = [&] { return logs.count("[Dial] no connection handler free, dial not started -- key:cellapp"); };
    for (std::uint32_t id = 1; id <= 40 && cell_refused() == 0; ++id) {
        cells.push_back(std::make_unique<channel_test::raw_peer>());
        components::instance().connect_component(cell_at(id, "127.0.0.1", cells.back()->port()));
        if (id == 1) {
            ASSERT_TRUE(cells[0]->accept());
        }
    }
    ASSERT_EQ(cell_refused(), 1u);
    ASSERT_GE(cells.size(), 30u);  // the handlers' maximum, less one the master's dial may hold meanwhile
    const std::string refused = channel::make_channel_key(CELLAPP_TYPE, 4, std::to_string(cells.size()), "127.0.0.1",
                                                          cells.back()->port());
    EXPECT_EQ(channel_mgr::instance().find_channel(refused), nullptr);

    const std::string key = master_key("127.0.0.1", away);
    const std::string no_handler = "[Dial] no connection handler free, dial not started -- key:" + key;
    EXPECT_TRUE(channel_test::eventually([&] { return logs.count(no_handler) >= 2; }, milliseconds(8000)));
    EXPECT_EQ(channel_mgr::instance().find_channel(key), nullptr);

    // The master comes up and one cell link goes: the next check dials the master.
    const int listener = test::listen_loopback(away);
    ASSERT_GE(listener, 0);
    cells[0]->close();
    const int accepted = test::accept_within(listener, milliseconds(8000));
    ::close(listener);
    ASSERT_GE(accepted, 0);
    test::inner_peer master_end;
    master_end.adopt(accepted);
    EXPECT_FALSE(master_end.read_frame().empty());  // hello
    EXPECT_TRUE(channel_test::eventually([&] {
        const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(key);
        return ch && ch->get_state() == channel::ConnectOk;
    }));
}

// The master link drops and the master's name no longer resolves: every check logs the failure
// and leaves nothing in Connecting, the registry thread lives on, and once the name resolves
// again the next check links.
TEST_F(RegistryDials, AMasterNameThatStopsResolvingIsTriedAgainAtEveryCheck) {
    set_up(CELLAPP_TYPE);
    components::instance().start();
    ASSERT_TRUE(master_linked());
    ASSERT_TRUE(channel_test::eventually([&] { return master_channel()->get_state() == channel::ConnectOk; }));

    log_capture logs;
    identity.master(kUnresolvable, master.port());
    components::instance().init_master_info();
    master.close();
    const std::string failed = "[MasterLink] dial failed, tried again in 1 s -- key:" +
                               master_key(kUnresolvable, master.port()) + " error:resolve";
    EXPECT_TRUE(channel_test::eventually([&] { return logs.count(failed) >= 3; }, milliseconds(10000)));
    EXPECT_EQ(channel_mgr::instance().find_channel(master_key(kUnresolvable, master.port())), nullptr);

    identity.master("127.0.0.1", master.port());
    components::instance().init_master_info();
    EXPECT_TRUE(master_linked(milliseconds(8000)));
    EXPECT_TRUE(channel_test::eventually([&] { return master_channel()->get_state() == channel::ConnectOk; }));
}

// A router dials each cell the master announces; a cell link that closes (or is reset) takes
// the cell's channel and component with it at once, so that the channel table and the registry
// are back where they started after every round. A cell whose address does not resolve is left
// for its next announcement: not registered, no channel.
TEST_F(RegistryDials, ARoutersCellLinksOpenedAndClosedLeaveNothingBehind) {
    set_up(ROUTERAPP_TYPE);
    components::instance().start();
    ASSERT_TRUE(master_linked());
    master.send_frame(test::welcome_payload(MASTERAPP_TYPE, MODULE_NULL, 0));
    const std::size_t channels = channel_mgr::instance().size();
    const std::size_t registered = components::instance().size();

    const auto announce = [&](std::uint32_t id, const std::string& address, std::uint16_t port) {
        network::io_buffer out(0);
        inner_message::add_component_writer writer(out, CELLAPP_TYPE);
        writer.add({4, MODULE_CELL_PLAYER, id, address, port});
        master.send_frame(test::bytes_of(out));
    };
    for (std::uint32_t round = 0; round < 12; ++round) {
        channel_test::raw_peer cell;
        const std::uint32_t id = 100 + round;
        announce(id, "127.0.0.1", cell.port());
        ASSERT_TRUE(cell.accept()) << round;
        ASSERT_FALSE(cell.read_frame().empty()) << round;  // hello
        EXPECT_NE(components::instance().find_cell_component(4, id, MODULE_CELL_PLAYER), nullptr) << round;
        EXPECT_EQ(channel_mgr::instance().size(), channels + 1) << round;
        if (round % 2 == 0)
            cell.close();
        else
            cell.reset();
        EXPECT_TRUE(channel_test::eventually([&] {
            return channel_mgr::instance().size() == channels && components::instance().size() == registered;
        })) << round;
        EXPECT_EQ(components::instance().find_cell_component(4, id, MODULE_CELL_PLAYER), nullptr) << round;
    }

    log_capture logs;
    announce(200, kUnresolvable, 9000);
    EXPECT_TRUE(channel_test::eventually(
        [&] { return logs.count("[Dial] announced cell not dialled, left for its next announcement") == 1; }));
    EXPECT_EQ(components::instance().find_cell_component(4, 200, MODULE_CELL_PLAYER), nullptr);
    EXPECT_EQ(channel_mgr::instance().size(), channels);
    EXPECT_EQ(components::instance().size(), registered);
    EXPECT_EQ(master_channel()->get_state(), channel::ConnectOk);
}

// The router's master link: welcome, login statistics and the load view reach their handlers;
// a frame cut short or of a type the link does not carry is logged and the link stays; a
// component message once the link's channel is gone closes the link.
TEST_F(RegistryDials, TheRoutersMasterLinkHandsTheMastersMessagesOn) {
    set_up(ROUTERAPP_TYPE);
    components::instance().start();
    ASSERT_TRUE(master_linked());
    log_capture logs;

    master.send_frame(test::welcome_payload(MASTERAPP_TYPE, MODULE_CELL_CHAT, 0));
    EXPECT_TRUE(channel_test::eventually([&] { return master_channel()->get_component_module() == MODULE_CELL_CHAT; }));
    EXPECT_EQ(master_channel()->get_current_type(), channel::RouterInner);

    network::io_buffer stats(0);
    inner_message::write_login_statistics_register(stats, "role-link", 9, 5);
    master.send_frame(test::bytes_of(stats));
    EXPECT_TRUE(channel_test::eventually([&] {
        const proxy_ptr entry = proxy_mgr::instance().find("role-link");
        return entry && entry->get_router_com_id() == 9;
    }));
    proxy_mgr::instance().erase("role-link");

    network::io_buffer view(0);
    inner_message::write_component_header(view, MASTERAPP_TYPE, MODULE_NULL, 0, CMD_PLAYER_LOAD_VIEW);
    view.append<std::uint32_t>(1);  // one entry announced, none follows
    master.send_frame(test::bytes_of(view));
    EXPECT_TRUE(channel_test::eventually([&] { return logs.count("update_player_load_snapshot 丢弃") == 1; }));

    master.send_frame(std::string("\x03login", 6));
    master.send_frame(std::string("\x01\x01", 2));
    EXPECT_TRUE(channel_test::eventually(
        [&] { return logs.count("router_inner_work_handler recieve wrong message type:\x03") == 1; }));
    EXPECT_TRUE(channel_test::eventually(
        [&] { return logs.count("!!!router_inner_work_handler handle_message_impl error ") == 1; }));
    EXPECT_FALSE(master.wait_closed(milliseconds(100)));
    EXPECT_EQ(master_channel()->get_state(), channel::ConnectOk);

    channel_mgr::instance().remove_channel(master_key("127.0.0.1", master.port()));
    master.send_frame(test::welcome_payload(MASTERAPP_TYPE, MODULE_NULL, 0));
    EXPECT_TRUE(master.wait_closed());
}
