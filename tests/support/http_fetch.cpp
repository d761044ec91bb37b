/*
 * Makes one blocking request on a curl handle of its own and gathers the raw reply, and checks a
 * metrics text by feeding it to promtool through the shell. A failed transfer shows as status 0,
 * and a promtool failure comes back as text. The two functions share no state.
 */
#include "support/http_fetch.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/scoped_env.h"

namespace ombrel::testing {
namespace {

// curl passes chunks without a terminating null, and a return value below the chunk's size would
// abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpReply httpFetch(const std::string& url, const std::string& method) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    // This replaces only the method word; the POSTFIELDS option is what makes curl send a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "x=1");
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // After a failure or time-out status stays 0, though headers and body may hold what arrived
  // before it.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

std::optional<std::string> promtoolComplaint(const std::string& exposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  const TempDir dir;
  const std::string in = dir.path() + "/scrape.txt";
  const std::string out = dir.path() + "/promtool.txt";
  std::ofstream(in, std::ios::binary) << exposition;
  const int rc = std::system(("promtool check metrics < '" + in + "' > '" + out + "' 2>&1").c_str());
  std::ifstream said(out);
  std::stringstream text;
  text << said.rdbuf();
  // Output counts as a complaint even when the exit code is 0.
  if (rc == 0 && text.str().empty()) return "";
  return text.str().empty() ? "promtool failed without a word" : text.str();
}

}  // namespace ombrel::testing
