// The PostgreSQL engine on libpq: named server-side prepared statements with
// text-form parameters and results, column metadata from the result
// descriptions and pg_catalog.
//
// The statements of the server are written for MySQL; the connection makes them
// run here unchanged:
//   - '?' placeholders become $1, $2, ...; back-quoted names become "names";
//   - CONCAT(a, b, ...) becomes (a || b || ...) of texts: NULL when any part
//     is NULL, as on MySQL (PostgreSQL's own CONCAT skips NULL parts); IFNULL
//     becomes COALESCE;
//   - every connection puts the schema qxordex first on its search_path, so the
//     statements' "qxordex." qualifier and their unqualified names reach the
//     same tables (the schema script creates them in that schema);
//   - standard_conforming_strings is on: a backslash is an ordinary character
//     in text literals, and only quotes are doubled;
//   - an INSERT into a table with an identity column returns the value the
//     database gave it (LastInsertId), as MySQL's insert id does.
// Names are folded to lower case as PostgreSQL folds unquoted names, also where
// the access layer quotes them, so "oxTree" and oxTree name the same table.
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxError.h"
#include "platform/db/DbDriver.h"

namespace ordex::db::detail {

namespace {

// Type OIDs of pg_type that the mapping names.
enum : Oid {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
  kOid = 26, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082,
  kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700
};

// SQLSTATE of a parameter whose type the server cannot settle by itself.
constexpr const char* kIndeterminateType = "42P18";
// SQLSTATE of a kept statement whose result columns changed with its tables.
constexpr const char* kFeatureNotSupported = "0A000";

struct TConnCloser {
  void operator()(PGconn* C) const noexcept { PQfinish(C); }
};
struct TResultClear {
  void operator()(PGresult* R) const noexcept { PQclear(R); }
};
using TConnPtr = std::unique_ptr<PGconn, TConnCloser>;
using TResultPtr = std::unique_ptr<PGresult, TResultClear>;

std::string TrimMessage(std::string M) {
  while (!M.empty() && (M.back() == '\n' || M.back() == ' ')) M.pop_back();
  return M;
}

// The server's message of a failed result: its primary text, with the detail
// line when there is one.
std::string ResultMessage(PGconn* Conn, const PGresult* R) {
  const char* Primary = R ? PQresultErrorField(R, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (Primary == nullptr) return TrimMessage(PQerrorMessage(Conn));
  std::string M = Primary;
  if (const char* Detail = PQresultErrorField(R, PG_DIAG_MESSAGE_DETAIL)) M += " (" + std::string(Detail) + ")";
  return M;
}

bool HasState(const PGresult* R, const char* State) {
  const char* S = R ? PQresultErrorField(R, PG_DIAG_SQLSTATE) : nullptr;
  return S != nullptr && std::strcmp(S, State) == 0;
}

bool Succeeded(const PGresult* R) {
  const ExecStatusType S = R ? PQresultStatus(R) : PGRES_FATAL_ERROR;
  return S == PGRES_COMMAND_OK || S == PGRES_TUPLES_OK || S == PGRES_EMPTY_QUERY;
}

TFieldType MapType(Oid Type) noexcept {
  switch (Type) {
    case kBool: return TFieldType::Boolean;
    case kInt2: case kInt4: return TFieldType::Int32;
    case kInt8: case kOid: return TFieldType::Int64;
    case kFloat4: case kFloat8: return TFieldType::Float;
    case kNumeric: return TFieldType::Decimal;
    case kDate: case kTimestamp: case kTimestampTz: return TFieldType::DateTime;
    case kBytea: return TFieldType::Blob;
    default: return TFieldType::Text;  // text, varchar, char, name, json, uuid, ...
  }
}

// Maximal length in characters of a varchar(n) or char(n); 0 for other types.
std::uint32_t TextSize(Oid Type, int TypeMod) noexcept {
  if ((Type == kVarchar || Type == kBpchar) && TypeMod >= 4) return static_cast<std::uint32_t>(TypeMod - 4);
  return 0;
}

std::string LowerAscii(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return R;
}

bool IsIdentChar(char C) noexcept {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_' || C == '$';
}

// ---------------------------------------------------------------------------
// Statement text

// Length of the text, quoted name, dollar-quoted body ($$...$$, $tag$...$tag$)
// or comment that starts at I, or 0.
std::size_t QuotedOrComment(std::string_view SQL, std::size_t I) noexcept {
  const char C = SQL[I];
  std::size_t Stop = 0;
  if (C == '$' && (I == 0 || !IsIdentChar(SQL[I - 1]))) {
    std::size_t TagEnd = I + 1;
    while (TagEnd < SQL.size() && IsIdentChar(SQL[TagEnd]) && SQL[TagEnd] != '$') ++TagEnd;
    const bool Tag = TagEnd < SQL.size() && SQL[TagEnd] == '$' &&
                     (TagEnd == I + 1 || !(SQL[I + 1] >= '0' && SQL[I + 1] <= '9'));
    if (!Tag) return 0;
    const std::string_view Delimiter = SQL.substr(I, TagEnd + 1 - I);
    const std::size_t End = SQL.find(Delimiter, TagEnd + 1);
    Stop = End == std::string_view::npos ? SQL.size() : End + Delimiter.size();
  } else if (C == '\'' || C == '"' || C == '`') {
    const std::size_t End = SQL.find(C, I + 1);
    Stop = End == std::string_view::npos ? SQL.size() : End + 1;
  } else if (C == '-' && I + 1 < SQL.size() && SQL[I + 1] == '-') {
    const std::size_t End = SQL.find('\n', I);
    Stop = End == std::string_view::npos ? SQL.size() : End;
  } else if (C == '/' && I + 1 < SQL.size() && SQL[I + 1] == '*') {
    const std::size_t End = SQL.find("*/", I + 2);
    Stop = End == std::string_view::npos ? SQL.size() : End + 2;
  }
  return Stop == 0 ? 0 : Stop - I;
}

// The arguments of a call whose opening parenthesis is at Open, split at the
// commas outside parentheses, texts and comments; Close receives the position
// of the closing parenthesis. False when it is not closed.
bool CallArguments(std::string_view SQL, std::size_t Open, std::vector<std::string_view>& Args, std::size_t& Close) {
  int Depth = 0;
  std::size_t Start = Open + 1;
  for (std::size_t I = Open; I < SQL.size();) {
    if (const std::size_t Skip = QuotedOrComment(SQL, I)) {
      I += Skip;
      continue;
    }
    const char C = SQL[I];
    if (C == '(') {
      ++Depth;
    } else if (C == ')' && --Depth == 0) {
      Args.push_back(SQL.substr(Start, I - Start));
      Close = I;
      return true;
    } else if (C == ',' && Depth == 1) {
      Args.push_back(SQL.substr(Start, I - Start));
      Start = I + 1;
    }
    ++I;
  }
  return false;
}

// The engine form of a statement: '?' placeholders numbered $1, $2, ... (Count
// counts them), back-quoted names double-quoted, IFNULL written COALESCE, and
// CONCAT(a, b, ...) written as (a || b || ...) of texts, which is NULL when
// any part is NULL as MySQL's CONCAT is (PostgreSQL's own CONCAT skips NULL
// parts). Texts, quoted names, dollar-quoted bodies and comments are copied
// unchanged.
std::string TranslateSQL(std::string_view SQL, int& Count) {
  std::string Out;
  Out.reserve(SQL.size() + 16);
  std::size_t I = 0;
  while (I < SQL.size()) {
    const char C = SQL[I];
    if (C == '`') {
      const std::size_t End = SQL.find('`', I + 1);
      const std::size_t Stop = End == std::string_view::npos ? SQL.size() : End;
      Out += '"';
      for (const char N : SQL.substr(I + 1, Stop - I - 1)) {
        if (N == '"') Out += '"';
        Out += N;
      }
      Out += '"';
      I = Stop == SQL.size() ? Stop : Stop + 1;
    } else if (const std::size_t Skip = QuotedOrComment(SQL, I)) {
      Out.append(SQL.substr(I, Skip));
      I += Skip;
    } else if (C == '?') {
      Out += '$' + std::to_string(++Count);
      ++I;
    } else if (IsIdentChar(C)) {  // whole words, so "a$1" stays a name
      std::size_t End = I;
      while (End < SQL.size() && IsIdentChar(SQL[End])) ++End;
      const std::string_view Word = SQL.substr(I, End - I);
      std::size_t Open = End;
      while (Open < SQL.size() && static_cast<unsigned char>(SQL[Open]) <= 32) ++Open;
      std::vector<std::string_view> Args;
      std::size_t Close = 0;
      const bool Qualified = I > 0 && SQL[I - 1] == '.';
      if (!Qualified && LowerAscii(Word) == "concat" && Open < SQL.size() && SQL[Open] == '(' &&
          CallArguments(SQL, Open, Args, Close) && !(Args.size() == 1 && Args[0].find_first_not_of(" \t\r\n") == std::string_view::npos)) {
        Out += '(';
        for (std::size_t K = 0; K < Args.size(); ++K) {
          if (K > 0) Out += " || ";
          Out += "CAST((" + TranslateSQL(Args[K], Count) + ") AS TEXT)";
        }
        Out += ')';
        I = Close + 1;
      } else if (!Qualified && LowerAscii(Word) == "ifnull" && Open < SQL.size() && SQL[Open] == '(') {
        Out += "COALESCE";  // MySQL's and SQLite's IFNULL(a, b)
        I = End;
      } else {
        Out.append(Word);
        I = End;
      }
    } else {
      Out += C;
      ++I;
    }
  }
  return Out;
}

// Reads the word or quoted name at I (blanks and comments before it skipped);
// Quoted tells whether it stood in double quotes. Empty at the end.
std::string NextWord(std::string_view S, std::size_t& I, bool& Quoted) {
  Quoted = false;
  while (I < S.size()) {
    if (static_cast<unsigned char>(S[I]) <= 32) {
      ++I;
    } else if (S.substr(I, 2) == "--") {
      const std::size_t E = S.find('\n', I);
      I = E == std::string_view::npos ? S.size() : E;
    } else if (S.substr(I, 2) == "/*") {
      const std::size_t E = S.find("*/", I + 2);
      I = E == std::string_view::npos ? S.size() : E + 2;
    } else {
      break;
    }
  }
  if (I >= S.size()) return {};
  if (S[I] == '"') {
    const std::size_t E = S.find('"', I + 1);
    if (E == std::string_view::npos) return {};
    Quoted = true;
    std::string W(S.substr(I + 1, E - I - 1));
    I = E + 1;
    return W;
  }
  const std::size_t Start = I;
  while (I < S.size() && IsIdentChar(S[I])) ++I;
  if (I == Start) return std::string(1, S[I++]);
  return std::string(S.substr(Start, I - Start));
}

// The table an INSERT statement writes to ("schema.table" or "table", as
// written), or "" when the text is not a plain INSERT INTO or already returns rows.
std::string InsertTarget(std::string_view SQL) {
  std::size_t I = 0;
  bool Quoted = false;
  if (LowerAscii(NextWord(SQL, I, Quoted)) != "insert" || Quoted) return {};
  if (LowerAscii(NextWord(SQL, I, Quoted)) != "into" || Quoted) return {};
  std::string Name = NextWord(SQL, I, Quoted);
  if (!Quoted) Name = LowerAscii(Name);
  std::size_t After = I;
  if (NextWord(SQL, After, Quoted) == ".") {
    std::string Table = NextWord(SQL, After, Quoted);
    Name += "." + (Quoted ? Table : LowerAscii(Table));
  }
  // A statement that names RETURNING itself keeps its own result.
  std::string Lower = LowerAscii(SQL);
  for (std::size_t At = Lower.find("returning"); At != std::string::npos; At = Lower.find("returning", At + 1)) {
    const bool Before = At == 0 || !IsIdentChar(Lower[At - 1]);
    const bool AfterOk = At + 9 >= Lower.size() || !IsIdentChar(Lower[At + 9]);
    if (Before && AfterOk) return {};
  }
  return Name;
}

// ---------------------------------------------------------------------------
// Values

std::string FloatText(double V) {
  if (std::isnan(V)) return "NaN";
  if (std::isinf(V)) return V > 0 ? "Infinity" : "-Infinity";
  char Buf[64];
  const auto R = std::to_chars(Buf, Buf + sizeof(Buf), V);
  return std::string(Buf, R.ptr);
}

// The text form of a parameter value for a parameter of type Type.
std::string ParamText(const TValue& V, Oid Type) {
  switch (V.Type()) {
    case TFieldType::Boolean:
      if (Type == kBool) return V.AsBoolean() ? "t" : "f";
      return V.AsBoolean() ? "1" : "0";
    case TFieldType::Int32:
    case TFieldType::Int64:
      if (Type == kBool) return V.AsInt64() != 0 ? "t" : "f";
      return std::to_string(V.AsInt64());
    case TFieldType::Float: return FloatText(V.AsFloat());
    case TFieldType::DateTime: {
      const double D = V.AsDateTime();
      if (!std::isfinite(D)) throw EConvertError("Date-time value is not a finite number");
      return DateTimeToText(D, ' ');
    }
    default: return V.AsString();
  }
}

std::string HexDecode(std::string_view Text) {
  // bytea_output is hex: "\x" followed by two digits per byte.
  if (Text.size() < 2 || Text[0] != '\\' || Text[1] != 'x')
    throw EDatabaseError("Unexpected bytea text form from the server");
  const auto Digit = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    throw EDatabaseError("Bad hex digit in a bytea value");
  };
  std::string Out;
  Out.reserve((Text.size() - 2) / 2);
  for (std::size_t I = 2; I + 1 < Text.size(); I += 2)
    Out.push_back(static_cast<char>(Digit(Text[I]) * 16 + Digit(Text[I + 1])));
  return Out;
}

TValue FromText(TFieldType Type, Oid PgType, std::string_view Text) {
  switch (Type) {
    case TFieldType::Boolean: return TValue::Boolean(Text == "t");
    case TFieldType::Int32:
    case TFieldType::Int64: {
      std::int64_t V = 0;
      const auto R = std::from_chars(Text.data(), Text.data() + Text.size(), V);
      if (R.ec != std::errc()) throw EDatabaseError("Bad integer from the server: " + std::string(Text));
      return Type == TFieldType::Int32 ? TValue::Int32(static_cast<std::int32_t>(V)) : TValue::Int64(V);
    }
    case TFieldType::Float: {
      double D = 0;
      std::from_chars(Text.data(), Text.data() + Text.size(), D);
      return TValue::Float(D);
    }
    case TFieldType::DateTime: {
      std::string_view T = Text;
      if (PgType == kTimestampTz) {  // "... +02" or "... -05:30": the zone is dropped
        const std::size_t Zone = T.find_last_of("+-");
        if (Zone != std::string_view::npos && Zone > 10) T = T.substr(0, Zone);
      }
      return TValue::DateTime(TextToDateTime(T));
    }
    case TFieldType::Blob: return TValue::Blob(HexDecode(Text));
    case TFieldType::Decimal: return TValue::Decimal(std::string(Text));
    default: return TValue::Text(std::string(Text));
  }
}

// ---------------------------------------------------------------------------
// Connection and statements

class TPGConnection;

class TPGStatement final : public IStatement {
 public:
  TPGStatement(TPGConnection& Conn, const std::string& SQL);
  ~TPGStatement() override;

