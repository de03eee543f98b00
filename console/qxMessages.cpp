/*
 * Shows messages in Qt dialogs when called on the UI thread and writes them to the log from any
 * other thread. ShowErrorWindow alone crosses threads: it queues the window onto the context
 * object's thread and then waits on a condition variable in a shared state. Shutdown signals the
 * same variable, so a waiting worker is released either when the window closes or when the
 * presenter is shut down.
 */
#include "console/qxMessages.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "common/qxLog.h"
#include "console/qxError_Win.h"

namespace ordex::console {

namespace {

// Converts to QString and normalises CR LF and lone CR to LF, as the error window does, so
// "x\r\ny" shows as two lines.
QString Q(const std::string& Text) {
  QString S = QString::fromStdString(Text);
  S.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return S;
}

QWidget* DialogParent() { return QApplication::activeWindow(); }

}  // namespace

int ShowErrorWindowHere(const std::string& Title, const std::string& Message) {
  // QPointer because the window has WA_DeleteOnClose and may already be deleted when exec returns;
  // close runs only if it still exists.
  QPointer<TfmqxError_Wins> Window = new TfmqxError_Wins(DialogParent());
  const int Result = Window->ErrDialog(QString::fromStdString(Title), QString::fromStdString(Message));
  if (Window) Window->close();  // frees it (delete on close)
  return Result;
}

TQtMessagePresenter::TQtMessagePresenter(QObject* Context) : FContext(Context) {}

TQtMessagePresenter::~TQtMessagePresenter() { Shutdown(); }

void TQtMessagePresenter::Shutdown() {
  const std::lock_guard Guard(FState->Lock);
  FState->Down = true;
  FState->Changed.notify_all();
}

bool TQtMessagePresenter::OnUiThread() const {
  return qApp && QThread::currentThread() == qApp->thread();
}

void TQtMessagePresenter::ToLog(const std::string& Kind, const std::string& Text) { LogError(Kind + ": " + Text); }

void TQtMessagePresenter::ShowError(const std::string& Text) {
  if (!OnUiThread()) return ToLog("Error", Text);
  QMessageBox::critical(DialogParent(), QApplication::translate("QMessageBox", "Error"), Q(Text));
}

void TQtMessagePresenter::ShowInfo(const std::string& Text) {
  if (!OnUiThread()) return LogInfo("Information: " + Text);
  QMessageBox::information(DialogParent(), QApplication::translate("QMessageBox", "Information"), Q(Text));
}

int TQtMessagePresenter::AskOkCancel(const std::string& Caption, const std::string& Text) {
  if (!OnUiThread()) {
    ToLog("Question answered Cancel", Caption + ": " + Text);
    // Off the UI thread no question can be asked: the question is logged and answered with 2, the
    // same value Cancel gives.
    return 2;
  }
  QMessageBox Box(QMessageBox::Information, Q(Caption), Q(Text), QMessageBox::Ok | QMessageBox::Cancel,
                  QApplication::activeWindow());
  Box.setDefaultButton(QMessageBox::Ok);
  return Box.exec() == QMessageBox::Ok ? 1 : 2;
}

void TQtMessagePresenter::ShowErrorWindow(const std::string& Title, const std::string& Message) {
  {
    const std::lock_guard Guard(FState->Lock);
    // The lock is scoped so that it is released before any window is shown.
    if (FState->Down || !FContext) return ToLog(Title, Message);
  }
  if (OnUiThread()) {
    ShowErrorWindowHere(Title, Message);
    return;
  }
  // A worker: the UI thread shows the window; this thread waits until it is
  // closed or the UI thread shuts the presenter down (never holding a lock the
  // UI thread needs meanwhile).
  struct TCall {
    bool Done = false;
  };
  auto Call = std::make_shared<TCall>();
  // The queued lambda holds its own copies of the State and Call pointers, so both stay alive even
  // if the presenter is destroyed before the call runs.
  const auto State = FState;
  const bool Queued = QMetaObject::invokeMethod(
      FContext.data(),
      [State, Call, Title, Message] {
        {
          const std::lock_guard Guard(State->Lock);
          // Down is checked again on the UI thread. A shutdown between queueing and running skips
          // the window, and the waiting worker is then woken by Shutdown's notify.
          if (State->Down) return;
        }
        ShowErrorWindowHere(Title, Message);
        const std::lock_guard Guard(State->Lock);
        Call->Done = true;
        State->Changed.notify_all();
      },
      Qt::QueuedConnection);
  if (!Queued) return ToLog(Title, Message);
  std::unique_lock Lock(State->Lock);
  State->Changed.wait(Lock, [&] { return Call->Done || State->Down; });
  // Woken by shutdown without the window having closed: the message goes to the log, with the lock
  // dropped first.
  if (!Call->Done) {
    Lock.unlock();
    ToLog(Title, Message);
  }
}

}  // namespace ordex::console
