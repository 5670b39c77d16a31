/*
 * Sends requests to the backend over a shared HTTP handler pool, either synchronously on the
 * caller's thread or through a queue served by one worker thread. init builds the pool and starts
 * handle_request_queue on that worker; async_request pushes header and parameter pairs under
 * cv_mutex and signals cv, and the worker takes them one at a time and performs them through
 * perform_queued and request without holding the lock. uninit stops the worker with stop_worker,
 * performs what is left on the caller's thread within drain_time_limit_, and then stops the pool.
 * The destructor only stops the worker and the pool.
 */
#include "server/backstage/back_stage_client.h"

#include <exception>

#include <boost/container/detail/singleton.hpp>

#include "helper/boost_logger.h"

namespace vorn {

back_stage_client::back_stage_client(std::chrono::milliseconds drain_time_limit)
    : drain_time_limit_(drain_time_limit) {}

back_stage_client& back_stage_client::instance() {
    return boost::container::dtl::singleton_default<back_stage_client>::instance();
}

back_stage_client::~back_stage_client() {
    stop_worker();
    if (http_client_handler_pool_) http_client_handler_pool_->uninit();
}

int back_stage_client::init(const std::string& backstage_addr, const std::string& api_addr, size_t connect_timeout,
                            size_t pool_init, size_t pool_low, size_t pool_high, size_t pool_inc, size_t pool_max,
                            size_t read_buffer_size, size_t write_buffer_size) {
    // A running worker means an earlier init; uninit stops it, drains its queue and stops the old
    // pool before the pool is replaced.
    if (request_queue_thread) uninit();

    m_backstage_addr = backstage_addr;
    m_api_addr = api_addr;
    http_client_handler_pool_ = std::make_shared<http::http_client_handler_pool>();
    http_client_handler_pool_->init(connect_timeout, pool_init, pool_low, pool_high, pool_inc, pool_max,
                                    read_buffer_size, write_buffer_size);

    // The flag is cleared before the thread starts, so the worker's loop runs and async_request
    // accepts entries again.
    queue_stop = false;
    request_queue_thread = std::make_unique<std::thread>([this] { handle_request_queue(); });
    return 0;
}

bool back_stage_client::request(std::string& res, const std::string& reqHearder, const std::string& reqParams) {
    if (!http_client_handler_pool_ || m_backstage_addr.empty()) return false;
    const http::http_client_handler_ptr handler = http_client_handler_pool_->grab();
    if (!handler) return false;

    // The header text follows the '?' directly; the parameters go to the handler separately.
    const std::string prefix = m_backstage_addr + "?" + reqHearder;
    const bool ok = handler->operation(res, prefix, reqParams, true);
    if (ok) {
        VORN_LOG(debug) << "Backstage request success;" << prefix << "; res;" << res << ";";
    } else {
        VORN_LOG(warning) << "Backstage request fail;" << prefix << ";";
    }
    return ok;
}

bool back_stage_client::request_api(std::string& res, const std::string& api_path, const std::string& reqParams) {
    // The base is the API address up to, but not including, its last '/': with an address "a/b/c"
    // and api_path "p" the URL is "a/b/p"; an address without '/' gives "/p".
    const auto slash = m_api_addr.rfind('/');
    const std::string base = slash == std::string::npos ? std::string() : m_api_addr.substr(0, slash);
    const std::string url = base + "/" + api_path;
    // The URL is logged before the pool and address checks, so it is logged even when the request
    // is refused.
    VORN_LOG(warning) << "Backstage request_api full url:" << url << ";";

    if (!http_client_handler_pool_ || m_api_addr.empty()) return false;
    const http::http_client_handler_ptr handler = http_client_handler_pool_->grab();
    if (!handler) return false;

    const int code = handler->post(url, reqParams, res);
    if (code != 0) {
        VORN_LOG(warning) << "Backstage request_api fail; url:" << url << "; code:" << code;
        return false;
    }
    VORN_LOG(normal) << "Backstage request_api success; res:" << res;
    return true;
}

void back_stage_client::async_request(const char* reqHearder, const char* reqParams) {
    async_request(std::string(reqHearder != nullptr ? reqHearder : ""),
                  std::string(reqParams != nullptr ? reqParams : ""));
}

void back_stage_client::async_request(std::string&& reqHearder, std::string&& reqParams) {
    {
        // Checked under the lock so that nothing is queued after uninit() emptied the queue.
        std::lock_guard<std::mutex> lock(cv_mutex);
        // When the queue is stopped, emplace is never reached, so the two strings are still intact
        // for the warning below.
        if (!queue_stop) {
            request_queue.emplace(std::move(reqHearder), std::move(reqParams));
            cv.notify_one();
            return;
        }
    }
    VORN_LOG(warning) << "后台任务队列已停止但还是收到async_request请求. reqHearder:" << reqHearder
                      << " reqParams:" << reqParams;
}

void back_stage_client::uninit() {
    stop_worker();
    clear_request_queue();
    if (http_client_handler_pool_) http_client_handler_pool_->uninit();
}

void back_stage_client::stop_worker() {
    {
        // Set under the lock so that a worker about to wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(cv_mutex);
        queue_stop = true;
    }
    cv.notify_all();
    if (request_queue_thread) {
        request_queue_thread->join();
        // The thread pointer is reset, so a later stop_worker or init sees no worker to join.
        request_queue_thread.reset();
    }
}

void back_stage_client::handle_request_queue() {
    std::unique_lock<std::mutex> lock(cv_mutex);
    while (!queue_stop) {
        // The predicate covers spurious wake-ups and a stop flag that was set before the worker
        // began to wait.
        cv.wait(lock, [this] { return !request_queue.empty() || queue_stop; });
        // The inner loop checks queue_stop as well, so stop_worker waits for the current exchange
        // at most; the entries left behind are handled by clear_request_queue.
        while (!request_queue.empty() && !queue_stop) {
            if (request_queue.size() >= QueueWarningSize) {
                VORN_LOG(warning) << "后台请求队列长度警告,当前队列长度:" << request_queue.size();
            }
            const queued_request item = std::move(request_queue.front());
            request_queue.pop();
            // The lock is released for the exchange, which can take up to 10 seconds, so that
            // producers can go on queueing in the meantime.
            lock.unlock();
            perform_queued(item);
            lock.lock();
        }
    }
}

void back_stage_client::clear_request_queue() {
    std::queue<queued_request> left;
    {
        std::lock_guard<std::mutex> lock(cv_mutex);
        // The whole queue is taken in one swap; stop_worker has already set queue_stop, so
        // async_request queues nothing more after this point.
        left.swap(request_queue);
    }
    const auto deadline = std::chrono::steady_clock::now() + drain_time_limit_;
    // The deadline is checked only before each request starts, so a request begun just before it
    // may run past it.
    for (; !left.empty() && std::chrono::steady_clock::now() < deadline; left.pop()) perform_queued(left.front());
    for (; !left.empty(); left.pop()) {
        VORN_LOG(warning) << "Backstage request dropped at stop, drain time limit reached. reqHearder:"
                          << left.front().first << " reqParams:" << left.front().second;
    }
}

void back_stage_client::perform_queued(const queued_request& item) {
    // An exception is caught here because one that escaped the worker's thread function would end
    // the process through std::terminate.
    try {
        std::string res;
        request(res, item.first, item.second);
    } catch (const std::exception& e) {
        VORN_LOG(warning) << "back_stage_client request exception: " << e.what();
    } catch (...) {
        VORN_LOG(warning) << "back_stage_client request unknown exception.";
    }
}

}  // namespace vorn
