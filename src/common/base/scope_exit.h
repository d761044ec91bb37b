// The one scope guard: runs a callable when the scope ends, on every way out,
// unless release() was called first (the work was handed to someone else).
//
//   ScopeExit removeArchive([&] { ::unlink(path.c_str()); });
#pragma once

#include <utility>

namespace ombrel {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F onExit) : onExit_(std::move(onExit)) {}
  ~ScopeExit() {
    if (armed_) onExit_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

  void release() { armed_ = false; }

 private:
  F onExit_;
  bool armed_ = true;
};

}  // namespace ombrel