  const std::vector<TFieldDef>& Columns() override { return FColumns; }
  void Execute(const std::vector<TValue>& Args) override;
  bool Fetch(std::vector<TValue>& Row) override;
  std::int64_t RowsAffected() override { return FAffected; }
  std::int64_t LastInsertId() override { return FInsertId; }
  void Reset() noexcept override {
    FResult.reset();
    FRow = 0;
  }

 private:
  // Prepares FText under a new name and reads its parameter and result columns.
  void PrepareHandle();

  TPGConnection& FConn;
  std::string FText;  // the engine text
  int FCount = 0;     // its placeholders
  std::string FName;
  std::vector<Oid> FParamTypes;
  std::vector<Oid> FColumnTypes;
  std::vector<TFieldDef> FColumns;
  bool FReturnsId = false;  // an INSERT extended with RETURNING of its identity column
  TResultPtr FResult;
  int FRow = 0;
  std::int64_t FAffected = 0;
  std::int64_t FInsertId = 0;
};

// One table as pg_catalog describes it, columns by attribute number.
struct TPGTable {
  std::string Name;
  std::map<int, TTableColumn> Columns;
};

class TPGConnection final : public IConnection {
 public:
  explicit TPGConnection(const TOpenParams& Params);

  const char* Dialect() const noexcept override { return "PG"; }
  std::unique_ptr<IStatement> Prepare(const std::string& SQL) override {
    DeallocatePending();
    return std::make_unique<TPGStatement>(*this, SQL);
  }

