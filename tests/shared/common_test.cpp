/*
 * Pins the component and module name tables, their lookups and the protocol constants of
 * shared/common.h. Index-to-name lookups fall back to a placeholder name outside the table range.
 * Name-to-value lookups ignore case and fall back to the null or unknown value. The constants test
 * freezes numeric wire values, so any renumbering fails here.
 */
#include "shared/common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace vorn;

TEST(ComponentNames, TypeNamesWithUnknownOutsideTheTable) {
    // Index 0, every index past the last row, and negative indices all read as "unknown"; 7 is one
    // past the end, since the table holds seven rows.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "unknown"},  {1, "masterapp"}, {2, "gatewayapp"}, {3, "client"}, {4, "console"},
        {5, "routerapp"}, {6, "cellapp"},  {7, "unknown"},    {-1, "unknown"}, {255, "unknown"}};
    for (const auto& c : cases) EXPECT_STREQ(COMPONENT_NAME_EX(c.first), c.second) << c.first;
    EXPECT_STREQ(COMPONENT_NAME_EX(CELLAPP_TYPE), COMPONENT_TYPE_NAME[6]);
}

TEST(ComponentNames, ModuleNamesWithNullOutsideTheTable) {
    const char* expected[] = {"null",       "game",        "player",       "battle",        "chat",
                              "event",      "time",        "cross_faction", "cross_chat",   "cross_event",
                              "cross_time", "cross_battle", "cross_calculate", "charge",     "cross_league"};
    for (int m = 0; m < 15; ++m) {
        EXPECT_STREQ(COMPONENT_MODULE_EX(m), expected[m]) << m;
        EXPECT_STREQ(COMPONENT_MODULE_NAME[m], expected[m]) << m;
    }
    // MODULE_CELL_CROSSGVG has no entry among the 15 names, so it reads as "null", just like
    // MODULE_END and negative values.
    EXPECT_STREQ(COMPONENT_MODULE_EX(MODULE_CELL_CROSSGVG), "null");
    EXPECT_STREQ(COMPONENT_MODULE_EX(MODULE_END), "null");
    EXPECT_STREQ(COMPONENT_MODULE_EX(-3), "null");
    // Each row is a fixed 255-char array, so sizeof pins both the row count and the row width.
    EXPECT_EQ(sizeof(COMPONENT_MODULE_NAME), 15u * 255u);
    EXPECT_EQ(sizeof(COMPONENT_TYPE_NAME), 7u * 255u);
}

TEST(ComponentNames, NameToValueIgnoresCase) {
    EXPECT_EQ(component_module_from_name("cross_Chat"), MODULE_CELL_CROSSCHAT);
    EXPECT_EQ(component_module_from_name("CROSS_LEAGUE"), MODULE_CELL_CROSSLEAGUE);
    EXPECT_EQ(component_module_from_name("player"), MODULE_CELL_PLAYER);
    EXPECT_EQ(component_module_from_name(""), MODULE_NULL);
    // A name must match an entry exactly apart from case. A trailing blank or an unlisted name
    // gives MODULE_NULL, and so does a null pointer.
    EXPECT_EQ(component_module_from_name("cross_gvg"), MODULE_NULL);
    EXPECT_EQ(component_module_from_name("game "), MODULE_NULL);
    EXPECT_EQ(component_module_from_name(nullptr), MODULE_NULL);
    EXPECT_EQ(component_type_from_name("CellApp"), CELLAPP_TYPE);
    EXPECT_EQ(component_type_from_name("routerapp"), ROUTERAPP_TYPE);
    EXPECT_EQ(component_type_from_name("MASTERAPP"), MASTERAPP_TYPE);
    EXPECT_EQ(component_type_from_name("router"), UNKNOWN_COMPONENT_TYPE);
    EXPECT_EQ(component_type_from_name(""), UNKNOWN_COMPONENT_TYPE);
}

TEST(CrossModules, OnlyTheCrossServerModules) {
    for (int64_t m = -1; m <= 20; ++m) {
        // Of the values -1 to 20, only these seven count as cross-server modules; 15 is among them
        // although it lies past the named entries 0 to 14.
        const bool cross = m == 7 || m == 8 || m == 10 || m == 11 || m == 12 || m == 14 || m == 15;
        EXPECT_EQ(IsCrossComponentModule(m), cross) << m;
    }
}

TEST(ProtocolConstants, WireValues) {
    EXPECT_EQ(PACKET_MIN_SIZE, 5u);
    EXPECT_STREQ(AUTO_TO_COMPONENT_ID, "-1");
    EXPECT_TRUE(std::string("-1") == AUTO_TO_COMPONENT_ID);
    EXPECT_STREQ(CLIENT_STATISTICS_REGISTER, "register");
    EXPECT_STREQ(CLIENT_STATISTICS_LOGOUT, "logout");
    EXPECT_EQ(SYS_DATA_REDIS_ZONE, 0);
    EXPECT_EQ(VORN_CLASSIFY_KEY_MAX, 40u);
    // The enum's storage width is pinned at four bytes along with the listed values.
    EXPECT_EQ(sizeof(network_message_type), 4u);
    EXPECT_EQ(NETWORK_MESSAGE_TYPE_GAME_ROUTER_PROTOBUF, 8);
    EXPECT_EQ(CMD_SEND_BIND_RESULT, 106);
    EXPECT_EQ(CMD_CONSOLE_FAILED, 203);
    EXPECT_EQ(MSG_ERR_SIZE, 8);
    EXPECT_EQ(MSG_HANDLE_SUCCESS, 11);
    EXPECT_EQ(MSG_ERROR_UNKNOW, 17);
    EXPECT_EQ(COMPONENT_END_TYPE, 7);
    EXPECT_EQ(MODULE_END, 16);
    EXPECT_EQ(TASK_TYPE_REQUEST_APP, 4);
    EXPECT_EQ(redis_unavailable, 23);
    EXPECT_EQ(user_authenticate_failed, 106);
    EXPECT_EQ(error_unknown, 1000);
}
