// The start-up update window: a fixed dialog holding one update frame with
// its server fields disabled; shortly after it appears it runs the check by
// itself and closes.
#pragma once

#include <QTimer>

#include "console/qxform.h"
#include "updater/ui/frmQxUpdate.h"

namespace ordex::updater {

class TfmUpdateForms : public console::Tqxforms {
  Q_OBJECT

 public:
  explicit TfmUpdateForms(QWidget* Parent = nullptr, IUpdateUI* UI = nullptr);

  // Runs the frame's check, then closes the window.
  void frmQxUpdatesbtnConnectClick();

  TfrmQxUpdates* frmQxUpdates = nullptr;
  QTimer* tmShow = nullptr;
};

}  // namespace ordex::updater
