// The SQL viewer: a read-only text editor with SQL highlighting above a
// bottom strip with the button "Закрыть". A closed viewer frees itself.
#pragma once

#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>

#include "console/qxform.h"

namespace ordex::updater {

class Tfmqxeditor : public console::Tqxforms {
  Q_OBJECT

 public:
  explicit Tfmqxeditor(QWidget* Parent = nullptr);
  // Puts the text into the editor and shows the window modally; the modal result.
  int ShowSQL(const QString& SQLInp);
  // Appends text as it stands (CR LF line ends become line breaks).
  void AppendText(const QString& Text);

  QPlainTextEdit* edEditor = nullptr;
  QPushButton* btnOk = nullptr;
};

}  // namespace ordex::updater
