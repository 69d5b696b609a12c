// Runs a callable when the scope ends, unless released.
#pragma once

#include <utility>

namespace talvex {

template <typename F> class ScopeExit {
public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (active_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void release() { active_ = false; }

private:
  F f_;
  bool active_ = true;
};

}  // namespace talvex