  std::vector<TTableColumn> TableColumns(const std::string& Table) override {
    const Oid Rel = FindTable(Table);
    std::vector<TTableColumn> Out;
    if (Rel == 0) return Out;
    for (auto& [Num, Col] : DescribeTable(Rel).Columns) Out.push_back(std::move(Col));
    return Out;
  }

  std::string QuoteIdentifier(std::string_view Name) const override {
    std::string Q = "\"";
    for (const char C : LowerAscii(Name)) {
      if (C == '"') Q += '"';
      Q += C;
    }
    Q += '"';
    return Q;
  }

  const char* NullSafeEqual() const noexcept override { return "IS NOT DISTINCT FROM"; }

  void Begin() override { Command("BEGIN"); }
  void Commit() override {
    // COMMIT of a transaction that an error aborted only rolls it back: that
    // is a failure, not a commit.
    if (PQtransactionStatus(Raw()) == PQTRANS_INERROR) {
      Command("ROLLBACK");
      throw EDatabaseError("The transaction was rolled back: a statement in it failed");
    }
    Command("COMMIT");
  }
  void Rollback() override { Command("ROLLBACK"); }
  bool InTransaction() override {
    const PGTransactionStatusType S = PQtransactionStatus(Raw());
    return S == PQTRANS_INTRANS || S == PQTRANS_INERROR || S == PQTRANS_ACTIVE;
  }

