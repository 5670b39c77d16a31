#include "lualib/luabind/lua_serverconfig.h"

int luaopen_serverconfig(lua_State* L) {
    lua_newtable(L);
    return 1;
}
