// The reference control server, for local runs and tests: serves the runner
// stream on 127.0.0.1 (plain text or TLS), records what every stream receives,
// lets the caller talk to the current stream, end it, refuse streams, and restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "runner/v1/runner.grpc.pb.h"

namespace ombrel::devserver {

namespace wire = ::solvarin::runner::v1;
using std::chrono::steady_clock;

class ControlServer {
 public:
  struct Options {
    int port = 0;         // 0: the system chooses; kept across restarts
    std::string certPem;  // TLS when both are set
    std::string keyPem;
    // When set, calls whose "authorization" entry differs are refused as unauthenticated.
    std::string requiredAuthorization;
    // Called on a gRPC thread for every message received, after it is recorded,
    // without the server's lock held: it may call send.
    std::function<void(const wire::RunnerToServer&)> onMessage;
    // Called on a gRPC thread when an accepted stream has ended.
    std::function<void()> onStreamEnd;
    // When set, every stream's messages are acknowledged (the newest received,
    // at least every `ackEvery` messages or `ackInterval`), and a message whose
    // ID was received before is counted as a duplicate and neither recorded
    // nor passed to onMessage.
    bool acknowledge = false;
    std::size_t ackEvery = 64;
    std::chrono::milliseconds ackInterval{100};
  };

  // What one Connect call brought.
  struct StreamRecord {
    steady_clock::time_point openedAt;
    std::optional<std::string> authorization;  // the metadata entry, when sent
    bool refused = false;                       // ended at once by refuseStreams
    bool ended = false;
    steady_clock::time_point endedAt;
    std::vector<wire::RunnerToServer> messages;  // in arrival order
  };

  // Nothing when the port cannot be bound.
  static std::unique_ptr<ControlServer> start(Options options);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string url() const;

  // Sends to the newest stream that is still open; false when there is none.
  bool send(const wire::ServerToRunner& msg);
  // Ends the newest open stream with `status`, after what was sent to it.
  bool endStream(grpc::Status status = grpc::Status::OK);
  // Ends every new stream at once with `status` until `until` (none: until
  // acceptStreams).
  void refuseStreams(grpc::Status status, std::optional<steady_clock::time_point> until = std::nullopt);
  void acceptStreams();
  // Stops reading every open stream after the message being read, so that the
  // runner's writes back up as against a server that stalls; resumeReading
  // reads on. Streams opened meanwhile are read as usual.
  void pauseReading();
  void resumeReading();

  // Ends every stream and stops listening; the records stay.
  void shutdown();
  // Listens again on the same port.
  bool restart();

  std::vector<StreamRecord> streams() const;
  // Messages dropped as duplicates (with `acknowledge`).
  std::size_t duplicates() const;
  // Messages of every stream, oldest stream first.
  std::vector<wire::RunnerToServer> allMessages() const;

  // Waits until `n` calls were accepted (refused calls excluded).
  bool waitForStreams(std::size_t n, steady_clock::duration timeout) const;
  // Waits until `n` calls arrived, refused ones included.
  bool waitForCalls(std::size_t n, steady_clock::duration timeout) const;
  // The first message, in any stream, that satisfies `pred`.
  std::optional<wire::RunnerToServer> waitForMessage(const std::function<bool(const wire::RunnerToServer&)>& pred,
                                                     steady_clock::duration timeout) const;
  // Waits until `pred` holds over the records. `pred` runs under the server's
  // lock, so it must not call back into the server.
  bool waitFor(const std::function<bool(const std::vector<StreamRecord>&)>& pred, steady_clock::duration timeout) const;

 private:
  class Reactor;
  class Service;

  explicit ControlServer(Options options);
  bool listen();
  // Called by the service on gRPC threads.
  grpc::ServerBidiReactor<wire::RunnerToServer, wire::ServerToRunner>* openStream(grpc::CallbackServerContext* ctx);
  // False for a duplicate, which is not recorded.
  bool record(std::size_t stream, const wire::RunnerToServer& msg);
  void acknowledgeLoop(const std::stop_token& stop);
  void closed(std::size_t stream, const Reactor* reactor);
  std::shared_ptr<Reactor> newest() const;
  std::vector<std::shared_ptr<Reactor>> openStreams() const;

  const Options options_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;  // owned by the controlling thread

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<StreamRecord> records_;            // guarded by mu_
  std::vector<std::shared_ptr<Reactor>> open_;  // guarded by mu_; accepted streams not yet done, oldest first
  std::size_t live_ = 0;  // guarded by mu_; calls not yet done, refused ones included
  std::optional<grpc::Status> refuseWith_;  // guarded by mu_
  std::optional<steady_clock::time_point> refuseUntil_;  // guarded by mu_
  std::unordered_set<std::string> seenIDs_;              // guarded by mu_; with `acknowledge`
  std::size_t duplicates_ = 0;                           // guarded by mu_
  std::jthread acker_;  // sends the acknowledgements that fall due by time; last, so it ends first
};

}  // namespace ombrel::devserver
