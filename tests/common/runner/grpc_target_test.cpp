// Dial targets from the configured URL.
#include "common/runner/grpc_target.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

// Shared by the table and the error cases; its leading slash lets it follow the authority
// unchanged in each expected endpoint.
constexpr std::string_view kPath = "/api/v1/runner-stream";

TEST(GrpcTarget, DerivesTargetServerNameAndEndpoint) {
  struct Case {
    std::string url, target, serverName, endpoint;
    bool plainText;
  } cases[] = {
      {"runner.example.org:8443", "runner.example.org:8443", "runner.example.org",
       "https://runner.example.org:8443/api/v1/runner-stream", false},
      {"http://ctl.local", "ctl.local:80", "ctl.local", "http://ctl.local/api/v1/runner-stream", true},
      {"https://ctl.local", "ctl.local:443", "ctl.local", "https://ctl.local/api/v1/runner-stream", false},
      {"HTTP://Ctl.Local:9000", "Ctl.Local:9000", "Ctl.Local", "http://Ctl.Local:9000/api/v1/runner-stream", true},
      {"  https://ctl.local/base/path?q=1#frag  ", "ctl.local:443", "ctl.local",
       "https://ctl.local/api/v1/runner-stream", false},
      {"https://[::1]", "[::1]:443", "::1", "https://[::1]/api/v1/runner-stream", false},
      {"http://[fe80::1]:7000", "[fe80::1]:7000", "fe80::1", "http://[fe80::1]:7000/api/v1/runner-stream", true},
      {"grpc://ctl.local", "ctl.local:443", "ctl.local", "grpc://ctl.local/api/v1/runner-stream", false},
      {"https://user:pw@ctl.local:1", "ctl.local:1", "ctl.local", "https://ctl.local:1/api/v1/runner-stream", false},
      {"https://:8443", ":8443", ":8443", "https://:8443/api/v1/runner-stream", false},
  };
  for (const auto& c : cases) {
    auto t = grpcTargetFromURL(c.url, kPath);
    // Stops the test here, since the checks below dereference the result.
    ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error().message();
    EXPECT_EQ(t->target, c.target) << c.url;
    EXPECT_EQ(t->serverName, c.serverName) << c.url;
    EXPECT_EQ(t->endpoint, c.endpoint) << c.url;
    EXPECT_EQ(t->plainText, c.plainText) << c.url;
  }
}

// A blank path becomes "/", and a path without a leading slash gains one.
TEST(GrpcTarget, PathIsNormalisedForTheEndpoint) {
  EXPECT_EQ(grpcTargetFromURL("http://h", "  ")->endpoint, "http://h/");
  EXPECT_EQ(grpcTargetFromURL("http://h", "x/y")->endpoint, "http://h/x/y");
}

// Whitespace is trimmed before the emptiness check, so a blank URL reports the same error as an
// empty one.
TEST(GrpcTarget, Errors) {
  EXPECT_EQ(grpcTargetFromURL("", kPath).error().message(), "url is empty");
  EXPECT_EQ(grpcTargetFromURL(" \t\n", kPath).error().message(), "url is empty");
  EXPECT_EQ(grpcTargetFromURL("https://", kPath).error().message(), "invalid url: missing host");
  auto bad = grpcTargetFromURL("http://bad host", kPath);
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is pinned, leaving the detail after it free to change.
  EXPECT_TRUE(bad.error().message().starts_with("invalid url: ")) << bad.error().message();
}

}  // namespace
}  // namespace ombrel
