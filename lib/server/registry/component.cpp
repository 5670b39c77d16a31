/*
 * Implements the peer record's constructors, copies and its channel key. The key is read and
 * written only under key_mutex_, while the other fields are copied directly because they no longer
 * change once the component is shared. A copy gets its own new mutex, never the source's.
 */
#include "server/registry/component.h"

namespace vorn {

component::component(COMPONENT_TYPE type, std::uint32_t component_id)
    : component_type_(type), component_id_(component_id) {}

component::component(const component& other)
    : component_type_(other.component_type_),
      component_id_(other.component_id_),
      component_module_(other.component_module_),
      server_id_(other.server_id_),
      channel_key_(other.getChannelKey()),
      addr_(other.addr_),
      port_(other.port_) {}

component& component::operator=(const component& other) {
    if (this == &other) return *this;
    // The key is read before any field is assigned, so the source's lock is released before
    // setChannelKey takes this object's lock and the two are never held together.
    const std::string key = other.getChannelKey();
    component_type_ = other.component_type_;
    component_id_ = other.component_id_;
    component_module_ = other.component_module_;
    server_id_ = other.server_id_;
    addr_ = other.addr_;
    port_ = other.port_;
    setChannelKey(key);
    return *this;
}

void component::setRemoteInfo(const std::string& addr, std::uint16_t port) {
    addr_ = addr;
    port_ = port;
}

void component::setChannelKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(key_mutex_);
    channel_key_ = key;
}

std::string component::getChannelKey() const {
    std::lock_guard<std::mutex> lock(key_mutex_);
    return channel_key_;
}

bool component::hasChannelKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(key_mutex_);
    return channel_key_ == key;
}

}  // namespace vorn
