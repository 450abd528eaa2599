/*
 * Gates calls behind one shared lock and a flag. enter() hands out a permit that holds the read
 * side, and wait_until_disabled() takes the write side to set the flag, so no permit is out when
 * it changes. Copies of an Access share this state.
 */
#include "access.hpp"

#include "settings.hpp"

namespace quillo::mcp {

void FairRwLock::lock_shared() {
  std::unique_lock l(m_);
  // A thread that already holds a permit must not ask for another: with a writer waiting, both
  // would wait forever.
  cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void FairRwLock::unlock_shared() {
  std::lock_guard l(m_);
  if (--readers_ == 0) cv_.notify_all();
}

void FairRwLock::lock() {
  std::unique_lock l(m_);
  // Counted before the wait, so readers arriving meanwhile are held back.
  ++writers_waiting_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void FairRwLock::unlock() {
  std::lock_guard l(m_);
  writer_ = false;
  cv_.notify_all();
}

unsigned long FairRwLock::writers_waiting() const {
  std::lock_guard l(m_);
  return writers_waiting_;
}

Access::Access(SwitchReader read_switch) : s_(std::make_shared<Shared>()) {
  s_->read_switch = std::move(read_switch);
}

Access::Access() : Access([] { return mcp_switch_on(); }) {}

std::variant<Access::ReadGuard, RpcError> Access::enter() const {
  s_->lock->lock_shared();
  // Owns the read side from here on, so a refusal gives it back too.
  ReadGuard guard(s_->lock);
  bool off;
  {
    std::lock_guard l(s_->flag_m);
    off = s_->disabled;
  }
  // The flag outlasts the switch: turning it on again does not reopen the gate.
  if (off || !s_->read_switch()) return RpcError::invalid_request(kMcpOffMessage);
  return guard;
}

bool Access::wait_until_disabled(std::stop_token stop, std::chrono::milliseconds period) const {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock l(m);
      // The constant false makes this a plain sleep that a stop request cuts short.
      cv.wait_for(l, stop, period, [] { return false; });
      if (stop.stop_requested()) return false;
    }
    if (s_->read_switch()) continue;
    s_->lock->lock();
    {
      std::lock_guard l(s_->flag_m);
      s_->disabled = true;
    }
    s_->lock->unlock();
    return true;
  }
}

bool Access::disabled() const {
  std::lock_guard l(s_->flag_m);
  return s_->disabled;
}

}  // namespace quillo::mcp
