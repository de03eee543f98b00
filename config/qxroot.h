// The process-wide root object: user-interface settings (language, style), the
// process flags, the list of database connection descriptions with the main
// connection "MainDBSrv", the version record, and a few process services.
// Exactly one exists while the program runs, reached through qxroot().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxversion.h"
#include "config/qxSettings.h"
#include "platform/db/ConnectionPool.h"

namespace ordex {

class TdmMHConns;

// One database connection description.
struct TConnInfo {
  std::string NameConnection;
  std::string IdentConnection;
  std::string Server;
  std::string Port;
  std::string Dbname;
  std::string Username;
  std::string Password;
  std::string TypeDB;
  std::string TypeDBID;
  std::string ConnID;
  std::string DirFiles;
  // TLS of a MySQL connection (the access layer's SSLMode, SSLCA, SSLCert and
  // SSLKey parameters); all empty: no TLS.
  std::string SSLMode;
  std::string SSLCA;
  std::string SSLCert;
  std::string SSLKey;
};

inline constexpr const char* MainDBSrv = "MainDBSrv";

// The session of a remote client as the server knows it.
struct TQxSessionInfo {
  std::string Login;
  std::string UserID;
  std::string PasswdMd5;
  std::string RoleID;
  std::string RoleName;
  std::string Protocol;
  TDateTime SessionStart = 0;
};

// The changes of stored contents opened in this run and not yet closed:
// version id -> login that opened it. Only this run's changes are here, so an
// upload cut off by a stop of the server is nobody's open change afterwards.
// Holds at most Capacity entries (the oldest go first); one lock per operation.
class TOpenChanges {
 public:
  static constexpr std::size_t Capacity = 65536;
  // Records HistID as opened by Login (replacing an earlier entry of HistID).
  void Open(const std::string& HistID, const std::string& Login);
  // Forgets HistID (closed or withdrawn).
  void Close(const std::string& HistID);
  // True when HistID is open in this run and was opened by Login.
  bool IsOpenedBy(const std::string& HistID, const std::string& Login) const;

 private:
  struct TEntry {
    std::string Login;
    std::uint64_t Seq = 0;
  };
  mutable std::mutex FLock;
  std::map<std::string, TEntry> FByHist;
  std::map<std::uint64_t, std::string> FBySeq;  // age order, for the capacity bound
  std::uint64_t FNextSeq = 0;
};

// Folders of the file store whose own entry and the entries of the folders
// above them (up to the storage root) this run has flushed to the disk: a
// content stored into such a folder again needs only the folder itself
// flushed. A folder is known by its path together with its identity on the
// disk (device and inode), so a folder removed and made anew at the same path
// is flushed up again. Holds at most Capacity folders (all are forgotten when
// it is full); one lock per operation.
class TSyncedFolders {
 public:
  static constexpr std::size_t Capacity = 4096;
  // True when Folder was added with the same identity.
  bool Contains(const std::string& Folder, std::uint64_t Device, std::uint64_t Inode) const;
  void Add(const std::string& Folder, std::uint64_t Device, std::uint64_t Inode);

 private:
  mutable std::mutex FLock;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> FFolders;
};

class Tqxroot {
 public:
  Tqxroot();
  virtual ~Tqxroot();
  Tqxroot(const Tqxroot&) = delete;
  Tqxroot& operator=(const Tqxroot&) = delete;

  // The database connections that logins and sessions share one after another
  // (the connection modules take them through ConnectDB).
  const std::shared_ptr<db::TConnectionPool>& ConnectionPool() const noexcept { return FConnectionPool; }

  // Defaults ("Ru", "Amakrits"), then LoadSettings.
  void Init();
  void LoadSettings();
  void SaveSettings();
  virtual void ReadSettings(const TSettingsTree& Keeper);
  virtual void WriteSettings(TSettingsTree& Keeper) const;
  virtual std::string GetSeettingID() const { return "Tqxroot"; }
  void ReadBoundsSettings(const TSettingsTree& BoundsSets);
  // Writes the settings back (end of the run).
  void Destr() { SaveSettings(); }
  // The console switches the visual style; the headless server has none.
  std::function<void(const std::string&)> OnApplyStyle;
  void InitStyle(const std::string& ActiveStyle);

