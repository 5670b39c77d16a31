// Application base of every program (routerapp, cellapp, masterapp).
//
// start() runs the start-up steps in a fixed order and returns the first failing code:
//   1. server_config::parse_config (before the logger exists)
//   2. initializeLogger()
//   3. server_config::validate_after_logger()
//   4. initializeBegin()   (default: initializeServerNetwork())
//   5. initializing()
//   6. initializeEnd()
// On success the tick thread runs on_main(): the default is the world tick loop, which calls
// update(diff) about every WORLD_SLEEP_CONST ms until stop (an exception out of update is
// logged and the loop goes on). stop() sets the process-wide stop
// flag, joins the tick thread and calls on_stop(); each program's on_stop stops its own services
// and then calls the base one. stop() may run any number of times; the destructor runs it again
// (then only the base stop steps run).
//
// Threads: construction, start(), stop() and destruction on the main thread; on_main() and
// update() on the tick thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/noncopyable.hpp>

#include "server/packet/message_packet.h"
#include "server/app/server_base.h"
#include "shared/define.h"

namespace vorn {

class serverapp : public server_base, private boost::noncopyable {
public:
    enum StartErrorCode { SUCCESS = 0, NETWORK_START_ERROR = 11 };

    serverapp(const std::string& config_file, bool daemon);
    ~serverapp() override;

    void run() override;
    int start(int argc, char** argv) override;
    int start() override;
    void do_command(uint32_t cmd) override;
    void stop() override;
    // Sets the stop flag and joins the tick thread, when there is one; once it returns update
    // is no longer called. stop() begins with it; the owner of a derived application calls it
    // before the derived part is destroyed (vorn_owned_app), since the tick thread calls the
    // program's update through the virtual table.
    void stop_tick();

    // One tick: the channel manager's update. `diff` is the whole milliseconds since the
    // previous pass began.
    virtual void update(int64_t diff);
    virtual int initializeBegin();
    // The component registry's init (its pool and outbound client, not in the master).
    virtual int initializing();
    virtual int initializeEnd() = 0;
    virtual int initializeServerNetwork() = 0;
    // The world tick loop.
    virtual void on_main();
    // Base stop steps, in order: Lua host, channel manager, component registry (its pool and
    // links), backstage client (which performs the requests still queued).
    virtual void on_stop();

    // Start-up steps 1 to 6; 0 or the first non-zero code.
    int initialize();
    // Chooses the log directory from the configuration and sets up the logger.
    void initializeLogger();

    // The log directory of a process (cut to 259 characters):
    //   master  <logpath>/logs_masterapp
    //   gateway <logpath>/logs_gatewayapp_<id>
    //   router  <logpath>/group<group>/logs_routerapp_<id>
    //   cell    <logpath>/group<group>/logs_cellapp_<module name>_<id> ("cross<group>" for a
    //           cross-server module)
    //   other   empty (the logger then uses the executable's directory)
    static std::string log_directory(COMPONENT_TYPE type, COMPONENT_MODULE module, uint32_t group_id,
                                     uint32_t component_id, const std::string& logpath);

    // Messages the scripts send, forwarded to the component registry (components, the
    // messaging operations); each returns the registry's send_result, send_ok (0) when the
    // message went to at least one channel. send_message reads the packet from its read
    // position (which moves past what it read) and throws the byte buffer's std::runtime_error
    // when the packet is too short; the packet stays the caller's.
    int post_message(const std::string& msg);
    int send_message(message_packet* packet);
    int notify_cell(uint32_t server_id, COMPONENT_MODULE module, const std::string& msg);

    // Task hand-offs reached from the scripts: the packet is taken and freed, nothing is queued.
    void send_maintask(std::unique_ptr<message_packet> packet);
    void send_threadtask(std::unique_ptr<message_packet> packet);

    const std::string& config_file() const { return config_file_; }
    bool daemon() const { return daemon_; }

    // Set by the first stop() of the process and never cleared.
    static bool stopping() { return stop_event_.load(); }

protected:
    std::string config_file_;
    bool daemon_;
    std::shared_ptr<std::thread> thread_;

    static std::atomic<bool> stop_event_;
};

}  // namespace vorn
