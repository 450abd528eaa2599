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
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || receivers_ == 0) return SendStatus::Disconnected;
    if (items_.size() >= capacity_) return SendStatus::Full;
    items_.push_back(std::move(item));
    wake_receiver(lock);
    return SendStatus::Sent;
  }

  // Waits at most `timeout` for room. On anything but Sent the item is left in `item`.
  template <class Rep, class Period>
  SendStatus send_timeout(T& item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (SendStatus st = wait_for_room(lock, timeout); st != SendStatus::Sent) return st;
    items_.push_back(std::move(item));
    wake_receiver(lock);
    return SendStatus::Sent;
  }

  // Puts items from [first, last) while there is room, waiting at most `timeout` for room for
  // the first one; `sent` counts the items taken (moved from). One lock and one wake-up serve
  // the whole run, which keeps a fast feeder from paying a context switch per item.
  template <class It, class Rep, class Period>
  SendStatus send_some(It first, It last, size_t& sent, std::chrono::duration<Rep, Period> timeout) {
    sent = 0;
    std::unique_lock<std::mutex> lock(mu_);
    if (SendStatus st = wait_for_room(lock, timeout); st != SendStatus::Sent) return st;
    for (; first != last && items_.size() < capacity_; ++first, ++sent) items_.push_back(std::move(*first));
    size_t waiting = waiting_receivers_;
    lock.unlock();
    if (waiting == 1 || sent == 1) not_empty_.notify_one();
    else if (waiting > 1) not_empty_.notify_all();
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
  // Waits at most `timeout` for room; Sent means there is room now.
  template <class Rep, class Period>
  SendStatus wait_for_room(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout) {
    auto room = [&] { return closed_ || receivers_ == 0 || items_.size() < capacity_; };
    bool ready = room();
    if (!ready) {
      ++waiting_senders_;
      ready = not_full_.wait_for(lock, timeout, room);
      --waiting_senders_;
    }
    if (closed_ || receivers_ == 0) return SendStatus::Disconnected;
    if (!ready) return SendStatus::TimedOut;
    return SendStatus::Sent;
  }

  // Condition variables are only signalled when someone waits, after unlocking, and a waiting
  // sender only once half the room is free: a sender woken for every taken item would turn
  // each item into a pair of context switches.
  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    bool wake = waiting_receivers_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  RecvStatus take(T& out, std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
    out = std::move(items_.front());
    items_.pop_front();
    bool wake = waiting_senders_ > 0 && items_.size() <= capacity_ / 2;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return RecvStatus::Received;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  size_t capacity_;
  size_t receivers_;
  size_t waiting_senders_ = 0;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace quillo::channel
