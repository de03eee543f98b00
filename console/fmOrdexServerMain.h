// The main window: a header strip and one tab "Сервер" holding the console
// frame. Creating it starts the server (the product container serving the
// document service, then the frame's InitFrame); closing it stops the server.
#pragma once

#include "console/qxform.h"

class QTabWidget;

namespace ordex::console {

class TfrmQxServers;

class TfmOrdexServerMains : public Tqxforms {
  Q_OBJECT

 public:
  // StartServer false builds the windows without starting the server (for tools).
  explicit TfmOrdexServerMains(QWidget* Parent = nullptr, bool StartServer = true);
  ~TfmOrdexServerMains() override;
  TfrmQxServers& Frame() noexcept { return *FFrame; }
  // Makes the product container serve the document service and starts the
  // server; a failure is shown and the window stays for the operator.
  bool StartServer();

 protected:
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  QTabWidget* FPages = nullptr;
  TfrmQxServers* FFrame = nullptr;
};

}  // namespace ordex::console
