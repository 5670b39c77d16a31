/*
 * Implements every connector operation on one pattern: check that a context exists, send the
 * command through issue, read m_pReply, and let a reply_scope free that reply when the operation
 * returns, so at most one reply is held at a time and none outlives its operation. issue frees any
 * earlier reply before sending and blocks SIGPIPE on the calling thread for the exchange. connect
 * keeps a new context only after its SELECT succeeds. Each connector raises the shared live count
 * through its live_guard member for as long as it exists.
 */
#include "redis/redis_connector.h"

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include <pthread.h>

#include <hiredis/hiredis.h>

// Shared by all threads and updated with relaxed ordering, so it is a count only and orders no
// other memory access.
std::atomic<int64_t> redis_connector::s_live_count_{0};

namespace {

// 1 s plus 500000 µs, i.e. 1.5 s, used both as the connect limit and as the socket time-out of
// each later command.
constexpr timeval kTimeout{redis_connector::kTimeoutSeconds, redis_connector::kTimeoutMicroseconds};

// Keeps a write to a connection the server has already reset from raising SIGPIPE: the signal
// is blocked on this thread for the exchange and a SIGPIPE raised meanwhile is consumed.
class sigpipe_guard {
public:
    sigpipe_guard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // A SIGPIPE already pending before the guard does not belong to this exchange, so the
        // destructor leaves it alone.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    }
    ~sigpipe_guard() {
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec zero{0, 0};
                // A zero time-out makes sigtimedwait take the pending SIGPIPE without waiting;
                // this must happen while the signal is still blocked, since restoring the mask
                // first would deliver it.
                sigtimedwait(&pipe_set_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    sigpipe_guard(const sigpipe_guard&) = delete;
    sigpipe_guard& operator=(const sigpipe_guard&) = delete;

private:
    sigset_t pipe_set_;
    sigset_t old_mask_;
    bool was_pending_ = false;
};

}  // namespace

// Releases the reply of the command being evaluated when the operation returns.
class redis_connector::reply_scope {
public:
    explicit reply_scope(redis_connector& owner) : owner_(owner) {}
    // Runs free_reply, so any return taken after a successful issue still releases the reply.
    ~reply_scope() { owner_.free_reply(); }
    reply_scope(const reply_scope&) = delete;
    reply_scope& operator=(const reply_scope&) = delete;

private:
    redis_connector& owner_;
};

redis_connector::~redis_connector() {
    free_reply();
    disconnect();
}

void redis_connector::free_reply() {
    if (m_pReply != nullptr) {
        freeReplyObject(m_pReply);
        m_pReply = nullptr;
    }
}

bool redis_connector::issue(const char* format, ...) {
    // Released first so that a reply left by an earlier command is not leaked when m_pReply is
    // overwritten.
    free_reply();
    va_list ap;
    va_start(ap, format);
    void* reply = nullptr;
    {
        sigpipe_guard guard;
        reply = redisvCommand(m_pContex, format, ap);
    }
    va_end(ap);
    // Null when hiredis gave no reply (connection lost or timed out); callers then return before
    // creating a reply_scope, as there is nothing to free.
    m_pReply = static_cast<redisReply*>(reply);
    return m_pReply != nullptr;
}

int redis_connector::connect(const std::string& ip, uint16_t port, uint32_t zone) {
    disconnect();
    redisContext* ctx = redisConnectWithTimeout(ip.c_str(), port, kTimeout);
    if (ctx == nullptr) return -1;
    // A context with err set is allocated but unusable and must still be freed; redisSetTimeout
    // applies the same 1.5 s to each later read and write.
    if (ctx->err != 0 || redisSetTimeout(ctx, kTimeout) != REDIS_OK) {
        redisFree(ctx);
        return -1;
    }
    // Stored before the SELECT because issue sends through m_pContex.
    m_pContex = ctx;
    bool selected = false;
    if (issue("SELECT %u", zone)) {
        reply_scope done(*this);
        selected = m_pReply->type != REDIS_REPLY_ERROR;
    }
    // A missing reply and an error reply both end here; disconnect leaves m_pContex null, and
    // m_cache_zone is written only on success below.
    if (!selected) {
        disconnect();
        return -1;
    }
    m_cache_zone = zone;
    return 0;
}

void redis_connector::disconnect() {
    if (m_pContex != nullptr) {
        redisFree(m_pContex);
        m_pContex = nullptr;
    }
}

int redis_connector::ping() {
    if (m_pContex == nullptr) return -1;
    if (!issue("PING")) return -1;
    reply_scope done(*this);
    // A status reply carries its text in str, with len 4 for PONG; any other type or text, an
    // error reply included, gives -1.
    const bool pong = m_pReply->str != nullptr && m_pReply->len == 4 &&
                      std::memcmp(m_pReply->str, "PONG", 4) == 0;
    return pong ? 1 : -1;
}

int redis_connector::quit() {
    if (m_pContex == nullptr) return -1;
    if (!issue("QUIT")) return -1;
    // The reply's type is not examined, and the context stays open until disconnect.
    reply_scope done(*this);
    return 1;
}

int redis_connector::select(uint32_t zone) {
    if (m_pContex == nullptr) return -1;
    if (!issue("SELECT %u", zone)) return -1;
    reply_scope done(*this);
    if (m_pReply->type == REDIS_REPLY_ERROR) return -1;
    m_cache_zone = zone;
    return 1;
}

int redis_connector::get(const char* key, std::string& value) {
    if (m_pContex == nullptr || key == nullptr) return -1;
    // Cleared before sending so that a lost connection or an unexpected reply type also leaves
    // value empty.
    value.clear();
    if (!issue("GET %s", key)) return -1;
    reply_scope done(*this);
    // A missing key yields 1 with value empty, the same result as a key holding an empty string.
    if (m_pReply->type == REDIS_REPLY_NIL) return 1;
    if (m_pReply->type != REDIS_REPLY_STRING) return -1;
    // strnlen stops at the first zero byte within len: a stored 4-byte value a, b, zero byte, c
    // comes back as the 2 bytes "ab".
    if (m_pReply->len > 0) value.assign(m_pReply->str, strnlen(m_pReply->str, m_pReply->len));
    return 1;
}

void redis_connector::set(const std::string& key, const std::string& value, uint32_t expire_time) {
    if (m_pContex == nullptr) return;
    // Each %s sends its string as one argument up to its first zero byte; the reply is freed
    // unread.
    if (!issue("SET %s %s EX %u", key.c_str(), value.c_str(), expire_time)) return;
    reply_scope done(*this);
}

void redis_connector::sadd(const char* key, const std::string& value) {
    if (m_pContex == nullptr || key == nullptr) return;
    if (!issue("SADD %s %s", key, value.c_str())) return;
    reply_scope done(*this);
}

int redis_connector::smembers(const char* key, std::vector<std::string>& values) {
    if (m_pContex == nullptr || key == nullptr) return -1;
    if (!issue("SMEMBERS %s", key)) return -1;
    reply_scope done(*this);
    // Cleared only after a reply arrived, so values is left as given when issue fails.
    values.clear();
    if (m_pReply->type != REDIS_REPLY_ARRAY) return -1;
    values.reserve(m_pReply->elements);
    for (size_t i = 0; i < m_pReply->elements; ++i) {
        const redisReply* member = m_pReply->element[i];
        if (member != nullptr && member->str != nullptr) {
            // len is used here, so bytes after a zero byte are kept; an element without a string
            // becomes an empty string so positions stay aligned with the reply.
            values.emplace_back(member->str, member->len);
        } else {
            values.emplace_back();
        }
    }
    return 1;
}

int redis_connector::sismember(const char* key, const std::string& value) {
    if (m_pContex == nullptr || key == nullptr) return -1;
    if (!issue("SISMEMBER %s %s", key, value.c_str())) return -1;
    reply_scope done(*this);
    if (m_pReply->type != REDIS_REPLY_INTEGER) return -1;
    // Redis answers 1 or 0; the 64-bit integer is narrowed to int.
    return static_cast<int>(m_pReply->integer);
}

bool redis_connector::exists(const char* key) {
    if (m_pContex == nullptr || key == nullptr) return false;
    if (!issue("EXISTS %s", key)) return false;
    reply_scope done(*this);
    // An error reply or any non-integer reply counts as false, the same as a missing key.
    return m_pReply->type == REDIS_REPLY_INTEGER && m_pReply->integer > 0;
}

int64_t redis_connector::incr(const char* key) {
    if (m_pContex == nullptr || key == nullptr) return -1;
    if (!issue("INCR %s", key)) return -1;
    reply_scope done(*this);
    if (m_pReply->type != REDIS_REPLY_INTEGER) return -1;
    // An error reply, as Redis gives for a key that does not hold an integer, yields -1.
    return static_cast<int64_t>(m_pReply->integer);
}

int redis_connector::expire(const char* key, uint32_t seconds) {
    if (m_pContex == nullptr || key == nullptr) return -1;
    if (!issue("EXPIRE %s %u", key, seconds)) return -1;
    reply_scope done(*this);
    if (m_pReply->type != REDIS_REPLY_INTEGER) return -1;
    return static_cast<int>(m_pReply->integer);
}

int redis_connector::del(const char* key) {
    if (m_pContex == nullptr || key == nullptr) return -1;
    if (!issue("DEL %s", key)) return -1;
    reply_scope done(*this);
    if (m_pReply->type != REDIS_REPLY_INTEGER) return -1;
    // For a single key Redis answers 0 or 1.
    return static_cast<int>(m_pReply->integer);
}
