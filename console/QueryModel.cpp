/*
 * Adapts a db::TQuery to Qt's table-model interface: rows are the query's records and columns are
 * the TGridColumn list, each matched to a result field by name without regard to case. Every edit
 * takes the same path: MoveTo walks the query cursor to the row, posting any pending change first,
 * then Edit sets the field and PostPending posts it at once. Failures are shown through
 * ShowFailure and reported as false. The query is fetched through the callback on every call, so
 * it may be replaced or closed between calls. TMultiSortProxy keeps an ordered list of sort keys
 * that lessThan compares through, and AttachSorted routes header clicks to SortBy.
 */
#include "console/QueryModel.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTableView>

#include "common/qxBase.h"
#include "common/qxError.h"

namespace ordex::console {

namespace {

// True while the query holds an unposted row (edited or inserted), which must be posted before the
// cursor may move.
bool Editing(const db::TQuery& Q) {
  return Q.State() == db::TDataSetState::Edit || Q.State() == db::TDataSetState::Insert;
}

void ShowFailure(const std::exception& E) { ShowErrorMsg(std::string(ErrorClassName(E)) + ": " + E.what()); }

// A drop-down editor with a fixed list of values.
class TPickListDelegate : public QStyledItemDelegate {
 public:
  TPickListDelegate(QStringList Items, QObject* Parent) : QStyledItemDelegate(Parent), FItems(std::move(Items)) {}
  QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* Box = new QComboBox(Parent);
    Box->addItems(FItems);
    return Box;
  }
  void setEditorData(QWidget* Editor, const QModelIndex& Index) const override {
    auto* Box = static_cast<QComboBox*>(Editor);
    // MatchFixedString compares without regard to case; a value missing from the list gives index
    // -1, so the box starts with nothing chosen.
    Box->setCurrentIndex(Box->findText(Index.data(Qt::EditRole).toString(), Qt::MatchFixedString));
  }
  void setModelData(QWidget* Editor, QAbstractItemModel* Model, const QModelIndex& Index) const override {
    // The chosen text goes in through EditRole, so it takes the same path as typed text in
    // setData.
    Model->setData(Index, static_cast<QComboBox*>(Editor)->currentText(), Qt::EditRole);
  }

 private:
  QStringList FItems;
};

}  // namespace

TQueryModel::TQueryModel(std::function<db::TQuery*()> Query, std::vector<TGridColumn> Columns, bool AllowDelete,
                         QObject* Parent)
    : QAbstractTableModel(Parent), FQuery(std::move(Query)), FColumns(std::move(Columns)), FAllowDelete(AllowDelete) {}

int TQueryModel::rowCount(const QModelIndex& Parent) const {
  const db::TQuery* Q = Query();
  // Child indexes, a null query and a closed query all give no rows.
  return Parent.isValid() || !Q || !Q->Active() ? 0 : static_cast<int>(Q->RecordCount());
}

int TQueryModel::columnCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

// Searches the field definitions in order on every call, and the first match wins; e.g. a column
// with Field "name" finds a field named "NAME".
int TQueryModel::FieldIndex(int Column) const {
  const db::TQuery* Q = Query();
  if (!Q || Column < 0 || Column >= static_cast<int>(FColumns.size())) return -1;
  const auto& Defs = Q->FieldDefs();
  for (std::size_t I = 0; I < Defs.size(); ++I)
    if (QString::fromStdString(Defs[I].Name).compare(QString::fromStdString(FColumns[Column].Field),
                                                      Qt::CaseInsensitive) == 0)
      return static_cast<int>(I);
  return -1;
}

QVariant TQueryModel::data(const QModelIndex& Index, int Role) const {
  const db::TQuery* Q = Query();
  const int F = FieldIndex(Index.column());
  // The row check keeps a stale index from reading past the loaded records.
  if (!Q || !Q->Active() || F < 0 || Index.row() >= Q->RecordCount()) return {};
  const db::TValue& V = Q->Rows()[static_cast<std::size_t>(Index.row())][static_cast<std::size_t>(F)];
  const bool Check = FColumns[Index.column()].Check;
  if (Check && Role == Qt::CheckStateRole) {
    bool On = false;
    // A value that cannot be read as an integer shows as unchecked instead of throwing into the
    // view.
    try {
      On = !V.IsNull() && V.AsInt64() != 0;
    } catch (const std::exception&) {
    }
    return On ? Qt::Checked : Qt::Unchecked;
  }
  // Check columns show only the box, with no text beside it.
  if (Role == Qt::DisplayRole && Check) return {};
  if (Role != Qt::DisplayRole && Role != Qt::EditRole) return {};
  // Null gives an invalid variant, so the cell is blank and its editor starts empty.
  if (V.IsNull()) return {};
  return QString::fromStdString(V.AsString());
}

