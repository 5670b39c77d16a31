// The master's bookkeeping of the login reports its routers send, and what it tells the other
// routers.
#include <gtest/gtest.h>

#include <string>

#include "handlers_test_support.h"
#include "server/inner/inner_login_message.h"
#include "support/log_capture.h"

using namespace handlers_test;

namespace {

// Builds a login message routed from a client role to a cell, carrying the broadcast-register
// command. The cell id goes in as text, so a non-decimal id such as "cell-21" reaches the handler
// unchanged and is rejected there.
std::string register_report(const std::string& role_id, const std::string& cell_id) {
    network::io_buffer out(0);
    inner_message::write_routing_header(out, NETWORK_MESSAGE_TYPE_LOGIN, CLIENT_TYPE, role_id, CELLAPP_TYPE, cell_id);
    out.append<std::uint16_t>(CMD_BROADCAST_CLIENT_REGISTER);
    return text_of(out);
}

// The router id written here is the router the logout claims to come from. The handler checks it
// against the router recorded for the role, and separately looks at which link delivered it.
std::string logout_report(const std::string& role_id, std::uint32_t router_id) {
    network::io_buffer out(0);
    inner_message::write_login_logout_report(out, role_id, router_id);
    return text_of(out);
}

// A login statistics message as "<kind> <role id> <router id>[ <player cell id>]".
std::string statistics_text(const std::string& payload) {
    // Any message other than login statistics becomes a marker string. An unexpected payload then
    // shows up as a mismatch in the comparison instead of an exception in the reader.
    message_packet p = packet_of(payload);
    inner_message::read_message_type(p);
    if (inner_message::read_component_header(p).command != CMD_UPDATE_CLIENT_LOGIN_STATISTICS)
        return "not login statistics";
    const inner_message::login_statistics s = inner_message::read_login_statistics(p);
    std::string out = s.kind_text + " " + s.role_id + " " + std::to_string(s.router_id);
    // Only the registered kind carries a player cell id, so a logout prints three fields, e.g.
    // "logout role-1 11".
    if (s.kind == inner_message::login_statistics::kind_t::registered) out += " " + std::to_string(s.player_cell_id);
    return out;
}

strings statistics_received(linked_peer& router) {
    strings out;
    // Each call reads the payloads the router has received since the previous read, so every check
    // sees only what the last deliver caused.
    for (const std::string& payload : router.received()) out.push_back(statistics_text(payload));
    return out;
}

class MasterLogins : public HandlerTest {
protected:
    void SetUp() override {
        // The master runs with ids 0 and 0. Both routers are linked with the same third argument,
        // 1, and the log lines below show server_id:1.
        be(MASTERAPP_TYPE, 0, 0);
        r11 = &peer(ROUTERAPP_TYPE, 11, 1);
        r12 = &peer(ROUTERAPP_TYPE, 12, 1);
    }
    // The player cells' online counts, as the load view's lines give them; the views the
    // routers got are read.
    strings counts() {
        // The load view is taken from the registry before the routers are read. Reading the
        // routers discards the load views broadcast to them, so the next statistics_received call
        // sees only statistics messages.
        const strings lines = registry_test::load_view_lines(registry_);
        r11->received();
        r12->received();
        return lines;
    }
    std::uint32_t router_of(const std::string& role_id) {
        const proxy_ptr entry = directory_.find(role_id);
        // 0 means "no directory entry". The routers in these tests are 11 and 12, so 0 never
        // collides with a real router.
        return entry ? entry->get_router_com_id() : 0;
    }

    linked_peer* r11 = nullptr;
    linked_peer* r12 = nullptr;
};

}  // namespace

