// An application object for the bindings that act on one (the serverapp module): starts
// nothing of its own. Its destruction runs the base stop steps, as every application's does,
// which stop the process's Lua host, channel manager and backstage client.
#pragma once

#include "server/app/serverapp.h"

namespace lua_test {

class test_app : public vorn::serverapp {
public:
    test_app() : serverapp("", false) {}
    int initializeEnd() override { return SUCCESS; }
    int initializeServerNetwork() override { return SUCCESS; }
};

}  // namespace lua_test