QVariant TQueryModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Role != Qt::DisplayRole) return {};
  // Record numbers are one-based: section 0 shows 1.
  if (Orientation == Qt::Vertical) return Section + 1;
  return Section >= 0 && Section < static_cast<int>(FColumns.size()) ? QVariant(FColumns[Section].Title) : QVariant();
}

Qt::ItemFlags TQueryModel::flags(const QModelIndex& Index) const {
  Qt::ItemFlags Flags = QAbstractTableModel::flags(Index);
  const db::TQuery* Q = Query();
  const int F = FieldIndex(Index.column());
  if (!Q || F < 0) return Flags;
  const db::TFieldDef& Def = Q->FieldDefs()[static_cast<std::size_t>(F)];
  // Read-only and auto-increment fields, like fields missing from the result, keep only the base
  // flags and cannot be changed.
  if (Def.ReadOnly || Def.AutoInc) return Flags;
  if (FColumns[Index.column()].Check) return Flags | Qt::ItemIsUserCheckable;
  return Flags | Qt::ItemIsEditable;
}

bool TQueryModel::MoveTo(int Row) {
  db::TQuery* Q = Query();
  if (!Q || !Q->Active() || Row < 0 || Row >= Q->RecordCount()) return false;
  // Staying on the current row posts nothing, so an edit in progress stays open.
  if (Q->RecNo() == Row) return true;
  // Leaving a row being edited needs a successful post; if the post fails, the cursor stays on the
  // unposted row.
  if (Editing(*Q) && !PostPending()) return false;
  // Walks from the first record with Next, so the cost grows with Row; false when Eof comes before
  // Row.
  Q->First();
  while (Q->RecNo() < Row && !Q->Eof()) Q->Next();
  return Q->RecNo() == Row;
}

bool TQueryModel::PostPending() {
  db::TQuery* Q = Query();
  if (!Q || !Q->Active() || !Editing(*Q)) return true;
  // The row number is taken before Post so that the repaint covers the row that was posted.
  const int Row = static_cast<int>(Q->RecNo());
  try {
    Q->Post();
  } catch (const std::exception& E) {
    ShowFailure(E);
    return false;
  }
  emit dataChanged(index(Row, 0), index(Row, columnCount() - 1));
  return true;
}

bool TQueryModel::setData(const QModelIndex& Index, const QVariant& Value, int Role) {
  db::TQuery* Q = Query();
  const int F = FieldIndex(Index.column());
  // Going through flags refuses read-only, auto-increment and unmatched columns.
  if (!Q || F < 0 || !(flags(Index) & (Qt::ItemIsEditable | Qt::ItemIsUserCheckable))) return false;
  if (!MoveTo(Index.row())) return false;
  try {
    Q->Edit();
    db::TField Field = Q->Fields(static_cast<std::size_t>(F));
    if (Role == Qt::CheckStateRole) {
      Field.SetAsLargeInt(Value.toInt() == Qt::Checked ? 1 : 0);
    } else if (Role == Qt::EditRole) {
      const QString Text = Value.toString();
      // Emptying a non-Text cell stores null instead of converting ""; e.g. clearing an integer
      // cell makes it NULL, while a Text field keeps an empty string.
      if (Text.isEmpty() && Field.Def().Type != db::TFieldType::Text)
        Field.Clear();
      else
        Field.SetAsString(Text.toStdString());
    } else {
      return false;
    }
  } catch (const std::exception& E) {
    ShowFailure(E);
    return false;
  }
  // The row is repainted before the post, so the typed value shows even when the post fails; the
  // post's result is not returned, and setData still reports true.
  emit dataChanged(index(Index.row(), 0), index(Index.row(), columnCount() - 1));
  PostPending();
  return true;
}

bool TQueryModel::removeRows(int Row, int Count, const QModelIndex& Parent) {
  db::TQuery* Q = Query();
  // Only one row at a time, and only after the cursor has reached it.
  if (!FAllowDelete || Parent.isValid() || !Q || Count != 1 || !MoveTo(Row)) return false;
  if (AskOkCancel("Подтверждение", "Удалить запись?") != 1) return false;
  // The removal is announced before Delete; on failure it is closed and the model reset, so the
  // view re-reads the query instead of trusting the announced removal.
  beginRemoveRows({}, Row, Row);
  try {
    Q->Delete();
  } catch (const std::exception& E) {
    endRemoveRows();
    Reset();
    ShowFailure(E);
    return false;
  }
  endRemoveRows();
  return true;
}

int TQueryModel::AppendRow() {
  db::TQuery* Q = Query();
  if (!Q || !Q->Active() || !PostPending()) return -1;
  // The new row goes at the end: with 5 records it becomes row 5.
  const int Row = static_cast<int>(Q->RecordCount());
  beginInsertRows({}, Row, Row);
  try {
    Q->Append();
  } catch (const std::exception& E) {
    // As in removeRows, a failed Append still closes the announced insert and then resets the
    // model.
    endInsertRows();
    Reset();
    ShowFailure(E);
    return -1;
  }
  endInsertRows();
  return Row;
}

