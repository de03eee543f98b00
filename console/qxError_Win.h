// The error window: a title above a long, scrollable error text, with a
// single button "Закрыть".
#pragma once

#include "console/qxform.h"

class QLabel;
class QPlainTextEdit;

namespace ordex::console {

class TfmqxError_Wins : public Tqxforms {
  Q_OBJECT

 public:
  explicit TfmqxError_Wins(QWidget* Parent = nullptr);
  // Shows TitleErr above MessErr modally; returns the modal result
  // (ButtinsErr is accepted and not used: the window has one button).
  int ErrDialog(const QString& TitleErr, const QString& MessErr, const QString& ButtinsErr = {});

  QLabel* lbTitle = nullptr;
  QPlainTextEdit* meErr = nullptr;
};

}  // namespace ordex::console
