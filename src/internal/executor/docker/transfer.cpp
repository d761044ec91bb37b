/*
 * Runs one HTTP exchange with the engine on a curl driver borrowed from a pool. open() sets up the
 * request and starts it, and drive() moves it on until the caller's condition holds, the exchange
 * finishes or the context ends. Meanwhile curl calls back into the static functions, which record
 * status, headers and body in the Transfer. Curl holds the object's address, so it lives on the
 * heap and must not move while the driver is in use.
 */
#include "internal/executor/docker/transfer.h"

#include <fmt/format.h>

#include "common/base/text.h"

namespace ombrel {

namespace {

// The size check comes first, so that indexing the colon stays inside the line. Letter case is
// ignored, as HTTP header names require.
bool headerNamed(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         asciiLower(line.substr(0, name.size())) == asciiLower(name);
}

}  // namespace

Result<std::unique_ptr<Transfer>> Transfer::open(const EngineEndpoint& ep, std::shared_ptr<CurlDriverPool> drivers,
                                                 const char* method, const std::string& path, std::string* jsonBody,
                                                 BodyMode mode) {
  auto driver = drivers->take();
  if (!driver) return fail("error during connect: cannot initialise the HTTP client");
  std::unique_ptr<Transfer> t(new Transfer());
  // Set before anything can fail, since failure() puts the host in its message.
  t->host_ = ep.host;
  t->mode_ = mode;
  t->drivers_ = std::move(drivers);
  t->driver_ = std::move(*driver);

  CurlDriver& d = *t->driver_;
  const std::string url = ep.url(path);
  // Curl copies string options such as this one, so the local url may go away when open() returns.
  d.setOption(CURLOPT_URL, url.c_str());
  d.setOption(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!ep.socketPath.empty()) d.setOption(CURLOPT_UNIX_SOCKET_PATH, ep.socketPath.c_str());
  if (ep.tls) {
    // With verification on, 2 also requires the certificate to match the host name.
    d.setOption(CURLOPT_SSL_VERIFYPEER, ep.tlsVerify ? 1L : 0L);
    d.setOption(CURLOPT_SSL_VERIFYHOST, ep.tlsVerify ? 2L : 0L);
    if (!ep.caFile.empty()) d.setOption(CURLOPT_CAINFO, ep.caFile.c_str());
    if (!ep.certFile.empty()) d.setOption(CURLOPT_SSLCERT, ep.certFile.c_str());
    if (!ep.keyFile.empty()) d.setOption(CURLOPT_SSLKEY, ep.keyFile.c_str());
  }
  std::string_view m = method;
  if (m == "POST") {
    d.setOption(CURLOPT_POST, 1L);
    // Curl does not copy POSTFIELDS, so the body is moved into a member that lives as long as the
    // request. The caller's string is given up. Without a body, the size of 0 sends an empty POST.
    if (jsonBody) t->postBody_ = std::move(*jsonBody);
    d.setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->postBody_.size()));
    d.setOption(CURLOPT_POSTFIELDS, t->postBody_.data());
  } else if (m != "GET") {
    d.setOption(CURLOPT_CUSTOMREQUEST, method);
  }
  // No "Expect: 100-continue" round trip for small bodies.
  d.addHeader("Expect:");
  // Tests the pointer, not the text, which has been moved away by now.
  if (jsonBody) d.addHeader("Content-Type: application/json");
  d.setOption(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  d.setOption(CURLOPT_HEADERDATA, t.get());
  d.setOption(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  d.setOption(CURLOPT_WRITEDATA, t.get());
  if (mode == BodyMode::Stream) {
    // A streamed exchange gets a connection of its own, which is closed afterwards and not left
    // for other calls to reuse.
    d.setOption(CURLOPT_FRESH_CONNECT, 1L);
    d.setOption(CURLOPT_FORBID_REUSE, 1L);
    // Only over a unix socket is the one socket curl makes surely the
    // connection: over TCP it may try several addresses and close the losers.
    if (!ep.socketPath.empty()) {
      d.setOption(CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocket);
      d.setOption(CURLOPT_SOCKOPTDATA, t.get());
    }
  }
  if (auto st = d.start(); !st) return std::unexpected(t->failure(st.error()));
  return t;
}

Transfer::~Transfer() {
  // Handed back while the fields its options point at are still here; the
  // pool drops those options before anyone else gets the driver.
  if (drivers_) drivers_->give(std::move(driver_));
}

// Curl calls this once for each header line, the status line and the closing blank line included.
// An interim answer such as 100 ends in a blank line too, so only a status of 200 or more
// completes the headers. Returning less than the full size would make curl abort.
size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->status_ = t->driver_->responseCode();
  } else if (headerNamed(line, "API-Version")) {
    t->apiVersion_ = trimmed(line.substr(line.find(':') + 1));
  } else if (trimSpace(line).empty() && t->status_ >= 200) {
    t->headersDone_ = true;
  }
  return size * n;
}

size_t Transfer::onBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  // Body bytes prove that the headers are over.
  t->headersDone_ = true;
  // An error's body carries the engine's message, so it is kept in any mode.
  if (t->mode_ != BodyMode::Discard || t->status_ >= 400) t->body_.append(data, size * n);
  return size * n;
}

int Transfer::onSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(self)->streamSocket_ = fd;
  return CURL_SOCKOPT_OK;
}

Error Transfer::failure(const Error& cause) const {
  return Error::wrap(fmt::format("error during connect: {}: ", host_), cause);
}

// Success means that the condition held or the exchange finished without a transport error, so the
// condition may still be false. An HTTP error status also counts as success here; callers check
// status() themselves.
Status Transfer::drive(const Context& ctx, const std::function<bool()>& until) {
  auto stop = driver_->drive(ctx, until);
  if (!stop) return std::unexpected(failure(stop.error()));
  // The context's error is passed on without the connect prefix, as the engine is not at fault.
  if (*stop == CurlDriver::Stop::ContextEnded) return fail(*ctx.err());
  const CURLcode result = driver_->result();
  // Curl's result has meaning only once the exchange has finished.
  if (!finished() || result == CURLE_OK) return {};
  if (result == CURLE_COULDNT_CONNECT) {
    return fail(fmt::format("Cannot connect to the Docker daemon at {}. Is the docker daemon running?", host_));
  }
  return fail(fmt::format("error during connect: {}: {}", host_, trimmed(driver_->resultText())));
}

}  // namespace ombrel
