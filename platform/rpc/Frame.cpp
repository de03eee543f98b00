/*
 * Encodes the transport's binary frames, decodes them a piece at a time, and reads and writes
 * their JSON headers. The encoders write the 16-byte prefix, the blob lengths and the header, and
 * leave the blobs to be appended or sent separately. TFrameReader is a phase machine (prefix,
 * lengths, header, blobs, done) that callers drive through NextBuffer/Commit or Feed, then empty
 * with Take before the next frame; it may borrow blob buffers from a TBlobPool. ParseHeader bounds
 * nesting before parsing in full, while ScanCallHeader and PlainJsonArray read only simple shapes
 * without the general parser and give nothing otherwise. AppendJson writes compact JSON through a
 * per-thread serializer, and a padded base64 codec closes the file.
 */
#include "platform/rpc/Frame.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include "common/qxError.h"

namespace ordex::rpc {

namespace {

// Written at bytes 0 to 3 of every prefix; the reader refuses a frame as soon as a byte differs.
constexpr char Magic[4] = {'O', 'R', 'D', 'X'};
constexpr std::uint8_t Version = 1;
// Blob storage grows by at most this much per read, so a claimed length costs
// memory only as its bytes actually arrive.
constexpr std::size_t BlobGrowth = TBlobPool::PooledMax;

// Little-endian: PutU32(Out, 0x01020304) appends the bytes 04 03 02 01.
void PutU32(std::string& Out, std::uint32_t V) {
  for (int I = 0; I < 4; ++I) Out.push_back(static_cast<char>((V >> (8 * I)) & 0xFF));
}
void PutU64(std::string& Out, std::uint64_t V) {
  for (int I = 0; I < 8; ++I) Out.push_back(static_cast<char>((V >> (8 * I)) & 0xFF));
}
// Reads 4 little-endian bytes by folding from the highest byte down, which undoes PutU32; the
// unsigned char cast keeps bytes at or above 0x80 from sign-extending.
std::uint32_t GetU32(const char* P) {
  std::uint32_t V = 0;
  for (int I = 3; I >= 0; --I) V = (V << 8) | static_cast<unsigned char>(P[I]);
  return V;
}
std::uint64_t GetU64(const char* P) {
  std::uint64_t V = 0;
  for (int I = 7; I >= 0; --I) V = (V << 8) | static_cast<unsigned char>(P[I]);
  return V;
}

// Every layout error becomes an EStreamError with the "Bad frame: " prefix; callers such as
// DecodeFrame rely on it to throw rather than return.
[[noreturn]] void Fail(const std::string& Text) { throw EStreamError("Bad frame: " + Text); }

}  // namespace

// Layout: 16-byte prefix, then one u64 length per blob, then the header. For two blobs and a
// 30-byte header the head is 16 + 16 + 30 = 62 bytes, and the blobs follow it.
std::string EncodeFrameHeadOfSizes(std::string_view Header, std::span<const std::uint64_t> BlobSizes) {
  // The count field and the reader allow at most FrameMaxBlobs, so a longer list cannot be
  // encoded.
  if (BlobSizes.size() > FrameMaxBlobs) throw EArgumentError("A frame carries at most 64 blobs");
  // The header length field is a u32.
  if (Header.size() > UINT32_MAX) throw EArgumentError("Frame header too large");
  std::string Out;
  Out.reserve(FramePrefixSize + 8 * BlobSizes.size() + Header.size());
  Out.append(Magic, 4);
  Out.push_back(static_cast<char>(Version));
  // The three reserved bytes must be zero: the reader refuses anything else.
  Out.append(3, '\0');
  PutU32(Out, static_cast<std::uint32_t>(Header.size()));
  PutU32(Out, static_cast<std::uint32_t>(BlobSizes.size()));
  for (const std::uint64_t Size : BlobSizes) PutU64(Out, Size);
  Out.append(Header);
  return Out;
}

// Produces a head for a frame without blobs whose header text is not known yet; the header length
// stays zero until FinishFrameHead patches it.
std::string StartFrameHead(std::size_t ReserveHeader) {
  std::string Out;
  Out.reserve(FramePrefixSize + ReserveHeader);
  Out.append(Magic, 4);
  Out.push_back(static_cast<char>(Version));
  Out.append(3, '\0');
  PutU32(Out, 0);  // the header's length, see FinishFrameHead
  PutU32(Out, 0);  // no blobs
  return Out;
}

void FinishFrameHead(std::string& Head) {
  // Whatever follows the prefix is the header, since the blob count is zero and there are no
  // length fields: a 116-byte Head gives a header of 100.
  const std::size_t Size = Head.size() - FramePrefixSize;
  if (Size > UINT32_MAX) throw EArgumentError("Frame header too large");
  // Overwrites bytes 8 to 11, the header length field, in place and little-endian.
  for (std::size_t I = 0; I < 4; ++I) Head[8 + I] = static_cast<char>((Size >> (8 * I)) & 0xFF);
}

std::string EncodeFrameHead(std::string_view Header, const std::vector<std::string>& Blobs) {
  if (Blobs.size() > FrameMaxBlobs) throw EArgumentError("A frame carries at most 64 blobs");
  // A fixed array of the layout's maximum avoids a heap allocation; the count was checked first,
  // so indexing it cannot overrun.
  std::array<std::uint64_t, FrameMaxBlobs> Sizes{};
  for (std::size_t I = 0; I < Blobs.size(); ++I) Sizes[I] = Blobs[I].size();
  return EncodeFrameHeadOfSizes(Header, std::span<const std::uint64_t>(Sizes.data(), Blobs.size()));
}

std::string EncodeFrame(std::string_view Header, const std::vector<std::string>& Blobs) {
  std::string Out = EncodeFrameHead(Header, Blobs);
  for (const auto& B : Blobs) Out.append(B);
  return Out;
}

// Hands out the most recently kept buffer (last in, first out); an empty string when none is kept,
// which the reader then grows itself.
std::string TBlobPool::Take() {
  std::lock_guard Lock(FLock);
  if (FKept.empty()) return {};
  std::string B = std::move(FKept.back());
  FKept.pop_back();
  return B;
}

void TBlobPool::Give(std::string&& B) {
  // The capacity check needs no lock; only buffers whose capacity lies from PooledMin to PooledMax
  // bytes are kept.
  if (B.capacity() < PooledMin || B.capacity() > PooledMax) return;
  B.resize(B.capacity());  // a reader shrinks it to its blob without filling
  std::lock_guard Lock(FLock);
  // Keeps at most FMax buffers.
  if (FKept.size() < FMax) FKept.push_back(std::move(B));
}

TFrameReader::TFrameReader(TFrameLimits Limits) : FLimits(Limits) {
  // The layout carries at most FrameMaxBlobs blob lengths, whatever the caller's limits allow.
  FLimits.MaxBlobs = std::min(FLimits.MaxBlobs, FrameMaxBlobs);
  // The first phase reads the 16-byte prefix into the scratch buffer.
  FScratch.resize(FramePrefixSize);
}

std::span<char> TFrameReader::NextBuffer() {
  switch (FPhase) {
    case TPhase::Prefix:
    case TPhase::Lengths:
      // The prefix and the lengths both go into FScratch, sized for the part being read.
      return {FScratch.data() + FFilled, FScratch.size() - FFilled};
    case TPhase::Header:
      return {FFrame.Header.data() + FFilled, FFrame.Header.size() - FFilled};
    case TPhase::Blobs: {
      // Blob space is allocated lazily: the string grows only once the bytes already given to it
      // are filled.
      std::string& B = FFrame.Blobs[FBlob];
      if (B.size() == FFilled) {
        // Grows by at most BlobGrowth: a 3 MiB blob is read into 1 MiB, then 2 MiB, then 3 MiB of
        // room, so an unsent length costs no memory.
        const auto Step = static_cast<std::size_t>(std::min<std::uint64_t>(FBlobSizes[FBlob] - FFilled, BlobGrowth));
        // A kept buffer is only shrunk to the room needed: no byte is written.
        if (FFilled == 0 && FPool && Step >= TBlobPool::PooledMin) B = FPool->Take();
        // Grows a fresh string or shrinks a pooled one to exactly the room needed; FBlob always
        // names a non-empty blob here, since empty ones are skipped.
        B.resize(FFilled + Step);
      }
      return {B.data() + FFilled, B.size() - FFilled};
    }
    case TPhase::Done:
      break;
  }
  // Done: empty room, which ends Feed's loop.
  return {};
}

void TFrameReader::Commit(std::size_t Count) {
  // Calling NextBuffer here may itself grow the current blob; the check keeps FFilled from passing
  // the end of the part being filled.
  if (Count > NextBuffer().size()) throw EStreamError("Frame reader: commit beyond the buffer");
  FFilled += Count;
  Advance();
}

std::size_t TFrameReader::Feed(const char* Data, std::size_t Size, bool StopWhenSized) {
  std::size_t Used = 0;
  while (Used < Size && !Done()) {
    // Notes whether the size was known before this step, so StopWhenSized stops right after the
    // step that makes it known.
    const bool Sized = FDeclared != 0;
    const auto Room = NextBuffer();
    const std::size_t N = std::min(Room.size(), Size - Used);
    std::memcpy(Room.data(), Data + Used, N);
    Used += N;
    Commit(N);
    // With zero blobs the size becomes known as soon as the prefix is complete, since the lengths
    // part is empty.
    if (StopWhenSized && !Sized && FDeclared != 0) break;
  }
  return Used;
}

void TFrameReader::Advance() {
  for (;;) {
    switch (FPhase) {
      case TPhase::Prefix: {
        // Check the magic as soon as its bytes are there: a stray client is
        // refused without waiting for sixteen bytes.
        const std::size_t Seen = std::min<std::size_t>(FFilled, 4);
        // Compares only the magic bytes present so far, so the check can run on every commit.
        if (std::memcmp(FScratch.data(), Magic, Seen) != 0) Fail("wrong magic");
        if (FFilled < FramePrefixSize) return;
        if (static_cast<std::uint8_t>(FScratch[4]) != Version) Fail("unsupported version");
        if (FScratch[5] != 0 || FScratch[6] != 0 || FScratch[7] != 0) Fail("reserved bytes not zero");
        // Header size and blob count are read only once all 16 prefix bytes are present.
        FHeaderSize = GetU32(FScratch.data() + 8);
        FBlobCount = GetU32(FScratch.data() + 12);
        // A header must hold at least one JSON object, so zero bytes is refused.
        if (FHeaderSize == 0) Fail("empty header");
        if (FHeaderSize > FLimits.MaxHeader)
          Fail("header too large (" + std::to_string(FHeaderSize) + " bytes, at most " + std::to_string(FLimits.MaxHeader) + ")");
        if (FBlobCount > FLimits.MaxBlobs) Fail("too many blobs");
        FPhase = TPhase::Lengths;
        // Next part: one 8-byte length per blob; with zero blobs this is empty, and the Lengths
        // case completes at once.
        FScratch.assign(8 * static_cast<std::size_t>(FBlobCount), '\0');
        FFilled = 0;
        continue;
      }
      case TPhase::Lengths: {
        if (FFilled < FScratch.size()) return;
        // The running total starts with the prefix, the length fields and the header: two blobs
        // and a 30-byte header give 62 before the blob lengths are added.
        std::uint64_t Total = FramePrefixSize + 8ull * FBlobCount + FHeaderSize;
        FBlobSizes.clear();
        for (std::uint32_t I = 0; I < FBlobCount; ++I) {
          const std::uint64_t Len = GetU64(FScratch.data() + 8 * I);
          // Checking Len on its own first means Total + Len cannot wrap around in 64 bits on a
          // huge claimed length.
          if (Len > FLimits.MaxFrame || Total + Len > FLimits.MaxFrame) TooLarge();
          Total += Len;
          FBlobSizes.push_back(Len);
        }
        // Also covers frames without blobs, where the loop adds nothing.
        if (Total > FLimits.MaxFrame) TooLarge();
        FDeclared = Total;
        FPhase = TPhase::Header;
        // The header is sized in full here; MaxHeader already bounds it.
        FFrame.Header.assign(FHeaderSize, '\0');
        FFilled = 0;
        continue;
      }
      case TPhase::Header:
        if (FFilled < FFrame.Header.size()) return;
        EnterBlobs();
        continue;
      case TPhase::Blobs:
        // FFilled counts bytes of the current blob only; it is reset for each blob.
        if (FFilled < FBlobSizes[FBlob]) return;
        ++FBlob;
        FFilled = 0;
        // Skip empty blobs; finish after the last.
        while (FBlob < FBlobSizes.size() && FBlobSizes[FBlob] == 0) ++FBlob;
        // No continue is needed: the next blob, if any, starts empty and cannot be complete yet.
        if (FBlob == FBlobSizes.size()) FPhase = TPhase::Done;
        return;
      case TPhase::Done:
        return;
    }
  }
}

void TFrameReader::TooLarge() const {
  Fail("frame too large (at most " + std::to_string(FLimits.MaxFrame) + " bytes)");
}

void TFrameReader::SetLimits(TFrameLimits Limits) {
  FLimits = Limits;
  FLimits.MaxBlobs = std::min(FLimits.MaxBlobs, FrameMaxBlobs);
}

void TFrameReader::EnterBlobs() {
  // Every blob gets a string, so empty blobs stay in the frame as empty strings at their indices.
  FFrame.Blobs.assign(FBlobCount, std::string());
  FBlob = 0;
  FFilled = 0;
  while (FBlob < FBlobSizes.size() && FBlobSizes[FBlob] == 0) ++FBlob;
  // A frame whose blobs are all empty, or that has none, is done right after its header.
  FPhase = FBlob == FBlobSizes.size() ? TPhase::Done : TPhase::Blobs;
}

// FLimits and FPool survive; everything about the current frame is reset to read the next prefix.
TFrame TFrameReader::Take() {
  if (!Done()) throw EStreamError("Frame reader: frame not complete");
  TFrame Out = std::move(FFrame);
  // Leaves the moved-from frame in a defined empty state before the next one fills it.
  FFrame = {};
  FPhase = TPhase::Prefix;
  FScratch.assign(FramePrefixSize, '\0');
  FFilled = 0;
  FBlobSizes.clear();
  FBlob = 0;
  FDeclared = 0;
  return Out;
}

TFrame DecodeFrame(std::string_view Bytes, const TFrameLimits& Limits) {
  TFrameReader Reader(Limits);
  const std::size_t Used = Reader.Feed(Bytes.data(), Bytes.size());
  // Feed stops at the end of a frame, so a frame still incomplete after all bytes means the input
  // ended early.
  if (!Reader.Done()) Fail("truncated");
  // Bytes beyond the first frame are refused: the input must hold exactly one frame.
  if (Used != Bytes.size()) Fail("trailing bytes after the frame");
  return Reader.Take();
}

nlohmann::json ParseHeader(std::string_view Text) {
  // The parser itself is iterative, but deep nesting still costs memory and
  // makes later recursive walks risky: bound it before parsing.
  std::size_t Depth = 0;
  // Escape tracking keeps a quote after a backslash from ending a string, so brackets inside
  // strings are never counted: the text {"a":"[["} stays at depth 1.
  bool InString = false, Escaped = false;
  for (const char C : Text) {
    if (InString) {
      if (Escaped) Escaped = false;
      else if (C == '\\') Escaped = true;
      else if (C == '"') InString = false;
    } else if (C == '"') {
      InString = true;
    } else if (C == '{' || C == '[') {
      if (++Depth > MaxJsonDepth) throw EJSONError("JSON nested too deeply");
    } else if ((C == '}' || C == ']') && Depth > 0) {
      // A closing bracket at depth zero is ignored here; the parser rejects the text.
      --Depth;
    }
  }
  // Parsing without exceptions returns a discarded value on malformed input, which is reported as
  // EJSONError below.
  nlohmann::json J = nlohmann::json::parse(Text, nullptr, false);
  if (J.is_discarded()) throw EJSONError("Malformed JSON");
  if (!J.is_object()) throw EJSONError("JSON object expected");
  return J;
}

namespace {

// The JSON library writes through a shared output adapter and a serializer
// that allocates its indentation buffer; each thread keeps one of each and
// points the adapter at the string being written, so that writing allocates
// nothing but the string's own growth.
class TStringSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // FOut must be set before use; AppendJson points it at the caller's string for the length of one
  // dump.
  void write_character(char C) override { FOut->push_back(C); }
  void write_characters(const char* S, std::size_t N) override { FOut->append(S, N); }
  std::string* FOut = nullptr;
};

struct TJsonWriter {
  TStringSink Sink;
  // The aliasing constructor shares no ownership: Sink lives as long as this.
  nlohmann::detail::serializer<nlohmann::json> Serializer{
      nlohmann::detail::output_adapter_t<char>(std::shared_ptr<void>(), &Sink), ' ',
      nlohmann::json::error_handler_t::replace};
};

}  // namespace

