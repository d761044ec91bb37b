// The runner's base settings record and its loading from four layers: file,
// environment, command-line flags, defaults.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/config/config_flags.h"
#include "common/config/settings_table.h"

namespace ombrel {

struct Config {
  std::string URL;
  std::string Name;
  std::optional<bool> Untagged;  // absent until a layer sets it; defaults make it true
  bool Temporary = false;
  std::string ArtifactTmp;
  bool Insecure = false;
  std::string Token;  // secret: never logged
  std::int64_t SessionTimeout = 0;  // milliseconds
  std::int64_t TaskTimeout = 0;     // milliseconds
  std::int64_t Concurrency = 0;
  std::string Tags;
  std::string Description;
  std::string listenAddress;  // host:port of the metrics and health endpoint; empty: none
  std::string maxTaskSize;    // a size text ("64m"); empty: kDefaultMaxTaskSize
  std::string outboundLimit;  // a size text ("1g"); empty: kDefaultOutboundLimit
  std::optional<bool> outboundMerge;  // absent: true
};

// Placeholder address used when no layer names the control server; operators
// are expected to set `url`.
inline constexpr std::string_view kDefaultServerURL = "https://runner.ombrel.invalid";

// The largest code and variables one assignment may carry when `max_task_size`
// is not set.
inline constexpr std::int64_t kDefaultMaxTaskSize = std::int64_t{64} << 20;

// `max_task_size` in bytes; an error naming the setting when its text is not a
// positive size.
Result<std::int64_t> maxTaskSizeBytes(const Config& c);

// What the outbound queue may hold, in memory and spilled, when
// `outbound_limit` is not set.
inline constexpr std::int64_t kDefaultOutboundLimit = std::int64_t{1} << 30;

// `outbound_limit` in bytes; an error naming the setting when its text is not
// a positive size.
Result<std::int64_t> outboundLimitBytes(const Config& c);

using ConfigSetting = SettingRow<Config, ConfigFlags>;
// Every runner setting, one row each.
std::span<const ConfigSetting> configSettings();

// File (when `path` is not empty), environment, flags (when given), defaults.
// Never fails: an unreadable file gives a warning line and is skipped.
Config LoadConfig(const std::string& path, const ConfigFlags* flags);
Config LoadConfig(const std::string& path, const ConfigFlags* flags, std::ostream& warnings);

// The layers, each returning the changed copy.
Result<Config> loadFromFile(const std::string& path);
Config mergeWithEnv(Config c);
Config mergeWithFlags(Config c, const ConfigFlags& flags);
Config applyDefaults(Config c);
Config applyDefaults(Config c, std::ostream& warnings);

// The first folder of systemd's STATE_DIRECTORY (it may list several), when set.
std::optional<std::string> stateDirectory();

// "~" and "~/..." against HOME, after trimming blanks; other forms unchanged.
std::string expandTilde(std::string_view path);

}  // namespace ombrel
