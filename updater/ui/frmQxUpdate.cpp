/*
 * Builds the update frame and the Qt side of the updater's callbacks. TQtUpdateUI turns the client
 * module's questions into message boxes and opens a modeless SQL viewer per log, which TViewerLog
 * feeds while the viewer exists. The frame hands its field values to its TdmQxUpdates client on
 * connect and draws download progress through Start, Update and Finish. TQtUpdatePage loads the
 * settings once and copies them into each frame it sets up, both in the start-up dialog and in the
 * console tab.
 */
#include "updater/ui/frmQxUpdate.h"

#include <QApplication>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

#include "common/qxBase.h"
#include "updater/ui/fmUpdateForm.h"
#include "updater/ui/qxeditor.h"

namespace ordex::updater {

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }

// The module's texts end lines with a lone CR; a label wants line feeds.
QString Lines(const std::string& S) {
  QString T = Q(S);
  // CR LF pairs are replaced first; replacing lone CRs first would turn each pair into two line
  // breaks.
  T.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QChar('\r'), QChar('\n'));
  return T;
}

// The log of one script run: the viewer it opened, as long as it is open.
class TViewerLog final : public ISqlLog {
 public:
  explicit TViewerLog(Tfmqxeditor* Viewer) : FViewer(Viewer) {}
  void Append(const std::string& Text) override {
    if (FViewer) FViewer->AppendText(Q(Text));
    // Pending events are processed after each append so the viewer repaints between appends during
    // a long run.
    QApplication::processEvents();
  }

 private:
  // QPointer turns null once the viewer is destroyed, so appends after the viewer is closed are
  // dropped instead of reaching a freed window.
  QPointer<Tfmqxeditor> FViewer;
};

}  // namespace

bool TQtUpdateUI::AskOkCancel(const std::string& Caption, const std::string& Text) {
  // The helper's answer is compared with 1, so any other value counts as Cancel.
  return ordex::AskOkCancel(Caption, Text) == 1;
}
void TQtUpdateUI::ShowInfo(const std::string& Text) { ShowInfoMsg(Text); }
void TQtUpdateUI::ShowError(const std::string& Text) { ShowErrorMsg(Text); }
void TQtUpdateUI::ShowMessage(const std::string& Text) {
  QMessageBox::information(FViewerParent ? FViewerParent->window() : nullptr, QApplication::applicationDisplayName(),
                           Lines(Text));
}

std::unique_ptr<ISqlLog> TQtUpdateUI::OpenSqlLog() {
  // The viewer is parented to the frame's top-level window, or to none, and the returned log keeps
  // only a guarded pointer, so dropping the log leaves the window open.
  auto* Viewer = new Tfmqxeditor(FViewerParent ? FViewerParent->window() : nullptr);
  Viewer->show();
  return std::make_unique<TViewerLog>(Viewer);
}

TfrmQxUpdates::TfrmQxUpdates(QWidget* Parent, IUpdateUI* UI) : QWidget(Parent) {
  setObjectName(QStringLiteral("frmQxUpdates"));
  if (!UI) {
    FOwnUI = std::make_unique<TQtUpdateUI>(this);
    UI = FOwnUI.get();
  }
  dmQxUpdates = std::make_unique<TdmQxUpdates>(*UI, this);

  paConnection = new QFrame(this);
  paConnection->setObjectName(QStringLiteral("paConnection"));
  auto* Heading = new QLabel(QStringLiteral("Подключение к системе обновления"), paConnection);
  QFont Bold = Heading->font();
  Bold.setBold(true);
  Heading->setFont(Bold);
  edServer = new QLineEdit(QStringLiteral("localhost"), paConnection);
  edServer->setObjectName(QStringLiteral("edServer"));
  edPortServer = new QLineEdit(QStringLiteral("80"), paConnection);
  edPortServer->setObjectName(QStringLiteral("edPortServer"));
  cbProtocol = new QComboBox(paConnection);
  cbProtocol->setObjectName(QStringLiteral("cbProtocol"));
  cbProtocol->addItems({QStringLiteral("TCP"), QStringLiteral("HTTP"), QStringLiteral("HTTPS")});
  // These defaults stand only until TQtUpdatePage::Setup copies the loaded settings in.
  cbProtocol->setCurrentText(QStringLiteral("HTTP"));
  btnConnect = new QPushButton(QStringLiteral("Подключиться"), paConnection);
  btnConnect->setObjectName(QStringLiteral("btnConnect"));
  btnConnect->setToolTip(QStringLiteral("Подключиться к системе обновления"));
  auto* Fields = new QFormLayout;
  Fields->addRow(QStringLiteral("Сервер"), edServer);
  Fields->addRow(QStringLiteral("Порт"), edPortServer);
  Fields->addRow(QStringLiteral("Протокол"), cbProtocol);
  auto* ConnLayout = new QVBoxLayout(paConnection);
  ConnLayout->addWidget(Heading);
  ConnLayout->addLayout(Fields);
  auto* Buttons = new QHBoxLayout;
  Buttons->addWidget(btnConnect);
  Buttons->addStretch();
  ConnLayout->addLayout(Buttons);

  paProgress = new QFrame(this);
  paProgress->setObjectName(QStringLiteral("paProgress"));
  paProgress->setFrameShape(QFrame::StyledPanel);
  lbFileName = new QLabel(QStringLiteral("Файл: "), paProgress);
  lbFileName->setObjectName(QStringLiteral("lbFileName"));
  lbTotalSize = new QLabel(QStringLiteral("Общий размер:"), paProgress);
  lbTotalSize->setObjectName(QStringLiteral("lbTotalSize"));
  lbSended = new QLabel(QStringLiteral("Передано:"), paProgress);
  lbSended->setObjectName(QStringLiteral("lbSended"));
  pbProgress = new QProgressBar(paProgress);
  pbProgress->setObjectName(QStringLiteral("pbProgress"));
  pbProgress->setRange(0, TdmQxUpdates::ProgressMax);
  pbProgress->setValue(0);
  auto* ProgLayout = new QVBoxLayout(paProgress);
  ProgLayout->addWidget(lbFileName);
  ProgLayout->addWidget(lbTotalSize);
  ProgLayout->addWidget(lbSended);
  ProgLayout->addWidget(pbProgress);
  paProgress->hide();

  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(paConnection);
  Layout->addWidget(paProgress);
  Layout->addStretch();

  // The start-up dialog disconnects this connection and puts its own in its place.
  connect(btnConnect, &QPushButton::clicked, this, [this] { ConnectUpdateServer(); });
}

