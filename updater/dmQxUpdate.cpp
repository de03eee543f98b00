// The update client, the program upgrade and the schema upgrade.
#include "updater/dmQxUpdate.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <cstring>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "common/qxLog.h"
#include "common/qxversion.h"
#include "config/qxroot.h"
#include "config/qxSettings.h"

// The process environment, handed unchanged to the upgrade step started by posix_spawn in
// CopyAndRun.
extern char** environ;

namespace ordex::updater {

namespace fs = std::filesystem;

namespace {

// Without a program root, a default-constructed version is used. Its product code and version are
// then whatever Tqxversion holds by default.
const Tqxversion& ProgramVersion() {
  static const Tqxversion Default;
  return HasQxroot() ? qxroot().Ver : Default;
}

// Returns the value after the first '=' of the first entry whose name matches exactly. With
// {"Port=8080"}, "Port" gives "8080". A missing name gives an empty text, which Open then handles
// as a default or an error.
std::string ParamValue(const std::vector<std::string>& Params, std::string_view Name) {
  for (const auto& P : Params) {
    const auto Eq = P.find('=');
    if (Eq != std::string::npos && std::string_view(P).substr(0, Eq) == Name) return P.substr(Eq + 1);
  }
  return {};
}

// Decimal text of a signed 64-bit number; anything else is EConvertError.
std::int64_t StrToInt64(const std::string& Text) {
  // A single leading '+' is skipped before parsing. The whole text must be consumed, so "", "+", "
  // 5" and "5x" all throw, while "+7" gives 7. Callers trim first where whitespace may occur.
  std::int64_t V = 0;
  const char* B = Text.data();
  const char* E = B + Text.size();
  if (B != E && *B == '+') ++B;
  const auto [P, Ec] = std::from_chars(B, E, V);
  if (Text.empty() || Ec != std::errc() || P != E) throw EConvertError("'" + Text + "' is not a valid integer value");
  return V;
}

// BytesToMB as text with the decimal point ("1.5", "0.001").
std::string MBText(std::int64_t Bytes) {
  // std::to_chars on a double writes the shortest text that reads back to the same value, always
  // with '.' whatever the locale.
  char Buf[64];
  const auto R = std::to_chars(Buf, Buf + sizeof Buf, BytesToMB(Bytes));
  return std::string(Buf, R.ptr);
}

// Wraps the text in single quotes and turns each embedded quote into '\'' so the shell sees one
// word. For example, it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& Text) {
  std::string Out = "'";
  for (const char C : Text) Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Out + "'";
}

// The archive entry's path inside the target folder (empty for the folder
// itself, "./"), or none when the name would leave it (absolute, drive letter,
// ".." component) or is empty.
std::optional<fs::path> SafeEntryPath(std::string Name) {
  // Backslashes become '/' first, so Windows-made names like "dir\..\x" get the same checks.
  for (char& C : Name)
    if (C == '\\') C = '/';
  // Absolute names, and names with a drive-letter colon in second place such as "C:/x", are
  // refused before splitting.
  if (Name.empty() || Name.front() == '/' || (Name.size() >= 2 && Name[1] == ':')) return std::nullopt;
  fs::path Rel;
  for (const auto& Part : SplitText(Name, "/")) {
    // Any ".." component refuses the whole name, even when it would stay inside, as "a/../b" does.
    // Empty and "." components are dropped, so "./x//y" becomes "x/y".
    if (Part == "..") return std::nullopt;
    if (Part.empty() || Part == ".") continue;
    Rel /= Part;
  }
  return Rel;
}

struct TZipCloser {
  // zip_discard closes the archive without writing anything back, which fits archives opened only
  // for reading.
  void operator()(zip_t* Z) const noexcept { zip_discard(Z); }
};
struct TZipFileCloser {
  void operator()(zip_file_t* F) const noexcept { zip_fclose(F); }
};

class THeadlessSqlLog final : public ISqlLog {
 public:
  // Blank log pieces, such as the spacing that RunSQL adds, are dropped. Each remaining piece
  // becomes one info line.
  void Append(const std::string& Text) override {
    const std::string T = Trim(Text);
    if (!T.empty()) LogInfo("SQL upgrade: " + T);
  }
};

}  // namespace

// --- headless answers ---------------------------------------------------------

