#pragma once
// A bounded multi-producer multi-consumer queue whose sends never wait and whose receives may
// wait a while; it closes once the senders are done or no receiver is left.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quillo::channel {

enum class SendStatus { Sent, Full, Disconnected };
enum class RecvStatus { Received, Empty, TimedOut, Closed };

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity, size_t receivers = 1)
      : capacity_(capacity), receivers_(receivers) {}

  // Puts the item without waiting; Full when there is no room.
  SendStatus try_send(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || receivers_ == 0) return SendStatus::Disconnected;
    if (items_.size() >= capacity_) return SendStatus::Full;
    items_.push_back(std::move(item));
    wake_receiver(lock);
    return SendStatus::Sent;
  }

  RecvStatus try_recv(T& out) {
    std::unique_lock<std::mutex> lock(mu_);
    return take(out, lock);
  }

  template <class Rep, class Period>
  RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    auto some = [&] { return closed_ || !items_.empty(); };
    bool ready = some();
    if (!ready) {
      ++waiting_receivers_;
      ready = not_empty_.wait_for(lock, timeout, some);
      --waiting_receivers_;
    }
    if (!ready) return RecvStatus::TimedOut;
    return take(out, lock);
  }

  // The sending side is done: receivers drain what is left, then see Closed.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

  // A receiver has ended; when none is left, sends fail with Disconnected.
  void receiver_done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (receivers_ > 0) --receivers_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  // The condition variable is only signalled when someone waits, after unlocking.
  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    bool wake = waiting_receivers_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  // The caller holds `mu_`: the lock it passes shows it.
  RecvStatus take(T& out, std::unique_lock<std::mutex>& /*held*/) {
    if (items_.empty()) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
    out = std::move(items_.front());
    items_.pop_front();
    return RecvStatus::Received;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  size_t capacity_;
  size_t receivers_;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace quillo::channel
