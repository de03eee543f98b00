// The windowed console against its own server: the start order, the tabs
// bound to the console model and the settings logic, user administration,
// the form base, styles and the message windows. Runs offscreen.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QSystemTrayIcon>
#include <QtTest>

#include <atomic>
#include <regex>
#include <thread>

#include "common/qxBase.h"
#include "common/qxLog.h"
#include "config/SchemaCheck.h"
#include "config/qxSettings.h"
#include "console/QueryModel.h"
#include "console/SessionsGrid.h"
#include "console/UpdatePage.h"
#include "console/dmQxAdmin.h"
#include "console/fmOrdexServerMain.h"
#include "console/fmQxSetPasswd.h"
#include "console/frmQxServer.h"
#include "console/qxError_Win.h"
#include "console/qxMessages.h"
#include "console/qxStyles.h"
#include "console/qxsel_design.h"
#include "tests/serverhost/HostTestSupport.h"
#include "tests/support/TestDatabases.h"

using namespace ordex;
using namespace ordex::console;
using TConsoleFrame = ordex::console::TfrmQxServers;

namespace {

// The settings of a console serving Db on free ports.
void WriteServingSettings(test::TFakeApp& App, const TConnInfo& Db, const std::string& Http = {}) {
  App.WriteConnectSettings({{"TypeDB", Db.TypeDB},
                            {"Server", Db.Server},
                            {"Port", Db.Port},
                            {"Database", Db.Dbname},
                            {"Login", Db.Username},
                            {"Password", Db.Password},
                            {"DirFiles", Db.DirFiles},
                            {"OrdexPort", "0"},
                            {"OrdexHTTP", Http},
                            {"IsIni", "1"}});
}

// The main window, freed at the end of the scope (as closing it would).
struct TConsole {
  // Start is passed straight to the main window. The tests that expect qxroot().IsRun() use the
  // default true; those that only work with the tabs pass false.
  explicit TConsole(bool Start = true) : Main(new TfmOrdexServerMains(nullptr, Start)) {
    // With delete-on-close off, only the destructor frees the window. Main is a QPointer, so if
    // the window is destroyed some other way, the destructor deletes null, which does nothing.
    Main->setAttribute(Qt::WA_DeleteOnClose, false);
    Main->show();
  }
  ~TConsole() { delete Main.data(); }
  TConsoleFrame& Frame() { return Main->Frame(); }
  // The settings ask for port 0, so the real port is read back from the bound server rather than
  // from the settings.
  std::uint16_t TcpPort() { return Frame().Core().dmQxServers().QxDSServer.BoundTcpPort(); }
  QPointer<TfmOrdexServerMains> Main;
};

// Window titles are compared to this exactly, including the trailing " - ". For example,
// Caption(1) gives "Ordex ServerQxSrv (1) - ".
QString Caption(int Count) { return QStringLiteral("Ordex ServerQxSrv (%1) - ").arg(Count); }

// Runs Action on the next modal window of type T once it is open.
template <class T, class F>
void OnModal(F Action) {
  // The dialog's exec runs its own event loop, and this timer fires inside it. Call OnModal before
  // the click that opens the window; that click returns only after Action has closed it.
  auto* Timer = new QTimer;
  Timer->setInterval(10);
  QObject::connect(Timer, &QTimer::timeout, [Timer, Action] {
    // Any other modal widget, or none, gives null here, so polling goes on until a window of type
    // T is on top.
    if (auto* W = qobject_cast<T*>(QApplication::activeModalWidget())) {
      // The timer is stopped before Action runs, so Action runs only once even if it spins events.
      // The timer is freed with deleteLater because this code runs inside the timer's own signal.
      Timer->stop();
      Timer->deleteLater();
      Action(W);
    }
  });
  Timer->start();
}

// A query's rows as text maps, for checks against the database.
std::vector<std::map<std::string, std::string>> Rows(const TConnInfo& Info, const std::string& SQL) {
  // A separate connection, not the console's, so the checks see what the database holds rather
  // than what the grids show.
  db::TConnection Conn;
  Conn.SetDriverName(Info.TypeDB);
  Conn.Params() = {"DriverID=" + Info.TypeDB, "Server=" + Info.Server, "Port=" + Info.Port,
                   "Database=" + Info.Dbname, "User_Name=" + Info.Username, "Password=" + Info.Password};
  db::TQuery Q(Conn, "check");
  Q.SetSQL(SQL);
  Q.Open();
  std::vector<std::map<std::string, std::string>> Out;
  for (Q.First(); !Q.Eof(); Q.Next()) {
    auto& Row = Out.emplace_back();
    for (std::size_t I = 0; I < Q.FieldCount(); ++I)
      Row[Q.FieldDefs()[I].Name] = Q.Fields(I).IsNull() ? "" : Q.Fields(I).AsString();
  }
  return Out;
}

// Records when the update page's steps run.
struct TRecordingPage : IUpdatePage {
  // Each log entry is the step name followed by the server and connection state at that moment,
  // for example "startup stopped unconnected".
  explicit TRecordingPage(std::vector<std::string>& Log) : Log(Log) {}
  std::string State(const char* Step) const {
    return std::string(Step) + (qxroot().IsRun() ? " running" : " stopped") +
           (qxroot().FindConnection(MainDBSrv) >= 0 ? " connected" : " unconnected");
  }
  void ShowStartupUpdate(QWidget*) override { Log.push_back(State("startup")); }
  void CreateFrame(QWidget& Tab) override {
    Log.push_back(State("frame"));
    // The label gives the test something to find inside tsUpdate, proving CreateFrame received
    // that tab.
    new QLabel(QStringLiteral("update frame"), &Tab);
  }
  // The console gets the nested Check, which logs "check " plus the identity it was given.
  ISchemaCheck* SchemaCheck() override { return &Check; }
  struct TCheck : ISchemaCheck {
    explicit TCheck(std::vector<std::string>& Log) : Log(Log) {}
    void CheckSchema(db::TConnection&, const std::string& Identity) override { Log.push_back("check " + Identity); }
    std::vector<std::string>& Log;
  } Check{Log};
  std::vector<std::string>& Log;
};

bool IsMd5Hex(const std::string& S) { return std::regex_match(S, std::regex("[0-9a-f]{32}")); }

}  // namespace

