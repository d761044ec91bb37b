// Reading the storage service's reply: the artifact identifier from a flat
// record or from the service's response envelope.
#pragma once

#include <string>
#include <string_view>

namespace ombrel {

// The identifier in `body`, or "" when the body holds none in a usable shape.
// `artifact_id` wins over `id`; the flat record is tried before the envelope.
std::string parseArtifactID(std::string_view body);

}  // namespace ombrel
