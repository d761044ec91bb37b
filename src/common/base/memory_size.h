// Size settings (a container's memory limit, the output cap, the largest task)
// are texts such as "512m" or "1.5 GiB"; this turns one into bytes (units are
// powers of 1024).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

// A decimal number (fraction allowed), an optional blank, then an optional unit:
// "b", or k/m/g/t/p alone or followed by "b" or "ib", in any letter case. The
// product is cut to a whole number. Errors: "invalid size: '<text>'" for no
// number, a negative one or one too large for 64 bits; "invalid suffix:
// '<unit>'"; and the number parser's own error for a malformed number.
Result<std::int64_t> parseMemorySize(std::string_view text);

}  // namespace ombrel
