// UUIDs: the textual forms the protocol accepts for task and connect IDs, and
// fresh random version-4 identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

using UuidBytes = std::array<std::uint8_t, 16>;

// Accepts 36 characters with hyphens, "urn:uuid:" (any case) plus that, the same
// enclosed by one character on each side, or 32 hexadecimal digits.
Result<UuidBytes> parseUUID(std::string_view text);
bool isValidUUID(std::string_view text);

// 36 characters, lower case, with hyphens.
std::string formatUUID(const UuidBytes& bytes);
std::string newUUID();

// Fills `out` with bytes from the kernel's random source.
void randomBytes(std::uint8_t* out, std::size_t n);

}  // namespace ombrel
