// A throw-away CA and a server certificate it signs, for loopback TLS servers in tests. Made with
// OpenSSL at run time; no key ever lies in the repository.
#pragma once

#include <expected>
#include <string>

namespace tolvenmark::test {

struct TestCertificate {
  std::string ca_pem;           // the CA certificate, to be trusted by the client
  std::string server_cert_pem;  // for 127.0.0.1 and localhost, signed by the CA
  std::string server_key_pem;
};

std::expected<TestCertificate, std::string> make_test_certificate();

}  // namespace tolvenmark::test
