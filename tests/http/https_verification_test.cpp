// HTTPS exchanges verify the peer: a loopback TLS server with a self-signed certificate is
// refused by the handler, while a client told to trust that certificate reaches it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "http/http_client_handler.h"

namespace {

using vorn::http::http_client_handler;

// A self-signed certificate for IP 127.0.0.1 and its key, written as PEM files into a
// private temporary directory that the destructor removes.
class self_signed_files {
public:
    self_signed_files() {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array. If it
        // fails, dir_ stays empty and the destructor removes nothing.
        char tmpl[] = "/tmp/vorn_https_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        cert_path_ = dir_ + "/cert.pem";
        key_path_ = dir_ + "/key.pem";

        // On any failure below, ok_ stays false and the test stops at ASSERT_TRUE(files.ok()).
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = X509_new();
        if (key == nullptr || cert == nullptr) return;
        // The version field counts from zero, so 2 means X.509 v3, which is needed to carry the
        // subjectAltName extension.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity runs from an hour before now to an hour after, so a small clock difference
        // cannot make the certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Setting issuer equal to subject makes the certificate self-signed; a client can only
        // trust it by naming it as its CA.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // The subjectAltName IP entry is what lets a client that trusts this certificate also pass
        // the host check for the URL's 127.0.0.1.
        if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(cert, san, -1);
            X509_EXTENSION_free(san);
        }
        const bool signed_ok = X509_sign(cert, key, EVP_sha256()) > 0;

        FILE* cf = std::fopen(cert_path_.c_str(), "w");
        FILE* kf = std::fopen(key_path_.c_str(), "w");
        // The key is written without a cipher, so the server loads it without a passphrase. ok_ is
        // true only if signing and both PEM writes succeeded.
        ok_ = signed_ok && cf != nullptr && kf != nullptr && PEM_write_X509(cf, cert) == 1 &&
              PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        // Closing flushes the PEM files before the server reads them.
        if (cf != nullptr) std::fclose(cf);
        if (kf != nullptr) std::fclose(kf);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~self_signed_files() {
        if (dir_.empty()) return;
        std::remove(cert_path_.c_str());
        std::remove(key_path_.c_str());
        ::rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& cert_path() const { return cert_path_; }
    const std::string& key_path() const { return key_path_; }

private:
    std::string dir_, cert_path_, key_path_;
    bool ok_ = false;
};

// Loopback TLS server: completes handshakes and answers each request 200 "secure".
class tls_test_server {
public:
    // If loading the certificate or key, or setting up the socket, fails, the constructor returns
    // with port_ 0 and no thread; the test asserts the port is nonzero.
    tls_test_server(const std::string& cert, const std::string& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr || SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // addr is zero-filled, so sin_port is 0 and the kernel picks a free port, which
        // getsockname then reads back.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        // The thread starts last, after fd_ and port_ are set, so run() sees their final values.
        thread_ = std::thread([this] { run(); });
    }
    ~tls_test_server() {
        // run() polls with a 50 ms timeout, so after stop_ is set the join waits at most about one
        // poll period plus any connection in progress.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return port_; }
    // Only completed server-side handshakes are counted, so a client that rejects the certificate
    // leaves the count unchanged.
    int handshakes() const { return handshakes_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout returns 0 and a failure returns a negative value; both just loop back to
            // recheck stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // A 2 second receive timeout keeps a client that goes silent from blocking this loop,
            // and with it the destructor's join, forever.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            // A failed handshake sends no reply, but the SSL object is still freed and the socket
            // closed below.
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                std::string req;
                char buf[1024];
                int n;
                // Reads stop at the end of the headers or on error or close; any request body is
                // left unread.
                while (req.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof(buf))) > 0)
                    req.append(buf, static_cast<size_t>(n));
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(ssl);
            }
            // This clears this thread's OpenSSL error queue, so a failed handshake's errors do not
            // carry into the next connection.
            ERR_clear_error();
            SSL_free(ssl);
            ::close(c);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // These are atomic because the server thread writes them while the test thread reads them.
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

// libcurl write callback: returning size * nmemb reports every byte as handled, and any other
// value makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t nmemb, void* out) {
    static_cast<std::string*>(out)->append(data, size * nmemb);
    return size * nmemb;
}

TEST(HttpsVerification, SelfSignedServerIsRefusedForGetAndPost) {
    self_signed_files files;
    ASSERT_TRUE(files.ok());
    tls_test_server server(files.cert_path(), files.key_path());
    ASSERT_NE(server.port(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api";

    // A client that trusts the certificate gets through: the server itself is sound.
    CURL* trusting = curl_easy_init();
    ASSERT_NE(trusting, nullptr);
    std::string body;
    curl_easy_setopt(trusting, CURLOPT_URL, url.c_str());
    // The self-signed certificate is given as the only CA, so this client's verification succeeds.
    curl_easy_setopt(trusting, CURLOPT_CAINFO, files.cert_path().c_str());
    curl_easy_setopt(trusting, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(trusting, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(trusting, CURLOPT_TIMEOUT, 5L);
    EXPECT_EQ(curl_easy_perform(trusting), CURLE_OK);
    curl_easy_cleanup(trusting);
    EXPECT_EQ(body, "secure");
    // One handshake so far sets the baseline that the end of the test compares against.
    ASSERT_EQ(server.handshakes(), 1);

    http_client_handler h(512, 512);
    h.init();
    std::string res;
    // GET, POST and operation are each expected to fail verification of the same server.
    EXPECT_EQ(h.get(url, res), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(h.post(url, "{\"a\":1}", res), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_FALSE(h.operation(res, url + "?k=", "v", true));
    // The failed operation must leave the response text empty.
    EXPECT_TRUE(res.empty());
    // Still one: none of the handler's attempts completed a handshake on the server side.
    EXPECT_EQ(server.handshakes(), 1);
}

}  // namespace
