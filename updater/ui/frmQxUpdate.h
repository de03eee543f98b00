// The update frame: the fields of the update server, the button
// "Подключиться" that runs the version check, and the progress panel shown
// while an archive downloads. It owns its client module; questions and
// messages go to the message windows, script logs to new SQL viewers.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>

#include "console/UpdatePage.h"
#include "updater/dmQxUpdate.h"

namespace ordex::updater {

// The updater's questions and messages as windows: the console's message
// windows, and one new modeless SQL viewer per script run.
class TQtUpdateUI final : public IUpdateUI {
 public:
  explicit TQtUpdateUI(QWidget* ViewerParent) : FViewerParent(ViewerParent) {}
  bool AskOkCancel(const std::string& Caption, const std::string& Text) override;
  void ShowInfo(const std::string& Text) override;
  void ShowError(const std::string& Text) override;
  void ShowMessage(const std::string& Text) override;
  std::unique_ptr<ISqlLog> OpenSqlLog() override;

 private:
  QWidget* FViewerParent;
};

class TfrmQxUpdates : public QWidget, public IUpdateProgress {
  Q_OBJECT

 public:
  // UI answers the questions (null: the windows of TQtUpdateUI); it must outlive the frame.
  explicit TfrmQxUpdates(QWidget* Parent = nullptr, IUpdateUI* UI = nullptr);
  ~TfrmQxUpdates() override;

  // Connects with the three fields, checks the version, disconnects; the
  // button stays disabled meanwhile so a second press cannot start a second check.
  void ConnectUpdateServer();

  // IUpdateProgress: the panel paProgress; pending events are processed after every step.
  void Start(const std::string& FileName, const std::string& TotalSizeText) override;
  void Update(std::int32_t Position, const std::string& SendedText) override;
  void Finish() override;

  QFrame* paConnection = nullptr;
  QLineEdit* edServer = nullptr;
  QLineEdit* edPortServer = nullptr;
  QComboBox* cbProtocol = nullptr;
  QPushButton* btnConnect = nullptr;
  QFrame* paProgress = nullptr;
  QLabel* lbFileName = nullptr;
  QLabel* lbTotalSize = nullptr;
  QLabel* lbSended = nullptr;
  QProgressBar* pbProgress = nullptr;
  // The client module, made by the constructor and freed by the destructor.
  std::unique_ptr<TdmQxUpdates> dmQxUpdates;

 private:
  std::unique_ptr<IUpdateUI> FOwnUI;
};

// The update page of the console: the start-up window, the frame in the tab
// "Обновление" and the schema check on that frame's client. Defaults of the
// fields and the restart mode come from the settings entry "UpdateSettings";
// OnTerminate is called when an upgrade step asks the program to end.
std::unique_ptr<console::IUpdatePage> MakeQtUpdatePage(std::function<void()> OnTerminate);

}  // namespace ordex::updater
