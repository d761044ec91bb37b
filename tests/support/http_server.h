// An in-process HTTP or HTTPS server on 127.0.0.1 for tests of HTTP clients: it
// records each request as it arrived (method, path, headers, raw body) and
// answers with a reply the test chooses. Replies can be held back to test
// cancellation and time-outs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, without the server's own entries
  std::string body;            // the raw body, cut at the server's body limit
  std::uint64_t bodySize = 0;  // bytes received in all

  // The value of the one header named `name` (any letter case); "" when absent.
  std::string header(const std::string& name) const;
  std::size_t headerCount(const std::string& name) const;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class TestHttpServer {
 public:
  struct Options {
    std::string certFile;  // with keyFile: serve HTTPS
    std::string keyFile;
    std::uint64_t bodyLimit = std::uint64_t{16} << 20;  // bytes of each body kept; larger bodies are only counted
  };

  // Binds a free port and starts serving; aborts the test binary when it can't.
  static std::unique_ptr<TestHttpServer> start(const Options& options);
  static std::unique_ptr<TestHttpServer> start() { return start(Options{}); }
  ~TestHttpServer();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string baseURL() const;
  int port() const;

  void setReply(CannedReply reply);
  // Holds every reply until release() or the server's end; each held request raises `onHeld`.
  void holdReplies(std::function<void()> onHeld = {});
  void release();

  std::vector<RecordedRequest> requests() const;

  struct Impl;

 private:
  explicit TestHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::testing