TEST_F(MasterLogins, RegistrationsAreRecordedAndToldToTheOtherRouters) {
    vorn_test::log_capture logs;
    // A first registration from router 11 records 11 for the role. Only router 12 is told; the
    // reporting router gets nothing back.
    deliver(*r11, register_report("role-1", "21"));
    EXPECT_EQ(router_of("role-1"), 11u);
    EXPECT_EQ(statistics_received(*r12), strings{"register role-1 11 21"});
    EXPECT_TRUE(r11->nothing_sent());
    // Each expected log line stops at "total:", so the running total is not pinned by these
    // checks.
    EXPECT_EQ(logs.count("[MASTER_REG] user_id:role-1 server_id:1 router_id:11 player_id:21 rejoin:0 old_router_id:0 total:"),
              1u);
    const strings one = counts();

    // The player logs in again through the other router: a rejoin.
    deliver(*r12, register_report("role-1", "21"));
    // The second report moves the role to router 12, and the old router 11 is the one told. The
    // log marks rejoin:1 and names old_router_id 11.
    EXPECT_EQ(router_of("role-1"), 12u);
    EXPECT_EQ(statistics_received(*r11), strings{"register role-1 12 21"});
    EXPECT_TRUE(r12->nothing_sent());
    EXPECT_EQ(logs.count("[MASTER_REG] user_id:role-1 server_id:1 router_id:12 player_id:21 rejoin:1 old_router_id:11 total:"),
              1u);
    // A rejoin to the same cell leaves the online counts as they were, and the view has one line
    // for the one player cell.
    EXPECT_EQ(counts(), one);
    EXPECT_EQ(one.size(), 1u);
}

TEST_F(MasterLogins, ALogoutCountsOnlyFromTheRouterHoldingThePlayer) {
    deliver(*r11, register_report("role-1", "21"));
    statistics_received(*r12);
    const strings registered = counts();

    // From the other router: the entry stays, the stale logout is ignored.
    vorn_test::log_capture logs;
    // The logout names router 12 while the role is held by 11. It is discarded as stale and logged
    // twice, and the entry and the counts are unchanged.
    deliver(*r12, logout_report("role-1", 12));
    EXPECT_EQ(router_of("role-1"), 11u);
    EXPECT_EQ(logs.count("[SESSION_GUARD] discard_logout user_id:role-1 event_router_id:12 current_router_id:11 total:"),
              1u);
    EXPECT_EQ(logs.count("record_player_logout 忽略过期登出 user_id:role-1 logout:1:12 current:1:11"), 1u);
    EXPECT_EQ(counts(), registered);

    // A logout that names the holding router, sent by the other one: the link decides.
    logs.clear();
    // The logout names the holding router 11 but arrives on router 12's link. It is logged with
    // router_id:12, the link's id, and the entry stays.
    deliver(*r12, logout_report("role-1", 11));
    EXPECT_EQ(router_of("role-1"), 11u);
    EXPECT_EQ(logs.count("[MASTER_LOGOUT] user_id:role-1 server_id:1 router_id:12 total:"), 1u);
    EXPECT_EQ(counts(), registered);

    // From the holding router: removed, counted, told to the other router.
    deliver(*r11, logout_report("role-1", 11));
    EXPECT_EQ(router_of("role-1"), 0u);
    EXPECT_EQ(statistics_received(*r12), strings{"logout role-1 11"});
    EXPECT_TRUE(counts().empty());
}

TEST_F(MasterLogins, ReportsFromOtherLinksOrWithOtherCommandsChangeNothing) {
    linked_peer& cell = peer(CELLAPP_TYPE, 21, 1, MODULE_CELL_PLAYER);
    vorn_test::log_capture logs;
    // A login report on a cell link is dropped by the link check before its body is read. The log
    // names the channel key of the offending link.
    deliver(cell, register_report("role-1", "21"));
    EXPECT_EQ(logs.count("[LinkGuard] drop login report -- expected:router link:" + cell.ch->get_channel_key()), 1u);
    EXPECT_EQ(router_of("role-1"), 0u);

    // Same routing header as a register report but with CMD_CLIENT_REGISTER. The login handler
    // accepts only the broadcast-register command here and logs the rejected command number.
    network::io_buffer other(0);
    inner_message::write_routing_header(other, NETWORK_MESSAGE_TYPE_LOGIN, CLIENT_TYPE, "role-1", CELLAPP_TYPE, "21");
    other.append<std::uint16_t>(CMD_CLIENT_REGISTER);
    deliver(*r11, text_of(other));
    EXPECT_EQ(logs.count("channel::handle_login_msg wrong cmd: 2"), 1u);

    // The cell id must parse as an unsigned 32-bit decimal. "cell-21" fails, so nothing is
    // recorded, no count changes and router 12 is not told.
    deliver(*r11, register_report("role-1", "cell-21"));
    EXPECT_EQ(logs.count("component id is not an unsigned 32-bit decimal: cell-21"), 1u);
    EXPECT_EQ(router_of("role-1"), 0u);
    EXPECT_TRUE(counts().empty());
    EXPECT_TRUE(r12->nothing_sent());
}
