// A task variable's value as it comes off the wire: protobuf bytes of a
// google.protobuf.Value, to the dynamic value, to the text the task sees.
#include "common/runner/wire_mappings.h"
#include "fuzz/fuzz_input.h"
#include "internal/vars/vars.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  google::protobuf::Value wireValue;
  if (!wireValue.ParseFromArray(data, static_cast<int>(size))) return 0;
  const Value value = valueFromProto(wireValue);  // takes the strings out of wireValue
  const std::string text = valueText(value);
  // Every value has a text form; only an empty string gives an empty one.
  if (text.empty()) FUZZ_CHECK(std::holds_alternative<std::string>(value.v));
  return 0;
}
