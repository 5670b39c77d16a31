/*
 * Runs HTTP exchanges on one libcurl easy handle made by init. get and post reset the handle and
 * add their own options; perform then sets the shared ones, runs the transfer and resets the
 * handle again. OnWriteData moves response bytes into the caller's string through an
 * http_write_ctx on perform's stack, and asks the limiter at most once per exchange to report the
 * size cap.
 */
#include "http/http_client_handler.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <mutex>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "shared/define.h"

namespace vorn {
namespace http {

namespace {

// One per exchange: where the body goes and what the cap line needs.
struct http_write_ctx {
    std::string* body;
    const char* url;
    size_t received;  // bytes offered during this exchange, discarded ones included
    bool warned;      // the cap line was considered for this exchange
};

size_t OnWriteData(void* buffer, size_t size, size_t nmemb, void* lpVoid) {
    auto* ctx = static_cast<http_write_ctx*>(lpVoid);
    if (ctx == nullptr || buffer == nullptr || ctx->body == nullptr)
        return std::numeric_limits<size_t>::max();  // libcurl aborts the transfer

    const size_t n = size * nmemb;
    ctx->received += n;
    std::string& body = *ctx->body;
    // Only what fits is kept, and text already in the caller's string counts toward the cap: with
    // 8388000 bytes held and a 1000-byte chunk, 608 are appended, the string reaches the cap and
    // the check below runs.
    if (body.size() < HTTP_RESPONSE_BODY_MAX)
        body.append(static_cast<const char*>(buffer), std::min(n, HTTP_RESPONSE_BODY_MAX - body.size()));

    if (body.size() >= HTTP_RESPONSE_BODY_MAX && !ctx->warned) {
        // Set before asking the limiter, so an exchange asks it at most once.
        ctx->warned = true;
        if (http_body_cap_limit().allow(true)) {
            VORN_LOG(warning) << "[HttpBody] response body capped -- url:" << ctx->url
                              << " received:" << ctx->received << " cap:" << HTTP_RESPONSE_BODY_MAX;
        }
    }
    // The whole chunk counts as taken even when part was dropped; a smaller return would make
    // libcurl fail the transfer.
    return n;
}

}  // namespace

network::log_rate_limit& http_body_cap_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

http_client_handler::http_client_handler(size_t /*read_buffer_size*/, size_t /*write_buffer_size*/) {}

http_client_handler::~http_client_handler() {
    if (m_curl != nullptr) curl_easy_cleanup(m_curl);
}

void http_client_handler::init() {
    static std::once_flag global_init;
    // call_once runs curl_global_init for the first init in the process only, even when threads
    // race here; a repeated init keeps the existing handle.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (m_curl == nullptr) m_curl = curl_easy_init();
}

int http_client_handler::perform(const std::string& strUrl, std::string& strResponse) {
    http_write_ctx ctx{&strResponse, strUrl.c_str(), 0, false};
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(m_curl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &OnWriteData);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, CURL_CONNECT_ITMEOUT_TIME);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, CURL_READ_ITMEOUT_TIME);
    curl_easy_setopt(m_curl, CURLOPT_FORBID_REUSE, 1L);
    const CURLcode res = curl_easy_perform(m_curl);
    // Reset drops every option, so the handle keeps no pointer to ctx, to strUrl, or to post's
    // headers and body once perform returns.
    curl_easy_reset(m_curl);
    return static_cast<int>(res);
}

int http_client_handler::get(const std::string& strUrl, std::string& strResponse) {
    if (m_curl == nullptr) return CURLE_FAILED_INIT;
    // The reset happens here rather than at the top of perform, so options that post sets between
    // its reset and perform survive.
    curl_easy_reset(m_curl);
    return perform(strUrl, strResponse);
}

int http_client_handler::post(const std::string& strUrl, const std::string& strPost, std::string& strResponse) {
    if (m_curl == nullptr) return CURLE_FAILED_INIT;
    curl_easy_reset(m_curl);
    // When curl_slist_append fails, headers is null and the POST goes out without the header;
    // freeing null does nothing.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, strPost.c_str());
    const int res = perform(strUrl, strResponse);
    curl_slist_free_all(headers);
    return res;
}

bool http_client_handler::operation(std::string& _return, const std::string& reqHeader,
                                    const std::string& reqParams, bool encode) {
    if (m_curl == nullptr) return false;
    std::string url = reqHeader;
    if (!encode) {
        url += reqParams;
    } else if (!reqParams.empty()) {
        if (reqParams.size() > static_cast<size_t>(INT_MAX)) return false;
        // The whole text is escaped, separators included: "a=1&b=2" becomes "a%3D1%26b%3D2".
        char* escaped = curl_easy_escape(m_curl, reqParams.data(), static_cast<int>(reqParams.size()));
        if (escaped == nullptr) return false;
        url += escaped;
        curl_free(escaped);
    }
    // _return is appended to, not cleared; the HTTP status plays no part.
    return get(url, _return) == CURLE_OK;
}

}  // namespace http
}  // namespace vorn
