// One libcurl easy handle performing one HTTP exchange at a time.
//
// Every exchange starts and ends with the handle reset to libcurl's defaults, uses the fixed
// connect and total time-outs (CURL_CONNECT_ITMEOUT_TIME, CURL_READ_ITMEOUT_TIME), opens and
// closes its own connection, verifies the peer certificate and host name of HTTPS URLs, and
// appends at most HTTP_RESPONSE_BODY_MAX bytes of the response body to the caller's string
// (the rest is read and discarded). HTTP status codes are not examined: any completed
// exchange succeeds.
//
// Threads: a handler is used by one thread at a time (the borrower, see
// http_client_handler_pool); libcurl runs without signals, so any thread may use it.
#pragma once

#include <cstddef>
#include <string>

#include <curl/curl.h>

namespace vorn {
namespace network {
class log_rate_limit;
}

namespace http {

// The most bytes a response string may reach.
constexpr size_t HTTP_RESPONSE_BODY_MAX = 8388608;

// Process-wide limiter of the "[HttpBody]" cap line (60 s window, 60 normal, 600 notable).
network::log_rate_limit& http_body_cap_limit();

class http_client_handler {
public:
    // Both sizes are accepted and ignored; the handler has no easy handle until init().
    http_client_handler(size_t read_buffer_size, size_t write_buffer_size);
    virtual ~http_client_handler();
    http_client_handler(const http_client_handler&) = delete;
    http_client_handler& operator=(const http_client_handler&) = delete;

    // Creates the easy handle (none when libcurl cannot make one).
    void init();

    // GET of strUrl; the body is appended to strResponse. Returns the libcurl result code
    // (0 = success), 2 (CURLE_FAILED_INIT) without an easy handle.
    int get(const std::string& strUrl, std::string& strResponse);

    // POST of strPost (up to its first zero byte) to strUrl with the header
    // "Content-Type: application/json"; result as get().
    int post(const std::string& strUrl, const std::string& strPost, std::string& strResponse);

    // GET of reqHeader followed by reqParams, URL-escaped as a whole when `encode` is true.
    // True when get() returned 0; false without an easy handle or when escaping fails.
    bool operation(std::string& _return, const std::string& reqHeader, const std::string& reqParams,
                   bool encode);

private:
    // Options every exchange shares, set after the handle was reset; returns the result.
    int perform(const std::string& strUrl, std::string& strResponse);

    CURL* m_curl = nullptr;
};

}  // namespace http
}  // namespace vorn
