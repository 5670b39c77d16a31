/*
 * Binds the process's back_stage_client to Lua. request and request_api both go through call_sync,
 * which reads two cut text arguments, pushes a userdata that owns the response string, runs the
 * member call through lua_host_call and pushes the resulting text. async_request passes its two
 * texts on and pushes nothing.
 */
#include "lualib/luabind/lua_backstage_client.h"

#include <cstddef>
#include <new>
#include <string>

#include "lualib/luabind/lua_binding.h"
#include "server/backstage/back_stage_client.h"

using vorn::back_stage_client;
using vorn::lua_check_cut_string;
using vorn::lua_host_call;

namespace {

// Filled by lua_host_call with the exception's text through its single %s.
constexpr const char* kRequestError = "!!! luabind backstage_client error: %s";
constexpr const char* kRequestUnknown = "unknown C++ exception in backstage_client";
// Registry name of the response metatable; it is created on the first push_response in a state and
// reused after that.
constexpr const char* kResponseMeta = "backstage_client.response";

// Finaliser of a response userdata. It runs the string's destructor in place, because the string
// was built there with placement new; Lua itself frees the block.
int drop_response(lua_State* L) {
    static_cast<std::string*>(lua_touserdata(L, 1))->~basic_string();
    return 0;
}

// A response text owned by a userdata pushed on the stack, destroyed by its finaliser: no Lua
// error on the way back (pushing the answer can run out of memory) leaves host memory behind.
std::string* push_response(lua_State* L) {
    void* storage = lua_newuserdatauv(L, sizeof(std::string), 0);
    // luaL_newmetatable returns 0 when the name already exists, so __gc is set only once; either
    // way the metatable ends up on top.
    if (luaL_newmetatable(L, kResponseMeta)) {
        lua_pushcfunction(L, drop_response);
        lua_setfield(L, -2, "__gc");
    }
    // Attaches the metatable to the userdata at -2 and pops it, leaving the userdata at the top,
    // where it keeps the response alive during the call.
    lua_setmetatable(L, -2);
    return new (storage) std::string();
}

using sync_call = bool (back_stage_client::*)(std::string&, const std::string&, const std::string&);

// Runs a synchronous call with the two text arguments and returns its response text.
int call_sync(lua_State* L, sync_call call) {
    std::size_t first_len = 0;
    // The pointers point into the Lua strings at arguments 1 and 2, which stay on the stack, so
    // the lambda can capture them raw.
    const char* first = lua_check_cut_string(L, 1, &first_len);
    std::size_t params_len = 0;
    const char* params = lua_check_cut_string(L, 2, &params_len);
    std::string* response = push_response(L);
    // The captures are only pointers and sizes, as lua_host_call requires; the std::string copies
    // are built inside the guarded call, so an allocation failure there becomes a Lua error.
    lua_host_call(L, kRequestError, kRequestUnknown, [call, response, first, first_len, params, params_len] {
        (back_stage_client::instance().*call)(*response, std::string(first, first_len),
                                              std::string(params, params_len));
    });
    vorn::lua_push_cut(L, response->data(), response->size());
    // Swapping with an empty string frees the text's buffer now, so the later finaliser destroys
    // only an empty string.
    std::string().swap(*response);
    // The pushed text is the result; the response userdata under it is dropped with the frame.
    return 1;
}

}  // namespace

static int l_backstage_request(lua_State* L) { return call_sync(L, &back_stage_client::request); }

static int l_api_request(lua_State* L) { return call_sync(L, &back_stage_client::request_api); }

// This path has no response; both texts are copied inside the guarded call and queued by
// async_request.
static int l_backstage_async_request(lua_State* L) {
    std::size_t header_len = 0;
    const char* header = lua_check_cut_string(L, 1, &header_len);
    std::size_t params_len = 0;
    const char* params = lua_check_cut_string(L, 2, &params_len);
    lua_host_call(L, kRequestError, kRequestUnknown, [header, header_len, params, params_len] {
        back_stage_client::instance().async_request(std::string(header, header_len), std::string(params, params_len));
    });
    return 0;
}

// luaL_newlib needs the null pair as the end marker.
static const luaL_Reg backstage_client_f[] = {
    {"request", l_backstage_request},
    {"async_request", l_backstage_async_request},
    {"request_api", l_api_request},
    {nullptr, nullptr},
};

int luaopen_backstage_client(lua_State* L) {
    luaL_newlib(L, backstage_client_f);
    return 1;
}
