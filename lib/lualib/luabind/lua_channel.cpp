#include "lualib/luabind/lua_channel.h"

#include "lualib/luabind/lua_binding.h"

namespace vorn {
class channel;
}

int luaopen_channel(lua_State* L) {
    vorn::class_name<vorn::channel>::name_ = "channel";
    vorn::lua_register_class(L, vorn::class_name<vorn::channel>::name_, nullptr);
    lua_newtable(L);
    return 1;
}
