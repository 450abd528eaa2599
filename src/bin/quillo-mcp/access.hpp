#pragma once
// The MCP switch gate. Every tool call holds a read permit while it runs; the switch monitor
// takes the write side once to close the gate for good. The lock is fair: once the monitor
// asks for the write side, later readers wait behind it (glibc's rwlock prefers readers, so
// std::shared_mutex does not give this).

#include "rpc/rpc.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <variant>

namespace quillo::mcp {

inline constexpr const char* kMcpOffMessage =
    "MCP is off. Turn it on in Quillo Settings > General > MCP, then reconnect your client.";

// A first-come-first-served reader-writer lock: a waiting writer holds back every reader
// that arrives after it.
class FairRwLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  // Writers waiting for the lock right now (tests wait for one instead of sleeping).
  unsigned long writers_waiting() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  unsigned long readers_ = 0;
  bool writer_ = false;
  unsigned long writers_waiting_ = 0;
};

class Access {
 public:
  // Reads the switch; tests inject their own.
  using SwitchReader = std::function<bool()>;

  explicit Access(SwitchReader read_switch);
  Access();  // reads the app's settings

  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(std::shared_ptr<FairRwLock> lock) : lock_(std::move(lock)) {}
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::move(o.lock_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      release();
      lock_ = std::move(o.lock_);
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (lock_) lock_->unlock_shared();
      lock_.reset();
    }

   private:
    std::shared_ptr<FairRwLock> lock_;
  };

  // One read permit, or the refusal (-32600) when the gate is closed or MCP reads off.
  std::variant<ReadGuard, RpcError> enter() const;

  // Polls the switch every `period` (waiting first); when it reads off, takes the write side
  // (waiting for every running call), sets the disabled flag and returns true. Returns false
  // when stopped through `stop` before that.
  bool wait_until_disabled(std::stop_token stop,
                           std::chrono::milliseconds period = std::chrono::milliseconds(250)) const;

  bool disabled() const;

 private:
  struct Shared {
    std::shared_ptr<FairRwLock> lock = std::make_shared<FairRwLock>();
    std::mutex flag_m;
    bool disabled = false;  // written only under the write side
    SwitchReader read_switch;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace quillo::mcp
