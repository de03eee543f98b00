// ordex-console-shots: pictures of the console for the operator's guide. It
// runs the console on a demo store in DIR (made by scripts/console-screenshots.sh),
// logs a few clients in over TCP and HTTP, and saves a PNG of every tab and
// dialog to OUT.
//   usage: ordex-console-shots OUT DIR
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QRadioButton>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>
#include <QThread>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/lib/OrdexClient.h"
#include "common/qxBase.h"
#include "common/qxLog.h"
#include "config/qxroot.h"
#include "console/SessionsGrid.h"
#include "console/fmOrdexServerMain.h"
#include "console/fmQxSetPasswd.h"
#include "console/frmQxServer.h"
#include "console/qxError_Win.h"
#include "console/qxMessages.h"
#include "console/qxStyles.h"
#include "console/qxsel_design.h"
#ifdef ORDEX_UPDATER_UI
#include "console/UpdatePage.h"
#include "platform/db/Db.h"
#include "updater/ui/frmQxUpdate.h"
#include "updater/ui/qxeditor.h"
#endif

namespace {

using namespace ordex;
using namespace ordex::console;
using namespace ordex::client;
using TConsoleFrame = ordex::console::TfrmQxServers;

// Pumps the event loop for Ms milliseconds, in slices of up to 20 ms with 5 ms sleeps between
// them, so layouts, paints and queued calls finish before a widget is grabbed.
void Settle(int Ms = 150) {
  QElapsedTimer T;
  T.start();
  while (T.elapsed() < Ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// Settles first, then grabs the widget and saves it as OUT/Name, with the format taken from the
// name's extension. Prints "saved" or "FAILED" and returns false on failure so main can count it.
bool Save(QWidget& W, const QString& Out, const char* Name) {
  Settle();
  const QString Path = QDir(Out).filePath(QString::fromLatin1(Name));
  const bool Ok = W.grab().save(Path);
  std::cout << (Ok ? "saved " : "FAILED ") << Path.toStdString() << "\n";
  return Ok;
}

// Demo users and roles beside the administrator the store was made with.
void SeedDemo(const std::string& DbPath) {
  db::TConnection Conn;
  Conn.SetDriverName("SQLite");
  Conn.Params() = {"DriverID=SQLite", "Database=" + DbPath};
  Conn.Open();
  Conn.ExecSQL("INSERT OR IGNORE INTO qxroles (roleid, rolename, commentrole, active, pubrole, order_roles) VALUES "
               "('2', 'Пользователи', 'Сотрудники отделов', 1, 1, 2), "
               "('3', 'Архив', 'Только чтение', 1, 0, 3)");
  const struct {
    const char *Id, *Login, *Password, *Role, *Name, *First, *Company, *Job, *Email;
  } Users[] = {
      {"demo-ivan", "ivan", "ivan-pw", "2", "Петров", "Иван", "Ordex", "Инженер", "ivan@example.org"},
      {"demo-maria", "maria", "maria-pw", "2", "Соколова", "Мария", "Ordex", "Бухгалтер", "maria@example.org"},
      {"demo-oleg", "oleg", "oleg-pw", "3", "Орлов", "Олег", "Ordex", "Архивариус", "oleg@example.org"},
  };
  for (const auto& U : Users) {
    db::TParams P;
    P.Add("id").SetText(U.Id);
    P.Add("login").SetText(U.Login);
    P.Add("pw").SetText(MD5Hex(U.Password));
    P.Add("role").SetText(U.Role);
    P.Add("name").SetText(U.Name);
    P.Add("first").SetText(U.First);
    P.Add("company").SetText(U.Company);
    P.Add("job").SetText(U.Job);
    P.Add("email").SetText(U.Email);
    Conn.ExecSQL("INSERT OR IGNORE INTO qxusers (user_id, login, password, roleid, active, name, firstname, company, "
                 "jobtitle, email) VALUES (:id, :login, :pw, :role, 1, :name, :first, :company, :job, :email)",
                 &P);
  }
}

}  // namespace

// Exits with 2 on wrong arguments, 1 if any picture failed, and 0 when all were saved.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ordex-console-shots OUT DIR\n";
    return 2;
  }
  QApplication App(argc, argv);
  const QString Out = QString::fromLocal8Bit(argv[1]);
  // The trailing slash lets later paths be formed by plain concatenation.
  const std::string Dir = std::string(argv[2]) + "/";
  QDir().mkpath(Out);
  // Set before SeedDemo and the root's Init, which run after it.
  SetAppFileNameForTesting(Dir + "ordex-console");
  SeedDemo(Dir + "ordex.db");
  QApplication::setApplicationName(QStringLiteral("Ordex Server"));
  QApplication::setApplicationDisplayName(QStringLiteral("Ordex Server"));

