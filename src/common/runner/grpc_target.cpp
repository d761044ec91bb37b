/*
 * Turns a server URL and a stream path into the address to dial, the server name, the plain-text
 * flag and the endpoint to display. Only the URL's scheme and its host with port are used; its own
 * path is dropped in favour of the given one. Plain text is chosen by the scheme "http" alone.
 */
#include "common/runner/grpc_target.h"

#include <boost/url/parse.hpp>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/base/text.h"

namespace ombrel {
namespace {

struct HostPort {
  // Both parts point into the text that was split, so that text must outlive them.
  std::string_view host, port;
};

// Splits "host:port" or "[v6]:port" (either part may be empty); refuses a host
// part with no port, with stray colons or with misplaced brackets.
std::optional<HostPort> splitHostPort(std::string_view hp) {
  const auto lastColon = hp.rfind(':');
  if (lastColon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t hostStart = 0, afterHost = 0;
  // The colon found above proves the text is not empty, which front() needs.
  if (hp.front() == '[') {
    const auto close = hp.find(']');
    // The closing bracket must stand right before the last colon: "[::1]:443" gives "::1" and
    // "443", while "[::1]" has its last colon inside the brackets and is refused.
    if (close == std::string_view::npos || close + 1 != lastColon) return std::nullopt;
    host = hp.substr(1, close - 1);
    hostStart = 1;
    afterHost = close + 1;
  } else {
    host = hp.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(hostStart).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(afterHost).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{host, hp.substr(lastColon + 1)};
}

std::string withDefaultPort(std::string_view hostPart, std::string_view port) {
  if (splitHostPort(hostPart)) return std::string(hostPart);
  // A colon left after a failed split is taken for an IPv6 literal. Its brackets are stripped and
  // put back so that they never double: "[::1]" with port 443 becomes "[::1]:443".
  if (hostPart.find(':') != std::string_view::npos) {
    std::string_view literal = hostPart;
    if (literal.starts_with('[')) literal.remove_prefix(1);
    if (literal.ends_with(']')) literal.remove_suffix(1);
    return fmt::format("[{}]:{}", literal, port);
  }
  return fmt::format("{}:{}", hostPart, port);
}

std::string streamPath(std::string_view path) {
  std::string p = isBlank(path) ? "/" : std::string(path);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return p;
}

}  // namespace

Result<GrpcTarget> grpcTargetFromURL(std::string_view url, std::string_view path) {
  const std::string p = streamPath(path);
  std::string raw = trimmed(url);
  if (raw.empty()) return fail("url is empty");
  // Without this, "example.com:8443" would parse with "example.com" as its scheme.
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;

  // The result is a view into `raw`, which must stay alive and unchanged from here on.
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) return fail("invalid url: " + parsed.error().message());
  const std::string_view hostPart = parsed->encoded_host_and_port();
  if (hostPart.empty()) return fail("invalid url: missing host");

  GrpcTarget t;
  const std::string scheme = asciiLower(parsed->scheme());
  t.plainText = scheme == "http";
  t.target = withDefaultPort(hostPart, t.plainText ? "80" : "443");
  const auto split = splitHostPort(t.target);
  // The split drops the brackets, so "[::1]:443" gives the name "::1".
  t.serverName = split && !split->host.empty() ? std::string(split->host) : t.target;
  std::string_view shownHost = hostPart;
  while (shownHost.ends_with('/')) shownHost.remove_suffix(1);
  t.endpoint = scheme + "://" + std::string(shownHost) + p;
  return t;
}

}  // namespace ombrel
