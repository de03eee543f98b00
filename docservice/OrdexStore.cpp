// Stored contents and transfers: where the content of a file's newest version
// lives on disk, the chunked upload, the ranged download, the stored size and
// the diagnostic transfer methods.
//
// Layout: <storage root>\oxupload\<main folder>\<year>\<MM>\<DD>\<version id>,
// backslashes turned into the platform separator. The main folder id and the
// version id come from clients, so both are checked before they become path
// components: a text that could name another folder is refused.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "docservice/OrdexAccess.h"
#include "docservice/OrdexFileIO.h"
#include "docservice/OrdexInternal.h"
#include "docservice/dmOrdexServerClass.h"

namespace ordex {

namespace {

constexpr std::size_t UploadBlockSize = 1048576;              // one upload write
constexpr std::int64_t MaxRangeLength = 2147483647;           // a range is below 2 GiB
constexpr std::int64_t MaxRangeBytes = std::int64_t{64} << 20;  // bytes one range may read

// Refuses an identifier that would not stay one path component: "." or "..",
// a separator of either kind, NUL or another control character, and (unless
// AllowEmpty) an empty one.
void CheckPathComponent(const std::string& Value, const char* What, bool AllowEmpty) {
  if (Value.empty() && AllowEmpty) return;
  if (Value.empty())
    throw EArgumentError(std::string("Пустой ") + What + ": путь хранения файла не может быть построен");
  bool Bad = Value == "." || Value == "..";
  for (const char C : Value) {
    const auto U = static_cast<unsigned char>(C);
    if (C == '/' || C == '\\' || U < 32 || U == 127) Bad = true;
  }
  if (!Bad) return;
  std::string Shown;
  for (const char C : Value) {
    const auto U = static_cast<unsigned char>(C);
    if (U < 32 || U == 127) {
      static const char Hex[] = "0123456789abcdef";
      Shown += "\\x";
      Shown += Hex[U >> 4];
      Shown += Hex[U & 15];
    } else {
      Shown += C;
    }
  }
  throw EArgumentError(std::string("Недопустимый ") + What + " для пути хранения файла: \"" + Shown + "\"");
}

std::string StorageRoot() {
  std::string Root = qxroot().GetDirFiles();
  // An empty root would put the store at the top of the file system.
  if (Trim(Root).empty()) throw EFileError("Не задана папка хранения файлов (DirFiles) основного подключения");
  return Root;
}

// The storage path for a main folder, a date and a version id (all checked).
// A reader may build a path with an empty id (a file without versions or
// without a folder): such a path names no stored content, so the reader gets
// the usual "not found" error. A writer never gets one: nothing may be created
// under it.
std::string BuildStorePath(const std::string& Root, const std::string& MainFolder, const std::string& Year,
                           const std::string& Month, const std::string& Day, const std::string& IDHist,
                           bool ForReading) {
  CheckPathComponent(MainFolder, "идентификатор основной папки", ForReading);
  CheckPathComponent(IDHist, "идентификатор версии", ForReading);
  const std::string Raw = Root + "\\oxupload\\" + MainFolder + "\\" + Year + "\\" + PadLeftText(Month, 2, '0') +
                          "\\" + PadLeftText(Day, 2, '0') + "\\" + IDHist;
  return NormalizePath(Raw);
}

// Splits a date column into unpadded year, month and day texts; NULL gives the zero date.
void DateParts(const db::TField& Field, std::string& Year, std::string& Month, std::string& Day) {
  const TDateTimeParts P = DecodeDateTime(Field.IsNull() ? 0.0 : Field.AsDateTime());
  Year = std::to_string(P.Year);
  Month = std::to_string(P.Month);
  Day = std::to_string(P.Day);
}

void ZeroDateParts(std::string& Year, std::string& Month, std::string& Day) {
  const TDateTimeParts P = DecodeDateTime(0.0);
  Year = std::to_string(P.Year);
  Month = std::to_string(P.Month);
  Day = std::to_string(P.Day);
}

std::string DiagnosticPath(const char* Name) {
  return NormalizePath(StorageRoot() + "\\diagnostic\\" + Name);
}

// Appends Stream to an open file under its exclusive lock (Create: the file is
// emptied first). Writes in blocks of at most 1 MiB, straight from the
// caller's bytes. Returns the stored size, or -1 when the file has no name
// any more.
std::int64_t AppendChunk(const filestore::TFileHandle& File, std::string_view Stream, bool Create) {
  const filestore::TExclusiveLock Lock(File);
  std::int64_t Pos = filestore::FileSize(File);
  // A file made for this upload is empty already; emptying it again would
  // also make the file system start writing it out when it is closed.
  if (Create && Pos != 0) {
    filestore::Truncate(File);
    Pos = 0;
  }
  std::size_t Offset = 0;
  while (true) {
    const std::size_t N = std::min(UploadBlockSize, Stream.size() - Offset);
    filestore::WriteAt(File, Pos, Stream.substr(Offset, N));
    Pos += static_cast<std::int64_t>(N);
    Offset += N;
    if (N < UploadBlockSize) break;  // the first short block ends the copy
  }
  return filestore::LinkedSize(File);
}

// How long a session reuses a resolved download path at most, and how many it keeps.
constexpr auto ReadPathLifetime = std::chrono::seconds(2);
constexpr std::size_t MaxReadPaths = 16;

}  // namespace

bool TOrdexServerClass::GetLastHistoryInfo(const std::string& fileid, std::string& myYear, std::string& myMonth,
                                           std::string& myDay, std::string& IDHist) {
  iqGetLastHistory.Close();
  iqGetLastHistory.ParamByName("fileid").SetText(fileid);
  iqGetLastHistory.Open();
  if (iqGetLastHistory.IsEmpty()) {
    IDHist.clear();
    ZeroDateParts(myYear, myMonth, myDay);
    return false;
  }
  IDHist = iqGetLastHistory.FieldByName("histid").AsString();
  DateParts(iqGetLastHistory.FieldByName("datecreate"), myYear, myMonth, myDay);
  return true;
}

bool TOrdexServerClass::GetDateCreateFileInfo(const std::string& fileid, std::string& myYear, std::string& myMonth,
                                              std::string& myDay) {
  iqFileInfo.Close();
  iqFileInfo.ParamByName("fileid").SetText(fileid);
  iqFileInfo.Open();
  if (iqFileInfo.IsEmpty()) {
    ZeroDateParts(myYear, myMonth, myDay);
    return false;
  }
  DateParts(iqFileInfo.FieldByName("datecreate"), myYear, myMonth, myDay);
  return true;
}

// Which version a session sees: every closed version, and the open changes
// (update columns still NULL) that its own login opened in this run. Other
// logins keep reading the last closed version while a change is uploaded, and
// an upload cut off by a crash or a stop is seen by nobody. A writer sees only
// its open changes.
TOrdexServerClass::TStoredVersion TOrdexServerClass::SessionVersion(const std::string& FileID, bool ForWriting) {
  TStoredVersion V;
  db::TQuery Q(dmQxSrvConnects->cnQxConn, "iqSessionVersion");
  // A few candidates, newest first; a login's abandoned changes of earlier runs are skipped.
  constexpr int Candidates = 8;
  Q.SetSQL(std::string("SELECT h.histid, h.datecreate, h.dateupdate FROM oxHistory h WHERE (h.fileid=:fileid) AND ") +
           (ForWriting ? "(h.dateupdate IS NULL) AND (h.usercreate=:login)"
                       : "((h.dateupdate IS NOT NULL) OR (h.usercreate=:login))") +
           " ORDER BY h.ordnum DESC LIMIT " + std::to_string(Candidates));
  Q.ParamByName("fileid").SetText(FileID);
  Q.ParamByName("login").SetText(Sess.Login);
  Q.Open();
  const TOpenChanges& Changes = qxroot().OpenChanges();
  for (Q.First(); !Q.Eof(); Q.Next()) {
    const bool Closed = !Q.FieldByName("dateupdate").IsNull();
    const std::string HistID = Q.FieldByName("histid").AsString();
    if (Closed ? ForWriting : !Changes.IsOpenedBy(HistID, Sess.Login)) continue;
    V.HistID = HistID;
    DateParts(Q.FieldByName("datecreate"), V.Year, V.Month, V.Day);
    return V;
  }
  if (!ForWriting && Q.RecordCount() == Candidates) {
    // Many abandoned changes on top: the newest closed version.
    Q.SetSQL("SELECT h.histid, h.datecreate FROM oxHistory h WHERE (h.fileid=:fileid) AND "
             "(h.dateupdate IS NOT NULL) ORDER BY h.ordnum DESC LIMIT 1");
    Q.ParamByName("fileid").SetText(FileID);
    Q.Open();
    if (!Q.IsEmpty()) {
      V.HistID = Q.FieldByName("histid").AsString();
      DateParts(Q.FieldByName("datecreate"), V.Year, V.Month, V.Day);
      return V;
    }
  }
  ZeroDateParts(V.Year, V.Month, V.Day);
  return V;
}

std::string TOrdexServerClass::ContentPath(const std::string& FileID, const TStoredVersion& V, bool IsExcept) {
  const std::string Root = StorageRoot();
  const std::string MainFolder = GetMainFolderID(GetTreeID(FileID));
  // IsExcept marks the readers (downloads, sizes, previews); without it the
  // path is the place an upload writes to.
  const std::string Primary = BuildStorePath(Root, MainFolder, V.Year, V.Month, V.Day, V.HistID, IsExcept);
  if (filestore::FileExists(Primary)) return Primary;

  // Contents stored under the file row's creation date are still found.
  std::string Year, Month, Day;
  GetDateCreateFileInfo(FileID, Year, Month, Day);
  const std::string Fallback = BuildStorePath(Root, MainFolder, Year, Month, Day, V.HistID, IsExcept);
  if (filestore::FileExists(Fallback)) return Fallback;

  if (IsExcept) throw EFileError("Файл не найден на сервере!\rНазвание файла: \r" + Primary + "\r" + Fallback);
  return Primary;
}

std::int64_t TOrdexServerClass::SyncContent(const std::string& FileID, const TStoredVersion& V) {
  const std::string Path = ContentPath(FileID, V, true);
  const filestore::TFileHandle File = filestore::OpenShared(Path);
  filestore::SyncFile(File);
  // The folders of the path may be new as well: each one's entry in its
  // parent is flushed, from the content's folder (<DD>) up through <MM>,
  // <year>, the main folder and "oxupload" to the storage root. Once this run
  // has done that for a folder, later contents in it flush only the folder.
  filestore::SyncFolderUp(std::filesystem::path(Path).parent_path().string(), 5, qxroot().SyncedFolders());
  return filestore::FileSize(File);
}

std::vector<std::pair<std::string, std::string>> TOrdexServerClass::SubtreeContents(const std::string& TreeID,
                                                                                    const std::string& From,
                                                                                    const std::string& To) {
  if (Trim(qxroot().GetDirFiles()).empty()) return {};  // no store, nothing stored
  const std::string Root = StorageRoot();
  std::vector<std::pair<std::string, std::string>> Out;
  std::set<std::string> Seen{TreeID}, Paths;
  std::vector<std::string> Folders{TreeID};
  db::TQuery Children(dmQxSrvConnects->cnQxConn, "iqSubtreeFolders");
  Children.SetSQL("SELECT t.treeid FROM oxTree t WHERE (t.parent_treeid=:treeid)");
  db::TQuery Versions(dmQxSrvConnects->cnQxConn, "iqSubtreeVersions");
  Versions.SetSQL("SELECT h.histid, h.datecreate AS hdate, f.datecreate AS fdate FROM oxFiles f "
                  "JOIN oxHistory h ON (h.fileid=f.fileid) WHERE (f.treeid=:treeid)");
  for (std::size_t I = 0; I < Folders.size(); ++I) {
    detail::OpenWith(Children, "treeid", Folders[I]);
    for (Children.First(); !Children.Eof(); Children.Next()) {
      std::string Child = Children.Fields(0).AsString();
      if (Seen.insert(Child).second) Folders.push_back(std::move(Child));  // a cycle is walked once
    }
    detail::OpenWith(Versions, "treeid", Folders[I]);
    for (Versions.First(); !Versions.Eof(); Versions.Next()) {
      const std::string HistID = Versions.FieldByName("histid").AsString();
      // A content may sit under the version's date or under the file row's.
      for (const char* DateColumn : {"hdate", "fdate"}) {
        std::string Year, Month, Day, Old;
        DateParts(Versions.FieldByName(DateColumn), Year, Month, Day);
        try {
          Old = BuildStorePath(Root, From, Year, Month, Day, HistID, true);
        } catch (const EArgumentError&) {
          continue;  // an id that cannot be a path names no stored content
        }
        if (!filestore::FileExists(Old) || !Paths.insert(Old).second) continue;
        Out.emplace_back(Old, BuildStorePath(Root, To, Year, Month, Day, HistID, false));
      }
    }
  }
  return Out;
}

std::string TOrdexServerClass::GetServerFileName(const std::string& FileID, bool IsExcept) {
  // Every chunk of a transfer asks for the path: its few lookups read one
  // snapshot in one transaction.
  const db::TReadTransaction Snapshot(dmQxSrvConnects->cnQxConn);
  TStoredVersion V;
  if (!IsExcept) V = SessionVersion(FileID, true);  // an upload goes into the session's own open change
  if (V.HistID.empty()) V = SessionVersion(FileID, false);
  return ContentPath(FileID, V, IsExcept);
}

std::string TOrdexServerClass::GetClientFileName(const std::string& FileID) {
  iqFileInfo.Close();
  iqFileInfo.ParamByName("fileid").SetText(FileID);
  iqFileInfo.Open();
  std::string TreeID, FileName, FileExt;
  if (!iqFileInfo.IsEmpty()) {
    TreeID = iqFileInfo.FieldByName("treeid").AsString();
    FileName = iqFileInfo.FieldByName("filename").AsString();
    FileExt = iqFileInfo.FieldByName("fileext").AsString();
  }
  return GetCliTree(TreeID) + "\\" + Trim(FileName) + "." + Trim(FileExt);
}

TOrdexServerClass::TUploadTarget& TOrdexServerClass::UploadTarget(const std::string& FileID, bool Create) {
  // A "Start" chunk resolves again: it may have to make the file anew.
  if (FUpload && !Create && FUpload->FileID == FileID &&
      qxroot().OpenChanges().IsOpenedBy(FUpload->HistID, Sess.Login))
    return *FUpload;
  FUpload.reset();  // the file of an earlier upload is closed
  TUploadTarget Target;
  Target.FileID = FileID;
  {
    const db::TReadTransaction Snapshot(dmQxSrvConnects->cnQxConn);
    // Contents are written only into an open change of this session's login:
    // a closed version is never rewritten under its readers.
    const TStoredVersion V = SessionVersion(FileID, true);
    if (V.HistID.empty())
      throw EArgumentError("PutBigFileToServer: у файла нет открытого изменения (NewChange) этого пользователя: "
                           "fileid=\"" + FileID + "\"");
    Target.HistID = V.HistID;
    Target.Path = ContentPath(FileID, V, false);
  }
  const std::filesystem::path Dir = std::filesystem::path(Target.Path).parent_path();
  std::error_code Ec;
  std::filesystem::create_directories(Dir, Ec);
  if (Ec) throw EFileError("Не удалось создать папку \"" + Dir.string() + "\": " + Ec.message());
  Target.File = filestore::OpenForWriting(Target.Path, Create);
  FUpload = std::move(Target);
  return *FUpload;
}

void TOrdexServerClass::DropUploadTarget(const std::string& FileID) {
  if (FUpload && FUpload->FileID == FileID) FUpload.reset();
}

std::string TOrdexServerClass::PutBigFileToServer(const std::string& FileID, std::string_view Stream,
                                                  const std::string& /*FileSize*/, const std::string& Status) {
  access::RequireFileWrite(*this, FileID);
  const bool Create = Status == "Start";
  TUploadTarget& Target = UploadTarget(FileID, Create);
  std::int64_t Stored = -1;
  try {
    Stored = AppendChunk(Target.File, Stream, Create);
  } catch (...) {
    FUpload.reset();  // the next chunk opens the file again
    throw;
  }
  // The disk writes what has arrived while the next chunks travel, so that
  // the sync at EndChange waits only for the last of them.
  if (Stored > 0)
    Target.WrittenBack = filestore::StartWriteback(Target.File, std::min(Target.WrittenBack, Stored), Stored);
  return std::to_string(Stored);
}

std::string TOrdexServerClass::ReadPath(const std::string& FileID, bool Fresh) {
  const auto Now = std::chrono::steady_clock::now();
  // Read before resolving: a change committed meanwhile makes the entry stale.
  const std::uint64_t Generation = qxroot().StoreGeneration(FileID);
  const auto It = FReadTargets.find(FileID);
  if (It != FReadTargets.end()) {
    if (!Fresh && It->second.Generation == Generation && Now - It->second.Resolved < ReadPathLifetime)
      return It->second.Path;
    FReadTargets.erase(It);
  }
  std::string Path = GetServerFileName(FileID, true);
  if (FReadTargets.size() >= MaxReadPaths) FReadTargets.clear();
  FReadTargets.emplace(FileID, TReadTarget{Path, Generation, Now});
  return Path;
}

TStreamBytes TOrdexServerClass::GetFilePart(const std::string& FileID, std::int64_t PosFrom, std::int64_t PosTo) {
  const TStoredRange Range = GetFilePartRange(FileID, PosFrom, PosTo);
  if (Range.Count == 0) return {};
  try {
    return filestore::ReadAt(*Range.File, Range.Pos, static_cast<std::size_t>(Range.Count));
  } catch (const std::bad_alloc&) {
    throw EArgumentError("GetFilePart: недостаточно памяти для диапазона " + std::to_string(Range.Count) + " байт");
  }
}

TStoredRange TOrdexServerClass::GetFilePartRange(const std::string& FileID, std::int64_t PosFrom, std::int64_t PosTo) {
  // The rights check and the path (when it is resolved again) read one snapshot.
  std::optional<db::TReadTransaction> Snapshot(std::in_place, dmQxSrvConnects->cnQxConn);
  access::RequireFileRead(*this, FileID);
  // The range is checked in 64 bits: it may start anywhere in a file of any
  // size, but it must not start before the file and must be shorter than 2 GiB.
  if (PosFrom < 0)
    throw EArgumentError("GetFilePart: недопустимая начальная позиция " + std::to_string(PosFrom));
  if (PosTo >= PosFrom && PosTo - PosFrom >= MaxRangeLength)
    throw EArgumentError("GetFilePart: запрошенный диапазон не меньше 2 ГБ (" + std::to_string(PosFrom) + ".." +
                         std::to_string(PosTo) + ")");
  filestore::TFileHandle File;
  try {
    const std::string Path = ReadPath(FileID, false);
    Snapshot.reset();
    File = filestore::OpenShared(Path);
  } catch (const EFileError&) {
    Snapshot.reset();
    // A kept path may name a content moved or replaced meanwhile.
    File = filestore::OpenShared(ReadPath(FileID, true));
  }
  if (PosTo < PosFrom) return {};
  const std::int64_t Size = filestore::FileSize(File);
  if (PosFrom >= Size) return {};
  // The size is read under the shared lock, which the range keeps until it
  // has been sent: writers wait for it, so the range stays as measured.
  // Only what the file holds is allocated, however far the range reaches.
  const std::int64_t Count = std::min(PosTo - PosFrom + 1, Size - PosFrom);
  // Each range is one answer in memory: a client reads a large file in parts.
  if (Count > MaxRangeBytes)
    throw EArgumentError("GetFilePart: диапазон " + std::to_string(Count) + " байт больше допустимых " +
                         std::to_string(MaxRangeBytes) + "; файл читается частями");
  return {std::make_shared<const filestore::TFileHandle>(std::move(File)), PosFrom, Count};
}

std::string TOrdexServerClass::GetFileSizeServer(const std::string& FileID) {
  std::string Path;
  {
    // The rights check and the path read one snapshot.
    const db::TReadTransaction Snapshot(dmQxSrvConnects->cnQxConn);
    access::RequireFileSizeRead(*this, FileID);
    // A download (or a resumed upload) starts here: the path is resolved afresh.
    Path = ReadPath(FileID, true);
  }
  const filestore::TFileHandle File = filestore::OpenShared(Path);
  return std::to_string(filestore::FileSize(File));
}

std::optional<TStreamBytes> TOrdexServerClass::GetFileFromServer(const std::string& /*FileID*/,
                                                                 std::int64_t /*PosFrom*/, std::int64_t /*PosTo*/) {
  return std::nullopt;  // offered for old clients; ranges are served by GetFilePart
}

// --- Diagnostic transfers on fixed files: <storage root>/diagnostic/download.bin
// (served) and <storage root>/diagnostic/upload.bin (written). No database row is used.

TStreamBytes TOrdexServerClass::GetFile(std::string& FileSize) {
  std::string Bytes = filestore::ReadWholeFile(DiagnosticPath("download.bin"));
  FileSize = std::to_string(Bytes.size());
  return Bytes;
}

std::string TOrdexServerClass::GetFileSize() {
  const std::string Path = DiagnosticPath("download.bin");
  if (!filestore::FileExists(Path)) throw EFileError("Файл не найден! \rИмя файла: " + Path);
  const filestore::TFileHandle File = filestore::OpenShared(Path);
  return std::to_string(filestore::FileSize(File));
}

std::string TOrdexServerClass::PutFile(std::string_view Stream, const std::string& /*FileSize*/) {
  try {
    const filestore::TFileHandle File = filestore::OpenExclusive(DiagnosticPath("upload.bin"), true);
    filestore::WriteAt(File, 0, Stream);
    return std::to_string(Stream.size());
  } catch (const std::exception&) {
    return "-1";  // the diagnostic upload reports any failure as -1
  }
}

std::string TOrdexServerClass::PutBigFile(std::string_view Stream, const std::string& /*FileSize*/,
                                          const std::string& Status) {
  const bool Create = Status == "Start";
  return std::to_string(AppendChunk(filestore::OpenForWriting(DiagnosticPath("upload.bin"), Create), Stream, Create));
}

}  // namespace ordex
