#include "common/artifact_storage/http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/base/text.h"

namespace ombrel {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with curl's callbacks during one transfer (all on the caller's thread).
struct Exchange {
  const HttpPost* request = nullptr;
  CURL* easy = nullptr;
  std::uint64_t sent = 0;
  std::optional<Error> bodyError;
  std::string reply;
  bool replyCut = false;
  bool headersDone = false;
};

std::size_t onRead(char* buf, std::size_t size, std::size_t nitems, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const std::uint64_t left = x->request->bodySize - x->sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * nitems, left));
  if (want == 0) return 0;
  auto n = x->request->readBody(x->sent, buf, want);
  if (!n) {
    x->bodyError = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0) {
    // Content-Length is already on the wire; a short body would hang the server.
    x->bodyError = Error("request body ended before its announced length");
    return CURL_READFUNC_ABORT;
  }
  x->sent += *n;
  return *n;
}

// Lets curl resend the body from the start (a retried request on a dead connection).
int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(userdata);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > x->request->bodySize)
    return CURL_SEEKFUNC_CANTSEEK;
  x->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const std::size_t n = size * nmemb;
  const std::size_t room = x->request->replyLimit - x->reply.size();
  x->reply.append(data, std::min(n, room));
  if (n <= room) return n;
  x->replyCut = true;
  return 0;  // stops the transfer: what lies beyond the limit is not read
}

std::size_t onHeader(char* data, std::size_t size, std::size_t nitems, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const std::string_view line(data, size * nitems);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) x->headersDone = true;  // 1xx replies are interim
  }
  return size * nitems;
}

std::unique_ptr<curl_slist, SlistDeleter> headerList(const std::vector<std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // curl would add these by itself; the request carries only the headers asked for.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

void configure(CURL* easy, const HttpPost& request, Exchange& x, curl_slist* headers, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, &x);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0')
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
}

// Runs the transfer until it ends or the context does; nullopt when the context ended first.
Result<std::optional<CURLcode>> runTransfer(const Context& ctx, CURLM* multi, CURL* easy) {
  // Ends the poll below at once when the context ends.
  const EventCallback wake(ctx.done(), [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (ctx.isDone()) return std::optional<CURLcode>();
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
      return fail(curl_multi_strerror(mc));
    if (running == 0) break;
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK)
      return fail(curl_multi_strerror(mc));
  }
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return std::optional<CURLcode>(msg->data.result);
  }
  return fail("transfer ended without a result");
}

}  // namespace

Result<HttpReply> postStreamed(const Context& ctx, const HttpPost& request) {
  initCurlOnce();
  const std::string prefix = fmt::format("Post {}: ", quote(request.url));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(prefix + "cannot create an HTTP client");
  auto headers = headerList(request.headers);
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange x;
  x.request = &request;
  x.easy = easy.get();
  configure(easy.get(), request, x, headers.get(), errbuf);

  curl_multi_add_handle(multi.get(), easy.get());
  auto outcome = runTransfer(ctx, multi.get(), easy.get());
  curl_multi_remove_handle(multi.get(), easy.get());
  if (!outcome) return fail(Error::wrap(prefix, outcome.error()));

  const std::optional<CURLcode> code = *outcome;
  const bool replyComplete = code && (*code == CURLE_OK || (*code == CURLE_WRITE_ERROR && x.replyCut));
  if (!replyComplete && !x.headersDone) {
    if (!code) return fail(Error::wrap(prefix, ctx.err().value_or(canceledError())));
    if (x.bodyError) return fail(Error::wrap(prefix, *x.bodyError));
    return fail(prefix + (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(*code)));
  }
  HttpReply reply;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(x.reply);
  return reply;
}

}  // namespace ombrel
