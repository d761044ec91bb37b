// One listening port in front of two local back-ends: connections that open with
// the HTTP/2 preface go to the gRPC server, all others to the HTTP/1.1 storage
// server. The runner uses one base address for both its stream and its uploads.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace ombrel::devserver {

class PortMux {
 public:
  // Listens on host:port (port 0 picks a free one). Returns false with `error` set on failure.
  bool start(const std::string& host, std::uint16_t port, std::uint16_t grpcPort, std::uint16_t httpPort,
             std::string& error);
  std::uint16_t port() const { return port_; }
  // Stops accepting and closes every open connection; joins all threads.
  void stop();
  ~PortMux() { stop(); }

 private:
  void acceptLoop();
  void serve(int client);

  int listenFd_ = -1;
  std::uint16_t port_ = 0, grpcPort_ = 0, httpPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<std::thread> connections_;  // guarded by mu_
  std::list<int> openFds_;              // guarded by mu_
};

}  // namespace ombrel::devserver