class TConsoleTest : public QObject {
  Q_OBJECT

 private slots:
  void StartOrderAndFirstStartDefaults();
  void SessionsFollowTcpAndHttpClients();
  void KeepAliveAndCloseFromThePopupMenu();
  void SetPasswordChecks();
  void SetPasswordStoresTheDigest();
  void NewRowsAndNoDeletion_data();
  void NewRowsAndNoDeletion();
  void SettingsTabSavedAndLoadedBack();
  void FailedConnectionIsReportedAndChangesNothing();
  void BoundsRestoredMaximizedAndNonNumeric();
  void MinimizeWithoutTrayAndRestore();
  void StylePickerButtons();
  void ErrorWindowFromAWorker();
};

void TConsoleTest::StartOrderAndFirstStartDefaults() {
  test::TFakeApp App;
  std::vector<std::string> Log;
  // The factory must be set before the console is built, because the update steps run while it
  // starts. It is cleared again at the end so that later tests get the default page.
  SetUpdatePageFactory([&Log] { return std::make_unique<TRecordingPage>(Log); });
  {
    TConsole C(false);
    TConsoleFrame& F = C.Frame();
    // The update steps come before the connection; the schema check runs on it.
    QCOMPARE(Log.size(), std::size_t{2});
    QCOMPARE(Log[0], std::string("startup stopped unconnected"));
    QCOMPARE(Log[1], std::string("frame stopped unconnected"));
    QVERIFY(qxroot().FindConnection(MainDBSrv) >= 0);
    // These are the first-start defaults, written nowhere by this test.
    QCOMPARE(F.edPortServer->text(), QStringLiteral("4321"));
    QCOMPARE(F.edHttp->text(), QString());
    QVERIFY(F.rbDefault->isChecked());
    // Index -1 means no database type is chosen.
    QCOMPARE(F.lbTypeDB->currentIndex(), -1);
    QCOMPARE(F.lbConnections->text(), QStringLiteral("Connections: 0"));
    QCOMPARE(C.Main->windowTitle(), Caption(0));
    QCOMPARE(F.lbInfoServer->text(), QStringLiteral("Server Version: 2.3.19"));
    QCOMPARE(F.KAIdleMS->text(), QStringLiteral("5000"));
    // The idle box stays disabled until cbUseKeepAlive is checked; see
    // KeepAliveAndCloseFromThePopupMenu.
    QVERIFY(!F.KAIdleMS->isEnabled());
    const QStringList Tabs{"Информация", "Настройки", "Администрирование", "Обновление"};
    for (int I = 0; I < Tabs.size(); ++I) QCOMPARE(F.pcMain->tabText(I), Tabs[I]);
    QVERIFY(F.tsUpdate->findChild<QLabel*>() != nullptr);
    const QStringList Titles{"ID сессии", "Имя пользователя", "ID роли",  "Название прав", "Протокол",
                             "IP Адрес",  "Порт",             "Приложение", "Старт сессии"};
    // Column 0 holds the record number, so the titles start at column 1.
    for (int I = 0; I < Titles.size(); ++I) QCOMPARE(F.meSession->headerData(I + 1, Qt::Horizontal, Qt::DisplayRole).toString(), Titles[I]);
    QCOMPARE(F.gdeSessions->columnWidth(1), 98);
    QCOMPARE(F.gdeSessions->selectionMode(), QAbstractItemView::ExtendedSelection);
    // No "ordex.db" next to this program: the connection error, nothing else.
    const auto Errors = App.Messages().TakeErrors();
    QCOMPARE(Errors.size(), std::size_t{1});
    // rfind with position 0 checks that the error begins with the prefix.
    QVERIFY(Errors[0].rfind("Ошибка подключения! ", 0) == 0);
    QVERIFY(!qxroot().IsRun());
  }
  SetUpdatePageFactory({});
}

