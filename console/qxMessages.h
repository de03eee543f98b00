// Message windows on the screen: the presenter that the console installs in
// place of the headless one. ShowErrorMsg, ShowInfoMsg and AskOkCancel belong
// to the UI thread; ShowErrorWindow may come from any thread: a worker hands it
// to the UI thread and waits until the operator has closed the window, and
// once the UI thread has shut the presenter down it writes to the log instead.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <QObject>
#include <QPointer>

#include "common/qxBase.h"

namespace ordex::console {

class TQtMessagePresenter : public IMessagePresenter {
 public:
  // Context: an object living on the UI thread (windows are made through it).
  explicit TQtMessagePresenter(QObject* Context);
  ~TQtMessagePresenter() override;
  void ShowError(const std::string& Text) override;
  void ShowInfo(const std::string& Text) override;
  int AskOkCancel(const std::string& Caption, const std::string& Text) override;
  void ShowErrorWindow(const std::string& Title, const std::string& Message) override;
  // The UI thread is about to go: waiting workers and later calls use the log.
  void Shutdown();

 private:
  struct TState {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Down = false;
  };
  bool OnUiThread() const;
  // Writes a message that cannot be shown to the log.
  static void ToLog(const std::string& Kind, const std::string& Text);

  QPointer<QObject> FContext;
  std::shared_ptr<TState> FState = std::make_shared<TState>();
};

// Shows the error window modally on this (UI) thread; returns its modal result.
int ShowErrorWindowHere(const std::string& Title, const std::string& Message);

}  // namespace ordex::console
