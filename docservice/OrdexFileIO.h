// Files of the content store: one RAII descriptor and the ways the store opens
// them. Readers share a file; a writer holds it exclusively while it writes a
// chunk. The sharing rules are advisory flock() locks, so they bind every
// process of the server but not unrelated programs. Offsets are 64-bit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ordex {
class TSyncedFolders;
}

namespace ordex::filestore {

// An open file descriptor, closed (and its lock released) on destruction.
class TFileHandle {
 public:
  TFileHandle() = default;
  explicit TFileHandle(int Fd) noexcept : FFd(Fd) {}
  ~TFileHandle();
  TFileHandle(TFileHandle&& Other) noexcept : FFd(Other.FFd) { Other.FFd = -1; }
  TFileHandle& operator=(TFileHandle&& Other) noexcept;
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  int Fd() const noexcept { return FFd; }
  const std::string& Path() const noexcept { return FPath; }
  void SetPath(std::string Path) { FPath = std::move(Path); }

 private:
  int FFd = -1;
  std::string FPath;  // for error messages
};

// Opens an existing file read-only under a shared lock. EFileError when it is
// missing or a writer holds it at this moment.
TFileHandle OpenShared(const std::string& Path);
// Opens a file for writing under an exclusive lock, waiting for current readers.
// Create: make it or empty it; otherwise it must exist (EFileError).
TFileHandle OpenExclusive(const std::string& Path, bool Create);

// Opens a file for writing without a lock (a transfer keeps it open across
// its chunks and locks it per chunk with TExclusiveLock). Create: make it when
// missing (never emptied here); otherwise it must exist (EFileError).
TFileHandle OpenForWriting(const std::string& Path, bool Create);

// Holds the exclusive lock of an open file for its lifetime, waiting for
// current readers first.
class TExclusiveLock {
 public:
  explicit TExclusiveLock(const TFileHandle& File);
  ~TExclusiveLock();
  TExclusiveLock(const TExclusiveLock&) = delete;
  TExclusiveLock& operator=(const TExclusiveLock&) = delete;

 private:
  int FFd;
};

// Empties the open file (EFileError on failure).
void Truncate(const TFileHandle& File);

// Size of the open file in bytes.
std::int64_t FileSize(const TFileHandle& File);
// Size of the open file in bytes, or -1 when it has no name left (removed).
std::int64_t LinkedSize(const TFileHandle& File);
// Reads up to Count bytes from Pos; fewer at the end of the file.
std::string ReadAt(const TFileHandle& File, std::int64_t Pos, std::size_t Count);
// Writes all of Bytes at Pos (EFileError on failure).
void WriteAt(const TFileHandle& File, std::int64_t Pos, std::string_view Bytes);
// Reads the whole file under a shared lock.
std::string ReadWholeFile(const std::string& Path);

// Flushes the file's data and size to the disk (fsync).
void SyncFile(const TFileHandle& File);
// Starts writing the file's bytes [From, To) to the disk without waiting for
// them (a hint: it promises nothing, SyncFile still does). From and To are
// rounded down to whole pages, so a page that a later append still fills is
// left alone. Returns the offset up to which writing was started.
std::int64_t StartWriteback(const TFileHandle& File, std::int64_t From, std::int64_t To);
// Flushes the entries of the folder at Path to the disk, so that a file made
// in it survives a crash (fsync of the folder).
void SyncFolder(const std::string& Path);
// SyncFolder of Path and of its Levels folders above it.
void SyncFolderUp(const std::string& Path, int Levels);
// SyncFolder of Path; of the Levels folders above it only when Known does not
// hold Path with its present identity, which it then records.
void SyncFolderUp(const std::string& Path, int Levels, TSyncedFolders& Known);

// Gives the file at From a second name To (a hard link, no copy), replacing
// whatever To named: linked under a temporary name first, then renamed over
// To, so To is always either its old file or From's. Makes To's folders.
void LinkReplacing(const std::string& From, const std::string& To);
// Removes the name Old when it names the same file as New (the file itself
// stays under New). False when they are different files or one is missing.
bool UnlinkIfSameFile(const std::string& Old, const std::string& New);

// True when a regular file exists at Path.
bool FileExists(const std::string& Path);

}  // namespace ordex::filestore
