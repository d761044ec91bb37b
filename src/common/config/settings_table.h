// One table row per setting: its file key, environment variable, flag, member
// and reading rule. The file, environment and flag layers, the flag
// registration and the start-up line are all derived from the rows, so a new
// setting is one row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/error.h"
#include "common/base/text.h"
#include "common/base/try.h"
#include "common/config/settings_file.h"
#include "common/flags/flag_set.h"
#include "common/flags/optional_bool.h"

namespace ombrel {

// How the environment and flag layers read a setting.
enum class ReadRule {
  Text,             // an empty value is unset; blanks are a value
  TextBlankUnset,   // a value of blanks only is unset
  BoolWord,         // 1/y/yes/true, 0/n/no/false in any case; other words are ignored
  LenientPositive,  // a leading positive decimal ("5000ms" is 5000); the flag only when positive
  Number,           // a whole strict number of any sign; the flag only when positive
  FileOnly,         // no variable, no flag
};

// How the start-up line shows a setting.
enum class Show {
  Never,
  Always,
  WhenSet,  // a non-empty text, or a true boolean
  Masked,   // "***" when set, else empty: secrets
};

template <class Record>
using MemberOf = std::variant<std::string Record::*, bool Record::*, std::optional<bool> Record::*,
                              std::int64_t Record::*, double Record::*, TextMap Record::*>;

// Left as written: the formatter would space pointer-to-member types as products.
// clang-format off
template <class Flags>
using FlagOf = std::variant<std::monostate, std::string* Flags::*, std::int64_t* Flags::*, double* Flags::*,
                            OptionalBool* Flags::*>;
// clang-format on

template <class Record, class Flags>
struct SettingRow {
  std::string_view key;    // file key
  std::string_view env;    // environment variable; empty for none
  std::string_view flag;   // flag name; empty for none
  std::string_view help;   // flag help
  MemberOf<Record> member;
  FlagOf<Flags> flagField;
  ReadRule rule;
  Show show = Show::Never;
  int startupPosition = 0;  // place in the start-up line, shared by both records
};

// One pair of the start-up line.
struct StartupPair {
  int position;
  std::string label;
  std::string value;
};

namespace settings_detail {

std::optional<std::string> envText(std::string_view name, ReadRule rule);
bool flagTextGiven(const std::string& text, ReadRule rule);
std::optional<std::int64_t> envInt(std::string_view text, ReadRule rule);
std::optional<double> envDouble(std::string_view text);
std::string showText(const std::string& v, Show show);
std::string showInt(std::int64_t v);
std::string showDouble(double v);
std::string_view startupLabel(std::string_view env);

}  // namespace settings_detail

template <class Record, class Flags>
std::vector<FileField> fileFieldsOf(std::span<const SettingRow<Record, Flags>> rows, Record& r) {
  std::vector<FileField> fields;
  fields.reserve(rows.size());
  for (const auto& row : rows) {
    std::visit([&](auto member) { fields.push_back({row.key, &(r.*member)}); }, row.member);
  }
  return fields;
}

// The record as the file sets it; on any error nothing.
template <class Record, class Flags>
Result<Record> recordFromFile(std::span<const SettingRow<Record, Flags>> rows, const std::string& path) {
  Record r;
  const auto fields = fileFieldsOf(rows, r);
  RETURN_IF_ERROR(readSettingsFile(path, fields));
  return r;
}

template <class Record, class Flags>
Record mergeEnvInto(std::span<const SettingRow<Record, Flags>> rows, Record r) {
  using namespace settings_detail;
  for (const auto& row : rows) {
    if (row.env.empty() || row.rule == ReadRule::FileOnly) continue;
    const auto text = envText(row.env, row.rule);
    if (!text) continue;
    std::visit(
        [&](auto member) {
          auto& field = r.*member;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            field = *text;
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
            if (auto b = boolWord(*text)) field = *b;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            if (auto n = envInt(*text, row.rule)) field = *n;
          } else if constexpr (std::is_same_v<T, double>) {
            if (auto d = envDouble(*text)) field = *d;
          }
        },
        row.member);
  }
  return r;
}

template <class Record, class Flags>
Flags registerFlagsFrom(std::span<const SettingRow<Record, Flags>> rows, FlagSet& set) {
  Flags flags;
  for (const auto& row : rows) {
    std::visit(
        [&](auto field) {
          using T = decltype(field);
          // clang-format off
          if constexpr (std::is_same_v<T, std::string* Flags::*>) {
            flags.*field = set.addString(row.flag, row.help);
          } else if constexpr (std::is_same_v<T, std::int64_t* Flags::*>) {
            flags.*field = set.addInt64(row.flag, row.help);
          } else if constexpr (std::is_same_v<T, double* Flags::*>) {
            flags.*field = set.addFloat64(row.flag, row.help);
          } else if constexpr (std::is_same_v<T, OptionalBool* Flags::*>) {
            flags.*field = set.addOptionalBool(row.flag, row.help);
          }
          // clang-format on
        },
        row.flagField);
  }
  return flags;
}

template <class Record, class Flags>
Record mergeFlagsInto(std::span<const SettingRow<Record, Flags>> rows, const Flags& flags, Record r) {
  using namespace settings_detail;
  for (const auto& row : rows) {
    if (std::holds_alternative<std::monostate>(row.flagField)) continue;
    std::visit(
        [&](auto member, auto field) {
          if constexpr (!std::is_same_v<decltype(field), std::monostate>) {
            const auto* given = flags.*field;
            if (!given) return;
            auto& target = r.*member;
            using T = std::remove_cvref_t<decltype(target)>;
            using G = std::remove_cvref_t<decltype(*given)>;
            if constexpr (std::is_same_v<G, std::string> && std::is_same_v<T, std::string>) {
              if (flagTextGiven(*given, row.rule)) target = *given;
            } else if constexpr (std::is_same_v<G, OptionalBool> &&
                                 (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>)) {
              if (given->IsSet) target = given->Value;
            // The formatter would take the spaces around this "&&" away.
            // clang-format off
            } else if constexpr ((std::is_same_v<G, std::int64_t> || std::is_same_v<G, double>) &&
                                 std::is_same_v<T, G>) {
            // clang-format on
              if (*given > 0) target = *given;
            }
          }
        },
        row.member, row.flagField);
  }
  return r;
}

// The pairs this record shows, with their places; the caller sorts them.
template <class Record, class Flags>
void startupPairsOf(std::span<const SettingRow<Record, Flags>> rows, const Record& r, std::vector<StartupPair>& out) {
  using namespace settings_detail;
  for (const auto& row : rows) {
    if (row.show == Show::Never) continue;
    std::optional<std::string> value;
    std::visit(
        [&](auto member) {
          const auto& field = r.*member;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (row.show != Show::WhenSet || !field.empty()) value = showText(field, row.show);
          } else if constexpr (std::is_same_v<T, bool>) {
            if (row.show != Show::WhenSet || field) value = std::string(field ? "true" : "false");
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            if (row.show != Show::WhenSet || field) value = std::string(field.value_or(true) ? "true" : "false");
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            value = showInt(field);
          } else if constexpr (std::is_same_v<T, double>) {
            value = showDouble(field);
          }
        },
        row.member);
    if (value) out.push_back({row.startupPosition, std::string(startupLabel(row.env)), std::move(*value)});
  }
}

template <class Record, class Flags>
void envNamesOf(std::span<const SettingRow<Record, Flags>> rows, std::vector<std::string>& out) {
  for (const auto& row : rows) {
    if (!row.env.empty()) out.emplace_back(row.env);
  }
}

}  // namespace ombrel