void TConsoleTest::SessionsFollowTcpAndHttpClients() {
  test::TFakeApp App;
  test::TSeededDatabase Db;
  // Passing "0" for HTTP makes the console serve HTTP on a free port as well, read back on the
  // next line.
  WriteServingSettings(App, Db.Info(), "0");
  TConsole C;
  TConsoleFrame& F = C.Frame();
  QVERIFY(qxroot().IsRun());
  const std::uint16_t HttpPort = F.Core().dmQxServers().QxDSServer.BoundHttpPort();

  auto Tcp = std::make_unique<test::TTcpClient>(C.TcpPort());
  // Login returns JSON; its "ok" member, dumped as text, must be exactly true.
  QCOMPARE(QString::fromStdString(Tcp->Login("admin", MD5Hex("secret"))["ok"].dump()), QStringLiteral("true"));
  // The grid follows the server through the event loop, so the count is polled rather than read
  // once.
  QTRY_COMPARE(F.meSession->SessionCount(), 1);
  QTRY_COMPARE(F.ConnectionsList->count(), 1);
  QCOMPARE(F.SessionIdList->count(), 1);
  QCOMPARE(F.lbConnections->text(), QStringLiteral("Connections: 1"));
  QCOMPARE(C.Main->windowTitle(), Caption(1));
  // Columns used below: 2 is the user name, 5 the protocol, 6 the address.
  QCOMPARE(F.meSession->Text(0, 2), QStringLiteral("admin"));
  QCOMPARE(F.meSession->Text(0, 5), QStringLiteral("tcp/ip"));
  QCOMPARE(F.meSession->Text(0, 6), QStringLiteral("127.0.0.1"));
  // Connection entries read "address:port", where the port is the client's local port.
  QCOMPARE(F.ConnectionsList->item(0)->text(), QStringLiteral("127.0.0.1:%1").arg(Tcp->LocalPort()));

  const test::THttpAnswer Http =
      test::HttpCall(HttpPort, "/ordex/v1/TOrdexServerClass/getVersion", R"({"args":[]})", "ivan", MD5Hex("pw"));
  QCOMPARE(Http.Status, 200u);
  QTRY_COMPARE(F.meSession->SessionCount(), 2);
  QCOMPARE(F.SessionIdList->count(), 2);
  QCOMPARE(F.ConnectionsList->count(), 1);  // HTTP has no TCP connection here
  QCOMPARE(F.meSession->Text(1, 2), QStringLiteral("ivan"));
  // Moving to the HTTP row selects no connection; the TCP row selects its own.
  F.gdeSessions->setCurrentIndex(F.meSession->IndexOfRow(0));
  QCOMPARE(F.ConnectionsList->currentRow(), 0);
  F.ConnectionsList->setCurrentRow(-1);
  F.gdeSessions->setCurrentIndex(F.meSession->IndexOfRow(1));
  QCOMPARE(F.ConnectionsList->currentRow(), -1);

  // Grouping by a column and finding a row inside the groups.
  F.paGroup->GroupBy(5);
  QCOMPARE(F.meSession->rowCount(), 2);  // two protocols
  QCOMPARE(F.meSession->RowOf(F.meSession->index(0, 0)), -1);
  // The search ignores case and descends into the groups, making ivan's row current. Repeating it
  // with true finds nothing further.
  QVERIFY(F.gdeSessions->FindNext(QStringLiteral("IVAN"), 0, false));
  QCOMPARE(F.meSession->RowOf(F.gdeSessions->currentIndex()), 1);
  QVERIFY(!F.gdeSessions->FindNext(QStringLiteral("IVAN"), 0, true));
  // After ungrouping, view rows map one-to-one to session rows again.
  F.paGroup->Ungroup(5);
  QCOMPARE(F.meSession->rowCount(), 2);
  QCOMPARE(F.meSession->RowOf(F.meSession->index(1, 0)), 1);

  // Dropping the TCP client ends its session and its connection entry. Only the HTTP session
  // remains, renumbered from 1.
  Tcp.reset();
  QTRY_COMPARE(F.meSession->SessionCount(), 1);
  QTRY_COMPARE(F.ConnectionsList->count(), 0);
  QCOMPARE(F.SessionIdList->count(), 1);
  QCOMPARE(F.meSession->Text(0, 2), QStringLiteral("ivan"));
  QCOMPARE(F.meSession->Text(0, 0), QStringLiteral("1"));  // record numbers follow
  QCOMPARE(C.Main->windowTitle(), Caption(0));
}

