// A small plain-HTTP server for operators' tools (metrics scrapes, health
// checks) that no client can use to block it or to fill its memory.
//
// One gate thread accepts connections and collects each request head without
// blocking; only a complete head goes to one of a fixed number of workers,
// which parse it and write the answer (cpp-httplib does both). So connections
// that send nothing, or dribble, hold no worker: they wait at the gate until
// their time-out, and beyond `maxWaiting` the oldest of them is dropped. A
// head larger than `maxHeadBytes` is refused with 431; when every worker is
// busy and `maxReady` heads wait, a new one is refused with 503. Each
// connection carries one request; bodies are never read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

struct HttpLimits {
  std::size_t workers = 2;
  std::size_t maxWaiting = 64;   // connections still sending their request head
  std::size_t maxReady = 16;     // complete heads waiting for a worker
  std::size_t maxHeadBytes = 8192;
  std::chrono::milliseconds headTimeout{5000};  // from accept to the end of the head
  std::chrono::milliseconds writeTimeout{5000};
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string allow;  // the Allow header, for 405
};

class HttpEndpoint {
 public:
  // Called on a worker thread. HEAD is answered like GET without the body.
  using Handler = std::function<HttpAnswer(std::string_view method, std::string_view path)>;

  // Binds "host:port" ("[v6]:port"; an empty host is every address; port 0
  // picks one) and starts serving. The error names the step that failed.
  static Result<std::unique_ptr<HttpEndpoint>> listen(std::string_view address, Handler handler,
                                                      HttpLimits limits = {});

  // Stops accepting, drops waiting connections and joins every thread.
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The bound address as "host:port", with the port actually chosen.
  const std::string& address() const { return address_; }

 private:
  class Impl;
  HttpEndpoint(std::unique_ptr<Impl> impl, std::string address);

  std::unique_ptr<Impl> impl_;
  std::string address_;
};

}  // namespace ombrel
