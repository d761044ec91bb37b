// One-shot signals, the small synchronisation pieces that threads here wait on;
// `waitAny` waits for the first of several signals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>

#include "common/base/mutex.h"

namespace ombrel {

using Clock = std::chrono::steady_clock;

// Raised at most once; only the first raise counts. Safe from any thread.
// Subscribers run on the raising thread, without the event's lock held.
class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool isSet() const;
  void wait() const;
  // True when the event was raised before the time ran out.
  bool waitUntil(Clock::time_point until) const;
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

  using SubscriptionId = std::uint64_t;
  // Runs fn once when the event is raised (at once if it already is).
  // Prefer EventCallback, which cannot forget the unsubscribe.
  SubscriptionId subscribe(std::function<void()> fn) const;
  // Drops a callback that has not run. One that is running on another thread
  // is waited for, so that what it uses may be destroyed right after.
  void unsubscribe(SubscriptionId id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs fn once when `event` is raised (at once, here, if it already is), unless
// this object is destroyed first. As with std::stop_callback, the destructor
// waits for fn when it runs on another thread, so fn may use whatever its owner
// destroys after it. fn must not wait for the owner, and `event` must outlive
// this object.
class EventCallback {
 public:
  EventCallback(const Event& event, std::function<void()> fn) : event_(event), id_(event.subscribe(std::move(fn))) {}
  ~EventCallback() { event_.unsubscribe(id_); }
  EventCallback(const EventCallback&) = delete;
  EventCallback& operator=(const EventCallback&) = delete;

 private:
  const Event& event_;
  Event::SubscriptionId id_;
};

// Waits for the first of `events`; returns its index, or -1 when `until` passed.
int waitAny(std::initializer_list<const Event*> events, std::optional<Clock::time_point> until = std::nullopt);

}  // namespace ombrel
