// Calls whose memory grows with what a client asks for are bounded: a byte
// range, a posted change set, a picture made on request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/qxError.h"
#include "tests/docservice/DocFixture.h"

namespace ordex::test {
namespace {

class SizeBoundsTest : public DocFixture {
 protected:
  void SetUp() override {
    DocFixture::SetUp();
    AddFolder("top", "", "Top");
    AddFile("f1", "top", "big", "bin", "admin");
    SetSess("admin", "1");
  }
};

TEST_P(SizeBoundsTest, LargeRangesChangeSetsAndPicturesAreRefused) {
  constexpr std::int64_t MiB = 1 << 20;
  Srv().NewChange(nlohmann::json{{"histid", "h1"}, {"fileid", "f1"}, {"md5_file", "m"}, {"size_file", 1}}.dump());
  Srv().PutBigFileToServer("f1", "x", "", "Start");
  // Grown sparsely to 65 MiB: ranges read only what they are asked.
  std::filesystem::resize_file(Srv().GetServerFileName("f1", true), 65 * MiB);
  EXPECT_EQ(Srv().GetFilePart("f1", MiB, 65 * MiB - 1).size(), static_cast<std::size_t>(64 * MiB));
  EXPECT_EQ(Srv().GetFilePart("f1", 64 * MiB, 200 * MiB).size(), static_cast<std::size_t>(MiB));  // to the end
  EXPECT_THROW(Srv().GetFilePart("f1", 0, 65 * MiB - 1), EArgumentError);

  const std::string Huge(64 * MiB + 1, '\0');
  EXPECT_THROW(Srv().StreamPostFiles(Huge), EArgumentError);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM oxFiles"), "1");

  EXPECT_THROW(Srv().ResizeJPEGImage(Srv().GetServerFileName("f1", true), 5000, 5000), EArgumentError);
}

ORDEX_DOC_INSTANTIATE(SizeBoundsTest);

}  // namespace
}  // namespace ordex::test