void TConsoleTest::KeepAliveAndCloseFromThePopupMenu() {
  test::TFakeApp App;
  test::TSeededDatabase Db;
  WriteServingSettings(App, Db.Info());
  TConsole C;
  TConsoleFrame& F = C.Frame();
  // Checking the box is what enables the idle field.
  F.cbUseKeepAlive->setChecked(true);
  QVERIFY(F.KAIdleMS->isEnabled());
  // The field is in milliseconds and the channel reports seconds: 3000 becomes 3.
  F.KAIdleMS->setText(QStringLiteral("3000"));
  test::TTcpClient First(C.TcpPort());
  First.Login("admin", MD5Hex("secret"));
  QTRY_COMPARE(F.ConnectionsList->count(), 1);
  // GetChannel works on the selected connection, and the popup actions below act on the same one.
  F.ConnectionsList->setCurrentRow(0);
  auto Channel = F.Core().GetChannel();
  QVERIFY(Channel != nullptr);
  // The value typed before the client connected was applied to its connection.
  QCOMPARE(Channel->QueryKeepAlive()->IdleSeconds, 3);  // the box applies to new connections

  F.DisableKAItem->trigger();
  QVERIFY(!Channel->QueryKeepAlive()->Enabled);
  // Enabling reads the field again, so the new 7000 ms becomes 7 seconds on the live connection.
  F.KAIdleMS->setText(QStringLiteral("7000"));
  F.EnableKAItem->trigger();
  QVERIFY(Channel->QueryKeepAlive()->Enabled);
  QCOMPARE(Channel->QueryKeepAlive()->IdleSeconds, 7);
  F.KAIdleMS->setText(QStringLiteral("99999999999"));  // beyond 32 bits: refused, shown
  F.EnableKAItem->trigger();
  // The refused value produces exactly one error message.
  QCOMPARE(App.Messages().TakeErrors().size(), std::size_t{1});

  // Closing from the server side is seen by the client, then by the list, the label, the caption
  // and the sessions grid.
  F.closeConnItem->trigger();
  QVERIFY(First.WaitClosed());
  QTRY_COMPARE(F.ConnectionsList->count(), 0);
  QCOMPARE(F.lbConnections->text(), QStringLiteral("Connections: 0"));
  QCOMPARE(C.Main->windowTitle(), Caption(0));
  QTRY_COMPARE(F.meSession->SessionCount(), 0);
}

void TConsoleTest::SetPasswordChecks() {
  test::TFakeApp App;
  const struct {
    const char *P1, *P2, *Error;
  } Cases[] = {
      {"   ", "x", "Пароль не может быть пустым!"},
      {"abc", " ", "Укажите пароль во 2-м поле!"},
      {"abc", "abd", "Введенные пароли не совпадают в обоих полях!\rУкажите одинаковый пароль в обоих полях."},
      {" abc ", "abc", nullptr},
  };
  for (const auto& Case : Cases) {
    // On OK the dialog may be freed, so the accepted case allows D to be null as well as hidden.
    QPointer<TfmQxSetPasswds> D = new TfmQxSetPasswds;
    D->show();
    D->edPasswd1->setText(QString::fromUtf8(Case.P1));
    D->edPasswd2->setText(QString::fromUtf8(Case.P2));
    QTest::mouseClick(D->btnOk, Qt::LeftButton);
    const auto Errors = App.Messages().TakeErrors();
    if (Case.Error) {
      QCOMPARE(Errors, std::vector<std::string>{Case.Error});
      QVERIFY(D && D->isVisible());  // stays open with the fields as typed
      QCOMPARE(D->edPasswd2->text(), QString::fromUtf8(Case.P2));
      // A refused dialog stays open, so each such case frees it here before the next one.
      delete D.data();
    } else {
      QVERIFY(Errors.empty());
      QVERIFY(!D || !D->isVisible());
      QVERIFY(!D || D->result() == QDialog::Accepted);
    }
  }
}

