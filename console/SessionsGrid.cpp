/*
 * Shows the server's session list in a tree view that can group rows by column values.
 * TSessionsModel keeps the flat rows in FRows and a tree of TNode built by Rebuild: each grouping
 * level splits rows by the Text of one column, and the last level holds positions into FRows.
 * Every model index carries, as its internal pointer, the node that holds it, not a node of its
 * own. Sync updates the rows in place with remove and insert signals while ungrouped, and rebuilds
 * otherwise. A header title dragged up onto TGroupPanel calls SetGroupColumns, whose Regrouped
 * signal makes TSessionsView expand the tree and span group lines; the view also searches rows in
 * their shown order.
 */
#include "console/SessionsGrid.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "common/qxDateTime.h"

namespace ordex::console {

namespace {

// Width 0 sets no width, leaving the column to the view; the last column stretches.
struct TColumnDef {
  const char* Title;
  int Width;
};

// Column 0: record numbers; then the nine fields of a session row.
constexpr std::array<TColumnDef, 10> kColumns{{{"№", 44},
                                               {"ID сессии", 98},
                                               {"Имя пользователя", 100},
                                               {"ID роли", 70},
                                               {"Название прав", 79},
                                               {"Протокол", 75},
                                               {"IP Адрес", 75},
                                               {"Порт", 75},
                                               {"Приложение", 75},
                                               {"Старт сессии", 0}}};

}  // namespace

// A node below its last grouping level lists row positions in Rows; a node above it lists child
// groups in Groups. Key and Column name the group, IndexInParent is its place in Parent->Groups,
// and Count counts every row beneath it.
struct TSessionsModel::TNode {
  QString Key;
  int Column = 0;
  TNode* Parent = nullptr;
  int IndexInParent = 0;
  int Count = 0;  // rows beneath
  std::vector<std::unique_ptr<TNode>> Groups;
  std::vector<int> Rows;
};

// The root exists from the start, so indexes work on an empty model.
TSessionsModel::TSessionsModel(QObject* Parent) : QAbstractItemModel(Parent), FRoot(std::make_unique<TNode>()) {}
TSessionsModel::~TSessionsModel() = default;

QString TSessionsModel::Title(int Column) {
  return Column >= 0 && Column < static_cast<int>(kColumns.size()) ? QString::fromUtf8(kColumns[Column].Title)
                                                                   : QString();
}

int TSessionsModel::Width(int Column) {
  return Column >= 0 && Column < static_cast<int>(kColumns.size()) ? kColumns[Column].Width : 0;
}

QString TSessionsModel::Text(int Row, int Column) const {
  if (Row < 0 || Row >= SessionCount()) return {};
  const TSessionRow& R = FRows[static_cast<std::size_t>(Row)];
  switch (Column) {
    // Column 0 is the one-based position in FRows.
    case 0: return QString::number(Row + 1);
    case 1: return QString::fromStdString(R.SessionID);
    case 2: return QString::fromStdString(R.UserName);
    case 3: return QString::fromStdString(R.RoleID);
    case 4: return QString::fromStdString(R.RoleName);
    case 5: return QString::fromStdString(R.Protocol);
    case 6: return QString::fromStdString(R.IPAdress);
    case 7: return QString::fromStdString(R.ClientPort);
    case 8: return QString::fromStdString(R.AppName);
    // A zero start time shows as blank.
    case 9: return R.SessionStart == 0 ? QString() : QString::fromStdString(DateTimeToText(R.SessionStart));
    default: return {};
  }
}

void TSessionsModel::Sync(const std::vector<TSessionRow>& Rows) {
  // While grouped, any change rebuilds the tree, and Regrouped makes the view expand and span it
  // again.
  if (!FGroups.empty()) {
    beginResetModel();
    FRows = Rows;
    Rebuild();
    endResetModel();
    emit Regrouped();
    return;
  }
  std::unordered_set<std::string> Wanted;
  Wanted.reserve(Rows.size());
  for (const TSessionRow& R : Rows) Wanted.insert(R.SessionID);
  // Rows only ever leave or are appended: remove the gone ones in runs...
  for (int I = SessionCount() - 1; I >= 0;) {
    if (Wanted.count(FRows[static_cast<std::size_t>(I)].SessionID)) {
      --I;
      continue;
    }
    int First = I;
    while (First > 0 && !Wanted.count(FRows[static_cast<std::size_t>(First - 1)].SessionID)) --First;
    beginRemoveRows({}, First, I);
    FRows.erase(FRows.begin() + First, FRows.begin() + I + 1);
    // Ungrouped, the root's list is simply 0..n-1, so truncating it keeps it matching FRows.
    FRoot->Rows.resize(FRows.size());
    endRemoveRows();
    // Rows below the removed run move up, so their record numbers in column 0 change.
    if (First > 0) emit dataChanged(index(First, 0), index(SessionCount() - 1, 0));  // record numbers
    I = First - 1;
  }
  // ...then append what is new, unless the order no longer fits.
  bool Fits = FRows.size() <= Rows.size();
  for (std::size_t I = 0; Fits && I < FRows.size(); ++I) Fits = FRows[I].SessionID == Rows[I].SessionID;
  if (!Fits) {
    beginResetModel();
    FRows = Rows;
    Rebuild();
    endResetModel();
    return;
  }
  if (Rows.size() > FRows.size()) {
    const int From = SessionCount();
    beginInsertRows({}, From, static_cast<int>(Rows.size()) - 1);
    FRows.insert(FRows.end(), Rows.begin() + From, Rows.end());
    // Extends the root's 0..n-1 list with the new positions.
    for (int R = From; R < SessionCount(); ++R) FRoot->Rows.push_back(R);
    endInsertRows();
  }
}

void TSessionsModel::SetGroupColumns(std::vector<int> Columns) {
  beginResetModel();
  // The first column in the list is the outermost grouping level.
  FGroups = std::move(Columns);
  Rebuild();
  endResetModel();
  emit Regrouped();
}

void TSessionsModel::Rebuild() {
  // Replacing the tree frees every node that existing indexes point at, so Rebuild runs only
  // between beginResetModel and endResetModel.
  FRoot = std::make_unique<TNode>();
  std::vector<int> All(FRows.size());
  for (std::size_t I = 0; I < All.size(); ++I) All[I] = static_cast<int>(I);
  auto Build = [this](auto& Self, TNode& N, const std::vector<int>& Rows, std::size_t Depth) -> void {
    N.Count = static_cast<int>(Rows.size());
    if (Depth == FGroups.size()) {
      N.Rows = Rows;
      return;
    }
    const int Column = FGroups[Depth];
    // The map orders groups by their key text; rows with empty text form a group of their own.
    std::map<QString, std::vector<int>> ByKey;
    for (const int R : Rows) ByKey[Text(R, Column)].push_back(R);
    for (auto& [Key, Members] : ByKey) {
      auto Child = std::make_unique<TNode>();
      Child->Key = Key;
      Child->Column = Column;
      Child->Parent = &N;
      Child->IndexInParent = static_cast<int>(N.Groups.size());
      // The child is filled before it is moved into Groups; the unique_ptr keeps its address,
      // which its own children store as Parent.
      Self(Self, *Child, Members, Depth + 1);
      N.Groups.push_back(std::move(Child));
    }
  };
  Build(Build, *FRoot, All, 0);
}

// Returns the node whose items are the children of Parent. The node holding Parent lists it at
// Parent.row() in its Groups; a row line, or any column but 0, has no children and gives null.
TSessionsModel::TNode* TSessionsModel::NodeOf(const QModelIndex& Parent) const {
  if (!Parent.isValid()) return FRoot.get();
  auto* P = static_cast<TNode*>(Parent.internalPointer());
  if (Parent.column() != 0 || P->Groups.empty()) return nullptr;
  return P->Groups[static_cast<std::size_t>(Parent.row())].get();
}

QModelIndex TSessionsModel::index(int Row, int Column, const QModelIndex& Parent) const {
  const TNode* N = NodeOf(Parent);
  if (!N || Row < 0 || Column < 0 || Column >= columnCount()) return {};
  const int Count = static_cast<int>(N->Groups.empty() ? N->Rows.size() : N->Groups.size());
  if (Row >= Count) return {};
  // The internal pointer is N, the node holding the item.
  return createIndex(Row, Column, const_cast<TNode*>(N));
}

QModelIndex TSessionsModel::parent(const QModelIndex& Index) const {
  if (!Index.isValid()) return {};
  auto* P = static_cast<TNode*>(Index.internalPointer());
  if (P == FRoot.get()) return {};
  // P holds Index; P sits at IndexInParent in P->Parent, and that position, at column 0, is the
  // parent index.
  return createIndex(P->IndexInParent, 0, P->Parent);
}

int TSessionsModel::rowCount(const QModelIndex& Parent) const {
  const TNode* N = NodeOf(Parent);
  if (!N) return 0;
  return static_cast<int>(N->Groups.empty() ? N->Rows.size() : N->Groups.size());
}

// One column more than FieldColumns, for the record number column.
int TSessionsModel::columnCount(const QModelIndex&) const { return FieldColumns + 1; }

int TSessionsModel::RowOf(const QModelIndex& Index) const {
  if (!Index.isValid()) return -1;
  const auto* P = static_cast<const TNode*>(Index.internalPointer());
  // Group lines give -1; row lines give their position in FRows.
  if (!P->Groups.empty()) return -1;
  return P->Rows[static_cast<std::size_t>(Index.row())];
}

QModelIndex TSessionsModel::IndexOfRow(int Row) const {
  if (Row < 0 || Row >= SessionCount()) return {};
  // Ungrouped, a row's index row equals its position.
  if (FGroups.empty()) return index(Row, 0);
  // Walk down the groups by the row's keys.
  const TNode* N = FRoot.get();
  QModelIndex Parent;
  for (const int Column : FGroups) {
    const QString Key = Text(Row, Column);
    // Follows the group keys the row's Text gives at each level; a mismatch means the tree is out
    // of date and gives an invalid index.
    const auto It = std::find_if(N->Groups.begin(), N->Groups.end(), [&](const auto& G) { return G->Key == Key; });
    if (It == N->Groups.end()) return {};
    Parent = index((*It)->IndexInParent, 0, Parent);
    N = It->get();
  }
  const auto It = std::find(N->Rows.begin(), N->Rows.end(), Row);
  return It == N->Rows.end() ? QModelIndex() : index(static_cast<int>(It - N->Rows.begin()), 0, Parent);
}

QVariant TSessionsModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid()) return {};
  const auto* P = static_cast<const TNode*>(Index.internalPointer());
  if (!P->Groups.empty()) {
    const TNode& G = *P->Groups[static_cast<std::size_t>(Index.row())];
    if (Index.column() != 0) return {};
    // A group line reads "Title: key  (count)", with a placeholder when the key is empty, and is
    // shown bold.
    if (Role == Qt::DisplayRole)
      return Title(G.Column) + QStringLiteral(": ") + (G.Key.isEmpty() ? QStringLiteral("(пусто)") : G.Key) +
             QStringLiteral("  (") + QString::number(G.Count) + QLatin1Char(')');
    if (Role == Qt::FontRole) {
      QFont F;
      F.setBold(true);
      return F;
    }
    return {};
  }
  const int Row = P->Rows[static_cast<std::size_t>(Index.row())];
  if (Role == Qt::DisplayRole || Role == Qt::ToolTipRole) return Text(Row, Index.column());
  // The number column is right-aligned and drawn in the placeholder colour.
  if (Role == Qt::TextAlignmentRole && Index.column() == 0) return int(Qt::AlignRight | Qt::AlignVCenter);
  if (Role == Qt::ForegroundRole && Index.column() == 0) return QApplication::palette().color(QPalette::PlaceholderText);
  return {};
}

