// The process-wide root object.
#include "config/qxroot.h"

#include <atomic>
#include <filesystem>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "config/dmMHConn.h"

namespace ordex {

namespace {

// A function-local static is created on first use, so the pointer is ready even when a global's
// constructor calls qxroot. It holds whatever SetQxroot stored; nothing here owns or frees the
// object.
std::atomic<Tqxroot*>& RootPointer() noexcept {
  static std::atomic<Tqxroot*> Root{nullptr};
  return Root;
}

// The error_code overload turns a missing path or an unreadable folder into false instead of an
// exception, so FindSQLiteDB just moves on to the next place.
bool IsFile(const std::string& Path) {
  std::error_code Ec;
  return std::filesystem::is_regular_file(Path, Ec);
}

}  // namespace

Tqxroot::Tqxroot() = default;

// The local connection module is complete here, so its unique_ptr can free it.
Tqxroot::~Tqxroot() = default;

// ---------------------------------------------------------------------------
// Settings. The root object keeps its entry in the one settings file of the
// program (IniFileName, ".ini"), the same file the connection and window
// settings use.

void Tqxroot::Init() {
  // These defaults are set before LoadSettings because ReadBoundsSettings only overwrites keys the
  // file holds; a missing or partial entry keeps them.
  FCurrentLang = "Ru";
  FCurrentDesign = "Amakrits";
  LoadSettings();
}

void Tqxroot::LoadSettings() {
  // The entry lives in section "App" under GetSeettingID. Its JSON text holds an "App" sub-tree,
  // the same shape WriteSettings produces, so a save followed by a load round-trips.
  const std::string Text = ProgramSettingsFile().Read("App", GetSeettingID());
  ReadSettings(TSettingsTree::FromJSON(Text));
}

void Tqxroot::SaveSettings() {
  TSettingsTree Keeper;
  WriteSettings(Keeper);
  // The whole entry is replaced, so only CurrentLang and CurrentDesign survive a save.
  ProgramSettingsFile().Write("App", GetSeettingID(), Keeper.ToJSON());
}

void Tqxroot::ReadSettings(const TSettingsTree& Keeper) {
  // Without an "App" sub-tree, for example when the text is empty or not JSON, nothing changes.
  if (const TSettingsTree* App = Keeper.Tree("App")) ReadBoundsSettings(*App);
}

void Tqxroot::WriteSettings(TSettingsTree& Keeper) const {
  TSettingsTree App;
  App.SetValue("CurrentLang", FCurrentLang);
  App.SetValue("CurrentDesign", FCurrentDesign);
  Keeper.SetTree("App", std::move(App));
}

void Tqxroot::ReadBoundsSettings(const TSettingsTree& BoundsSets) {
  if (BoundsSets.HasValue("CurrentLang")) FCurrentLang = BoundsSets.Value("CurrentLang");
  if (BoundsSets.HasValue("CurrentDesign")) FCurrentDesign = BoundsSets.Value("CurrentDesign");
}

void Tqxroot::InitStyle(const std::string& ActiveStyle) {
  const std::string Wanted = Trim(FCurrentDesign);
  // Both names are compared trimmed, so " Amakrits" against "Amakrits" applies nothing. The
  // callback runs only when it is set.
  if (Trim(ActiveStyle) != Wanted && OnApplyStyle) OnApplyStyle(Wanted);
}

// ---------------------------------------------------------------------------
// Connection list

namespace {

// Index of the last entry whose member, trimmed, equals Name trimmed; -1 when none.
std::int32_t FindLast(const std::vector<TConnInfo>& List, std::string TConnInfo::*Member, const std::string& Name) {
  // The loop walks backwards with I-- > 0: for a size of 3 it visits 2, 1 and 0, and for an empty
  // list not at all. A later duplicate therefore wins over an earlier one.
  const std::string Wanted = Trim(Name);
  for (std::size_t I = List.size(); I-- > 0;)
    if (Trim(List[I].*Member) == Wanted) return static_cast<std::int32_t>(I);
  return -1;
}

[[noreturn]] void BadIndex(std::int32_t Index, std::size_t Count) {
  // Count is made signed before subtracting, so an empty list reports "0..-1" instead of a wrapped
  // huge number.
  throw EArgumentError("Connection index " + std::to_string(Index) + " is out of range (0.." +
                       std::to_string(static_cast<std::int64_t>(Count) - 1) + ")");
}

}  // namespace

void Tqxroot::ClearConnections() {
  // Every access to the list holds FConnectionsLock, and the getters return copies taken under it.
  std::lock_guard Guard(FConnectionsLock);
  FConnections.clear();
}

void Tqxroot::AddConnections(const TConnInfo& ConnInfo) {
  std::lock_guard Guard(FConnectionsLock);
  FConnections.push_back(ConnInfo);
}

void Tqxroot::SetConnection(std::int32_t ConNum, const TConnInfo& ConnInfo) {
  std::lock_guard Guard(FConnectionsLock);
  if (ConNum < 0 || static_cast<std::size_t>(ConNum) >= FConnections.size()) BadIndex(ConNum, FConnections.size());
  FConnections[static_cast<std::size_t>(ConNum)] = ConnInfo;
}

std::int32_t Tqxroot::FindConnection(const std::string& ConnName) const {
  std::lock_guard Guard(FConnectionsLock);
  return FindLast(FConnections, &TConnInfo::IdentConnection, ConnName);
}

void Tqxroot::ReplConnections(const TConnInfo& ConnInfo) {
  std::lock_guard Guard(FConnectionsLock);
  // The search compares each entry's IdentConnection with the new entry's NameConnection. A hit
  // replaces the last match in place; otherwise the entry is appended.
  const std::int32_t I = FindLast(FConnections, &TConnInfo::IdentConnection, ConnInfo.NameConnection);
  if (I < 0)
    FConnections.push_back(ConnInfo);
  else
    FConnections[static_cast<std::size_t>(I)] = ConnInfo;
}

TConnInfo Tqxroot::GetConnectionByName(const std::string& ConnName) const {
  std::lock_guard Guard(FConnectionsLock);
  const std::int32_t I = FindLast(FConnections, &TConnInfo::IdentConnection, ConnName);
  // An unknown name gives a default TConnInfo rather than an error, so callers see empty fields.
  return I < 0 ? TConnInfo{} : FConnections[static_cast<std::size_t>(I)];
}

TConnInfo Tqxroot::GetConnectionInfo(const std::string& ConnectName) const {
  std::lock_guard Guard(FConnectionsLock);
  // This overload matches NameConnection, while GetConnectionByName matches IdentConnection.
  const std::int32_t I = FindLast(FConnections, &TConnInfo::NameConnection, ConnectName);
  return I < 0 ? TConnInfo{} : FConnections[static_cast<std::size_t>(I)];
}

TConnInfo Tqxroot::GetConnectionInfo(std::int32_t ID) const {
  std::lock_guard Guard(FConnectionsLock);
  if (ID < 0 || static_cast<std::size_t>(ID) >= FConnections.size()) BadIndex(ID, FConnections.size());
  return FConnections[static_cast<std::size_t>(ID)];
}

std::int32_t Tqxroot::ConnectionCount() const {
  std::lock_guard Guard(FConnectionsLock);
  return static_cast<std::int32_t>(FConnections.size());
}

void Tqxroot::IniConnections(const TConnInfo& ConnInfo) {
  // The copy is renamed before the lock is taken. The list then becomes exactly this one entry,
  // named "Main".
  TConnInfo Main = ConnInfo;
  Main.NameConnection = "Main";
  std::lock_guard Guard(FConnectionsLock);
  FConnections.clear();
  FConnections.push_back(std::move(Main));
}

void TOpenChanges::Open(const std::string& HistID, const std::string& Login) {
  std::lock_guard Guard(FLock);
  // Reopening a HistID first drops its old entry, so it gets a fresh sequence number and counts as
  // the newest.
  if (const auto It = FByHist.find(HistID); It != FByHist.end()) {
    FBySeq.erase(It->second.Seq);
    FByHist.erase(It);
  }
  // FBySeq is ordered by sequence, so begin() is the oldest opening. With Capacity 2 after opening
  // A (0) and B (1), opening C evicts A. The empty check ends the loop if Capacity is 0.
  while (FByHist.size() >= Capacity && !FBySeq.empty()) {
    FByHist.erase(FBySeq.begin()->second);
    FBySeq.erase(FBySeq.begin());
  }
  const std::uint64_t Seq = FNextSeq++;
  FByHist.emplace(HistID, TEntry{Login, Seq});
  FBySeq.emplace(Seq, HistID);
}

void TOpenChanges::Close(const std::string& HistID) {
  std::lock_guard Guard(FLock);
  if (const auto It = FByHist.find(HistID); It != FByHist.end()) {
    FBySeq.erase(It->second.Seq);
    FByHist.erase(It);
  }
}

bool TOpenChanges::IsOpenedBy(const std::string& HistID, const std::string& Login) const {
  std::lock_guard Guard(FLock);
  const auto It = FByHist.find(HistID);
  // This is true only for the login that opened it. A closed or evicted HistID gives false.
  return It != FByHist.end() && It->second.Login == Login;
}

bool TSyncedFolders::Contains(const std::string& Folder, std::uint64_t Device, std::uint64_t Inode) const {
  std::lock_guard Guard(FLock);
  const auto It = FFolders.find(Folder);
  // Both the path and the device/inode pair must match, so a different directory now at the same
  // path is not counted as synced.
  return It != FFolders.end() && It->second == std::make_pair(Device, Inode);
}

void TSyncedFolders::Add(const std::string& Folder, std::uint64_t Device, std::uint64_t Inode) {
  std::lock_guard Guard(FLock);
  // At capacity a new folder clears the whole set rather than evicting one. Updating a folder
  // already present never clears.
  if (FFolders.size() >= Capacity && !FFolders.contains(Folder)) FFolders.clear();
  FFolders.insert_or_assign(Folder, std::make_pair(Device, Inode));
}

// The explicit std::string selects the name overload, not the index overload, and so looks up
// NameConnection MainDBSrv.
std::string Tqxroot::GetDirFiles() const { return GetConnectionInfo(std::string(MainDBSrv)).DirFiles; }

TConnInfo Tqxroot::StrToConnectInfo(const std::string& StrInp) const {
  TConnInfo Info;
  // Each non-blank line must split into exactly two parts around "=". Other lines and unknown
  // names are reported and skipped. Only Dbname, Server, Username and Password are filled; the
  // rest stay default.
  for (const std::string& Line : SplitText(Trim(StrInp), "\r\n")) {
    const std::string Trimmed = Trim(Line);
    if (Trimmed.empty()) continue;
    const std::vector<std::string> Pair = SplitText(Trimmed, "=");
    if (Pair.size() != 2) {
      ShowErrorMsg("Error Setting String: " + Line);
      continue;
    }
    const std::string Name = Trim(Pair[0]);
    const std::string Value = Trim(Pair[1]);
    if (Name == "Database")
      Info.Dbname = Value;
    else if (Name == "Server")
      Info.Server = Value;
    else if (Name == "Username")
      Info.Username = Value;
    else if (Name == "Password")
      Info.Password = Value;
    else
      ShowErrorMsg("Error Name Param: " + Line);
  }
  return Info;
}

std::string Tqxroot::NameTypeDBToZeosType(const std::string& NameTypeDB) {
  static constexpr std::pair<const char*, const char*> Map[] = {
      {"SQLite", "sqlite-3"},    {"MySQL", "mysql"},   {"PostgreSQL", "postgresql"},  {"Firebird", "firebird"},
      {"Interbase", "interbase"}, {"InterbaseLite", "interbase"}, {"Mongo", "mysql"}, {"MsSQL", "mysql"},
      {"MsAccess", "ado"},       {"DB2", "ado"},       {"Informix", "ado"},           {"Oracle", "oracle"},
  };
  // The match is exact and case-sensitive; an unlisted name gives an empty string.
  for (const auto& [Name, Protocol] : Map)
    if (NameTypeDB == Name) return Protocol;
  return {};
}

// ---------------------------------------------------------------------------
// Local SQLite database

std::string Tqxroot::FindSQLiteDB(const std::string& dbname) const {
  // The program's own folder is tried first, then "Data" under RootDir. An empty result means
  // neither holds the file.
  const std::string NextToProgram = AppDir() + PathSep() + dbname;
  if (IsFile(NextToProgram)) return NextToProgram;
  const std::string InData = RootDir() + PathSep() + "Data" + PathSep() + dbname;
  if (IsFile(InData)) return InData;
  return {};
}

TdmMHConns& Tqxroot::EnsureMHConns() {
  // The module is created lazily and kept until the root object is destroyed.
  if (!FMHConns) FMHConns = std::make_unique<TdmMHConns>();
  return *FMHConns;
}

void Tqxroot::IniMainDB(const std::string& dbname) {
  TdmMHConns& Module = EnsureMHConns();
  const std::string Path = FindSQLiteDB(dbname);
  // When no file is found, the module exists but its connection is left as it was, neither closed
  // nor reopened.
  if (Path.empty()) return;
  db::TConnection& Conn = Module.cnMyHost;
  Conn.Close();
  Conn.SetDriverName("SQLite");
  // The parameter list is replaced as a whole, so nothing from an earlier connection carries over.
  Conn.Params() = {"Database=" + Path, "DriverID=SQLite", "LockingMode=Normal", "OpenMode=CreateUTF16",
                   "StringFormat=Unicode"};
  Conn.Open();
}

// This does not create the module; it is false before the first EnsureMHConns.
bool Tqxroot::Connected() const { return FMHConns && FMHConns->cnMyHost.Connected(); }

// ---------------------------------------------------------------------------
// Process services

bool Tqxroot::isCommand(const std::string& CommandName) const {
  const std::string Name = Trim(CommandName);
  for (const std::string& Arg : FArgs) {
    const std::string A = Trim(Arg);
    // Arguments match trimmed, with one or two dashes, case-sensitively: "--debug" and "-debug"
    // both match "debug".
    if (A == "-" + Name || A == "--" + Name) return true;
  }
  return false;
}

// A set GetNowFunc replaces the clock for every caller of GetNow.
TDateTime Tqxroot::GetNow() const { return GetNowFunc ? GetNowFunc() : NowLocal(); }

// The update server keeps one archive per operating-system code. The Windows
// program is always "win32" (also a 64-bit build); other platforms name their
// own, since an archive of the Windows program would replace this one with a
// program the host cannot run.
std::string Tqxroot::GetOSApp() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "macos64";
#elif defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__LP64__))
  return "linux64";
#elif defined(__linux__)
  return "linux32";
#else
  return "unknown";
#endif
}

// ---------------------------------------------------------------------------
// The global reference

Tqxroot& qxroot() {
  // The acquire load pairs with the release store in SetQxroot, so the object is seen fully built.
  // The function throws until a root is set.
  Tqxroot* Root = RootPointer().load(std::memory_order_acquire);
  if (!Root) throw Exception("The root object has not been created");
  return *Root;
}

bool HasQxroot() noexcept { return RootPointer().load(std::memory_order_acquire) != nullptr; }

// Storing nullptr makes HasQxroot false and qxroot throw again; the caller keeps ownership.
void SetQxroot(Tqxroot* Root) noexcept { RootPointer().store(Root, std::memory_order_release); }

}  // namespace ordex