  PGconn* Raw() const noexcept { return FConn.get(); }
  std::string NextStatementName() { return "ordex_s" + std::to_string(++FStatements); }
  void Forget(std::string Name) { FToDeallocate.push_back(std::move(Name)); }

  // Runs Text (no parameters, no rows wanted); throws with the server's message.
  void Command(const char* Text) {
    const TResultPtr R(PQexec(Raw(), Text));
    if (!Succeeded(R.get())) throw EDatabaseError(ResultMessage(Raw(), R.get()));
  }

  // Runs Body so that its failure does not abort the connection's transaction:
  // inside one, it runs under a savepoint that is rolled back when Body throws.
  // (A transaction that an error already aborted takes no savepoint; Body
  // then runs as it is, which only statements that end it survive.)
  template <class F>
  void Guarded(F&& Body) {
    if (PQtransactionStatus(Raw()) != PQTRANS_INTRANS) return Body();
    Command("SAVEPOINT ordex_guard");
    try {
      Body();
    } catch (...) {
      try {
        Command("ROLLBACK TO SAVEPOINT ordex_guard");
        Command("RELEASE SAVEPOINT ordex_guard");
      } catch (const std::exception&) {
        // Deliberately ignored: Body's error is the one to report.
      }
      throw;
    }
    Command("RELEASE SAVEPOINT ordex_guard");
  }