void TConsoleTest::SetPasswordStoresTheDigest() {
  test::TFakeApp App;
  test::TSeededDatabase Db;
  WriteServingSettings(App, Db.Info());
  // Started with false, the console still loads the users of the seeded database into the admin
  // tab.
  TConsole C(false);
  TConsoleFrame& F = C.Frame();
  F.pcMain->setCurrentWidget(F.tsAdmin);
  // UsersSort is the view's row order, so ivan's row is found there by the login in column 1
  // rather than in the source model.
  QCOMPARE(F.iqUsersModel->rowCount(), 3);
  int Ivan = -1;
  for (int R = 0; R < F.UsersSort->rowCount(); ++R)
    if (F.UsersSort->index(R, 1).data().toString() == QStringLiteral("ivan")) Ivan = R;
  QVERIFY(Ivan >= 0);
  F.gdeUsers->setCurrentIndex(F.UsersSort->index(Ivan, 1));

  // Cancelling leaves the row alone; OK stores the digest of the trimmed text.
  bool Shown = false;
  // The watcher is set up first because clicking btnSetPassword returns only after the modal
  // dialog closes.
  OnModal<TfmQxSetPasswds>([&Shown](TfmQxSetPasswds* D) {
    Shown = true;
    D->btnCancel->click();
  });
  F.btnSetPassword->click();
  QVERIFY(Shown);
  // After Cancel the stored value is still the seeded digest of "pw".
  QCOMPARE(Rows(Db.Info(), "select password from qxusers where login = 'ivan'")[0]["password"], MD5Hex("pw"));
  OnModal<TfmQxSetPasswds>([](TfmQxSetPasswds* D) {
    // The first field trims to "neu", so the two fields match and the digest of "neu" is stored.
    D->edPasswd1->setText(QStringLiteral("  neu  "));
    D->edPasswd2->setText(QStringLiteral("neu"));
    D->btnOk->click();
  });
  F.btnSetPassword->click();
  const std::string Stored = Rows(Db.Info(), "select password from qxusers where login = 'ivan'")[0]["password"];
  const auto Errors = App.Messages().TakeErrors();
  // On failure, the first error message is shown as the reason.
  QVERIFY2(Errors.empty(), Errors.empty() ? "" : Errors[0].c_str());
  QCOMPARE(Stored, MD5Hex("neu"));
  QVERIFY(IsMd5Hex(Stored));
  // Column 4 of the grid shows the new digest, so the row was refreshed after the write.
  QCOMPARE(F.UsersSort->index(Ivan, 4).data().toString(), QString::fromStdString(Stored));
}

void TConsoleTest::NewRowsAndNoDeletion_data() {
  QTest::addColumn<QString>("Kind");
  // One data row per database kind, named by the kind.
  for (const std::string& K : test::TestKinds()) QTest::newRow(K.c_str()) << QString::fromStdString(K);
}

void TConsoleTest::NewRowsAndNoDeletion() {
  QFETCH(QString, Kind);
  test::TFakeApp App;
  test::TTestDatabase Db(Kind.toStdString(), true);
  WriteServingSettings(App, Db.Info());
  TConsole C(false);
  TConsoleFrame& F = C.Frame();
  F.pcMain->setCurrentWidget(F.tsAdmin);
  // No connection error is allowed before the grids are used.
  QVERIFY(App.Messages().TakeErrors().empty());

  // Pressing Insert is mimicked by triggering each grid action whose shortcut is Insert.
  auto Append = [](QTableView* Grid) {
    for (QAction* A : Grid->actions())
      if (A->shortcut() == QKeySequence(Qt::Key_Insert)) A->trigger();
  };
  // A new user: fresh id, active; written with its first edit.
  Append(F.gdeUsers);
  // The users grid holds only the appended row, so this database starts with no users.
  QCOMPARE(F.iqUsersModel->rowCount(), 1);
  // The first edit writes the new row; the select right after finds it.
  QVERIFY(F.iqUsersModel->setData(F.iqUsersModel->index(0, 1), QStringLiteral("petr"), Qt::EditRole));
  auto Users = Rows(Db.Info(), "select user_id, active from qxusers where login = 'petr'");
  QCOMPARE(Users.size(), std::size_t{1});
  // The new id is 32 lowercase hex digits, and active is stored as 1.
  QVERIFY(IsMd5Hex(Users[0]["user_id"]));
  QCOMPARE(Users[0]["active"], std::string("1"));
  // A new role: fresh id; the name it needs comes with the edit.
  F.pcAdmin->setCurrentWidget(F.gdeRoles);
  Append(F.gdeRoles);
  QVERIFY(F.iqRolesModel->setData(F.iqRolesModel->index(0, 1), QStringLiteral("Читатели"), Qt::EditRole));
  auto Roles = Rows(Db.Info(), "select roleid from qxroles where rolename = 'Читатели'");
  QCOMPARE(Roles.size(), std::size_t{1});
  QVERIFY(IsMd5Hex(Roles[0]["roleid"]));
  QVERIFY(App.Messages().TakeErrors().empty());

  // Delete removes no row, in either grid.
  for (QTableView* Grid : {F.gdeUsers, F.gdeRoles}) {
    Grid->setFocus();
    Grid->setCurrentIndex(Grid->model()->index(0, 1));
    QTest::keyClick(Grid, Qt::Key_Delete);
    QCOMPARE(Grid->model()->rowCount(), 1);
  }
  QVERIFY(!F.iqUsersModel->removeRows(0, 1));
  QCOMPARE(Rows(Db.Info(), "select user_id from qxusers").size(), std::size_t{1});
  QCOMPARE(Rows(Db.Info(), "select roleid from qxroles").size(), std::size_t{1});
}

