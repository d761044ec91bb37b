// Reading a flat settings file into fields bound by key. One file carries the
// keys of several records, so each record binds only its own keys and the rest
// are ignored. The format follows the extension: .yml/.yaml read as YAML,
// .json as JSON (keys also match in another letter case), anything else as
// YAML and, when that fails, as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/base/error.h"

namespace ombrel {

using TextMap = std::map<std::string, std::string>;

// Where one key's value goes; the pointee's type sets the accepted values.
using FieldTarget = std::variant<std::string*, bool*, std::optional<bool>*, std::int64_t*, double*, TextMap*>;

struct FileField {
  std::string_view key;
  FieldTarget target;
  // For a text field: a mapping is taken too, as the text "key=value,..." in
  // the file's order, for settings whose text is a list of such pairs.
  bool mappingAsPairs = false;
};

// Reads the file and stores each bound key that it sets. A value that does
// not fit its field fails the whole file; on any error nothing is stored.
Status readSettingsFile(const std::string& path, std::span<const FileField> fields);

}  // namespace ombrel
