/*
 * Implements player_client. The nested stream owns the socket and, for TLS, the OpenSSL context
 * and session. The constructor connects through it and then runs the WebSocket upgrade when asked,
 * which must finish before payloads are read: bytes that follow the reply's header stay in raw_.
 * Received bytes go into raw_ on WebSocket connections and are unwrapped into frames_, or go
 * straight into frames_ otherwise. read_payload cuts payloads from frames_ with the real frame
 * codec. The static helpers build client messages and wire bytes, and parse the router's login and
 * error replies.
 */
#include "support/player_client.h"

#include <zlib.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "message/base_msg_filter.h"
#include "network/io_buffer.h"
#include "shared/byte_buffer.h"
#include "shared/define.h"
#include "support/loopback_peer.h"

namespace vorn_test {

namespace {

using steady = std::chrono::steady_clock;

// The same Sec-WebSocket-Key is sent on every connection; upgrade checks only the reply's status
// line, so the accept header is never compared with it.
constexpr const char* kUpgradeRequest =
    "GET /game HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// Clamps to 0 because a negative timeout makes poll wait forever; with 0, a passed deadline makes
// poll return at once.
int remaining_ms(steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Takes the earliest queued OpenSSL error and clears the rest, so a later message does not report
// a stale one; with an empty queue the default text is returned.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "no OpenSSL error";
    if (code != 0) ERR_error_string_n(code, text, sizeof(text));
    return text;
}

}  // namespace

// The length takes one of three encodings. For example, 100 bytes gives a second byte of 0xE4
// (mask bit plus 100). 300 bytes gives 0xFE followed by 0x01 0x2C. 70000 bytes gives 0xFF followed
// by eight big-endian bytes. The mask bit is always set, as for any frame a client sends.
std::string player_client::websocket_frame(std::uint8_t first_byte, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(first_byte));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    // A fixed masking key; each payload byte i is XORed with mask[i % 4].
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

// The connected socket, with the TLS session over it when asked for.
class player_client::stream {
public:
    // connect_loopback throws when the connect fails; the TLS handshake runs here too, so a
    // constructed stream is ready to send.
    stream(std::uint16_t port, const options& opts) : fd_(vorn::test::connect_loopback(port, opts.receive_buffer, opts.from)) {
        if (opts.over == transport::tls) start_tls(opts.tls_max_version);
    }
    ~stream() { shut(); }

    std::uint16_t local_port() const { return vorn::test::local_port(fd_); }

    // Loops until every byte is handed over; a send or SSL_write that returns 0 or less throws
    // instead of retrying.
    void send_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const std::size_t left = bytes.size() - done;
            if (ssl_ != nullptr) {
                const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(left));
                if (n <= 0) throw std::runtime_error("SSL_write: " + openssl_error());
                done += static_cast<std::size_t>(n);
            } else {
                const ssize_t n = ::send(fd_, bytes.data() + done, left, MSG_NOSIGNAL);
                if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
                done += static_cast<std::size_t>(n);
            }
        }
    }

    // >0 bytes appended, 0 the peer closed, -1 nothing before the deadline.
    int receive(std::string& into, steady::time_point deadline) {
        char chunk[65536];
        // Decrypted bytes already held inside the SSL object would not make the socket readable,
        // so they are taken before polling; otherwise poll could report a time-out with data
        // waiting.
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return tls_read(into, chunk, sizeof(chunk));
        pollfd p{fd_, POLLIN, 0};
        // Both a poll time-out (0) and a poll error (-1) are reported as -1, meaning nothing
        // before the deadline.
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return -1;
        if (ssl_ != nullptr) return tls_read(into, chunk, sizeof(chunk));
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        // A recv error is reported like an orderly end of stream: 0, which receive_some turns into
        // closed.
        if (n <= 0) return 0;
        into.append(chunk, static_cast<std::size_t>(n));
        return static_cast<int>(n);
    }

    // Can run more than once, because each handle is reset after release; the destructor calls it
    // after any close().
    void shut() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
        ssl_ = nullptr;
        ctx_ = nullptr;
        fd_ = -1;
    }