bool THeadlessUpdateUI::AskOkCancel(const std::string& Caption, const std::string& Text) {
  // Nothing is asked. The answer is the consent fixed at construction, and both the question and
  // the answer are logged.
  LogInfo(Caption + ": " + Text);
  LogInfo(FConsent ? "Answered OK: unattended upgrades are on" : "Declined: unattended upgrades are off");
  return FConsent;
}
void THeadlessUpdateUI::ShowInfo(const std::string& Text) { LogInfo(Text); }
void THeadlessUpdateUI::ShowError(const std::string& Text) { LogError(Text); }
void THeadlessUpdateUI::ShowMessage(const std::string& Text) { LogWarning(Text); }
std::unique_ptr<ISqlLog> THeadlessUpdateUI::OpenSqlLog() { return std::make_unique<THeadlessSqlLog>(); }

void THeadlessProgress::Start(const std::string& FileName, const std::string& TotalSizeText) {
  // Counts the tenths of ProgressMax. The next log line comes only once the position reaches
  // FNextStep tenths.
  FNextStep = 1;
  LogInfo("Downloading " + FileName + "; " + TotalSizeText);
}
void THeadlessProgress::Update(std::int32_t Position, const std::string& SendedText) {
  // A negative position is the text-only report from GetBigFile and is not logged here. The loop
  // then skips every tenth already passed, so a jump from 5% to 47% logs once and next waits for
  // 50%.
  if (Position < 0 || Position < static_cast<std::int64_t>(TdmQxUpdates::ProgressMax) * FNextStep / 10) return;
  while (FNextStep <= 10 && Position >= static_cast<std::int64_t>(TdmQxUpdates::ProgressMax) * FNextStep / 10) ++FNextStep;
  LogInfo("Download: " + SendedText);
}
void THeadlessProgress::Finish() { LogInfo("Download ended"); }

// --- connection ------------------------------------------------------------------

TdmQxUpdates::TdmQxUpdates(IUpdateUI& UI, IUpdateProgress* Progress)
    : FUI(UI), FProgress(Progress), FParams{"DriverID=DS", "Server=localhost", "Port=7654", "Protocol=http"} {
  // Applied in Open through SetOptions, so a changed timeout takes effect at the next connection.
  FOptions.ConnectTimeout = std::chrono::milliseconds(15000);
}

TdmQxUpdates::~TdmQxUpdates() { Close(); }

void TdmQxUpdates::Open() {
  // Already open: the current connection is kept and the parameters are not read again.
  if (FClient) return;
  const std::string Server = Trim(ParamValue(FParams, "Server"));
  const std::string PortText = Trim(ParamValue(FParams, "Port"));
  const std::string Protocol = LowerCaseAscii(Trim(ParamValue(FParams, "Protocol")));
  const std::int64_t Port = StrToInt64(PortText);
  // The port must be a whole number from 1 to 65535, so "0", "70000" and "" all throw
  // EConvertError.
  if (Port <= 0 || Port > 65535) throw EConvertError("Port '" + PortText + "' is not a port number");
  client::TTransport Transport = client::TTransport::Http;
  // "tcp/ip" or "tcp" selects TCP and "https" selects HTTPS. Any other protocol, including an
  // empty one, uses HTTP.
  if (Protocol == "tcp/ip" || Protocol == "tcp")
    Transport = client::TTransport::Tcp;
  else if (Protocol == "https")
    Transport = client::TTransport::Https;
  auto Client = std::make_unique<client::TOrdexClient>();
  Client->SetOptions(FOptions);
  Client->Connect(Server.empty() ? "localhost" : Server, static_cast<std::uint16_t>(Port), Transport);
  // The update server's methods are public: an empty login.
  Client->Login("", "", "ordex-updater");
  // The client is stored only after Connect and Login succeed, so a failed open leaves the object
  // closed and the next call tries again.
  FClient = std::move(Client);
}

void TdmQxUpdates::Close() noexcept {
  // Errors during Logout are swallowed because Close runs from the destructor and between checks.
  if (!FClient) return;
  try {
    FClient->Logout();
  } catch (...) {
  }
  FClient.reset();
}

nlohmann::json TdmQxUpdates::Call(const std::string& Method, const nlohmann::json& Args) {
  Open();
  client::TCallResult R;
  try {
    R = FClient->Call(ServerClass, Method, Args);
  } catch (const client::EConnectionError&) {
    // Only a connection error drops the client. Other failures keep the connection for later
    // calls.
    FClient.reset();  // a broken connection reopens at the next call
    throw;
  }
  const auto It = R.Values.find("ReturnValue");
  if (It == R.Values.end()) throw EConvertError("The update server's answer to " + Method + " has no ReturnValue");
  // A stream result arrives as {"$blob": n}, an index into R.Blobs. It is returned as JSON binary,
  // which GetBigFile expects. An index out of range throws.
  if (It->is_object() && It->contains("$blob")) {
    const auto& B = (*It)["$blob"];
    if (!B.is_number_unsigned() || B.get<std::size_t>() >= R.Blobs.size())
      throw EConvertError("The update server's answer to " + Method + " refers to a missing stream");
    return nlohmann::json::binary(
        std::vector<std::uint8_t>(R.Blobs[B.get<std::size_t>()].begin(), R.Blobs[B.get<std::size_t>()].end()));
  }
  return *It;
}

