/*
 * Builds a modal error window: a fixed-width column holding the standard critical icon, beside a
 * bold, selectable title above a read-only grey text box that grows with the window, and a bottom
 * strip whose only button rejects the dialog. ErrDialog fills the title and text, then blocks in
 * exec until the window goes and returns its result.
 */
#include "console/qxError_Win.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace ordex::console {

TfmqxError_Wins::TfmqxError_Wins(QWidget* Parent) : Tqxforms(Parent) {
  setObjectName(QStringLiteral("fmqxError_Wins"));
  setWindowTitle(QStringLiteral("Error"));
  resize(736, 314);

  auto* Picture = new QLabel(this);
  Picture->setFixedWidth(77);
  Picture->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // The 64×64 pixmap fits inside the 77-pixel column and stays at its top.
  Picture->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(64, 64));

  lbTitle = new QLabel(QStringLiteral("Заголовок"), this);
  lbTitle->setObjectName(QStringLiteral("lbTitle"));
  QFont TitleFont(QStringLiteral("Tahoma"), 10);
  TitleFont.setBold(true);
  lbTitle->setFont(TitleFont);
  lbTitle->setWordWrap(true);
  lbTitle->setTextInteractionFlags(Qt::TextSelectableByMouse);

  meErr = new QPlainTextEdit(this);
  meErr->setObjectName(QStringLiteral("meErr"));
  meErr->setReadOnly(true);
  meErr->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette P = meErr->palette();
  P.setColor(QPalette::Base, QColor(233, 233, 233));
  meErr->setPalette(P);

  auto* Right = new QVBoxLayout;
  Right->addWidget(lbTitle);
  Right->addWidget(meErr, 1);
  auto* Body = new QHBoxLayout;
  Body->addWidget(Picture);
  Body->addLayout(Right, 1);

  auto* Close = new QPushButton(QStringLiteral("Закрыть"), this);
  Close->setObjectName(QStringLiteral("btnClose"));
  // Reject makes exec return QDialog::Rejected, the only result this button can produce.
  connect(Close, &QPushButton::clicked, this, &QDialog::reject);
  auto* Bottom = new QWidget(this);
  Bottom->setFixedHeight(35);
  auto* BottomLayout = new QHBoxLayout(Bottom);
  BottomLayout->setContentsMargins(4, 2, 4, 2);
  BottomLayout->addStretch();
  BottomLayout->addWidget(Close);

  auto* Main = new QVBoxLayout(this);
  Main->setContentsMargins(6, 6, 6, 0);
  Main->addLayout(Body, 1);
  Main->addWidget(Bottom);
}

int TfmqxError_Wins::ErrDialog(const QString& TitleErr, const QString& MessErr, const QString&) {
  lbTitle->setText(TitleErr);
  QString Text = MessErr;
  // Line ends become LF: "a\r\nb\rc" gives "a\nb\nc". Replacing "\r\n" first matters, otherwise
  // each CR LF would turn into two line breaks.
  Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  meErr->setPlainText(Text);
  return exec();
}

}  // namespace ordex::console
