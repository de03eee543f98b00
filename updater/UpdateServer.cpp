// The update server's class, served from a release folder.
#include "updater/UpdateServer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/qxBase.h"
#include "common/qxError.h"
#include "updater/dmQxUpdate.h"

namespace ordex::updater {

namespace fs = std::filesystem;

namespace {

// A name from a client that becomes one path component: letters, digits, '.',
// '_' and '-', not starting with '.', at most 100 characters.
std::string Component(const std::string& Text, const char* What) {
  // Trims first and checks the trimmed text, but the error quotes the text as received. Because
  // '/' is not allowed and a leading '.' is refused, a single component can never be ".", ".." or
  // a nested path. For example, "ordexapp" passes, while "../etc" and ".hidden" throw
  // EArgumentError.
  const std::string T = Trim(Text);
  const bool Ok = !T.empty() && T.size() <= 100 && T.front() != '.' &&
                  std::all_of(T.begin(), T.end(), [](unsigned char C) {
                    return std::isalnum(C) || C == '.' || C == '_' || C == '-';
                  });
  if (!Ok) throw EArgumentError(std::string("Not a valid ") + What + ": '" + Text + "'");
  return T;
}

// A version text: digits separated by dots.
std::string VersionText(const std::string& Text) {
  // The first and last characters must be digits and ".." may not appear, so "2.3.20" passes while
  // "2.", ".2", "2..3" and "2.3a" throw EArgumentError.
  const std::string T = Trim(Text);
  const bool Ok = !T.empty() && T.size() <= 50 && std::isdigit(static_cast<unsigned char>(T.front())) &&
                  std::isdigit(static_cast<unsigned char>(T.back())) &&
                  T.find("..") == std::string::npos &&
                  std::all_of(T.begin(), T.end(), [](unsigned char C) { return std::isdigit(C) || C == '.'; });
  if (!Ok) throw EArgumentError("Not a valid version: '" + Text + "'");
  return T;
}

std::string ReadText(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw EFileError("Cannot read " + Path.string());
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// Files "<version><Ext>" of Dir with a version of FromVersion or later, in version order.
std::vector<fs::path> VersionFiles(const fs::path& Dir, const std::string& Ext, const std::string& FromVersion) {
  // A missing directory, or one that cannot be listed, gives an empty list instead of an error.
  // Files are compared by the numeric value of their stem, so "10.0.sql" sorts after "9.0.sql".
  const std::int64_t From = TdmQxUpdates::CalcVerInt64(FromVersion);
  std::vector<std::pair<std::int64_t, fs::path>> Found;
  std::error_code Ec;
  if (!fs::is_directory(Dir, Ec)) return {};
  for (const auto& E : fs::directory_iterator(Dir, Ec)) {
    if (!E.is_regular_file() || E.path().extension() != Ext) continue;
    try {
      // A stem that is not a version makes VersionText throw. The catch below skips such files.
      const std::string V = VersionText(E.path().stem().string());
      const std::int64_t N = TdmQxUpdates::CalcVerInt64(V);
      if (N >= From) Found.emplace_back(N, E.path());
    } catch (const std::exception&) {
      // Not a version-named file: not part of the release.
    }
  }
  // The pairs sort by version number first, and by path only when two stems give the same number.
  std::sort(Found.begin(), Found.end());
  std::vector<fs::path> Out;
  for (auto& F : Found) Out.push_back(std::move(F.second));
  return Out;
}

// Per-connection state. The archive path chosen by GetFileUpdate is kept here so that later size
// and range calls on the same session read that same file.
struct TUpdateSession {
  std::shared_ptr<const TReleaseFolder> Release;
  std::string Archive;  // prepared by GetFileUpdate

  const std::string& Prepared() const {
    // Any size or range call made before a successful GetFileUpdate on this session throws
    // EArgumentError.
    if (Archive.empty()) throw EArgumentError("No update archive is prepared on this connection: call GetFileUpdate first");
    return Archive;
  }
};

}  // namespace

TReleaseFolder::TReleaseFolder(std::string Root) : FRoot(std::move(Root)) {}

std::string TReleaseFolder::NewestVersion(const std::string& Product) const {
  // The product name must pass Component, so it cannot reach outside the release root.
  const fs::path File = fs::path(FRoot) / Component(Product, "product") / "VERSION";
  std::error_code Ec;
  if (!fs::is_regular_file(File, Ec)) throw EFileError("No release of the product '" + Trim(Product) + "'");
  std::string Text = ReadText(File);
  // Only the first line counts. VersionText then trims it, so "2.3.20\r\n" still gives "2.3.20".
  Text = Text.substr(0, Text.find('\n'));
  return VersionText(Text);
}

std::string TReleaseFolder::ArchivePath(const std::string& ProductType, const std::string& Product,
                                        const std::string& OSCode, const std::string& Version) const {
  // Every part of the path is validated: three parts with Component and the version with
  // VersionText.
  const fs::path Dir = fs::path(FRoot) / Component(Product, "product") / Component(ProductType, "product type") /
                       Component(OSCode, "platform") / VersionText(Version);
  std::vector<fs::path> Zips;
  std::error_code Ec;
  if (fs::is_directory(Dir, Ec))
    for (const auto& E : fs::directory_iterator(Dir, Ec))
      if (E.is_regular_file() && E.path().extension() == ".zip") Zips.push_back(E.path());
  // Zero archives throws, and so do two or more. The message gives the number found, so the
  // operator can see which case it is.
  if (Zips.size() != 1)
    throw EFileError("No single update archive for " + Trim(Product) + " " + Trim(ProductType) + " " + Trim(OSCode) + " " +
                     Trim(Version) + " (" + std::to_string(Zips.size()) + " found)");
  return Zips.front().string();
}

std::string TReleaseFolder::SqlUpdate(const std::string& DBIdent, const std::string& Kind,
                                      const std::string& FromVersion) const {
  // Scripts are picked by database identity and driver kind. Only files whose version is at or
  // above FromVersion are joined.
  const fs::path Dir = fs::path(FRoot) / "sql" / Component(DBIdent, "database identity") / Component(Kind, "database kind");
  std::string Out;
  for (const auto& F : VersionFiles(Dir, ".sql", VersionText(FromVersion))) {
    std::string Text = ReadText(F);
    // Scripts are joined at statement boundaries.
    const std::string T = Trim(Text);
    if (T.empty()) continue;
    Out += T;
    if (T.back() != ';') Out += ';';
    Out += "\n";
  }
  return Out;
}

std::string TReleaseFolder::Texts(const std::string& Product, const std::string& Section,
                                  const std::string& FromVersion) const {
  // Section is not passed through Component. The class calls this only with "history" or
  // "description".
  const fs::path Dir = fs::path(FRoot) / Component(Product, "product") / Section;
  std::string Out;
  for (const auto& F : VersionFiles(Dir, ".txt", VersionText(FromVersion))) {
    // A newline goes only between texts, never before the first one.
    if (!Out.empty()) Out += "\n";
    Out += ReadText(F);
  }
  return Out;
}

std::string ReadFileRange(const std::string& Path, std::int64_t PosFrom, std::int64_t PosTo) {
  if (PosFrom < 0 || PosTo < 0) throw EArgumentError("Negative file position");
  if (PosTo < PosFrom) return {};
  // PosTo - PosFrom is one less than the byte count, so a range of exactly MaxRangeBytes bytes is
  // the largest accepted.
  if (PosTo - PosFrom >= TReleaseFolder::MaxRangeBytes)
    throw EArgumentError("A range of more than " + std::to_string(TReleaseFolder::MaxRangeBytes) + " bytes is refused");
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw EFileError("Cannot read the update archive");
  In.seekg(0, std::ios::end);
  const std::int64_t Size = In.tellg();
  if (PosFrom >= Size) return {};
  // The end is clipped to the last byte. For a 5000-byte file, PosFrom 4096 and PosTo 8192 give
  // min(8192, 4999) - 4096 + 1 = 904 bytes.
  const std::int64_t Length = std::min(PosTo, Size - 1) - PosFrom + 1;
  std::string Bytes(static_cast<std::size_t>(Length), '\0');
  In.seekg(PosFrom);
  In.read(Bytes.data(), Length);
  // The buffer is shrunk to what was actually read, in case the file got shorter after its size
  // was taken.
  Bytes.resize(static_cast<std::size_t>(In.gcount()));
  return Bytes;
}

std::shared_ptr<const rpc::TRpcClass> MakeUpdateServerClass(std::shared_ptr<const TReleaseFolder> Release) {
  using rpc::In;
  using rpc::TCall;
  using rpc::TRpcType;
  using S = TUpdateSession;
  // The factory runs once per session. Each session shares the one release folder but holds its
  // own prepared archive.
  auto C = std::make_shared<rpc::TRpcClassOf<S>>(TdmQxUpdates::ServerClass, [Release] {
    auto Session = std::make_unique<S>();
    Session->Release = Release;
    return Session;
  });
  C->Method("GetVersion", {In("ProdIdent", TRpcType::Text)}, TRpcType::Text,
            [](S& Self, TCall& Call) { Call.Return(Self.Release->NewestVersion(Call.Text("ProdIdent"))); });
  C->Method("GetFileUpdate",
            {In("ProductType", TRpcType::Text), In("PoductCode", TRpcType::Text), In("OSCode", TRpcType::Text),
             In("Version", TRpcType::Text)},
            TRpcType::Text, [](S& Self, TCall& Call) {
              // The archive is cleared first, so a failing ArchivePath leaves nothing prepared. A
              // later file call then throws instead of reading the previous archive.
              Self.Archive.clear();
              Self.Archive = Self.Release->ArchivePath(Call.Text("ProductType"), Call.Text("PoductCode"),
                                                       Call.Text("OSCode"), Call.Text("Version"));
              // Only the file name goes back to the client. The full server path stays in the
              // session.
              Call.Return(fs::path(Self.Archive).filename().string());
            });
  C->Method("GetFileSizeUpdate", {}, TRpcType::Text, [](S& Self, TCall& Call) {
    std::error_code Ec;
    // The size is measured at every call, so the answer reflects the archive as it is now on disk.
    const auto Size = fs::file_size(Self.Prepared(), Ec);
    if (Ec) throw EFileError("Cannot read the update archive");
    Call.Return(std::to_string(Size));
  });
  C->Method("GetFileFromServer", {In("PosFrom", TRpcType::Int64), In("PosTo", TRpcType::Int64)}, TRpcType::Stream,
            [](S& Self, TCall& Call) {
              Call.ReturnStream(ReadFileRange(Self.Prepared(), Call.Int64("PosFrom"), Call.Int64("PosTo")));
            });
  C->Method("GetSQLUpdate",
            {In("DBIdent", TRpcType::Text), In("TypeServer", TRpcType::Text), In("FromVersion", TRpcType::Text)},
            TRpcType::Text, [](S& Self, TCall& Call) {
              Call.Return(Self.Release->SqlUpdate(Call.Text("DBIdent"), Call.Text("TypeServer"), Call.Text("FromVersion")));
            });
  C->Method("GetHistory", {In("ProdName", TRpcType::Text), In("FromVersion", TRpcType::Text)}, TRpcType::Text,
            [](S& Self, TCall& Call) {
              Call.Return(Self.Release->Texts(Call.Text("ProdName"), "history", Call.Text("FromVersion")));
            });
  C->Method("GetDescriptionProd", {In("ProdName", TRpcType::Text), In("FromVersion", TRpcType::Text)}, TRpcType::Text,
            [](S& Self, TCall& Call) {
              Call.Return(Self.Release->Texts(Call.Text("ProdName"), "description", Call.Text("FromVersion")));
            });
  return C;
}

}  // namespace ordex::updater
