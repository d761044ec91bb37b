#include "common/artifact_storage/storage_reply.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/base/text.h"

namespace ombrel {
namespace {

// Keys are visited in document order, so that of two keys naming the same
// field the later one wins.
using Json = nlohmann::ordered_json;

struct FlatRecord {
  std::string id;
  std::string artifactID;
};

struct Envelope {
  bool success = false;
  std::optional<Json> data;
};

// The field a key decodes into: an exact match first, else one that differs
// only in letter case; -1 when the key names no field.
template <std::size_t N>
int fieldIndex(const std::array<std::string_view, N>& fields, const std::string& key) {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i] == key) return static_cast<int>(i);
  const std::string lowered = asciiLower(key);
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i] == lowered) return static_cast<int>(i);
  return -1;
}

// Decodes an object whose fields are all strings; a null document or a null
// value leaves fields empty, any other non-string value fails the decoding.
template <std::size_t N>
std::optional<std::array<std::string, N>> decodeStrings(const Json& doc,
                                                        const std::array<std::string_view, N>& fields) {
  std::array<std::string, N> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    const int i = fieldIndex(fields, key);
    if (i < 0 || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    out[i] = value.template get<std::string>();
  }
  return out;
}

std::optional<FlatRecord> decodeFlat(const Json& doc) {
  auto values = decodeStrings(doc, std::array<std::string_view, 2>{"id", "artifact_id"});
  if (!values) return std::nullopt;
  return FlatRecord{(*values)[0], (*values)[1]};
}

bool metaDecodes(const Json& meta) {
  return decodeStrings(meta, std::array<std::string_view, 4>{"timestamp", "version", "path", "method"}).has_value();
}

std::optional<Envelope> decodeEnvelope(const Json& doc) {
  Envelope out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    switch (fieldIndex(std::array<std::string_view, 3>{"success", "data", "meta"}, key)) {
      case 0:
        if (value.is_null()) break;
        if (!value.is_boolean()) return std::nullopt;
        out.success = value.get<bool>();
        break;
      case 1:
        out.data = value;  // kept undecoded, as the service's payload may be anything
        break;
      case 2:
        if (!metaDecodes(value)) return std::nullopt;
        break;
      default: break;
    }
  }
  return out;
}

std::string idOf(const FlatRecord& record) { return record.artifactID.empty() ? record.id : record.artifactID; }

}  // namespace

std::string parseArtifactID(std::string_view body) {
  if (body.empty()) return "";
  const Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return "";
  if (auto flat = decodeFlat(doc)) {
    if (auto id = idOf(*flat); !id.empty()) return id;
  }
  auto envelope = decodeEnvelope(doc);
  if (!envelope || !envelope->success || !envelope->data) return "";
  if (auto inner = decodeFlat(*envelope->data)) return idOf(*inner);
  return "";
}

}  // namespace ombrel