private:
    void start_tls(int max_version) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr) throw std::runtime_error("SSL_CTX_new: " + openssl_error());
        // The server's certificate is not checked, so the test router can use any certificate.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        if (max_version != 0) {
            // Only that version, with every cipher this OpenSSL still has for it.
            SSL_CTX_set_min_proto_version(ctx_, max_version);
            SSL_CTX_set_max_proto_version(ctx_, max_version);
            // Security level 0 lets the client offer an old version and its ciphers, so a refusal
            // comes from the router.
            SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        // Bounds each blocking read of the handshake to 10 s, so a silent server makes SSL_connect
        // fail rather than hang.
        set_receive_timeout(10000);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake: " + openssl_error());
    }

    // poll only says some bytes arrived, and SSL_read may block waiting for the rest of a record.
    // The 200 ms receive timeout makes that recv fail with EAGAIN, which maps to -1 (a time-out).
    // Any other failure maps to 0 (closed).
    int tls_read(std::string& into, char* chunk, std::size_t size) {
        // A read that finds no record within the poll's promise ends as a time-out, not a hang.
        set_receive_timeout(200);
        const int n = SSL_read(ssl_, chunk, static_cast<int>(size));
        if (n > 0) {
            into.append(chunk, static_cast<std::size_t>(n));
            return n;
        }
        const int error = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return -1;
        return 0;
    }

    void set_receive_timeout(int ms) {
        // Splits milliseconds into seconds and microseconds: 200 gives {0, 200000}, 10000 gives
        // {10, 0}.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

player_client::player_client(std::uint16_t port) : player_client(port, options()) {}

player_client::player_client(std::uint16_t port, const options& opts)
    : options_(opts), stream_(std::make_unique<stream>(port, opts)) {
    // Read right after connecting, before any upgrade, so it is set even when the upgrade throws
    // later.
    local_port_ = stream_->local_port();
    if (opts.websocket) upgrade();
}

player_client::~player_client() = default;

// Waits at most 5 s for the reply header, whatever the read limits elsewhere. receive_some fills
// raw_ here because the websocket option is set. Anything after the blank line is left in raw_ as
// the start of the WebSocket stream.
void player_client::upgrade() {
    stream_->send_all(kUpgradeRequest);
    const auto deadline = steady::now() + std::chrono::seconds(5);
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
        if (!receive_some(deadline)) throw std::runtime_error("no reply to the WebSocket upgrade");
    }
    upgrade_reply_ = raw_.substr(0, end + 4);
    raw_.erase(0, end + 4);
    // Only a reply starting with "HTTP/1.1 101" is accepted; the whole header is kept for
    // upgrade_reply either way.
    if (upgrade_reply_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + upgrade_reply_);
}

std::string player_client::wire_bytes(const std::string& payload, bool websocket) {
    vorn::network::io_buffer in(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
    vorn::network::io_buffer out;
    if (vorn::base_msg_filter::vornsocket_write(in, out) != vorn::MSG_COMPLETE)
        throw std::runtime_error("payload not framed");
    const std::string framed(reinterpret_cast<const char*>(out.data()), out.length());
    // 0x82 is FIN plus the binary opcode: each codec frame travels as one complete WebSocket
    // message.
    return websocket ? websocket_frame(0x82, framed) : framed;
}

std::string player_client::compressed_wire_bytes(const std::string& payload, std::uint32_t declared,
                                                 bool websocket) {
    // compressBound gives the largest possible zlib output, so compress2 cannot run out of room;
    // packed_size is then cut to the real length.
    std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(payload.size())));
    uLongf packed_size = static_cast<uLongf>(packed.size());
    if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(payload.data()),
                  static_cast<uLong>(payload.size()), vorn::base_msg_filter::kCompressLevel) != Z_OK)
        throw std::runtime_error("payload not compressed");
    // Room for a 4-byte length, the flag and the 4-byte declared size ahead of the data. The
    // length written, packed_size + 5, counts everything after the length field. `declared` is
    // never compared with the payload's real size.
    vorn::byte_buffer frame(packed_size + 9);
    frame << static_cast<std::uint32_t>(packed_size + 5) << vorn::base_msg_filter::kFlagCompressed << declared;
    frame.append(packed.data(), packed_size);
    const std::string framed(reinterpret_cast<const char*>(frame.data()), frame.length());
    return websocket ? websocket_frame(0x82, framed) : framed;
}

const char* player_client::upgrade_request() { return kUpgradeRequest; }

void player_client::send_payload(const std::string& payload) { send_raw(wire_bytes(payload, options_.websocket)); }

void player_client::send_raw(const std::string& bytes) { stream_->send_all(bytes); }

// Unwraps first so WebSocket frames that arrived in an earlier call are cut before waiting for
// more bytes.
std::string player_client::read_payload(std::chrono::milliseconds limit) {
    timed_out = false;
    const auto deadline = steady::now() + limit;
    for (;;) {
        if (options_.websocket) unwrap_websocket();
        vorn::network::io_buffer received(frames_.size(), reinterpret_cast<const std::uint8_t*>(frames_.data()));
        vorn::network::io_buffer payload;
        const auto status = vorn::base_msg_filter::vornsocket_read(received, payload);
        if (status == vorn::MSG_COMPLETE) {
            // The codec consumes from its copy of frames_, so the difference is the bytes it took.
            // For example, 30 buffered bytes with 18 left means a 12-byte frame was cut and is
            // erased here.
            frames_.erase(0, frames_.size() - received.length());
            return std::string(reinterpret_cast<const char*>(payload.data()), payload.length());
        }
        if (status != vorn::MSG_UNCOMPLETE) throw std::runtime_error("bad frame received");
        // The flag set by receive_some tells the caller why the payload is empty; partial bytes
        // stay buffered for the next call.
        if (!receive_some(deadline)) return std::string();
    }
}

