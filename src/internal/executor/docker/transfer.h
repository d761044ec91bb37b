// One HTTP exchange with the engine, driven step by step with curl's multi
// interface so that the caller decides how far to go (headers only, the whole
// body, or the next bytes of a stream) and a context's end, or wake(), makes a
// blocked step return at once instead of at the next time-out.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/base/context.h"
#include "common/base/error.h"
#include "internal/executor/docker/endpoint.h"

namespace ombrel {

class Transfer {
 public:
  enum class BodyMode { Keep, Discard };

  // `jsonBody` null sends no body. The transfer starts with the first drive().
  static Result<std::unique_ptr<Transfer>> open(const EngineEndpoint& ep, const char* method, const std::string& path,
                                                const std::string* jsonBody, BodyMode mode = BodyMode::Keep);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Moves the exchange on until `until()` holds, the exchange ends, or `ctx`
  // ends (its error) or wake() is called (no error). A failed exchange is an
  // error naming the engine's address.
  Status drive(const Context& ctx, const std::function<bool()>& until);
  Status driveToEnd(const Context& ctx) {
    return drive(ctx, [] { return false; });
  }
  // Safe from any thread while the transfer lives.
  void wake();

  bool headersDone() const { return headersDone_; }
  bool finished() const { return finished_; }
  long status() const { return status_; }
  const std::string& apiVersion() const { return apiVersion_; }
  // Body bytes received and not yet taken.
  std::string& body() { return body_; }

 private:
  Transfer() = default;
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onBody(char* data, size_t size, size_t n, void* self);
  void collectResult();

  std::string host_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::atomic<bool> wakeRequested_ = false;  // a wake() not yet seen by drive()
  char errorBuf_[CURL_ERROR_SIZE] = {};
  std::string postBody_;
  BodyMode mode_ = BodyMode::Keep;
  // Touched only by the thread that drives the transfer.
  bool headersDone_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  std::string apiVersion_;
  std::string body_;
};

}  // namespace ombrel
