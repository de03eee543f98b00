/*
 * The console frame: four tabs (information, settings, administration, update) over a core frame
 * that owns the server and a console model. Posts into FQueue call OnPosted, which schedules at
 * most one queued DrainQueue on this object's thread; that call drains the queue and SyncFromModel
 * then copies the model into the sessions table, both lists, the labels and the window title. User
 * actions flow the other way: the edit fields are pulled into the core's settings before each
 * settings handler and pushed back after a source change or reconnect. FSyncing mutes the
 * selection handlers while widgets are filled from code, and Guarded turns any std::exception into
 * an error message.
 */
#include "console/frmQxServer.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <set>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "config/dmMHConn.h"
#include "config/qxroot.h"
#include "console/QueryModel.h"
#include "console/SessionsGrid.h"
#include "console/UpdatePage.h"
#include "console/dmQxAdmin.h"
#include "console/qxsel_design.h"

namespace ordex::console {

namespace {

// fromStdString reads the bytes as UTF-8.
QString Q(const std::string& S) { return QString::fromStdString(S); }

// A copy of the default font, made bold and, when asked, underlined.
QFont BoldFont(bool Underline = false) {
  QFont F;
  F.setBold(true);
  F.setUnderline(Underline);
  return F;
}

// Columns of the connections grid; only the TypeDB column carries a list, made of every known
// database kind.
std::vector<TGridColumn> ConnectsColumns() {
  QStringList Kinds;
  for (const std::string& K : db::KnownKinds()) Kinds << Q(K);
  return {{"id", "id", 0, false, true, {}},
          {"SelDB", "Выбор", 44, true, false, {}},
          {"NameConnect", "Название подключения", 160, false, false, {}},
          {"TypeDB", "Тип базы данных", 110, false, false, Kinds},
          {"Server", "Сервер", 110, false, false, {}},
          {"Port", "Порт", 60, false, false, {}},
          {"Dbname", "База данных", 140, false, false, {}},
          {"Username", "Логин", 90, false, false, {}},
          {"Password", "Пароль", 90, false, false, {}},
          {"DirFiles", "Каталог хранилища", 160, false, false, {}}};
}

// Members that are not set here keep TGridColumn's defaults.
TGridColumn Col(const char* Field, const char* Title, int Width, bool Check = false) {
  TGridColumn C;
  C.Field = Field;
  C.Title = QString::fromUtf8(Title);
  C.Width = Width;
  C.Check = Check;
  return C;
}

std::vector<TGridColumn> UsersColumns() {
  return {Col("user_id", "ID пользователя", 75),       Col("login", "Логин", 131),
          Col("roleid", "Права", 79),                  Col("active", "Вкл.", 44, true),
          Col("password", "MD5 Пароля", 65),           Col("name", "Фамилия", 79),
          Col("firstname", "Имя", 0),                  Col("middlename", "Отчество", 87),
          Col("company", "Компания", 102),             Col("jobtitle", "Должность", 87),
          Col("last_datetime", "Последний вход", 114), Col("email", "Контакты: Email", 47),
          Col("phone", "Контакты: Телефон", 57),       Col("order_ins", "Сортировка", 75)};
}

std::vector<TGridColumn> RolesColumns() {
  return {Col("roleid", "ID роли", 47),         Col("rolename", "Название", 314),
          Col("order_roles", "Сортировка", 71), Col("commentrole", "Примечание", 100),
          Col("active", "Активна", 79, true),   Col("pubrole", "Публична", 63, true)};
}

// The grid used for connections, users and roles: one whole row selected at a time, editing on
// double-click, the edit key or any typed key. The context menu is built from the grid's own
// actions, so the append and remove actions added later also appear there.
QTableView* MakeGrid(QWidget* Parent, const char* Name) {
  auto* Grid = new QTableView(Parent);
  Grid->setObjectName(QLatin1String(Name));
  Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  Grid->setSelectionMode(QAbstractItemView::SingleSelection);
  Grid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                        QAbstractItemView::AnyKeyPressed);
  Grid->verticalHeader()->setDefaultSectionSize(22);
  Grid->setContextMenuPolicy(Qt::ActionsContextMenu);
  return Grid;
}

// "Добавить запись" (Insert key and context menu) on a grid; the new row becomes current.
void AddAppendAction(QTableView& Grid, TQueryModel& Model, QSortFilterProxyModel* Proxy) {
  auto* Add = new QAction(QStringLiteral("Добавить запись"), &Grid);
  Add->setShortcut(Qt::Key_Insert);
  // With WidgetShortcut the Insert key fires only while this grid has focus, so each grid can hold
  // its own Insert action.
  Add->setShortcutContext(Qt::WidgetShortcut);
  // Grid and Model are captured by reference; the action is a child of the grid and goes with it.
  QObject::connect(Add, &QAction::triggered, &Grid, [&Grid, &Model, Proxy] {
    const int Row = Model.AppendRow();
    // A negative row means no row was appended, and the current row stays where it was.
    if (Row < 0) return;
    QModelIndex I = Model.index(Row, 0);
    // With a sorting proxy, the new source row is mapped to the place where the proxy shows it
    // before it becomes current.
    if (Proxy) I = Proxy->mapFromSource(I);
    Grid.setCurrentIndex(I);
    Grid.scrollTo(I);
  });
  Grid.addAction(Add);
}

}  // namespace

