// Small helpers shared by the document service's own .cpp files (not part of
// the service's interface): opening a statement with one text parameter, the
// top-of-tree test, SQL text literals, the scope of a row edit, the scope of a
// write transaction, and the guard of upward folder walks.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/qxError.h"
#include "platform/db/Db.h"

namespace ordex::detail {

// True for the parent ids that mean "top of the tree": empty or "0" (exact).
inline bool IsTopParent(std::string_view ParentID) noexcept { return ParentID.empty() || ParentID == "0"; }

// Closes Q, binds Value as a text to its parameter Param and runs it.
inline void OpenWith(db::TQuery& Q, std::string_view Param, std::string Value) {
  Q.Close();
  auto& P = Q.ParamByName(Param);
  P.DataType = db::TFieldType::Text;
  P.SetText(std::move(Value));
  Q.Open();
}

// The kind whose SQL the connection reads: its engine's once open, else the
// kind it will open ("SQLite", "MySQL", "PG", ...).
inline std::string SqlKind(const db::TConnection& Conn) {
  return Conn.Connected() ? Conn.Dialect() : Conn.DriverName();
}

// The inside of a single-quoted SQL text literal for the connection's dialect:
// quotes doubled, and on MySQL (where a backslash escapes inside literals)
// backslashes doubled too, so the value can never end the literal early.
// SQLite and PostgreSQL (whose connections keep standard_conforming_strings
// on) read a backslash as itself: doubling it there would change the value.
inline std::string EscapeSqlText(const db::TConnection& Conn, std::string_view Text) {
  // Anything not known to be SQLite or PostgreSQL gets the stricter MySQL escaping.
  const std::string Kind = SqlKind(Conn);
  const bool MySql = !db::SameName(Kind, "SQLite") && !db::SameName(Kind, "PG");
  std::string Out;
  Out.reserve(Text.size() + 2);
  for (const char C : Text) {
    if (C == '\'') Out += '\'';
    else if (C == '\\' && MySql) Out += '\\';
    Out += C;
  }
  return Out;
}

// Gives up the row a statement is editing when the scope is left without a
// successful Post (a refused write, a failed hook, a missing column): the
// statement is back in browse state with its rows as read, so the next call
// never finds a half-written row in it.
class TEditScope {
 public:
  explicit TEditScope(db::TQuery& Query) noexcept : FQuery(Query) {}
  ~TEditScope() {
    const db::TDataSetState State = FQuery.State();
    if (State != db::TDataSetState::Edit && State != db::TDataSetState::Insert) return;
    try {
      FQuery.Cancel();
    } catch (...) {
      FQuery.Close();  // the rows could not be restored: forget them instead
    }
  }
  TEditScope(const TEditScope&) = delete;
  TEditScope& operator=(const TEditScope&) = delete;

 private:
  db::TQuery& FQuery;
};

// " FOR UPDATE" where the engine locks single rows for a transaction (MySQL,
// PostgreSQL): a row read with it stays as read until the transaction ends,
// and the read sees its newest committed values, not an older snapshot.
// Empty on SQLite, where a transaction that writes holds the whole database.
inline std::string ForUpdate(const db::TConnection& Conn) {
  return db::SameName(SqlKind(Conn), "SQLite") ? std::string() : std::string(" FOR UPDATE");
}

// How a write transaction begins: plainly, or with its reads holding what
// they read until it ends (see TWriteScope).
enum class TReads { Plain, Held };

// A write transaction for a scope: Commit ends it; a scope left without a
// successful Commit (an exception) rolls it back. With TReads::Held what the
// transaction reads cannot change under it before it commits: SQLite takes
// the database's write lock at the start (BEGIN IMMEDIATE); MySQL runs it
// SERIALIZABLE, so that its plain reads lock the rows they read; PostgreSQL
// rows that must hold are read with ForUpdate.
class TWriteScope {
 public:
  explicit TWriteScope(db::TConnection& Connection, TReads Reads = TReads::Plain) : FConnection(Connection) {
    if (Reads == TReads::Held) {
      FConnection.Engine();  // the kind is the engine's once it is open
      const std::string Kind = SqlKind(FConnection);
      if (db::SameName(Kind, "SQLite")) {
        FConnection.ExecSQL("BEGIN IMMEDIATE");
        return;
      }
      if (db::SameName(Kind, "MySQL")) FConnection.ExecSQL("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
    }
    FConnection.StartTransaction();
  }
  ~TWriteScope() {
    if (FDone) return;
    try {
      FConnection.Rollback();
    } catch (...) {
      // The error that left the scope is the one the caller needs.
    }
  }
  TWriteScope(const TWriteScope&) = delete;
  TWriteScope& operator=(const TWriteScope&) = delete;
  void Commit() {
    FConnection.Commit();
    FDone = true;
  }

 private:
  db::TConnection& FConnection;
  bool FDone = false;
};

// Remembers the folders an upward walk has visited; a folder met twice means
// the parent links form a cycle, which ends the walk with an error instead of
// looping for ever.
class TFolderWalk {
 public:
  void Visit(const std::string& TreeID) {
    if (!FSeen.insert(TreeID).second)
      throw EDatabaseError("Ошибка в дереве папок: папка '" + TreeID +
                           "' является собственным предком (цикл в parent_treeid)");
  }

 private:
  std::set<std::string> FSeen;
};

}  // namespace ordex::detail