static std::string TextResult(const nlohmann::json& V, const std::string& Method) {
  if (!V.is_string()) throw EConvertError("The update server's answer to " + Method + " is not a text");
  return V.get<std::string>();
}

std::string TdmQxUpdates::GetVersion() {
  return TextResult(Call("GetVersion", {{"ProdIdent", ProgramVersion().PoductCode()}}), "GetVersion");
}

std::string TdmQxUpdates::GetFileUpdate(const std::string& ProductType, const std::string& PoductCode,
                                        const std::string& OSCode, const std::string& VersionInp) {
  return TextResult(Call("GetFileUpdate", {{"ProductType", ProductType},
                                           {"PoductCode", PoductCode},
                                           {"OSCode", OSCode},
                                           {"Version", VersionInp}}),
                    "GetFileUpdate");
}

std::string TdmQxUpdates::GetSizeFileServer() {
  try {
    // On failure the error is shown and an empty text is returned. CheckVersion's StrToInt64 then
    // throws on it, and ConnectAndCheck reports the whole check as failed.
    return TextResult(Call("GetFileSizeUpdate", nlohmann::json::object()), "GetFileSizeUpdate");
  } catch (const std::exception& E) {
    FUI.ShowError(std::string(ErrorClassName(E)) + ". Функция GetSizeFileServer." + " Ошибка вызова удаленной процедуры." +
                  "\r\r" + E.what());
    return {};
  }
}

std::string TdmQxUpdates::GetHistory(const std::string& FromVer) {
  return TextResult(Call("GetHistory", {{"ProdName", ProgramVersion().PoductCode()}, {"FromVersion", FromVer}}),
                    "GetHistory");
}

std::string TdmQxUpdates::GetDescription(const std::string& FromVer) {
  return TextResult(
      Call("GetDescriptionProd", {{"ProdName", ProgramVersion().PoductCode()}, {"FromVersion", FromVer}}),
      "GetDescriptionProd");
}

std::string TdmQxUpdates::GetSQLUpdate(const std::string& DBIdent, const std::string& TypeServerDB,
                                       const std::string& FromVer) {
  return TextResult(
      Call("GetSQLUpdate", {{"DBIdent", DBIdent}, {"TypeServer", TypeServerDB}, {"FromVersion", FromVer}}),
      "GetSQLUpdate");
}

// --- arithmetic --------------------------------------------------------------------

std::int32_t TdmQxUpdates::ProgressScale(std::int64_t Pos, std::int64_t Max) {
  // A zero maximum gives 0 rather than dividing by zero.
  if (Max == 0) return 0;
  // Pos is divided by Max/ProgressMax and rounded to nearest. Halfway through the file gives
  // ProgressMax/2. NaN and negative results become 0, and results above ProgressMax are capped.
  const double V = std::nearbyint(static_cast<double>(Pos) / (static_cast<double>(Max) / ProgressMax));
  if (!(V >= 0)) return 0;
  if (V > ProgressMax) return ProgressMax;
  return static_cast<std::int32_t>(V);
}

std::int64_t TdmQxUpdates::CalcVerInt64(const std::string& Version) {
  // The weights apply to the first four dot-separated numbers. "2.3.20" gives 2·100000000 +
  // 3·10000000 + 20·10000 = 230200000. Further elements must still be numbers but add nothing. A
  // product or sum beyond int64 throws EConvertError.
  static constexpr std::int64_t Weights[] = {100000000, 10000000, 10000, 1};
  std::int64_t Sum = 0;
  const auto Elements = SplitText(Version, ".");
  for (std::size_t I = 0; I < Elements.size(); ++I) {
    const std::int64_t V = StrToInt64(Elements[I]);
    if (I >= 4) continue;
    std::int64_t Product = 0;
    if (__builtin_mul_overflow(V, Weights[I], &Product) || __builtin_add_overflow(Sum, Product, &Sum))
      throw EConvertError("Version '" + Version + "' is out of range");
  }
  return Sum;
}

// --- the check -------------------------------------------------------------------