void AppendJson(std::string& Out, const nlohmann::json& Value) {
  // One writer per thread, so threads share no serializer state and need no lock.
  thread_local TJsonWriter Writer;
  Writer.Sink.FOut = &Out;
  // Compact output, not ASCII-escaped, indent zero; invalid UTF-8 is replaced as set at
  // construction.
  Writer.Serializer.dump(Value, false, false, 0);
  // Cleared so the thread-local sink keeps no pointer to Out once this call returns.
  Writer.Sink.FOut = nullptr;
}

std::string DumpJson(const nlohmann::json& Value) {
  std::string Out;
  AppendJson(Out, Value);
  return Out;
}

namespace {

constexpr bool IsJsonSpace(char C) noexcept { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; }

// A cursor over a header for ScanCallHeader; every step fails (false) on
// anything outside the plain shape it accepts.
struct TScan {
  // At is the index of the next unread character.
  std::string_view Text;
  std::size_t At = 0;

  void Space() {
    while (At < Text.size() && IsJsonSpace(Text[At])) ++At;
  }
  // Skips whitespace before the character, so callers never skip it themselves before punctuation.
  bool Take(char C) {
    Space();
    if (At >= Text.size() || Text[At] != C) return false;
    ++At;
    return true;
  }
  // A text of printable ASCII without escapes.
  bool PlainText(std::string_view& Out) {
    if (!Take('"')) return false;
    const std::size_t Begin = At;
    for (; At < Text.size(); ++At) {
      const char C = Text[At];
      if (C == '"') {
        Out = Text.substr(Begin, At - Begin);
        ++At;
        return true;
      }
      // Bytes at or above 0x80 fail either way: negative when char is signed, above 0x7E when
      // unsigned.
      if (C == '\\' || C < 0x20 || C > 0x7E) return false;
    }
    return false;
  }
  // -?(0|[1-9][0-9]*), at most 18 digits, not followed by a fraction or exponent.
  bool Integer(std::int64_t& Out) {
    Space();
    const bool Negative = At < Text.size() && Text[At] == '-';
    if (Negative) ++At;
    const std::size_t Begin = At;
    std::int64_t V = 0;
    while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9') V = V * 10 + (Text[At++] - '0');
    const std::size_t Digits = At - Begin;
    // Eighteen digits stay below 10^18, under the int64 maximum, so V cannot overflow. "0" passes,
    // "01" and a bare "-" fail.
    if (Digits == 0 || Digits > 18 || (Digits > 1 && Text[Begin] == '0')) return false;
    // A number with a fraction or exponent is refused instead of being cut short.
    if (At < Text.size() && (Text[At] == '.' || Text[At] == 'e' || Text[At] == 'E')) return false;
    Out = Negative ? -V : V;
    return true;
  }
  // Skips one value of any kind, nested at most to Depth levels in all.
  bool Value(std::size_t Depth) {
    Space();
    if (At >= Text.size()) return false;
    const char C = Text[At];
    // Strings are skipped without checking: a backslash skips the next character, whatever it is.
    if (C == '"') {
      for (++At; At < Text.size(); ++At) {
        if (Text[At] == '\\') {
          ++At;
        } else if (Text[At] == '"') {
          ++At;
          return true;
        }
      }
      return false;
    }
    if (C == '[' || C == '{') {
      // Depth counts the enclosing levels; ScanCallHeader passes 1 for the header object, so
      // arguments nest within the same bound as ParseHeader.
      if (Depth + 1 > MaxJsonDepth) return false;
      const char Close = C == '[' ? ']' : '}';
      ++At;
      // An empty container closes right after its opening bracket.
      if (Take(Close)) return true;
      do {
        // An object member is a value, a colon and a value; the key is skipped like any value.
        if (C == '{' && (!Value(Depth + 1) || !Take(':'))) return false;  // the key, then its value
        if (!Value(Depth + 1)) return false;
      } while (Take(','));
      return Take(Close);
    }
    // Numbers and literals: their characters; the parser of the arguments checks them.
    const std::size_t Begin = At;
    while (At < Text.size() && (std::isalnum(static_cast<unsigned char>(Text[At])) || Text[At] == '-' ||
                                Text[At] == '+' || Text[At] == '.'))
      ++At;
    // At least one character must match, so an unexpected character fails the scan.
    return At > Begin;
  }
};

}  // namespace

