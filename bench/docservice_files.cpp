// File-list cost on a large folder: a generated store with 100,000 files (one in
// fifty marked deleted) in the bottom folder of a 10-level chain whose only
// rights row is at the top (a non-administrator user). For each page (the
// first, the middle and the last of 50 rows sorted by file name) it prints the
// time of GetFiles next to the same composed statement run directly on the same
// connection and their ratio; then the time of GetKolRows, of GetTreeRights at
// the bottom, and the database's plan of the counting and the last-page
// statements. GetFiles and GetKolRows also show this thread's CPU time: for the
// in-process SQLite engine that is the cost of the call whatever else the
// machine runs meanwhile. Runs on SQLite, and also on MySQL/MariaDB when
// ORDEX_TEST_MYSQL and on PostgreSQL when ORDEX_TEST_PGSQL names a server as
// "host:port:user:password" (a database of its own is made and dropped).
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "common/qxversion.h"
#include "docservice/dmOrdexServerClass.h"
#include "docservice/uOrdexInfo.h"
#include "platform/db/Db.h"

namespace fs = std::filesystem;
using namespace ordex;

namespace {

constexpr int FileCount = 100000;
constexpr int ChainDepth = 10;
constexpr int PageRows = 50;

// This thread's CPU time in microseconds.
double ThreadCpuMicros() {
  timespec T{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) * 1e6 + static_cast<double>(T.tv_nsec) / 1e3;
}

// Medians of Runs timings of Body, in microseconds: elapsed time and this
// thread's CPU time (the latter is what an in-process engine costs, whatever
// else the machine runs meanwhile).
struct TTiming {
  double Wall = 0, Cpu = 0;
};
TTiming Median(int Runs, const std::function<void(int)>& Body) {
  std::vector<double> Wall, Cpu;
  for (int I = 0; I < Runs; ++I) {
    const auto Start = std::chrono::steady_clock::now();
    const double CpuStart = ThreadCpuMicros();
    Body(I);
    Cpu.push_back(ThreadCpuMicros() - CpuStart);
    Wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - Start).count());
  }
  std::sort(Wall.begin(), Wall.end());
  std::sort(Cpu.begin(), Cpu.end());
  return {Wall[Wall.size() / 2], Cpu[Cpu.size() / 2]};
}

double MedianMicros(int Runs, const std::function<void(int)>& Body) { return Median(Runs, Body).Wall; }

std::string FolderID(int Level) { return "L" + std::to_string(Level); }

void SetParams(db::TConnection& Conn, const TConnInfo& Info, bool WithDatabase) {
  Conn.Close();
  Conn.SetDriverName(Info.TypeDB);
  Conn.Params() = {"CharacterSet=utf8mb4", "DriverID=" + Info.TypeDB};
  const auto Add = [&Conn](const char* Name, const std::string& Value) {
    if (!Value.empty()) Conn.Params().push_back(std::string(Name) + "=" + Value);
  };
  Add("Server", Info.Server);
  Add("Port", Info.Port);
  if (WithDatabase) Add("Database", Info.Dbname);
  Add("User_Name", Info.Username);
  Add("Password", Info.Password);
}

// A database of its own on the server the variable Var names (MySQL/MariaDB
// from ORDEX_TEST_MYSQL, PostgreSQL from ORDEX_TEST_PGSQL), dropped at the
// end; absent when the variable is not set.
class TServerStore {
 public:
  static std::optional<TConnInfo> FromEnv(const char* Var, const char* Kind) {
    const char* Env = std::getenv(Var);
    if (Env == nullptr || *Env == '\0') return std::nullopt;
    std::string Rest(Env);
    TConnInfo Info;
    for (std::string* Part : {&Info.Server, &Info.Port, &Info.Username}) {
      const std::size_t Colon = Rest.find(':');
      if (Colon == std::string::npos) throw EArgumentError(std::string(Var) + " must be host:port:user:password");
      *Part = Rest.substr(0, Colon);
      Rest.erase(0, Colon + 1);
    }
    Info.Password = Rest;
    Info.TypeDB = Kind;
    Info.Dbname = "ordex_bench_files_" + std::to_string(::getpid());
    return Info;
  }
  explicit TServerStore(TConnInfo Info) : FInfo(std::move(Info)) { OnServer("CREATE DATABASE " + Quoted()); }
  ~TServerStore() {
    try {
      OnServer("DROP DATABASE IF EXISTS " + Quoted());
    } catch (const std::exception& E) {
      std::fprintf(stderr, "could not drop %s: %s\n", FInfo.Dbname.c_str(), E.what());
    }
  }
  TServerStore(const TServerStore&) = delete;
  TServerStore& operator=(const TServerStore&) = delete;

