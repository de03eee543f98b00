/*
 * Keeps idle engine connections in one list, newest first, keyed by kind and parameters, under a
 * single mutex. Give puts a connection at the front and trims the list. Take removes the newest
 * matching entry, checking that it still works when it sat idle long enough. A background reaper
 * thread trims the list periodically. Every trim moves entries to a local list under the lock and
 * closes them after the lock is released, so a slow engine close does not block other callers.
 */
#include "platform/db/ConnectionPool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/db/DbDriver.h"
#include "platform/db/StatementCache.h"

namespace ordex::db {

namespace {

using TClock = std::chrono::steady_clock;

// Since is when the connection was given back; Expire relies on entries being ordered by it,
// newest at the front.
struct TEntry {
  std::string Key;
  TConnectionPool::TIdle Connection;
  TClock::time_point Since;
};

// Closes connections outside the pool's lock: statements first, they belong
// to their engine connection.
void CloseAll(std::list<TEntry>& Entries) noexcept {
  for (TEntry& E : Entries) {
    E.Connection.Cache.reset();
    E.Connection.Engine.reset();
  }
  Entries.clear();
}

}  // namespace

struct TConnectionPool::TImpl {
  mutable std::mutex Lock;
  std::condition_variable_any Wake;
  TPoolSettings Settings;
  std::uint64_t SettingsChanges = 0;  // wakes the reaper to take new times
  std::list<TEntry> Idle;  // most recently given back first
  std::jthread Reaper;     // last member: stopped and joined first

  // Moves the entries over the limits or older than the idle time into Out.
  void Expire(TClock::time_point Now, std::list<TEntry>& Out) {
    while (Idle.size() > Settings.MaxIdle) Out.splice(Out.end(), Idle, std::prev(Idle.end()));
    // The back holds the oldest entries, so the scan can stop at the first one still within
    // IdleTimeout.
    while (!Idle.empty() && Now - Idle.back().Since >= Settings.IdleTimeout)
      Out.splice(Out.end(), Idle, std::prev(Idle.end()));
  }

  void ReaperLoop(const std::stop_token& Stop) {
    std::unique_lock Guard(Lock);
    while (!Stop.stop_requested()) {
      // A quarter of the idle time, kept between 50 ms and 10 s: the default 60000 ms gives 15000
      // ms, clamped to 10000 ms.
      const auto Period = std::clamp<std::chrono::milliseconds>(Settings.IdleTimeout / 4, std::chrono::milliseconds(50),
                                                                std::chrono::milliseconds(10000));
      const std::uint64_t Seen = SettingsChanges;
      // Wakes early on stop or on a settings change, so a shorter IdleTimeout takes effect without
      // waiting out the old period.
      Wake.wait_for(Guard, Stop, Period, [&] { return SettingsChanges != Seen; });
      std::list<TEntry> Expired;
      Expire(TClock::now(), Expired);
      if (Expired.empty()) continue;
      // Closing unlocked keeps Take and Give from waiting on engine shutdowns.
      Guard.unlock();
      CloseAll(Expired);
      Guard.lock();
    }
  }
};

TConnectionPool::TConnectionPool(TPoolSettings Settings) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Settings = Settings;
  FImpl->Reaper = std::jthread([Impl = FImpl.get()](std::stop_token Stop) { Impl->ReaperLoop(Stop); });
}

TConnectionPool::~TConnectionPool() {
  // The reaper reaches TImpl through a raw pointer, so it is stopped before the idle list is
  // closed without the lock.
  FImpl->Reaper.request_stop();
  FImpl->Reaper.join();
  CloseAll(FImpl->Idle);
}

void TConnectionPool::SetSettings(TPoolSettings Settings) {
  std::list<TEntry> Expired;
  {
    const std::lock_guard Guard(FImpl->Lock);
    FImpl->Settings = Settings;
    ++FImpl->SettingsChanges;
    FImpl->Expire(TClock::now(), Expired);
  }
  FImpl->Wake.notify_all();
  CloseAll(Expired);
}

TPoolSettings TConnectionPool::Settings() const {
  const std::lock_guard Guard(FImpl->Lock);
  return FImpl->Settings;
}

std::size_t TConnectionPool::IdleCount() const {
  const std::lock_guard Guard(FImpl->Lock);
  return FImpl->Idle.size();
}

void TConnectionPool::Clear() {
  std::list<TEntry> All;
  {
    const std::lock_guard Guard(FImpl->Lock);
    All.swap(FImpl->Idle);
  }
  CloseAll(All);
}

TConnectionPool::TIdle TConnectionPool::Take(const std::string& Key) {
  for (;;) {
    std::list<TEntry> Found;
    std::chrono::milliseconds CheckAfter{};
    {
      const std::lock_guard Guard(FImpl->Lock);
      CheckAfter = FImpl->Settings.CheckAfter;
      for (auto It = FImpl->Idle.begin(); It != FImpl->Idle.end(); ++It) {
        if (It->Key != Key) continue;
        Found.splice(Found.end(), FImpl->Idle, It);
        break;
      }
    }
    if (Found.empty()) return {};
    TEntry& E = Found.front();
    // Within CheckAfter the connection is handed out without a round trip; otherwise Alive runs
    // outside the lock.
    if (TClock::now() - E.Since < CheckAfter || E.Connection.Engine->Alive()) return std::move(E.Connection);
    CloseAll(Found);  // dropped while idle: try the next one
  }
}

void TConnectionPool::Give(const std::string& Key, TIdle Connection) noexcept {
  std::list<TEntry> Expired;
  try {
    std::list<TEntry> One;
    // The list node is allocated before locking; the splice under the lock allocates nothing.
    One.push_back(TEntry{Key, std::move(Connection), TClock::now()});
    const std::lock_guard Guard(FImpl->Lock);
    FImpl->Idle.splice(FImpl->Idle.begin(), One);
    // With MaxIdle 0 the entry just added moves straight to Expired and is closed.
    FImpl->Expire(TClock::now(), Expired);
  } catch (...) {
    // No memory for the entry: the connection is closed with Connection.
  }
  CloseAll(Expired);
}

}  // namespace ordex::db