std::optional<nlohmann::json> PlainJsonArray(std::string_view Text) {
  TScan S{Text};
  if (!S.Take('[')) return std::nullopt;
  nlohmann::json Out = nlohmann::json::array();
  // An empty array, whitespace included, gives an empty JSON array.
  if (!S.Take(']')) {
    do {
      S.Space();
      if (S.At >= Text.size()) return std::nullopt;
      const char C = Text[S.At];
      std::string_view Word;
      std::int64_t Number = 0;
      if (C == '"') {
        if (!S.PlainText(Word)) return std::nullopt;
        Out.push_back(std::string(Word));
      } else if (C == '-' || (C >= '0' && C <= '9')) {
        if (!S.Integer(Number)) return std::nullopt;
        Out.push_back(Number);
      } else {
        // The first literal that starts at the cursor is taken; example: [true,null] gives true,
        // then null.
        for (const auto& [Name, Value] : {std::pair{"true", nlohmann::json(true)}, std::pair{"false", nlohmann::json(false)},
                                          std::pair{"null", nlohmann::json(nullptr)}}) {
          if (Text.substr(S.At).starts_with(Name)) {
            Word = Name;
            Out.push_back(Value);
          }
        }
        // Any other character, or a literal that does not match, gives nothing.
        if (Word.empty()) return std::nullopt;
        S.At += Word.size();
      }
    } while (S.Take(','));
    if (!S.Take(']')) return std::nullopt;
  }
  S.Space();
  // Only whitespace may follow the closing bracket.
  if (S.At != Text.size()) return std::nullopt;
  return Out;
}

