// The command line as the real program registers it: both flag records on a
// fresh set, then arguments separated by NUL bytes.
#include "common/config/config_flags.h"
#include "common/flags/flag_set.h"
#include "fuzz/fuzz_input.h"
#include "internal/config/code_config.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FlagSet set;
  registerConfigFlags(set);
  RegisterCodeFlags(set);
  const auto args = fuzz::splitOnNul(fuzz::asText(data, size));
  const ParseResult result = set.parse(args);
  // An error always comes with the one line that the program prints.
  FUZZ_CHECK((result.outcome == ParseResult::Outcome::Error) == !result.error.empty());
  return 0;
}
