#include "common/base/event.h"

#include <thread>
#include <vector>

namespace ombrel {

struct Event::State {
  mutable std::mutex mu;
  std::condition_variable cv;  // the raise, and the end of each callback
  bool set = false;                                          // guarded by mu
  std::map<SubscriptionId, std::function<void()>> callbacks;  // guarded by mu
  SubscriptionId nextId = 1;                                 // guarded by mu
  SubscriptionId running = 0;                                // guarded by mu; the callback being run
  std::thread::id raiser;                                    // guarded by mu; the thread that runs them
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
  // Held for the whole loop: a callback may end the life of this Event.
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::unique_lock lock(s.mu);
  if (s.set) return;
  s.set = true;
  s.raiser = std::this_thread::get_id();
  s.cv.notify_all();
  // One at a time, outside the lock, so that an unsubscribe either removes a
  // callback before it runs or waits for its end.
  while (!s.callbacks.empty()) {
    auto node = s.callbacks.extract(s.callbacks.begin());
    s.running = node.key();
    lock.unlock();
    node.mapped()();
    node.mapped() = nullptr;  // what it holds goes before its unsubscriber returns
    lock.lock();
    s.running = 0;
    s.cv.notify_all();
  }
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
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.callbacks.erase(id) != 0) return;
  // From inside the callback itself there is nothing to wait for.
  if (s.raiser == std::this_thread::get_id()) return;
  s.cv.wait(lock, [&] { return s.running != id; });
}

void Notifier::notify() {
  {
    std::lock_guard lock(mu_);
    // A raise already pending wakes the waiter once, and a waiter that is not
    // asleep sees pending_ before it sleeps: a wake-up call per raise would
    // cost a system call each time for nothing.
    if (pending_) return;
    pending_ = true;
    if (sleepers_ == 0) return;
  }
  cv_.notify_all();
}

bool Notifier::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool Notifier::waitUntil(Clock::time_point until) {
  std::unique_lock lock(mu_);
  ++sleepers_;
  const bool raised = cv_.wait_until(lock, until, [&] { return pending_; });
  --sleepers_;
  if (!raised) return false;
  pending_ = false;
  return true;
}

namespace {

// A wake-up on each event for the lifetime of one wait; the wait returns only
// after every wake-up has ended, so they may use the waiter's own state.
std::vector<std::unique_ptr<EventCallback>> wakeOnEach(std::initializer_list<const Event*> events,
                                                     const std::function<void()>& wake) {
  std::vector<std::unique_ptr<EventCallback>> subs;
  subs.reserve(events.size());
  for (const Event* e : events) subs.push_back(std::make_unique<EventCallback>(*e, wake));
  return subs;
}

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
  const auto subs = wakeOnEach(events, [this] {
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
    ++sleepers_;
    const bool timedOut = until && cv_.wait_until(lock, *until) == std::cv_status::timeout;
    if (!until) cv_.wait(lock);
    --sleepers_;
    if (timedOut && !pending_ && firstSet(events) < 0) return -1;
  }
}

int waitAny(std::initializer_list<const Event*> events, std::optional<Clock::time_point> until) {
  std::mutex mu;
  std::condition_variable cv;
  const auto subs = wakeOnEach(events, [&] {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  for (;;) {
    if (int i = firstSet(events); i >= 0) return i;
    if (until) {
      if (cv.wait_until(lock, *until) == std::cv_status::timeout && firstSet(events) < 0) return -1;
    } else {
      cv.wait(lock);
    }
  }
}

}  // namespace ombrel
