/*
 * Takes a server process through its life. initialize parses the config, sets up the logger and
 * runs the virtual start-up steps; on_main then runs the world tick loop, either on the caller's
 * thread (run) or on a new thread (start). Each tick calls update, which by default only drives
 * the channel manager. stop first ends the loop through the shared stop_event_ flag and joins the
 * thread, then on_stop shuts the singleton services down. The message methods only forward to the
 * component registry singleton.
 */
#include "server/app/serverapp.h"

#include <chrono>
#include <cstdio>

#include "helper/boost_logger.h"
#include "server/backstage/back_stage_client.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/lua/world_lua_handler.h"
#include "server/registry/components.h"
#include "server/app/world_tick.h"
#include "shared/common.h"
#include "shared/define.h"

namespace vorn {

// One flag for the whole process, shared by every serverapp. The tick loop reads it and stop_tick
// sets it. No code here clears it, so a stopped process cannot tick again.
std::atomic<bool> serverapp::stop_event_ {false};

namespace {

// Every program holds these services, also where it never starts them.
const bool kSingletonsCreated = (server_config::instance(), channel_mgr::instance(), world_lua_handler::instance(),
                                 components::instance(), back_stage_client::instance(), true);

}  // namespace

serverapp::serverapp(const std::string& config_file, bool daemon) : config_file_(config_file), daemon_(daemon) {}

serverapp::~serverapp() { stop(); }

// A failing start-up code is dropped here: run returns without entering the loop and without
// reporting the code.
void serverapp::run() {
    if (initialize() == SUCCESS) on_main();
}

int serverapp::start() { return start(0, nullptr); }

// The lambda captures this, so the object must stay alive until stop_tick has joined the thread;
// the destructor's stop does that.
int serverapp::start(int /*argc*/, char** /*argv*/) {
    const int code = initialize();
    if (code != SUCCESS) return code;
    thread_ = std::make_shared<std::thread>([this] { on_main(); });
    return code;
}

void serverapp::do_command(uint32_t /*cmd*/) {}

// The config must be parsed before initializeLogger, which reads general_param_ for the log
// directory, the severity and the daemon flag. Each later step runs only when every earlier one
// returned SUCCESS.
int serverapp::initialize() {
    server_config& config = server_config::instance();
    int code = config.parse_config(config_file_);
    if (code != SUCCESS) return code;
    initializeLogger();
    if ((code = config.validate_after_logger()) != SUCCESS) return code;
    if ((code = initializeBegin()) != SUCCESS) return code;
    if ((code = initializing()) != SUCCESS) return code;
    return initializeEnd();
}

void serverapp::initializeLogger() {
    const general_param& general = server_config::instance().general_param_;
    boost_logger_helper::initialize(log_directory(general.component_type_, general.component_module_,
                                                  general.group_id_, general.component_id_, general.logpath),
                                    "", general.logserverity, daemon_);
    VORN_LOG(normal) << "boost logger initialized.";
}

// Example: GATEWAYAPP_TYPE with component_id 3 and logpath "/data" gives
// "/data/logs_gatewayapp_3". A longer result is cut by snprintf to fit the 260-byte buffer.
std::string serverapp::log_directory(COMPONENT_TYPE type, COMPONENT_MODULE module, uint32_t group_id,
                                     uint32_t component_id, const std::string& logpath) {
    char dir[260];
    const char* path = logpath.c_str();
    switch (type) {
        case MASTERAPP_TYPE:
            std::snprintf(dir, sizeof(dir), "%s/logs_masterapp", path);
            break;
        case GATEWAYAPP_TYPE:
            std::snprintf(dir, sizeof(dir), "%s/logs_gatewayapp_%u", path, component_id);
            break;
        case ROUTERAPP_TYPE:
            std::snprintf(dir, sizeof(dir), "%s/group%u/logs_routerapp_%u", path, group_id, component_id);
            break;
        case CELLAPP_TYPE:
            // Both format strings take the same arguments, so group_id fills either the "cross" or
            // the "group" prefix.
            std::snprintf(dir, sizeof(dir),
                          IsCrossComponentModule(module) ? "%s/cross%u/logs_cellapp_%s_%u"
                                                         : "%s/group%u/logs_cellapp_%s_%u",
                          path, group_id, COMPONENT_MODULE_EX(module), component_id);
            break;
        default:
            return std::string();
    }
    return dir;
}

int serverapp::initializeBegin() { return initializeServerNetwork(); }

int serverapp::initializing() { return components::instance().init(this); }

// This default does not use diff; an override may.
void serverapp::update(int64_t /*diff*/) { channel_mgr::instance().update(); }

// world_tick::run gets the clock, the sleep and the per-tick call as arguments, and it ends once
// stop_event_ is set.
void serverapp::on_main() {
    world_tick::run(
        stop_event_, WORLD_SLEEP_CONST, [] { return world_tick::clock::now(); },
        [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
        [this](int64_t diff) { update(diff); });
}

int serverapp::post_message(const std::string& msg) { return components::instance().post_message(msg); }

int serverapp::send_message(message_packet* packet) { return components::instance().send_message(*packet); }

int serverapp::notify_cell(uint32_t server_id, COMPONENT_MODULE module, const std::string& msg) {
    return components::instance().notify_cell(server_id, module, msg);
}

// reset frees the packet here rather than at the end of the call; either way nothing keeps it.
void serverapp::send_maintask(std::unique_ptr<message_packet> packet) { packet.reset(); }

void serverapp::send_threadtask(std::unique_ptr<message_packet> packet) { packet.reset(); }

// stop_tick runs before on_stop, so no update is in flight while the channel manager and the
// registry are being stopped.
void serverapp::stop() {
    VORN_LOG(normal) << "程序开始退出";
    stop_tick();
    on_stop();
}

// After the join the pointer is cleared, so a second stop() only stores the flag again and does
// not join twice.
void serverapp::stop_tick() {
    stop_event_.store(true);
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
}

void serverapp::on_stop() {
    world_lua_handler::instance().stop();
    channel_mgr::instance().stop();
    components::instance().stop();
    back_stage_client::instance().uninit();
}

}  // namespace vorn