std::optional<TCallHeaderView> ScanCallHeader(std::string_view Text) {
  TScan S{Text};
  TCallHeaderView V;
  // Each flag marks a key already read, so a repeated key falls to the last branch and gives
  // nothing.
  bool Op = false, Id = false, Class = false, Method = false, Args = false;
  if (!S.Take('{')) return std::nullopt;
  do {
    std::string_view Key;
    if (!S.PlainText(Key) || !S.Take(':')) return std::nullopt;
    if (Key == "op" && !Op) {
      std::string_view Name;
      if (!S.PlainText(Name) || Name != "call") return std::nullopt;
      Op = true;
    } else if (Key == "id" && !Id) {
      if (!S.Integer(V.Id)) return std::nullopt;
      Id = true;
    } else if (Key == "class" && !Class) {
      if (!S.PlainText(V.Class)) return std::nullopt;
      Class = true;
    } else if (Key == "method" && !Method) {
      if (!S.PlainText(V.Method)) return std::nullopt;
      Method = true;
    } else if (Key == "args" && !Args) {
      S.Space();
      const std::size_t Begin = S.At;
      // Args is only delimited: its start is taken after the whitespace, and the raw text is
      // handed on unparsed.
      if (!S.Value(1)) return std::nullopt;
      V.Args = Text.substr(Begin, S.At - Begin);
      Args = true;
    } else {
      return std::nullopt;
    }
  } while (S.Take(','));
  if (!S.Take('}')) return std::nullopt;
  S.Space();
  // Args is optional; op, id, class and method are required. The views point into Text, which must
  // outlive the result.
  if (S.At != Text.size() || !Op || !Id || !Class || !Method) return std::nullopt;
  return V;
}

}  // namespace ordex::rpc