void TdmQxUpdates::ConnectUpdateServer(const std::string& Server, const std::string& Port,
                                       const std::string& ProtocolShown) {
  // Any open connection is dropped so the new parameters take effect. The protocol shown as "TCP"
  // maps to tcp/ip, and every other shown value maps to http.
  Close();
  FParams = {"DriverID=DS", "Port=" + Trim(Port), "Server=" + Trim(Server),
             ProtocolShown == "TCP" ? "Protocol=tcp/ip" : "Protocol=http"};
  ConnectAndCheck();
}

void TdmQxUpdates::ConnectAndCheck() {
  // The connection is closed before and after, so each check uses a fresh one. Every error,
  // including a declined download that failed midway, ends as an info message instead of an
  // exception.
  Close();
  try {
    Open();
    CheckVersion();
  } catch (const std::exception& E) {
    FUI.ShowInfo(std::string("Не удалось подключиться к центу обновлений! \rИз-за этого могут быть проблемы с "
                             "получением обновления программного обеспечения.\r\r") +
                 E.what());
  }
  Close();
}

void TdmQxUpdates::CheckVersion() {
  const Tqxversion& Ver = ProgramVersion();
  const std::string Current = Ver.Version();
  const std::string Newest = GetVersion();
  // The server's version text is trimmed before comparison. Equal or older means nothing to do and
  // only a log line.
  if (CalcVerInt64(Current) >= CalcVerInt64(Trim(Newest))) {
    LogInfo("Update check: version " + Current + " is current (update server: " + Trim(Newest) + ")");
    return;
  }
  const fs::path State = fs::path(AppDir()) / "tmp" / "upgrade-state";
  const std::string Step = Current + " " + Trim(Newest) + "\n";
  // The state file holds "current newest" from the last upgrade attempt. If the program still
  // reports the same current version after upgrading to that newest one, the guard (when on)
  // refuses to try again.
  if (FRepeatGuard && fs::exists(State) && [&] {
        std::ifstream In(State);
        std::string Line;
        std::getline(In, Line);
        return Line + "\n" == Step;
      }()) {
    FUI.ShowError("Обновление до версии " + Trim(Newest) + " уже устанавливалось, но программа по-прежнему имеет версию " +
                  Current + ". Повторная установка пропущена; удалите " + State.string() + ", чтобы повторить.");
    return;
  }
  if (!FUI.AskOkCancel("Есть новая версия!", "Есть более новая версия программы: " + Newest + "\rСейчас же установлена версия: " +
                                                 Current + "\r\rОбновить версию ?"))
    return;
  // The server keeps the prepared archive in its session for the size and range calls that follow,
  // so these three calls must stay in this order on one connection.
  const std::string Archive = GetFileUpdate(Ver.ProductType(), Ver.PoductCode(), Tqxroot::GetOSApp(), Newest);
  const std::int64_t Size = StrToInt64(GetSizeFileServer());
  if (Size < 0) throw EConvertError("The update server gave a negative archive size: " + std::to_string(Size));
  if (Size > MaxArchiveBytes)
    throw EConvertError("The update archive is larger than allowed: " + std::to_string(Size) + " bytes");
  // Only the file-name part of the server's name: the archive stays in tmp.
  const std::size_t Sep = Archive.find_last_of("\\:/");
  const std::string Name = Sep == std::string::npos ? Archive : Archive.substr(Sep + 1);
  if (Trim(Name).empty() || Name == "." || Name == "..")
    throw EConvertError("The update server named no usable archive file: '" + Archive + "'");
  const fs::path TmpDir = fs::path(AppDir()) / "tmp";
  fs::create_directories(TmpDir);
  const std::string Local = (TmpDir / Name).string();
  const bool Complete = GetBigFile(Local, Size);
  // A file that was never created ends the check quietly, because GetBigFile has already shown
  // why.
  if (!fs::exists(Local)) return;
  // Never replace the program from an archive that did not arrive or unpack whole.
  if (!Complete) {
    FUI.ShowError("Обновление не установлено: архив получен не полностью.\r" + Local);
    return;
  }
  if (!Unpack(Local)) {
    FUI.ShowError("Обновление не установлено: архив не распакован полностью.\r" + Local);
    return;
  }
  {
    std::ofstream Out(State, std::ios::trunc);
    Out << Step;
  }
  CopyAndRun((TmpDir / "new").string());
}