  const std::string& CurrentLang() const noexcept { return FCurrentLang; }
  void SetCurrentLang(std::string V) { FCurrentLang = std::move(V); }
  const std::string& CurrentDesign() const noexcept { return FCurrentDesign; }
  void SetCurrentDesign(std::string V) { FCurrentDesign = std::move(V); }
  // Read by the worker threads of logins and sessions while the console sets it.
  bool IsRun() const noexcept { return FIsRun.load(); }
  void SetIsRun(bool V) noexcept { FIsRun.store(V); }
  bool IsUpdate() const noexcept { return FIsUpdate; }
  void SetIsUpdate(bool V) noexcept { FIsUpdate = V; }
  std::function<TDateTime()> GetNowFunc;

  // Connection list; every operation holds the list's lock for its copy only.
  void ClearConnections();
  void AddConnections(const TConnInfo& ConnInfo);
  void SetConnection(std::int32_t ConNum, const TConnInfo& ConnInfo);  // throws on a bad index
  std::int32_t FindConnection(const std::string& ConnName) const;
  void ReplConnections(const TConnInfo& ConnInfo);
  TConnInfo GetConnectionByName(const std::string& ConnName) const;
  TConnInfo GetConnectionInfo(const std::string& ConnectName) const;
  TConnInfo GetConnectionInfo(std::int32_t ID) const;  // throws on a bad index
  std::int32_t ConnectionCount() const;
  void IniConnections(const TConnInfo& ConnInfo);
  std::string GetDirFiles() const;

  // Fills a description from "Name=Value" lines (Database, Server, Username, Password).
  TConnInfo StrToConnectInfo(const std::string& StrInp) const;
  static std::string NameTypeDBToZeosType(const std::string& NameTypeDB);

  // Local SQLite database files.
  std::string FindSQLiteDB(const std::string& dbname) const;
  void IniMainDB(const std::string& dbname);
  bool Connected() const;
  TdmMHConns* MHConns() const noexcept { return FMHConns.get(); }
  // Makes (once) and returns the local connection module.
  TdmMHConns& EnsureMHConns();

  // Process services.
  bool isCommand(const std::string& CommandName) const;
  void SetCommandLine(std::vector<std::string> Args) { FArgs = std::move(Args); }  // without the program name
  TDateTime GetNow() const;
  // The operating-system code the updater sends: that of the platform built
  // for ("linux64" here), so that the update server offers a program this
  // host can run.
  static std::string GetOSApp();

  Tqxversion Ver;

  // Open changes of stored contents (see TOpenChanges).
  TOpenChanges& OpenChanges() noexcept { return FOpenChanges; }
  // A counter per stored file that this server bumps whenever the file's
  // stored path may resolve differently: for every file when folders move or
  // file or version rows are posted (StoreChanged()), for one file when a
  // change of it is opened or closed (StoreChanged(FileID)). Sessions keep a
  // resolved path only while its file's counter is unchanged. Files whose ids
  // hash alike share a counter: a change of one makes the others resolve again.
  std::uint64_t StoreGeneration(std::string_view FileID) const noexcept {
    return FStoreGeneration.load(std::memory_order_acquire) +
           FFileGenerations[FileStripe(FileID)].load(std::memory_order_acquire);
  }
  void StoreChanged() noexcept { FStoreGeneration.fetch_add(1, std::memory_order_acq_rel); }
  void StoreChanged(std::string_view FileID) noexcept {
    FFileGenerations[FileStripe(FileID)].fetch_add(1, std::memory_order_acq_rel);
  }
  // Store folders flushed up to the storage root in this run (see TSyncedFolders).
  TSyncedFolders& SyncedFolders() noexcept { return FSyncedFolders; }

 private:
  TOpenChanges FOpenChanges;
  TSyncedFolders FSyncedFolders;
  static constexpr std::size_t FileStripes = 256;
  static std::size_t FileStripe(std::string_view FileID) noexcept {
    return std::hash<std::string_view>{}(FileID) % FileStripes;
  }
  std::atomic<std::uint64_t> FStoreGeneration{0};
  std::array<std::atomic<std::uint64_t>, FileStripes> FFileGenerations{};
  std::string FCurrentLang;
  std::string FCurrentDesign;
  std::atomic<bool> FIsRun{false};
  bool FIsUpdate = true;
  mutable std::mutex FConnectionsLock;  // guards FConnections
  std::vector<TConnInfo> FConnections;
  std::vector<std::string> FArgs;
  std::unique_ptr<TdmMHConns> FMHConns;
  std::shared_ptr<db::TConnectionPool> FConnectionPool = std::make_shared<db::TConnectionPool>();
};

// The root object of the run; set by the program start (or a test), cleared at its end.
Tqxroot& qxroot();
bool HasQxroot() noexcept;
void SetQxroot(Tqxroot* Root) noexcept;

}  // namespace ordex
