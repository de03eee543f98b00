/*
 * Shows one update frame in a fixed-size dialog with the server, port and protocol fields locked.
 * A single-shot 300 ms timer, started in the constructor, presses the frame's connect button
 * itself. The rerouted click runs the frame's check and then closes the dialog.
 */
#include "updater/ui/fmUpdateForm.h"

#include <QVBoxLayout>

namespace ordex::updater {

TfmUpdateForms::TfmUpdateForms(QWidget* Parent, IUpdateUI* UI) : Tqxforms(Parent) {
  setObjectName(QStringLiteral("fmUpdateForms"));
  setWindowTitle(QStringLiteral("Обновление программы"));
  setFixedSize(544, 215);
  frmQxUpdates = new TfrmQxUpdates(this, UI);
  frmQxUpdates->edServer->setEnabled(false);
  frmQxUpdates->edPortServer->setEnabled(false);
  frmQxUpdates->cbProtocol->setEnabled(false);
  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->addWidget(frmQxUpdates);
  // Here the button runs the check and then closes the window.
  disconnect(frmQxUpdates->btnConnect, &QPushButton::clicked, frmQxUpdates, nullptr);
  connect(frmQxUpdates->btnConnect, &QPushButton::clicked, this, [this] { frmQxUpdatesbtnConnectClick(); });
  tmShow = new QTimer(this);
  tmShow->setInterval(300);
  tmShow->setSingleShot(true);
  connect(tmShow, &QTimer::timeout, this, [this] {
    tmShow->stop();
    // click() goes through the rerouted connection, so the timed start also closes the window once
    // the check returns.
    frmQxUpdates->btnConnect->click();
  });
  tmShow->start();
}

void TfmUpdateForms::frmQxUpdatesbtnConnectClick() {
  frmQxUpdates->ConnectUpdateServer();
  close();
}

}  // namespace ordex::updater
