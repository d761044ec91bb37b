// How many ready sandboxes to keep per language, as the warm_containers
// setting gives them: "python=2,bash=1", names and aliases of the catalogue.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

// Canonical language name -> sandboxes to keep, languages with 0 left out.
using WarmCounts = std::map<std::string, int>;

// The most sandboxes kept for one language and for all together.
inline constexpr int kMaxWarmContainers = 64;

// Empty or blank text: no pool (an empty map). Errors name the setting and the
// bad part: an unknown language, a count that is not a whole number from 0 to
// kMaxWarmContainers, a language given twice, or a total above it.
Result<WarmCounts> parseWarmCounts(std::string_view text);

}  // namespace ombrel
