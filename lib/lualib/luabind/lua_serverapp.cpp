#include "lualib/luabind/lua_serverapp.h"

#include "lualib/luabind/lua_binding.h"

namespace vorn {
class serverapp;
}

// Scripts never make an application.
static int l_new_serverapp(lua_State*) { return 0; }

static const luaL_Reg serverapp_f[] = {
    {"new", l_new_serverapp},
    {nullptr, nullptr},
};

int luaopen_serverapp(lua_State* L) {
    vorn::class_name<vorn::serverapp>::name_ = "serverapp";
    vorn::lua_register_class(L, vorn::class_name<vorn::serverapp>::name_, nullptr);
    luaL_newlib(L, serverapp_f);
    return 1;
}