  // Root lives on the stack for the whole run; SetQxroot(nullptr) at the end clears the global
  // before Root is destroyed.
  Tqxroot Root;
  SetQxroot(&Root);
  // Style choices made through the root go to ApplyStyle, so a stored design is applied on the
  // screen.
  Root.OnApplyStyle = [](const std::string& Name) { ApplyStyle(QString::fromStdString(Name)); };
  Root.Init();
  Root.Ver.SetPoductCode("ordexapp");
  Root.Ver.SetProductType("Server");
  // The application object is the presenter's context, so queued error windows run on the UI
  // thread.
  auto Presenter = std::make_shared<TQtMessagePresenter>(&App);
  SetMessagePresenter(Presenter);

  // Each failed Save adds 1, since a negated false converts to 1.
  int Failures = 0;
#ifdef ORDEX_UPDATER_UI
  SetUpdatePageFactory([] { return updater::MakeQtUpdatePage({}); });
#endif
  {
    // Deletion on close is switched off, so the window survives until the explicit delete at the
    // end.
    auto* Main = new TfmOrdexServerMains(nullptr, false);
    Main->setAttribute(Qt::WA_DeleteOnClose, false);
    Main->resize(1149, 602);
    Main->show();
    Main->StartServer();
    TConsoleFrame& F = Main->Frame();
    const auto& Server = F.Core().dmQxServers().QxDSServer;
    // The ports are read after StartServer, from the server's bound sockets.
    const std::uint16_t Tcp = Server.BoundTcpPort(), Http = Server.BoundHttpPort();

    // A few live sessions.
    std::vector<std::unique_ptr<TOrdexClient>> Clients;
    // Four logins, three over TCP and one over HTTP. A failed login is printed and skipped, so
    // Clients holds only the sessions that connected.
    const struct {
      const char *User, *Password, *App;
      TTransport Transport;
    } Logins[] = {{"admin", "admin-pw", "ordex", TTransport::Tcp},
                  {"ivan", "ivan-pw", "Ordex Desktop", TTransport::Tcp},
                  {"maria", "maria-pw", "Ordex Desktop", TTransport::Tcp},
                  {"oleg", "oleg-pw", "ordex", TTransport::Http}};
    for (const auto& L : Logins) {
      try {
        auto C = std::make_unique<TOrdexClient>();
        C->Connect("127.0.0.1", L.Transport == TTransport::Tcp ? Tcp : Http, L.Transport);
        C->Login(L.User, MD5Hex(L.Password), L.App);
        C->Call("TOrdexServerClass", "getVersion");
        Clients.push_back(std::move(C));
      } catch (const std::exception& E) {
        std::cerr << "login " << L.User << ": " << E.what() << "\n";
      }
    }
    QElapsedTimer Wait;
    Wait.start();
    while (F.meSession->SessionCount() < static_cast<int>(Clients.size()) && Wait.elapsed() < 5000) Settle(50);
    F.ConnectionsList->setCurrentRow(1);

    F.pcMain->setCurrentWidget(F.tsInfo);
    Failures += !Save(*Main, Out, "console-info.png");
    // Groups and then ungroups with the same argument, so the following shots show the plain grid
    // again.
    F.paGroup->GroupBy(5);
    Failures += !Save(*Main, Out, "console-info-grouped.png");
    F.paGroup->Ungroup(5);
    F.pcMain->setCurrentWidget(F.tsSettings);
    F.pcConnect->setCurrentIndex(0);
    Failures += !Save(*Main, Out, "console-settings.png");
    // Fills the INI connection fields for one shot, then switches back to the default choice
    // before moving on.
    F.rbIni->click();
    F.lbTypeDB->setCurrentText(QStringLiteral("MySQL"));
    F.edServer->setText(QStringLiteral("db.example.org"));
    F.edPort->setText(QStringLiteral("3306"));
    F.edDatabase->setText(QStringLiteral("ordex"));
    F.edLogin->setText(QStringLiteral("ordex"));
    F.edPassword->setText(QStringLiteral("secret"));
    Failures += !Save(*Main, Out, "console-settings-ini.png");
    F.rbDefault->click();
    F.pcMain->setCurrentWidget(F.tsAdmin);
    F.pcAdmin->setCurrentIndex(0);
    Failures += !Save(*Main, Out, "console-admin-users.png");
    F.pcAdmin->setCurrentIndex(1);
    Failures += !Save(*Main, Out, "console-admin-roles.png");
    F.pcMain->setCurrentWidget(F.tsUpdate);
    Failures += !Save(*Main, Out, "console-update.png");
#ifdef ORDEX_UPDATER_UI
    // A download half way through, as the progress panel shows it.
    if (auto* U = F.tsUpdate->findChild<updater::TfrmQxUpdates*>()) {
      // The byte counts match the labels: 21 MiB is 22020096 bytes and 41.25 MiB is 43253760, so
      // the bar shows about 51%.
      U->Start(Dir + "tmp/ordexapp-2.3.19.zip", "Общий размер: 41.25 Мб");
      U->Update(updater::TdmQxUpdates::ProgressScale(22020096, 43253760), "Передано: 21 Мб");
      Failures += !Save(*Main, Out, "console-update-download.png");
      U->Finish();
    }
    {
      // A schema script run with one failing statement, as the SQL viewer logs it.
      updater::TQtUpdateUI UI(Main);
      // The third statement alters a table that does not exist, so the run logs one failure
      // between successful statements.
      updater::TdmQxUpdates Updates(UI);
      db::TConnection Conn;
      Conn.SetDriverName("SQLite");
      Conn.Params() = {"DriverID=SQLite", "Database=" + Dir + "script-demo.db", "OpenMode=CreateUTF8"};
      Conn.Open();
      Updates.RunSQL(Conn,
                     "create table if not exists qxnotes (noteid varchar(32) not null primary key, "
                     "note varchar(250) default '' );\r\n"
                     "insert into qxnotes (noteid, note) values ('n1', 'Схема 2.3.19');\r\n"
                     "alter table qxmissing add column flag integer;\r\n"
                     "create index ix_qxnotes_note on qxnotes (note);");
      // The viewer is looked up as a child of Main and deleted directly once saved.
      if (auto* Viewer = Main->findChild<updater::Tfmqxeditor*>()) {
        Viewer->resize(920, 508);
        Failures += !Save(*Viewer, Out, "dialog-sql-viewer.png");
        delete Viewer;
      }
    }
#endif
    F.pcMain->setCurrentWidget(F.tsInfo);

    // Each dialog is created, shown, saved and deleted. The show sets its settings key, so the
    // delete writes its bounds into the settings under DIR.
    auto* Picker = new Tfmqxsel_designs(Main);
    Picker->show();
    Failures += !Save(*Picker, Out, "dialog-style-picker.png");
    delete Picker;
    auto* Passwd = new TfmQxSetPasswds(Main);
    Passwd->show();
    Passwd->edPasswd1->setText(QStringLiteral("secret"));
    Failures += !Save(*Passwd, Out, "dialog-set-password.png");
    delete Passwd;
    // Title and text are set directly rather than through ErrDialog, whose exec would block this
    // thread.
    auto* Error = new TfmqxError_Wins(Main);
    Error->lbTitle->setText(QStringLiteral("Ошибка формирования JSON прав доступа"));
    Error->meErr->setPlainText(QStringLiteral("EConvertError: '12ab' is not a valid integer value\n"
                                              "Папка: f1\nПользователь: ivan"));
    Error->show();
    Failures += !Save(*Error, Out, "dialog-error-window.png");
    delete Error;
    F.gdeSessions->ShowFindDialog();
    // The find dialog is located by its object name; the picture is skipped if it is not found.
    if (auto* Find = F.gdeSessions->findChild<QDialog*>(QStringLiteral("fmFind"))) {
      Find->findChild<QLineEdit*>()->setText(QStringLiteral("maria"));
      Failures += !Save(*Find, Out, "dialog-find.png");
      Find->close();
    }

    // Clients close and the presenter shuts down before Main goes, so any later ShowErrorWindow
    // from a worker logs instead of waiting.
    for (auto& C : Clients) C->Close();
    Presenter->Shutdown();
    delete Main;
  }
  // Global hooks are cleared before Presenter, Root and App are destroyed at the end of main.
  SetMessagePresenter(nullptr);
#ifdef ORDEX_UPDATER_UI
  SetUpdatePageFactory(nullptr);
#endif
  SetQxroot(nullptr);
  return Failures == 0 ? 0 : 1;
}
