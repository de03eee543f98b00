#include "common/qxHeapTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ordex {

THeapTrimmer::THeapTrimmer(std::chrono::milliseconds Quiet) : FQuiet(Quiet), FThread([this] { Loop(); }) {}

THeapTrimmer::~THeapTrimmer() {
  {
    const std::lock_guard L(FLock);
    FStop = true;
  }
  FWake.notify_one();
  FThread.join();
}

void THeapTrimmer::Note() {
  {
    const std::lock_guard L(FLock);
    FLastNote = std::chrono::steady_clock::now();
    if (FPending) return;  // the thread is waiting out the quiet time already
    FPending = true;
  }
  FWake.notify_one();
}

unsigned THeapTrimmer::Trims() const {
  const std::lock_guard L(FLock);
  return FTrims;
}

void THeapTrimmer::Loop() {
  std::unique_lock L(FLock);
  for (;;) {
    FWake.wait(L, [this] { return FStop || FPending; });
    if (FStop) return;
    // Wait until no Note() came for the quiet time.
    while (!FStop && std::chrono::steady_clock::now() < FLastNote + FQuiet)
      FWake.wait_until(L, FLastNote + FQuiet);
    if (FStop) return;
    FPending = false;
    L.unlock();
#if defined(__GLIBC__)
    ::malloc_trim(0);  // every arena, also the free pages inside them
#endif
    L.lock();
    ++FTrims;
  }
}

}  // namespace ordex