  // The oid of a table named as a statement names it: "table" on the search
  // path, or "schema.table"; 0 when there is none.
  Oid FindTable(const std::string& Table) {
    std::string Schema, Name = Table;
    if (const std::size_t Dot = Table.rfind('.'); Dot != std::string::npos) {
      Schema = Table.substr(0, Dot);
      Name = Table.substr(Dot + 1);
    }
    const std::string Folded = LowerAscii(Name);
    const std::string FoldedSchema = LowerAscii(Schema);
    const char* Values[] = {Name.c_str(), Folded.c_str(), Schema.c_str(), FoldedSchema.c_str()};
    const TResultPtr R(PQexecParams(
        Raw(),
        "SELECT c.oid FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relname IN ($1, $2) AND c.relkind IN ('r', 'p', 'v', 'm', 'f') AND "
        "(CASE WHEN $3 = '' THEN n.nspname = ANY (pg_catalog.current_schemas(false)) "
        "ELSE n.nspname IN ($3, $4) END) "
        "ORDER BY c.relname = $1 DESC, "
        "pg_catalog.array_position(pg_catalog.current_schemas(false), n.nspname::text) LIMIT 1",
        4, nullptr, Values, nullptr, nullptr, 0));
    if (PQresultStatus(R.get()) != PGRES_TUPLES_OK) throw EDatabaseError(ResultMessage(Raw(), R.get()));
    if (PQntuples(R.get()) == 0) return 0;
    return static_cast<Oid>(std::strtoul(PQgetvalue(R.get(), 0, 0), nullptr, 10));
  }