QVariant TSessionsModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole) return Title(Section);
  return {};
}

Qt::ItemFlags TSessionsModel::flags(const QModelIndex& Index) const {
  return Index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// ---------------------------------------------------------------------------

TGroupingHeader::TGroupingHeader(QWidget* Parent) : QHeaderView(Qt::Horizontal, Parent) {
  setSectionsClickable(true);
  // Movable sections let titles be reordered; dragging a title up out of the header starts
  // grouping instead.
  setSectionsMovable(true);
}

void TGroupingHeader::mousePressEvent(QMouseEvent* Event) {
  // Only a left press remembers a section; other buttons clear it.
  FPressed = Event->button() == Qt::LeftButton ? logicalIndexAt(Event->position().toPoint()) : -1;
  FPressAt = Event->position().toPoint();
  QHeaderView::mousePressEvent(Event);
}

void TGroupingHeader::mouseMoveEvent(QMouseEvent* Event) {
  const QPoint At = Event->position().toPoint();
  // A title pulled up out of the header goes to the grouping panel above it.
  if (FPressed > 0 && (Event->buttons() & Qt::LeftButton) && At.y() < -QApplication::startDragDistance()) {
    const int Column = FPressed;
    // Clearing FPressed allows one drag per press.
    FPressed = -1;
    auto* Drag = new QDrag(this);
    auto* Mime = new QMimeData;
    // The data is the logical column number as decimal text, which dropEvent parses back.
    Mime->setData(MimeType, QByteArray::number(Column));
    Mime->setText(model() ? model()->headerData(Column, Qt::Horizontal).toString() : QString());
    Drag->setMimeData(Mime);
    Drag->exec(Qt::CopyAction);
    // The move event is not passed on to QHeaderView once the drag has run.
    return;
  }
  QHeaderView::mouseMoveEvent(Event);
}

// ---------------------------------------------------------------------------

TGroupPanel::TGroupPanel(TSessionsModel& Model, QWidget* Parent) : QFrame(Parent), FModel(Model) {
  setObjectName(QStringLiteral("paGroup"));
  setAcceptDrops(true);
  setFrameShape(QFrame::StyledPanel);
  setMinimumHeight(28);
  FLayout = new QHBoxLayout(this);
  FLayout->setContentsMargins(4, 2, 4, 2);
  FHint = new QLabel(QStringLiteral("Перетащите сюда заголовок столбца, чтобы сгруппировать по нему"), this);
  FHint->setEnabled(false);
  // The first Refresh shows the hint, since nothing is grouped yet.
  Refresh();
}

void TGroupPanel::GroupBy(int Column) {
  // The number column and unknown columns cannot group; a column already grouped is ignored; a new
  // one becomes the innermost level.
  if (Column < 1 || Column > TSessionsModel::FieldColumns) return;
  std::vector<int> Groups = FModel.GroupColumns();
  if (std::find(Groups.begin(), Groups.end(), Column) != Groups.end()) return;
  Groups.push_back(Column);
  FModel.SetGroupColumns(std::move(Groups));
  Refresh();
}

void TGroupPanel::Ungroup(int Column) {
  std::vector<int> Groups = FModel.GroupColumns();
  Groups.erase(std::remove(Groups.begin(), Groups.end(), Column), Groups.end());
  // Resets the model even when Column was not grouped.
  FModel.SetGroupColumns(std::move(Groups));
  Refresh();
}

void TGroupPanel::Refresh() {
  while (QLayoutItem* Item = FLayout->takeAt(0)) {
    // Chips are deleted later because Refresh runs inside a chip's own clicked handler; the hint
    // is kept and added again when needed.
    if (QWidget* W = Item->widget(); W && W != FHint) W->deleteLater();
    delete Item;
  }
  const auto& Groups = FModel.GroupColumns();
  FHint->setVisible(Groups.empty());
  if (Groups.empty()) FLayout->addWidget(FHint);
  for (const int Column : Groups) {
    auto* Chip = new QToolButton(this);
    Chip->setText(TSessionsModel::Title(Column) + QStringLiteral("  ✕"));
    Chip->setToolTip(QStringLiteral("Убрать группировку"));
    // Column is captured by value, so each chip removes its own grouping.
    connect(Chip, &QToolButton::clicked, this, [this, Column] { Ungroup(Column); });
    FLayout->addWidget(Chip);
  }
  FLayout->addStretch();
}

void TGroupPanel::dragEnterEvent(QDragEnterEvent* Event) {
  // Only drags from TGroupingHeader are accepted.
  if (Event->mimeData()->hasFormat(TGroupingHeader::MimeType)) Event->acceptProposedAction();
}

void TGroupPanel::dropEvent(QDropEvent* Event) {
  bool Ok = false;
  const int Column = Event->mimeData()->data(TGroupingHeader::MimeType).toInt(&Ok);
  // Data that does not parse as a number is ignored.
  if (!Ok) return;
  Event->acceptProposedAction();
  GroupBy(Column);
}

// ---------------------------------------------------------------------------

TSessionsView::TSessionsView(TSessionsModel& Model, QWidget* Parent) : QTreeView(Parent), FModel(Model) {
  setObjectName(QStringLiteral("gdeSessions"));
  setHeader(new TGroupingHeader(this));
  setModel(&Model);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setAlternatingRowColors(true);
  // Read-only: no edit triggers.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setAllColumnsShowFocus(true);
  setContextMenuPolicy(Qt::CustomContextMenu);
  for (int C = 0; C <= TSessionsModel::FieldColumns; ++C)
    if (TSessionsModel::Width(C) > 0) setColumnWidth(C, TSessionsModel::Width(C));
  header()->setStretchLastSection(true);
  connect(&Model, &TSessionsModel::Regrouped, this, [this] {
    setRootIsDecorated(!FModel.GroupColumns().empty());
    expandAll();
    // The loop body runs at most once, and only when the model has rows; the break follows the
    // first pass.
    for (int R = 0; R < FModel.rowCount(); ++R) {
      // Group lines span the whole width.
      auto Span = [this](auto& Self, const QModelIndex& Parent) -> void {
        for (int I = 0; I < FModel.rowCount(Parent); ++I) {
          const QModelIndex Child = FModel.index(I, 0, Parent);
          // Row lines are skipped; each group line spans all columns, and its subgroups are
          // spanned in turn.
          if (FModel.RowOf(Child) >= 0) continue;
          setFirstColumnSpanned(I, Parent, true);
          Self(Self, Child);
        }
      };
      Span(Span, {});
      break;
    }
  });
  auto* Find = new QShortcut(QKeySequence::Find, this);
  // The shortcut works while the view or any of its children has focus.
  Find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(Find, &QShortcut::activated, this, [this] { ShowFindDialog(); });
}

bool TSessionsView::FindNext(const QString& Text, int Column, bool CaseSensitive) {
  if (Text.isEmpty()) return false;
  // The rows in the order shown.
  std::vector<int> Order;
  // Collects row positions in tree order, which is the order shown.
  auto Walk = [this, &Order](auto& Self, const QModelIndex& Parent) -> void {
    for (int I = 0; I < FModel.rowCount(Parent); ++I) {
      const QModelIndex Child = FModel.index(I, 0, Parent);
      if (const int Row = FModel.RowOf(Child); Row >= 0)
        Order.push_back(Row);
      else
        Self(Self, Child);
    }
  };
  Walk(Walk, {});
  if (Order.empty()) return false;
  const int Current = FModel.RowOf(currentIndex());
  const auto At = std::find(Order.begin(), Order.end(), Current);
  // The search starts after the current row, or at the first row when none is current.
  const std::size_t Start = At == Order.end() ? 0 : static_cast<std::size_t>(At - Order.begin()) + 1;
  const Qt::CaseSensitivity Cs = CaseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
  for (std::size_t K = 0; K < Order.size(); ++K) {
    // Wraps around and checks the current row last; e.g. 5 rows with the current one at position 3
    // check 4, 0, 1, 2, 3.
    const int Row = Order[(Start + K) % Order.size()];
    bool Match = false;
    // Column 0 (the dialog's "all columns" item) searches columns 1 to FieldColumns; any other
    // value searches only that column, because the combo's items follow the column numbers. The
    // number column is never searched.
    for (int C = Column > 0 ? Column : 1; !Match && C <= (Column > 0 ? Column : TSessionsModel::FieldColumns); ++C)
      Match = FModel.Text(Row, C).contains(Text, Cs);
    if (Match) {
      // IndexOfRow turns the row position into its place in the tree, and the whole row is
      // selected.
      const QModelIndex I = FModel.IndexOfRow(Row);
      setCurrentIndex(I);
      selectionModel()->select(I, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      scrollTo(I);
      return true;
    }
  }
  return false;
}

void TSessionsView::ShowFindDialog() {
  auto* Dialog = new QDialog(this);
  Dialog->setObjectName(QStringLiteral("fmFind"));
  // The dialog is modeless and deleted on close; each activation makes a new one.
  Dialog->setAttribute(Qt::WA_DeleteOnClose);
  Dialog->setWindowTitle(QStringLiteral("Поиск"));
  auto* Text = new QLineEdit(Dialog);
  auto* Column = new QComboBox(Dialog);
  Column->addItem(QStringLiteral("Все столбцы"));
  for (int C = 1; C <= TSessionsModel::FieldColumns; ++C) Column->addItem(TSessionsModel::Title(C));
  auto* Case = new QCheckBox(QStringLiteral("Учитывать регистр"), Dialog);
  auto* Status = new QLabel(Dialog);
  auto* Next = new QPushButton(QStringLiteral("Найти далее"), Dialog);
  auto* Close = new QPushButton(QStringLiteral("Закрыть"), Dialog);
  Next->setDefault(true);
  auto* Form = new QFormLayout(Dialog);
  Form->addRow(QStringLiteral("Текст"), Text);
  Form->addRow(QStringLiteral("Столбец"), Column);
  Form->addRow(Case);
  Form->addRow(Status);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  Buttons->addWidget(Next);
  Buttons->addWidget(Close);
  Form->addRow(Buttons);
  // The widget pointers are captured by value; the dialog owns them and is the connection's
  // context, so the slot dies with them.
  connect(Next, &QPushButton::clicked, Dialog, [=, this] {
    const bool Found = FindNext(Text->text(), Column->currentIndex(), Case->isChecked());
    // A successful search clears any earlier "not found" message.
    Status->setText(Found ? QString() : QStringLiteral("Не найдено"));
  });
  connect(Close, &QPushButton::clicked, Dialog, &QDialog::close);
  Dialog->show();
}

}  // namespace ordex::console
