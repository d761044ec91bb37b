#include "common/base/event.h"

#include <thread>
#include <vector>

namespace ombrel {

struct Event::State {
  mutable Mutex mu;
  CondVar cv;  // the raise, and the end of each callback
  bool set GUARDED_BY(mu) = false;
  std::map<SubscriptionId, std::function<void()>> callbacks GUARDED_BY(mu);
  SubscriptionId nextId GUARDED_BY(mu) = 1;
  SubscriptionId running GUARDED_BY(mu) = 0;  // the callback being run
  std::thread::id raiser GUARDED_BY(mu);      // the thread that runs them
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
  // Held for the whole loop: a callback may end the life of this Event.
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  MutexLock lock(s.mu);
  if (s.set) return;
  s.set = true;
  s.raiser = std::this_thread::get_id();
  s.cv.notifyAll();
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
    s.cv.notifyAll();
  }
}

bool Event::isSet() const {
  MutexLock lock(state_->mu);
  return state_->set;
}

void Event::wait() const {
  MutexLock lock(state_->mu);
  state_->cv.wait(lock, [&]() REQUIRES(state_->mu) { return state_->set; });
}

bool Event::waitUntil(Clock::time_point until) const {
  MutexLock lock(state_->mu);
  return state_->cv.waitUntil(lock, until, [&]() REQUIRES(state_->mu) { return state_->set; });
}

Event::SubscriptionId Event::subscribe(std::function<void()> fn) const {
  {
    MutexLock lock(state_->mu);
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
  MutexLock lock(s.mu);
  if (s.callbacks.erase(id) != 0) return;
  // From inside the callback itself there is nothing to wait for.
  if (s.raiser == std::this_thread::get_id()) return;
  s.cv.wait(lock, [&]() REQUIRES(s.mu) { return s.running != id; });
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

int waitAny(std::initializer_list<const Event*> events, std::optional<Clock::time_point> until) {
  Mutex mu;
  CondVar cv;
  const auto subs = wakeOnEach(events, [&] {
    { MutexLock lock(mu); }
    cv.notifyAll();
  });
  MutexLock lock(mu);
  for (;;) {
    if (int i = firstSet(events); i >= 0) return i;
    if (until) {
      if (cv.waitUntil(lock, *until) == std::cv_status::timeout && firstSet(events) < 0) return -1;
    } else {
      cv.wait(lock);
    }
  }
}

}  // namespace ombrel