  // The columns of a table with their key, null and identity marks.
  TPGTable DescribeTable(Oid Rel) {
    const std::string RelText = std::to_string(Rel);
    const char* Values[] = {RelText.c_str()};
    const TResultPtr R(PQexecParams(
        Raw(),
        "SELECT c.relname, a.attnum, a.attname, a.atttypid, a.atttypmod, a.attnotnull, "
        "COALESCE(a.attnum = ANY (i.indkey), false), "
        "a.attidentity <> '' OR COALESCE(pg_catalog.pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%', false) "
        "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
        "LEFT JOIN pg_catalog.pg_index i ON i.indrelid = c.oid AND i.indisprimary "
        "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
        "WHERE c.oid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
        1, nullptr, Values, nullptr, nullptr, 0));
    if (PQresultStatus(R.get()) != PGRES_TUPLES_OK) throw EDatabaseError(ResultMessage(Raw(), R.get()));
    TPGTable T;
    for (int Row = 0; Row < PQntuples(R.get()); ++Row) {
      const auto Text = [&](int Col) { return std::string(PQgetvalue(R.get(), Row, Col)); };
      T.Name = Text(0);
      TTableColumn C;
      C.Name = Text(2);
      const Oid Type = static_cast<Oid>(std::strtoul(Text(3).c_str(), nullptr, 10));
      C.Type = MapType(Type);
      C.Size = C.Type == TFieldType::Text ? TextSize(Type, std::atoi(Text(4).c_str())) : 0;
      C.Nullable = Text(5) != "t";
      C.InKey = Text(6) == "t";
      C.AutoInc = Text(7) == "t";
      T.Columns.emplace(std::atoi(Text(1).c_str()), std::move(C));
    }
    return T;
  }

 private:
  // Statements destroyed earlier are deallocated once the connection is idle
  // (outside transactions, so that a failure cannot abort one).
  void DeallocatePending() {
    if (FToDeallocate.empty() || PQtransactionStatus(Raw()) != PQTRANS_IDLE) return;
    std::string Text;
    for (const std::string& Name : FToDeallocate) Text += "DEALLOCATE " + Name + ";";
    const TResultPtr R(PQexec(Raw(), Text.c_str()));
    // One name the server does not know (its preparing failed) stops the
    // batch: the others go one by one then.
    if (!Succeeded(R.get()))
      for (const std::string& Name : FToDeallocate) {
        const TResultPtr One(PQexec(Raw(), ("DEALLOCATE " + Name).c_str()));
        (void)One;  // a statement the server does not have needs no deallocation
      }
    FToDeallocate.clear();
  }

