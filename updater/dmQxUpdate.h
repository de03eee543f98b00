// The update client: asks an update server (class "TdmQxUpdateServerClasses")
// for the newest program version, downloads and unpacks the update archive and
// starts the upgrade step that replaces the program; and the schema-version
// check that fetches and runs upgrade scripts for an opened database.
//
// No windows here. What a window would show goes through two small
// interfaces: IUpdateUI (questions, messages, the SQL log) and IUpdateProgress
// (the download's progress). The headless server uses THeadlessUpdateUI, which
// logs everything and answers questions from a setting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/lib/OrdexClient.h"
#include "config/SchemaCheck.h"
#include "platform/db/Db.h"

namespace ordex::updater {

// One run of an upgrade script: the log window that shows every statement and error.
class ISqlLog {
 public:
  virtual ~ISqlLog() = default;
  // Appends text to the log as it stands (CR LF line ends included).
  virtual void Append(const std::string& Text) = 0;
};

// Questions and messages of the updater. Each call waits for the answer.
class IUpdateUI {
 public:
  virtual ~IUpdateUI() = default;
  // OK/Cancel question; true means OK (consent).
  virtual bool AskOkCancel(const std::string& Caption, const std::string& Text) = 0;
  virtual void ShowInfo(const std::string& Text) = 0;     // information window
  virtual void ShowError(const std::string& Text) = 0;    // error message box
  virtual void ShowMessage(const std::string& Text) = 0;  // plain message window
  // A new, modeless SQL log for one script run; it stays open after the run.
  virtual std::unique_ptr<ISqlLog> OpenSqlLog() = 0;
};

// Progress of a download. Position runs over 0..TdmQxUpdates::ProgressMax. A
// window shows the progress panel from Start to Finish and processes pending
// window messages after every update so that it stays responsive.
class IUpdateProgress {
 public:
  virtual ~IUpdateProgress() = default;
  // The panel appears: local file name and "Общий размер: N Мб"; position 0.
  virtual void Start(const std::string& FileName, const std::string& TotalSizeText) = 0;
  // "Передано: N Мб" and, when Position >= 0, the new position.
  virtual void Update(std::int32_t Position, const std::string& SendedText) = 0;
  // The panel is hidden again (called however the download ends).
  virtual void Finish() = 0;
};

// The headless answers: every question and message goes to the log; questions
// are answered with Consent (the unattended-upgrade setting).
class THeadlessUpdateUI final : public IUpdateUI {
 public:
  explicit THeadlessUpdateUI(bool Consent) : FConsent(Consent) {}
  bool AskOkCancel(const std::string& Caption, const std::string& Text) override;
  void ShowInfo(const std::string& Text) override;
  void ShowError(const std::string& Text) override;
  void ShowMessage(const std::string& Text) override;
  std::unique_ptr<ISqlLog> OpenSqlLog() override;

 private:
  bool FConsent;
};

// The headless progress: the start, every tenth of the way and the end go to the log.
class THeadlessProgress final : public IUpdateProgress {
 public:
  void Start(const std::string& FileName, const std::string& TotalSizeText) override;
  void Update(std::int32_t Position, const std::string& SendedText) override;
  void Finish() override;

 private:
  int FNextStep = 1;
};

// How the replaced program comes back after a program upgrade.
enum class TRestartMode {
  // A detached upgrade script waits, copies the folder "new" over the program
  // folder and starts the program again.
  Script,
  // The files are copied before the program ends; the service manager (systemd)
  // starts the program again when it has ended.
  ServiceManager,
};

class TdmQxUpdates {
 public:
  static constexpr std::int64_t ChunkSize = 1048576;   // bytes per remote call
  static constexpr std::int64_t CopyBuffer = 1024;     // bytes per write and progress step
  static constexpr std::int32_t ProgressMax = 2147483646;
  static constexpr const char* ServerClass = "TdmQxUpdateServerClasses";

  // UI must outlive the module; Progress may be null (no display).
  explicit TdmQxUpdates(IUpdateUI& UI, IUpdateProgress* Progress = nullptr);
  ~TdmQxUpdates();
  TdmQxUpdates(const TdmQxUpdates&) = delete;
  TdmQxUpdates& operator=(const TdmQxUpdates&) = delete;

  // The connection "cnUpdateCli": its parameters (built-in "DriverID=DS",
  // "Server=localhost", "Port=7654", "Protocol=http"); "Protocol" is "tcp/ip",
  // "http" or "https". A call made while closed opens it with them.
  std::vector<std::string>& Params() noexcept { return FParams; }
  void SetClientOptions(client::TClientOptions Options) { FOptions = std::move(Options); }
  void Open();
  void Close() noexcept;
  bool Connected() const noexcept { return static_cast<bool>(FClient); }

  // Closes, sets the parameters from the three fields of the update page
  // ("TCP" gives "Protocol=tcp/ip", anything else "Protocol=http"), opens,
  // runs CheckVersion; a failure is shown as information; closes again.
  void ConnectUpdateServer(const std::string& Server, const std::string& Port, const std::string& ProtocolShown);
  // The same with the parameters as they stand (open, check, report, close).
  void ConnectAndCheck();
  // The version check and, with consent, the program upgrade.
  void CheckVersion();

