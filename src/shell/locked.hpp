#pragma once
// A value behind a mutex of its own. Every access copies or changes the value
// inside one short critical section; nothing waits on the network or the main
// thread while holding it.

#include <mutex>
#include <utility>

namespace zelvane::shell {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T initial) : value_(std::move(initial)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Replaces the value and returns the previous one.
  T exchange(T value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
    return value;
  }
  // Runs f with the value under the lock; f must be short.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace zelvane::shell
