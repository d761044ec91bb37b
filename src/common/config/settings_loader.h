// The one loader behind every settings record: the file, then the environment,
// then the flags, then the defaults, each layer overriding the one before.
// A record supplies its rows, how its file is read and its defaults.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "common/base/error.h"
#include "common/base/text.h"
#include "common/config/settings_table.h"

namespace ombrel {

// What a config path of blanks means. The runner record has always tried to
// open it (and warned); the code record skips it. Both are kept as they were.
enum class BlankPath { Read, Skip };

template <class Record, class Flags>
struct SettingsLayers {
  std::span<const SettingRow<Record, Flags>> rows;
  std::string_view name;  // the record in the warning: "config", "code config"
  BlankPath blankPath;
  Result<Record> (*fromFile)(const std::string& path);
  Record (*defaults)(Record, std::ostream& warnings);
};

// Never fails: an unreadable file gives one warning line and is skipped.
template <class Record, class Flags>
Record loadSettings(const SettingsLayers<Record, Flags>& layers, const std::string& path, const Flags* flags,
                    std::ostream& warnings) {
  Record r;
  const bool none = layers.blankPath == BlankPath::Skip ? isBlank(path) : path.empty();
  if (!none) {
    if (auto fromFile = layers.fromFile(path)) {
      r = std::move(*fromFile);
    } else {
      fmt::print(warnings, "Warning: failed to load {} from file {}: {}\n", layers.name, path,
                 fromFile.error().message());
    }
  }
  r = mergeEnvInto(layers.rows, std::move(r));
  if (flags) r = mergeFlagsInto(layers.rows, *flags, std::move(r));
  return layers.defaults(std::move(r), warnings);
}

}  // namespace ombrel
