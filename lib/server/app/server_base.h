// The abstract interface of a process: what the process entry may ask of an application.
#pragma once

#include <cstdint>

namespace vorn {

class server_base {
public:
    virtual ~server_base() = default;

    // Start-up steps, then the main work on the calling thread.
    virtual void run() = 0;
    // Start-up steps, then the main work on a thread of its own; 0 = started, else the failing
    // step's code. The arguments are not used.
    virtual int start(int argc, char** argv) = 0;
    virtual int start() = 0;
    virtual void do_command(uint32_t cmd) = 0;
    // Orderly stop; may run more than once.
    virtual void stop() = 0;
};

}  // namespace vorn
