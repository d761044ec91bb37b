#include "common/artifact_storage/storage_endpoint.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/base/try.h"

namespace ombrel {
namespace {

namespace urls = boost::urls;

Result<urls::url> parseReference(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return fail(fmt::format("parse {}: {}", quote(text), parsed.error().message()));
  return urls::url(*parsed);
}

}  // namespace

Result<std::string> storageEndpoint(std::string_view baseURL, std::string_view path) {
  if (baseURL.empty()) return fail("url is empty");
  // The same rule as the stream's: without "://" the scheme is https. Parsed as
  // written, "host:8443" reads as the scheme "host" (and the HTTP client then
  // guesses plain http, token and all), and "127.0.0.1:8443" does not parse.
  ASSIGN_OR_RETURN(urls::url u, baseURL.find("://") == std::string_view::npos
                                    ? parseReference("https://" + std::string(baseURL))
                                    : parseReference(baseURL));
  const std::string joined = joinPath(u.path(), path.empty() ? std::string_view("/") : path);
  u.remove_query();
  u.remove_fragment();
  // Boost.URL 1.81 writes a lone "/" path as "/./"; the root is appended by hand.
  if (joined == "/") {
    u.set_path("");
    return std::string(u.buffer()) + "/";
  }
  u.set_path(joined);
  return std::string(u.buffer());
}

}  // namespace ombrel
