// The updater's windows offscreen: the update page fills its tab, a check
// against an update server serving a release folder downloads with the
// progress panel, declining leaves everything as it was, the start-up window
// checks by itself and closes, and a script run logs into the SQL viewer.
#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/qxBase.h"
#include "config/qxroot.h"
#include "platform/db/Db.h"
#include "platform/rpc/RpcServer.h"
#include "tests/serverhost/HostTestSupport.h"
#include "updater/UpdateServer.h"
#include "updater/ui/fmUpdateForm.h"
#include "updater/ui/frmQxUpdate.h"
#include "updater/ui/qxeditor.h"

using namespace ordex;
using namespace ordex::updater;
namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& P, const std::string& Bytes) {
  fs::create_directories(P.parent_path());
  std::ofstream(P, std::ios::binary | std::ios::trunc) << Bytes;
}

std::string ReadFile(const fs::path& P) {
  std::ifstream In(P, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// A zip archive with one stored (uncompressed) entry, so its size is known.
void MakeZip(const fs::path& File, const std::string& Name, const std::string& Content) {
  fs::create_directories(File.parent_path());
  int Err = 0;
  zip_t* Z = zip_open(File.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &Err);
  QVERIFY(Z);
  zip_source_t* Src = zip_source_buffer(Z, Content.data(), Content.size(), 0);
  const auto Index = zip_file_add(Z, Name.c_str(), Src, ZIP_FL_ENC_UTF_8);
  QVERIFY(Index >= 0);
  zip_set_file_compression(Z, static_cast<zip_uint64_t>(Index), ZIP_CM_STORE, 0);
  QCOMPARE(zip_close(Z), 0);
}

// Answers questions with Consent and records what the operator would see.
struct TRecordingUI : IUpdateUI {
  bool Consent = true;
  std::vector<std::string> Asked, Messages;
  bool AskOkCancel(const std::string& Caption, const std::string&) override {
    Asked.push_back(Caption);
    return Consent;
  }
  void ShowInfo(const std::string& Text) override { Messages.push_back("info: " + Text); }
  void ShowError(const std::string& Text) override { Messages.push_back("error: " + Text); }
  void ShowMessage(const std::string& Text) override { Messages.push_back("message: " + Text); }
  std::unique_ptr<ISqlLog> OpenSqlLog() override { return nullptr; }
};

// A release folder with version 2.3.20 of "ordexapp" and its archive, served
// over HTTP on a free port, the way ordex-updated serves it.
struct TReleaseServer {
  explicit TReleaseServer(const fs::path& Dir, const std::string& Marker) {
    WriteFile(Dir / "ordexapp" / "VERSION", "2.3.20\n");
    Archive = Dir / "ordexapp" / "Server" / Tqxroot::GetOSApp() / "2.3.20" / "ordexapp-2.3.20.zip";
    MakeZip(Archive, "marker.txt", Marker);
    Server.RegisterClass(MakeUpdateServerClass(std::make_shared<TReleaseFolder>(Dir.string())));
    Server.SetAuthenticate([](const std::string&, const std::string&, const std::string&, rpc::TSession&) {});
    Server.SetTcpPort(0);
    Server.AttachHttp(0);
    Server.Start();
  }
  ~TReleaseServer() { Server.Stop(); }
  QString HttpPort() const { return QString::number(Server.BoundHttpPort()); }
  fs::path Archive;
  rpc::TRpcServer Server;
};

}  // namespace

class TUpdaterUiTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    FApp = std::make_unique<test::TFakeApp>();
    FApp->Root().Ver.SetPoductCode("ordexapp");
    FApp->Root().Ver.SetProductType("Server");
  }
  void cleanup() { FApp.reset(); }

  void PageFillsTheTabFromTheSettings() {
    ProgramSettingsFile().Write("UpdateSettings", "Updater",
                                R"({"Server":"upd.example.org","Port":"8080","Protocol":"tcp"})");
    auto Page = MakeQtUpdatePage({});
    QWidget Tab;
    Page->CreateFrame(Tab);
    auto* Frame = Tab.findChild<TfrmQxUpdates*>();
    QVERIFY(Frame);
    QCOMPARE(Frame->edServer->text(), QStringLiteral("upd.example.org"));
    QCOMPARE(Frame->edPortServer->text(), QStringLiteral("8080"));
    QCOMPARE(Frame->cbProtocol->currentText(), QStringLiteral("TCP"));
    QCOMPARE(Frame->cbProtocol->count(), 3);
    QCOMPARE(Frame->btnConnect->text(), QStringLiteral("Подключиться"));
    QVERIFY(Frame->paProgress->isHidden());
    QCOMPARE(Frame->lbFileName->text(), QStringLiteral("Файл: "));
    QVERIFY(Page->SchemaCheck());
    // The schema check asks the configured server until the operator connects.
    const std::vector<std::string> Expected{"DriverID=DS", "Port=8080", "Server=upd.example.org", "Protocol=tcp/ip"};
    QCOMPARE(Frame->dmQxUpdates->Params(), Expected);
  }

  // The operator agrees: the archive downloads with the panel visible and the
  // window responsive, unpacks, and the program folder gets the new file.
  void CheckDownloadsWithProgress() {
    const fs::path Dir = FApp->Dir();
    const std::string Marker(5000, 'm');
    TReleaseServer Release(Dir / "release", Marker);
    TRecordingUI UI;
    TfrmQxUpdates Frame(nullptr, &UI);
    Frame.show();
    Frame.edServer->setText(QStringLiteral(" 127.0.0.1 "));
    Frame.edPortServer->setText(Release.HttpPort());
    Frame.dmQxUpdates->SetRestartMode(TRestartMode::ServiceManager);
    int Terminated = 0;
    Frame.dmQxUpdates->OnTerminate = [&] { ++Terminated; };

    // A timer that fires only when the download lets events through.
    int Ticks = 0;
    bool PanelShown = false, ButtonLocked = true;
    QStringList Sended;
    QTimer Poll;
    Poll.setInterval(0);
    connect(&Poll, &QTimer::timeout, [&] {
      ++Ticks;
      PanelShown = PanelShown || Frame.paProgress->isVisible();
      ButtonLocked = ButtonLocked && !Frame.btnConnect->isEnabled();
      Sended << Frame.lbSended->text();
    });
    Poll.start();
    QTest::mouseClick(Frame.btnConnect, Qt::LeftButton);
    Poll.stop();

    QCOMPARE(UI.Asked, std::vector<std::string>{"Есть новая версия!"});
    QVERIFY2(UI.Messages.empty(), UI.Messages.empty() ? "" : UI.Messages.front().c_str());
    QVERIFY(Ticks > 0);
    QVERIFY(PanelShown);
    QVERIFY(ButtonLocked);
    QVERIFY(!Sended.filter(QStringLiteral("Передано: ")).isEmpty());
    const fs::path Local = Dir / "tmp" / "ordexapp-2.3.20.zip";
    QCOMPARE(Frame.lbFileName->text(), QString::fromStdString(Local.string()));
    QVERIFY(Frame.lbTotalSize->text().startsWith(QStringLiteral("Общий размер: ")));
    QVERIFY(Frame.lbTotalSize->text().endsWith(QStringLiteral(" Мб")));
    QCOMPARE(Frame.pbProgress->value(), TdmQxUpdates::ProgressMax);
    QVERIFY(Frame.paProgress->isHidden());
    QVERIFY(Frame.btnConnect->isEnabled());
    QCOMPARE(ReadFile(Local), ReadFile(Release.Archive));
    QCOMPARE(ReadFile(Dir / "marker.txt"), Marker);
    QCOMPARE(Terminated, 1);
  }

  void DecliningChangesNothing() {
    const fs::path Dir = FApp->Dir();
    TReleaseServer Release(Dir / "release", "new program");
    TRecordingUI UI;
    UI.Consent = false;
    TfrmQxUpdates Frame(nullptr, &UI);
    Frame.edServer->setText(QStringLiteral("127.0.0.1"));
    Frame.edPortServer->setText(Release.HttpPort());
    bool Terminated = false;
    Frame.dmQxUpdates->OnTerminate = [&] { Terminated = true; };
    Frame.ConnectUpdateServer();
    QCOMPARE(UI.Asked.size(), std::size_t{1});
    QVERIFY(UI.Messages.empty());
    QVERIFY(!fs::exists(Dir / "tmp" / "ordexapp-2.3.20.zip"));
    QVERIFY(!fs::exists(Dir / "marker.txt"));
    QVERIFY(!Terminated);
    QCOMPARE(Frame.lbFileName->text(), QStringLiteral("Файл: "));
    QVERIFY(!Frame.dmQxUpdates->Connected());
  }

  // The start-up window presses its own button, reports an unreachable server
  // as information and closes; its server fields cannot be edited.
  void StartupWindowChecksAndCloses() {
    TRecordingUI UI;
    QPointer<TfmUpdateForms> W = new TfmUpdateForms(nullptr, &UI);
    W->frmQxUpdates->edServer->setText(QStringLiteral("127.0.0.1"));
    W->frmQxUpdates->edPortServer->setText(QStringLiteral("1"));
    QCOMPARE(W->windowTitle(), QStringLiteral("Обновление программы"));
    QVERIFY(!W->frmQxUpdates->edServer->isEnabled());
    QVERIFY(!W->frmQxUpdates->cbProtocol->isEnabled());
    QVERIFY(W->frmQxUpdates->paProgress->isHidden());
    W->exec();
    QCOMPARE(UI.Messages.size(), std::size_t{1});
    QVERIFY(UI.Messages[0].starts_with("info: Не удалось подключиться к центу обновлений! \r"));
    QTRY_VERIFY(W.isNull());  // a closed window frees itself
  }

  // Every statement and every error of a script run reaches a new viewer,
  // which stays open until "Закрыть" and then frees itself.
  void ScriptLogGoesToTheSqlViewer() {
    QWidget Owner;
    TQtUpdateUI UI(&Owner);
    TdmQxUpdates Updates(UI);
    db::TConnection Conn;
    Conn.SetDriverName("SQLite");
    Conn.Params() = {"DriverID=SQLite", "Database=" + FApp->Dir() + "log.db", "OpenMode=CreateUTF8"};
    Conn.Open();
    const auto Result = Updates.RunSQL(Conn, "create table t (a integer); insert into t values (7); bogus statement;");
    QCOMPARE(Result.Statements, 3);
    QCOMPARE(Result.Failed, 1);
    QPointer<Tfmqxeditor> Viewer = Owner.findChild<Tfmqxeditor*>();
    QVERIFY(Viewer);
    QVERIFY(Viewer->isVisible());
    QVERIFY(!Viewer->isModal());
    QCOMPARE(Viewer->windowTitle(), QStringLiteral("Редактор"));
    QVERIFY(Viewer->edEditor->isReadOnly());
    const QString Text = Viewer->edEditor->toPlainText();
    QVERIFY(Text.contains(QStringLiteral("\n\ncreate table t (a integer)\n\n")));
    QVERIFY(Text.contains(QStringLiteral("insert into t values (7)")));
    QVERIFY(Text.contains(QStringLiteral("ОШИБКА ВЫПОЛНЕНИЯ SQL: \n")));
    QVERIFY(Text.indexOf(QStringLiteral("bogus statement")) < Text.indexOf(QStringLiteral("ОШИБКА")));
    QTest::mouseClick(Viewer->btnOk, Qt::LeftButton);
    QTRY_VERIFY(Viewer.isNull());
  }

 private:
  std::unique_ptr<test::TFakeApp> FApp;
};

QTEST_MAIN(TUpdaterUiTest)
#include "UpdaterUiTest.moc"
