// A unix socket in front of the engine's that can be frozen: while frozen it
// still accepts connections and reads requests but holds every byte, in both
// directions, as a wedged engine does. Thawing lets the held bytes through, so
// a test that finds a call still hanging can release it and end cleanly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runner/executor.h"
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
  // Holds only what the engine sends on output streams (a container's attach,
  // an exec's start), as an engine too busy to copy a program's output does;
  // thaw() ends it.
  void freezeStreams();
  void thaw();

 private:
  void acceptLoop();
  // Copies `from` to `to` until `from` ends, holding bytes while frozen.
  // `stream` tells whether the connection carries an attach stream: set by
  // the pump of the request (`request` true), read by that of the answer.
  void pump(int from, int to, const std::shared_ptr<std::atomic<bool>>& stream, bool request);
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
  bool streamsFrozen_ = false;    // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::vector<int> fds_;          // guarded by mu_; every connection's two ends
  std::vector<std::thread> pumps_;  // guarded by mu_
  std::thread acceptor_;
};

// An output callback that, at its first call, freezes the proxy's output
// streams, as an engine too busy to copy a program's output does; `pause`
// after `began()` returns (none: never) they are thawed. For the tests of
// what a stage or an exec makes of such a pause.
class PausingOutput {
 public:
  PausingOutput(EngineProxy& proxy, LogCallback inner, std::optional<std::chrono::milliseconds> pause,
                std::function<void()> began = {});
  // Waits for the thaw.
  ~PausingOutput();
  PausingOutput(const PausingOutput&) = delete;
  PausingOutput& operator=(const PausingOutput&) = delete;

  LogCallback callback();

 private:
  EngineProxy& proxy_;
  const LogCallback inner_;
  const std::optional<std::chrono::milliseconds> pause_;
  const std::function<void()> began_;
  std::once_flag frozen_;
  std::thread thaw_;
};

}  // namespace ombrel::testing
