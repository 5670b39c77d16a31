/*
 * Makes a throwaway self-signed certificate for TLS tests by running the openssl command through
 * the shell, writing both PEM files side by side in the given directory.
 */
#include "support/test_certificate.h"

#include <cstdlib>
#include <stdexcept>

namespace vorn_test {

test_certificate make_test_certificate(const std::string& dir, const std::string& name) {
    test_certificate made{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                                made.key + "' -out '" + made.crt + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return made;
}

}  // namespace vorn_test
