// ordex-console: the document server with its windows. Configured like
// ordexd by the settings file next to the program (ordex-console.ini).
#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "common/qxLog.h"
#include "config/qxroot.h"
#include "console/fmOrdexServerMain.h"
#include "console/frmQxServer.h"
#include "console/qxMessages.h"
#include "console/qxStyles.h"
#ifdef ORDEX_UPDATER_UI
#include "console/UpdatePage.h"
#include "updater/ui/frmQxUpdate.h"
#endif

namespace {

// SIGINT and SIGTERM close the main window as the operator would: the handler
// only writes a byte that the event loop reads.
int StopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char Byte = 1;
  [[maybe_unused]] const auto N = ::write(StopPipe[1], &Byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ordex;
  using namespace ordex::console;
  std::signal(SIGPIPE, SIG_IGN);
  QApplication App(argc, argv);

  int Status = 0;
  try {
    // The root object with its own settings (language, style).
    Tqxroot Root;
    SetQxroot(&Root);
    Root.SetCommandLine({});
    Root.OnApplyStyle = [](const std::string& Name) { ApplyStyle(QString::fromStdString(Name)); };
    Root.Init();
    Root.Ver.SetPoductCode("ordexapp");
    Root.Ver.SetProductType("Server");
    QApplication::setApplicationName(QStringLiteral("Ordex Server"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ordex Server"));

    auto Presenter = std::make_shared<TQtMessagePresenter>(&App);
    SetMessagePresenter(Presenter);
    // An upgrade step asks the program to end: the current action finishes,
    // then the message loop ends (or, during the start-up check, never starts).
    bool Terminate = false;
#ifdef ORDEX_UPDATER_UI
    SetUpdatePageFactory([&App, &Terminate] {
      return updater::MakeQtUpdatePage([&App, &Terminate] {
        Terminate = true;
        QMetaObject::invokeMethod(&App, &QCoreApplication::quit, Qt::QueuedConnection);
      });
    });
#endif
    {
      QPointer<TfmOrdexServerMains> Main = new TfmOrdexServerMains(nullptr, false);
      // Workers waiting for an error window are released before the server stops.
      Main->Frame().BeforeStop = [Presenter] { Presenter->Shutdown(); };
      std::unique_ptr<QSocketNotifier> Stop;
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, StopPipe) == 0) {
        Stop = std::make_unique<QSocketNotifier>(StopPipe[0], QSocketNotifier::Read);
        QObject::connect(Stop.get(), &QSocketNotifier::activated, &App, [&Main] {
          char Byte = 0;
          [[maybe_unused]] const auto N = ::read(StopPipe[0], &Byte, 1);
          LogInfo("Stopping on a signal");
          if (Main) Main->close();
          QApplication::quit();
        });
        std::signal(SIGINT, OnStopSignal);
        std::signal(SIGTERM, OnStopSignal);
      }
      if (!Terminate) {
        Main->show();
        Main->StartServer();
        Status = QApplication::exec();
      }
      delete Main.data();  // a closed window is freed already; this covers a quit without closing
    }
    Presenter->Shutdown();
    SetMessagePresenter(nullptr);
#ifdef ORDEX_UPDATER_UI
    SetUpdatePageFactory(nullptr);
#endif
    Root.Destr();
    SetQxroot(nullptr);
  } catch (const std::exception& E) {
    LogError(std::string(ErrorClassName(E)) + ": " + E.what());
    SetQxroot(nullptr);
    return 1;
  }
  return Status;
}
