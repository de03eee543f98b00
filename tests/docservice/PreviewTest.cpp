// Previews: which files get one, the picture itself, and the single stable row per file.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/qxError.h"
#include "common/qxLog.h"
#include "tests/docservice/DocFixture.h"

namespace ordex::test {
namespace {

// Lets unique_ptr destroy turbojpeg handles on every way out, including Decode's early returns.
struct TjDeleter {
  void operator()(void* H) const noexcept { tjDestroy(H); }
};

// A W x H JPEG whose brightness grows from left (black) to right (white).
std::string GradientJpeg(int W, int H) {
  // Packed RGB, row-major, 3 bytes a pixel, with each channel X*255/(W-1). For W=400, column 0
  // gives 0, column 200 gives 127 and column 399 gives 255. W must be at least 2.
  std::vector<unsigned char> Rgb(static_cast<std::size_t>(W) * H * 3);
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X)
      for (int C = 0; C < 3; ++C) Rgb[(static_cast<std::size_t>(Y) * W + X) * 3 + C] = static_cast<unsigned char>(X * 255 / (W - 1));
  const std::unique_ptr<void, TjDeleter> H1(tjInitCompress());
  unsigned char* Out = nullptr;
  unsigned long Size = 0;
  // A pitch of 0 means rows are W*3 bytes with no padding. TJSAMP_444 keeps full colour resolution
  // at quality 95. The library allocates Out, so it is copied and then released with tjFree.
  EXPECT_EQ(tjCompress2(H1.get(), Rgb.data(), W, 0, H, TJPF_RGB, &Out, &Size, TJSAMP_444, 95, 0), 0);
  std::string Bytes(reinterpret_cast<char*>(Out), Size);
  tjFree(Out);
  return Bytes;
}

// A default TDecoded (width 0, no pixels) is what Decode returns on failure, so a caller's check
// of Width fails instead of indexing Gray.
struct TDecoded {
  int Width = 0, Height = 0;
  std::vector<unsigned char> Gray;
};

TDecoded Decode(const std::string& Jpeg) {
  const std::unique_ptr<void, TjDeleter> H(tjInitDecompress());
  TDecoded D;
  int Sub = 0, Cs = 0;
  const auto* Data = reinterpret_cast<const unsigned char*>(Jpeg.data());
  // The header is read first to learn the size before the buffer is allocated.
  if (tjDecompressHeader3(H.get(), Data, Jpeg.size(), &D.Width, &D.Height, &Sub, &Cs) != 0) return {};
  D.Gray.resize(static_cast<std::size_t>(D.Width) * D.Height);
  // Decoding as TJPF_GRAY yields one byte a pixel, so a pixel is Gray[Y * Width + X].
  if (tjDecompress2(H.get(), Data, Jpeg.size(), D.Gray.data(), D.Width, 0, D.Height, TJPF_GRAY, 0) != 0) return {};
  return D;
}

class PreviewTest : public DocFixture {
 protected:
  // Every test writes as login ivan under role 2. That session is not an administrator and holds
  // read and write rights on files of "top".
  void SetUp() override {
    DocFixture::SetUp();
    AddFolder("top", "", "Top");
    AddRight("top", "ivan", std::nullopt, {.rtree = 1, .rfile = 1, .wfile = 1});
    SetSess("ivan", "2");
  }

  // A file with one stored version holding Content, closed with EndChange.
  void StoreFile(const std::string& FileID, const std::string& Ext, const std::string& Content) {
    // The calls must come in this order: open the version, store the bytes, close it. The version
    // id is "h-" plus FileID and size_file is the content length. No test calls CreatePreview
    // before checking the first preview, so this sequence is what produces it.
    AddFile(FileID, "top", "pic", Ext, "ivan");
    const std::string Info = nlohmann::json{{"histid", "h-" + FileID},
                                            {"fileid", FileID},
                                            {"md5_file", "m"},
                                            {"size_file", static_cast<double>(Content.size())}}
                                 .dump();
    Srv().NewChange(Info);
    Srv().PutBigFileToServer(FileID, Content, "", "Start");
    Srv().EndChange(Info);
  }