TfrmQxServers::TfrmQxServers(QWidget* Parent) : QWidget(Parent) {
  setObjectName(QStringLiteral("frmQxServers"));
  FQueue.OnPosted = [this] {
    // exchange(true) returns the earlier flag, so only the first post after a drain queues a call;
    // later posts wait for that call until DrainQueue clears the flag.
    if (!FDrainQueued.exchange(true)) QMetaObject::invokeMethod(this, [this] { DrainQueue(); }, Qt::QueuedConnection);
  };
  // 1. The layout; no kind chosen yet.
  pcMain = new QTabWidget(this);
  pcMain->setObjectName(QStringLiteral("pcMain"));
  pcMain->tabBar()->setMouseTracking(true);
  tsInfo = new QWidget;
  tsSettings = new QWidget;
  tsAdmin = new QWidget;
  tsUpdate = new QWidget;
  tsUpdate->setObjectName(QStringLiteral("tsUpdate"));
  pcMain->addTab(tsInfo, QStringLiteral("Информация"));
  pcMain->addTab(tsSettings, QStringLiteral("Настройки"));
  pcMain->addTab(tsAdmin, QStringLiteral("Администрирование"));
  pcMain->addTab(tsUpdate, QStringLiteral("Обновление"));
  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->addWidget(pcMain);
  BuildInfoTab();
  BuildSettingsTab();
  BuildAdminTab();
  // Filling the empty combo box made its first kind current; -1 shows no kind until PushSettings
  // applies the stored index.
  lbTypeDB->setCurrentIndex(-1);

  // 2-4. Not running; the start-up update window; the update page.
  qxroot().SetIsRun(false);
  // The update page must exist before the core, which is handed the page's schema check (possibly
  // null).
  FUpdate = MakeUpdatePage();
  // ShowStartupUpdate is modal and runs before the core is built, so no server is running while it
  // is open.
  if (qxroot().IsUpdate()) FUpdate->ShowStartupUpdate(this);
  FUpdate->CreateFrame(*tsUpdate);

  // 5-11. The core frame: sessions table, settings, container, caption, connection.
  FCore = std::make_unique<ordex::TfrmQxServers>(FQueue, FUpdate->SchemaCheck());
  PushSettings();
  SyncFromModel();

  connect(pcMain, &QTabWidget::currentChanged, this, [this](int) {
    // Every switch to the administration tab calls OpenAdmin, which creates the queries on first
    // use and opens any that are closed.
    if (pcMain->currentWidget() == tsAdmin) Guarded([this] { OpenAdmin(); });
  });
}

TfrmQxServers::~TfrmQxServers() {
  // BeforeStop runs first, while the core and its server are still intact.
  if (BeforeStop) BeforeStop();
  if (FCore) FCore->PrepareForGracefulClose();
  // The administration queries sit on the connection of the core's settings, so they are released
  // before the core.
  FAdmin.reset();
  FCore.reset();  // stops the server; its handlers post nothing more
  // OnPosted captures this; it is cleared before the frame's members are destroyed.
  FQueue.OnPosted = nullptr;
}

void TfrmQxServers::Guarded(const std::function<void()>& Action) {
  try {
    // Only exceptions derived from std::exception are caught and shown; any other type passes
    // through.
    Action();
  } catch (const std::exception& E) {
    ShowErrorMsg(std::string(ErrorClassName(E)) + ": " + E.what());
  }
}

// ---------------------------------------------------------------------------
// Информация