  // Remote methods.
  std::string GetVersion();
  std::string GetFileUpdate(const std::string& ProductType, const std::string& PoductCode, const std::string& OSCode,
                            const std::string& VersionInp);
  // The prepared archive's size text; empty after a failure (shown as an error).
  std::string GetSizeFileServer();
  // Downloads the prepared archive into FileNameInp; true when the file is
  // complete (no error and exactly FileSize bytes). Failures are shown, not thrown.
  bool GetBigFile(const std::string& FileNameInp, std::int64_t FileSize);
  std::string GetHistory(const std::string& FromVer);
  std::string GetDescription(const std::string& FromVer);
  std::string GetSQLUpdate(const std::string& DBIdent, const std::string& TypeServerDB, const std::string& FromVer);

  // Pos against Max on 0..ProgressMax, rounded half to even.
  static std::int32_t ProgressScale(std::int64_t Pos, std::int64_t Max);
  // "2.3.17" -> 230170000; throws EConvertError for an element that is not a number.
  static std::int64_t CalcVerInt64(const std::string& Version);

  // Extracts the archive into the folder "new" beside it. True only when every
  // entry was written; an archive that is not zip, or holds an entry that would
  // leave "new" (absolute, "..") or exceeds MaxUnpackedBytes, extracts nothing.
  bool Unpack(const std::string& FileName);
  // Writes the upgrade step into the program folder, starts it (Script) or runs
  // its copy now (ServiceManager), then asks the program to end.
  void CopyAndRun(const std::string& DirFrom);
  void SetRestartMode(TRestartMode Mode) noexcept { FRestartMode = Mode; }
  // Seconds the upgrade script waits for the program to end (6).
  void SetRestartDelay(int Seconds) noexcept { FRestartDelay = Seconds; }
  // Called when the program should end after an upgrade step was started.
  std::function<void()> OnTerminate;
  bool TerminateRequested() const noexcept { return FTerminateRequested; }
  // Unattended runs: an upgrade from this version to the same newest version
  // that was already installed once (recorded in tmp/upgrade-state) is not
  // installed again; a release whose program does not report the new version
  // would otherwise restart and upgrade forever.
  void SetRepeatGuard(bool On) noexcept { FRepeatGuard = On; }
  std::int64_t MaxArchiveBytes = std::int64_t{4} << 30;
  std::int64_t MaxUnpackedBytes = std::int64_t{16} << 30;

  // The schema-version check of one opened database (identity "MainDBSrv", "ConnSrv").
  void CheckSQLVersion(db::TConnection& Conn, const std::string& IdentDB);
  // "<product code>-ver".
  std::string GetConstVer() const;
  struct TRunResult {
    int Statements = 0;
    int Failed = 0;
  };
  // Runs the script one statement at a time (split at ";"), logging each.
  TRunResult RunSQL(db::TConnection& Conn, const std::string& SQLInp);

 private:
  nlohmann::json Call(const std::string& Method, const nlohmann::json& Args);

  IUpdateUI& FUI;
  IUpdateProgress* FProgress;
  std::vector<std::string> FParams;
  client::TClientOptions FOptions;
  std::unique_ptr<client::TOrdexClient> FClient;
  TRestartMode FRestartMode = TRestartMode::Script;
  int FRestartDelay = 6;
  bool FTerminateRequested = false;
  bool FRepeatGuard = false;
};

// The updater's settings entry (section "UpdateSettings", key "Updater"), a
// JSON object of texts: "Check" ("1"; "0" skips the start-up check), "Server",
// "Port", "Protocol" ("HTTP", "HTTPS" or "TCP"), "Unattended" ("1" answers every
// upgrade question with OK; off by default), "Restart" ("auto", "script" or
// "service"; auto means service when started by systemd).
struct TUpdateSettings {
  bool Check = true;
  std::string Server = "localhost";
  std::string Port = "7654";
  std::string Protocol = "HTTP";
  bool Unattended = false;
  TRestartMode Restart = TRestartMode::Script;

  // Reads the entry from the program's settings file; missing values keep the defaults.
  static TUpdateSettings Load();
  // The connection parameters of the update client for these settings.
  std::vector<std::string> Params() const;
};

// The five lines of "update.bat" (CR LF each) for a program folder AppDir
// (ending with a separator), source folder DirFrom and program file Program.
std::string UpdateBatchText(const std::string& AppDir, const std::string& DirFrom, const std::string& Program);
// The POSIX shell form of the same step; DelaySeconds before the copy; without
// Program the script does not start the program.
std::string UpdateScriptText(const std::string& AppDir, const std::string& DirFrom, const std::string& Program,
                             int DelaySeconds);

// The schema-version check the connection settings run on every opened database.
class TUpdaterSchemaCheck final : public ISchemaCheck {
 public:
  explicit TUpdaterSchemaCheck(TdmQxUpdates& Updates) : FUpdates(Updates) {}
  void CheckSchema(db::TConnection& Conn, const std::string& DbIdentity) override {
    FUpdates.CheckSQLVersion(Conn, DbIdentity);
  }

 private:
  TdmQxUpdates& FUpdates;
};

}  // namespace ordex::updater