// Members are destroyed in reverse declaration order, which would free FOwnUI before dmQxUpdates;
// the explicit reset puts the client first.
TfrmQxUpdates::~TfrmQxUpdates() {
  dmQxUpdates.reset();  // before the UI it reports to
}

void TfrmQxUpdates::ConnectUpdateServer() {
  // A click that arrives through the processEvents calls in Start or Update while a check runs
  // finds the button disabled and does nothing.
  if (!btnConnect->isEnabled()) return;
  btnConnect->setEnabled(false);
  // TEnable re-enables the button when the scope ends, also when the client call throws; its
  // QPointer skips the call if the button was destroyed meanwhile.
  struct TEnable {
    QPointer<QPushButton> B;
    ~TEnable() {
      if (B) B->setEnabled(true);
    }
  } Enable{btnConnect};
  dmQxUpdates->ConnectUpdateServer(edServer->text().toStdString(), edPortServer->text().toStdString(),
                                   cbProtocol->currentText().toStdString());
}

void TfrmQxUpdates::Start(const std::string& FileName, const std::string& TotalSizeText) {
  paProgress->show();
  lbFileName->setText(Q(FileName));
  // The module writes sizes with a decimal point; show the operator's separator.
  lbTotalSize->setText(Q(TotalSizeText).replace(QChar('.'), QLocale().decimalPoint()));
  // Range and value are reset for each file, so a second archive starts its bar from zero.
  pbProgress->setRange(0, TdmQxUpdates::ProgressMax);
  pbProgress->setValue(0);
  QApplication::processEvents();
}

void TfrmQxUpdates::Update(std::int32_t Position, const std::string& SendedText) {
  lbSended->setText(Q(SendedText).replace(QChar('.'), QLocale().decimalPoint()));
  // A negative Position updates only the text and leaves the bar where it was.
  if (Position >= 0) pbProgress->setValue(Position);
  repaint();
  QApplication::processEvents();
}

void TfrmQxUpdates::Finish() { paProgress->hide(); }

namespace {

class TQtUpdatePage final : public console::IUpdatePage {
 public:
  explicit TQtUpdatePage(std::function<void()> OnTerminate)
      : FSettings(TUpdateSettings::Load()), FOnTerminate(std::move(OnTerminate)) {}

  void ShowStartupUpdate(QWidget*) override {
    // With Check off in the settings, no start-up window appears at all.
    if (!FSettings.Check) return;
    // No parent: the console is not on the screen yet, so the window centres on the screen.
    QPointer<TfmUpdateForms> Startup = new TfmUpdateForms(nullptr);
    // The dialog's constructor has already started its 300 ms timer, so the check runs once exec
    // enters its event loop.
    Setup(*Startup->frmQxUpdates);
    Startup->exec();
    delete Startup.data();  // a closed window is on its way out already
  }

  void CreateFrame(QWidget& Tab) override {
    FFrame = new TfrmQxUpdates(&Tab);
    Setup(*FFrame);
    // Until the operator connects, the schema check reaches the configured server.
    FFrame->dmQxUpdates->Params() = FSettings.Params();
    auto* Layout = new QVBoxLayout(&Tab);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->addWidget(FFrame);
    // The schema check works on this tab's client; SchemaCheck returns null until CreateFrame has
    // run.
    FCheck = std::make_unique<TUpdaterSchemaCheck>(*FFrame->dmQxUpdates);
  }

  ordex::ISchemaCheck* SchemaCheck() override { return FCheck.get(); }

 private:
  void Setup(TfrmQxUpdates& Frame) {
    Frame.edServer->setText(Q(FSettings.Server));
    Frame.edPortServer->setText(Q(FSettings.Port));
    // The protocol is upper-cased to match the combo's items, e.g. "https" finds HTTPS; an unknown
    // name leaves the current selection.
    const int Index = Frame.cbProtocol->findText(Q(FSettings.Protocol).toUpper());
    if (Index >= 0) Frame.cbProtocol->setCurrentIndex(Index);
    Frame.dmQxUpdates->SetRestartMode(FSettings.Restart);
    Frame.dmQxUpdates->OnTerminate = FOnTerminate;
  }

  TUpdateSettings FSettings;
  std::function<void()> FOnTerminate;
  QPointer<TfrmQxUpdates> FFrame;
  std::unique_ptr<TUpdaterSchemaCheck> FCheck;
};

}  // namespace

std::unique_ptr<console::IUpdatePage> MakeQtUpdatePage(std::function<void()> OnTerminate) {
  return std::make_unique<TQtUpdatePage>(std::move(OnTerminate));
}

}  // namespace ordex::updater
