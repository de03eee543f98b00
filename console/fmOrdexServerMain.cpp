/*
 * Builds the main window as a fixed-height header strip over a tab widget with tabs on the left,
 * whose only tab holds the console frame. It then starts the server when asked. StartServer makes
 * the product container, hands it to the frame's core and calls InitFrame. Whether that succeeds
 * or fails, the frame is synced from the core model again, which also sets this window's title.
 */
#include "console/fmOrdexServerMain.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "serverhost/dmOrdexServerContainer.h"
#include "console/frmQxServer.h"

namespace ordex::console {

TfmOrdexServerMains::TfmOrdexServerMains(QWidget* Parent, bool Start) : Tqxforms(Parent) {
  setObjectName(QStringLiteral("fmOrdexServerMains"));
  setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  setSizeGripEnabled(true);
  resize(1149, 602);

  auto* Header = new QWidget(this);
  Header->setFixedHeight(16);
  auto* Product = new QLabel(QStringLiteral("Ordex Документооборот. "), Header);
  QFont F(QStringLiteral("Tahoma"));
  F.setBold(true);
  Product->setFont(F);
  Product->setStyleSheet(QStringLiteral("color: #2e8b3a;"));
  auto* HeaderLayout = new QHBoxLayout(Header);
  HeaderLayout->setContentsMargins(6, 0, 6, 0);
  HeaderLayout->addWidget(Product);
  HeaderLayout->addStretch();

  FPages = new QTabWidget(this);
  FPages->setTabPosition(QTabWidget::West);
  FFrame = new TfrmQxServers;
  FPages->addTab(FFrame, QStringLiteral("Сервер"));

  auto* Main = new QVBoxLayout(this);
  Main->setContentsMargins(2, 2, 2, 2);
  Main->setSpacing(2);
  Main->addWidget(Header);
  Main->addWidget(FPages, 1);

  // Enter in a field must not press a button of the window.
  for (QPushButton* B : findChildren<QPushButton*>()) B->setAutoDefault(false);
  // SyncFromModel titles window(); when the frame's constructor synced, the frame had no parent
  // yet and titled itself.
  FFrame->SyncFromModel();  // the caption goes to this window now
  if (Start) StartServer();
}

TfmOrdexServerMains::~TfmOrdexServerMains() = default;

bool TfmOrdexServerMains::StartServer() {
  auto Container = std::make_unique<TdmOrdexServerContainers>();
  Container->ServeOrdexServerClass();
  // The container is moved into the core before InitFrame, so after a failed start the core still
  // owns it.
  FFrame->Core().SetServerContainer(std::move(Container));
  try {
    FFrame->Core().InitFrame();
  } catch (const std::exception& E) {
    // The error class name and message are shown, and the frame is synced so its labels show the
    // core's state after the failure.
    ShowErrorMsg("Сервер не запущен: " + std::string(ErrorClassName(E)) + ": " + E.what());
    FFrame->SyncFromModel();
    return false;
  }
  FFrame->SyncFromModel();
  return true;
}

void TfmOrdexServerMains::keyPressEvent(QKeyEvent* Event) {
  // Escape does not close the main window.
  if (Event->key() == Qt::Key_Escape) return;
  Tqxforms::keyPressEvent(Event);
}

}  // namespace ordex::console
