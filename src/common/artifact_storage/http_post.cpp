/*
 * Sends one POST through curl, pulling the body from the caller's callback and collecting a
 * bounded reply. postStreamed puts an Exchange on its stack, configure registers it with the curl
 * callbacks, and drive runs the transfer until it finishes or is stopped. The callbacks can only
 * signal failure to curl by a return code, so they leave the details in the Exchange. Afterwards
 * postStreamed uses those to choose between a reply and an error.
 */
#include "common/artifact_storage/http_post.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/http/curl_driver.h"

namespace ombrel {
namespace {

// State shared with curl's callbacks during one transfer (all on the caller's thread).
struct Exchange {
  const HttpPost* request = nullptr;
  CurlDriver* driver = nullptr;
  std::uint64_t sent = 0;
  // Holds the body callback's own error, since curl's result would only say that a callback
  // aborted.
  std::optional<Error> bodyError;
  std::string reply;
  bool replyCut = false;
  bool headersDone = false;
};

std::size_t onRead(char* buf, std::size_t size, std::size_t nitems, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  // `sent` never passes `bodySize`, as onSeek bounds it and each read asks for at most what is
  // left, so this cannot wrap.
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
  // An offset equal to `bodySize` is accepted: the next onRead then finds nothing left and reports
  // the end of the body.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > x->request->bodySize)
    return CURL_SEEKFUNC_CANTSEEK;
  x->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const std::size_t n = size * nmemb;
  // The stored reply never exceeds the limit, so this cannot wrap. With a limit of 1000 and 900
  // bytes held, a 300-byte chunk adds 100, sets `replyCut` and ends the transfer.
  const std::size_t room = x->request->replyLimit - x->reply.size();
  x->reply.append(data, std::min(n, room));
  if (n <= room) return n;
  x->replyCut = true;
  return 0;  // stops the transfer: what lies beyond the limit is not read
}

std::size_t onHeader(char* data, std::size_t size, std::size_t nitems, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const std::string_view line(data, size * nitems);
  // A blank line ends a header block, and one transfer may bring several blocks.
  if (line == "\r\n" || line == "\n") {
    if (x->driver->responseCode() >= 200) x->headersDone = true;  // 1xx replies are interim
  }
  return size * nitems;
}

void configure(CurlDriver& d, const HttpPost& request, Exchange& x) {
  d.setOption(CURLOPT_URL, request.url.c_str());
  d.setTimeout(request.timeout);
  d.setOption(CURLOPT_POST, 1L);
  d.setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
  for (const auto& h : request.headers) d.addHeader(h.c_str());
  // curl would add these by itself; the request carries only the headers asked for.
  d.addHeader("Expect:");
  d.addHeader("Accept:");
  d.setOption(CURLOPT_READFUNCTION, onRead);
  d.setOption(CURLOPT_READDATA, &x);
  d.setOption(CURLOPT_SEEKFUNCTION, onSeek);
  d.setOption(CURLOPT_SEEKDATA, &x);
  d.setOption(CURLOPT_WRITEFUNCTION, onWrite);
  d.setOption(CURLOPT_WRITEDATA, &x);
  d.setOption(CURLOPT_HEADERFUNCTION, onHeader);
  d.setOption(CURLOPT_HEADERDATA, &x);
  d.setOption(CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl require that the certificate matches the host name.
  d.setOption(CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0')
    d.setOption(CURLOPT_CAINFO, caFile);
}

}  // namespace

Result<HttpReply> postStreamed(const Context& ctx, const HttpPost& request) {
  const std::string prefix = fmt::format("Post {}: ", quote(request.url));
  Exchange x;
  x.request = &request;
  auto driver = CurlDriver::create();
  if (!driver) return fail(Error::wrap(prefix, driver.error()));
  CurlDriver& d = **driver;
  x.driver = &d;
  configure(d, request, x);
  if (auto st = d.start(); !st) return fail(Error::wrap(prefix, st.error()));

  auto stop = d.drive(ctx);
  if (!stop) return fail(Error::wrap(prefix, stop.error()));
  const bool finished = *stop == CurlDriver::Stop::Finished;
  const CURLcode code = d.result();
  // Returning 0 from onWrite makes curl report a write error; with `replyCut` set, that is the
  // intended stop at the limit and counts as complete.
  const bool replyComplete = finished && (code == CURLE_OK || (code == CURLE_WRITE_ERROR && x.replyCut));
  // Once the final headers have arrived, the reply is returned even if the transfer then failed or
  // was stopped, with whatever body came in. A server that answers 413 and disconnects mid-upload
  // is thus reported by its status.
  if (!replyComplete && !x.headersDone) {
    if (!finished) return fail(Error::wrap(prefix, ctx.err().value_or(canceledError())));
    // The body's own error goes before curl's text because it names the cause.
    if (x.bodyError) return fail(Error::wrap(prefix, *x.bodyError));
    return fail(prefix + d.resultText());
  }
  HttpReply reply;
  reply.status = d.responseCode();
  reply.body = std::move(x.reply);
  return reply;
}

}  // namespace ombrel
