#pragma once
// Gives freed heap back to the system once a burst of closing sessions is over.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ordex {

// Owns one background thread. After Note() it waits until Quiet has passed
// without another Note(), then returns the free pages of every heap arena to
// the system (the C library otherwise keeps them for reuse, so the resident
// memory of a server stays at its peak after its sessions end).
class THeapTrimmer {
 public:
  explicit THeapTrimmer(std::chrono::milliseconds Quiet);
  ~THeapTrimmer();
  THeapTrimmer(const THeapTrimmer&) = delete;
  THeapTrimmer& operator=(const THeapTrimmer&) = delete;

  // Something large was freed (e.g. a session ended); trims after the quiet time.
  void Note();
  // Trims done so far.
  unsigned Trims() const;

 private:
  void Loop();

  const std::chrono::milliseconds FQuiet;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::chrono::steady_clock::time_point FLastNote;
  bool FPending = false;
  bool FStop = false;
  unsigned FTrims = 0;
  std::thread FThread;  // last: starts once the fields above are set
};

}  // namespace ordex
