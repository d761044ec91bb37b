/*
 * Translates values and names into their counterparts across the wire boundary. Protobuf values
 * are converted recursively, inner ones first, while status and type names go through exact
 * comparisons with a fallback.
 */
#include "common/runner/wire_mappings.h"

#include <cmath>

namespace ombrel {

Value valueFromProto(google::protobuf::Value& pv) {
  using K = google::protobuf::Value::KindCase;
  switch (pv.kind_case()) {
    case K::kBoolValue: return Value{pv.bool_value()};
    // The move guts the source message, so a value can be converted only once.
    case K::kStringValue: return Value{std::move(*pv.mutable_string_value())};
    case K::kNumberValue: {
      double d = pv.number_value();
      if (std::isnan(d)) return Value{std::string("NaN")};
      if (std::isinf(d)) return Value{std::string(d > 0 ? "Infinity" : "-Infinity")};
      return Value{d};
    }
    case K::kStructValue: {
      Value::Map m;
      // Keys are copied, as a protobuf map's keys are const; only the fields' values give up their
      // strings.
      for (auto& [k, field] : *pv.mutable_struct_value()->mutable_fields()) m.emplace(k, valueFromProto(field));
      return Value{std::move(m)};
    }
    case K::kListValue: {
      Value::List l;
      l.reserve(static_cast<std::size_t>(pv.list_value().values_size()));
      for (auto& e : *pv.mutable_list_value()->mutable_values()) l.push_back(valueFromProto(e));
      return Value{std::move(l)};
    }
    case K::kNullValue:
    case K::KIND_NOT_SET:
    // Null, unset and unrecognised kinds all become a default Value.
    default: return Value{};
  }
}

wire::JobStatus toWireJobStatus(std::string_view s) {
  if (s == kStatusRun) return wire::JOB_STATUS_RUN;
  if (s == kStatusCompleted) return wire::JOB_STATUS_COMPLETED;
  if (s == kStatusFailed) return wire::JOB_STATUS_FAILED;
  if (s == kStatusStopped) return wire::JOB_STATUS_STOPPED;
  return wire::JOB_STATUS_UNSPECIFIED;
}

wire::VariableType toWireVariableType(std::string_view t) {
  if (t == "number") return wire::VARIABLE_TYPE_NUMBER;
  if (t == "boolean") return wire::VARIABLE_TYPE_BOOLEAN;
  if (t == "json") return wire::VARIABLE_TYPE_JSON;
  // Matching is case-sensitive, so "Number" ends up here as a string.
  return wire::VARIABLE_TYPE_STRING;
}

}  // namespace ombrel
