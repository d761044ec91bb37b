// The command-line flag set: typed flags registered by name, parsed with the
// single-dash convention (-x, --x, -x=v, -x v), with a generated usage text.
// Registered storage lives as long as the set; the process-wide set lives for
// the whole run, so the pointers it hands out never dangle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/flags/optional_bool.h"

namespace ombrel {

struct ParseResult {
  enum class Outcome { Ok, Help, Error };
  Outcome outcome = Outcome::Ok;
  std::string error;  // the one error line, without its newline
};

class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registers a flag whose value starts empty or 0. A name registered
  // twice is a programming error and aborts the process.
  std::string* addString(std::string_view name, std::string_view help);
  std::int64_t* addInt64(std::string_view name, std::string_view help);
  double* addFloat64(std::string_view name, std::string_view help);
  OptionalBool* addOptionalBool(std::string_view name, std::string_view help);

  // Parses the arguments after the program name. Stops at the first argument
  // that is not a flag or after a lone "--"; the rest is ignored.
  ParseResult parse(std::span<const std::string> args);

  // `parse`, then on help prints the usage and exits 0; on an error prints
  // the error line and the usage and exits 2. Both go to standard error.
  void parseOrExit(std::string_view programName, std::span<const std::string> args);

  // "Usage of <program>:" and every flag in name order.
  std::string usage(std::string_view programName) const;

 private:
  enum class Kind { String, Int64, Float64, OptionalBool };
  struct Flag;
  Flag& add(std::string_view name, std::string_view help, Kind kind);
  // Consumes one flag (and its value) from the front of `args`; `more` turns
  // false when parsing ends without an error.
  ParseResult parseOne(std::span<const std::string>& args, bool& more);

  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
};

// The process-wide flag set that both settings records register on.
FlagSet& commandLine();

}  // namespace ombrel
