// One HTTP exchange with the engine, driven step by step on the shared curl
// driver so that the caller decides how far to go (headers only, the whole
// body, or the next bytes of a stream) and a context's end, or wake(), makes a
// blocked step return at once instead of at the next time-out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/http/curl_driver.h"
#include "internal/executor/docker/endpoint.h"

namespace ombrel {

class Transfer {
 public:
  // Stream keeps the body too, on a connection of its own that is never reused,
  // so that its reader may take the socket over once the head is in.
  enum class BodyMode { Keep, Discard, Stream };

  // `jsonBody` null sends no body; otherwise the body is moved out of it. The transfer starts with the first drive().
  // Its curl driver comes from `drivers` and goes back there when the exchange
  // ended cleanly, connection and all.
  static Result<std::unique_ptr<Transfer>> open(const EngineEndpoint& ep, std::shared_ptr<CurlDriverPool> drivers,
                                                const char* method, const std::string& path, std::string* jsonBody,
                                                BodyMode mode = BodyMode::Keep);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Moves the exchange on until `until()` holds, the exchange ends, or `ctx`
  // ends (its error) or wake() is called (no error). A failed exchange is an
  // error naming the engine's address.
  Status drive(const Context& ctx, const std::function<bool()>& until);
  Status driveToEnd(const Context& ctx) { return drive(ctx, {}); }
  // Safe from any thread while the transfer lives.
  void wake() { driver_->wake(); }

  bool headersDone() const { return headersDone_ || driver_->finished(); }
  bool finished() const { return driver_->finished(); }
  long status() const { return status_; }
  const std::string& apiVersion() const { return apiVersion_; }
  // Body bytes received and not yet taken.
  std::string& body() { return body_; }
  // A Stream transfer's connection over a unix socket, for plain reads once the
  // head is in and curl is no longer driven; -1 over TCP, where curl reads.
  int streamSocket() const { return streamSocket_; }

 private:
  Transfer() = default;
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onBody(char* data, size_t size, size_t n, void* self);
  static int onSocket(void* self, curl_socket_t fd, curlsocktype purpose);
  Error failure(const Error& cause) const;

  std::string host_;
  std::string postBody_;
  BodyMode mode_ = BodyMode::Keep;
  // Touched only by the thread that drives the transfer.
  bool headersDone_ = false;
  long status_ = 0;
  std::string apiVersion_;
  std::string body_;
  int streamSocket_ = -1;
  std::shared_ptr<CurlDriverPool> drivers_;
  // Last, so that curl lets go of the fields above before they go.
  std::unique_ptr<CurlDriver> driver_;
};

}  // namespace ombrel
