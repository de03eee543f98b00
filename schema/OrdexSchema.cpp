/*
 * Serves the document schema scripts by database kind, splits a script into statements, and
 * installs either the schema or a first administrator on a connection. SplitScript drops comments
 * and copies quoted text whole; it uses StartsTrigger, HasBegin and EndsWithEnd so that a trigger
 * body of several statements stays one statement. InstallDocumentSchema splits the script, checks
 * the connection's dialect, and refuses when a document table already exists. It then runs every
 * statement and adds the version row: on SQLite and PostgreSQL inside one transaction, on MySQL
 * followed by dropping the tables when anything fails. CreateAdministrator checks its input before
 * writing anything, then writes the role and the user in one transaction.
 */
#include "schema/OrdexSchema.h"

#include <cctype>
#include <exception>

#include "OrdexSchemaScripts.h"
#include "common/qxBase.h"
#include "common/qxError.h"
#include "platform/db/DbDriver.h"

namespace ordex::schema {

namespace {

bool IsIdentChar(char C) noexcept {
  // The cast to unsigned char keeps std::isalnum defined for bytes above 127. The characters '_'
  // and '$' also count, so "END$x" is one word and not the keyword END.
  return std::isalnum(static_cast<unsigned char>(C)) != 0 || C == '_' || C == '$';
}

// True when Text, without leading blanks, begins with the words CREATE TRIGGER.
bool StartsTrigger(std::string_view Text) {
  // Comments were already removed by SplitScript, so Text here is the statement as collected so
  // far.
  const std::string Upper = UpperCaseAscii(Trim(Text));
  static constexpr std::string_view Create = "CREATE";
  if (!Upper.starts_with(Create)) return false;
  std::size_t I = Create.size();
  // Rejects a word that merely begins with CREATE, such as "CREATED". Text that is exactly
  // "CREATE" is also rejected, since nothing follows it.
  if (I >= Upper.size() || IsIdentChar(Upper[I])) return false;
  while (I < Upper.size() && static_cast<unsigned char>(Upper[I]) <= 32) ++I;
  const std::string_view Rest = std::string_view(Upper).substr(I);
  return Rest.starts_with("TRIGGER") && (Rest.size() == 7 || !IsIdentChar(Rest[7]));
}

// True when Text holds the word BEGIN (a trigger with a body of several
// statements; a trigger of one statement has none).
bool HasBegin(std::string_view Text) {
  const std::string T = UpperCaseAscii(Text);
  // The search restarts after each hit, so "BEGINS BEGIN" finds its second, whole-word BEGIN at
  // index 7.
  for (std::size_t At = T.find("BEGIN"); At != std::string::npos; At = T.find("BEGIN", At + 5)) {
    const bool Before = At == 0 || !IsIdentChar(T[At - 1]);
    const bool After = At + 5 >= T.size() || !IsIdentChar(T[At + 5]);
    if (Before && After) return true;
  }
  return false;
}

// True when Text ends with the word END (blanks after it ignored).
bool EndsWithEnd(std::string_view Text) {
  const std::string T = UpperCaseAscii(Trim(Text));
  if (!T.ends_with("END")) return false;
  // For "X END", index size-4 is the blank, so the result is true. For "APPEND", index size-4 is
  // 'P', so the result is false.
  return T.size() == 3 || !IsIdentChar(T[T.size() - 4]);
}

void AddStatement(std::vector<std::string>& Out, std::string& Current) {
  std::string S = Trim(Current);
  // A statement that is empty after trimming is skipped, so ";;" or a trailing comment adds
  // nothing to Out.
  if (!S.empty()) Out.push_back(std::move(S));
  Current.clear();
}

db::TParam& AddText(db::TParams& P, const char* Name, std::string Value) {
  db::TParam& Param = P.Add(Name, db::TFieldType::Text);
  Param.SetText(std::move(Value));
  return Param;
}

// Runs Body in a transaction on Conn; rolls back and rethrows on failure.
template <class F>
void InTransaction(db::TConnection& Conn, F&& Body) {
  // Any exception from Body or from Commit reaches the catch, which rolls back and rethrows the
  // same exception.
  Conn.StartTransaction();
  try {
    Body();
    Conn.Commit();
  } catch (...) {
    Conn.Rollback();
    throw;
  }
}

}  // namespace

const std::vector<std::string>& DocumentTables() {
  static const std::vector<std::string> Tables = {
      "oxTree", "oxFiles", "oxHistory", "oxTreeRight", "oxTabuFiles",
      "qxroles", "qxusers", "qxpreview", "qxconst"};
  return Tables;
}

std::string_view SchemaScript(std::string_view Kind) {
  if (Kind == "SQLite") return detail::SQLiteScript;
  if (Kind == "MySQL") return detail::MySQLScript;
  if (Kind == "PG") return detail::PostgreSQLScript;
  throw EArgumentError("No document schema for the database kind \"" + std::string(Kind) +
                       "\"; served kinds are SQLite, MySQL and PG");
}

std::string_view UpgradeScript(std::string_view FileName) {
  // Entries with a null Name are skipped rather than compared.
  for (const detail::TNamedScript& S : detail::UpgradeScripts)
    if (S.Name != nullptr && FileName == S.Name) return S.Text;
  throw EArgumentError("No upgrade script \"" + std::string(FileName) + "\"");
}

std::vector<std::string> SplitScript(std::string_view Script) {
  std::vector<std::string> Out;
  std::string Current;
  const std::size_t N = Script.size();
  std::size_t I = 0;
  while (I < N) {
    const char C = Script[I];
    const char Next = I + 1 < N ? Script[I + 1] : '\0';
    if (C == '-' && Next == '-') {  // line comment: dropped
      while (I < N && Script[I] != '\n') ++I;
      continue;
    }
    if (C == '/' && Next == '*') {  // block comment: dropped, keeps a blank
      const std::size_t End = Script.find("*/", I + 2);
      I = End == std::string_view::npos ? N : End + 2;
      Current += ' ';
      continue;
    }
    if (C == '\'' || C == '"' || C == '`') {  // quoted: copied whole, doubled quotes included
      Current += C;
      ++I;
      while (I < N) {
        Current += Script[I];
        if (Script[I] == C) {
          // A doubled quote such as 'it''s' is copied as both characters, and the scan stays
          // inside the string.
          if (I + 1 < N && Script[I + 1] == C) {
            Current += C;
            I += 2;
            continue;
          }
          ++I;
          break;
        }
        // Only single-quoted text takes a backslash escape: the escaped character is copied
        // without being checked, so 'a\'b' stays one string.
        if (C == '\'' && Script[I] == '\\' && I + 1 < N) Current += Script[++I];
        ++I;
      }
      continue;
    }
    // Inside "CREATE TRIGGER t ... BEGIN UPDATE y SET a=1; END;", the first semicolon is kept
    // because the trigger has BEGIN and does not yet end with END. The second one ends the
    // statement. An ending semicolon is never copied into the statement.
    if (C == ';' && (!StartsTrigger(Current) || !HasBegin(Current) || EndsWithEnd(Current))) {
      AddStatement(Out, Current);
      ++I;
      continue;
    }
    Current += C;
    ++I;
  }
  // Adds the text after the last semicolon, if any.
  AddStatement(Out, Current);
  return Out;
}

std::string FindExistingDocumentTable(db::TConnection& Conn) {
  db::detail::IConnection& Engine = Conn.Engine();
  for (const std::string& Table : DocumentTables())
    if (!Engine.TableColumns(Table).empty()) return Table;
  return {};
}

void InstallDocumentSchema(db::TConnection& Conn, const std::string& Kind,
                           const std::string& ProgramVersion) {
  // SchemaScript throws for an unknown kind before the connection is touched.
  const std::vector<std::string> Statements = SplitScript(SchemaScript(Kind));
  db::detail::IConnection& Engine = Conn.Engine();
  if (Engine.Dialect() != Kind)
    throw EArgumentError("The connection is " + std::string(Engine.Dialect()) +
                         ", not " + Kind + "; the document schema was not installed");
  if (const std::string Existing = FindExistingDocumentTable(Conn); !Existing.empty())
    throw EDatabaseError("The database already holds the document tables (" + Existing +
                         " exists); the schema was not installed");

  // "comment" and "value" go through the engine's identifier quoting, so each dialect gets its own
  // quoting for these two column names.
  const auto Install = [&] {
    for (const std::string& Statement : Statements) Conn.ExecSQL(Statement);
    db::TParams P;
    AddText(P, "constid", VersionRowName);
    AddText(P, "var_name", VersionRowName);
    AddText(P, "value", ProgramVersion);
    Conn.ExecSQL("INSERT INTO qxconst (constid, var_name, username, " +
                     Engine.QuoteIdentifier("comment") + ", " + Engine.QuoteIdentifier("value") +
                     ", pub, del) VALUES (:constid, :var_name, '', '', :value, 0, 0)",
                 &P);
  };

  // Only "MySQL" reaches the code below, because SchemaScript has already rejected every other
  // kind.
  if (Kind == "SQLite" || Kind == "PG") {
    // SQLite and PostgreSQL run DDL inside transactions: a failure leaves the
    // database as it was.
    InTransaction(Conn, Install);
    return;
  }
  // MySQL commits every DDL statement at once; undo by dropping what was made.
  try {
    Install();
  } catch (...) {
    std::vector<std::string> Tables = DocumentTables();
    Tables.emplace_back(FolderFiguresTable);
    Tables.emplace_back("oxFolderFilesSide");
    // Drops the tables in reverse list order, so the two extra tables go first and the rest follow
    // in reverse creation order. IF EXISTS lets the loop pass over tables that were never made.
    for (auto It = Tables.rbegin(); It != Tables.rend(); ++It) {
      try {
        Conn.ExecSQL("DROP TABLE IF EXISTS " + Engine.QuoteIdentifier(*It));
      } catch (const std::exception&) {
        // Deliberately ignored: the original failure is the one to report.
      }
    }
    // Rethrows the install failure, not any failure from the drops.
    throw;
  }
}

void CreateAdministrator(db::TConnection& Conn, const std::string& Login,
                         const std::string& PasswordPlain) {
  const std::string TrimmedLogin = Trim(Login);
  if (TrimmedLogin.empty()) throw EArgumentError("The administrator login is empty");
  // The limit counts bytes of the trimmed login.
  if (TrimmedLogin.size() > 100) throw EArgumentError("The administrator login is longer than 100 characters");
  // Only the emptiness check trims the password. The digest at insert time is taken of
  // PasswordPlain as given.
  if (Trim(PasswordPlain).empty()) throw EArgumentError("The administrator password is empty");

  db::detail::IConnection& Engine = Conn.Engine();
  InTransaction(Conn, [&] {
    db::TQuery Role(Conn, "iqAdminRole");
    Role.SetSQL("SELECT roleid FROM qxroles WHERE roleid=:roleid");
    Role.ParamByName("roleid").SetText(AdminRoleID);
    Role.Open();
    // When the role is missing it is inserted in the same transaction, so a later refusal of the
    // login also rolls this insert back.
    if (Role.IsEmpty()) {
      db::TParams P;
      AddText(P, "roleid", AdminRoleID);
      AddText(P, "rolename", "Администраторы");
      Conn.ExecSQL("INSERT INTO qxroles (roleid, rolename, commentrole, active, pubrole, order_roles) "
                   "VALUES (:roleid, :rolename, '', 1, 0, 1)",
                   &P);
    }

    db::TQuery User(Conn, "iqAdminUser");
    User.SetSQL("SELECT user_id FROM qxusers WHERE login=:login");
    User.ParamByName("login").SetText(TrimmedLogin);
    User.Open();
    // Throwing here unwinds through InTransaction, which rolls back and leaves the database
    // unchanged.
    if (!User.IsEmpty()) throw EArgumentError("The user \"" + TrimmedLogin + "\" already exists");

    db::TParams P;
    AddText(P, "user_id", NewID());
    AddText(P, "login", TrimmedLogin);
    AddText(P, "passwd", MD5Hex(PasswordPlain));
    AddText(P, "roleid", AdminRoleID);
    Conn.ExecSQL("INSERT INTO qxusers (user_id, login, " + Engine.QuoteIdentifier("password") +
                     ", roleid, active) VALUES (:user_id, :login, :passwd, :roleid, 1)",
                 &P);
  });
}

}  // namespace ordex::schema
