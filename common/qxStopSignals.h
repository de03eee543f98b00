// The stop signals of the headless programs: SIGINT and SIGTERM are taken by
// sigwait only, and a closed peer never kills the process with SIGPIPE.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <csignal>

namespace ordex {

// Blocks SIGINT and SIGTERM in the calling thread (call before any thread
// starts, so every thread inherits the mask), ignores SIGPIPE, and returns the
// set to pass to sigwait.
inline sigset_t BlockStopSignals() {
  sigset_t StopSignals;
  sigemptyset(&StopSignals);
  sigaddset(&StopSignals, SIGINT);
  sigaddset(&StopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &StopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return StopSignals;
}

}  // namespace ordex
