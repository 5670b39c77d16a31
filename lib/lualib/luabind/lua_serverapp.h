// Lua module "serverapp": the application object that vorn_init receives (pushed by the host,
// never freed by scripts). Its module table holds only new, which returns nothing. Methods,
// the object first and the values counted from the end:
//   app:notify_cell(server_id, module, text)  a game message to the cells of a module, through
//                                             a router (server id as u32, module's low 8 bits)
//   app:post_message(text)                    a game message to every client of every router
//   app:send_message(packet)                  the packet's destination and content, read from
//                                             its read position, sent from this process
//                                             through a router; the packet stays the script's
//   app:send_maintask(packet)                 hands the packet to the application's task hook
//   app:send_threadtask(packet)               (its wrapper is emptied; returns the wrapper)
// The three senders return their last argument. A text is a string or a number; any other
// value sends an empty text. A text the messages cannot carry (over the string hard limit), a
// packet too short for send_message, a missing or wrong argument and an emptied wrapper raise
// Lua errors; nothing is sent then. A packet the host pushed stays the host's: the task hook
// gets a copy of it. Script thread only.
#pragma once

#include <lua.hpp>

// Sets class_name<serverapp>, registers the metatable "serverapp" and leaves the module table
// on the stack.
int luaopen_serverapp(lua_State* L);
