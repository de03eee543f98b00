// The binary frame that carries every message of the TCP transport (and the
// frame bodies of HTTP): magic "ORDX", version 1, three zero bytes, the header
// length H (u32), the blob count N (u32), N blob lengths (u64), the header (one
// JSON object, H bytes) and the blobs back to back. All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ordex::rpc {

// Size limits a reader enforces; the defaults are the server's safe defaults.
struct TFrameLimits {
  std::uint64_t MaxHeader = 16ull << 20;  // bytes of the JSON header
  std::uint64_t MaxFrame = 1ull << 30;    // bytes of the whole frame, prefix and blobs included
  std::uint32_t MaxBlobs = 64;            // blobs per frame (never more than 64)
};

constexpr std::size_t FramePrefixSize = 16;    // magic, version, zeros, H, N
constexpr std::uint32_t FrameMaxBlobs = 64;    // the layout's own bound
constexpr std::size_t MaxJsonDepth = 64;       // nesting accepted in a header

// One decoded frame: the header text (not yet parsed) and the blobs.
struct TFrame {
  std::string Header;
  std::vector<std::string> Blobs;
};

// The bytes that precede the blobs: prefix, blob lengths and header. Send it
// followed by the blobs themselves (scatter/gather, no copy of the blobs).
std::string EncodeFrameHead(std::string_view Header, const std::vector<std::string>& Blobs);
// The same from the blobs' sizes alone (blobs sent from elsewhere, e.g. a file).
std::string EncodeFrameHeadOfSizes(std::string_view Header, std::span<const std::uint64_t> BlobSizes);
// A whole frame in one string (small messages, tests, HTTP bodies).
std::string EncodeFrame(std::string_view Header, const std::vector<std::string>& Blobs);

// Large blob buffers kept for reuse once their calls are done, so that a
// later blob is read into memory that is already there: not zero-filled and
// not given back to the system and faulted in again for every chunk of an
// upload. Keeps at most MaxBuffers buffers of PooledMin to PooledMax bytes
// (so at most MaxBuffers MiB in all); any thread.
class TBlobPool {
 public:
  static constexpr std::size_t PooledMin = 64 * 1024;
  static constexpr std::size_t PooledMax = 1u << 20;  // a blob's growth per read

  explicit TBlobPool(std::size_t MaxBuffers) : FMax(MaxBuffers) {}
  // A kept buffer (at least PooledMin bytes of stale content), or an empty string.
  std::string Take();
  // Keeps B for reuse when its size fits and there is room; else it is freed.
  void Give(std::string&& B);

 private:
  const std::size_t FMax;
  std::mutex FLock;  // guards FKept
  std::vector<std::string> FKept;
};

// Incremental frame reader. Ask NextBuffer() where the next bytes go, read into
// it, then Commit() how many arrived; or Feed() bytes you already hold.
// Breaking the layout or a limit throws EStreamError; the reader is then spent.
class TFrameReader {
 public:
  explicit TFrameReader(TFrameLimits Limits = {});

  // Writable room for the next bytes (never empty until Done()).
  std::span<char> NextBuffer();
  // Records that Count bytes were written to the start of NextBuffer().
  void Commit(std::size_t Count);
  // Copies bytes in; returns how many were used (stops at the end of a frame,
  // and with StopWhenSized also right after the frame's size becomes known).
  std::size_t Feed(const char* Data, std::size_t Size, bool StopWhenSized = false);
  // True once a whole frame has been read.
  bool Done() const noexcept { return FPhase == TPhase::Done; }
  // True once at least one byte of the current frame has arrived.
  bool Started() const noexcept { return FPhase != TPhase::Prefix || FFilled > 0; }
  // Takes the finished frame and makes the reader ready for the next one.
  TFrame Take();
  // Size of the current frame as its prefix and lengths declare it (all of
  // its bytes); 0 until they have arrived.
  std::uint64_t DeclaredSize() const noexcept { return FDeclared; }
  // Limits for the next frame (call between frames).
  void SetLimits(TFrameLimits Limits);
  // Large blobs are read into buffers taken from Pool (none: fresh ones).
  void SetPool(TBlobPool* Pool) noexcept { FPool = Pool; }

 private:
  enum class TPhase { Prefix, Lengths, Header, Blobs, Done };
  void Advance();
  void EnterBlobs();
  [[noreturn]] void TooLarge() const;

  TFrameLimits FLimits;
  TPhase FPhase = TPhase::Prefix;
  std::string FScratch;        // prefix, then blob lengths
  std::size_t FFilled = 0;     // bytes of the current part already present
  std::uint32_t FHeaderSize = 0;
  std::uint32_t FBlobCount = 0;
  std::vector<std::uint64_t> FBlobSizes;
  std::size_t FBlob = 0;       // index of the blob being filled
  std::uint64_t FDeclared = 0; // the current frame's declared size, once known
  TFrame FFrame;
  TBlobPool* FPool = nullptr;
};

// Decodes exactly one frame that fills Bytes; throws EStreamError otherwise.
TFrame DecodeFrame(std::string_view Bytes, const TFrameLimits& Limits = {});

// Parses a header: a JSON object, nesting at most MaxJsonDepth. Throws EJSONError.
nlohmann::json ParseHeader(std::string_view Text);
// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
std::string DumpJson(const nlohmann::json& Value);
// The same appended to Out, without allocating beyond Out's own growth.
void AppendJson(std::string& Out, const nlohmann::json& Value);

// The fields of a call header {"op":"call","id":…,"class":…,"method":…,"args":…}
// (any order), read without building a JSON document. Texts point into the
// header; Args is the raw JSON text of the arguments (empty when absent).
struct TCallHeaderView {
  std::int64_t Id = 0;
  std::string_view Class, Method, Args;
};
// The call a header names when it has exactly that plain shape: those keys
// once each and no others, an integer id of at most 18 digits, class and
// method as printable ASCII texts without escapes, nesting within
// MaxJsonDepth. Anything else (including malformed JSON) gives nothing: parse
// it with ParseHeader instead, which also reports what is wrong. Args itself
// is only delimited here, not checked.
std::optional<TCallHeaderView> ScanCallHeader(std::string_view Text);
// A JSON array of printable ASCII texts without escapes, integers of at most
// 18 digits, true, false and null, built without the general parser; nothing
// for any other text (parse that in full).
std::optional<nlohmann::json> PlainJsonArray(std::string_view Text);

// A frame head without blobs built in one string: StartFrameHead gives the
// prefix, the caller appends the header text, FinishFrameHead records its
// length (EArgumentError beyond 4 GiB). ReserveHeader: the expected header size.
std::string StartFrameHead(std::size_t ReserveHeader);
void FinishFrameHead(std::string& Head);

}  // namespace ordex::rpc

namespace ordex::rpc {

// Base64 (RFC 4648, with padding) for HTTP Basic credentials.
std::string Base64Encode(std::string_view Bytes);
// Decodes standard base64; returns false on a malformed text.
bool Base64Decode(std::string_view Text, std::string& Bytes);

}  // namespace ordex::rpc