void TConsoleTest::SettingsTabSavedAndLoadedBack() {
  test::TFakeApp App;
  {
    TConsole C(false);
    TConsoleFrame& F = C.Frame();
    // Choosing rbIni shows the first page of pcConnect and hides the second.
    F.rbIni->click();
    QVERIFY(F.pcConnect->isTabVisible(0) && !F.pcConnect->isTabVisible(1));
    F.edPortServer->setText(QStringLiteral("5432"));
    F.edHttp->setText(QStringLiteral("8080"));
    F.lbTypeDB->setCurrentText(QStringLiteral("SQLite"));
    F.edDatabase->setText(QStringLiteral("/srv/ordex/main.db"));
    F.edServer->setText(QStringLiteral("db.local"));
    F.edLogin->setText(QStringLiteral("ordex"));
    F.edPassword->setText(QStringLiteral("geheim"));
    F.edDirFiles->setText(QStringLiteral("/srv/ordex/files/"));
    // The values are saved here; leaving the scope destroys this console before the file is read.
    F.btnSave->click();
  }
  const auto Stored = App.ReadConnectSettings()["ConnectDB"];
  QCOMPARE(Stored["IsIni"].get<std::string>(), std::string("1"));
  QCOMPARE(Stored["OrdexHTTP"].get<std::string>(), std::string("8080"));
  // Errors from the first console, which cannot connect with these settings, are dropped before
  // the second one starts.
  App.Messages().TakeErrors();
  // A fresh console must load every field back from the file.
  TConsole C(false);
  TConsoleFrame& F = C.Frame();
  QVERIFY(F.rbIni->isChecked());
  QCOMPARE(F.edPortServer->text(), QStringLiteral("5432"));
  QCOMPARE(F.edHttp->text(), QStringLiteral("8080"));
  QCOMPARE(F.lbTypeDB->currentText(), QStringLiteral("SQLite"));
  QCOMPARE(F.edDatabase->text(), QStringLiteral("/srv/ordex/main.db"));
  QCOMPARE(F.edServer->text(), QStringLiteral("db.local"));
  QCOMPARE(F.edLogin->text(), QStringLiteral("ordex"));
  QCOMPARE(F.edPassword->text(), QStringLiteral("geheim"));
  QCOMPARE(F.edDirFiles->text(), QStringLiteral("/srv/ordex/files/"));
}

void TConsoleTest::FailedConnectionIsReportedAndChangesNothing() {
  test::TFakeApp App;
  test::TSeededDatabase Db;
  WriteServingSettings(App, Db.Info());
  TConsole C;
  TConsoleFrame& F = C.Frame();
  QVERIFY(App.Messages().TakeErrors().empty());
  // A snapshot taken while serving, to show that the failed attempt writes nothing.
  const auto Before = App.ReadConnectSettings();
  test::TTcpClient Client(C.TcpPort());
  QCOMPARE(QString::fromStdString(Client.Login("admin", MD5Hex("secret"))["ok"].dump()), QStringLiteral("true"));
  QTRY_COMPARE(F.meSession->SessionCount(), 1);

  // A file inside a directory that does not exist, so the connection attempt fails.
  F.edDatabase->setText(QString::fromStdString(App.Dir() + "missing/none.db"));
  F.btnConnect->click();
  const auto Errors = App.Messages().TakeErrors();
  QCOMPARE(Errors.size(), std::size_t{1});
  QVERIFY(Errors[0].rfind("Ошибка подключения! ", 0) == 0);
  // Only the error is reported, with no info message alongside it.
  QVERIFY(App.Messages().TakeInfos().empty());
  // The server keeps running with its sessions and connections; the settings file is as it was.
  QVERIFY(qxroot().IsRun());
  QCOMPARE(App.ReadConnectSettings(), Before);
  QCOMPARE(F.meSession->SessionCount(), 1);
  QCOMPARE(F.ConnectionsList->count(), 1);
  // The client is still open after 50 ms; the failure dropped no connection.
  QVERIFY(!Client.WaitClosed(std::chrono::milliseconds(50)));
}