void TfrmQxServers::BuildInfoTab() {
  auto* Strip = new QWidget(tsInfo);
  Strip->setFixedHeight(25);
  lbConnections = new QLabel(QStringLiteral("Connections: 0"), Strip);
  lbConnections->setObjectName(QStringLiteral("lbConnections"));
  lbConnections->setFont(BoldFont());
  lbConnections->setMinimumWidth(140);
  cbUseKeepAlive = new QCheckBox(QStringLiteral("Use KeepAlive"), Strip);
  cbUseKeepAlive->setObjectName(QStringLiteral("cbUseKeepAlive"));
  lbKAIdle = new QLabel(QStringLiteral("KeepAlive Idle time (ms):"), Strip);
  KAIdleMS = new QLineEdit(QStringLiteral("5000"), Strip);
  KAIdleMS->setObjectName(QStringLiteral("KAIdleMS"));
  // Only digits (or nothing) can be typed, so SetKAIdleMS gets a digit string, possibly empty.
  KAIdleMS->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), KAIdleMS));
  KAIdleMS->setMaximumWidth(80);
  // Both idle-time widgets start disabled; the KeepAlive handler later enables them from the
  // model's KAIdleEnabled rather than from the check box.
  lbKAIdle->setEnabled(false);
  KAIdleMS->setEnabled(false);
  auto* StripLayout = new QHBoxLayout(Strip);
  StripLayout->setContentsMargins(6, 0, 6, 0);
  StripLayout->addWidget(lbConnections);
  StripLayout->addWidget(cbUseKeepAlive);
  StripLayout->addWidget(lbKAIdle);
  StripLayout->addWidget(KAIdleMS);
  StripLayout->addStretch();
  connect(cbUseKeepAlive, &QCheckBox::toggled, this, [this](bool On) {
    FCore->SetUseKeepAlive(On);
    lbKAIdle->setEnabled(FCore->Model().KAIdleEnabled);
    KAIdleMS->setEnabled(FCore->Model().KAIdleEnabled);
  });
  connect(KAIdleMS, &QLineEdit::textChanged, this,
          [this](const QString& Text) { FCore->SetKAIdleMS(Text.toStdString()); });

  ConnectionsList = new QListWidget;
  ConnectionsList->setObjectName(QStringLiteral("ConnectionsList"));
  ConnectionsList->setSelectionMode(QAbstractItemView::SingleSelection);
  ConnectionsList->setContextMenuPolicy(Qt::CustomContextMenu);
  SessionIdList = new QListWidget;
  SessionIdList->setObjectName(QStringLiteral("SessionIdList"));
  SessionIdList->setSelectionMode(QAbstractItemView::SingleSelection);
  spLists = new QSplitter(Qt::Horizontal);
  spLists->addWidget(ConnectionsList);
  spLists->addWidget(SessionIdList);
  spLists->setSizes({320, 800});
  spLists->setStretchFactor(1, 1);
  connect(ConnectionsList, &QListWidget::currentRowChanged, this, [this](int Row) {
    // While SyncFromModel fills the list, its row changes are not reported to the core as clicks.
    if (FSyncing) return;
    FCore->ConnectionsListClick(Row);
    // After a real click the core picks the selected rows, and SyncSelection shows them in both
    // lists.
    SyncSelection();
  });
  connect(SessionIdList, &QListWidget::currentRowChanged, this, [this](int Row) {
    if (FSyncing) return;
    FCore->SessionIdListClick(Row);
    SyncSelection();
  });
  connect(ConnectionsList, &QListWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    // The menu opens only when the core allows it for the connections list.
    if (FCore->ConnectionsListContextPopup()) ShowKeepAlivePopup(ConnectionsList->viewport()->mapToGlobal(At));
  });

  // The sessions table and the grouping panel share one model; the panel sits above the table in
  // SessionsBox.
  meSession = new TSessionsModel(this);
  gdeSessions = new TSessionsView(*meSession);
  paGroup = new TGroupPanel(*meSession);
  auto* SessionsBox = new QWidget;
  auto* SessionsLayout = new QVBoxLayout(SessionsBox);
  SessionsLayout->setContentsMargins(0, 0, 0, 0);
  SessionsLayout->setSpacing(0);
  SessionsLayout->addWidget(paGroup);
  SessionsLayout->addWidget(gdeSessions, 1);
  connect(gdeSessions->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& Current) {
            if (FSyncing) return;
            // Group lines give -1 and are ignored; only a flat session row is reported to the
            // core.
            const int Row = meSession->RowOf(Current);
            if (Row < 0) return;
            FCore->meSessionAfterScroll(Row);
            SyncSelection();
          });
  // Unlike the connections list, the sessions table opens the menu without asking the core first.
  connect(gdeSessions, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { ShowKeepAlivePopup(gdeSessions->viewport()->mapToGlobal(At)); });

  spSessions = new QSplitter(Qt::Vertical);
  spSessions->addWidget(spLists);
  spSessions->addWidget(SessionsBox);
  spSessions->setSizes({53, 600});
  // The session table takes all extra height; the lists keep their initial strip.
  spSessions->setStretchFactor(1, 1);

  lbInfoServer = new QLabel;
  lbInfoServer->setObjectName(QStringLiteral("lbInfoServer"));
  lbInfoServer->setFont(BoldFont());

  KeepAlivePopup = new QMenu(this);
  KeepAlivePopup->setObjectName(QStringLiteral("KeepAlivePopup"));
  EnableKAItem = KeepAlivePopup->addAction(QStringLiteral("Enable keep-alive"));
  DisableKAItem = KeepAlivePopup->addAction(QStringLiteral("Disable keep-alive"));
  KeepAlivePopup->addSeparator();
  closeConnItem = KeepAlivePopup->addAction(QStringLiteral("Close Connection"));
  // Each menu item calls its core handler through Guarded, so a failure becomes a message and not
  // an escaped exception.
  connect(EnableKAItem, &QAction::triggered, this, [this] { Guarded([this] { FCore->EnableKAItemClick(); }); });
  connect(DisableKAItem, &QAction::triggered, this, [this] { Guarded([this] { FCore->DisableKAItemClick(); }); });
  connect(closeConnItem, &QAction::triggered, this, [this] { Guarded([this] { FCore->closeConnItemClick(); }); });

  auto* Info = new QVBoxLayout(tsInfo);
  Info->setContentsMargins(2, 2, 2, 2);
  Info->addWidget(Strip);
  Info->addWidget(spSessions, 1);
  Info->addWidget(lbInfoServer);
}