void TQueryModel::Reset() {
  beginResetModel();
  endResetModel();
}

void TQueryModel::SetupView(QTableView& View) const {
  for (int C = 0; C < static_cast<int>(FColumns.size()); ++C) {
    const TGridColumn& Col = FColumns[C];
    if (Col.Width > 0) View.setColumnWidth(C, Col.Width);
    View.setColumnHidden(C, Col.Hidden);
    // The delegate is parented to the view, which therefore owns it.
    if (!Col.PickList.isEmpty()) View.setItemDelegateForColumn(C, new TPickListDelegate(Col.PickList, &View));
  }
}

// ---------------------------------------------------------------------------

void TMultiSortProxy::SortBy(int Column, bool Add) {
  auto It = std::find_if(FKeys.begin(), FKeys.end(), [&](const auto& K) { return K.first == Column; });
  if (Add) {
    // Shift-clicking a column already sorted reverses its order and keeps its place among the
    // keys; a new column is added last, ascending.
    if (It != FKeys.end())
      It->second = It->second == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    else
      FKeys.emplace_back(Column, Qt::AscendingOrder);
  } else {
    // A plain click reverses only when the column is already the sole key and ascending; e.g.
    // {(2,Asc)} clicked on 2 gives {(2,Desc)}, but {(2,Asc),(3,Asc)} clicked on 2 gives {(2,Asc)}.
    const Qt::SortOrder Order = It != FKeys.end() && FKeys.size() == 1 && It->second == Qt::AscendingOrder
                                    ? Qt::DescendingOrder
                                    : Qt::AscendingOrder;
    FKeys = {{Column, Order}};
  }
  // Sorting by the first key makes sortOrder() report the primary order that lessThan relies on;
  // invalidate then makes the proxy sort again with the whole key list.
  sort(FKeys.front().first, FKeys.front().second);
  invalidate();
}

QVariant TMultiSortProxy::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  // Numbering by proxy row keeps the record numbers in the order shown.
  if (Orientation == Qt::Vertical && Role == Qt::DisplayRole) return Section + 1;
  return QSortFilterProxyModel::headerData(Section, Orientation, Role);
}

bool TMultiSortProxy::lessThan(const QModelIndex& Left, const QModelIndex& Right) const {
  const Qt::SortOrder Primary = sortOrder();
  for (const auto& [Column, Order] : FKeys) {
    const QModelIndex L = Left.sibling(Left.row(), Column), R = Right.sibling(Right.row(), Column);
    // Check columns compare by check state, other columns by their edit value.
    QVariant A = L.data(Qt::CheckStateRole).isValid() ? L.data(Qt::CheckStateRole) : L.data(Qt::EditRole);
    QVariant B = R.data(Qt::CheckStateRole).isValid() ? R.data(Qt::CheckStateRole) : R.data(Qt::EditRole);
    int Cmp = 0;
    bool OkA = false, OkB = false;
    // Numeric comparison applies only when both sides parse as numbers: "9" sorts before "10",
    // which plain text comparison would reverse.
    const double DA = A.toString().toDouble(&OkA), DB = B.toString().toDouble(&OkB);
    if (OkA && OkB)
      Cmp = DA < DB ? -1 : (DA > DB ? 1 : 0);
    else
      Cmp = QString::localeAwareCompare(A.toString(), B.toString());
    if (Cmp == 0) continue;
    // The view reverses the result for a descending primary order: undo that here.
    const bool Less = Order == Qt::AscendingOrder ? Cmp < 0 : Cmp > 0;
    return Primary == Qt::DescendingOrder ? !Less : Less;
  }
  // When all keys tie, the source order is kept; the reversal for a descending primary order
  // cancels the view's own reversal.
  return Primary == Qt::DescendingOrder ? Left.row() > Right.row() : Left.row() < Right.row();
}

TMultiSortProxy* AttachSorted(QTableView& View, TQueryModel& Model) {
  auto* Proxy = new TMultiSortProxy(&View);
  Proxy->setSourceModel(&Model);
  // Rows are not re-sorted on their own when data changes; only SortBy sorts.
  Proxy->setDynamicSortFilter(false);
  View.setModel(Proxy);
  // The view's built-in sorting is off, so header clicks sort only through SortBy.
  View.setSortingEnabled(false);
  View.horizontalHeader()->setSectionsClickable(true);
  View.horizontalHeader()->setSortIndicatorShown(true);
  View.horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);  // unsorted until a title is clicked
  QObject::connect(View.horizontalHeader(), &QHeaderView::sectionClicked, &View, [&View, Proxy](int Column) {
    Proxy->SortBy(Column, QApplication::keyboardModifiers() & Qt::ShiftModifier);
    // The indicator shows only the primary key.
    View.horizontalHeader()->setSortIndicator(Proxy->SortKeys().front().first, Proxy->SortKeys().front().second);
  });
  Model.SetupView(View);
  return Proxy;
}

}  // namespace ordex::console
