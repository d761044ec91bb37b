/*
 * Turns a task's typed variables into plain text and looks them up by name. valueText is the place
 * where a typed value becomes text; it and the list and map helpers call each other, so nested
 * values come out in one string. checkVariableNames judges the names and changes nothing, while
 * buildVarMap skips a blank name instead of reporting it, so a caller that wants bad names refused
 * has to run the check itself. The map keeps text as given, and trimming happens at lookup.
 */
#include "internal/vars/vars.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "common/base/text.h"

namespace ombrel {
namespace {

// Elements are joined bare, so [1, [true, "a b"]] becomes "[1 [true a b]]" and the limits between
// elements cannot be read back. An empty list gives "[]".
std::string listText(const Value::List& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += valueText(list[i]);
  }
  return out + "]";
}

// std::map keeps keys in byte order already.
std::string mapText(const Value::Map& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    out += key + ":" + valueText(value);
  }
  return out + "]";
}

bool isEnvironmentName(std::string_view name) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // The empty test comes first because front() on an empty view is undefined. Letters are compared
  // as ASCII ranges, so the locale has no say and a UTF-8 letter is refused.
  if (name.empty() || !isAlpha(name.front())) return false;
  return std::ranges::all_of(name, [&](char c) { return isAlpha(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

Status checkVariableNames(const std::vector<TaskVariable>& vars) {
  for (const auto& var : vars) {
    // Anything else would be dropped, or read by the engine as another name
    // ("A=B" sets A), behind the task's back.
    if (!isEnvironmentName(trimmed(var.Name)))
      return fail(
          fmt::format("invalid task variable name {}: a name is letters, digits and \"_\", "
                      "and does not begin with a digit",
                      quote(var.Name)));
  }
  return {};
}

std::string valueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(boolText(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return formatNumber(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Value::List>) {
          return listText(x);
        } else {
          return mapText(x);
        }
      },
      v.v);
}

std::string VarMap::getString(std::string_view name) const {
  // std::less<> lets find compare the view with the stored strings directly, without building a
  // std::string.
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : trimmed(it->second);
}

std::pair<bool, bool> VarMap::getBool(std::string_view name) const {
  // "no" gives {false, true} and "maybe" {false, false}: the second member tells a real false from
  // a word that was not understood.
  if (auto b = boolWord(getString(name))) return {*b, true};
  return {false, false};
}

std::optional<std::string> VarMap::raw(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

VarMap buildVarMap(const std::vector<TaskVariable>& vars) {
  VarMap m;
  for (const auto& var : vars) {
    std::string name = trimmed(var.Name);
    if (name.empty()) continue;
    // Keys are compared after trimming, so " A" and "A" are one variable and the later one stays.
    m.set(std::move(name), valueText(var.value));
  }
  return m;
}

std::vector<VariableSpec> codeVariableSpecs(std::string_view defaultLanguage) {
  return {
      {.Name = "CODE_LANGUAGE",
       .Description = "Язык кода: python, node, typescript, go, ruby, php, bash (или алиас). Обязателен, если не задан "
                      "default_language",
       .Required = defaultLanguage.empty(),
       .Type = "string"},
      {.Name = "CODE_DEPS",
       .Description = "Список зависимостей через запятую/пробел/перенос строки (напр. requests, pandas)",
       .Type = "string"},
      {.Name = "CODE_DEPS_FILE",
       .Description = "Содержимое нативного файла зависимостей (requirements.txt / package.json / go.mod)",
       .Type = "string"},
      {.Name = "CODE_IMAGE", .Description = "Переопределение docker-образа для запуска кода", .Type = "string"},
      {.Name = "CODE_NETWORK",
       .Description = "Сеть контейнера на стадии запуска кода (none|bridge|host|<name>)",
       .Type = "string"},
      {.Name = "CODE_UPLOAD_ARTIFACTS",
       .Description = "Загружать ли файлы из $ARTIFACT_DIR как артефакты",
       .Type = "boolean"},
  };
}

}  // namespace ombrel