void TfrmQxServers::ShowKeepAlivePopup(const QPoint& GlobalAt) { KeepAlivePopup->popup(GlobalAt); }

void TfrmQxServers::DrainQueue() {
  // The flag is cleared before draining, so a post made during Drain queues another pass instead
  // of being lost.
  FDrainQueued = false;
  // FCore is null only before the core is built in the constructor and after it is reset in the
  // destructor.
  if (!FCore) return;
  FQueue.Drain();
  SyncFromModel();
}

void TfrmQxServers::SyncLists() {
  const TConsoleModel& M = FCore->Model();
  // Connections: lines leave and are appended; anything else rebuilds the list.
  std::set<TConnectionKey, std::owner_less<>> Wanted;
  for (const TConnectionLine& L : M.ConnectionsList) Wanted.insert(L.Connection);
  // Going backwards keeps the takeItem index valid as items leave; FLineKeys holds one key per
  // list item, in the same order.
  for (int I = static_cast<int>(FLineKeys.size()) - 1; I >= 0; --I) {
    if (Wanted.count(FLineKeys[static_cast<std::size_t>(I)])) continue;
    delete ConnectionsList->takeItem(I);
    FLineKeys.erase(FLineKeys.begin() + I);
  }
  // What is left must be a prefix of the model's list. Shown [A,B] with model [A,B,C]: only C is
  // appended. With model [A,C,B]: B fails against C and the list is rebuilt.
  bool Fits = FLineKeys.size() <= M.ConnectionsList.size();
  for (std::size_t I = 0; Fits && I < FLineKeys.size(); ++I)
    Fits = SameConnection(FLineKeys[I], M.ConnectionsList[I].Connection);
  if (!Fits) {
    ConnectionsList->clear();
    FLineKeys.clear();
  }
  for (std::size_t I = FLineKeys.size(); I < M.ConnectionsList.size(); ++I) {
    ConnectionsList->addItem(Q(M.ConnectionsList[I].Text));
    FLineKeys.push_back(M.ConnectionsList[I].Connection);
  }
  // Session ids, the same way.
  const std::set<std::string> Ids(M.SessionIdList.begin(), M.SessionIdList.end());
  for (int I = SessionIdList->count() - 1; I >= 0; --I)
    if (!Ids.count(SessionIdList->item(I)->text().toStdString())) delete SessionIdList->takeItem(I);
  // The same prefix test as for connections, comparing item text with the model's id at each
  // position.
  Fits = SessionIdList->count() <= static_cast<int>(M.SessionIdList.size());
  for (int I = 0; Fits && I < SessionIdList->count(); ++I)
    Fits = SessionIdList->item(I)->text().toStdString() == M.SessionIdList[static_cast<std::size_t>(I)];
  if (!Fits) SessionIdList->clear();
  for (std::size_t I = static_cast<std::size_t>(SessionIdList->count()); I < M.SessionIdList.size(); ++I)
    SessionIdList->addItem(Q(M.SessionIdList[I]));
}

