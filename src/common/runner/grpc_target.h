// Turns the configured server URL into what the gRPC channel needs: the dial
// target, the TLS server name, the endpoint text for the log, and whether the
// scheme alone asks for plain text.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

struct GrpcTarget {
  std::string target;      // host:port, IPv6 literals in brackets
  std::string serverName;  // host without port or brackets
  std::string endpoint;    // scheme://host[:port] + path, for the log only
  bool plainText = false;  // the scheme is "http"
};

// A URL without "://" is taken as https. The URL's own path, query and fragment
// take no part; `path` is only shown in the endpoint.
Result<GrpcTarget> grpcTargetFromURL(std::string_view url, std::string_view path);

}  // namespace ombrel
