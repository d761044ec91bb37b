// The multipart/form-data framing of an artifact upload: everything around the
// archive's bytes, so that the archive itself can be streamed from disk.
#pragma once

#include <string>
#include <string_view>

namespace ombrel {

struct MultipartFraming {
  std::string contentType;  // the request's Content-Type, naming the boundary
  std::string head;         // the category part and the file part's headers
  std::string tail;         // the end of the file part and the closing boundary
};

// 60 lower-case hexadecimal digits from 30 random bytes.
std::string newBoundary();

// A backslash and a double quote get a backslash in front.
std::string escapeQuotes(std::string_view s);

// Two parts: `category` = "runnerArtifact", then `file` named `fileName`.
MultipartFraming artifactForm(std::string_view boundary, std::string_view fileName);

}  // namespace ombrel
