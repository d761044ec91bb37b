#include "common/http/curl_driver.h"

#include "common/base/try.h"

namespace ombrel {

namespace {

// Only a safety net: a context's end and wake() interrupt the poll at once.
constexpr int kPollMillis = 5000;

Error multiError(CURLMcode code) { return Error(curl_multi_strerror(code)); }

}  // namespace

Status initCurl() {
  // curl_global_init is not thread-safe; a function-local static runs it exactly once.
  static const CURLcode kCode = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (kCode != CURLE_OK) return fail(curl_easy_strerror(kCode));
  return {};
}

Result<std::unique_ptr<CurlDriver>> CurlDriver::create() {
  RETURN_IF_ERROR(initCurl());
  std::unique_ptr<CurlDriver> d(new CurlDriver());
  d->easy_.reset(curl_easy_init());
  d->multi_.reset(curl_multi_init());
  if (!d->easy_ || !d->multi_) return fail("cannot create an HTTP client");
  d->setCommonOptions();
  return d;
}

void CurlDriver::setCommonOptions() {
  setOption(CURLOPT_ERRORBUFFER, errorBuf_);
  setOption(CURLOPT_NOSIGNAL, 1L);
  setOption(CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

void CurlDriver::recycle() {
  // A removed handle that finished hands its connection to the multi handle's cache.
  if (added_ && curl_multi_remove_handle(multi_.get(), easy_.get()) != CURLM_OK) {
    fault_ = Error("cannot reuse the HTTP client");
  }
  added_ = false;
  curl_easy_reset(easy_.get());
  headers_.reset();
  errorBuf_[0] = '\0';
  wakeRequested_ = false;
  finished_ = false;
  result_ = CURLE_OK;
  setCommonOptions();
}

Result<std::unique_ptr<CurlDriver>> CurlDriverPool::take() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto d = std::move(idle_.back());
      idle_.pop_back();
      return d;
    }
  }
  return CurlDriver::create();
}

void CurlDriverPool::give(std::unique_ptr<CurlDriver> driver) {
  if (!driver || !driver->reusable()) return;
  // Reset here, on the giver's thread: its options point into the giver's objects.
  driver->recycle();
  if (driver->fault_) return;
  MutexLock lock(mu_);
  if (idle_.size() < keep_) idle_.push_back(std::move(driver));
}

CurlDriver::~CurlDriver() {
  // Nothing to do about a failure here: both handles are cleaned up next anyway.
  if (added_) (void)curl_multi_remove_handle(multi_.get(), easy_.get());
}

void CurlDriver::check(CURLcode code) {
  if (code != CURLE_OK && !fault_) fault_ = Error(curl_easy_strerror(code));
}

void CurlDriver::addHeader(const char* line) {
  // On failure curl leaves the list as it was.
  curl_slist* longer = curl_slist_append(headers_.get(), line);
  if (!longer) return check(CURLE_OUT_OF_MEMORY);
  (void)headers_.release();  // now part of `longer`
  headers_.reset(longer);
}

void CurlDriver::setTimeout(std::chrono::milliseconds limit) {
  setOption(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

Status CurlDriver::start() {
  if (headers_) setOption(CURLOPT_HTTPHEADER, headers_.get());
  if (fault_) return fail(*fault_);
  if (CURLMcode code = curl_multi_add_handle(multi_.get(), easy_.get()); code != CURLM_OK)
    return fail(multiError(code));
  added_ = true;
  return {};
}

void CurlDriver::wake() {
  wakeRequested_ = true;
  // A failed wake-up leaves the poll to its interval, the safety net.
  (void)curl_multi_wakeup(multi_.get());
}

long CurlDriver::responseCode() {
  long code = 0;
  check(curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code));
  return code;
}

std::string CurlDriver::resultText() const { return errorBuf_[0] != '\0' ? errorBuf_ : curl_easy_strerror(result_); }

void CurlDriver::collectResult() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
}

Result<CurlDriver::Stop> CurlDriver::drive(const Context& ctx, const std::function<bool()>& until) {
  // Ends the poll below at once when the context ends. A failed wake-up leaves
  // the poll to its interval, the safety net.
  const EventCallback wakeOnDone(ctx.done(), [this] { (void)curl_multi_wakeup(multi_.get()); });

  if (ctx.isDone()) return Stop::ContextEnded;
  for (;;) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi_.get(), &running); code != CURLM_OK) return fail(multiError(code));
    collectResult();
    if (fault_) return fail(*fault_);
    if (finished_) return Stop::Finished;
    if (until && until()) return Stop::Condition;
    if (ctx.isDone()) return Stop::ContextEnded;
    if (CURLMcode code = curl_multi_poll(multi_.get(), nullptr, 0, kPollMillis, nullptr); code != CURLM_OK) {
      return fail(multiError(code));
    }
    // A wake() that is not the context's end hands control back to the caller.
    if (wakeRequested_.exchange(false)) return Stop::Woken;
  }
}

}  // namespace ombrel
