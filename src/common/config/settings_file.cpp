/*
 * Reads a YAML or JSON settings file into typed fields that the caller describes by key and target
 * pointer. The text is read whole, a decoder turns it into a list of assignments, and the targets
 * are written only after that, so a file that fails to read or decode changes none of them. The
 * type of a field's target pointer picks the yamlValue or jsonValue overload, and the FieldValue
 * it returns must hold that same type for store(). Keys that match no field are passed over.
 */
#include "common/config/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "common/base/files.h"
#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/base/try.h"
#include "common/base/unique_fd.h"
#include "common/flags/number_syntax.h"

namespace ombrel {
namespace {

using FieldValue = std::variant<std::string, bool, std::optional<bool>, std::int64_t, double, TextMap>;

// Values are collected first and stored only once the whole file has decoded.
struct Assignment {
  // Points into the caller's span, which must outlive the assignment.
  const FileField* field;
  FieldValue value;
};
using Assignments = std::vector<Assignment>;

void store(const Assignment& a) {
  // std::get throws when the value holds another type than the target. The overloads match by
  // construction, but the pair functions always produce a text, so a field with mappingAsPairs
  // must point at a std::string.
  std::visit([&](auto* target) { *target = std::get<std::remove_pointer_t<decltype(target)>>(a.value); },
             a.field->target);
}

// "open PATH: no such file or directory": lower case, like other error texts.
Error systemError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

Result<std::string> readWholeFile(const std::string& path) {
  // open() would stop at the NUL and open another, shorter path, so such a name is refused up
  // front.
  if (path.find('\0') != std::string::npos) return fail(systemError("open", path, EINVAL));
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is still the one from open(), since the UniqueFd constructor only stores the number.
  if (!fd.valid()) return fail(systemError("open", path, errno));
  std::string text;
  if (const int err = readAll(fd.get(), text); err != 0) return fail(systemError("read", path, err));
  return text;
}

// The last path element's part from its last dot on, in lower case.
std::string lowerExtension(std::string_view path) {
  // Cutting at the slash first keeps a dot in a directory name from counting: "/etc/app.d/runner"
  // has no extension, while "Runner.YML" gives ".yml".
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : asciiLower(last.substr(dot));
}

bool equalFoldAscii(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// ---- YAML -----------------------------------------------------------------

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Quoted and block scalars, and those tagged !!str, are texts whatever they spell.
bool isTextScalar(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == kStrTag; }

std::string describe(const YAML::Node& n) {
  if (n.IsMap()) return "a mapping";
  if (n.IsSequence()) return "a sequence";
  return quote(n.Scalar());
}

Error cannotRead(const YAML::Node& n, std::string_view as) {
  return Error(fmt::format("cannot read {} as {}", describe(n), as));
}

// The unnamed pointer only selects the overload for the field's type and is not read. In all of
// these overloads a YAML null, such as a key with nothing after it, gives the type's empty value,
// which then overwrites the target.
Result<FieldValue> yamlValue(const YAML::Node& n, std::string*) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return fail(cannotRead(n, "a text"));
  // A plain scalar is taken as it is spelled, so 123 or true without quotes is a valid text here.
  return n.Scalar();
}

Result<bool> yamlBool(const YAML::Node& n) {
  // The YAML 1.1 words are taken too: operators write "insecure: yes".
  static constexpr std::array<std::string_view, 11> kTrueWords{"true", "True", "TRUE", "y",  "Y", "yes",
                                                               "Yes",  "YES",  "on",   "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalseWords{"false", "False", "FALSE", "n",   "N",  "no",
                                                                "No",    "NO",    "off",   "Off", "OFF"};
  // A quoted "yes" is a text, so it falls through to the error and does not become true.
  if (n.IsScalar() && !isTextScalar(n)) {
    for (const auto w : kTrueWords) {
      if (n.Scalar() == w) return true;
    }
    for (const auto w : kFalseWords) {
      if (n.Scalar() == w) return false;
    }
  }
  return fail(cannotRead(n, "a boolean"));
}

Result<FieldValue> yamlValue(const YAML::Node& n, bool*) {
  if (n.IsNull()) return false;
  ASSIGN_OR_RETURN(const bool b, yamlBool(n));
  return b;
}

Result<FieldValue> yamlValue(const YAML::Node& n, std::optional<bool>*) {
  // Null gives an absent value and not false, so the field can still tell "not set" from "no".
  if (n.IsNull()) return std::optional<bool>();
  ASSIGN_OR_RETURN(const bool b, yamlBool(n));
  return std::optional<bool>(b);
}

Result<FieldValue> yamlValue(const YAML::Node& n, std::int64_t*) {
  if (n.IsNull()) return std::int64_t{0};
  // As with booleans, a quoted "5" is a text and is refused.
  if (n.IsScalar() && !isTextScalar(n)) {
    if (auto v = parseInt64(n.Scalar(), 0)) return *v;
  }
  return fail(cannotRead(n, "an integer"));
}

std::optional<double> yamlSpecialFloat(std::string_view s) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static constexpr std::array<std::string_view, 3> kInfWords{".inf", ".Inf", ".INF"};
  static constexpr std::array<std::string_view, 3> kNanWords{".nan", ".NaN", ".NAN"};
  // Compared before the sign is cut off, so "-.nan" is not accepted, while "-.inf" below loses its
  // sign, matches and gives minus infinity.
  for (const auto w : kNanWords) {
    if (s == w) return std::numeric_limits<double>::quiet_NaN();
  }
  double sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  for (const auto w : kInfWords) {
    if (s == w) return sign * kInf;
  }
  return std::nullopt;
}

Result<FieldValue> yamlValue(const YAML::Node& n, double*) {
  if (n.IsNull()) return 0.0;
  if (n.IsScalar() && !isTextScalar(n)) {
    const std::string& s = n.Scalar();
    if (auto special = yamlSpecialFloat(s)) return *special;
    // Integers are tried first, so that a spelling accepted for an integer field means the same
    // number here.
    if (auto i = parseInt64(s, 0)) return static_cast<double>(*i);
    // Bare words such as "inf" or "nan" are texts in YAML, not numbers.
    const std::string_view body = std::string_view(s).substr(s.starts_with('+') || s.starts_with('-') ? 1 : 0);
    // Looks past one sign, so "-inf" is refused like "inf", while "1e3" and ".5" do not start with
    // a letter and go on to the float parser.
    const bool word = !body.empty() && std::isalpha(static_cast<unsigned char>(body[0]));
    if (!word) {
      if (auto d = parseFloat64(s)) return *d;
    }
  }
  return fail(cannotRead(n, "a number"));
}

Result<FieldValue> yamlValue(const YAML::Node& n, TextMap*) {
  TextMap out;
  if (n.IsNull()) return out;
  if (!n.IsMap()) return fail(cannotRead(n, "a mapping of texts"));
  // Iterators hand out temporaries: keep copies of the nodes, not references.
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar() || !(value.IsScalar() || value.IsNull())) {
      return fail(Error(fmt::format("{}: cannot read {} as a text", describe(key), describe(value))));
    }
    // A null value becomes an empty text, and when a key is repeated the later value replaces the
    // earlier one.
    out[key.Scalar()] = value.IsNull() ? std::string() : value.Scalar();
  }
  return out;
}

