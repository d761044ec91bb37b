/*
 * Describes the runner's settings as one table, a row per key, and passes it to the shared layer
 * code that fills a Config from file, environment and flags. applyDefaults must come after those
 * layers, because it takes empty, zero and absent values to mean that no layer set them. Size
 * settings stay texts through the loading and turn into bytes only in maxTaskSizeBytes and
 * outboundLimitBytes, so a malformed size is reported by those calls.
 */
#include "common/config/config.h"

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "common/base/memory_size.h"
#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/config/settings_file.h"
#include "common/config/settings_loader.h"
#include "common/config/settings_table.h"

namespace ombrel {
namespace {

// In milliseconds: 10 seconds for a session, 5 minutes for a task.
constexpr std::int64_t kDefaultSessionTimeout = 10000;
constexpr std::int64_t kDefaultTaskTimeout = 300000;
constexpr std::int64_t kDefaultConcurrency = 1;

using R = ReadRule;
using C = Config;
using F = ConfigFlags;

// key, environment, flag, help, member, flag field, reading rule, start-up line, place there
const ConfigSetting kSettings[] = {
    {"url", "URL", "url", "Service URL", &C::URL, &F::URL, R::Text, Show::Always, 10},
    {"name", "NAME", "name", "Runner name (optional)", &C::Name, &F::Name, R::Text, Show::WhenSet, 160},
    {"untagged", "UNTAGGED", "untagged", "Allow untagged tasks. Default true.", &C::Untagged, &F::Untagged,
     R::BoolWord},
    {"temporary", "TEMPORARY", "temporary", "Mark runner as temporary (ephemeral). Default false.", &C::Temporary,
     &F::Temporary, R::BoolWord},
    {"artifact_tmp", "ARTIFACT_TMP", "artifact-tmp", "Temporary artifacts directory (default ~/.cache)",
     &C::ArtifactTmp, &F::ArtifactTmp, R::Text},
    {"insecure", "INSECURE", "insecure", "Use insecure gRPC transport (plaintext). Prefer TLS in production.",
     &C::Insecure, &F::Insecure, R::BoolWord, Show::WhenSet, 170},
    {"token", "TOKEN", "token", "Access token", &C::Token, &F::Token, R::Text, Show::Masked, 70},
    {"session_timeout", "SESSION_TIMEOUT", "session-timeout", "Session timeout in milliseconds", &C::SessionTimeout,
     &F::SessionTimeout, R::LenientPositive, Show::Always, 20},
    {"task_timeout", "TASK_TIMEOUT", "task-timeout", "Task execution timeout in milliseconds (0 = default)",
     &C::TaskTimeout, &F::TaskTimeout, R::LenientPositive, Show::Always, 30},
    {"concurrency", "CONCURRENCY", "concurrency", "Number of concurrent tasks", &C::Concurrency, &F::Concurrency,
     R::LenientPositive, Show::Always, 40},
    {"tags", "TAGS", "tags", "Tags separated by comma", &C::Tags, &F::Tags, R::Text, Show::WhenSet, 180},
    {"description", "DESCRIPTION", "description", "Runner description", &C::Description, &F::Description, R::Text,
     Show::WhenSet, 190},
    {"listen_address", "LISTEN_ADDRESS", "listen-address",
     "Serve /metrics and /healthz over plain HTTP on host:port (default off)", &C::listenAddress, &F::listenAddress,
     R::TextBlankUnset, Show::WhenSet, 250},
    {"max_task_size", "MAX_TASK_SIZE", "max-task-size",
     "Largest code and variables one task may carry, e.g. 64m; larger tasks fail at once (default 64m)",
     &C::maxTaskSize, &F::maxTaskSize, R::TextBlankUnset, Show::WhenSet, 260},
    {"outbound_limit", "OUTBOUND_LIMIT", "outbound-limit",
     "Most bytes of messages to the server held at once, in memory and on disk; task output waits past it "
     "(default 1g)",
     &C::outboundLimit, &F::outboundLimit, R::TextBlankUnset, Show::WhenSet, 330},
    {"outbound_merge", "OUTBOUND_MERGE", "outbound-merge",
     "Merge a task's back-to-back output into fewer, larger messages while the server is behind (default true)",
     &C::outboundMerge, &F::outboundMerge, R::BoolWord, Show::WhenSet, 340},
};

}  // namespace

Config LoadConfig(const std::string& path, const ConfigFlags* flags) { return LoadConfig(path, flags, std::cerr); }

Config LoadConfig(const std::string& path, const ConfigFlags* flags, std::ostream& warnings) {
  // The file and defaults steps are this record's own functions. The lambda hands the caller's
  // stream on, so that the concurrency warning goes there and not to std::cerr.
  const SettingsLayers<Config, ConfigFlags> layers{
      .rows = configSettings(),
      .name = "config",
      .blankPath = BlankPath::Read,
      .fromFile = loadFromFile,
      .defaults = [](Config c, std::ostream& w) { return applyDefaults(std::move(c), w); },
  };
  return loadSettings(layers, path, flags, warnings);
}

// The table has static storage, so the span and pointers to its rows stay usable after the call.
std::span<const ConfigSetting> configSettings() { return kSettings; }

Result<Config> loadFromFile(const std::string& path) { return recordFromFile(configSettings(), path); }

Config mergeWithEnv(Config c) { return mergeEnvInto(configSettings(), std::move(c)); }

Config mergeWithFlags(Config c, const ConfigFlags& f) { return mergeFlagsInto(configSettings(), f, std::move(c)); }

Config applyDefaults(Config c) { return applyDefaults(std::move(c), std::cerr); }

Config applyDefaults(Config c, std::ostream& warnings) {
  // Zero and empty stand for "not set" from here on, so a layer cannot ask for a literal 0: a
  // session timeout of 0 becomes 10000.
  if (c.URL.empty()) c.URL = std::string(kDefaultServerURL);
  // Under systemd the unit's StateDirectory is the service user's writable
  // place; elsewhere the user's cache.
  if (isBlank(c.ArtifactTmp)) c.ArtifactTmp = stateDirectory().value_or("~/.cache");
  // Runs after the fallback is chosen, because "~/.cache" needs the expansion as much as a
  // configured path does.
  c.ArtifactTmp = expandTilde(c.ArtifactTmp);
  // Tests for absence, not for false: an explicit false from a layer must survive the defaults.
  if (!c.Untagged) c.Untagged = true;
  if (c.SessionTimeout == 0) c.SessionTimeout = kDefaultSessionTimeout;
  if (c.TaskTimeout == 0) c.TaskTimeout = kDefaultTaskTimeout;
  // Only a file can bring a negative count; the worker pool needs at least one.
  if (c.Concurrency < 0) {
    fmt::print(warnings, "Warning: concurrency {} is below 1; using {}\n", c.Concurrency, kDefaultConcurrency);
  }
  // Zero is the unset value and gets the default silently, while a negative count was reported
  // above: 0 and -3 both end as 1, but only -3 prints a warning.
  if (c.Concurrency <= 0) c.Concurrency = kDefaultConcurrency;
  // Blanks, which only the file can give, leave the endpoint off as in the other layers.
  if (isBlank(c.listenAddress)) c.listenAddress.clear();
  // positiveSize takes only an empty text as unset; blanks left here would reach the size parser
  // instead of giving the default.
  if (isBlank(c.maxTaskSize)) c.maxTaskSize.clear();
  if (isBlank(c.outboundLimit)) c.outboundLimit.clear();
  return c;
}

std::optional<std::string> stateDirectory() {
  const char* dirs = std::getenv("STATE_DIRECTORY");
  // A variable that is set but empty counts as not set, so the caller falls back to the cache
  // directory.
  if (dirs == nullptr || *dirs == '\0') return std::nullopt;
  const std::string_view list(dirs);
  // Without a colon, find gives npos and the whole text is taken; "/var/lib/a:/var/lib/b" gives
  // "/var/lib/a".
  return std::string(list.substr(0, list.find(':')));
}

namespace {

// A size setting above 0, or its default when unset; `what` names it in the error.
Result<std::int64_t> positiveSize(std::string_view what, const std::string& text, std::int64_t fallback) {
  // Unset is decided before parsing, so the fallback is returned as it is and never goes through
  // the checks below.
  if (text.empty()) return fallback;
  auto bytes = parseMemorySize(trimSpace(text));
  if (!bytes) return fail(Error::wrap(fmt::format("invalid {} {}: ", what, quote(text)), bytes.error()));
  // An explicit 0 is an error, not a way to ask for the default or for no limit.
  if (*bytes <= 0) return fail(fmt::format("invalid {} {}: must be above 0", what, quote(text)));
  return bytes;
}

}  // namespace

Result<std::int64_t> maxTaskSizeBytes(const Config& c) {
  // Unset gives 64 << 20 = 67108864 bytes.
  return positiveSize("max task size", c.maxTaskSize, kDefaultMaxTaskSize);
}

Result<std::int64_t> outboundLimitBytes(const Config& c) {
  // Unset gives 1 << 30 = 1073741824 bytes.
  return positiveSize("outbound limit", c.outboundLimit, kDefaultOutboundLimit);
}

// The tilde counts only when it stands alone or comes before a slash, so "~other/x" passes through
// as an ordinary path. A blank path gives an empty one.
std::string expandTilde(std::string_view path) {
  const std::string_view t = trimSpace(path);
  if (t.empty()) return "";
  if (t == "~") {
    const std::string home = homeDir();
    // With no home directory known the tilde stays in the result, here and for "~/...", so that
    // the path does not silently turn into an empty or a root-level one.
    return home.empty() ? "~" : home;
  }
  if (t.starts_with("~/")) {
    const std::string home = homeDir();
    if (home.empty()) return std::string(t);
    // Both characters of "~/" are dropped, so "~/.cache" joins ".cache" to the home directory.
    return joinPath(home, t.substr(2));
  }
  return std::string(t);
}

}  // namespace ombrel