  std::string PreviewCount(const std::string& FileID) {
    // FileID goes straight into the SQL text, so it must contain no quote.
    return Scalar("SELECT count(*) FROM qxpreview WHERE idobj='" + FileID + "'");
  }
};
ORDEX_DOC_INSTANTIATE(PreviewTest);

// A wide 400 x 100 source must still come out 200 x 200.
TEST_P(PreviewTest, JpegGetsOneStableStretchedPreview) {
  StoreFile("f1", "jpg", GradientJpeg(400, 100));
  ASSERT_EQ(PreviewCount("f1"), "1");
  const std::string Id = Scalar("SELECT previewid FROM qxpreview WHERE idobj='f1'");
  EXPECT_EQ(Id.size(), 32u);
  EXPECT_EQ(Scalar("SELECT tablename FROM qxpreview WHERE idobj='f1'"), "oxFiles");
  EXPECT_EQ(Scalar("SELECT with_pic FROM qxpreview WHERE idobj='f1'"), "200");
  EXPECT_EQ(Scalar("SELECT height_pic FROM qxpreview WHERE idobj='f1'"), "200");

  const TDecoded P = Decode(Scalar("SELECT blob_pic FROM qxpreview WHERE idobj='f1'"));
  ASSERT_EQ(P.Width, 200);
  ASSERT_EQ(P.Height, 200);
  // Stretched, not cropped: the whole gradient spans the width, top to bottom.
  for (const int Y : {2, 100, 197}) {
    EXPECT_LT(P.Gray[Y * 200 + 2], 20) << "row " << Y;
    EXPECT_NEAR(P.Gray[Y * 200 + 100], 128, 20) << "row " << Y;
    EXPECT_GT(P.Gray[Y * 200 + 197], 235) << "row " << Y;
  }

  // A new picture replaces the bytes in the same row.
  Srv().NewChange(R"({"histid":"h2","fileid":"f1","size_file":1})");
  Srv().PutBigFileToServer("f1", GradientJpeg(64, 640), "", "Start");
  Srv().CreatePreview("f1");
  Srv().CreatePreview("f1");
  EXPECT_EQ(PreviewCount("f1"), "1");
  EXPECT_EQ(Scalar("SELECT previewid FROM qxpreview WHERE idobj='f1'"), Id);
  const TDecoded Q = Decode(Scalar("SELECT blob_pic FROM qxpreview WHERE idobj='f1'"));
  ASSERT_EQ(Q.Width, 200);
  EXPECT_LT(Q.Gray[100 * 200 + 2], 20);  // still a 200 x 200 gradient from the new content
}

// Each case gets its own file id, e0 to e6. Stored files with " Jpeg " or "JPG" get previews, yet
// IsGraphExt below accepts only the lower-case name without a dot. So trimming and lower-casing
// happen before it is consulted.
TEST_P(PreviewTest, OnlyJpegExtensionsGetPreviews) {
  const std::string Jpeg = GradientJpeg(300, 300);
  const struct {
    const char* Ext;
    bool Preview;
  } Cases[] = {{"jpg", true}, {"JPG", true}, {" Jpeg ", true}, {"png", false}, {"txt", false}, {"", false},
               {"jpgx", false}};
  int N = 0;
  for (const auto& C : Cases) {
    const std::string Id = "e" + std::to_string(N++);
    StoreFile(Id, C.Ext, Jpeg);
    EXPECT_EQ(PreviewCount(Id), C.Preview ? "1" : "0") << "extension \"" << C.Ext << "\"";
  }
  EXPECT_TRUE(TOrdexServerClass::IsGraphExt("jpeg"));
  EXPECT_FALSE(TOrdexServerClass::IsGraphExt("JPG"));
  EXPECT_FALSE(TOrdexServerClass::IsGraphExt(".jpg"));
}

TEST_P(PreviewTest, UndecodablePictureKeepsTheVersionAndWritesNoPreview) {
  std::vector<std::string> Warnings;
  // Only warnings are kept. The sink is cleared right after the store, so later calls add nothing
  // to the count checked below.
  SetLogSink([&](TLogLevel Level, const std::string& Line) {
    if (Level == TLogLevel::Warning) Warnings.push_back(Line);
  });
  // The change is closed and the file row names the stored content; the
  // preview that cannot be made is logged and skipped.
  const std::string Bad = "this is not a picture";
  EXPECT_NO_THROW(StoreFile("bad", "jpg", Bad));
  SetLogSink({});
  EXPECT_EQ(PreviewCount("bad"), "0");
  // The version still counts, the row keeps the posted md5, and the bytes read back unchanged,
  // although the preview failed.
  EXPECT_EQ(Scalar("SELECT count_history FROM oxFiles WHERE fileid='bad'"), "1");
  EXPECT_EQ(Scalar("SELECT md5_file FROM oxFiles WHERE fileid='bad'"), "m");
  EXPECT_FALSE(Scalar("SELECT dateupdate FROM oxHistory WHERE histid='h-bad'").empty()) << "the version is closed";
  EXPECT_EQ(Srv().GetFilePart("bad", 0, 100), Bad);
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_NE(Warnings[0].find("bad"), std::string::npos) << Warnings[0];

  // Asked for directly, the preview of a truncated picture still fails with the image error.
  const std::string Jpeg = GradientJpeg(300, 300);
  // The first 20 bytes of a real JPEG. Called directly, CreatePreview throws EImageError instead
  // of logging as the EndChange path does.
  Srv().NewChange(R"({"histid":"h-bad2","fileid":"bad","size_file":20})");
  Srv().PutBigFileToServer("bad", Jpeg.substr(0, 20), "", "Start");
  EXPECT_THROW(Srv().CreatePreview("bad"), EImageError);
  EXPECT_EQ(PreviewCount("bad"), "0");
}

TEST_P(PreviewTest, ResizeRefusesImpossibleSizes) {
  // Stored under "txt", so StoreFile makes no preview and only the explicit resize calls touch the
  // picture.
  StoreFile("f1", "txt", GradientJpeg(50, 50));
  const std::string Path = Srv().GetServerFileName("f1", true);
  EXPECT_THROW(Srv().ResizeJPEGImage(Path, 0, 200), EArgumentError);
  EXPECT_THROW(Srv().ResizeJPEGImage(Path, 200, -1), EArgumentError);
  // The source is 50 x 50, so 120 x 30 scales up, and that is allowed.
  const TDecoded Up = Decode(Srv().ResizeJPEGImage(Path, 120, 30));  // smaller source: scaled up
  EXPECT_EQ(Up.Width, 120);
  EXPECT_EQ(Up.Height, 30);
}

TEST_P(PreviewTest, ResizeReadsOnlyPicturesOfTheStore) {
  StoreFile("f2", "jpg", GradientJpeg(50, 50));
  const std::string Inside = Srv().GetServerFileName("f2", true);
  EXPECT_EQ(Decode(Srv().ResizeJPEGImage(Inside, 20, 20)).Width, 20);
  // A client may name any path: files outside the storage folder are refused,
  // also when reached through ".." from inside it.
  const std::string Outside = std::filesystem::temp_directory_path() / "ordex-outside.jpg";
  { std::ofstream(Outside, std::ios::binary) << GradientJpeg(50, 50); }
  EXPECT_THROW(Srv().ResizeJPEGImage(Outside, 20, 20), EArgumentError);
  // Outside is absolute, so this path climbs out of the store through ".." and then names the same
  // outside file.
  EXPECT_THROW(Srv().ResizeJPEGImage(Inside + "/../../../../../../../../../.." + Outside, 20, 20), EArgumentError);
  EXPECT_THROW(Srv().ResizeJPEGImage("/etc/passwd", 20, 20), EArgumentError);
  // The checks above are EXPECT, not ASSERT, so this cleanup runs even when one of them fails.
  std::filesystem::remove(Outside);
}

}  // namespace
}  // namespace ordex::test