// Bytes arriving while waiting stay in raw_ or frames_, so read_payload can still return them
// later.
bool player_client::wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    while (!closed) {
        if (!receive_some(deadline)) return closed;
    }
    return true;
}

void player_client::close() { stream_->shut(); }

// A closed connection is final: once closed is set, no further reads are tried.
bool player_client::receive_some(steady::time_point deadline) {
    if (closed) return false;
    // On WebSocket the bytes must be unwrapped first, so they go into raw_; otherwise they feed
    // the codec directly.
    const int n = stream_->receive(options_.websocket ? raw_ : frames_, deadline);
    if (n > 0) return true;
    if (n == 0) {
        closed = true;
    } else {
        timed_out = true;
    }
    return false;
}

// Only the length is decoded; the opcode and FIN bit are not examined, so every complete frame's
// payload joins frames_. For example, 0x82 0x05 and five bytes needs 7 bytes in raw_ before it
// moves.
void player_client::unwrap_websocket() {
    for (;;) {
        if (raw_.size() < 2) return;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(raw_[i]); };
        std::uint64_t length = byte(1) & 0x7F;
        std::size_t at = 2;
        if (length == 126) {
            if (raw_.size() < 4) return;
            length = static_cast<std::uint64_t>(byte(2)) << 8 | byte(3);
            at = 4;
        } else if (length == 127) {
            if (raw_.size() < 10) return;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
            at = 10;
        }
        // A frame still incomplete is left whole in raw_ until more bytes arrive.
        if (raw_.size() < at + length) return;
        frames_.append(raw_, at, length);
        raw_.erase(0, at + length);
    }
}

// The heartbeat payload is a single zero byte.
std::string player_client::heartbeat() { return std::string(1, '\0'); }

// Fields in order: message type, source type, role id, destination type, destination id "0", then
// the command. The capacity given is only a starting size.
std::string player_client::login(const std::string& role_id, std::uint16_t command) {
    vorn::byte_buffer out(64 + role_id.size());
    out << static_cast<std::uint8_t>(vorn::NETWORK_MESSAGE_TYPE_LOGIN) << static_cast<std::uint8_t>(vorn::CLIENT_TYPE)
        << role_id << static_cast<std::uint8_t>(vorn::ROUTERAPP_TYPE) << std::string("0") << command;
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// Same layout as login, with an empty destination id and the content in place of the command.
std::string player_client::game(const std::string& role_id, const std::string& content) {
    vorn::byte_buffer out(64 + role_id.size() + content.size());
    out << static_cast<std::uint8_t>(vorn::NETWORK_MESSAGE_TYPE_GAME) << static_cast<std::uint8_t>(vorn::CLIENT_TYPE)
        << role_id << static_cast<std::uint8_t>(vorn::ROUTERAPP_TYPE) << std::string() << content;
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// Reads the fields in the order game() writes them. A payload that is not a game message, or that
// any read rejects with an exception, yields an empty string.
std::string player_client::error_code_text(const std::string& payload) {
    try {
        vorn::byte_buffer in(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
        if (in.read<std::uint8_t>() != vorn::NETWORK_MESSAGE_TYPE_GAME) return std::string();
        std::string source_id, destination_id, content;
        in.read<std::uint8_t>();
        in >> source_id;
        in.read<std::uint8_t>();
        in >> destination_id >> content;
        // Only content starting exactly with {"Code": counts as an error reply.
        return content.rfind("{\"Code\":", 0) == 0 ? content : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

// Expects the login layout with the register command, followed by a text field. Any other type or
// command, a failed read, or text other than "ok" gives false.
bool player_client::is_login_ok(const std::string& payload) {
    try {
        vorn::byte_buffer in(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
        if (in.read<std::uint8_t>() != vorn::NETWORK_MESSAGE_TYPE_LOGIN) return false;
        std::string source_id, role_id, text;
        in.read<std::uint8_t>();
        in >> source_id;
        in.read<std::uint8_t>();
        in >> role_id;
        if (in.read<std::uint16_t>() != vorn::CMD_CLIENT_REGISTER) return false;
        in >> text;
        return text == "ok";
    } catch (const std::exception&) {
        return false;
    }
}

// Built once on first use as a function-local static; every call returns the same vector.
const std::vector<std::string>& refused_role_ids() {
    static const std::vector<std::string> ids = {"",
                                                 "0",
                                                 "-1",
                                                 std::string(65, 'r'),
                                                 std::string("r\x01x"),
                                                 std::string("r\x7fx"),
                                                 "white_List",
                                                 "black_List",
                                                 "black_auto:127.0.0.1",
                                                 "black_strike:x",
                                                 "black_level:x",
                                                 "battle_set-List",
                                                 "battle_set:1",
                                                 "server:1",
                                                 "cross:1",
                                                 "cross_server-List",
                                                 "cross_server:1",
                                                 "ssl_crt:Crt_File"};
    return ids;
}

}  // namespace vorn_test