void TfrmQxServers::SyncSelection() {
  const TConsoleModel& M = FCore->Model();
  // The earlier flag is restored at the end, so a call made during another sync does not clear
  // that sync's guard early.
  const bool Was = FSyncing;
  FSyncing = true;
  auto Select = [](QListWidget* List, int Row) {
    // A row outside the list, such as -1 for none, clears both the selection and the current row.
    if (Row >= 0 && Row < List->count()) {
      List->setCurrentRow(Row);
    } else {
      List->clearSelection();
      List->setCurrentRow(-1);
    }
  };
  Select(ConnectionsList, M.ConnectionsSelected);
  Select(SessionIdList, M.SessionIdSelected);
  FSyncing = Was;
}

void TfrmQxServers::SyncFromModel() {
  if (!FCore) return;
  const TConsoleModel& M = FCore->Model();
  // The guard covers the table and list rebuild so the change signals it causes do not reach the
  // core; the selection is set afterwards under SyncSelection's own guard.
  FSyncing = true;
  meSession->Sync(M.meSession);
  SyncLists();
  FSyncing = false;
  SyncSelection();
  lbConnections->setText(Q(M.lbConnections));
  lbInfoServer->setText(Q(M.lbInfoServer));
  // window() is the top-level window, so the caption titles whichever window holds the frame.
  window()->setWindowTitle(Q(M.Caption));
}

// ---------------------------------------------------------------------------
// Настройки