// A mapping of scalars as "key=value,...", for a field that takes pairs.
Result<FieldValue> yamlPairs(const YAML::Node& n) {
  std::string out;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    // A null is no scalar, so a key without a value is an error here, although the text map above
    // accepts it.
    if (!key.IsScalar() || !value.IsScalar()) {
      return fail(Error(fmt::format("{}: cannot read {} as a value", describe(key), describe(value))));
    }
    // The comma goes in only once something has been written: cpu: 2 and mem: 4g give
    // "cpu=2,mem=4g". An empty mapping gives an empty text.
    out += fmt::format("{}{}={}", out.empty() ? "" : ",", key.Scalar(), value.Scalar());
  }
  return out;
}

const FileField* findExact(std::string_view key, std::span<const FileField> fields) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

Result<Assignments> decodeYaml(const std::string& text, std::span<const FileField> fields) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The library counts lines from 0, hence the + 1 here and for the keys below.
    return fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  if (doc.IsNull()) return Assignments{};  // empty or comments only: nothing set
  if (!doc.IsMap()) return fail(fmt::format("yaml: cannot read {} as a settings mapping", describe(doc)));
  Assignments out;
  std::vector<std::string> seen;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const YAML::Node keyNode = it->first;
    const YAML::Node valueNode = it->second;
    // Field keys are texts, so a null, sequence or mapping used as a key cannot match one and is
    // passed over like an unknown key.
    if (!keyNode.IsScalar()) continue;
    const std::string& key = keyNode.Scalar();
    const int line = keyNode.Mark().line + 1;
    // Runs before the field lookup, so a repeated key is an error even when no field has that
    // name.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return fail(fmt::format("yaml: line {}: mapping key {} already defined", line, quote(key)));
    }
    seen.push_back(key);
    const FileField* field = findExact(key, fields);
    if (!field) continue;
    // Only a mapping given to a pairs field is joined; a text that already has the "key=value"
    // form takes the usual path for the target's type.
    auto value = field->mappingAsPairs && valueNode.IsMap()
                     ? yamlPairs(valueNode)
                     : std::visit([&](auto* target) { return yamlValue(valueNode, target); }, field->target);
    if (!value) return fail(Error::wrap(fmt::format("yaml: line {}: {}: ", line, key), value.error()));
    out.push_back({field, std::move(*value)});
  }
  return out;
}