void TConsoleTest::BoundsRestoredMaximizedAndNonNumeric() {
  test::TFakeApp App;
  // Each form's bounds are stored as JSON under FormSettings, keyed by the form's class name.
  const TSettingsFile File = ProgramSettingsFile();
  const struct {
    const char* Stored;
    QRect Expected;  // x, y, width, height after showing
  } Cases[] = {
      {R"({"Bounds":{"Left":"30","Top":"40","Width":"500","Height":"300"}})", QRect(30, 40, 500, 300)},
      {R"({"Bounds":{"Left":"31","Top":"41","Width":"wide","Height":"301"}})", QRect(31, 41, 736, 301)},
      {"{}", QRect(-1, -1, 736, 314)},
      {"not json", QRect(-1, -1, 736, 314)},
  };
  for (const auto& Case : Cases) {
    File.Write("FormSettings", "TfmqxError_Wins", Case.Stored);
    auto* W = new TfmqxError_Wins;
    W->show();
    // An x of -1 marks the cases where the position is not checked.
    if (Case.Expected.x() >= 0) QCOMPARE(W->pos(), Case.Expected.topLeft());
    QCOMPARE(W->size(), Case.Expected.size());
    delete W;
  }
  // Moved and closed: stored; closed maximized: "{}".
  auto* W = new TfmqxError_Wins;
  W->show();
  W->move(55, 66);
  W->resize(610, 280);
  W->close();  // freed on close
  // The save happens as the window closes; the poll waits until the stored text holds the new
  // width.
  QTRY_VERIFY(File.Read("FormSettings", "TfmqxError_Wins").find("\"610\"") != std::string::npos);
  const TSettingsTree Saved = TSettingsTree::FromJSON(File.Read("FormSettings", "TfmqxError_Wins"));
  const TSettingsTree* Bounds = Saved.Tree("Bounds");
  QVERIFY(Bounds);
  // Stored values are strings, for example "55", not numbers.
  QCOMPARE(Bounds->Value("Left"), std::string("55"));
  QCOMPARE(Bounds->Value("Height"), std::string("280"));
  W = new TfmqxError_Wins;
  W->show();
  // The window is shown first, then maximized; freeing it while maximized stores "{}" instead of
  // bounds.
  W->showMaximized();
  QTRY_VERIFY(W->isMaximized());
  delete W;
  QCOMPARE(File.Read("FormSettings", "TfmqxError_Wins"), std::string("{}"));
}

void TConsoleTest::MinimizeWithoutTrayAndRestore() {
  test::TFakeApp App;
  std::vector<std::string> Lines;
  // The sink collects log lines so the no-tray message can be found.
  SetLogSink([&Lines](TLogLevel, const std::string& Line) { Lines.push_back(Line); });
  // Stored bounds give only Left and Top.
  ProgramSettingsFile().Write("FormSettings", "TfmQxSetPasswds", R"({"Bounds":{"Left":"12","Top":"34"}})");
  auto* W = new TfmQxSetPasswds;
  W->show();
  // Moving away from the stored position lets the check at 518 show that restoring uses the file,
  // not the last position.
  W->move(200, 210);
  // This desktop has no tray: an ordinary minimize, and the log says so.
  QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
  W->showMinimized();
  QTRY_VERIFY(std::any_of(Lines.begin(), Lines.end(), [](const std::string& L) {
    return L.find("No system tray") != std::string::npos && L.find("TfmQxSetPasswds") != std::string::npos;
  }));
  // Without a tray, the window stays visible and the tray icon stays hidden.
  QVERIFY(W->isVisible());
  QVERIFY(!W->tiApp()->isVisible());
  // Coming back from the tray shows the window at the bounds stored in the file.
  W->tiAppDblClick();
  QVERIFY(W->isVisible() && !W->isMinimized());
  QCOMPARE(W->pos(), QPoint(12, 34));
  // The sink captures Lines by reference, so it is cleared before Lines goes out of scope.
  SetLogSink({});
  delete W;
}