void TfrmQxServers::BuildSettingsTab() {
  auto* Top = new QWidget(tsSettings);
  Top->setFixedHeight(97);
  auto* Heading = new QLabel(QStringLiteral("Подключение к базе данных (БД)"), Top);
  Heading->setFont(BoldFont(true));
  rbDefault = new QRadioButton(QStringLiteral("По умолчанию"), Top);
  rbIni = new QRadioButton(QStringLiteral("Ini-файл"), Top);
  rbDB = new QRadioButton(QStringLiteral("База данных"), Top);
  rbDefault->setObjectName(QStringLiteral("rbDefault"));
  rbIni->setObjectName(QStringLiteral("rbIni"));
  rbDB->setObjectName(QStringLiteral("rbDB"));
  // Only the initial state; PushSettings sets the source kept in the settings.
  rbDefault->setChecked(true);
  edPortServer = new QLineEdit(QStringLiteral("4321"), Top);
  edHttp = new QLineEdit(Top);
  edPortServer->setObjectName(QStringLiteral("edPortServer"));
  edHttp->setObjectName(QStringLiteral("edHttp"));
  edPortServer->setMaximumWidth(80);
  edHttp->setMaximumWidth(80);
  btnRestartServer = new QPushButton(QStringLiteral("Перезагрузка сервера App"), Top);
  btnConnect = new QPushButton(QStringLiteral("Подключиться к базе данных"), Top);
  btnSave = new QPushButton(QStringLiteral("Сохранить"), Top);
  btnSave->setFont(BoldFont());
  btnSelDesign = new QPushButton(QStringLiteral("Выбор дизайна"), Top);
  btnRestartServer->setObjectName(QStringLiteral("btnRestartServer"));
  btnConnect->setObjectName(QStringLiteral("btnConnect"));
  btnSave->setObjectName(QStringLiteral("btnSave"));
  btnSelDesign->setObjectName(QStringLiteral("btnSelDesign"));
  auto* TopGrid = new QGridLayout(Top);
  TopGrid->setContentsMargins(8, 4, 8, 4);
  TopGrid->addWidget(Heading, 0, 0, 1, 3);
  TopGrid->addWidget(rbDefault, 1, 0);
  TopGrid->addWidget(rbIni, 1, 1);
  TopGrid->addWidget(rbDB, 1, 2);
  TopGrid->addWidget(new QLabel(QStringLiteral("Порт TCP"), Top), 1, 3);
  TopGrid->addWidget(edPortServer, 1, 4);
  TopGrid->addWidget(new QLabel(QStringLiteral("Порт HTTP"), Top), 1, 5);
  TopGrid->addWidget(edHttp, 1, 6);
  auto* Buttons = new QHBoxLayout;
  Buttons->addWidget(btnRestartServer);
  Buttons->addWidget(btnConnect);
  Buttons->addWidget(btnSave);
  Buttons->addWidget(btnSelDesign);
  Buttons->addStretch();
  TopGrid->addLayout(Buttons, 2, 0, 1, 8);
  TopGrid->setColumnStretch(7, 1);
  for (QRadioButton* Rb : {rbDefault, rbIni, rbDB})
    connect(Rb, &QRadioButton::clicked, this, [this] { rbDefaultClick(); });
  connect(btnRestartServer, &QPushButton::clicked, this, [this] { btnRestartServerClick(); });
  connect(btnConnect, &QPushButton::clicked, this, [this] { btnConnectClick(); });
  connect(btnSave, &QPushButton::clicked, this, [this] { btnSaveClick(); });
  connect(btnSelDesign, &QPushButton::clicked, this, [this] { btnSelDesignClick(); });

  pcConnect = new QTabWidget(tsSettings);
  pcConnect->setObjectName(QStringLiteral("pcConnect"));
  tsIni = new QWidget;
  tsDB = new QWidget;
  pcConnect->addTab(tsIni, QStringLiteral("Подключение к БД Ini-файл"));
  pcConnect->addTab(tsDB, QStringLiteral("Подключение к БД (База данных)"));

  auto* paHran = new QWidget(tsIni);
  edDirFiles = new QLineEdit(paHran);
  edDirFiles->setObjectName(QStringLiteral("edDirFiles"));
  auto* HranLayout = new QFormLayout(paHran);
  HranLayout->addRow(QStringLiteral("Хранилище"), edDirFiles);
  paIniSettings = new QWidget(tsIni);
  lbTypeDB = new QComboBox(paIniSettings);
  lbTypeDB->setObjectName(QStringLiteral("lbTypeDB"));
  for (const std::string& K : db::KnownKinds()) lbTypeDB->addItem(Q(K));
  // The drop-down shows every known kind without scrolling.
  lbTypeDB->setMaxVisibleItems(static_cast<int>(db::KnownKinds().size()));
  edServer = new QLineEdit(paIniSettings);
  edPort = new QLineEdit(paIniSettings);
  edLogin = new QLineEdit(paIniSettings);
  edPassword = new QLineEdit(paIniSettings);
  edPassword->setEchoMode(QLineEdit::Password);
  edDatabase = new QLineEdit(paIniSettings);
  edServer->setObjectName(QStringLiteral("edServer"));
  edPort->setObjectName(QStringLiteral("edPort"));
  edLogin->setObjectName(QStringLiteral("edLogin"));
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edDatabase->setObjectName(QStringLiteral("edDatabase"));
  auto* IniForm = new QFormLayout(paIniSettings);
  IniForm->addRow(QStringLiteral("Тип БД"), lbTypeDB);
  IniForm->addRow(QStringLiteral("Сервер"), edServer);
  IniForm->addRow(QStringLiteral("Порт"), edPort);
  IniForm->addRow(QStringLiteral("Логин"), edLogin);
  IniForm->addRow(QStringLiteral("Пароль"), edPassword);
  IniForm->addRow(QStringLiteral("Название БД"), edDatabase);
  auto* Note = new QLabel(
      QStringLiteral("* Заполняются те параметры, которые нужны для подлючения к определеной базе данных"),
      paIniSettings);
  IniForm->addRow(Note);
  for (QWidget* W : std::initializer_list<QWidget*>{lbTypeDB, edServer, edPort, edLogin, edPassword, edDatabase})
    W->setMaximumWidth(360);
  auto* IniLayout = new QVBoxLayout(tsIni);
  IniLayout->addWidget(paHran);
  IniLayout->addWidget(paIniSettings);
  IniLayout->addStretch();

  // The model asks the lambda for the query each time, so it follows the core's current
  // connections query and sees null before the core exists.
  iqConnectsModel = new TQueryModel([this]() -> db::TQuery* { return FCore ? FCore->Settings().iqConnects() : nullptr; },
                                    ConnectsColumns(), true, this);
  gdeProg = MakeGrid(tsDB, "gdeProg");
  gdeProg->setModel(iqConnectsModel);
  iqConnectsModel->SetupView(*gdeProg);
  // No proxy here, so the grid's rows are model rows; the remove action below relies on that.
  AddAppendAction(*gdeProg, *iqConnectsModel, nullptr);
  auto* Remove = new QAction(QStringLiteral("Удалить запись"), gdeProg);
  Remove->setShortcut(Qt::Key_Delete);
  Remove->setShortcutContext(Qt::WidgetShortcut);
  connect(Remove, &QAction::triggered, this, [this] {
    const QModelIndex I = gdeProg->currentIndex();
    // Without a current row nothing is removed.
    if (I.isValid()) iqConnectsModel->removeRows(I.row(), 1);
  });
  gdeProg->addAction(Remove);
  auto* DBLayout = new QVBoxLayout(tsDB);
  DBLayout->addWidget(gdeProg);

  auto* Settings = new QVBoxLayout(tsSettings);
  Settings->setContentsMargins(2, 2, 2, 2);
  Settings->addWidget(Top);
  Settings->addWidget(pcConnect, 1);
}

