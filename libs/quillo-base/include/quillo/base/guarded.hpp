#pragma once
// Values behind a lock that becomes unusable ("poisoned") when a writer ends in an exception
// while holding it, so that nobody later reads a half-changed value. A poisoned lock never stops
// the program: each caller decides what an unusable value means for it.

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quillo {

namespace detail {
// Marks `poisoned` when the scope ends by an exception.
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

 private:
  bool& poisoned_;
  int exceptions_;
};

// The value, its lock and its poison mark, as Guarded and SharedGuarded hold them.
template <class T, class Mutex>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

 protected:
  // Runs f(T&) under the exclusive lock; false (and f not run) when the lock is poisoned. An
  // exception from f poisons the lock and propagates.
  template <class F>
  bool change(F&& f) {
    std::unique_lock lock(m_);
    if (poisoned_) return false;
    PoisonOnThrow mark(poisoned_);
    std::forward<F>(f)(value_);
    return true;
  }

  mutable Mutex m_;
  bool poisoned_ = false;  // under m_ (exclusive)
  T value_{};
};
}  // namespace detail

// A value behind a mutex.
template <class T>
class Guarded : private detail::Poisonable<T, std::mutex> {
  using Base = detail::Poisonable<T, std::mutex>;

 public:
  using Base::Base;

  // Runs f(T&) under the mutex; false (and f not run) when the mutex is poisoned. An exception
  // from f poisons the mutex and propagates.
  template <class F>
  bool with(F&& f) {
    return this->change(std::forward<F>(f));
  }

  bool poisoned() {
    std::lock_guard lock(this->m_);
    return this->poisoned_;
  }
};

// A value behind a reader-writer lock. Only writers can poison it.
template <class T>
class SharedGuarded : private detail::Poisonable<T, std::shared_mutex> {
  using Base = detail::Poisonable<T, std::shared_mutex>;

 public:
  using Base::Base;

  // Runs f(const T&) under the shared lock; false when the lock is poisoned.
  template <class F>
  bool read(F&& f) const {
    std::shared_lock lock(this->m_);
    if (this->poisoned_) return false;
    std::forward<F>(f)(static_cast<const T&>(this->value_));
    return true;
  }

  // Runs f(T&) under the exclusive lock; false when the lock is poisoned. An exception from f
  // poisons the lock and propagates.
  template <class F>
  bool write(F&& f) {
    return this->change(std::forward<F>(f));
  }
};

}  // namespace quillo