// ---- JSON -----------------------------------------------------------------

using Json = nlohmann::ordered_json;

// A JSON null leaves a field alone, except that it clears an optional boolean.
using JsonValue = Result<std::optional<FieldValue>>;

Error wrongJsonType(const Json& v, std::string_view as) {
  return Error(fmt::format("cannot read {} as {}", v.type_name(), as));
}

// Stricter than the YAML side: a JSON number or boolean is not taken as a text, so a name of 123
// needs its quotes.
JsonValue jsonValue(const Json& v, std::string*) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return fail(wrongJsonType(v, "a text"));
  return FieldValue(v.get<std::string>());
}

JsonValue jsonValue(const Json& v, bool*) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return fail(wrongJsonType(v, "a boolean"));
  return FieldValue(v.get<bool>());
}

JsonValue jsonValue(const Json& v, std::optional<bool>*) {
  // The outer optional is filled and the inner one empty, so decodeJson stores an absent value; a
  // plain nullopt would leave the target alone.
  if (v.is_null()) return FieldValue(std::optional<bool>());
  if (!v.is_boolean()) return fail(wrongJsonType(v, "a boolean"));
  return FieldValue(std::optional<bool>(v.get<bool>()));
}

JsonValue jsonValue(const Json& v, std::int64_t*) {
  if (v.is_null()) return std::nullopt;
  // The library keeps non-negative integers as unsigned and also calls them integers, so this test
  // must come first. Otherwise 9223372036854775808, one above the largest signed value, would
  // reach the signed read below instead of the error.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return FieldValue(static_cast<std::int64_t>(v.get<std::uint64_t>()));
    }
    return fail(Error(fmt::format("cannot read {} as a 64-bit integer", v.dump())));
  }
  if (v.is_number_integer()) return FieldValue(v.get<std::int64_t>());
  // What is left among the numbers are floats, and a whole value does not help: 1.0 and 1e3 are
  // refused like 1.5.
  if (v.is_number()) return fail(Error(fmt::format("cannot read {} as an integer", v.dump())));
  return fail(wrongJsonType(v, "an integer"));
}

JsonValue jsonValue(const Json& v, double*) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) return fail(wrongJsonType(v, "a number"));
  return FieldValue(v.get<double>());
}

