#include "devserver/control_server.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <utility>

namespace ombrel::devserver {

// One Connect call. gRPC holds it until OnDone; the server's list holds it while
// it is open, so a caller can still reach it safely once gRPC has let it go.
class ControlServer::Reactor : public grpc::ServerBidiReactor<wire::RunnerToServer, wire::ServerToRunner> {
 public:
  Reactor(ControlServer& owner, std::size_t index) : owner_(owner), index_(index) {}

  void begin(std::shared_ptr<Reactor> self, std::optional<grpc::Status> refuse) {
    self_ = std::move(self);
    if (refuse) {
      finish(*refuse);
    } else {
      StartRead(&in_);
    }
  }

  // Queues a message; gRPC allows one write in flight, so the rest wait here.
  bool send(const wire::ServerToRunner& msg) {
    const wire::ServerToRunner* first = nullptr;
    {
      std::lock_guard lock(mu_);
      if (finishing_) return false;
      out_.push_back(msg);
      if (writing_) return true;
      writing_ = true;
      first = &out_.front();
    }
    StartWrite(first);
    return true;
  }

  // Ends the call once the queued messages are written.
  void finish(grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      if (finishing_) return;
      finishing_ = true;
      status_ = std::move(status);
      if (writing_) return;
    }
    Finish(status_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the runner went away
      finish(grpc::Status::OK);
      return;
    }
    owner_.record(index_, in_);
    noteForAck(in_.message_id());
    {
      std::unique_lock lock(mu_);
      if (paused_) {
        readHeld_ = true;
        const bool cancelled = cancelled_;
        lock.unlock();
        if (cancelled) finish(grpc::Status::CANCELLED);
        return;
      }
    }
    StartRead(&in_);
  }

  // A duplicate is acknowledged too: the runner still holds it.
  void noteForAck(const std::string& id) {
    if (!owner_.options_.acknowledge || id.empty()) return;
    {
      std::lock_guard lock(mu_);
      unacked_ = id;
      if (++sinceAck_ < owner_.options_.ackEvery) return;
    }
    flushAck();
  }

  // Acknowledges the newest message received, when it is not yet.
  void flushAck() {
    wire::ServerToRunner ack;
    {
      std::lock_guard lock(mu_);
      if (unacked_.empty()) return;
      ack.mutable_ack()->set_ack_message_id(std::exchange(unacked_, {}));
      sinceAck_ = 0;
    }
    send(ack);
  }

  void pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }

  void resume() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
      // Once finishing, gRPC must see no new read.
      if (!std::exchange(readHeld_, false) || finishing_) return;
    }
    StartRead(&in_);
  }

  // Without a read in flight nothing else would notice the call's end.
  void OnCancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      if (!readHeld_) return;
    }
    finish(grpc::Status::CANCELLED);
  }

  void OnWriteDone(bool ok) override {
    const wire::ServerToRunner* next = nullptr;
    bool finishNow = false;
    {
      std::lock_guard lock(mu_);
      out_.pop_front();
      if (!ok) out_.clear();
      if (!out_.empty()) {
        next = &out_.front();
      } else {
        writing_ = false;
        finishNow = finishing_;
      }
    }
    if (next) {
      StartWrite(next);
    } else if (finishNow) {
      Finish(status_);
    }
  }

  void OnDone() override {
    owner_.closed(index_, this);
    auto last = std::move(self_);  // may destroy this reactor on return
  }

 private:
  ControlServer& owner_;
  const std::size_t index_;
  std::shared_ptr<Reactor> self_;  // released in OnDone
  wire::RunnerToServer in_;        // used by one read at a time

  std::mutex mu_;
  std::deque<wire::ServerToRunner> out_;  // guarded by mu_; front is being written
  bool writing_ = false;                  // guarded by mu_
  bool finishing_ = false;                // guarded by mu_
  bool paused_ = false;                   // guarded by mu_
  bool readHeld_ = false;                 // guarded by mu_; a read not started because of a pause
  bool cancelled_ = false;                // guarded by mu_
  std::string unacked_;                   // guarded by mu_; the newest message not yet acknowledged
  std::size_t sinceAck_ = 0;              // guarded by mu_
  grpc::Status status_;                   // set once, under mu_, before Finish
};

class ControlServer::Service : public wire::RunnerService::CallbackService {
 public:
  explicit Service(ControlServer& owner) : owner_(owner) {}
  grpc::ServerBidiReactor<wire::RunnerToServer, wire::ServerToRunner>* Connect(
      grpc::CallbackServerContext* ctx) override {
    return owner_.openStream(ctx);
  }

 private:
  ControlServer& owner_;
};

std::unique_ptr<ControlServer> ControlServer::start(Options options) {
  std::unique_ptr<ControlServer> s(new ControlServer(std::move(options)));
  if (!s->listen()) return nullptr;
  return s;
}

ControlServer::ControlServer(Options options) : options_(std::move(options)), port_(options_.port) {
  if (options_.acknowledge) acker_ = std::jthread([this](const std::stop_token& stop) { acknowledgeLoop(stop); });
}

ControlServer::~ControlServer() {
  if (acker_.joinable()) {
    acker_.request_stop();
    changed_.notify_all();
    acker_.join();
  }
  shutdown();
}

void ControlServer::acknowledgeLoop(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, options_.ackInterval, [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) return;
    }
    for (const auto& r : openStreams()) r->flushAck();
  }
}

std::string ControlServer::url() const {
  const bool tls = !options_.certPem.empty();
  return (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

bool ControlServer::listen() {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!options_.certPem.empty() && !options_.keyPem.empty()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({options_.keyPem, options_.certPem});
    creds = grpc::SslServerCredentials(tls);
  }
  // A service object serves one server at a time, so each listen gets its own.
  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), creds, &bound);
  builder.RegisterService(service_.get());
  // Assignments may be as large as a runner's max_task_size lets them be.
  builder.SetMaxSendMessageSize(INT_MAX);
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    server_.reset();
    return false;
  }
  port_ = bound;
  return true;
}

