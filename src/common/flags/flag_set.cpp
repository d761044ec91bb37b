/*
 * Keeps typed flags in a map by name and fills them from command-line arguments. Registration
 * hands out a pointer into the stored value, and parsing later writes through the same storage, so
 * callers see results without asking the set again. parse repeats parseOne, which takes one flag
 * off the front of the arguments, until it reports an end, a help request or an error. All flags
 * must be registered before parsing starts.
 */
#include "common/flags/flag_set.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/flags/number_syntax.h"

namespace ombrel {

// The alternative held by value is fixed at registration and must not change afterwards, since the
// pointers handed out point inside it.
struct FlagSet::Flag {
  std::string help;
  std::variant<std::string, std::int64_t, double, OptionalBool> value;

  // The usage line's kind word with its leading blank; none for OptionalBool.
  std::string_view kindWord() const {
    // Indexed by the variant's alternative, so the words must stay in the order of its types.
    static constexpr std::string_view kWords[] = {" string", " int", " float", ""};
    return kWords[value.index()];
  }

  // Stores a text, integer or float value; OptionalBool is handled apart
  // because its refusal reads differently.
  std::optional<NumberError> setValue(std::string_view text) {
    // Assigns in place to keep handed-out pointers valid. An empty result means success; a refused
    // number leaves the old value.
    if (auto* s = std::get_if<std::string>(&value)) {
      *s = std::string(text);
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
      auto n = parseInt64(text, 0);
      if (!n) return n.error();
      *i = *n;
    } else if (auto* d = std::get_if<double>(&value)) {
      auto f = parseFloat64(text);
      if (!f) return f.error();
      *d = *f;
    }
    return std::nullopt;
  }
};

namespace {

[[noreturn]] void registrationFault(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(name.size()),
               name.data());
  std::abort();
}

}  // namespace

// Defined here, where Flag is complete, because destroying the map's unique_ptr elements needs the
// full type.
FlagSet::FlagSet() = default;
FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::add(std::string_view name, std::string_view help, Kind kind) {
  // Names that parseOne could not match are refused at once: it rejects a further leading dash and
  // cuts the name at "=".
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) {
    registrationFault("flag has an invalid name", name);
  }
  if (flags_.contains(name)) registrationFault("flag redefined", name);
  // Each flag has its own heap allocation, so its address stays the same as the map grows.
  auto flag = std::make_unique<Flag>();
  flag->help = std::string(help);
  switch (kind) {
    case Kind::String: flag->value = std::string(); break;
    case Kind::Int64: flag->value = std::int64_t{0}; break;
    case Kind::Float64: flag->value = 0.0; break;
    case Kind::OptionalBool: flag->value = OptionalBool{}; break;
  }
  return *flags_.emplace(std::string(name), std::move(flag)).first->second;
}

std::string* FlagSet::addString(std::string_view name, std::string_view help) {
  return std::get_if<std::string>(&add(name, help, Kind::String).value);
}

std::int64_t* FlagSet::addInt64(std::string_view name, std::string_view help) {
  return std::get_if<std::int64_t>(&add(name, help, Kind::Int64).value);
}

double* FlagSet::addFloat64(std::string_view name, std::string_view help) {
  return std::get_if<double>(&add(name, help, Kind::Float64).value);
}

OptionalBool* FlagSet::addOptionalBool(std::string_view name, std::string_view help) {
  return std::get_if<OptionalBool>(&add(name, help, Kind::OptionalBool).value);
}

// Stops at the first error, but flags stored before it keep their new values.
ParseResult FlagSet::parse(std::span<const std::string> args) {
  bool more = true;
  while (more) {
    auto result = parseOne(args, more);
    if (result.outcome != ParseResult::Outcome::Ok) return result;
  }
  return {};
}

ParseResult FlagSet::parseOne(std::span<const std::string>& args, bool& more) {
  const auto failed = [](std::string line) { return ParseResult{ParseResult::Outcome::Error, std::move(line)}; };
  // Stays false on each early return; only a fully stored flag sets it to true and lets parse
  // continue.
  more = false;
  if (args.empty()) return {};
  const std::string& arg = args.front();
  // An empty argument or a lone "-" counts as a plain argument and ends the flags.
  if (arg.size() < 2 || arg[0] != '-') return {};
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) return {};  // a lone "--" ends the flags
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return failed("bad flag syntax: " + arg);
  // Only the span moves on; arg and the views cut from it still refer to the caller's strings.
  args = args.subspan(1);

  std::string_view value;
  bool hasValue = false;
  // Splits at the first "=", so "-tags=a=b" gives the value "a=b". hasValue keeps "-tags=", an
  // explicit empty text, apart from "-tags".
  if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the name is not registered, so a flag registered as "h" or "help" takes
    // precedence.
    if (name == "help" || name == "h") return {ParseResult::Outcome::Help, {}};
    return failed(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& flag = *it->second;

  if (auto* optional = std::get_if<OptionalBool>(&flag.value)) {
    // Boolean-style flags take a value only after "="; alone they mean true.
    if (auto set = optional->Set(hasValue ? value : "true"); !set) {
      return failed(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, set.error().message()));
    }
    more = true;
    return {};
  }

  // The next argument is taken whatever it looks like: "-name -url" stores "-url" as the name.
  if (!hasValue && !args.empty()) {
    value = args.front();
    hasValue = true;
    args = args.subspan(1);
  }
  if (!hasValue) return failed(fmt::format("flag needs an argument: -{}", name));

  if (const auto refused = flag.setValue(value)) {
    return failed(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, numberErrorText(*refused)));
  }
  more = true;
  return {};
}

void FlagSet::parseOrExit(std::string_view programName, std::span<const std::string> args) {
  const ParseResult result = parse(args);
  switch (result.outcome) {
    case ParseResult::Outcome::Ok: return;
    case ParseResult::Outcome::Help: std::cerr << usage(programName) << std::flush; std::exit(0);
    case ParseResult::Outcome::Error:
      std::cerr << result.error << '\n' << usage(programName) << std::flush;
      std::exit(2);
  }
}

std::string FlagSet::usage(std::string_view programName) const {
  std::string text = fmt::format("Usage of {}:\n", programName);
  for (const auto& [name, flag] : flags_) {
    // A text flag "url" gives "  -url string", with its help on the next line.
    text += fmt::format("  -{}{}\n    \t{}\n", name, flag->kindWord(), flag->help);
  }
  return text;
}

FlagSet& commandLine() {
  // Built on the first call, so code running during static initialization can already register
  // flags.
  static FlagSet set;
  return set;
}

}  // namespace ombrel