void TConsoleTest::StylePickerButtons() {
  test::TFakeApp App;
  QVERIFY(StyleNames().contains(QStringLiteral("Amakrits")));
  QVERIFY(ApplyStyle(QStringLiteral("Amakrits")));
  // Start with the same style both applied and stored, so each later change shows which of the two
  // moved.
  qxroot().SetCurrentDesign("Amakrits");

  // "Просмотреть" switches without storing; "Отменить" keeps it unstored.
  QPointer<Tfmqxsel_designs> P = new Tfmqxsel_designs;
  P->show();
  QCOMPARE(P->CurrentName(), QStringLiteral("Amakrits"));
  QVERIFY(P->SelectName(QStringLiteral("Graphite")));
  // Redraw applies the chosen style but leaves the stored design alone.
  QTest::mouseClick(P->btnRedraw, Qt::LeftButton);
  QCOMPARE(ActiveStyleName(), QStringLiteral("Graphite"));
  QCOMPARE(qxroot().CurrentDesign(), std::string("Amakrits"));
  QTest::mouseClick(P->btnCancel, Qt::LeftButton);
  // Cancel closes and frees the picker, so the QPointer becomes null.
  QTRY_VERIFY(!P);
  QCOMPARE(qxroot().CurrentDesign(), std::string("Amakrits"));

  // "Выбрать" switches and stores; a double click does the same.
  P = new Tfmqxsel_designs;
  P->show();
  // The picker opens on the applied style, not on the stored design.
  QCOMPARE(P->CurrentName(), QStringLiteral("Graphite"));  // the active one is current
  // The name matches regardless of case; the stored design takes the list's spelling, "Fusion", so
  // the active name is compared in lower case.
  QVERIFY(P->SelectName(QStringLiteral("fusion")));
  QTest::mouseClick(P->btnOk, Qt::LeftButton);
  QCOMPARE(qxroot().CurrentDesign(), std::string("Fusion"));
  QCOMPARE(ActiveStyleName().toLower(), QStringLiteral("fusion"));
  QTRY_VERIFY(!P);
  P = new Tfmqxsel_designs;
  P->show();
  QVERIFY(P->SelectName(QStringLiteral("Sand")));
  // The double-click handler is called directly and behaves like OK.
  P->gdeProgDblClick();
  QCOMPARE(qxroot().CurrentDesign(), std::string("Sand"));
  QTRY_VERIFY(!P);

  // A style that cannot be loaded is reported; the current one stays.
  QVERIFY(!ApplyStyle(QStringLiteral("NoSuchStyle")));
  QCOMPARE(App.Messages().TakeErrors().size(), std::size_t{1});
  QCOMPARE(ActiveStyleName(), QStringLiteral("Sand"));
}

void TConsoleTest::ErrorWindowFromAWorker() {
  // The presenter belongs to the UI thread; a worker's ShowErrorWindow blocks until the window is
  // closed there.
  auto Presenter = std::make_shared<TQtMessagePresenter>(qApp);
  // A worker waits until the operator closes the window on the UI thread.
  std::atomic<bool> Returned{false};
  std::thread Worker([&] {
    Presenter->ShowErrorWindow("Ошибка JSON", "строка 1\r\nстрока 2");
    Returned = true;
  });
  QString Title, Text;
  bool WaitedWhileShown = false;
  // This runs on the UI thread while QTRY_VERIFY below spins events.
  OnModal<TfmqxError_Wins>([&](TfmqxError_Wins* Window) {
    Title = Window->lbTitle->text();
    Text = Window->meErr->toPlainText();
    // Returned still being false while the window is open shows that the worker was blocked.
    WaitedWhileShown = !Returned;
    // The close button is found by its object name.
    Window->findChild<QPushButton*>(QStringLiteral("btnClose"))->click();
  });
  QTRY_VERIFY(Returned);
  QCOMPARE(Title, QStringLiteral("Ошибка JSON"));
  // "\r\n" from the worker is shown as "\n".
  QCOMPARE(Text, QStringLiteral("строка 1\nстрока 2"));
  QVERIFY(WaitedWhileShown);
  Worker.join();

  // Once the UI thread shuts the presenter down, a waiting worker goes on (to the log).
  Returned = false;
  std::thread Late([&] {
    Presenter->ShowErrorWindow("Поздно", "никто не покажет");
    Returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker is waiting; no events run here
  // Shutdown releases the worker still waiting on its unshown window, so join returns.
  Presenter->Shutdown();
  Late.join();
  QVERIFY(Returned);
  // Whatever was queued for the late worker is delivered here, and it opens no modal window.
  QCoreApplication::processEvents();  // the queued window is not shown any more
  QVERIFY(QApplication::activeModalWidget() == nullptr);
}

// QTEST_MAIN creates the application object. The moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_MAIN(TConsoleTest)
#include "ConsoleTest.moc"
