/*
 * Checks how a token becomes a service authorization value, and separately that the TLS test
 * support makes a certificate the openssl command accepts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/auth/auth.h"
#include "support/test_tls.h"

using ombrel::formatServiceAuthorization;

// Outer blanks go before the prefix is looked for, so a blank token gives "" and not a bare
// prefix.
TEST(Auth, ServiceAuthorizationForms) {
  struct Case {
    const char* token;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  \t", ""},
      {"abc", "Service abc"},
      {"  abc  ", "Service abc"},
      {"Service abc", "Service abc"},
      {" Service abc ", "Service abc"},
      {"service abc", "Service service abc"},  // the prefix is case-sensitive
      {"Serviceabc", "Service Serviceabc"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatServiceAuthorization(c.token), c.want) << '"' << c.token << '"';
}

TEST(TestTlsSupport, MakesVerifiableCertificates) {
  auto tls = ombrel::testing::TestTls::create();
  EXPECT_NE(tls.caPem.find("BEGIN CERTIFICATE"), std::string::npos);
  // Exit status 0 needs an openssl program on the PATH.
  EXPECT_EQ(std::system(("openssl verify -CAfile " + tls.caFile + " " + tls.certFile + " >/dev/null").c_str()), 0);
}
