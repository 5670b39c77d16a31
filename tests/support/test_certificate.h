// A self-signed certificate and its private key (PEM files) made by the openssl command for tests
// of TLS listeners.
#pragma once

#include <string>

namespace vorn_test {

struct test_certificate {
    std::string crt;  // certificate chain file (one self-signed certificate, CN 127.0.0.1)
    std::string key;  // its private key, unencrypted
};

// Writes "<name>.crt" and "<name>.key" into `dir` (RSA 2048, valid for one day). Throws
// std::runtime_error when the openssl command fails.
test_certificate make_test_certificate(const std::string& dir, const std::string& name = "router");

}  // namespace vorn_test
