/*
 * Serves HTTP requests for tests on a loopback port. The constructor binds, then starts an
 * acceptor thread that polls the listening socket and an eventfd together, and it starts one
 * worker thread for each accepted connection. Each worker reads one request head and its body,
 * appends the request to the shared list under the mutex and wakes waiters. It then answers with a
 * copy of the response set at that moment and closes the socket. The destructor sets stopping_ and
 * signals the eventfd, so blocked polls and delayed answers return, then joins the acceptor before
 * the workers, since only the acceptor adds workers.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorn_test {

namespace {

// Bound on the buffered request head; it is checked before each read, so up to one 4096-byte chunk
// beyond it may be held before the request is refused.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Any status without its own entry gets the generic phrase, e.g. 302 goes out as "HTTP/1.1 302
// Status".
const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Strips spaces and tabs at both ends; " a b\t" becomes "a b", and an all-blank value becomes
// empty.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string http_test_request::header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return {};
}

// Tells a header sent with an empty value apart from an absent one, which header() alone cannot.
bool http_test_request::has_header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

http_test_server::http_test_server() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || stop_fd_ < 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
        throw std::runtime_error("http_test_server: socket set-up failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then writes the chosen one back into
    // addr for port_.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        ::close(stop_fd_);
        throw std::runtime_error("http_test_server: bind/listen failed");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once port_ is set and both descriptors are valid, so the thread never sees a
    // half-built server.
    acceptor_ = std::thread([this] { accept_loop(); });
}

http_test_server::~http_test_server() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Nothing reads the eventfd counter back, so after this write stop_fd_ stays readable for
    // every later poll in wait_readable.
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    acceptor_.join();
    // The acceptor has ended: no worker is added any more.
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string http_test_server::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void http_test_server::set_response(http_test_response response) {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = std::move(response);
}

std::vector<http_test_request> http_test_server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool http_test_server::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// True when fd has data, a hangup or an error; false once stop_fd_ is readable or poll fails. Stop
// wins even if fd is ready at the same moment, and EINTR retries.
bool http_test_server::wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return false;
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

void http_test_server::accept_loop() {
    // Ends only on stop; a failed accept is skipped and the loop waits again.
    while (wait_readable(listen_fd_)) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

// Sends until done, retrying on EINTR; any other failure gives up silently and leaves the rest
// unsent. MSG_NOSIGNAL keeps a closed client from raising SIGPIPE.
void http_test_server::send_all(int fd, const std::string& data) const {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

bool http_test_server::read_request(int fd, http_test_request& out) const {
    std::string data;
    char chunk[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeaderBytes || !wait_readable(fd)) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        data.append(chunk, static_cast<size_t>(n));
    }

    const std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    // Searching from npos again yields npos, so one check covers a missing first space. "GET
    // /a?b=1 HTTP/1.1" gives method "GET" and target "/a?b=1".
    const auto sp2 = request_line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    out.method = request_line.substr(0, sp1);
    out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);

    // Walks each line after the request line. head excludes the blank-line terminator, so the last
    // line finds no CRLF and takes the rest. Lines without a colon are skipped.
    while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                                  : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }

    const std::string length_text = out.header("Content-Length");
    // A missing Content-Length means an empty body; text strtoull cannot parse also gives 0.
    const size_t length = length_text.empty() ? 0 : std::strtoull(length_text.c_str(), nullptr, 10);
    // Sent before reading the body, so a client that waits for it before sending its body does not
    // stall.
    if (strcasecmp(out.header("Expect").c_str(), "100-continue") == 0)
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // Body bytes that arrived with the head are already in data.
    out.body = data.substr(head_end + 4);
    while (out.body.size() < length) {
        if (!wait_readable(fd)) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        out.body.append(chunk, static_cast<size_t>(n));
    }
    // Drops bytes past Content-Length, e.g. length 3 with "abcde" read keeps "abc".
    out.body.resize(length);
    return true;
}

void http_test_server::serve(int fd) {
    http_test_request request;
    if (!read_request(fd, request)) return;

    http_test_response response;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock, so a set_response call after this point does not change this
        // answer.
        response = response_;
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();

    if (response.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate lets the destructor's notify end the delay early; the worker then returns
        // without answering.
        if (changed_.wait_for(lock, response.delay, [this] { return stopping_.load(); })) return;
    }
    if (response.close_early) return;

    // One request per connection, hence Connection: close.
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) +
                      "\r\nContent-Type: " + response.content_type + "\r\nConnection: close\r\n\r\n";
    send_all(fd, out);
    send_all(fd, response.body);
}

}  // namespace vorn_test
