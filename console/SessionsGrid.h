// The sessions table of the console: a read-only tree model over the rows of
// the console model, with record numbers, grouping by any columns dragged into
// a grouping panel, incremental search and a find dialog.
#pragma once

#include <QAbstractItemModel>
#include <QFrame>
#include <QHeaderView>
#include <QTreeView>

#include <memory>
#include <vector>

#include "serverhost/ConsoleModel.h"

class QHBoxLayout;
class QLabel;

namespace ordex::console {

class TSessionsModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  // Column 0 is the record number, columns 1..9 the fields of a session row.
  static constexpr int FieldColumns = 9;
  explicit TSessionsModel(QObject* Parent = nullptr);
  ~TSessionsModel() override;

  // Brings the rows in step with Rows: removed rows leave, new rows are
  // appended (one reset when grouped or when the order does not fit).
  void Sync(const std::vector<TSessionRow>& Rows);
  // Groups by these columns (1..9), in this order; empty: no grouping.
  void SetGroupColumns(std::vector<int> Columns);
  const std::vector<int>& GroupColumns() const noexcept { return FGroups; }
  // The flat row index behind a view index; -1 for a group line.
  int RowOf(const QModelIndex& Index) const;
  // The view index of a flat row (column 0).
  QModelIndex IndexOfRow(int Row) const;
  int SessionCount() const noexcept { return static_cast<int>(FRows.size()); }
  const TSessionRow& Session(int Row) const { return FRows[static_cast<std::size_t>(Row)]; }
  // The shown text of a field column of a flat row.
  QString Text(int Row, int Column) const;
  static QString Title(int Column);
  static int Width(int Column);

  QModelIndex index(int Row, int Column, const QModelIndex& Parent = {}) const override;
  QModelIndex parent(const QModelIndex& Index) const override;
  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;
  QMimeData* mimeData(const QModelIndexList&) const override { return nullptr; }

 signals:
  // The grouping was rebuilt (the view expands the groups again).
  void Regrouped();

 private:
  struct TNode;
  void Rebuild();
  TNode* NodeOf(const QModelIndex& Parent) const;

  std::vector<TSessionRow> FRows;
  std::vector<int> FGroups;
  std::unique_ptr<TNode> FRoot;
};

// A column title dragged out of the header upwards starts a drag that the
// grouping panel accepts.
class TGroupingHeader : public QHeaderView {
  Q_OBJECT

 public:
  explicit TGroupingHeader(QWidget* Parent = nullptr);
  static constexpr const char* MimeType = "application/x-ordex-column";

 protected:
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;

 private:
  int FPressed = -1;
  QPoint FPressAt;
};

// The grouping panel above the sessions table.
class TGroupPanel : public QFrame {
  Q_OBJECT

 public:
  TGroupPanel(TSessionsModel& Model, QWidget* Parent = nullptr);
  // Adds a column to the grouping (ignored when already grouped or not a field).
  void GroupBy(int Column);
  void Ungroup(int Column);
  void Refresh();

 protected:
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;

 private:
  TSessionsModel& FModel;
  QHBoxLayout* FLayout;
  QLabel* FHint;
};

// The sessions table: read-only, whole rows, several selected at a time.
class TSessionsView : public QTreeView {
  Q_OBJECT

 public:
  TSessionsView(TSessionsModel& Model, QWidget* Parent = nullptr);
  // Selects the next row after the current one (wrapping) whose field Column
  // (0: any field) contains Text; false when none does.
  bool FindNext(const QString& Text, int Column, bool CaseSensitive);
  // Opens the find dialog.
  void ShowFindDialog();

 private:
  TSessionsModel& FModel;
};

}  // namespace ordex::console
