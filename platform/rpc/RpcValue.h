// Values of remote calls: the types a parameter or result may have, the kinds
// of parameters, and their JSON forms on the wire (streams travel as blobs of
// the same message and appear in JSON as {"$blob": N}, null for "no stream").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/qxDateTime.h"

namespace ordex::rpc {

enum class TRpcType { Text, Boolean, Int32, Int64, Float, DateTime, Stream };
enum class TParamKind { In, Var, Out };

// Name of a type as used in error texts ("Text", "Int64", ...).
const char* TypeName(TRpcType Type) noexcept;

// A date-time value (kept apart from Float so the variant can tell them apart).
struct TRpcDateTime {
  TDateTime Value = 0;
};
// A range of an open file that stands for a stream's bytes, so that a transport
// may send it straight from the file. Owner keeps the descriptor open (and any
// lock that keeps the range's bytes still) until the last holder lets go.
struct TFileRange {
  std::shared_ptr<const void> Owner;
  int Fd = -1;
  std::int64_t Offset = 0;
  std::uint64_t Length = 0;
  std::size_t Blob = 0;  // in a message: the index of the blob it fills
};
// The range's bytes; EFileError on a read error or a file shorter than the range.
std::string ReadFileRange(const TFileRange& Range);
// How far SendFileRange got: the whole range, what the socket took, or broken.
enum class TSendResult { Done, Partial, Broken };
// Sends the range from Sent on to a non-blocking socket with sendfile() until
// it is sent or the socket is full, advancing Sent. A file that ends before
// the range is logged and reported Broken: the peer was promised its bytes.
TSendResult SendFileRange(int Socket, const TFileRange& Range, std::uint64_t& Sent);

// A stream value: its bytes, a file range, or none (neither).
struct TRpcStream {
  std::optional<std::string> Bytes;
  std::shared_ptr<const TFileRange> File = nullptr;  // when set, the bytes are this range
};

// One value of a call. monostate only as "not set yet".
using TRpcValue = std::variant<std::monostate, std::string, bool, std::int32_t, std::int64_t, double,
                               TRpcDateTime, TRpcStream>;

// The zero value of a type (empty text, false, 0, 1899-12-30, no stream).
TRpcValue DefaultValue(TRpcType Type);
// Converts V to Type where that loses nothing (Int32 to Int64 or Float, Int64 to
// Float, text to ...no); throws EArgumentError naming Name on a mismatch.
TRpcValue CoerceValue(TRpcValue V, TRpcType Type, std::string_view Name);

// Reads an argument from JSON, strictly: a wrong JSON type, an integer out of
// range, a bad date text or a blob index outside Blobs throws EArgumentError
// naming the parameter. Stream bytes are copied out of Blobs.
TRpcValue ValueFromJson(const nlohmann::json& J, TRpcType Type, std::string_view Name,
                        const std::vector<std::string>& Blobs);
// The blob index of a stream argument ({"$blob": N}, N < BlobCount), or none
// for null; anything else throws EArgumentError naming the parameter.
std::optional<std::size_t> BlobIndexFromJson(const nlohmann::json& J, std::string_view Name, std::size_t BlobCount);
// Writes a value as JSON; a stream's bytes are moved to the end of Blobs and
// referenced by index. Throws EConvertError for a date-time that has no text form.
nlohmann::json ValueToJson(TRpcValue&& V, std::vector<std::string>& Blobs);
// The same, but a file range stays a range: its blob in Blobs is left empty and
// the range (its Blob set) goes to the end of Files.
nlohmann::json ValueToJson(TRpcValue&& V, std::vector<std::string>& Blobs, std::vector<TFileRange>& Files);

// Date-time wire text "YYYY-MM-DDTHH:MM:SS.mmm" (local time, no zone).
std::string DateTimeToWire(TDateTime Value);
// Reads "YYYY-MM-DDTHH:MM:SS" with an optional ".m", ".mm" or ".mmm"; throws EConvertError.
TDateTime WireToDateTime(std::string_view Text);

}  // namespace ordex::rpc
