/*
 * Frames a streamed file as a form upload; artifactForm puts one boundary into the header, the
 * head and the tail, which must agree for the body to be split.
 */
#include "common/artifact_storage/multipart_form.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/base/uuid.h"

namespace ombrel {

std::string newBoundary() {
  std::array<std::uint8_t, 30> bytes{};
  randomBytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two digits per byte keep leading zeros: 10 gives "0a", not "a".
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

MultipartFraming artifactForm(std::string_view boundary, std::string_view fileName) {
  MultipartFraming f;
  f.contentType = fmt::format("multipart/form-data; boundary={}", boundary);
  f.head = fmt::format(
      "--{0}\r\n"
      "Content-Disposition: form-data; name=\"category\"\r\n\r\n"
      "runnerArtifact\r\n"
      "--{0}\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"{1}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, escapeQuotes(fileName));
  // The leading CRLF belongs to the delimiter, not to the file, whose bytes go between head and
  // tail unchanged.
  f.tail = fmt::format("\r\n--{}--\r\n", boundary);
  return f;
}

}  // namespace ombrel
