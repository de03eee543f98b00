/*
 * Builds the read-only SQL viewer and its highlighter. The viewer can be filled once and shown
 * modally through ShowSQL, or left modeless and grown piece by piece through AppendText. The
 * highlighter sits on the editor's document and recolours each line as text arrives.
 */
#include "updater/ui/qxeditor.h"

#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include <vector>

namespace ordex::updater {

namespace {

// Keywords bold blue, string literals dark red, numbers teal, comments grey
// italic; the error lines of the script log red.
class TSqlHighlighter final : public QSyntaxHighlighter {
 public:
  explicit TSqlHighlighter(QTextDocument* Doc) : QSyntaxHighlighter(Doc) {
    QTextCharFormat Keyword;
    Keyword.setForeground(QColor(0, 0, 160));
    Keyword.setFontWeight(QFont::Bold);
    static const char* const Words[] = {
        "select", "from",    "where",  "insert", "into",     "values",  "update",   "set",     "delete",
        "create", "table",   "alter",  "drop",   "index",    "view",    "primary",  "key",     "foreign",
        "references", "not", "null",   "default", "and",     "or",      "on",       "join",    "left",
        "inner",  "order",   "by",     "group",  "having",   "as",      "if",       "exists",  "unique",
        "add",    "column",  "constraint", "begin", "end",   "commit",  "rollback", "varchar", "integer",
        "int",    "bigint",  "text",   "char",   "datetime", "decimal", "double",   "is",      "in",
        "like",   "union",   "all",    "distinct", "limit",  "trigger", "procedure", "function", "replace"};
    QStringList Alternatives;
    for (const char* W : Words) Alternatives << QString::fromLatin1(W);
    // All words go into one case-insensitive alternation bounded by \b, so "SELECT" and "Select"
    // match while "selected" does not.
    FRules.push_back({QRegularExpression(QStringLiteral("\\b(%1)\\b").arg(Alternatives.join('|')),
                                         QRegularExpression::CaseInsensitiveOption),
                      Keyword});
    QTextCharFormat Number;
    Number.setForeground(QColor(0, 128, 128));
    FRules.push_back({QRegularExpression(QStringLiteral("\\b\\d+(\\.\\d+)?\\b")), Number});
    QTextCharFormat Literal;
    Literal.setForeground(QColor(160, 0, 0));
    // A literal is a quote, any run of non-quotes or doubled quotes, and an optional closing
    // quote, so 'it''s' is one literal and an unclosed quote colours to the end of the line.
    FRules.push_back({QRegularExpression(QStringLiteral("'([^']|'')*'?")), Literal});
    QTextCharFormat Comment;
    Comment.setForeground(Qt::darkGray);
    Comment.setFontItalic(true);
    // Rules are applied in order and later formats override earlier ones, so a -- inside a string
    // still greys the rest of the line.
    FRules.push_back({QRegularExpression(QStringLiteral("--[^\\n]*")), Comment});
    QTextCharFormat Error;
    Error.setForeground(Qt::red);
    Error.setFontWeight(QFont::Bold);
    // Anchored at the line start, so only log lines that begin with the error prefix turn red; as
    // the last rule it overrides every other colour on those lines.
    FRules.push_back({QRegularExpression(QStringLiteral("^ОШИБКА ВЫПОЛНЕНИЯ SQL:.*$")), Error});
  }

 protected:
  void highlightBlock(const QString& Text) override {
    // Each block is one line of the document, and every rule runs over it in the order set up
    // above.
    for (const auto& R : FRules)
      for (auto It = R.Pattern.globalMatch(Text); It.hasNext();) {
        const auto M = It.next();
        setFormat(static_cast<int>(M.capturedStart()), static_cast<int>(M.capturedLength()), R.Format);
      }
  }

 private:
  struct TRule {
    QRegularExpression Pattern;
    QTextCharFormat Format;
  };
  std::vector<TRule> FRules;
};

}  // namespace

Tfmqxeditor::Tfmqxeditor(QWidget* Parent) : Tqxforms(Parent) {
  setObjectName(QStringLiteral("fmqxeditor"));
  setWindowTitle(QStringLiteral("Редактор"));
  resize(920, 508);
  edEditor = new QPlainTextEdit(this);
  edEditor->setObjectName(QStringLiteral("edEditor"));
  edEditor->setReadOnly(true);
  edEditor->setLineWrapMode(QPlainTextEdit::NoWrap);
  edEditor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // The highlighter is parented to the document, so it is freed with the editor.
  new TSqlHighlighter(edEditor->document());
  btnOk = new QPushButton(QStringLiteral("Закрыть"), this);
  btnOk->setObjectName(QStringLiteral("btnOk"));
  auto* Bottom = new QHBoxLayout;
  Bottom->addStretch();
  Bottom->addWidget(btnOk);
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(edEditor, 1);
  Layout->addLayout(Bottom);
  // "Закрыть" ends a modal showing with Cancel; Tqxforms frees a closed window.
  connect(btnOk, &QPushButton::clicked, this, &QDialog::reject);
}

int Tfmqxeditor::ShowSQL(const QString& SQLInp) {
  edEditor->setPlainText(SQLInp);
  // exec runs a nested event loop until the window closes and returns its result.
  return exec();
}

void Tfmqxeditor::AppendText(const QString& Text) {
  QString Plain = Text;
  // CR LF is replaced before lone CR, so "a\r\nb" gives one break, not two.
  Plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QChar('\r'), QChar('\n'));
  QTextCursor End(edEditor->document());
  End.movePosition(QTextCursor::End);
  End.insertText(Plain);
  edEditor->ensureCursorVisible();
}

}  // namespace ordex::updater
