// The vorn_config module: this process's identity and script path as scripts read them.
#include <string>

#include <gtest/gtest.h>

#include "lua_test_state.h"
#include "server/config/server_config.h"
#include "server/registry/registry_test_support.h"

namespace {

using lua_test::lua_test_state;

// server_config is a process-wide instance, so the fixture restores the script path after each
// test and later tests see the original value.
class LuaServerConfig : public ::testing::Test {
protected:
    void SetUp() override { saved_path_ = vorn::server_config::instance().script_param_.path; }
    void TearDown() override { vorn::server_config::instance().script_param_.path = saved_path_; }

    registry_test::process_settings settings;
    lua_test_state L;
    std::string saved_path_;
};

TEST_F(LuaServerConfig, IdentityOfTheProcess) {
    settings.process(vorn::CELLAPP_TYPE, 7, 12, vorn::MODULE_CELL_PLAYER);
    EXPECT_EQ(L.eval("return vorn_config.get_group_id()"), "12");
    EXPECT_EQ(L.eval("return vorn_config.get_component_type()"), "6");
    EXPECT_EQ(L.eval("return vorn_config.get_component_module()"), "2");
    EXPECT_EQ(L.eval("return vorn_config.get_component_module_str()"), "player");
    // The component id comes back as a string, while the group id prints as a plain number.
    EXPECT_EQ(L.eval("local id = vorn_config.get_component_id() return type(id) .. ' ' .. id"), "string 7");

    // Read on every call; the largest id as unsigned text; a module without a name is "null".
    settings.process(vorn::ROUTERAPP_TYPE, 4294967295u, 4294967295u, vorn::MODULE_CELL_CROSSGVG);
    EXPECT_EQ(L.eval("return vorn_config.get_component_id()"), "4294967295");
    EXPECT_EQ(L.eval("return vorn_config.get_group_id()"), "4294967295");
    EXPECT_EQ(L.eval("return vorn_config.get_component_module() .. vorn_config.get_component_module_str()"),
              "15null");
    settings.process(vorn::CELLAPP_TYPE, 1, 1, vorn::MODULE_CELL_CROSSLEAGUE);
    EXPECT_EQ(L.eval("return vorn_config.get_component_module_str()"), "cross_league");
}

TEST_F(LuaServerConfig, ScriptPath) {
    auto& path = vorn::server_config::instance().script_param_.path;
    path = "/srv/game/scripts/";
    EXPECT_EQ(L.eval("return vorn_config.get_script_path()"), "/srv/game/scripts/");
    path.clear();
    EXPECT_EQ(L.eval("return '[' .. vorn_config.get_script_path() .. ']'"), "[]");
    // A path with an embedded zero comes back cut at that byte.
    path = std::string("/a\0b/", 5);
    EXPECT_EQ(L.eval("return vorn_config.get_script_path()"), "/a");
}

}  // namespace
