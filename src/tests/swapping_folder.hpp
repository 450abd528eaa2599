#pragma once
// A folder of a vault swapped for a link that leads out of the vault and back, again and again,
// on a thread of its own: whatever a scan reads meanwhile must hold nothing of the outside.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace quillo::test_support {

class SwappingFolder {
 public:
  // `folder` (a real folder) and the link to `outside` take turns, each for about `hold`; the
  // real folder waits at `parked`, out of the vault, while the link stands.
  SwappingFolder(std::filesystem::path folder, std::filesystem::path outside, std::filesystem::path parked,
                 std::chrono::microseconds hold = std::chrono::milliseconds(1))
      : folder_(std::move(folder)), outside_(std::move(outside)), parked_(std::move(parked)), hold_(hold),
        thread_([this] { run(); }) {}
  ~SwappingFolder() {
    stop_ = true;
    thread_.join();
  }
  SwappingFolder(const SwappingFolder&) = delete;
  SwappingFolder& operator=(const SwappingFolder&) = delete;

  // How many times the link stood in the folder's place so far.
  int swaps() const { return swaps_.load(); }

 private:
  void run() {
    std::error_code ec;
    while (!stop_) {
      std::filesystem::rename(folder_, parked_, ec);
      if (ec) break;
      std::filesystem::create_directory_symlink(outside_, folder_, ec);
      ++swaps_;
      std::this_thread::sleep_for(hold_);
      std::filesystem::remove(folder_, ec);
      std::filesystem::rename(parked_, folder_, ec);
      std::this_thread::sleep_for(hold_);
    }
  }
  std::filesystem::path folder_, outside_, parked_;
  std::chrono::microseconds hold_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

}  // namespace quillo::test_support
