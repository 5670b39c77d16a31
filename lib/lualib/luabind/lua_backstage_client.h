// Lua module "backstage_client": calls to the operations backend through the process's
// back_stage_client. Functions; both arguments are required texts (strings or numbers), taken
// up to their first zero byte:
//   request(header, params)        synchronous GET; returns the response text (up to its first
//                                  zero byte; empty when nothing came back)
//   request_api(api_path, params)  synchronous JSON POST; returns the response text likewise
//   async_request(header, params)  queued for the backstage worker; returns nothing
// The synchronous calls block the calling thread (the tick thread) for the whole exchange.
// A missing or wrong argument raises a Lua error. Script thread only.
#pragma once

#include <lua.hpp>

// Leaves the module table on the stack.
int luaopen_backstage_client(lua_State* L);
