// A unix socket in front of the engine's that can be frozen: while frozen it
// still accepts connections and reads requests but holds every byte, in both
// directions, as a wedged engine does. Thawing lets the held bytes through, so
// a test that finds a call still hanging can release it and end cleanly.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace ombrel::testing {

class EngineProxy {
 public:
  // `upstream` is the path of the engine's socket; `frozen` starts it silent.
  explicit EngineProxy(std::string upstream, bool frozen = false);
  ~EngineProxy();
  EngineProxy(const EngineProxy&) = delete;
  EngineProxy& operator=(const EngineProxy&) = delete;

  bool listening() const { return listenFd_ >= 0; }
  // "unix://<path>", for a client or the runner's docker_host.
  std::string host() const { return "unix://" + path_; }

  void freeze();
  void thaw();

 private:
  void acceptLoop();
  // Copies `from` to `to` until `from` ends, holding bytes while frozen.
  void pump(int from, int to);
  // Waits until `fd` is readable or the proxy is closing; false when closing.
  bool readable(int fd) const;

  const std::string upstream_;
  const TempDir dir_;
  std::string path_;
  int listenFd_ = -1;
  int closing_[2] = {-1, -1};  // a pipe whose write end is closed to wake every poll

  std::mutex mu_;
  std::condition_variable thawed_;
  bool frozen_ = false;           // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::vector<int> fds_;          // guarded by mu_; every connection's two ends
  std::vector<std::thread> pumps_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace ombrel::testing
