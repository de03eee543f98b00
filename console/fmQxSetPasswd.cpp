/*
 * A fixed-size dialog centred on the primary screen, with two masked password fields. The OK
 * button runs btnOkClick, which accepts only when both trimmed fields are non-empty and equal;
 * Cancel rejects. Dialog runs it modally with delete-on-close switched off for the run, so the
 * first field can still be read after exec returns.
 */
#include "console/fmQxSetPasswd.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "common/qxBase.h"

namespace ordex::console {

TfmQxSetPasswds::TfmQxSetPasswds(QWidget* Parent) : Tqxforms(Parent) {
  setObjectName(QStringLiteral("fmQxSetPasswds"));
  setWindowTitle(QStringLiteral("Установка пароля"));
  setFixedSize(400, 145);
  // Centring uses the fixed size set just above; with no primary screen the dialog keeps its
  // default position.
  if (const QScreen* Screen = QApplication::primaryScreen())
    move(Screen->availableGeometry().center() - rect().center());

  edPasswd1 = new QLineEdit(this);
  edPasswd2 = new QLineEdit(this);
  edPasswd1->setObjectName(QStringLiteral("edPasswd1"));
  edPasswd2->setObjectName(QStringLiteral("edPasswd2"));
  for (QLineEdit* E : {edPasswd1, edPasswd2}) E->setEchoMode(QLineEdit::Password);
  auto* Fields = new QFormLayout;
  Fields->addRow(QStringLiteral("Пароль"), edPasswd1);
  Fields->addRow(QStringLiteral("Повторите пароль"), edPasswd2);

  btnOk = new QPushButton(QStringLiteral("Установить пароль"), this);
  btnCancel = new QPushButton(QStringLiteral("Отмена"), this);
  btnOk->setObjectName(QStringLiteral("btnOk"));
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  // OK is the default button, so Enter in either field presses it; Cancel never becomes the
  // default.
  btnOk->setDefault(true);
  btnOk->setAutoDefault(true);
  btnCancel->setAutoDefault(false);
  connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  Buttons->addWidget(btnOk);
  Buttons->addWidget(btnCancel);

  auto* Main = new QVBoxLayout(this);
  Main->addLayout(Fields);
  Main->addStretch();
  Main->addLayout(Buttons);
}

int TfmQxSetPasswds::Dialog(std::string& Passwd) {
  // exec() would free a delete-on-close window before its fields are read.
  const bool DeleteOnClose = testAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_DeleteOnClose, false);
  const int Result = exec();
  // The attribute goes back to its earlier value, so a caller's delete-on-close setting still
  // holds for later closes.
  setAttribute(Qt::WA_DeleteOnClose, DeleteOnClose);
  // Passwd is written only on Accepted; after a reject it keeps whatever it held before the call.
  if (Result == QDialog::Accepted) Passwd = Trim(edPasswd1->text().toStdString());
  return Result;
}

void TfmQxSetPasswds::btnOkClick() {
  // Both fields are trimmed, so surrounding spaces never count as part of the password or as a
  // difference between the two fields.
  const std::string P1 = Trim(edPasswd1->text().toStdString());
  const std::string P2 = Trim(edPasswd2->text().toStdString());
  // The checks run in order: empty first field, empty second field (focus moves to it), then
  // mismatch; each one shows a message and leaves the dialog open.
  if (P1.empty()) {
    ShowErrorMsg("Пароль не может быть пустым!");
  } else if (P2.empty()) {
    ShowErrorMsg("Укажите пароль во 2-м поле!");
    edPasswd2->setFocus();
  } else if (P1 != P2) {
    ShowErrorMsg("Введенные пароли не совпадают в обоих полях!\rУкажите одинаковый пароль в обоих полях.");
  } else {
    accept();
  }
}

}  // namespace ordex::console