bool TdmQxUpdates::GetBigFile(const std::string& FileNameInp, std::int64_t FileSize) {
  // THide calls Finish on the progress sink on every way out of this method, including returns and
  // exceptions.
  struct THide {
    IUpdateProgress* P;
    ~THide() {
      if (P) P->Finish();
    }
  } Hide{FProgress};
  bool Failed = false;
  try {
    // Rounds up, so a 1-byte file needs one chunk. A size of zero or less means no chunks at all.
    const std::int64_t Chunks = FileSize <= 0 ? 0 : (FileSize + ChunkSize - 1) / ChunkSize;
    std::ofstream Out(FileNameInp, std::ios::binary | std::ios::trunc);
    if (!Out) throw EFileError("Cannot create the file " + FileNameInp);
    if (FProgress) FProgress->Start(FileNameInp, "Общий размер: " + MBText(FileSize) + " Мб");
    const auto Report = [&](std::int64_t Amount, bool WithPosition) {
      if (FProgress)
        FProgress->Update(WithPosition ? ProgressScale(Amount, FileSize) : -1, "Передано: " + MBText(Amount) + " Мб");
    };
    for (std::int64_t I = 0; I < Chunks; ++I) {
      Report(I * ChunkSize, true);
      // Ranges are inclusive. With chunk size C, chunk 0 asks for 0..C and chunk 1 for C+1..2C, so
      // no byte is asked twice. The last PosTo is capped at FileSize, one past the last byte,
      // which the server clips.
      const std::int64_t PosFrom = I * ChunkSize + (I > 0 ? 1 : 0);
      if (PosFrom > FileSize) break;
      const std::int64_t PosTo = std::min((I + 1) * ChunkSize, FileSize);
      const nlohmann::json Bytes = Call("GetFileFromServer", {{"PosFrom", PosFrom}, {"PosTo", PosTo}});
      if (!Bytes.is_binary()) throw EConvertError("The update server's answer to GetFileFromServer is not a stream");
      const auto& Data = Bytes.get_binary();
      // Asked is the inclusive count. A reply longer than that throws, but a shorter reply is
      // accepted here.
      const auto Asked = static_cast<std::size_t>(PosTo - PosFrom + 1);
      if (Data.size() > Asked)
        throw EConvertError("The update server sent " + std::to_string(Data.size()) + " bytes for a range of " +
                            std::to_string(Asked));
      try {
        // The data is written in CopyBuffer pieces, reporting progress after each one, so the
        // window can repaint during long writes.
        for (std::size_t Done = 0; Done < Data.size();) {
          const std::size_t Piece = std::min<std::size_t>(CopyBuffer, Data.size() - Done);
          Out.write(reinterpret_cast<const char*>(Data.data() + Done), static_cast<std::streamsize>(Piece));
          if (!Out) throw EFileError("Cannot write the file " + FileNameInp);
          Done += Piece;
          Report(PosFrom + static_cast<std::int64_t>(Done), true);
          if (Piece < static_cast<std::size_t>(CopyBuffer)) break;
        }
      } catch (const std::exception& E) {
        // A failed write marks the download as failed but does not stop the loop. The final size
        // check and the false result still report it.
        Failed = true;
        FUI.ShowMessage(std::string(ErrorClassName(E)) + ": " + E.what());
      }
      // The position is passed as -1, so only the text "Передано" changes here.
      Report(PosTo, false);
      // An archive that ends before the size it was announced with has no more chunks.
      if (Data.size() < Asked && PosTo < FileSize) break;
    }
    Out.close();
    std::error_code Ec;
    if (fs::exists(FileNameInp, Ec)) {
      const auto Actual = static_cast<std::int64_t>(fs::file_size(FileNameInp, Ec));
      // The received file must have exactly the announced size. Otherwise the result is false and
      // the program is not replaced.
      if (Ec || Actual != FileSize) {
        FUI.ShowError("Копирование файла\rФайл не совпадает по длине с первичным файлом!\rРазмер файла-источника: " +
                      std::to_string(FileSize) + "\rРазмер полученного файла: " + std::to_string(Actual));
        return false;
      }
    } else {
      FUI.ShowError("Копирование файла\rФайл не найден! \rИмя файла: " + FileNameInp);
      return false;
    }
  } catch (const std::exception& E) {
    // Any exception from setup, the calls or the checks is shown once, and the file is reported as
    // not received.
    FUI.ShowError(std::string("Копирование файла") + ErrorClassName(E) + ". Функция GetBigFile." +
                  " Ошибка выполнения удаленной процедуры." + "\r" + E.what());
    return false;
  }
  return !Failed;
}

// --- program upgrade ----------------------------------------------------------------

