// Editable grids over our own database layer: a Qt table model over a
// db::TQuery whose posted rows are written to their table at once, and a
// proxy that sorts locally by several columns.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/Db.h"

class QTableView;

namespace ordex::console {

// One shown column of a query.
struct TGridColumn {
  std::string Field;
  QString Title;
  int Width = 0;        // 0: the view's default
  bool Check = false;   // shown as a check box (0/1)
  bool Hidden = false;
  QStringList PickList; // a drop-down of these values when not empty
};

class TQueryModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Query: the query shown (may be null or closed: no rows). AllowDelete:
  // rows may be deleted (after the operator's confirmation).
  TQueryModel(std::function<db::TQuery*()> Query, std::vector<TGridColumn> Columns, bool AllowDelete,
              QObject* Parent = nullptr);

  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;
  // Puts the value into the row and posts it; a failed post is shown and the
  // row stays in edit with the value typed.
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;
  // Deletes rows when allowed and the operator confirms; false otherwise.
  bool removeRows(int Row, int Count, const QModelIndex& Parent = {}) override;

  // Appends a new row (the query's new-row defaults); it is written with its
  // first edit. Returns its row, -1 when refused.
  int AppendRow();
  // Posts a row still being edited or inserted; false (shown) when that fails.
  bool PostPending();
  // The query was reopened: shows its rows again.
  void Reset();
  const std::vector<TGridColumn>& Columns() const noexcept { return FColumns; }
  // Applies the titles, widths, hidden columns and pick lists to a view.
  void SetupView(QTableView& View) const;
  db::TQuery* Query() const { return FQuery ? FQuery() : nullptr; }

 private:
  // The query's field index of a shown column, -1 when the result lacks it.
  int FieldIndex(int Column) const;
  // Makes Row the current row of the query; false when another row cannot be left.
  bool MoveTo(int Row);

  std::function<db::TQuery*()> FQuery;
  std::vector<TGridColumn> FColumns;
  bool FAllowDelete;
};

// Local sorting by several columns: a click on a title sorts by that column
// alone (a second click reverses it), a click with Shift adds the column.
class TMultiSortProxy : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  // A title was clicked; Add: keep the other sort columns.
  void SortBy(int Column, bool Add);
  const std::vector<std::pair<int, Qt::SortOrder>>& SortKeys() const noexcept { return FKeys; }
  // Record numbers count the rows as shown.
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

 protected:
  bool lessThan(const QModelIndex& Left, const QModelIndex& Right) const override;

 private:
  std::vector<std::pair<int, Qt::SortOrder>> FKeys;
};

// Makes a table view show a query model through a multi-column sort proxy;
// the proxy is owned by the view.
TMultiSortProxy* AttachSorted(QTableView& View, TQueryModel& Model);

}  // namespace ordex::console
