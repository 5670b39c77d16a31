// A small HTTP/1.1 server for tests, listening on a free loopback port.
//
// It records every request it receives (method, target with its query, headers, body) and
// answers each one with the response set at the moment the request was read, then closes
// the connection. Every connection is served on its own thread; the destructor wakes any
// delayed answer and joins them all. All members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_test {

struct http_test_request {
    std::string method;
    std::string target;  // path with query, as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // Value of the first header of that name (compared without case); empty when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct http_test_response {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool close_early = false;            // close after reading the request, answer nothing
    std::string content_type = "text/plain";
};

class http_test_server {
public:
    // Binds 127.0.0.1 on a port chosen by the system and starts serving. Throws
    // std::runtime_error when the socket cannot be set up.
    http_test_server();
    ~http_test_server();
    http_test_server(const http_test_server&) = delete;
    http_test_server& operator=(const http_test_server&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "/") const;

    // Answer of every request read from now on (default: 200 with an empty body).
    void set_response(http_test_response response);

    std::vector<http_test_request> requests() const;
    // Waits until at least `count` requests were read; false on time-out.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve(int fd);
    bool wait_readable(int fd) const;
    bool read_request(int fd, http_test_request& out) const;
    void send_all(int fd, const std::string& data) const;

    int listen_fd_ = -1;
    int stop_fd_ = -1;  // eventfd, readable once stopping
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    http_test_response response_;
    std::vector<http_test_request> requests_;
    std::list<std::thread> workers_;

    std::thread acceptor_;
};

}  // namespace vorn_test
