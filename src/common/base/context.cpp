#include "common/base/context.h"

#include <cstdint>
#include <map>
#include <thread>

#include "common/base/mutex.h"

namespace ombrel {

namespace {
// A pending deadline: its time, and a sequence number that tells apart equal times.
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;
void forgetDeadline(const TimerKey& key);
}  // namespace

struct Context::State {
  Event done;
  Mutex mu;
  std::optional<Error> err GUARDED_BY(mu);
  std::optional<TimerKey> timerKey GUARDED_BY(mu);  // while the deadline is pending
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  Event::SubscriptionId parentSub = 0;

  void end(Error e) {
    std::optional<TimerKey> key;
    {
      MutexLock lock(mu);
      if (err) return;
      err = std::move(e);
      key = std::exchange(timerKey, std::nullopt);
    }
    done.set();
    // An ended context leaves the timer at once, not at its deadline (which can
    // be days away).
    if (key) forgetDeadline(*key);
  }
  ~State() {
    if (parent) parent->done.unsubscribe(parentSub);
    if (timerKey) forgetDeadline(*timerKey);
  }
};

Error canceledError() { return Error("context canceled", Error::Kind::Canceled); }
Error deadlineExceededError() { return Error("context deadline exceeded", Error::Kind::DeadlineExceeded); }

namespace {

// One thread fires every pending deadline; it lives as long as the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Never destroyed: contexts may still be alive in other static destructors.
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  TimerKey add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    TimerKey key;
    {
      MutexLock lock(mu_);
      key = {at, nextSeq_++};
      pending_.emplace(key, std::move(s));
    }
    cv_.notifyOne();
    return key;
  }

  // The thread may already have taken it; then there is nothing to do.
  void remove(const TimerKey& key) {
    MutexLock lock(mu_);
    pending_.erase(key);
  }

  std::size_t size() {
    MutexLock lock(mu_);
    return pending_.size();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    MutexLock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      // A copy: the entry may be removed while the wait has the lock released.
      const Clock::time_point at = first->first.first;
      if (Clock::now() < at) {
        cv_.waitUntil(lock, at);
        continue;
      }
      auto weak = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->end(deadlineExceededError());
      lock.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<TimerKey, std::weak_ptr<Context::State>> pending_ GUARDED_BY(mu_);
  std::uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
};

void forgetDeadline(const TimerKey& key) { DeadlineTimer::instance().remove(key); }

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent) {
    s->deadline = parent->deadline;
    std::weak_ptr<Context::State> weak = s;
    s->parentSub = parent->done.subscribe([weak, parent = parent.get()] {
      if (auto child = weak.lock()) {
        std::optional<Error> e;
        {
          MutexLock lock(parent->mu);
          e = parent->err;
        }
        child->end(e ? *e : canceledError());
      }
    });
  }
  return s;
}

}  // namespace

Context Context::background() {
  static const auto kBg = std::make_shared<State>();
  return Context(kBg);
}

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  auto s = makeChild(parent.state_);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->end(canceledError());
          }};
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = withCancel(parent);
  auto& s = ctx.state_;
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (deadline <= Clock::now()) {
      s->end(deadlineExceededError());
    } else {
      // Under the state's lock, so that a parent ending meanwhile either sees
      // the key and removes it, or has ended the context and nothing is added.
      MutexLock lock(s->mu);
      if (!s->err) s->timerKey = DeadlineTimer::instance().add(deadline, s);
    }
  }
  return {ctx, cancel};
}

const Event& Context::done() const { return state_->done; }

std::size_t pendingDeadlineCount() { return DeadlineTimer::instance().size(); }

std::optional<Error> Context::err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

bool Context::deadlineExceeded() const {
  auto e = err();
  return e && e->kind() == Error::Kind::DeadlineExceeded;
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

}  // namespace ombrel
