#include "common/base/event.h"

#include <vector>

namespace ombrel {

struct Event::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool set = false;                                          // guarded by mu
  std::map<SubscriptionId, std::function<void()>> callbacks;  // guarded by mu
  SubscriptionId nextId = 1;                                 // guarded by mu
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
  std::map<SubscriptionId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->set) return;
    state_->set = true;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Event::isSet() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

void Event::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->set; });
}

bool Event::waitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->set; });
}

Event::SubscriptionId Event::subscribe(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->set) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Event::unsubscribe(SubscriptionId id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

void Notifier::notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Notifier::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool Notifier::waitUntil(Clock::time_point until) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, until, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

namespace {

// Subscribes a wake-up to each event for the lifetime of one wait.
class Subscriptions {
 public:
  Subscriptions(std::initializer_list<const Event*> events, const std::function<void()>& wake) {
    for (const Event* e : events) ids_.emplace_back(e, e->subscribe(wake));
  }
  ~Subscriptions() {
    for (auto& [e, id] : ids_) e->unsubscribe(id);
  }

 private:
  std::vector<std::pair<const Event*, Event::SubscriptionId>> ids_;
};

int firstSet(std::initializer_list<const Event*> events) {
  int i = 0;
  for (const Event* e : events) {
    if (e->isSet()) return i;
    ++i;
  }
  return -1;
}

}  // namespace

int Notifier::waitAny(std::initializer_list<const Event*> events, std::optional<Clock::time_point> until) {
  Subscriptions subs(events, [this] {
    // Taking the lock orders the wake-up after the waiter's check.
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_) {
      pending_ = false;
      return 0;
    }
    if (int i = firstSet(events); i >= 0) return i + 1;
    if (until) {
      if (cv_.wait_until(lock, *until) == std::cv_status::timeout && !pending_ && firstSet(events) < 0) return -1;
    } else {
      cv_.wait(lock);
    }
  }
}

int waitAny(std::initializer_list<const Event*> events, std::optional<Clock::time_point> until) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto shared = std::make_shared<Shared>();
  Subscriptions subs(events, [shared] {
    { std::lock_guard lock(shared->mu); }
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  for (;;) {
    if (int i = firstSet(events); i >= 0) return i;
    if (until) {
      if (shared->cv.wait_until(lock, *until) == std::cv_status::timeout && firstSet(events) < 0) return -1;
    } else {
      shared->cv.wait(lock);
    }
  }
}

}  // namespace ombrel