 private:
  bool IsPG() const { return FInfo.TypeDB == "PG"; }
  std::string Quoted() const { return IsPG() ? "\"" + FInfo.Dbname + "\"" : "`" + FInfo.Dbname + "`"; }
  // Runs SQL outside the database (on PostgreSQL in its maintenance database).
  void OnServer(const std::string& SQL) {
    db::TConnection Conn;
    SetParams(Conn, FInfo, false);
    if (IsPG()) Conn.Params().push_back("Database=postgres");
    Conn.ExecSQL(SQL);
  }
  TConnInfo FInfo;
};

// The folder chain, its one rights row and the files, in one transaction.
void Generate(db::TConnection& Conn) {
  const bool MySQL = Conn.Dialect() == "MySQL";
  const bool PG = Conn.Dialect() == "PG";
  Conn.StartTransaction();
  for (int Level = 0; Level <= ChainDepth; ++Level) {
    db::TParams P;
    P.Add("treeid", db::TFieldType::Text).SetText(FolderID(Level));
    P.Add("parent", db::TFieldType::Text).SetText(Level == 0 ? std::string() : FolderID(Level - 1));
    P.Add("name", db::TFieldType::Text).SetText("Folder " + std::to_string(Level));
    Conn.ExecSQL("INSERT INTO oxTree (treeid, treename, parent_treeid, ccount, kolrights, del) "
                 "VALUES (:treeid, :name, :parent, 1, 0, 0)",
                 &P);
  }
  Conn.ExecSQL("INSERT INTO oxTreeRight (treeid, username, roleid, rtree, wtree, admtree, rfile, wfile, rmyfile) "
               "VALUES ('L0', NULL, 'readers', 1, 0, 0, 1, 0, 0)");
  Conn.ExecSQL("UPDATE oxTree SET kolrights=1 WHERE treeid='L0'");
  const std::string N = std::to_string(FileCount);
  const std::string Id = MySQL ? "LPAD(HEX(i), 32, '0')" : PG ? "lpad(upper(to_hex(i)), 32, '0')" : "printf('%032x', i)";
  const std::string Md5 =
      MySQL ? "LPAD(HEX(i*31), 32, '0')" : PG ? "lpad(upper(to_hex(i*31)), 32, '0')" : "printf('%032x', i*31)";
  const std::string Name = MySQL ? "CONCAT('doc_', LPAD((i*7919) % " + N + ", 6, '0'))"
                           : PG  ? "'doc_' || lpad(((i*7919) % " + N + ")::text, 6, '0')"
                                 : "printf('doc_%06d', (i*7919) % " + N + ")";
  if (MySQL) Conn.ExecSQL("SET SESSION max_recursive_iterations = " + std::to_string(FileCount + 1));
  Conn.ExecSQL("INSERT INTO oxFiles (fileid, treeid, filename, fileext, size_file, md5_file, count_history, del, "
               "usercreate, datecreate) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
               N + ") SELECT " + Id + ", '" + FolderID(ChainDepth) + "', " + Name + ", 'pdf', (i % 977) + 0.5, " +
               Md5 + ", 1, CASE WHEN i % 50 = 0 THEN 1 ELSE 0 END, 'author', '2024-01-01 10:00:00.000' FROM n");
  // A PostgreSQL server may run with synchronous_commit off (the test server
  // does); VACUUM marks a page all-visible only once the commit that wrote its
  // rows is flushed, so this commit waits for its flush as it does by default.
  if (PG) Conn.ExecSQL("SET synchronous_commit = on");
  Conn.Commit();
  // InnoDB gathers its statistics in the background after a bulk load; settle
  // them now so that every run sees the plan a settled store gets.
  if (MySQL) Conn.ExecSQL("ANALYZE TABLE oxFiles");
  if (PG) Conn.ExecSQL("VACUUM ANALYZE oxFiles");  // as autovacuum leaves a settled table
}

