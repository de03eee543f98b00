/*
 * Gives the document store its POSIX file access: handles that own a descriptor, flock-based
 * shared and exclusive locks, positioned reads and writes, syncing of files and folders, and
 * hard-link replacement. Readers open with OpenShared, which fails at once while a writer holds
 * the lock. Writers either open with OpenForWriting and wrap each chunk in a TExclusiveLock, or
 * use OpenExclusive, which keeps the lock until the handle closes. Content counts as durable after
 * SyncFile, and its folders after SyncFolderUp, which records flushed folders in TSyncedFolders.
 * Every failure throws EFileError with the path and the system's error text.
 */
#include "docservice/OrdexFileIO.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/qxError.h"
#include "config/qxroot.h"

namespace ordex::filestore {

// Positions arrive as std::int64_t and are cast to off_t, so a narrower off_t would truncate
// offsets past 2 GiB.
static_assert(sizeof(off_t) >= 8, "the store needs 64-bit file offsets");

namespace {

std::string SysText(int Err) { return std::strerror(Err); }

[[noreturn]] void ThrowFileError(const std::string& What, const std::string& Path, int Err) {
  throw EFileError(What + " \"" + Path + "\": " + SysText(Err));
}

// flock() retried on EINTR; returns 0 or the errno.
int LockFile(int Fd, int Operation) {
  // With LOCK_NB a conflicting lock makes flock fail with EWOULDBLOCK, which is returned like any
  // other error except EINTR.
  while (::flock(Fd, Operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

TFileHandle::~TFileHandle() {
  if (FFd >= 0) ::close(FFd);  // closing also releases the flock
}

// The handle's own descriptor is closed before it takes the other's, and the moved-from handle is
// left at -1 so its destructor closes nothing.
TFileHandle& TFileHandle::operator=(TFileHandle&& Other) noexcept {
  if (this != &Other) {
    if (FFd >= 0) ::close(FFd);
    FFd = Other.FFd;
    FPath = std::move(Other.FPath);
    Other.FFd = -1;
  }
  return *this;
}

TFileHandle OpenShared(const std::string& Path) {
  TFileHandle File(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (File.Fd() < 0) ThrowFileError("Не удалось открыть файл", Path, errno);
  File.SetPath(Path);
  // A writer holds the exclusive lock only while it writes one chunk; a reader
  // does not wait for it but fails, as a sharing violation would.
  if (const int Err = LockFile(File.Fd(), LOCK_SH | LOCK_NB); Err != 0) {
    if (Err == EWOULDBLOCK)
      throw EFileError("Файл занят: на сервере идёт его запись. Повторите попытку позже.\rНазвание файла: " + Path);
    ThrowFileError("Не удалось заблокировать файл", Path, Err);
  }
  return File;
}

// With Create an existing file keeps its contents here; a caller that needs it empty takes the
// exclusive lock and then calls Truncate, as OpenExclusive does.
TFileHandle OpenForWriting(const std::string& Path, bool Create) {
  // Never O_TRUNC at open: the file is emptied only once the lock is held, so a
  // reader in the middle of a range never sees it shrink under it.
  const int Flags = O_RDWR | O_CLOEXEC | (Create ? O_CREAT : 0);
  TFileHandle File(::open(Path.c_str(), Flags, 0644));
  if (File.Fd() < 0) ThrowFileError("Не удалось открыть файл", Path, errno);
  File.SetPath(Path);
  return File;
}

// Blocks until the lock is granted. Only the descriptor number is kept, so the handle must outlive
// the lock, whose destructor unlocks but does not close.
TExclusiveLock::TExclusiveLock(const TFileHandle& File) : FFd(File.Fd()) {
  if (const int Err = LockFile(FFd, LOCK_EX); Err != 0) ThrowFileError("Не удалось заблокировать файл", File.Path(), Err);
}

TExclusiveLock::~TExclusiveLock() { LockFile(FFd, LOCK_UN); }

void Truncate(const TFileHandle& File) {
  if (::ftruncate(File.Fd(), 0) != 0) ThrowFileError("Не удалось очистить файл", File.Path(), errno);
}

TFileHandle OpenExclusive(const std::string& Path, bool Create) {
  TFileHandle File = OpenForWriting(Path, Create);
  if (const int Err = LockFile(File.Fd(), LOCK_EX); Err != 0)
    ThrowFileError("Не удалось заблокировать файл", Path, Err);
  if (Create) Truncate(File);
  return File;
}

std::int64_t FileSize(const TFileHandle& File) {
  struct stat St {};
  if (::fstat(File.Fd(), &St) != 0) ThrowFileError("Не удалось прочитать размер файла", File.Path(), errno);
  return static_cast<std::int64_t>(St.st_size);
}

std::int64_t LinkedSize(const TFileHandle& File) {
  struct stat St {};
  if (::fstat(File.Fd(), &St) != 0) ThrowFileError("Не удалось прочитать размер файла", File.Path(), errno);
  // A link count of 0 means the path no longer names this open file, because it was unlinked or
  // replaced by rename; -1 reports that case apart from a real size.
  return St.st_nlink == 0 ? -1 : static_cast<std::int64_t>(St.st_size);
}

// A range that crosses the end of the file comes back short: with Count 10 at position Size-4,
// four bytes are returned.
std::string ReadAt(const TFileHandle& File, std::int64_t Pos, std::size_t Count) {
  std::string Buffer(Count, '\0');
  std::size_t Done = 0;
  while (Done < Count) {
    const ssize_t N = ::pread(File.Fd(), Buffer.data() + Done, Count - Done, static_cast<off_t>(Pos + static_cast<std::int64_t>(Done)));
    if (N < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("Ошибка чтения файла", File.Path(), errno);
    }
    if (N == 0) break;  // end of file
    Done += static_cast<std::size_t>(N);
  }
  Buffer.resize(Done);
  return Buffer;
}

void WriteAt(const TFileHandle& File, std::int64_t Pos, std::string_view Bytes) {
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = ::pwrite(File.Fd(), Bytes.data() + Done, Bytes.size() - Done, static_cast<off_t>(Pos + static_cast<std::int64_t>(Done)));
    if (N < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("Ошибка записи файла", File.Path(), errno);
    }
    Done += static_cast<std::size_t>(N);
  }
}

void SyncFile(const TFileHandle& File) {
  while (::fsync(File.Fd()) != 0) {
    if (errno != EINTR) ThrowFileError("Не удалось записать файл на диск", File.Path(), errno);
  }
}

// For example, with 4096-byte pages, From 5000 and To 9000 become 4096 and 8192; writeback starts
// for that page and 8192 is returned so the next call continues from there. A range inside one
// page starts nothing and returns From.
std::int64_t StartWriteback(const TFileHandle& File, std::int64_t From, std::int64_t To) {
  static const std::int64_t Page = std::max<long>(::sysconf(_SC_PAGESIZE), 512);
  From -= From % Page;
  To -= To % Page;
  if (To <= From) return From;
  // Errors are of no consequence: the content is synced in full before it
  // counts as stored, and a file system without this call writes it then.
  ::sync_file_range(File.Fd(), From, To - From, SYNC_FILE_RANGE_WRITE);
  return To;
}

namespace {

TFileHandle OpenFolder(const std::string& Path) {
  TFileHandle Folder(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Folder.Fd() < 0) ThrowFileError("Не удалось открыть папку", Path, errno);
  Folder.SetPath(Path);
  return Folder;
}

}  // namespace

void SyncFolder(const std::string& Path) { SyncFile(OpenFolder(Path)); }

// Levels counts the folders above Path: Levels 1 syncs Path and its parent. The loop also stops
// when a relative path runs out of parents.
void SyncFolderUp(const std::string& Path, int Levels) {
  std::filesystem::path Dir(Path);
  for (int Level = 0; Level <= Levels && !Dir.empty(); ++Level, Dir = Dir.parent_path()) SyncFolder(Dir.string());
}

// Path is flushed on every call. Its ancestors are flushed only when Path, matched by device and
// inode as well as by name, is not already recorded.
void SyncFolderUp(const std::string& Path, int Levels, TSyncedFolders& Known) {
  const TFileHandle Folder = OpenFolder(Path);
  SyncFile(Folder);
  struct stat St {};
  if (::fstat(Folder.Fd(), &St) != 0) ThrowFileError("Не удалось прочитать папку", Path, errno);
  if (Known.Contains(Path, St.st_dev, St.st_ino)) return;
  // Recorded only once every folder above is flushed too.
  const std::filesystem::path Parent = std::filesystem::path(Path).parent_path();
  // At the root the parent path equals the path itself, so the climb stops there.
  if (Levels > 0 && !Parent.empty() && Parent != std::filesystem::path(Path)) SyncFolderUp(Parent.string(), Levels - 1);
  Known.Add(Path, St.st_dev, St.st_ino);
}

// The size is read once under the shared lock. A file that shrinks before the read yields fewer
// bytes, and growth after the fstat is not read.
std::string ReadWholeFile(const std::string& Path) {
  const TFileHandle File = OpenShared(Path);
  const std::int64_t Size = FileSize(File);
  return ReadAt(File, 0, static_cast<std::size_t>(Size));
}

// The link is made under To + ".link" and renamed over To, so To names either the old file or the
// new one at every moment. A hard link needs From and To on the same file system.
void LinkReplacing(const std::string& From, const std::string& To) {
  std::error_code Ec;
  std::filesystem::create_directories(std::filesystem::path(To).parent_path(), Ec);
  if (Ec) throw EFileError("Не удалось создать папку для \"" + To + "\": " + Ec.message());
  const std::string Temp = To + ".link";
  // A temporary file left by an earlier failed call would make link fail with EEXIST.
  if (::unlink(Temp.c_str()) != 0 && errno != ENOENT) ThrowFileError("Не удалось удалить файл", Temp, errno);
  if (::link(From.c_str(), Temp.c_str()) != 0)
    ThrowFileError("Не удалось связать файл \"" + From + "\" с", Temp, errno);
  if (::rename(Temp.c_str(), To.c_str()) != 0) {
    // errno is saved before the cleanup unlink can overwrite it.
    const int Err = errno;
    ::unlink(Temp.c_str());
    ThrowFileError("Не удалось переименовать файл \"" + Temp + "\" в", To, Err);
  }
}

// Old is removed only when both paths name the same inode, for example after LinkReplacing made
// New a second name for it. A missing path or a different file returns false.
bool UnlinkIfSameFile(const std::string& Old, const std::string& New) {
  struct stat A {}, B {};
  if (::stat(Old.c_str(), &A) != 0 || ::stat(New.c_str(), &B) != 0) return false;
  if (A.st_dev != B.st_dev || A.st_ino != B.st_ino) return false;
  if (::unlink(Old.c_str()) != 0) ThrowFileError("Не удалось удалить файл", Old, errno);
  return true;
}

bool FileExists(const std::string& Path) {
  struct stat St {};
  // Directories and paths that cannot be stat'ed both count as absent.
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

}  // namespace ordex::filestore
