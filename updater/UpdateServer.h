// The update server's side: the class "TdmQxUpdateServerClasses" served from a
// release folder that an operator fills by hand (see docs/updater-guide.md):
//
//   <release>/<product>/VERSION                                newest version, one line
//   <release>/<product>/<type>/<os>/<version>/<archive>.zip    one archive per folder
//   <release>/<product>/history/<version>.txt                  change history texts
//   <release>/<product>/description/<version>.txt              description texts
//   <release>/sql/<db identity>/<kind>/<from version>.sql      schema upgrade scripts
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/rpc/MethodTable.h"

namespace ordex::updater {

// The release folder, read at every call (an operator may change it at any time).
class TReleaseFolder {
 public:
  explicit TReleaseFolder(std::string Root);
  const std::string& Root() const noexcept { return FRoot; }

  // Newest version of the product (the trimmed first line of VERSION).
  std::string NewestVersion(const std::string& Product) const;
  // Full path of the one zip archive of that product, type, platform and version.
  std::string ArchivePath(const std::string& ProductType, const std::string& Product, const std::string& OSCode,
                          const std::string& Version) const;
  // The scripts of the database whose starting version is FromVersion or later,
  // joined in version order (empty text when there is none).
  std::string SqlUpdate(const std::string& DBIdent, const std::string& Kind, const std::string& FromVersion) const;
  // The texts of Section ("history", "description") from FromVersion on, in version order.
  std::string Texts(const std::string& Product, const std::string& Section, const std::string& FromVersion) const;

  // Largest range one GetFileFromServer call may ask for.
  static constexpr std::int64_t MaxRangeBytes = 16 << 20;

 private:
  std::string FRoot;
};

// The class with its seven methods; one instance per session keeps the archive
// prepared by GetFileUpdate for the later file calls of the same connection.
std::shared_ptr<const rpc::TRpcClass> MakeUpdateServerClass(std::shared_ptr<const TReleaseFolder> Release);

// Bytes PosFrom..PosTo (both included) of the file, ending early at its end;
// empty for a range past the end or reversed. Negative positions and ranges
// longer than TReleaseFolder::MaxRangeBytes are refused (EArgumentError).
std::string ReadFileRange(const std::string& Path, std::int64_t PosFrom, std::int64_t PosTo);

}  // namespace ordex::updater