grpc::ServerBidiReactor<wire::RunnerToServer, wire::ServerToRunner>* ControlServer::openStream(
    grpc::CallbackServerContext* ctx) {
  StreamRecord rec;
  rec.openedAt = steady_clock::now();
  const auto& md = ctx->client_metadata();
  if (auto it = md.find("authorization"); it != md.end())
    rec.authorization.emplace(it->second.data(), it->second.size());

  std::optional<grpc::Status> refuse;
  std::shared_ptr<Reactor> reactor;
  {
    std::lock_guard lock(mu_);
    if (refuseUntil_ && rec.openedAt >= *refuseUntil_) {
      refuseWith_.reset();
      refuseUntil_.reset();
    }
    refuse = refuseWith_;
    if (!refuse && !options_.requiredAuthorization.empty() && rec.authorization != options_.requiredAuthorization) {
      refuse = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authorization refused");
    }
    rec.refused = rec.ended = refuse.has_value();
    if (rec.ended) rec.endedAt = rec.openedAt;
    reactor = std::make_shared<Reactor>(*this, records_.size());
    records_.push_back(std::move(rec));
    ++live_;
    if (!refuse) open_.push_back(reactor);
  }
  changed_.notify_all();
  reactor->begin(reactor, std::move(refuse));
  return reactor.get();
}

bool ControlServer::record(std::size_t stream, const wire::RunnerToServer& msg) {
  {
    std::lock_guard lock(mu_);
    if (options_.acknowledge && !msg.message_id().empty() && !seenIDs_.insert(msg.message_id()).second) {
      ++duplicates_;
      return false;
    }
    records_[stream].messages.push_back(msg);
  }
  changed_.notify_all();
  if (options_.onMessage) options_.onMessage(msg);
  return true;
}

std::size_t ControlServer::duplicates() const {
  std::lock_guard lock(mu_);
  return duplicates_;
}

void ControlServer::closed(std::size_t stream, const Reactor* reactor) {
  bool wasAccepted = false;
  {
    std::lock_guard lock(mu_);
    wasAccepted = !records_[stream].refused;
    if (!records_[stream].ended) {
      records_[stream].ended = true;
      records_[stream].endedAt = steady_clock::now();
    }
    std::erase_if(open_, [&](const auto& r) { return r.get() == reactor; });
  }
  changed_.notify_all();
  if (wasAccepted && options_.onStreamEnd) options_.onStreamEnd();
  {
    // Last, so that shutdown cannot return while this call still uses the server.
    std::lock_guard lock(mu_);
    --live_;
  }
  changed_.notify_all();
}

std::shared_ptr<ControlServer::Reactor> ControlServer::newest() const {
  std::lock_guard lock(mu_);
  return open_.empty() ? nullptr : open_.back();
}

bool ControlServer::send(const wire::ServerToRunner& msg) {
  auto r = newest();
  return r && r->send(msg);
}

bool ControlServer::endStream(grpc::Status status) {
  auto r = newest();
  if (!r) return false;
  r->finish(std::move(status));
  return true;
}

void ControlServer::refuseStreams(grpc::Status status, std::optional<steady_clock::time_point> until) {
  std::lock_guard lock(mu_);
  refuseWith_ = std::move(status);
  refuseUntil_ = until;
}

void ControlServer::acceptStreams() {
  std::lock_guard lock(mu_);
  refuseWith_.reset();
  refuseUntil_.reset();
}

void ControlServer::pauseReading() {
  for (const auto& r : openStreams()) r->pause();
}

void ControlServer::resumeReading() {
  for (const auto& r : openStreams()) r->resume();
}

std::vector<std::shared_ptr<ControlServer::Reactor>> ControlServer::openStreams() const {
  std::lock_guard lock(mu_);
  return open_;
}

void ControlServer::shutdown() {
  if (!server_) return;
  // A deadline already passed cancels the open calls instead of waiting for them.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  {
    // gRPC may still be delivering OnDone; the reactors call back into us.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return live_ == 0; });
  }
  server_.reset();
  service_.reset();
}

bool ControlServer::restart() {
  shutdown();
  return listen();
}

std::vector<ControlServer::StreamRecord> ControlServer::streams() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<wire::RunnerToServer> ControlServer::allMessages() const {
  std::lock_guard lock(mu_);
  std::vector<wire::RunnerToServer> all;
  for (const auto& r : records_) all.insert(all.end(), r.messages.begin(), r.messages.end());
  return all;
}

bool ControlServer::waitFor(const std::function<bool(const std::vector<StreamRecord>&)>& pred,
                            steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(records_); });
}

bool ControlServer::waitForStreams(std::size_t n, steady_clock::duration timeout) const {
  return waitFor(
      [n](const auto& recs) {
        return static_cast<std::size_t>(
                   std::count_if(recs.begin(), recs.end(), [](const auto& r) { return !r.refused; })) >= n;
      },
      timeout);
}

bool ControlServer::waitForCalls(std::size_t n, steady_clock::duration timeout) const {
  return waitFor([n](const auto& recs) { return recs.size() >= n; }, timeout);
}

std::optional<wire::RunnerToServer> ControlServer::waitForMessage(
    const std::function<bool(const wire::RunnerToServer&)>& pred, steady_clock::duration timeout) const {
  std::optional<wire::RunnerToServer> found;
  waitFor(
      [&](const auto& recs) {
        for (const auto& r : recs) {
          for (const auto& m : r.messages) {
            if (pred(m)) {
              found = m;
              return true;
            }
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace ombrel::devserver