bool TdmQxUpdates::Unpack(const std::string& FileName) {
  int Err = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency when opening, so a damaged archive
  // fails here.
  std::unique_ptr<zip_t, TZipCloser> Zip(zip_open(FileName.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &Err));
  if (!Zip) {
    LogWarning("Update archive " + FileName + " is not a valid zip archive; nothing extracted");
    return false;
  }
  const fs::path NewDir = fs::path(FileName).parent_path() / "new";
  const zip_int64_t Count = zip_get_num_entries(Zip.get(), 0);
  // Check every entry before anything is written.
  std::vector<fs::path> Targets;
  std::uint64_t Total = 0;
  for (zip_int64_t I = 0; I < Count; ++I) {
    zip_stat_t St;
    zip_stat_init(&St);
    if (zip_stat_index(Zip.get(), static_cast<zip_uint64_t>(I), 0, &St) != 0 || !(St.valid & ZIP_STAT_NAME)) {
      FUI.ShowError("Архив обновления повреждён: " + FileName);
      return false;
    }
    const auto Rel = SafeEntryPath(St.name);
    if (!Rel) {
      FUI.ShowError("Архив обновления отклонён: запись \"" + std::string(St.name) + "\" выходит за папку new.");
      return false;
    }
    // Entries without a recorded size count as zero toward MaxUnpackedBytes.
    Total += (St.valid & ZIP_STAT_SIZE) ? St.size : 0;
    if (Total > static_cast<std::uint64_t>(MaxUnpackedBytes)) {
      FUI.ShowError("Архив обновления отклонён: распакованный размер превышает " + std::to_string(MaxUnpackedBytes) +
                    " байт.");
      return false;
    }
    // Targets follows entry order, so the second pass can index it with the same I. A name that
    // reduces to nothing ("./") maps to the new folder itself.
    Targets.push_back(Rel->empty() ? NewDir : NewDir / *Rel);
  }
  try {
    fs::create_directories(NewDir);
    for (zip_int64_t I = 0; I < Count; ++I) {
      const char* Name = zip_get_name(Zip.get(), static_cast<zip_uint64_t>(I), 0);
      const std::string N = Name ? Name : "";
      const fs::path& Target = Targets[static_cast<std::size_t>(I)];
      if (Target == NewDir) continue;  // "./"
      // A name ending in a slash is a directory entry: the directory is created and nothing is
      // read from it.
      if (!N.empty() && (N.back() == '/' || N.back() == '\\')) {
        fs::create_directories(Target);
        continue;
      }
      fs::create_directories(Target.parent_path());
      std::unique_ptr<zip_file_t, TZipFileCloser> In(zip_fopen_index(Zip.get(), static_cast<zip_uint64_t>(I), 0));
      if (!In) throw EFileError("Cannot read entry " + N + ": " + zip_strerror(Zip.get()));
      // Replace the file rather than write into it: a running program keeps its old copy.
      const fs::path Part = Target.string() + ".part";
      {
        std::ofstream Out(Part, std::ios::binary | std::ios::trunc);
        if (!Out) throw EFileError("Cannot create " + Part.string());
        char Buf[65536];
        for (;;) {
          const zip_int64_t R = zip_fread(In.get(), Buf, sizeof Buf);
          if (R < 0) throw EFileError("Cannot read entry " + N + ": " + zip_file_strerror(In.get()));
          if (R == 0) break;
          // zip_fread returns the bytes it produced, so only R bytes of the buffer are written.
          Out.write(Buf, R);
          if (!Out) throw EFileError("Cannot write " + Part.string());
        }
      }
      // Keep the executable bits the archive recorded (Unix archives).
      zip_uint8_t Os = 0;
      zip_uint32_t Attr = 0;
      // The Unix mode sits in the upper 16 bits of the external attributes. If any execute bit is
      // set, the file becomes 0755; other files keep their default mode.
      if (zip_file_get_external_attributes(Zip.get(), static_cast<zip_uint64_t>(I), 0, &Os, &Attr) == 0 &&
          Os == ZIP_OPSYS_UNIX && ((Attr >> 16) & 0111))
        ::chmod(Part.c_str(), 0755);
      // The rename replaces an existing target in one step after the whole entry has been written.
      fs::rename(Part, Target);
    }
  } catch (const std::exception& E) {
    // Files already renamed stay in the new folder, but false stops CheckVersion before
    // CopyAndRun.
    FUI.ShowError(std::string("Архив обновления распакован не полностью: ") + E.what());
    return false;
  }
  LogInfo("Update archive " + FileName + " unpacked into " + NewDir.string());
  return true;
}

std::string UpdateBatchText(const std::string& AppDir, const std::string& DirFrom, const std::string& Program) {
  // DirFrom and AppDir are inserted unquoted into the xcopy line.
  return "echo on\r\n"
         "echo 'After 6 seconds, the program will be updated'\r\n"
         "timeout 6\r\n"
         "xcopy /E /y " + DirFrom + "\\*.* " + AppDir + "\r\n" +
         Program + "\r\n";
}