void TfrmQxServers::PushSettings() {
  TConnectSettings& S = FCore->Settings();
  // The blockers keep the radio buttons from signalling while their checked state is set from the
  // settings.
  const QSignalBlocker B1(rbDefault), B2(rbIni), B3(rbDB);
  rbDefault->setChecked(S.Source() == TConnectSource::Default);
  rbIni->setChecked(S.Source() == TConnectSource::Ini);
  rbDB->setChecked(S.Source() == TConnectSource::DB);
  edPortServer->setText(Q(S.edPortServer));
  edHttp->setText(Q(S.edHttp));
  edDirFiles->setText(Q(S.edDirFiles));
  // An index of -1 shows no kind.
  lbTypeDB->setCurrentIndex(S.lbTypeDB);
  edServer->setText(Q(S.edServer));
  edPort->setText(Q(S.edPort));
  edLogin->setText(Q(S.edLogin));
  edPassword->setText(Q(S.edPassword));
  edDatabase->setText(Q(S.edDatabase));
  const TConnectPanels& P = S.Panels();
  paIniSettings->setVisible(P.paIniSettings);
  pcConnect->setTabVisible(0, P.tsIniTab);
  pcConnect->setTabVisible(1, P.tsDBTab);
  // The connections grid shows the list as soon as the connections database is open.
  if (S.Source() == TConnectSource::DB && qxroot().MHConns() && qxroot().MHConns()->cnConn.Connected() &&
      !(S.iqConnects() && S.iqConnects()->Active()))
    Guarded([&S] { S.OpenDBList(); });
  // Reset after the possible open, so the grid shows whatever the connections query now holds.
  iqConnectsModel->Reset();
}

// Copies every edit field and the kind index into the settings; the source choice is read
// separately by rbDefaultClick.
void TfrmQxServers::PullSettings() {
  TConnectSettings& S = FCore->Settings();
  S.edPortServer = edPortServer->text().toStdString();
  S.edHttp = edHttp->text().toStdString();
  S.edDirFiles = edDirFiles->text().toStdString();
  S.lbTypeDB = lbTypeDB->currentIndex();
  S.edServer = edServer->text().toStdString();
  S.edPort = edPort->text().toStdString();
  S.edLogin = edLogin->text().toStdString();
  S.edPassword = edPassword->text().toStdString();
  S.edDatabase = edDatabase->text().toStdString();
}

void TfrmQxServers::rbDefaultClick() {
  // Typed values are pulled first so switching the source keeps them; after SelectSource the
  // fields and panels it set are pushed back.
  PullSettings();
  const TConnectSource Source =
      rbDB->isChecked() ? TConnectSource::DB : (rbIni->isChecked() ? TConnectSource::Ini : TConnectSource::Default);
  Guarded([&] { FCore->Settings().SelectSource(Source); });
  PushSettings();
}

void TfrmQxServers::btnRestartServerClick() {
  // The core restarts with the ports and connection fields as currently typed, not as last saved.
  PullSettings();
  Guarded([this] { FCore->btnRestartServerClick(); });
}

void TfrmQxServers::btnConnectClick() {
  PullSettings();
  // The settings reconnect with the values just pulled from the fields.
  Guarded([this] { FCore->Settings().btnConnectClick(); });
  // The console's connection was reopened: the administration lists go with it.
  if (FAdmin) {
    // The queries are closed and the models reset so the grids drop rows of the old connection;
    // they reopen now only if the administration tab is showing, otherwise on the next switch to
    // it.
    if (db::TQuery* Q = FAdmin->iqUsers()) Q->Close();
    if (db::TQuery* Q = FAdmin->iqRoles()) Q->Close();
    iqUsersModel->Reset();
    iqRolesModel->Reset();
    if (pcMain->currentWidget() == tsAdmin) Guarded([this] { OpenAdmin(); });
  }
  PushSettings();
}

void TfrmQxServers::btnSaveClick() {
  PullSettings();
  // Saves what is typed, not the values from the last push.
  Guarded([this] { FCore->Settings().btnSaveClick(); });
}

void TfrmQxServers::btnSelDesignClick() {
  QPointer<Tfmqxsel_designs> Picker = new Tfmqxsel_designs(this);
  Picker->exec();
  // If the picker was destroyed during exec, the pointer is null and close is skipped.
  if (Picker) Picker->close();
}

