// The style picker: a list of every style name; "Просмотреть" switches the
// program to the current row's style, "Выбрать" (or a double click) also keeps
// it as the root object's CurrentDesign, "Отменить" closes.
#pragma once

#include "console/qxform.h"

class QStandardItemModel;
class QTableView;
class QPushButton;

namespace ordex::console {

class Tfmqxsel_designs : public Tqxforms {
  Q_OBJECT

 public:
  explicit Tfmqxsel_designs(QWidget* Parent = nullptr);
  // Lists the style names and makes the active one current (ignoring case).
  void FillDesigns();
  void btnRedrawClick();
  void btnOkClick();
  void gdeProgDblClick() { btnOkClick(); }
  // The name in the current row ("" when none).
  QString CurrentName() const;
  // Makes the row with that name current; false when there is none.
  bool SelectName(const QString& Name);

  QTableView* gdeProg = nullptr;
  QStandardItemModel* mdDesignName = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnRedraw = nullptr;
};

}  // namespace ordex::console
