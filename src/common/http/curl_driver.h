// One HTTP exchange over libcurl, driven step by step on the caller's thread
// with the multi interface: the caller decides how far each step goes, and the
// end of its context, or wake() from another thread, makes a blocked step
// return at once instead of at the next poll interval. The driver owns every
// curl handle of the exchange and checks every curl return code; users set
// their options and callbacks and read the outcome.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/mutex.h"

namespace ombrel {

struct CurlEasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// Sets libcurl up for the process, once; later calls give the first outcome.
// CurlDriver::create calls it; direct users of curl call it before anything else.
Status initCurl();

class CurlDriver {
 public:
  // Why a drive step handed control back.
  enum class Stop { Condition, Finished, ContextEnded, Woken };

  // Sets up libcurl on first use and makes the handles, with the options every
  // exchange here shares: no signals, HTTP(S) only, TLS 1.2 at least.
  static Result<std::unique_ptr<CurlDriver>> create();
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // For getinfo calls inside callbacks; options go through setOption.
  CURL* easy() const { return easy_.get(); }
  // A failure is kept and reported by start(). `value` must have the type
  // curl expects for `option` (long, curl_off_t, a pointer or a function).
  template <class T>
  void setOption(CURLoption option, T value) {
    check(curl_easy_setopt(easy_.get(), option, value));
  }
  // Appends one "Name: value" line (or "Name:" to drop a header curl adds).
  void addHeader(const char* line);
  // Ends the exchange with CURLE_OPERATION_TIMEDOUT once `limit` has passed
  // since start(), connecting included.
  void setTimeout(std::chrono::milliseconds limit);
  // Hands the exchange to the multi handle; the first drive() sends it.
  Status start();

  // Moves the exchange on until `until` holds, the exchange finishes, `ctx`
  // ends or wake() is called. An error means curl itself failed, never the
  // exchange: that one is result() once finished().
  Result<Stop> drive(const Context& ctx, const std::function<bool()>& until = {});
  // Safe from any thread while the driver lives.
  void wake();

  bool finished() const { return finished_; }
  // The exchange ended cleanly, so its connection may serve the next one.
  bool reusable() const { return finished_ && result_ == CURLE_OK && !fault_; }
  CURLcode result() const { return result_; }
  // curl's own words for a failed result: its error buffer, else the code's text.
  std::string resultText() const;
  // The status of the last response seen, 0 before one (a getinfo failure is
  // reported by the next drive step).
  long responseCode();

 private:
  friend class CurlDriverPool;

  CurlDriver() = default;
  // The options every exchange shares; create() and recycle() set them.
  void setCommonOptions();
  // Back to the state create() leaves, keeping the multi handle and with it
  // the open connection. Drops every option, so no callback or pointer of the
  // last user is left behind.
  void recycle();
  void check(CURLcode code);
  void collectResult();

  // Declared before the handles that point at them, so that they outlive them.
  char errorBuf_[CURL_ERROR_SIZE] = {};
  CurlSlist headers_;
  CurlMulti multi_;
  CurlEasy easy_;
  std::atomic<bool> wakeRequested_ = false;  // a wake() not yet seen by drive()
  // Touched only by the thread that drives the exchange.
  std::optional<Error> fault_;  // the first failed curl call
  bool added_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

// Drivers whose exchange ended cleanly, kept for the next one. Each keeps its
// connection open in its multi handle, so a later exchange with the same server
// skips the connect and the handle set-up. Safe from any thread.
class CurlDriverPool {
 public:
  explicit CurlDriverPool(std::size_t keep) : keep_(keep) {}
  // An idle driver as create() makes it, or a new one.
  Result<std::unique_ptr<CurlDriver>> take();
  // Keeps `driver` when its exchange ended cleanly and there is room; else it goes.
  void give(std::unique_ptr<CurlDriver> driver);

 private:
  const std::size_t keep_;
  Mutex mu_;
  std::vector<std::unique_ptr<CurlDriver>> idle_ GUARDED_BY(mu_);
};

}  // namespace ombrel
