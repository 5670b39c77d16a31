// Lua module "vorn_message_sender": answers to pending logins and messages to players through
// the router links. Functions, arguments numbered from 1:
//   get_login_bind_ticket()          the bind ticket of the packet being handled (the global
//                                    g_login_bind_ticket when a non-empty string), else nil
//   send_bind_result(ticket, role_id, code)
//                                    the bind result (command 106, code's low 16 bits) on the
//                                    channel in g_current_channel; nothing outside
//                                    vorn_update_channel
//   send_to_router(content, targets, router_key)
//                                    a multicast (type 7) to the router whose channel key is
//                                    router_key; targets are role ids separated by commas
//   send_proto_to_router(type_name, payload, targets, router_key)
//                                    a protobuf multicast (type 8); the payload with all its
//                                    bytes
//   send_to_player_by_roleid(role_id, text, server_id [, must_send])
//                                    text for the player's player cell through the next router
//                                    of the server id (0: this process's group); must_send only
//                                    when the boolean true
// Texts are strings or numbers, taken up to their first zero byte unless said otherwise. A
// missing or wrong argument, and a text over the string hard limit (no message could carry
// it), raise a Lua error before anything is sent. A router key that no channel has is logged
// ("send_multi_message_to_router消息发送失败, 没有找到channel, <key>") and nothing is sent.
// The two globals are read raw, so a script's guard on undeclared globals does not trip.
// Script thread only.
#pragma once

#include <lua.hpp>

// Leaves the module table on the stack.
int luaopen_vorn_message_sender(lua_State* L);
