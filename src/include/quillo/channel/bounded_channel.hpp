#pragma once
// A bounded multi-producer multi-consumer queue with non-blocking and timed operations, and a
// closed state once the senders are done or no receiver is left.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quillo::channel {

enum class SendStatus { Sent, Full, TimedOut, Disconnected };
enum class RecvStatus { Received, Empty, TimedOut, Closed };

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity, size_t receivers = 1)
      : capacity_(capacity), receivers_(receivers) {}

  // Puts the item without waiting; Full when there is no room.
  SendStatus try_send(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || receivers_ == 0) return SendStatus::Disconnected;
    if (items_.size() >= capacity_) return SendStatus::Full;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return SendStatus::Sent;
  }

  // Waits at most `timeout` for room. On anything but Sent the item is left in `item`.
  template <class Rep, class Period>
  SendStatus send_timeout(T& item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ready = not_full_.wait_for(lock, timeout, [&] {
      return closed_ || receivers_ == 0 || items_.size() < capacity_;
    });
    if (closed_ || receivers_ == 0) return SendStatus::Disconnected;
    if (!ready) return SendStatus::TimedOut;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return SendStatus::Sent;
  }

  RecvStatus try_recv(T& out) {
    std::lock_guard<std::mutex> lock(mu_);
    return take(out);
  }

  template <class Rep, class Period>
  RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ready = not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    if (!ready) return RecvStatus::TimedOut;
    return take(out);
  }

  // The sending side is done: receivers drain what is left, then see Closed.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // A receiver has ended; when none is left, sends fail with Disconnected.
  void receiver_done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (receivers_ > 0) --receivers_;
    not_full_.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  RecvStatus take(T& out) {
    if (items_.empty()) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
    out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return RecvStatus::Received;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  size_t capacity_;
  size_t receivers_;
  bool closed_ = false;
};

}  // namespace quillo::channel
