// The console frame with its four tabs: "Информация" (connections, session
// ids, the sessions table and keep-alive), "Настройки" (the connection
// settings and the server's ports), "Администрирование" (users and roles) and
// "Обновление" (the update page). The server logic is the core frame's; this
// frame shows its model and forwards the operator's actions to it.
//
// Worker threads only post to the frame's queue; the UI thread drains it in
// one queued call per burst of posts and then brings the widgets in step.
#pragma once

#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serverhost/ConsoleModel.h"
#include "serverhost/frmQxServer.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;
class QSplitter;
class QTabWidget;
class QTableView;

namespace ordex::console {

class IUpdatePage;
class TdmQxAdmins;
class TGroupPanel;
class TQueryModel;
class TMultiSortProxy;
class TSessionsModel;
class TSessionsView;

class TfrmQxServers : public QWidget {
  Q_OBJECT

 public:
  // Builds the frame in its order: layout, IsRun false, the start-up update
  // window (when the root object asks for it), the update page, then the
  // core frame (sessions table, connection settings, default container,
  // caption, connection from the chosen source).
  explicit TfrmQxServers(QWidget* Parent = nullptr);
  // Frees the connection map and stops the server in use.
  ~TfrmQxServers() override;

  ordex::TfrmQxServers& Core() noexcept { return *FCore; }
  TConsoleQueue& Queue() noexcept { return FQueue; }
  // Runs before the server stops on destruction (the message presenter stops
  // waiting for this thread there).
  std::function<void()> BeforeStop;

  // Drains the queue now and brings the widgets in step with the model.
  void DrainQueue();
  // Brings every widget of the "Информация" tab in step with the model.
  void SyncFromModel();
  // Copies the settings logic into the widgets of "Настройки", and back.
  void PushSettings();
  void PullSettings();
  // Tab "Администрирование": creates the module once, then opens both lists.
  void InitAdmin();
  void OpenAdmin();
  TdmQxAdmins* Admin() const noexcept { return FAdmin.get(); }

  // Handlers.
  void btnRestartServerClick();
  void btnConnectClick();
  void btnSaveClick();
  void btnSelDesignClick();
  void btnSetPasswordClick();
  void rbDefaultClick();

  // --- Widgets (named as the operator's documentation names them)
  QTabWidget* pcMain = nullptr;
  QWidget *tsInfo = nullptr, *tsSettings = nullptr, *tsAdmin = nullptr, *tsUpdate = nullptr;
  // Информация
  QLabel* lbConnections = nullptr;
  QCheckBox* cbUseKeepAlive = nullptr;
  QLabel* lbKAIdle = nullptr;
  QLineEdit* KAIdleMS = nullptr;
  QListWidget* ConnectionsList = nullptr;
  QListWidget* SessionIdList = nullptr;
  QSplitter* spLists = nullptr;
  QSplitter* spSessions = nullptr;
  TGroupPanel* paGroup = nullptr;
  TSessionsView* gdeSessions = nullptr;
  TSessionsModel* meSession = nullptr;
  QLabel* lbInfoServer = nullptr;
  QMenu* KeepAlivePopup = nullptr;
  QAction *EnableKAItem = nullptr, *DisableKAItem = nullptr, *closeConnItem = nullptr;
  // Настройки
  QRadioButton *rbDefault = nullptr, *rbIni = nullptr, *rbDB = nullptr;
  QLineEdit *edPortServer = nullptr, *edHttp = nullptr;
  QPushButton *btnRestartServer = nullptr, *btnConnect = nullptr, *btnSave = nullptr, *btnSelDesign = nullptr;
  QTabWidget* pcConnect = nullptr;
  QWidget *tsIni = nullptr, *tsDB = nullptr, *paIniSettings = nullptr;
  QLineEdit* edDirFiles = nullptr;
  QComboBox* lbTypeDB = nullptr;
  QLineEdit *edServer = nullptr, *edPort = nullptr, *edLogin = nullptr, *edPassword = nullptr,
            *edDatabase = nullptr;
  QTableView* gdeProg = nullptr;
  TQueryModel* iqConnectsModel = nullptr;
  // Администрирование
  QPushButton* btnSetPassword = nullptr;
  QTabWidget* pcAdmin = nullptr;
  QTableView *gdeUsers = nullptr, *gdeRoles = nullptr;
  TQueryModel *iqUsersModel = nullptr, *iqRolesModel = nullptr;
  TMultiSortProxy *UsersSort = nullptr, *RolesSort = nullptr;

 private:
  void BuildInfoTab();
  void BuildSettingsTab();
  void BuildAdminTab();
  void SyncLists();
  void SyncSelection();
  void ShowKeepAlivePopup(const QPoint& GlobalAt);
  // Runs an operator action; an error escaping it is shown as the default handler would.
  void Guarded(const std::function<void()>& Action);

  TConsoleQueue FQueue;
  std::atomic<bool> FDrainQueued{false};
  std::unique_ptr<IUpdatePage> FUpdate;
  std::unique_ptr<ordex::TfrmQxServers> FCore;
  std::unique_ptr<TdmQxAdmins> FAdmin;
  std::vector<TConnectionKey> FLineKeys;  // the connection of each line of ConnectionsList
  bool FSyncing = false;                  // widgets are being set from the model
};

}  // namespace ordex::console
