// Peers on real loopback links for the bindings that send through the process's own registry
// and channel manager: each peer's channel is registered with the channel manager (emptied at
// the end), and a router can also be registered with the component registry (removed again at
// the end).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/registry/components.h"
#include "server/registry/registry_test_support.h"

namespace lua_test {

class registered_links {
public:
    registered_links() = default;
    ~registered_links() {
        for (const std::string& key : keys_) vorn::components::instance().remove_component(key);
    }
    registered_links(const registered_links&) = delete;
    registered_links& operator=(const registered_links&) = delete;

    // A router of the server id, linked and registered with the component registry.
    registry_test::linked_peer router(std::uint32_t id, std::uint32_t server_id) {
        registry_test::linked_peer p = link(vorn::ROUTERAPP_TYPE, id, server_id);
        EXPECT_FALSE(vorn::components::instance().add_component(p.comp));
        keys_.push_back(p.comp->getChannelKey());
        return p;
    }
    // A peer that is only linked: its channel is known to the channel manager alone.
    registry_test::linked_peer link(vorn::COMPONENT_TYPE type, std::uint32_t id, std::uint32_t server_id) {
        return links_.link(type, id, server_id);
    }

private:
    registry_test::peer_links links_;
    std::vector<std::string> keys_;
};

}  // namespace lua_test
