/*
 * Implements the console's task queue, the thread that drains it for the headless server, and the
 * list bookkeeping of the console model. Posting threads touch the queue only under its lock. A
 * drain swaps out every pending task and runs them without the lock, so a task may post more
 * tasks, which run on the next drain. The model's add and delete methods keep each list's
 * selection index in step with erasures through AfterRemove, and report each change through
 * Changed.
 */
#include "serverhost/ConsoleModel.h"

#include <exception>

#include "common/qxError.h"
#include "common/qxLog.h"

namespace ordex {

namespace {

// Keeps a single-selection index valid after the line at Removed went away.
void AfterRemove(int& Selected, int Removed) {
  // Example: with Selected 3 and Removed 1 the result is 2; with Selected 1 and Removed 1 the
  // result is -1; with Selected 0 it stays 0.
  if (Selected == Removed) Selected = -1;
  else if (Selected > Removed) --Selected;
}

}  // namespace

// ---------------------------------------------------------------------------
// TConsoleQueue

void TConsoleQueue::Post(TTask Task) {
  bool WasEmpty = false;
  {
    const std::lock_guard Guard(FLock);
    WasEmpty = FTasks.empty();
    FTasks.push_back(std::move(Task));
  }
  // A queue that held tasks already has its consumer woken, and a drain takes
  // every task queued until then: waking it again per task only costs.
  if (!WasEmpty) return;
  FArrived.notify_all();
  if (OnPosted) OnPosted();
}

std::size_t TConsoleQueue::Drain() {
  std::deque<TTask> Batch;
  {
    const std::lock_guard Guard(FLock);
    // Takes the whole queue at once, so tasks run without FLock and a task that posts does not
    // deadlock.
    Batch.swap(FTasks);
  }
  for (auto& Task : Batch) {
    try {
      Task();
    } catch (const std::exception& E) {
      LogError(std::string("Console task failed: ") + ErrorClassName(E) + ": " + E.what());
    }
  }
  // Counts every task taken, including those that threw.
  return Batch.size();
}

bool TConsoleQueue::WaitForTask(std::chrono::milliseconds Timeout) {
  std::unique_lock Guard(FLock);
  // The predicate covers tasks that were posted before the wait began and also spurious wake-ups.
  return FArrived.wait_for(Guard, Timeout, [this] { return !FTasks.empty(); });
}

std::size_t TConsoleQueue::Pending() const {
  const std::lock_guard Guard(FLock);
  return FTasks.size();
}

// ---------------------------------------------------------------------------
// TConsoleLoop

TConsoleLoop::TConsoleLoop(TConsoleQueue& Queue)
    : FQueue(Queue), FThread([this](std::stop_token Stop) {
        while (!Stop.stop_requested()) {
          // The 50 ms bound makes the loop check for a stop request at least that often even when
          // no task comes.
          if (!FQueue.WaitForTask(std::chrono::milliseconds(50))) continue;
          // Reports come in bursts (a connection, its session, its close): a
          // short pause lets the rest of a burst join this drain instead of
          // waking the thread once per report.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          FQueue.Drain();
        }
        // Tasks posted before the stop still run once, here, before the thread ends.
        FQueue.Drain();
      }) {}

TConsoleLoop::~TConsoleLoop() {
  FThread.request_stop();
  // After the join, the last drain has finished before FQueue can be destroyed.
  if (FThread.joinable()) FThread.join();
}

// ---------------------------------------------------------------------------
// TConsoleModel

TConsoleModel::TConsoleModel(std::string Title) : FTitle(std::move(Title)) { SetCaptionWin(); }

int TConsoleModel::FindSessionRow(const std::string& SessionID) const {
  for (std::size_t I = 0; I < meSession.size(); ++I)
    if (meSession[I].SessionID == SessionID) return static_cast<int>(I);
  return -1;
}

bool TConsoleModel::AddSessionRow(TSessionRow Row) {
  if (FindSessionRow(Row.SessionID) >= 0) return false;
  // The message is built from Row before Row is moved into the table.
  Changed("Session " + Row.SessionID + ": user " + Row.UserName + " over " + Row.Protocol +
          (Row.IPAdress.empty() ? std::string{} : " from " + Row.IPAdress + ":" + Row.ClientPort));
  meSession.push_back(std::move(Row));
  return true;
}

bool TConsoleModel::DelSessionRow(const std::string& SessionID) {
  const int I = FindSessionRow(SessionID);
  if (I < 0) return false;
  meSession.erase(meSession.begin() + I);
  AfterRemove(meSessionCurrent, I);
  Changed("Session " + SessionID + " closed");
  return true;
}

bool SameConnection(const TConnectionKey& A, const TConnectionKey& B) noexcept {
  // Equal owners means the same control block, even after both keys expired. Two empty keys also
  // compare equal.
  return !A.owner_before(B) && !B.owner_before(A);
}

int TConsoleModel::FindConnectionLine(const TConnectionKey& Connection) const {
  for (std::size_t I = 0; I < ConnectionsList.size(); ++I)
    if (SameConnection(ConnectionsList[I].Connection, Connection)) return static_cast<int>(I);
  return -1;
}

void TConsoleModel::AddConnectionLine(std::string Text, TConnectionKey Connection) {
  Changed("Connection " + Text + " opened");
  ConnectionsList.push_back({std::move(Text), std::move(Connection)});
}

bool TConsoleModel::DelConnectionLine(const TConnectionKey& Connection) {
  const int I = FindConnectionLine(Connection);
  if (I < 0) return false;
  // Reads the line's text before the erase that invalidates it.
  Changed("Connection " + ConnectionsList[static_cast<std::size_t>(I)].Text + " closed");
  ConnectionsList.erase(ConnectionsList.begin() + I);
  AfterRemove(ConnectionsSelected, I);
  return true;
}

int TConsoleModel::FindSessionId(const std::string& SessionID) const {
  for (std::size_t I = 0; I < SessionIdList.size(); ++I)
    if (SessionIdList[I] == SessionID) return static_cast<int>(I);
  return -1;
}

bool TConsoleModel::AddSessionId(const std::string& SessionID) {
  if (FindSessionId(SessionID) >= 0) return false;
  SessionIdList.push_back(SessionID);
  return true;
}

bool TConsoleModel::DelSessionId(const std::string& SessionID) {
  const int I = FindSessionId(SessionID);
  if (I < 0) return false;
  SessionIdList.erase(SessionIdList.begin() + I);
  AfterRemove(SessionIdSelected, I);
  return true;
}

void TConsoleModel::CalcConnections() {
  const int Before = FConnectionCount;
  FConnectionCount = static_cast<int>(ConnectionsList.size());
  lbConnections = "Connections: " + std::to_string(FConnectionCount);
  SetCaptionWin();
  // The label and caption are always refreshed, but Changed fires only when the count moved.
  if (Before != FConnectionCount) Changed(lbConnections);
}

void TConsoleModel::SetCaptionWin() {
  // Example: with title "Ordex Server" and count 2, the caption is "Ordex ServerQxSrv (2) - ",
  // with no separator after the title.
  Caption = FTitle + "QxSrv (" + std::to_string(FConnectionCount) + ") - ";
}

}  // namespace ordex