std::string UpdateScriptText(const std::string& AppDir, const std::string& DirFrom, const std::string& Program,
                             int DelaySeconds) {
  // The whole new folder is copied over the program folder, then the program is started by exec.
  // With an empty Program the script simply ends after the copy.
  std::string S = "#!/bin/sh\n"
                  "set -x\n"
                  "echo 'After " + std::to_string(DelaySeconds) + " seconds, the program will be updated'\n"
                  "sleep " + std::to_string(DelaySeconds) + "\n"
                  // -f removes a file that cannot be opened for writing (a running program) and retries.
                  "cp -R -f " + ShellQuote(DirFrom + "/.") + " " + ShellQuote(AppDir) + "\n";
  if (!Program.empty()) S += "exec " + ShellQuote(Program) + "\n";
  return S;
}

// This platform's form of the upgrade step is a shell script; UpdateBatchText
// gives the batch form of Windows installations.
void TdmQxUpdates::CopyAndRun(const std::string& DirFrom) {
  const std::string Dir = AppDir();
  const std::string Script = Dir + "update.sh";
  // Under a service manager the script gets no program to start and no delay, because the manager
  // restarts the program itself.
  const bool ByService = FRestartMode == TRestartMode::ServiceManager;
  const std::string Text = UpdateScriptText(Dir, DirFrom, ByService ? std::string() : AppFileName(),
                                            ByService ? 0 : FRestartDelay);
  {
    std::ofstream Out(Script, std::ios::binary | std::ios::trunc);
    Out << Text;
    Out.close();
    // The stream state is checked after close, so a failure while flushing is also reported.
    if (!Out) throw EFileError("Cannot write the upgrade step " + Script);
  }
  ::chmod(Script.c_str(), 0755);
  // Output of the step goes to tmp/update.log beside the archive.
  const std::string LogFile = Dir + "tmp/update.log";
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // The script reads from /dev/null. Its stdout is appended to the log, and stderr is duplicated
  // onto that same log.
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&Actions, 1, 2);
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  // Outside a service manager the step runs in a new session, detached from the program's session,
  // so it outlives the program it replaces.
  if (!ByService) posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSID);
  std::string Sh = "/bin/sh";
  std::vector<char*> Argv{Sh.data(), const_cast<char*>(Script.c_str()), nullptr};
  pid_t Pid = 0;
  const int Rc = posix_spawn(&Pid, Sh.c_str(), &Actions, &Attr, Argv.data(), environ);
  posix_spawnattr_destroy(&Attr);
  posix_spawn_file_actions_destroy(&Actions);
  if (Rc != 0) throw EOSError("Cannot start the upgrade step " + Script + ": " + std::strerror(Rc));
  if (ByService) {
    // The service manager restarts the program: copy now and wait for the result.
    int Status = 0;
    // Wait only when the service manager restarts the program. The copy must finish, with exit
    // status 0, before the program exits.
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
      throw EOSError("The upgrade step failed (see " + LogFile + ")");
  }
  LogInfo("Upgrade step " + Script + " started; the program ends now");
  // The flag is set and OnTerminate runs only after the step started, and under a service manager
  // only after it succeeded. The caller is expected to end the program then.
  FTerminateRequested = true;
  if (OnTerminate) OnTerminate();
}

// --- settings -------------------------------------------------------------------

TUpdateSettings TUpdateSettings::Load() {
  TUpdateSettings S;
  const TSettingsTree T = TSettingsTree::FromJSON(ProgramSettingsFile().Read("UpdateSettings", "Updater"));
  // Check stays on unless the value is "0". Unattended turns on only for exactly "1".
  if (T.HasValue("Check")) S.Check = Trim(T.Value("Check")) != "0";
  if (T.HasValue("Server")) S.Server = Trim(T.Value("Server"));
  if (T.HasValue("Port")) S.Port = Trim(T.Value("Port"));
  if (T.HasValue("Protocol")) S.Protocol = Trim(T.Value("Protocol"));
  if (T.HasValue("Unattended")) S.Unattended = Trim(T.Value("Unattended")) == "1";
  const std::string Restart = LowerCaseAscii(Trim(T.Value("Restart")));
  const char* Invocation = std::getenv("INVOCATION_ID");
  // "service" always selects the service manager. An empty or "auto" value selects it only when
  // the INVOCATION_ID environment variable is non-empty, which systemd sets for the services it
  // runs.
  if (Restart == "service" || ((Restart.empty() || Restart == "auto") && Invocation && *Invocation))
    S.Restart = TRestartMode::ServiceManager;
  return S;
}

