// Process-wide client of the operations backend (an outside HTTP service).
//
// One instance per process, reached through instance(); it is created during static
// initialisation, before main, in every program. Until init() it only refuses: request() and request_api()
// return false, async_request() queues entries that uninit() later tries once each.
//
// request()     synchronous GET: <backstage addr>?<header text><URL-escaped parameters>
// request_api() synchronous JSON POST to <api addr up to its last '/'>/<api path>
// async_request() queues a GET for the worker thread; its answer is dropped.
//
// Threads: init() and uninit() run on the thread that starts and stops the program, while no
// other thread calls the client (before the script host runs, after it has stopped); a call
// made during uninit() is refused at once, never held up by the requests uninit() performs.
// request(), request_api() and async_request() may be called from any thread in between;
// each exchange borrows its own handler from the shared HTTP pool. The worker thread started
// by init() performs the queued requests one after another. Every exchange may block its
// thread for up to 10 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>

#include "http/http_client_handler_pool.h"

namespace vorn {

class back_stage_client {
public:
    static constexpr bool EnableRequestQueue = true;
    static constexpr size_t QueueWarningSize = 50;
    // How long uninit() goes on performing queued requests.
    static constexpr std::chrono::seconds DrainTimeLimit{30};

    explicit back_stage_client(std::chrono::milliseconds drain_time_limit = DrainTimeLimit);
    // Stops a worker that uninit() did not stop (queued requests are not performed).
    virtual ~back_stage_client();
    back_stage_client(const back_stage_client&) = delete;
    back_stage_client& operator=(const back_stage_client&) = delete;

    // The process-wide client.
    static back_stage_client& instance();

    // Stores the addresses, makes and starts a new HTTP pool with the sizes, starts the
    // worker thread. A client that is already running is first stopped as uninit() does.
    // connect_timeout and the buffer sizes are only stored by the pool. Always 0.
    int init(const std::string& backstage_addr, const std::string& api_addr, size_t connect_timeout,
             size_t pool_init, size_t pool_low, size_t pool_high, size_t pool_inc, size_t pool_max,
             size_t read_buffer_size, size_t write_buffer_size);

    // Synchronous GET; the response body is appended to res. True when the exchange completed
    // (whatever its HTTP status); false without pool, address or idle handler, or on failure.
    bool request(std::string& res, const std::string& reqHearder, const std::string& reqParams);

    // Synchronous JSON POST of reqParams; the response body is appended to res. True when the
    // exchange completed; false without pool, API address or idle handler, or on failure.
    bool request_api(std::string& res, const std::string& api_path, const std::string& reqParams);

    // Queues a GET for the worker; returns at once. After uninit() the request is logged and
    // dropped. A null pointer counts as an empty text.
    void async_request(const char* reqHearder, const char* reqParams);
    void async_request(std::string&& reqHearder, std::string&& reqParams);

    // Stops the worker, performs the requests still queued on the calling thread, in order,
    // then stops the HTTP pool. No request is begun once the drain time limit has passed
    // (a slow backend): each one left is logged with its header and parameters and dropped.
    // Harmless before init() and when repeated.
    void uninit();

private:
    using queued_request = std::pair<std::string, std::string>;  // header text, parameters

    void handle_request_queue();
    void clear_request_queue();
    // One queued request; its answer is dropped and any exception logged.
    void perform_queued(const queued_request& item);
    void stop_worker();

    const std::chrono::milliseconds drain_time_limit_;
    std::string m_backstage_addr;
    std::string m_api_addr;
    http::http_client_handler_pool_ptr http_client_handler_pool_;

    std::atomic<bool> queue_stop{false};
    std::condition_variable cv;
    std::mutex cv_mutex;                       // guards request_queue
    std::queue<queued_request> request_queue;  // unbounded; warned about from QueueWarningSize
    std::unique_ptr<std::thread> request_queue_thread;
};

}  // namespace vorn
