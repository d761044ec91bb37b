// A logging proxy on a unix socket in front of the engine's socket: bytes pass
// through unchanged, and the time each request line was sent and the time the
// first byte of its answer came back are recorded. Pointing a client's engine
// address at it shows where the client's time goes per engine call, without
// touching the client.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"

namespace ombrel::bench {

struct EngineCall {
  int connection = 0;
  std::string method;  // "POST"
  std::string path;    // "/v1.41/containers/create?name=..." as sent
  Clock::time_point sent;
  Clock::time_point answered;  // first byte of the answer; == sent when none came
  bool gotAnswer = false;
};

class EngineProxy {
 public:
  EngineProxy(std::string listenPath, std::string enginePath);
  ~EngineProxy();
  EngineProxy(const EngineProxy&) = delete;
  EngineProxy& operator=(const EngineProxy&) = delete;

  // False with `error` set when the socket cannot be made.
  bool start(std::string& error);
  void stop();
  const std::string& path() const { return listenPath_; }

  // Every call seen so far, in the order they were sent; clears the record.
  std::vector<EngineCall> takeCalls();

 private:
  void acceptLoop();
  void pump(int client, int connection);
  void noteRequest(int connection, const char* data, std::size_t n);
  void noteAnswer(int connection);

  const std::string listenPath_, enginePath_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  std::mutex mu_;
  std::vector<EngineCall> calls_;   // guarded by mu_
  std::list<std::thread> pumps_;    // guarded by mu_
  std::list<int> openFds_;          // guarded by mu_
  int nextConnection_ = 0;          // guarded by mu_
};

}  // namespace ombrel::bench
