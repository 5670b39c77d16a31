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
    vorn::lua_register_class<vorn::serverapp>(L, "serverapp", nullptr);
    luaL_newlib(L, serverapp_f);
    return 1;
}