std::vector<std::string> TUpdateSettings::Params() const {
  // Compared case-insensitively: "tcp" maps to tcp/ip and "https" to https, and anything else maps
  // to http.
  const std::string P = UpperCaseAscii(Protocol);
  return {"DriverID=DS", "Port=" + Port, "Server=" + Server,
          P == "TCP" ? "Protocol=tcp/ip" : P == "HTTPS" ? "Protocol=https" : "Protocol=http"};
}

// --- schema upgrade ----------------------------------------------------------------

std::string TdmQxUpdates::GetConstVer() const { return ProgramVersion().PoductCode() + "-ver"; }

// The schema version is kept in the qxconst row whose var_name is GetConstVer(), for example
// "ordexapp-ver".
void TdmQxUpdates::CheckSQLVersion(db::TConnection& Conn, const std::string& IdentDB) {
  const std::string Kind = Conn.DriverName();
  const std::string Program = ProgramVersion().Version();
  const std::string SQL = "select * from qxconst where (var_name='" + GetConstVer() + "')";
  db::TQuery iqGetConstDB(Conn, "iqGetConstDB");
  std::string DbVersion = "0.0.0";
  try {
    iqGetConstDB.SetSQL(SQL);
    iqGetConstDB.Open();
    if (!iqGetConstDB.IsEmpty()) DbVersion = Trim(iqGetConstDB.FieldByName("value").AsString());
  } catch (const std::exception&) {
    iqGetConstDB.Close();
  }
  // Nothing happens unless the program is newer than the database.
  if (CalcVerInt64(Program) <= CalcVerInt64(DbVersion)) return;
  LogInfo("Database " + IdentDB + " has schema version " + DbVersion + ", the program " + Program);
  if (!FUI.AskOkCancel("Проверка версии базы данных",
                       "Версии базы данных " + IdentDB + " и программного обесчения отличаются.\r\rВерсия базы данных: " +
                           DbVersion + "\rВерсия программы: " + Program + "\r\rОбновить базу данных ?"))
    return;
  const std::string Script = GetSQLUpdate(IdentDB, Kind, DbVersion);
  const TRunResult Run = RunSQL(Conn, Script);
  // Only a script in which every statement failed is shown as an error. The version row is still
  // written, so the upgrade is not offered again.
  if (Run.Statements > 0 && Run.Failed == Run.Statements)
    FUI.ShowError("Ни одна инструкция сценария обновления базы данных " + IdentDB +
                  " не выполнена; версия базы данных всё равно записана: " + Program);
  // The table may have been made by the script: read the row again then.
  if (!iqGetConstDB.Active()) iqGetConstDB.Open();
  // No row yet means a new one is appended with constid set. Otherwise the first row is edited.
  // Either way every field is rewritten below.
  if (iqGetConstDB.IsEmpty()) {
    iqGetConstDB.Append();
    iqGetConstDB.FieldByName("constid").SetAsString(GetConstVer());
  } else {
    iqGetConstDB.First();
    iqGetConstDB.Edit();
  }
  iqGetConstDB.FieldByName("var_name").SetAsString(GetConstVer());
  iqGetConstDB.FieldByName("username").SetAsString("");
  iqGetConstDB.FieldByName("comment").SetAsString("");
  iqGetConstDB.FieldByName("value").SetAsString(Program);
  iqGetConstDB.FieldByName("pub").SetAsLargeInt(0);
  iqGetConstDB.FieldByName("del").SetAsLargeInt(0);
  iqGetConstDB.Post();
  LogInfo("Database " + IdentDB + " now has schema version " + Program);
}

TdmQxUpdates::TRunResult TdmQxUpdates::RunSQL(db::TConnection& Conn, const std::string& SQLInp) {
  TRunResult Result;
  // Each statement and each error is written to this log. The UI's OpenSqlLog must return one for
  // the loop below.
  const std::unique_ptr<ISqlLog> Log = FUI.OpenSqlLog();
  for (const std::string& Statement : SplitText(SQLInp, ";")) {
    ++Result.Statements;
    try {
      // An empty piece between two ';' is counted and logged like a statement, then fails as
      // "Empty SQL statement".
      Log->Append("\r\n\r\n" + Statement + "\r\n\r\n");
      if (Statement.empty()) throw EDatabaseError("Empty SQL statement");
      Conn.ExecSQL(Statement);
    } catch (const std::exception& E) {
      // One failure does not stop the run. The following statements are still executed and
      // counted.
      ++Result.Failed;
      Log->Append(std::string("\r\n") + ErrorClassName(E) + "\rОШИБКА ВЫПОЛНЕНИЯ SQL: \r\n" + E.what() + "\r\n\r\n");
    }
  }
  return Result;
}

}  // namespace ordex::updater
