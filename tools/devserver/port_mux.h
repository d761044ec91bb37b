// One listening port in front of two local back-ends: connections that open with
// the HTTP/2 preface go to the gRPC server, all others to the HTTP/1.1 storage
// server. The runner uses one base address for both its stream and its uploads.
// With TLS the multiplexer terminates it and routes by the negotiated protocol
// (ALPN): "h2" is the runner stream, "http/1.1" the uploads.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <thread>

#include "common/base/mutex.h"

namespace ombrel::devserver {

class PortMux {
 public:
  // Listens on host:port (port 0 picks a free one). Returns false with `error` set on failure.
  bool start(const std::string& host, std::uint16_t port, std::uint16_t grpcPort, std::uint16_t httpPort,
             std::string& error);
  // Serves TLS with this certificate chain and key (PEM files); call before start.
  bool useTls(const std::string& certFile, const std::string& keyFile, std::string& error);
  std::uint16_t port() const { return port_; }
  // Stops accepting and closes every open connection; joins all threads.
  void stop();
  ~PortMux() { stop(); }

 private:
  void acceptLoop();
  void serve(int client);
  void serveTls(int client);
  void track(int fd) EXCLUDES(mu_);
  void untrack(int fd) EXCLUDES(mu_);

  int listenFd_ = -1;
  std::uint16_t port_ = 0, grpcPort_ = 0, httpPort_ = 0;
  std::atomic<bool> stopping_{false};
  void* tls_ = nullptr;  // SSL_CTX*, owned
  std::thread acceptThread_;
  Mutex mu_;
  std::list<std::thread> connections_ GUARDED_BY(mu_);
  std::list<int> openFds_ GUARDED_BY(mu_);
};

}  // namespace ombrel::devserver