  TConnPtr FConn;
  std::uint64_t FStatements = 0;
  std::vector<std::string> FToDeallocate;
};

void IgnoreNotice(void*, const char*) {}

TPGConnection::TPGConnection(const TOpenParams& Params) {
  const std::string Server = Params.Value("Server").empty() ? "127.0.0.1" : Params.Value("Server");
  const std::string PortText = Params.Value("Port");
  if (!PortText.empty()) {
    unsigned Port = 0;
    const auto [End, Ec] = std::from_chars(PortText.data(), PortText.data() + PortText.size(), Port);
    if (Ec != std::errc() || End != PortText.data() + PortText.size() || Port == 0 || Port > 65535)
      throw EDatabaseError("Bad PostgreSQL port \"" + PortText + "\"");
  }
  const std::string Database = Params.Value("Database");
  const std::string User = Params.Value("User_Name");
  const std::string Password = Params.Value("Password");
  const std::string SSLMode = Params.Value("SSLMode");
  // Session settings the statements rely on (see the top of this file).
  const std::string Options =
      "-c search_path=qxordex,public -c standard_conforming_strings=on -c DateStyle=ISO,YMD "
      "-c bytea_output=hex -c extra_float_digits=1 -c client_min_messages=warning";
  std::vector<const char*> Keys, Values;
  const auto Add = [&](const char* Key, const std::string& Value) {
    if (Value.empty()) return;
    Keys.push_back(Key);
    Values.push_back(Value.c_str());
  };
  const std::string Timeout = "15";
  const std::string Encoding = "UTF8";
  const std::string AppName = "ordex";
  Add("host", Server);
  Add("port", PortText);
  Add("dbname", Database);
  Add("user", User);
  Add("password", Password);
  Add("sslmode", SSLMode);
  Add("connect_timeout", Timeout);
  Add("client_encoding", Encoding);
  Add("application_name", AppName);
  Add("options", Options);
  Keys.push_back(nullptr);
  Values.push_back(nullptr);
  FConn.reset(PQconnectdbParams(Keys.data(), Values.data(), 0));
  if (!FConn) throw EDatabaseError("PostgreSQL client: out of memory");
  if (PQstatus(FConn.get()) != CONNECTION_OK) throw EDatabaseError(TrimMessage(PQerrorMessage(FConn.get())));
  PQsetNoticeProcessor(FConn.get(), IgnoreNotice, nullptr);
}

TPGStatement::TPGStatement(TPGConnection& Conn, const std::string& SQL) : FConn(Conn) {
  FCount = 0;
  FText = TranslateSQL(SQL, FCount);

  // An insert reports the value of its table's identity column.
  std::string Identity;
  if (const std::string Target = InsertTarget(FText); !Target.empty()) {
    if (const Oid Rel = FConn.FindTable(Target); Rel != 0)
      for (const auto& [Num, Col] : FConn.DescribeTable(Rel).Columns)
        if (Col.AutoInc) Identity = Col.Name;
  }
  if (!Identity.empty()) {
    while (!FText.empty() && (FText.back() == ';' || static_cast<unsigned char>(FText.back()) <= 32)) FText.pop_back();
    FText += " RETURNING " + FConn.QuoteIdentifier(Identity);
    FReturnsId = true;
  }
  PrepareHandle();
}

void TPGStatement::PrepareHandle() {
  PGconn* C = FConn.Raw();
  const std::string& Text = FText;
  const int Count = FCount;
  FName = FConn.NextStatementName();
  // A parameter whose type nothing in the statement settles (as in
  // "? IS NULL") is taken as text, as the other engines take it: the
  // server names it in its refusal, and the statement is prepared again.
  std::vector<Oid> Types(static_cast<std::size_t>(Count), 0);
  for (int Attempt = 0;; ++Attempt) {
    int Unsettled = 0;
    try {
      FConn.Guarded([&] {
        const TResultPtr R(PQprepare(C, FName.c_str(), Text.c_str(), Count, Types.empty() ? nullptr : Types.data()));
        if (Succeeded(R.get())) return;
        const std::string Message = ResultMessage(C, R.get());
        if (HasState(R.get(), kIndeterminateType))
          if (const std::size_t At = Message.find('$'); At != std::string::npos)
            Unsettled = std::atoi(Message.c_str() + At + 1);
        throw EDatabaseError(Message);
      });
      break;
    } catch (const EDatabaseError&) {
      if (Unsettled < 1 || Unsettled > Count || Types[static_cast<std::size_t>(Unsettled - 1)] != 0 ||
          Attempt >= Count)
        throw;
      Types[static_cast<std::size_t>(Unsettled - 1)] = kText;
    }
  }
  const TResultPtr D(PQdescribePrepared(C, FName.c_str()));
  if (!Succeeded(D.get())) throw EDatabaseError(ResultMessage(C, D.get()));
  FParamTypes.resize(static_cast<std::size_t>(PQnparams(D.get())));
  FColumns.clear();
  FColumnTypes.clear();
  for (std::size_t I = 0; I < FParamTypes.size(); ++I) FParamTypes[I] = PQparamtype(D.get(), static_cast<int>(I));
  if (FReturnsId) return;  // the caller sees a statement without rows

  std::map<Oid, TPGTable> Tables;
  const int N = PQnfields(D.get());
  FColumns.reserve(static_cast<std::size_t>(N));
  FColumnTypes.reserve(static_cast<std::size_t>(N));
  for (int I = 0; I < N; ++I) {
    TFieldDef& F = FColumns.emplace_back();
    const Oid Type = PQftype(D.get(), I);
    FColumnTypes.push_back(Type);
    F.Name = PQfname(D.get(), I);
    F.Type = MapType(Type);
    F.Size = F.Type == TFieldType::Text ? TextSize(Type, PQfmod(D.get(), I)) : 0;
    const Oid Rel = PQftable(D.get(), I);
    const int Col = PQftablecol(D.get(), I);
    if (Rel == InvalidOid || Col <= 0) continue;
    auto It = Tables.find(Rel);
    if (It == Tables.end()) It = Tables.emplace(Rel, FConn.DescribeTable(Rel)).first;
    const auto ColIt = It->second.Columns.find(Col);
    if (ColIt == It->second.Columns.end()) continue;
    F.OriginTable = It->second.Name;
    F.OriginColumn = ColIt->second.Name;
    F.Nullable = ColIt->second.Nullable;
    F.InKey = ColIt->second.InKey;
    F.AutoInc = ColIt->second.AutoInc;
  }
  MakeFieldNamesUnique(FColumns);
}

TPGStatement::~TPGStatement() { FConn.Forget(FName); }

void TPGStatement::Execute(const std::vector<TValue>& Args) {
  Reset();
  FAffected = 0;
  FInsertId = 0;
  if (Args.size() != FParamTypes.size())
    throw EDatabaseError("The statement has " + std::to_string(FParamTypes.size()) + " parameters, " +
                         std::to_string(Args.size()) + " values were given");
  std::vector<std::string> Texts(Args.size());
  std::vector<const char*> Values(Args.size(), nullptr);
  std::vector<int> Lengths(Args.size(), 0);
  std::vector<int> Formats(Args.size(), 0);
  for (std::size_t I = 0; I < Args.size(); ++I) {
    const TValue& V = Args[I];
    if (V.IsNull()) continue;
    if (FParamTypes[I] == kBytea) {
      // Bytes travel in binary form: no escaping, any byte allowed.
      Texts[I] = V.Type() == TFieldType::Blob || V.Type() == TFieldType::Text ? V.Bytes() : V.AsString();
      Formats[I] = 1;
    } else {
      Texts[I] = ParamText(V, FParamTypes[I]);
      if (Texts[I].find('\0') != std::string::npos)
        throw EDatabaseError("A text value holds a NUL character, which PostgreSQL does not store");
    }
    Values[I] = Texts[I].data();
    Lengths[I] = static_cast<int>(Texts[I].size());
  }
  PGconn* C = FConn.Raw();
  const auto Run = [&] {
    return TResultPtr(PQexecPrepared(C, FName.c_str(), static_cast<int>(Args.size()), Values.data(), Lengths.data(),
                                     Formats.data(), 0));
  };
  TResultPtr R = Run();
  // The statement is kept between runs; when its tables changed meanwhile
  // (also by another connection) the server refuses to run it with another
  // result. Outside a transaction (which the refusal would have aborted) it is
  // prepared anew for the new columns and runs once more.
  if (!Succeeded(R.get()) && HasState(R.get(), kFeatureNotSupported) &&
      PQtransactionStatus(C) == PQTRANS_IDLE) {
    FConn.Forget(FName);
    PrepareHandle();
    R = Run();
  }
  if (!Succeeded(R.get())) throw EDatabaseError(ResultMessage(C, R.get()));
  const char* Tuples = PQcmdTuples(R.get());
  FAffected = Tuples && *Tuples ? std::strtoll(Tuples, nullptr, 10) : 0;
  if (FReturnsId) {
    const int Rows = PQntuples(R.get());
    if (Rows > 0 && !PQgetisnull(R.get(), Rows - 1, 0)) FInsertId = std::strtoll(PQgetvalue(R.get(), Rows - 1, 0), nullptr, 10);
    return;
  }
  if (PQresultStatus(R.get()) == PGRES_TUPLES_OK) FResult = std::move(R);
}

bool TPGStatement::Fetch(std::vector<TValue>& Row) {
  if (!FResult || FRow >= PQntuples(FResult.get())) {
    FResult.reset();
    return false;
  }
  const PGresult* R = FResult.get();
  Row.assign(FColumns.size(), TValue());
  for (std::size_t I = 0; I < FColumns.size(); ++I) {
    const int Col = static_cast<int>(I);
    const TFieldType Type = FColumns[I].Type;
    if (PQgetisnull(R, FRow, Col)) {
      Row[I] = TValue::Null(Type);
      continue;
    }
    const std::string_view Text(PQgetvalue(R, FRow, Col), static_cast<std::size_t>(PQgetlength(R, FRow, Col)));
    try {
      Row[I] = FromText(Type, FColumnTypes[I], Text);
    } catch (const EConvertError& E) {
      throw EDatabaseError("Column '" + FColumns[I].Name + "': " + E.what());
    }
  }
  ++FRow;
  return true;
}

}  // namespace

std::unique_ptr<IConnection> OpenPostgreSQL(const TOpenParams& Params) {
  return std::make_unique<TPGConnection>(Params);
}

}  // namespace ordex::db::detail
