// A plain HTTP client (libcurl) and a promtool run, for the metrics endpoint's tests.
#pragma once

#include <optional>
#include <string>

namespace ombrel::testing {

struct HttpReply {
  long status = 0;  // 0 when no answer came
  std::string headers;
  std::string body;
};

// `method` GET, HEAD or any other (sent with a small body).
HttpReply httpFetch(const std::string& url, const std::string& method = "GET");

// promtool's verdict on an exposition text: "" when it passes, its complaint
// otherwise; nothing when promtool is not installed.
std::optional<std::string> promtoolComplaint(const std::string& exposition);

}  // namespace ombrel::testing
