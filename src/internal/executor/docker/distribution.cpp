// The client's registry look-up, for the start-up check.
#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/base/try.h"
#include "internal/executor/docker/client.h"

namespace ombrel {

namespace {

// The reference stays one path segment sequence: its "/" separate repository
// parts in the engine's route, and ":" and "@" separate tag and digest.
std::string escapedReference(std::string_view image) {
  std::string out;
  for (const char c : image) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-._~/:@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

Status DockerClient::distributionInspect(const Context& ctx, std::string_view image) {
  RETURN_IF_ERROR(
      boundedCall(ctx, limits_.inspect, "GET", fmt::format("/distribution/{}/json", escapedReference(image))));
  return {};
}

}  // namespace ombrel
