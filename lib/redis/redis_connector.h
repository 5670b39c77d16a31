// One synchronous connection to a Redis server (hiredis), with the database it has selected.
//
// Every operation blocks the calling thread for one request/reply exchange, bounded by a
// 1.5 s time-out (connect and each command alike). A connector holds no lock: it is used by
// one thread at a time (the pool's borrower, or the start-up code that made it).
//
// Result conventions, the same for a missing connection, a lost or timed-out connection and
// an error reply: -1 for the operations that return a number, false for `exists`, nothing for
// `set` and `sadd`. A connection that failed or timed out during a command stays broken: every
// later command fails until `disconnect` and a new `connect`. The connector never reconnects
// by itself and writes no log line.
//
// Keys and values are sent as one Redis argument each (blanks included), cut at their first
// zero byte. A null key pointer is refused like a missing connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct redisContext;
struct redisReply;

class redis_connector {
public:
    redis_connector() = default;
    ~redis_connector();
    redis_connector(const redis_connector&) = delete;
    redis_connector& operator=(const redis_connector&) = delete;

    // Connects to ip:port within 1.5 s and selects database `zone`. 0 on success; -1 when the
    // server cannot be reached, gives no reply to the SELECT or answers it with an error (the
    // connector is then left without a connection and keeps its old zone). An existing
    // connection is closed first.
    int connect(const std::string& ip, uint16_t port, uint32_t zone);
    // Closes the connection, if any; the zone number is kept.
    void disconnect();

    // 1 when the server answers "PONG", else -1.
    int ping();
    // 1 for any reply, else -1.
    int quit();
    // 1 and the zone becomes `zone` unless the reply is missing or an error; else -1 and the
    // zone is kept.
    int select(uint32_t zone);
    // 1 with `value` holding the string (empty for a missing key); -1 for anything else.
    // `value` is emptied whenever a connection exists.
    int get(const char* key, std::string& value);
    // SET key value EX expire_time; the outcome is not reported.
    void set(const std::string& key, const std::string& value, uint32_t expire_time);
    // SADD key value; the outcome is not reported.
    void sadd(const char* key, const std::string& value);
    // 1 with `values` replaced by the members in reply order, else -1. `values` is left as
    // given when no reply arrives, and emptied by a reply that is not an array.
    int smembers(const char* key, std::vector<std::string>& values);
    // 1 member, 0 not a member, -1 otherwise.
    int sismember(const char* key, const std::string& value);
    // true when the key exists; false otherwise, failures included.
    bool exists(const char* key);
    // The new value, or -1.
    int64_t incr(const char* key);
    // 1 time-out set, 0 no such key, -1 otherwise.
    int expire(const char* key, uint32_t seconds);
    // Number of keys removed, or -1.
    int del(const char* key);

    // Read and set the zone number without contacting the server.
    void setCacheZone(uint32_t zone) { m_cache_zone = zone; }
    uint32_t getCacheZone() const { return m_cache_zone; }

    // Connectors in existence in the process (any thread).
    static int64_t live_count() { return s_live_count_.load(std::memory_order_relaxed); }

    // The connect and command time-out.
    static constexpr long kTimeoutSeconds = 1;
    static constexpr long kTimeoutMicroseconds = 500000;

private:
    struct live_guard {
        live_guard() { s_live_count_.fetch_add(1, std::memory_order_relaxed); }
        ~live_guard() { s_live_count_.fetch_sub(1, std::memory_order_relaxed); }
        live_guard(const live_guard&) = delete;
        live_guard& operator=(const live_guard&) = delete;
    };
    class reply_scope;

    // Sends one command and keeps its reply in m_pReply; false when no reply came.
    bool issue(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void free_reply();

    live_guard live_guard_;
    redisContext* m_pContex = nullptr;
    redisReply* m_pReply = nullptr;
    uint32_t m_cache_zone = 0;

    static std::atomic<int64_t> s_live_count_;
};
