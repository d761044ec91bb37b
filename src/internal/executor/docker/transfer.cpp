#include "internal/executor/docker/transfer.h"

#include <fmt/format.h>


#include "common/base/text.h"

namespace ombrel {

namespace {

// Long enough not to matter, short enough that a lost wake-up cannot hang a call.
constexpr int kPollMillis = 5000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool headerNamed(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' && asciiLower(line.substr(0, name.size())) == asciiLower(name);
}

}  // namespace

// Lets other threads interrupt curl_multi_poll; the multi handle is cleared
// under the lock before it is cleaned up, so a late wake-up is harmless.
Result<std::unique_ptr<Transfer>> Transfer::open(const EngineEndpoint& ep, const char* method, const std::string& path,
                                                 const std::string* jsonBody, BodyMode mode) {
  globalInit();
  std::unique_ptr<Transfer> t(new Transfer());
  t->host_ = ep.host;
  t->mode_ = mode;
  t->easy_ = curl_easy_init();
  t->multi_ = curl_multi_init();
  if (!t->easy_ || !t->multi_) return fail("error during connect: cannot initialise the HTTP client");

  CURL* e = t->easy_;
  const std::string url = ep.url(path);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!ep.socketPath.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, ep.socketPath.c_str());
  if (ep.tls) {
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, ep.tlsVerify ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, ep.tlsVerify ? 2L : 0L);
    if (!ep.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ep.caFile.c_str());
    if (!ep.certFile.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, ep.certFile.c_str());
    if (!ep.keyFile.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, ep.keyFile.c_str());
  }
  std::string_view m = method;
  if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (jsonBody) t->postBody_ = *jsonBody;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->postBody_.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->postBody_.data());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
  }
  // No "Expect: 100-continue" round trip for small bodies.
  t->headers_ = curl_slist_append(t->headers_, "Expect:");
  if (jsonBody) t->headers_ = curl_slist_append(t->headers_, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_multi_add_handle(t->multi_, e);
  return t;
}

Transfer::~Transfer() {
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  curl_slist_free_all(headers_);
}

void Transfer::wake() {
  wakeRequested_ = true;
  curl_multi_wakeup(multi_);
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &t->status_);
  } else if (headerNamed(line, "API-Version")) {
    t->apiVersion_ = trimmed(line.substr(line.find(':') + 1));
  } else if (trimSpace(line).empty() && t->status_ >= 200) {
    t->headersDone_ = true;
  }
  return size * n;
}

size_t Transfer::onBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->headersDone_ = true;
  // An error's body carries the engine's message, so it is kept in any mode.
  if (t->mode_ == BodyMode::Keep || t->status_ >= 400) t->body_.append(data, size * n);
  return size * n;
}

void Transfer::collectResult() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      finished_ = true;
      result_ = msg->data.result;
      headersDone_ = true;
    }
  }
}

Status Transfer::drive(const Context& ctx, const std::function<bool()>& until) {
  // Ends the poll below at once when the context ends.
  const EventCallback wakeOnDone(ctx.done(), [multi = multi_] { curl_multi_wakeup(multi); });

  if (ctx.isDone()) return fail(*ctx.err());
  for (;;) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    collectResult();
    if (until() || finished_) break;
    if (ctx.isDone()) return fail(*ctx.err());
    curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    // A wake() that is not the context's end hands control back to the caller.
    if (wakeRequested_.exchange(false)) break;
  }
  if (finished_ && result_ != CURLE_OK) {
    std::string detail = errorBuf_[0] ? errorBuf_ : curl_easy_strerror(result_);
    if (result_ == CURLE_COULDNT_CONNECT) {
      return fail(fmt::format("Cannot connect to the Docker daemon at {}. Is the docker daemon running?", host_));
    }
    return fail(fmt::format("error during connect: {}: {}", host_, trimmed(detail)));
  }
  return {};
}

}  // namespace ombrel
