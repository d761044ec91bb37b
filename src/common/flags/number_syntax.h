// Number readings shared by the command line and the settings layers: integers
// with base prefixes and digit-separating underscores, and decimal or
// hexadecimal floating-point numbers, each either whole or refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace ombrel {

enum class NumberError { Syntax, Range };

// "parse error" or "value out of range", the words the flag errors carry.
std::string_view numberErrorText(NumberError e);

// Reads the whole text as a signed 64-bit integer. Base 10 takes an optional
// sign and decimal digits only. Base 0 also takes the prefixes 0x, 0o and 0b,
// reads a leading 0 followed by more digits as octal, and allows underscores
// between digits (or after a prefix).
std::expected<std::int64_t, NumberError> parseInt64(std::string_view text, int base);

// Reads the whole text as a 64-bit floating-point number: decimal ("1", "1.5",
// ".5", "2e0"), hexadecimal with a p exponent ("0x1p-2"), "inf"/"infinity" and
// "nan" in any case. Underscores may separate digits. Overflow is a Range error.
std::expected<double, NumberError> parseFloat64(std::string_view text);

}  // namespace ombrel
