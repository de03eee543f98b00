// The set-password dialog: the password typed twice, checked before it is accepted.
#pragma once

#include <string>

#include "console/qxform.h"

class QLineEdit;
class QPushButton;

namespace ordex::console {

class TfmQxSetPasswds : public Tqxforms {
  Q_OBJECT

 public:
  explicit TfmQxSetPasswds(QWidget* Parent = nullptr);
  // Runs the dialog; on OK (result 1) Passwd receives the first field trimmed.
  // The dialog stays alive afterwards: the caller frees it.
  int Dialog(std::string& Passwd);
  // "Установить пароль": refuses an empty or mismatching password with a
  // message and stays open; otherwise accepts.
  void btnOkClick();

  QLineEdit* edPasswd1 = nullptr;
  QLineEdit* edPasswd2 = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
};

}  // namespace ordex::console
