/*
 * Checks how a storage address is formed from a base URL and a fixed path. The main table compares
 * whole strings for bases with and without a scheme, a port or a path of their own; the other
 * tests cover an empty path and bases that must be refused. Refusals are checked by message,
 * exactly for the empty base and by prefix for parse failures.
 */
#include "common/artifact_storage/storage_endpoint.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(StorageEndpoint, BuildsTheStorageAddressFromTheBaseURL) {
  constexpr std::string_view kPath = "/proxy/storage/api/v1/storage";
  struct Case {
    std::string_view base;
    std::string_view want;
  };
  // The base's own path is cleaned and kept in front, while query and fragment are dropped:
  // /a//b/../c/?q=1#frag becomes /a/c before the storage path is added. User info, port and an
  // explicit scheme stay as given.
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/proxy/storage/api/v1/storage"},
      {"https://api.example.com/", "https://api.example.com/proxy/storage/api/v1/storage"},
      {"https://api.example.com/gateway/", "https://api.example.com/gateway/proxy/storage/api/v1/storage"},
      {"api.example.com", "https://api.example.com/proxy/storage/api/v1/storage"},
      {"api.example.com/base", "https://api.example.com/base/proxy/storage/api/v1/storage"},
      {"http://user:pw@h.example:8080/a//b/../c/?q=1#frag",
       "http://user:pw@h.example:8080/a/c/proxy/storage/api/v1/storage"},
      {"https://h.example/x?only=query", "https://h.example/x/proxy/storage/api/v1/storage"},
      {"grpcs://h.example:443", "grpcs://h.example:443/proxy/storage/api/v1/storage"},
      // Without "://" the scheme is https, also when a port makes the host look like a scheme.
      {"runner.example.com:8443", "https://runner.example.com:8443/proxy/storage/api/v1/storage"},
      {"runner.example.com:8443/gw", "https://runner.example.com:8443/gw/proxy/storage/api/v1/storage"},
      {"127.0.0.1:8443", "https://127.0.0.1:8443/proxy/storage/api/v1/storage"},
      {"[::1]:8443", "https://[::1]:8443/proxy/storage/api/v1/storage"},
      {"localhost:8443?q=1", "https://localhost:8443/proxy/storage/api/v1/storage"},
  };
  for (const auto& c : cases) {
    auto got = storageEndpoint(c.base, kPath);
    ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
}

TEST(StorageEndpoint, EmptyPathGivesTheRoot) {
  EXPECT_EQ(storageEndpoint("http://h.example/", "").value(), "http://h.example/");
}

TEST(StorageEndpoint, RefusesEmptyAndUnparsableBases) {
  auto empty = storageEndpoint("", "/x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "url is empty");

  // Two bases lack the closing bracket of an IPv6 host, one of them without a scheme; %zz is not a
  // valid percent escape.
  for (std::string_view bad : {"http://[::1/x", "[::1/x", "http://h.example/%zz"}) {
    auto got = storageEndpoint(bad, "/x");
    ASSERT_FALSE(got.has_value()) << bad << " gave " << *got;
    EXPECT_TRUE(got.error().message().starts_with("parse ")) << got.error().message();
  }
}

}  // namespace
}  // namespace ombrel
