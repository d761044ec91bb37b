/*
 * Builds the greeting from the settings, the caller's arguments and two system lookups, where a
 * failed lookup yields an empty string and the greeting still goes out.
 */
#include "common/runner/hello.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace ombrel {
namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so even a truncated name is terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string userName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user ID returns 0 with `found` null, hence both tests.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}

// Keeps the low 32 bits, as the wire fields are 32 bits wide.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

::solvarin::runner::v1::Hello helloFromSettings(const Config& cfg, std::string_view runnerType,
                                                std::string_view version, const std::string& authorization) {
  ::solvarin::runner::v1::Hello h;
  h.set_runner_type(std::string(runnerType));
  h.set_version(std::string(version));
  h.set_tags(cfg.Tags);
  h.set_description(cfg.Description);
  // Values past 32 bits wrap: 3000000000 goes as -1294967296.
  h.set_session_timeout_ms(low32(cfg.SessionTimeout));
  h.set_concurrency(low32(cfg.Concurrency));
  h.set_token(authorization);
  h.set_url(cfg.URL);
  h.set_insecure(cfg.Insecure);
  h.set_name(cfg.Name);
  // Unset counts as true; only an explicit false sends false.
  h.set_untagged(cfg.Untagged.value_or(true));
  h.set_temporary(cfg.Temporary);
  h.set_os("linux");
  h.set_hostname(hostName());
  h.set_username(userName());
  return h;
}

}  // namespace ombrel
