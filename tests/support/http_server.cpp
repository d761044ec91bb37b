/*
 * Runs an httplib server on its own thread and passes each GET, HEAD, POST or PUT, whatever its
 * path, to one handler. The handler logs the request, waits while replies are held, then answers
 * with the reply set at that moment. The test's thread and the server's threads meet only in the
 * state under one mutex, and a condition variable wakes held requests. Destruction has to free
 * those requests before it stops the server and joins the thread.
 */
#include "support/http_server.h"

#include <httplib.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ombrel::testing {
namespace {

// httplib parses multipart bodies itself and then hides the raw bytes; the
// content type is moved aside before routing so the body arrives untouched.
constexpr const char* kParkedContentType = "X-Test-Parked-Content-Type";

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// httplib adds the connection's addresses to the request headers under these names, so they are
// filtered out of the record.
bool serverOwnEntry(const std::string& name) {
  for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
    if (name == own) return true;
  return false;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

// Tells an absent header (0) from one sent with an empty value (1), which header() can't, and
// shows repeats, of which header() returns the first.
std::size_t RecordedRequest::headerCount(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += sameName(k, name) ? 1 : 0;
  return n;
}

// The fields above the mutex are set before the serving thread starts and don't change afterwards,
// so handlers read them without a lock.
struct TestHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  bool tls = false;
  int port = 0;
  std::uint64_t bodyLimit = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  CannedReply reply;                   // guarded by mu
  bool holding = false;                // guarded by mu
  bool stopping = false;               // guarded by mu
  std::function<void()> onHeld;        // guarded by mu
  std::vector<RecordedRequest> log;    // guarded by mu

  // The body is read before the lock is taken, so a slow upload doesn't block other requests or
  // the test's own calls.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest rec = record(req, reader);
    std::function<void()> held;
    std::unique_lock lock(mu);
    // Logged before any wait, so requests() already shows a request whose reply is still held.
    log.push_back(std::move(rec));
    if (holding) {
      held = onHeld;
      // The callback runs unlocked because it may call release() or setReply(), which take the
      // same mutex. If it releases, the wait below ends at once.
      lock.unlock();
      if (held) held();
      lock.lock();
      cv.wait(lock, [&] { return !holding || stopping; });
    }
    // Read after the wait, so a setReply() made during the hold decides what the held request
    // gets.
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType);
  }

  RecordedRequest record(const httplib::Request& req, const httplib::ContentReader* reader) const {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) {
      if (serverOwnEntry(k)) continue;
      rec.headers.emplace_back(k == kParkedContentType ? "Content-Type" : k, v);
    }
    // Without a reader httplib has already put any body in req.body, and the body limit isn't
    // applied.
    if (reader == nullptr) {
      rec.body = req.body;
      rec.bodySize = req.body.size();
      return rec;
    }
    (*reader)([&](const char* data, std::size_t n) {
      // With a limit of 10 and two chunks of 8 bytes, the body keeps 8 and then 2 bytes while
      // bodySize reaches 16. Returning true keeps the reader going, so the upload is drained to
      // its end.
      if (rec.body.size() < bodyLimit) rec.body.append(data, std::min<std::uint64_t>(n, bodyLimit - rec.body.size()));
      rec.bodySize += n;
      return true;
    });
    return rec;
  }
};

std::unique_ptr<TestHttpServer> TestHttpServer::start(const Options& options) {
  // A reply written to a client that gave up must not kill the test binary.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->bodyLimit = options.bodyLimit;
  if (!options.certFile.empty()) {
    impl->tls = true;
    impl->server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  // The handlers keep this pointer; it stays valid when the unique_ptr moves into the
  // TestHttpServer, since the Impl itself doesn't move.
  Impl* raw = impl.get();
  raw->server->set_keep_alive_timeout(1);
  raw->server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is the server's own, non-const one.
    auto& r = const_cast<httplib::Request&>(req);
    if (auto it = r.headers.find("Content-Type"); it != r.headers.end()) {
      std::string value = it->second;
      r.headers.erase(it);
      r.headers.emplace(kParkedContentType, std::move(value));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto withBody = [raw](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    raw->handle(req, res, &reader);
  };
  // httplib routes HEAD through the Get handlers too, so those requests are recorded here with
  // their own method.
  auto withoutBody = [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res, nullptr); };
  raw->server->Post(".*", withBody);
  raw->server->Put(".*", withBody);
  raw->server->Get(".*", withoutBody);
  // Binding before the thread starts makes the port known to baseURL() and port() as soon as
  // start() returns.
  raw->port = raw->server->bind_to_any_port("127.0.0.1");
  if (raw->port <= 0 || !raw->server->is_valid()) {
    std::fprintf(stderr, "test HTTP server: cannot listen\n");
    std::abort();
  }
  // start() then waits until the server runs, so that neither the first request nor an early
  // stop() comes too soon.
  raw->thread = std::thread([raw] { raw->server->listen_after_bind(); });
  while (!raw->server->is_running()) std::this_thread::yield();
  return std::unique_ptr<TestHttpServer>(new TestHttpServer(std::move(impl)));
}

TestHttpServer::TestHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before stop(), because join() would otherwise wait for handlers still blocked in a hold.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

std::string TestHttpServer::baseURL() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

int TestHttpServer::port() const { return impl_->port; }

void TestHttpServer::setReply(CannedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(reply);
}

void TestHttpServer::holdReplies(std::function<void()> onHeld) {
  std::lock_guard lock(impl_->mu);
  impl_->holding = true;
  impl_->onHeld = std::move(onHeld);
}

void TestHttpServer::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->holding = false;
  }
  impl_->cv.notify_all();
}

// Returns a copy made under the lock, so later requests don't change what the caller holds.
std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace ombrel::testing
