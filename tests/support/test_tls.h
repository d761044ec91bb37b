// A throw-away certificate authority and a server certificate for "localhost"
// and 127.0.0.1, made at test time so that no key lives in the repository.
#pragma once

#include <string>

namespace ombrel::testing {

struct TestTls {
  std::string dir;       // temporary directory holding the files; removed by the destructor
  std::string caFile;    // CA certificate (PEM), to trust through SSL_CERT_FILE
  std::string certFile;  // server certificate (PEM) signed by the CA
  std::string keyFile;   // server private key (PEM)
  std::string caPem, certPem, keyPem;

  // Aborts the test binary with a message when openssl fails: nothing can be tested without it.
  static TestTls create();

  TestTls() = default;
  TestTls(TestTls&&) noexcept;
  TestTls& operator=(TestTls&&) = delete;
  TestTls(const TestTls&) = delete;
  ~TestTls();
};

}  // namespace ombrel::testing
