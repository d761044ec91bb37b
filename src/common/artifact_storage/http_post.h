// One HTTP POST with a body streamed from a reader, bounded by a time-out and
// by a context whose cancellation ends the request promptly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace ombrel {

// Copies body bytes from `offset` into `buf` (at most `len`); 0 only at the end.
using BodyReader = std::function<Result<std::size_t>(std::uint64_t offset, char* buf, std::size_t len)>;

struct HttpPost {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::uint64_t bodySize = 0;        // sent as Content-Length
  BodyReader readBody;
  std::chrono::milliseconds timeout{60000};
  std::size_t replyLimit = 0;  // reply bytes kept; the rest is not read
};

struct HttpReply {
  long status = 0;
  std::string body;  // at most replyLimit bytes
};

// Fails on transport errors, the time-out and the context's end; once a final
// reply's headers are in, a failure while reading its body only cuts the body.
// TLS peers are always verified, against SSL_CERT_FILE too when it is set.
Result<HttpReply> postStreamed(const Context& ctx, const HttpPost& request);

}  // namespace ombrel
