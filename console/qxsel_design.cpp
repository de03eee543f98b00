/*
 * Style picker dialog. The list is rebuilt from StyleNames with the active style's row made
 * current. Previewing applies the current row's style to the whole program. Choosing previews,
 * stores the name on the root object and accepts, and a double click acts as choosing. Cancelling
 * rejects without undoing a style already previewed.
 */
#include "console/qxsel_design.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include "config/qxroot.h"
#include "console/qxStyles.h"

namespace ordex::console {

Tfmqxsel_designs::Tfmqxsel_designs(QWidget* Parent) : Tqxforms(Parent) {
  setObjectName(QStringLiteral("fmqxsel_designs"));
  setWindowTitle(QStringLiteral("Выбор дизайна"));
  resize(642, 372);
  // Centres the window on the primary screen's available area, using the size set just above;
  // without a screen it keeps the default position.
  if (const QScreen* Screen = QApplication::primaryScreen())
    move(Screen->availableGeometry().center() - rect().center());

  mdDesignName = new QStandardItemModel(0, 1, this);
  mdDesignName->setHorizontalHeaderLabels({QStringLiteral("Название дизайна")});
  gdeProg = new QTableView(this);
  gdeProg->setObjectName(QStringLiteral("gdeProg"));
  gdeProg->setModel(mdDesignName);
  // Read-only, whole-row, single selection, so CurrentName reads the row's only column.
  gdeProg->setEditTriggers(QAbstractItemView::NoEditTriggers);
  gdeProg->setSelectionBehavior(QAbstractItemView::SelectRows);
  gdeProg->setSelectionMode(QAbstractItemView::SingleSelection);
  gdeProg->horizontalHeader()->setStretchLastSection(true);
  gdeProg->horizontalHeader()->setMinimumSectionSize(100);
  connect(gdeProg, &QTableView::doubleClicked, this, [this] { gdeProgDblClick(); });

  btnOk = new QPushButton(QStringLiteral("Выбрать"), this);
  btnCancel = new QPushButton(QStringLiteral("Отменить"), this);
  btnRedraw = new QPushButton(QStringLiteral("Просмотреть"), this);
  btnOk->setObjectName(QStringLiteral("btnOk"));
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnRedraw->setObjectName(QStringLiteral("btnRedraw"));
  connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnRedraw, &QPushButton::clicked, this, [this] { btnRedrawClick(); });
  auto* Strip = new QHBoxLayout;
  Strip->addWidget(btnRedraw);
  Strip->addStretch();
  Strip->addWidget(btnOk);
  Strip->addWidget(btnCancel);

  auto* Main = new QVBoxLayout(this);
  Main->addWidget(gdeProg, 1);
  Main->addLayout(Strip);
  FillDesigns();
}

void Tfmqxsel_designs::FillDesigns() {
  // Clearing before refilling keeps repeated calls from duplicating rows.
  mdDesignName->removeRows(0, mdDesignName->rowCount());
  // Names are cut to 250 characters; a longer name would then no longer match in SelectName.
  for (const QString& Name : StyleNames()) mdDesignName->appendRow(new QStandardItem(Name.left(250)));
  SelectName(ActiveStyleName());
}

bool Tfmqxsel_designs::SelectName(const QString& Name) {
  for (int R = 0; R < mdDesignName->rowCount(); ++R) {
    // The first row that matches ignoring case wins.
    if (mdDesignName->item(R)->text().compare(Name, Qt::CaseInsensitive) == 0) {
      gdeProg->setCurrentIndex(mdDesignName->index(R, 0));
      gdeProg->selectRow(R);
      return true;
    }
  }
  return false;
}

QString Tfmqxsel_designs::CurrentName() const {
  const QModelIndex I = gdeProg->currentIndex();
  return I.isValid() ? mdDesignName->item(I.row())->text() : QString();
}

void Tfmqxsel_designs::btnRedrawClick() {
  const QString Name = CurrentName().trimmed();
  // Nothing to do when no row is current or its style is already active; both names are compared
  // trimmed.
  if (Name.isEmpty() || Name == ActiveStyleName().trimmed()) return;
  // ApplyStyle reports failure itself; the window is repainted only after success.
  if (ApplyStyle(Name)) update();
}

void Tfmqxsel_designs::btnOkClick() {
  btnRedrawClick();
  // The name is stored even if the preview failed. Without a root object nothing is stored, but
  // the dialog is still accepted.
  if (HasQxroot()) qxroot().SetCurrentDesign(CurrentName().toStdString());
  accept();
}

}  // namespace ordex::console