// ---------------------------------------------------------------------------
// Администрирование

void TfrmQxServers::BuildAdminTab() {
  btnSetPassword = new QPushButton(QStringLiteral("Задать пароль"), tsAdmin);
  btnSetPassword->setObjectName(QStringLiteral("btnSetPassword"));
  connect(btnSetPassword, &QPushButton::clicked, this, [this] { btnSetPasswordClick(); });
  auto* Strip = new QHBoxLayout;
  Strip->addWidget(btnSetPassword);
  Strip->addStretch();

  pcAdmin = new QTabWidget(tsAdmin);
  pcAdmin->setObjectName(QStringLiteral("pcAdmin"));
  pcAdmin->setDocumentMode(true);
  pcAdmin->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 4px 14px; border: 1px solid palette(mid); "
                                        "border-radius: 3px; margin: 2px; } "
                                        "QTabBar::tab:selected { background: palette(highlight); "
                                        "color: palette(highlighted-text); }"));
  // Made without a parent; addTab reparents both grids into pcAdmin.
  gdeUsers = MakeGrid(nullptr, "gdeUsers");
  gdeRoles = MakeGrid(nullptr, "gdeRoles");
  pcAdmin->addTab(gdeUsers, QStringLiteral("Пользователи"));
  pcAdmin->addTab(gdeRoles, QStringLiteral("Права"));
  // The lambdas return null until FAdmin exists, so both grids are empty until the administration
  // tab is first opened.
  iqUsersModel = new TQueryModel([this] { return FAdmin ? FAdmin->iqUsers() : nullptr; }, UsersColumns(), false, this);
  iqRolesModel = new TQueryModel([this] { return FAdmin ? FAdmin->iqRoles() : nullptr; }, RolesColumns(), false, this);
  // The returned sorting proxies map grid rows back to model rows for the append action and for
  // setting a password.
  UsersSort = AttachSorted(*gdeUsers, *iqUsersModel);
  RolesSort = AttachSorted(*gdeRoles, *iqRolesModel);
  AddAppendAction(*gdeUsers, *iqUsersModel, UsersSort);
  AddAppendAction(*gdeRoles, *iqRolesModel, RolesSort);

  auto* Admin = new QVBoxLayout(tsAdmin);
  Admin->setContentsMargins(2, 2, 2, 2);
  Admin->addLayout(Strip);
  Admin->addWidget(pcAdmin, 1);
}

void TfrmQxServers::InitAdmin() {
  if (FAdmin) return;
  TConnectSettings& S = FCore->Settings();
  // Without the connections data module nothing is created and OpenAdmin returns; the next switch
  // to the tab tries again.
  if (!S.dmQxSrvConnects) return;
  FAdmin = std::make_unique<TdmQxAdmins>();
  FAdmin->Init(S.dmQxSrvConnects->cnQxConn);
}

void TfrmQxServers::OpenAdmin() {
  InitAdmin();
  if (!FAdmin) return;
  // Taken before opening, so the models are reset only when at least one query opens now; coming
  // back to an already open tab keeps both grids as they were.
  const bool Closed = !FAdmin->iqRoles()->Active() || !FAdmin->iqUsers()->Active();
  FAdmin->OpenRoles();
  FAdmin->OpenUsers();
  if (Closed) {
    iqRolesModel->Reset();
    iqUsersModel->Reset();
  }
}

void TfrmQxServers::btnSetPasswordClick() {
  if (!FAdmin || !FAdmin->iqUsers() || !FAdmin->iqUsers()->Active()) return;
  // The proxy index is mapped to the source row, which is the record's position in the users
  // query.
  const QModelIndex Current = UsersSort->mapToSource(gdeUsers->currentIndex());
  if (!Current.isValid()) return;
  // The current row of the grid becomes the current row of the list.
  db::TQuery& Users = *FAdmin->iqUsers();
  if (Users.RecNo() != Current.row()) {
    // Edits pending in the grid are posted before the query moves; if posting fails the password
    // is not set.
    if (!iqUsersModel->PostPending()) return;
    Users.First();
    while (Users.RecNo() < Current.row() && !Users.Eof()) Users.Next();
  }
  Guarded([this] { FAdmin->SetPassword(this); });
  // The whole row is reported changed so the grid shows the new digest; this happens even when the
  // dialog was cancelled.
  emit iqUsersModel->dataChanged(iqUsersModel->index(Current.row(), 0),
                                 iqUsersModel->index(Current.row(), iqUsersModel->columnCount() - 1));
}

}  // namespace ordex::console