JsonValue jsonValue(const Json& v, TextMap*) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return fail(wrongJsonType(v, "an object of texts"));
  TextMap out;
  for (const auto& [key, item] : v.items()) {
    // Only the inner values may be null, and they become empty texts; a null in place of the
    // object was handled above and leaves the field alone.
    if (!item.is_string() && !item.is_null()) return fail(wrongJsonType(item, "a text"));
    out[key] = item.is_null() ? std::string() : item.get<std::string>();
  }
  return FieldValue(std::move(out));
}

// An object of strings and numbers as "key=value,...", for a field that takes pairs.
JsonValue jsonPairs(const Json& v) {
  // ordered_json keeps the file's order of keys, so the pairs come out as written: cpu 2 and mem
  // "4g" give "cpu=2,mem=4g". Booleans and nulls are refused.
  std::string out;
  for (const auto& [key, item] : v.items()) {
    if (!item.is_string() && !item.is_number()) return fail(wrongJsonType(item, "a value"));
    out +=
        fmt::format("{}{}={}", out.empty() ? "" : ",", key, item.is_string() ? item.get<std::string>() : item.dump());
  }
  return FieldValue(std::move(out));
}

// An exact key wins; otherwise the first field whose key differs only in case.
const FileField* findJsonField(std::string_view key, std::span<const FileField> fields) {
  // The exact pass must finish before any folding, or a field listed earlier that differs in case
  // would take the key from its exact match.
  if (const FileField* exact = findExact(key, fields)) return exact;
  for (const auto& f : fields) {
    if (equalFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

std::string jsonParseMessage(const Json::exception& e) {
  // Drops the library's tag such as "[json.exception.parse_error.101] ".
  std::string_view what = e.what();
  // Both tests are needed: a "] " may also occur inside a message that carries no tag, and that
  // text must stay whole.
  if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Result<Assignments> decodeJson(const std::string& text, std::span<const FileField> fields) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {  // syntax errors, and numbers beyond a double
    return fail("json: " + jsonParseMessage(e));
  }
  if (doc.is_null()) return Assignments{};
  if (!doc.is_object()) return fail(fmt::format("json: cannot read {} as a settings object", doc.type_name()));
  Assignments out;
  for (const auto& [key, item] : doc.items()) {
    const FileField* field = findJsonField(key, fields);
    if (!field) continue;
    auto value = field->mappingAsPairs && item.is_object()
                     ? jsonPairs(item)
                     : std::visit([&](auto* target) { return jsonValue(item, target); }, field->target);
    if (!value) return fail(Error::wrap(fmt::format("json: {}: ", key), value.error()));
    // A good result may still be empty, which means a null that sets nothing, so no assignment is
    // made for it.
    if (*value) out.push_back({field, std::move(**value)});
  }
  return out;
}

Result<Assignments> decode(const std::string& path, const std::string& text, std::span<const FileField> fields) {
  const std::string ext = lowerExtension(path);
  if (ext == ".yml" || ext == ".yaml") return decodeYaml(text, fields);
  if (ext == ".json") return decodeJson(text, fields);
  // Other extensions are tried as YAML first, which also reads most JSON, so JSON text in such a
  // file follows the YAML rules for nulls and unquoted values. If YAML fails for whatever reason,
  // the JSON result stands, and an error then names JSON even when the text was meant as YAML.
  auto asYaml = decodeYaml(text, fields);
  if (asYaml) return asYaml;
  return decodeJson(text, fields);
}

}  // namespace

Status readSettingsFile(const std::string& path, std::span<const FileField> fields) {
  ASSIGN_OR_RETURN(const std::string text, readWholeFile(path));
  ASSIGN_OR_RETURN(const auto assignments, decode(path, text, fields));
  // Stored in file order, so when two JSON keys that differ only in case reach the same field, the
  // later one wins.
  for (const auto& a : assignments) store(a);
  return {};
}

}  // namespace ombrel
