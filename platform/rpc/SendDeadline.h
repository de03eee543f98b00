// Internal: the no-progress deadline of answers on their way out, one per
// connection (TCP, HTTP and HTTPS alike). While an answer waits for room in
// the socket, the socket must take a byte, or the peer must acknowledge one,
// within the timeout; otherwise the connection is given up. A slow reader that
// keeps reading is never cut, however long its answer takes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "platform/rpc/TcpInfo.h"

namespace ordex::rpc::detail {

class TSendDeadline {
 public:
  using TClock = std::chrono::steady_clock;

  // Ex: the connection's strand; Fd: its TCP socket; Timeout zero: no deadline.
  template <class TExecutor>
  TSendDeadline(const TExecutor& Ex, int Fd, std::chrono::milliseconds Timeout)
      : FTimer(Ex), FFd(Fd), FTimeout(Timeout) {}

  // On the strand: an answer waits for the socket. Once nothing has gone for
  // the timeout, Stalled() runs on the strand (once). Nothing happens while
  // armed already. The socket's acknowledgements are looked at four times per
  // timeout, so a stall is noticed within a quarter more than the timeout.
  template <class F>
  void Arm(F Stalled) {
    if (FArmed || FDead || FTimeout.count() <= 0) return;
    FArmed = true;
    FLast = TClock::now();
    FAcked = AckedBytes(FFd);
    if (!FWaiting) Wait(std::move(Stalled));
  }
  // On the strand: the socket took bytes.
  void Progress() noexcept {
    if (FArmed) FLast = TClock::now();
  }
  // The completion condition of an asynchronous write whose pieces count as
  // progress: pieces of at most 64 KiB, as Asio's default.
  auto WriteCondition() noexcept {
    return [this](const boost::system::error_code& Ec, std::size_t Done) -> std::size_t {
      if (Done > 0) Progress();
      return Ec ? 0 : 64 * 1024;
    };
  }
  // On the strand: no answer waits any more. The timer runs out at its next look.
  void Disarm() noexcept { FArmed = false; }
  // On the strand: the connection closes; the deadline is not armed again.
  void Cancel() {
    FDead = true;
    FArmed = false;
    FTimer.cancel();
  }
  std::chrono::milliseconds Timeout() const noexcept { return FTimeout; }

 private:
  template <class F>
  void Wait(F Stalled) {
    FWaiting = true;
    FTimer.expires_after(std::max<TClock::duration>(FTimeout / 4, std::chrono::milliseconds(1)));
    // Stalled holds the connection, and with it this object, until the wait ends.
    FTimer.async_wait([this, Stalled = std::move(Stalled)](const boost::system::error_code& Ec) mutable {
      FWaiting = false;
      if (Ec || !FArmed || FDead) return;
      const auto Now = TClock::now();
      if (const std::uint64_t Acked = AckedBytes(FFd); Acked != FAcked) {
        FAcked = Acked;
        FLast = Now;
      }
      if (Now - FLast >= FTimeout) {
        FArmed = false;
        Stalled();
        return;
      }
      Wait(std::move(Stalled));
    });
  }

  boost::asio::steady_timer FTimer;
  const int FFd;
  const std::chrono::milliseconds FTimeout;
  bool FArmed = false;    // an answer waits for the socket
  bool FWaiting = false;  // FTimer has a wait pending
  bool FDead = false;     // cancelled for good
  TClock::time_point FLast;  // the last progress seen
  std::uint64_t FAcked = 0;  // AckedBytes at the last look
};

}  // namespace ordex::rpc::detail