// The database's plan of SQL (with the folder bound), one line per row.
void PrintPlan(db::TConnection& Conn, const char* What, const std::string& SQL, const std::string& Folder) {
  db::TQuery Plan(Conn, "iqPlan");
  Plan.SetSQL((Conn.Dialect() == "SQLite" ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + SQL);
  if (db::TParam* P = Plan.Params().FindParam("treeid")) {
    P->DataType = db::TFieldType::Text;
    P->SetText(Folder);
  }
  Plan.Open();
  std::printf("  plan of %s:\n", What);
  for (Plan.First(); !Plan.Eof(); Plan.Next()) {
    std::string Line;
    for (std::size_t I = 0; I < Plan.FieldCount(); ++I) {
      const db::TField F = Plan.Fields(I);
      if (F.IsNull()) continue;
      Line += (Line.empty() ? "" : " | ") + F.FieldName() + "=" + F.AsString();
    }
    std::printf("    %s\n", Line.c_str());
  }
}

// Every figure for one store; false when a check fails.
bool Measure(const TConnInfo& Info, double GenSeconds) {
  const bench::TServiceRoot Root(Info);
  TOrdexServerClass Srv;
  Srv.Sess.Login = "reader";
  Srv.Sess.RoleID = "readers";
  const std::string Bottom = FolderID(ChainDepth);
  const auto FilterJson = [&](std::int64_t Page) {
    return R"({"TreeID": ")" + Bottom + R"(", "CurrentPage": )" + std::to_string(Page) + R"(, "KolRows": )" +
           std::to_string(PageRows) + R"(, "order": "filename"})";
  };

  std::printf("%s: generated %d files under a %d-level chain in %.2f s\n", Info.TypeDB.c_str(), FileCount,
              ChainDepth, GenSeconds);
  std::string TotalSize;
  std::string Count = Srv.GetKolRows(FilterJson(0), TotalSize);
  const TTiming KolRows = Median(21, [&](int) { Count = Srv.GetKolRows(FilterJson(0), TotalSize); });
  const std::int64_t Live = std::stoll(Count);
  const std::int64_t LastPage = (Live - 1) / PageRows;

  bool Ok = Live == FileCount - FileCount / 50;
  std::string LastPageSQL;
  for (const std::int64_t Page : {std::int64_t{0}, LastPage / 2, LastPage}) {
    const std::string Json = FilterJson(Page);
    const TOrdexFilter Filter = DecodeOrdexFilterJson(Json);
    db::TQuery Direct(Srv.dmQxSrvConnects->cnQxConn, "iqDirect");
    Direct.SetSQL(Srv.GetSQLFiles("f.*", Filter, true, true));
    Direct.Params().Clear();
    Direct.Params().Add("TREEID", db::TFieldType::Text, 75).SetText(Bottom);
    if (Page == LastPage) LastPageSQL = Direct.SQL();

    // Warm both paths once so the caches are the same for both.
    std::size_t Bytes = Srv.GetFiles(Json).size();
    Direct.Close();
    Direct.Open();
    const std::int64_t Rows = Direct.RecordCount();
    if (Page == LastPage) Ok = Ok && Rows == Live - LastPage * PageRows;

    const int Runs = Page == 0 ? 41 : 21;
    const TTiming ViaService = Median(Runs, [&](int) { Bytes = Srv.GetFiles(Json).size(); });
    const double DirectRun = MedianMicros(Runs, [&](int) {
      Direct.Close();
      Direct.Open();
    });
    std::printf("  page %lld (%lld rows, %zu stream bytes): GetFiles %.1f us (cpu %.1f), direct query %.1f us, "
                "ratio %.2f\n",
                static_cast<long long>(Page), static_cast<long long>(Rows), Bytes, ViaService.Wall, ViaService.Cpu,
                DirectRun, ViaService.Wall / DirectRun);
  }
  std::printf("  GetKolRows: %s files, %s KiB: %.1f us (cpu %.1f)\n", Count.c_str(), TotalSize.c_str(), KolRows.Wall,
              KolRows.Cpu);
  // The same count composed over oxFiles (a client condition keeps it from
  // the folder figures that MySQL and PostgreSQL keep): same answer.
  const std::string Composed = FilterJson(0).substr(0, FilterJson(0).size() - 1) + R"j(, "filter": "(1=1)"})j";
  std::string ComposedTotal;
  std::string ComposedCount = Srv.GetKolRows(Composed, ComposedTotal);
  const TTiming KolComposed = Median(11, [&](int) { ComposedCount = Srv.GetKolRows(Composed, ComposedTotal); });
  std::printf("  GetKolRows composed over oxFiles: %s files, %s KiB: %.1f us (cpu %.1f)\n", ComposedCount.c_str(),
              ComposedTotal.c_str(), KolComposed.Wall, KolComposed.Cpu);
  Ok = Ok && ComposedCount == Count && ComposedTotal == TotalSize;
  // The last page read through the service equals the same page composed forwards.
  const auto PageIds = [&](const std::string& Json) {
    Srv.GetFiles(Json);
    std::vector<std::string> Ids;
    for (Srv.iqFiles.First(); !Srv.iqFiles.Eof(); Srv.iqFiles.Next())
      Ids.push_back(Srv.iqFiles.FieldByName("fileid").AsString());
    return Ids;
  };
  const std::string LastJson = FilterJson(LastPage);
  Ok = Ok && PageIds(LastJson) == PageIds(LastJson.substr(0, LastJson.size() - 1) + R"j(, "filter": "(1=1)"})j");

  bool RFile = false;
  const double Rights = MedianMicros(201, [&](int) { RFile = Srv.GetTreeRights(Bottom).RFile; });
  std::printf("  GetTreeRights at depth %d: %.1f us (RFile %s)\n", ChainDepth, Rights, RFile ? "true" : "false");

  PrintPlan(Srv.dmQxSrvConnects->cnQxConn, "the composed count", Srv.iqKolFiles.SQL(), Bottom);
  PrintPlan(Srv.dmQxSrvConnects->cnQxConn, "the last page", LastPageSQL, Bottom);
  if (!Ok) std::printf("  CHECK FAILED: counts or pages differ from the composed ones\n");
  return Ok && RFile;
}

// Makes the schema and the rows on the store Info names; returns the seconds taken.
double Prepare(const TConnInfo& Info, bool CreateFile) {
  const auto Start = std::chrono::steady_clock::now();
  db::TConnection Conn;
  SetParams(Conn, Info, true);
  if (CreateFile) Conn.Params().push_back("OpenMode=CreateUTF16");
  Conn.Open();
  schema::InstallDocumentSchema(Conn, Info.TypeDB, "bench");
  Generate(Conn);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

int main() {
  return bench::BenchMain("bench_docservice_files", "usage: bench_docservice_files\n", [] {
    bool Ok = true;
    {
      const bench::TTempDir Dir("ordex-bench-files");
      TConnInfo Info;
      Info.TypeDB = "SQLite";
      Info.Dbname = (Dir.Path() / "ordex.db").string();
      Info.DirFiles = (Dir.Path() / "files").string();
      const double Gen = Prepare(Info, true);
      Ok = Measure(Info, Gen) && Ok;
    }
    for (const auto& [Var, Kind] : {std::pair{"ORDEX_TEST_MYSQL", "MySQL"}, std::pair{"ORDEX_TEST_PGSQL", "PG"}}) {
      std::optional<TConnInfo> Info = TServerStore::FromEnv(Var, Kind);
      if (!Info) continue;
      const bench::TTempDir Dir("ordex-bench-files");
      Info->DirFiles = (Dir.Path() / "files").string();
      const TServerStore Store(*Info);
      const double Gen = Prepare(*Info, false);
      Ok = Measure(*Info, Gen) && Ok;
    }
    if (!Ok) std::printf("a check failed (row counts or rights)\n");
    return Ok ? 0 : 1;
  });
}
