// A cancellable context: ends when cancelled, when its deadline passes or when its
// parent ends, and tells which. Every blocking call here takes one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/base/error.h"
#include "common/base/event.h"

namespace ombrel {

using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that never ends (the "detached" context of engine calls).
  static Context background();
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
  }

  bool isDone() const { return done().isSet(); }
  // Raised when the context ends; usable with waitAny and Event::subscribe.
  const Event& done() const;
  // "context canceled" or "context deadline exceeded" once ended; nothing before.
  std::optional<Error> err() const;
  bool deadlineExceeded() const;
  std::optional<Clock::time_point> deadline() const;
  // Waits until the context ends or `d` passes; true when it ended.
  bool sleepFor(Clock::duration d) const { return done().waitFor(d); }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Deadlines still waiting in the process-wide timer (ended contexts leave it).
std::size_t pendingDeadlineCount();

Error canceledError();
Error deadlineExceededError();

}  // namespace ombrel
