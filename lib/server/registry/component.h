// One peer process as the component registry knows it: kind, id, module, server id, listen
// address and port, and the key of the channel that carries the link to it.
//
// Threads: the creator fills type, id, module, server id and address before it registers the
// component; those fields are read-only once the component is shared. The channel key may be
// set later by the thread that dials the peer while other threads look components up, so it is
// kept under a lock of its own and read as a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/define.h"

namespace vorn {

class component {
public:
    // Module MODULE_NULL, server id 0, empty address and channel key, port 0.
    component(COMPONENT_TYPE type, std::uint32_t component_id);
    // Member-wise copies (the channel key read under the source's lock).
    component(const component& other);
    component& operator=(const component& other);

    COMPONENT_TYPE getComponentType() const { return component_type_; }
    std::uint32_t getComponentID() const { return component_id_; }
    void setModlue(COMPONENT_MODULE module) { component_module_ = module; }
    COMPONENT_MODULE getModule() const { return component_module_; }
    void setServerID(std::uint32_t server_id) { server_id_ = server_id; }
    std::uint32_t getServerID() const { return server_id_; }
    // The listen address as announced or configured (never a resolved form) and its port.
    void setRemoteInfo(const std::string& addr, std::uint16_t port);
    const std::string& getRemoteAddr() const { return addr_; }
    std::uint16_t getRemotePort() const { return port_; }

    // Key of the channel of the link to the peer; empty until a channel exists. Any thread.
    void setChannelKey(const std::string& key);
    std::string getChannelKey() const;
    bool hasChannelKey(const std::string& key) const;

private:
    COMPONENT_TYPE component_type_;
    std::uint32_t component_id_;
    COMPONENT_MODULE component_module_ = MODULE_NULL;
    std::uint32_t server_id_ = 0;
    mutable std::mutex key_mutex_;  // guards channel_key_
    std::string channel_key_;
    std::string addr_;
    std::uint16_t port_ = 0;
};

using component_ptr = std::shared_ptr<component>;
using component_list_t = std::vector<component_ptr>;

}  // namespace vorn
