// The exit path waits for a note write that has begun, and lets no new one begin.

#include "state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace quillo::mcp {
namespace {
using namespace std::chrono_literals;

// Runs in a child process: the exit state is process-wide and final.
[[noreturn]] void exit_during_a_write() {
  std::atomic<bool> started{false}, finished{false}, late_began{false};
  std::thread writer([&] {
    NoteWriteScope scope;
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  finish_note_writes_for_exit();
  bool waited = finished.load();
  std::thread late([&] {
    NoteWriteScope scope;  // never begins
    late_began = true;
  });
  late.detach();
  std::this_thread::sleep_for(100ms);
  writer.join();
  std::_Exit(waited && !late_began ? 0 : 1);
}

TEST(NoteWrites, ExitWaitsForAWriteInFlight) {
  EXPECT_EXIT(exit_during_a_write(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillo::mcp
