/*
 * Turns the text of an engine address into the fields from which request URLs are built.
 * parseEngineHost checks the address and fills an endpoint, and applyTlsSettings then edits that
 * same endpoint. The order matters: the TLS step reads portDefaulted and rewrites the port at the
 * end of authority, both set by the parse.
 */
#include "internal/executor/docker/endpoint.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/base/paths.h"

namespace ombrel {

namespace {

constexpr std::string_view kSchemeSep = "://";

std::unexpected<Error> badHost(std::string_view host) {
  return fail(fmt::format("unable to parse docker host `{}`", host));
}

// Spaces, control characters and DEL count as unsafe. Taking each byte as unsigned lets those
// above 0x7f pass, whatever the sign of char.
bool hasUnsafeChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

bool validPort(std::string_view port) {
  // Five digits at most, so stoi sees no more than 99999 and cannot overflow; the range check then
  // refuses 0 and 65536 upwards.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

// host[:port] or [v6]:port; a missing port is filled with `defaultPort`.
std::optional<std::string> normaliseAuthority(std::string_view authority, std::string_view defaultPort) {
  if (authority.empty() || authority.find_first_of("@?#") != std::string_view::npos) return std::nullopt;
  std::string_view hostPart = authority;
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    // A closing bracket at index 1 means "[]", an empty address.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    hostPart = authority.substr(0, close + 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!validPort(port)) return std::nullopt;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // An IPv6 address needs its brackets: "fe80::1" splits at the first colon and leaves ":1",
    // which is no valid port.
    hostPart = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (hostPart.empty() || !validPort(port)) return std::nullopt;
  }
  return fmt::format("{}:{}", hostPart, port.empty() ? defaultPort : port);
}

}  // namespace

std::string EngineEndpoint::url(std::string_view path) const {
  // Over a unix socket the host name only fills the request line.
  if (!socketPath.empty()) return fmt::format("{}://localhost{}", tls ? "https" : "http", path);
  return fmt::format("{}://{}{}{}", tls ? "https" : "http", authority, basePath, path);
}

Result<EngineEndpoint> parseEngineHost(std::string_view host) {
  auto sep = host.find(kSchemeSep);
  if (sep == std::string_view::npos || hasUnsafeChars(host)) return badHost(host);
  std::string_view scheme = host.substr(0, sep);
  std::string_view rest = host.substr(sep + kSchemeSep.size());
  EngineEndpoint ep;
  ep.host = std::string(host);
  if (scheme == "unix") {
    if (rest.empty() || rest.front() != '/') return badHost(host);
    ep.socketPath = std::string(rest);
    return ep;
  }
  if (scheme == "tcp") {
    auto slash = rest.find('/');
    auto authority = normaliseAuthority(rest.substr(0, slash), "2375");
    if (!authority) return badHost(host);
    ep.authority = *authority;
    ep.portDefaulted =
        authority->size() > 5 && authority->ends_with(":2375") && !rest.substr(0, slash).ends_with(":2375");
    if (slash != std::string_view::npos) {
      // API paths bring their own leading slash, so "/engine/" is kept as "/engine" and a lone "/"
      // as nothing.
      std::string_view base = rest.substr(slash);
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      ep.basePath = std::string(base);
    }
    return ep;
  }
  return badHost(host);
}

Status applyTlsSettings(EngineEndpoint& ep, std::string_view certPath, std::string_view tlsVerify) {
  if (certPath.empty() && tlsVerify.empty()) return {};
  ep.tls = true;
  // Any non-empty text turns verification on, "0" included.
  ep.tlsVerify = !tlsVerify.empty();
  // The conventional TLS port when a tcp address named none.
  if (ep.portDefaulted) ep.authority.replace(ep.authority.size() - 4, 4, "2376");
  if (certPath.empty()) return {};
  ep.caFile = joinPath(certPath, "ca.pem");
  ep.certFile = joinPath(certPath, "cert.pem");
  ep.keyFile = joinPath(certPath, "key.pem");
  // Checked here so that an unreadable file is reported by name before any connection is tried. On
  // this error the endpoint has already been changed.
  for (const auto& [what, file] :
       {std::pair{"CA certificate", &ep.caFile}, std::pair{"client certificate", &ep.certFile},
        std::pair{"client key", &ep.keyFile}}) {
    if (::access(file->c_str(), R_OK) != 0) {
      return fail(fmt::format("Could not read {} {}: no such readable file", what, file->c_str()));
    }
  }
  return {};
}

}  // namespace ombrel