namespace ordex::rpc {

namespace {
constexpr char Base64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Gives -1 for any character outside the alphabet, '=' included.
int Base64Value(char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view Bytes) {
  std::string Out;
  // Four characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  Out.reserve((Bytes.size() + 2) / 3 * 4);
  std::size_t I = 0;
  // Full 3-byte groups; the last one or two bytes are handled below with padding.
  for (; I + 2 < Bytes.size(); I += 3) {
    const auto V = (std::uint32_t(std::uint8_t(Bytes[I])) << 16) | (std::uint32_t(std::uint8_t(Bytes[I + 1])) << 8) |
                   std::uint8_t(Bytes[I + 2]);
    for (int S = 18; S >= 0; S -= 6) Out.push_back(Base64Chars[(V >> S) & 63]);
  }
  const std::size_t Rest = Bytes.size() - I;
  if (Rest > 0) {
    std::uint32_t V = std::uint32_t(std::uint8_t(Bytes[I])) << 16;
    if (Rest == 2) V |= std::uint32_t(std::uint8_t(Bytes[I + 1])) << 8;
    Out.push_back(Base64Chars[(V >> 18) & 63]);
    Out.push_back(Base64Chars[(V >> 12) & 63]);
    // One leftover byte gives two characters and two '=', two leftover bytes give three characters
    // and one '='.
    Out.push_back(Rest == 2 ? Base64Chars[(V >> 6) & 63] : '=');
    Out.push_back('=');
  }
  return Out;
}

bool Base64Decode(std::string_view Text, std::string& Bytes) {
  Bytes.clear();
  // Only padded text is accepted, so its length is a multiple of 4.
  if (Text.size() % 4 != 0) return false;
  for (std::size_t I = 0; I < Text.size(); I += 4) {
    const bool Last = I + 4 == Text.size();
    int V[4];
    int Pad = 0;
    for (int K = 0; K < 4; ++K) {
      const char C = Text[I + K];
      // Padding is allowed only in the third and fourth places of the last group.
      if (C == '=' && Last && K >= 2) {
        V[K] = 0;
        ++Pad;
      } else {
        // Once padding has begun, a later character fails: "AB=C" is refused. On failure Bytes
        // keeps the groups decoded before the bad one.
        if (Pad > 0) return false;  // data after padding
        V[K] = Base64Value(C);
        if (V[K] < 0) return false;
      }
    }
    const std::uint32_t W = (std::uint32_t(V[0]) << 18) | (std::uint32_t(V[1]) << 12) | (std::uint32_t(V[2]) << 6) | V[3];
    Bytes.push_back(static_cast<char>((W >> 16) & 0xFF));
    // Each '=' drops one output byte: one '=' gives 2 bytes, two give 1.
    if (Pad < 2) Bytes.push_back(static_cast<char>((W >> 8) & 0xFF));
    if (Pad < 1) Bytes.push_back(static_cast<char>(W & 0xFF));
  }
  return true;
}

}  // namespace ordex::rpc
