#include "lualib/luabind/lua_channel.h"

#include "lualib/luabind/lua_binding.h"

namespace vorn {
class channel;
}

int luaopen_channel(lua_State* L) {
    vorn::lua_register_class<vorn::channel>(L, "channel", nullptr);
    lua_newtable(L);
    return 1;
}
