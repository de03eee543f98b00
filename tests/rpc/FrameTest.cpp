// Frame codec and value conversions: the byte layout, limits, and the strict
// JSON forms of argument values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/qxError.h"
#include "platform/rpc/Frame.h"
#include "platform/rpc/MethodTable.h"
#include "platform/rpc/RpcValue.h"

namespace ordex::rpc {
namespace {

using nlohmann::json;

// Builds the 16-byte prefix that leads every frame: the four magic bytes, a version byte, two zero
// bytes and a reserved byte, then the header length H and the blob count N as four little-endian
// bytes each. For example, Prefix("ORDX", 1, 10, 3) gives "ORDX", 01, 00 00, 00, then 0A 00 00 00
// and 03 00 00 00. Magic must be four characters for the prefix to come out at 16 bytes.
std::string Prefix(std::string_view Magic, std::uint8_t Version, std::uint32_t H, std::uint32_t N,
                   char Reserved = 0) {
  std::string P(Magic);
  P.push_back(static_cast<char>(Version));
  P.append(2, '\0');
  P.push_back(Reserved);
  for (int I = 0; I < 4; ++I) P.push_back(static_cast<char>((H >> (8 * I)) & 0xFF));
  for (int I = 0; I < 4; ++I) P.push_back(static_cast<char>((N >> (8 * I)) & 0xFF));
  return P;
}
// Builds one entry of the blob length table, which follows the prefix with eight little-endian
// bytes per blob.
std::string U64(std::uint64_t V) {
  std::string S;
  for (int I = 0; I < 8; ++I) S.push_back(static_cast<char>((V >> (8 * I)) & 0xFF));
  return S;
}

TEST(Frame, LayoutIsLittleEndianAndRoundTrips) {
  const std::vector<std::string> Blobs = {"abc", "", std::string(3000, 'x')};
  const std::string Bytes = EncodeFrame(R"({"op":"x"})", Blobs);
  // The header text {"op":"x"} is 10 bytes and there are three blobs, so the prefix declares H =
  // 10 and N = 3.
  EXPECT_EQ(Bytes.substr(0, 16), Prefix("ORDX", 1, 10, 3));
  // The length table starts at byte 16, and its first entry is the 3 bytes of "abc".
  EXPECT_EQ(Bytes.substr(16, 8), U64(3));
  // The total is 16 for the prefix, plus 3 * 8 for the length table, plus 10 for the header, plus
  // 3 + 0 + 3000 for the blobs, which makes 3053 bytes.
  EXPECT_EQ(Bytes.size(), 16 + 24 + 10 + 3003u);

  const TFrame Whole = DecodeFrame(Bytes);
  EXPECT_EQ(Whole.Header, R"({"op":"x"})");
  EXPECT_EQ(Whole.Blobs, Blobs);

  // Byte by byte, as a slow network delivers it, then a second frame behind it.
  TFrameReader Reader;
  // A second frame sits behind the first, so the reader has to stop at the first frame's last byte
  // and leave the next frame's bytes alone.
  const std::string Two = Bytes + EncodeFrame("{}", {});
  std::size_t Pos = 0;
  while (!Reader.Done()) Pos += Reader.Feed(Two.data() + Pos, 1);
  // Take hands the finished frame over. The same reader is fed again on the next line, so it must
  // accept a new frame after Take.
  EXPECT_EQ(Reader.Take().Blobs, Blobs);
  // All the remaining bytes are offered at once. Feed consumes exactly the second frame, so Pos
  // ends at Two.size() and not past it.
  Pos += Reader.Feed(Two.data() + Pos, Two.size() - Pos);
  ASSERT_TRUE(Reader.Done());
  EXPECT_EQ(Pos, Two.size());
  EXPECT_EQ(Reader.Take().Header, "{}");
}

// Blobs read into kept buffers hold exactly their own bytes, whatever the
// buffer held before and however the bytes arrive; the pool keeps only
// buffers of its sizes, and no more than its count.
TEST(Frame, BlobsReadIntoKeptBuffersHoldExactlyTheirBytes) {
  // The sizes are set against the pool bounds. The first and third blobs fit buffers the pool
  // keeps. The second is five bytes over PooledMax, and "d" is far below PooledMin.
  const std::vector<std::string> Blobs = {std::string(100000, 'a'), std::string(TBlobPool::PooledMax + 5, 'b'),
                                          std::string(70000, 'c'), "d"};
  const std::string Bytes = EncodeFrame(R"({"op":"x"})", Blobs);
  // Each piece size runs on a fresh pool and reader: 1000-byte pieces, 64 KiB pieces, and the
  // whole frame in one Feed.
  for (const std::size_t Piece : {std::size_t{1000}, std::size_t{65536}, Bytes.size()}) {
    SCOPED_TRACE(Piece);
    // The argument is the most buffers the pool keeps; here it is two.
    TBlobPool Pool(2);
    Pool.Give(std::string(TBlobPool::PooledMax, 'x'));  // stale bytes, larger than the first blob
    Pool.Give(std::string(TBlobPool::PooledMin, 'y'));  // smaller than the third
    TFrameReader Reader;
    Reader.SetPool(&Pool);
    // Feeding stops as soon as the reader reports Done. The frame is complete here, so At reaches
    // the end in any case.
    for (std::size_t At = 0; At < Bytes.size() && !Reader.Done(); At += Piece)
      Reader.Feed(Bytes.data() + At, std::min(Piece, Bytes.size() - At));
    ASSERT_TRUE(Reader.Done());
    TFrame F = Reader.Take();
    EXPECT_EQ(F.Blobs, Blobs);
    // Take returns an empty string when the pool holds nothing. This shows the reader drew both
    // given buffers for its blobs.
    EXPECT_TRUE(Pool.Take().empty()) << "both kept buffers were used";
    // All four blobs go back, but only those within the pool's size range are kept, and only up to
    // its count.
    for (auto& B : F.Blobs) Pool.Give(std::move(B));
    // Kept: the buffers of the first and the third blob; not the blob that
    // grew beyond 1 MiB, nor "d", nor one more beyond the count.
    Pool.Give(std::string(TBlobPool::PooledMin, 'z'));
    // A size of at least 70000 can only come from the first or third blob. A PooledMin buffer,
    // such as the extra "z" one, is smaller than the third blob, so it would fail this check.
    EXPECT_GE(Pool.Take().size(), 70000u);
    EXPECT_GE(Pool.Take().size(), 70000u);
    // The third Take is empty because the count of two capped the pool, so the extra Give was
    // dropped.
    EXPECT_TRUE(Pool.Take().empty());
  }
  // Read straight into the buffers (NextBuffer/Commit), as the transports do.
  TBlobPool Pool(1);
  Pool.Give(std::string(TBlobPool::PooledMax, 'x'));
  TFrameReader Reader;
  Reader.SetPool(&Pool);
  std::size_t At = 0;
  while (!Reader.Done()) {
    // NextBuffer exposes writable room for the next expected bytes, and Commit(N) tells the reader
    // that N of them were written there. This lets a transport read from the socket straight into
    // a blob.
    const auto Room = Reader.NextBuffer();
    // Each copy is bounded by the room offered, by what remains of the frame, and by 40000 bytes,
    // so the large blobs span several commits.
    const std::size_t N = std::min({Room.size(), Bytes.size() - At, std::size_t{40000}});
    std::memcpy(Room.data(), Bytes.data() + At, N);
    Reader.Commit(N);
    At += N;
  }
  EXPECT_EQ(Reader.Take().Blobs, Blobs);
}

TEST(Frame, BrokenLayoutsAndLimitsAreRefused) {
  TFrameLimits Small;
  Small.MaxHeader = 100;
  Small.MaxFrame = 1000;
  Small.MaxBlobs = 4;
  // Each case breaks one rule, checked against the limits set just above. A header of 101 is over
  // the 100 allowed. Five blobs are over the four allowed, and 65 is over the fixed ceiling of 64.
  // One blob of 990 bytes makes 16 + 8 + 2 + 990 = 1016 bytes, over the frame limit of 1000. Two
  // blobs of length ~0 must be refused even though their sum overflows 64 bits. The remaining
  // cases cover short input, trailing bytes and a cut prefix.
  const struct {
    const char* Name;
    std::string Bytes;
  } Cases[] = {
      {"wrong magic", Prefix("ORDY", 1, 2, 0) + "{}"},
      {"wrong version", Prefix("ORDX", 2, 2, 0) + "{}"},
      {"reserved byte", Prefix("ORDX", 1, 2, 0, 7) + "{}"},
      {"empty header", Prefix("ORDX", 1, 0, 0)},
      {"header over limit", Prefix("ORDX", 1, 101, 0)},
      {"too many blobs", Prefix("ORDX", 1, 2, 5)},
      {"more than 64 blobs", Prefix("ORDX", 1, 2, 65)},
      {"blob over frame limit", Prefix("ORDX", 1, 2, 1) + U64(990)},
      {"huge blob length", Prefix("ORDX", 1, 2, 2) + U64(~0ull) + U64(~0ull)},
      {"truncated header", Prefix("ORDX", 1, 10, 0) + "{}"},
      {"truncated blob", Prefix("ORDX", 1, 2, 1) + U64(10) + "{}" + "abc"},
      {"trailing bytes", Prefix("ORDX", 1, 2, 0) + "{}" + "x"},
      {"not even a prefix", "ORD"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // DecodeFrame takes the limits as its second argument. Every broken case must end in
    // EStreamError, never in a frame or in another exception type.
    EXPECT_THROW(DecodeFrame(C.Bytes, Small), EStreamError);
  }
  // A stray client is refused on its first wrong byte.
  TFrameReader Reader;
  // Only four bytes arrive, fewer than a prefix, yet Feed throws at once instead of waiting for
  // the full 16.
  EXPECT_THROW(Reader.Feed("GET ", 4), EStreamError);
}

TEST(Frame, HeaderMustBeAShallowJsonObject) {
  // Nesting two levels deep below the top object is accepted, and it indexes as usual.
  EXPECT_EQ(ParseHeader(R"({"a":[1,{"b":2}]})")["a"][1]["b"], 2);
  // These are refused: an array or a string where an object is needed, an unclosed brace, empty
  // text, and a string holding the invalid UTF-8 byte 0xFF.
  for (const char* Bad : {"[1]", "\"x\"", "{", "", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(Bad);
    EXPECT_THROW(ParseHeader(Bad), EJSONError);
  }
  // A hundred nested arrays inside the object are refused for their depth, even though the
  // brackets balance.
  EXPECT_THROW(ParseHeader("{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"), EJSONError);
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(ParseHeader("{\"a\":\"" + std::string(100, '[') + "\"}"));
}

// The quick reading of call headers must agree with the full JSON parse on
// every header it accepts, and leave everything unusual to that parse.
TEST(Frame, PlainCallHeadersAreReadLikeParsedOnes) {
  // Used as the value of "args", these 63 arrays plus the enclosing object are still read by the
  // quick scan. Wrapping them in one more array makes ScanCallHeader decline, which is the "too
  // deep" case.
  const std::string Deep = std::string(63, '[') + std::string(63, ']');
  // Plain is false wherever the quick scan must decline and leave the header to the full parser.
  // The id must be a short plain integer, not a fraction, exponent, leading zero, long number or
  // string. Keys must not repeat or be extra, names must not hold escapes or non-ASCII bytes, and
  // the text must close cleanly.
  const struct {
    std::string Header;
    bool Plain;
  } Cases[] = {
      {R"({"op":"call","id":7,"class":"TEcho","method":"Echo","args":["ping"]})", true},
      {R"({"args":[{"a":[1,2.5e3,true,null]},"x\"y\u0041"],"class":"C","id":-12,"method":"M","op":"call"})", true},
      {" {\n \"op\" : \"call\" ,\t\"id\":0,\"class\":\"C\",\"method\":\"M\"}\r\n", true},  // no args
      {R"({"op":"call","id":1,"class":"C","method":"M","args":)" + Deep + "}", true},
      {R"({"op":"call","id":1,"class":"C","method":"M","args":[)" + Deep + "]}", false},  // too deep
      {R"({"op":"call","id":1.0,"class":"C","method":"M"})", false},
      {R"({"op":"call","id":1e2,"class":"C","method":"M"})", false},
      {R"({"op":"call","id":01,"class":"C","method":"M"})", false},
      {R"({"op":"call","id":1234567890123456789,"class":"C","method":"M"})", false},
      {R"({"op":"call","id":"1","class":"C","method":"M"})", false},
      {R"({"op":"call","class":"C","method":"M"})", false},
      {R"({"op":"call","id":1,"id":2,"class":"C","method":"M"})", false},
      {R"({"op":"call","id":1,"class":"C\u0041","method":"M"})", false},
      {"{\"op\":\"call\",\"id\":1,\"class\":\"\xC3\xA9\",\"method\":\"M\"}", false},
      {R"({"op":"call","id":1,"class":"C","method":"M","extra":1})", false},
      {R"({"op":"logout"})", false},
      {R"({"op":"call","id":1,"class":"C","method":"M"} x)", false},
      {R"({"op":"call","id":1,"class":"C","method":"M",})", false},
      {R"({"op":"call","id":1,"class":"C","method":"M","args":[1,2})", false},
      {R"({"op":"call","id":1,"class":"C","method":"M","args":["unterminated])", false},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Header);
    // The returned view is present only for headers the scan reads itself. Its Id, Class and
    // Method must then equal what ParseHeader gives.
    const auto View = ScanCallHeader(K.Header);
    ASSERT_EQ(View.has_value(), K.Plain);
    if (!View) continue;
    const json Full = ParseHeader(K.Header);
    EXPECT_EQ(Full["id"], View->Id);
    EXPECT_EQ(Full["class"], View->Class);
    EXPECT_EQ(Full["method"], View->Method);
    // An empty Args view stands for a header with no "args" key at all.
    if (View->Args.empty()) {
      EXPECT_FALSE(Full.contains("args"));
    } else {
      // Args holds the raw text of the args value, so it is parsed here to compare it with the
      // full parse.
      EXPECT_EQ(Full["args"], json::parse(View->Args));
    }
  }
}

// PlainJsonArray builds a flat array of plain strings, integers, booleans and nulls itself. It
// declines escapes, fractions, nested values, broken tokens, trailing text and anything that is
// not an array.
TEST(Frame, PlainArgumentArraysAreBuiltLikeParsedOnes) {
  const struct {
    const char* Text;
    bool Plain;
  } Cases[] = {
      {R"(["ping"])", true},
      {R"( [ "a" , -5 , 0 , true , false , null , "" ] )", true},
      {"[]", true},
      {"[ ]", true},
      {R"(["a\"b"])", false},  // escapes go to the parser
      {R"([1.5])", false},
      {R"([{"a":1}])", false},
      {R"([truex])", false},
      {R"([1x])", false},
      {R"(["a",])", false},
      {R"(["a"] 1)", false},
      {R"("a")", false},
      {R"([-])", false},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Text);
    // The result is an optional json: a value for a plain array, empty where the general parser
    // has to take over.
    const auto Plain = PlainJsonArray(K.Text);
    ASSERT_EQ(Plain.has_value(), K.Plain);
    if (Plain) {
      EXPECT_EQ(*Plain, json::parse(K.Text));
    }
  }
}

// An answer head is built in place. StartFrameHead opens it, the JSON header is appended straight
// into the same string, and FinishFrameHead completes it. The bytes must match EncodeFrameHead of
// the dumped header with no blobs.
TEST(Frame, AnswerHeadsWrittenInPlaceMatchTheGeneralEncoding) {
  // The byte 0xFF, a carriage return and a newline force the escaping and the handling of invalid
  // UTF-8 in AppendJson and DumpJson.
  const json Values = {{"ReturnValue", "\xFF ok \r\n"}, {"N", 12}, {"L", json::array({1.5, true, nullptr})}};
  std::string Head = StartFrameHead(8);
  Head += "{\"values\":";
  AppendJson(Head, Values);
  Head += '}';
  FinishFrameHead(Head);
  EXPECT_EQ(Head, EncodeFrameHead(DumpJson({{"values", Values}}), {}));
  // DumpJson must give the same text as nlohmann's compact dump with the replace error handler, so
  // invalid bytes are replaced and not thrown on.
  EXPECT_EQ(DumpJson(Values), Values.dump(-1, ' ', false, json::error_handler_t::replace));
}

TEST(Base64, RoundTripsAndRefusesGarbage) {
  // Lengths 0 to 3 cover every padding case. The last string holds a NUL and high bytes, to check
  // binary data.
  for (const std::string& S : std::vector<std::string>{"", "a", "ab", "abc", "user:0123abcd", std::string("\0\xff\x10", 3)}) {
    std::string Back;
    ASSERT_TRUE(Base64Decode(Base64Encode(S), Back));
    EXPECT_EQ(Back, S);
  }
  EXPECT_EQ(Base64Encode("admin:pw"), "YWRtaW46cHc=");
  std::string Out;
  // Each is refused: "abc" is not a multiple of four, "a===" has too much padding, "ab=c" has
  // padding before data, and "****" uses characters outside the alphabet.
  for (const char* Bad : {"abc", "a===", "ab=c", "****"}) EXPECT_FALSE(Base64Decode(Bad, Out)) << Bad;
}

TEST(RpcValue, JsonFormsAreCheckedStrictly) {
  const std::vector<std::string> Blobs = {"bytes"};
  // Each row gives a type name, the input, and the JSON expected after the round trip. The integer
  // 3 given for a Float comes back as 3.0.
  const json Ok[][3] = {
      {"Int32", 2147483647, 2147483647},
      {"Int32", -2147483648LL, -2147483648LL},
      {"Int64", 9223372036854775807LL, 9223372036854775807LL},
      {"Float", 1.5, 1.5},
      {"Float", 3, 3.0},
  };
  for (const auto& C : Ok) {
    const auto Type = C[0] == "Int32" ? TRpcType::Int32 : C[0] == "Int64" ? TRpcType::Int64 : TRpcType::Float;
    std::vector<std::string> Out;
    // Out collects the blob bytes that ValueToJson writes, and none of these plain types adds any.
    EXPECT_EQ(ValueToJson(ValueFromJson(C[1], Type, "P", Blobs), Out), C[2]);
  }
  const struct {
    TRpcType Type;
    json Value;
  } Bad[] = {
      {TRpcType::Int32, 2147483648LL},
      {TRpcType::Int32, -2147483649LL},
      {TRpcType::Int64, 9223372036854775808ULL},
      {TRpcType::Int64, 1.5},
      {TRpcType::Int32, "1"},
      {TRpcType::Text, 1},
      {TRpcType::Boolean, 0},
      {TRpcType::Float, "1.0"},
      {TRpcType::DateTime, "2024-02-30T00:00:00.000"},
      {TRpcType::DateTime, "2024-01-01 10:00:00.000"},
      {TRpcType::DateTime, "2024-01-01T24:00:00"},
      {TRpcType::DateTime, "2024-01-01T10:00:00.0000"},
      {TRpcType::DateTime, "2024-01-01"},
      {TRpcType::Stream, json{{"$blob", 1}}},
      {TRpcType::Stream, json{{"$blob", -1}}},
      {TRpcType::Stream, json{{"$blob", "0"}}},
      {TRpcType::Stream, "bytes"},
  };
  // The cases just above probe one past each integer bound and a fraction for Int64. They also try
  // wrong JSON types, a February 30, a space in place of T, hour 24 and four fractional digits.
  // For streams they try a blob index beyond the one blob given, a negative index, a string index
  // and bare text.
  for (const auto& C : Bad) {
    SCOPED_TRACE(C.Value.dump());
    try {
      ValueFromJson(C.Value, C.Type, "Param", Blobs);
      // Reached only if nothing was thrown. Any exception other than EArgumentError escapes the
      // catch and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const EArgumentError& E) {
      // The message must name the parameter, in double quotes.
      EXPECT_NE(std::string(E.what()).find("\"Param\""), std::string::npos) << E.what();
    }
  }
}

TEST(RpcValue, DateTimeAndStreamForms) {
  std::vector<std::string> Out;
  const std::vector<std::string> Blobs = {"zero", "one"};
  const auto D = ValueFromJson("2024-03-05T07:08:09.123", TRpcType::DateTime, "D", Blobs);
  EXPECT_EQ(ValueToJson(TRpcValue(D), Out), "2024-03-05T07:08:09.123");
  // A time without milliseconds is accepted and written back with ".000".
  EXPECT_EQ(ValueToJson(ValueFromJson("2024-03-05T07:08:09", TRpcType::DateTime, "D", Blobs), Out),
            "2024-03-05T07:08:09.000");
  // {"$blob":1} selects the second entry of Blobs, "one".
  EXPECT_EQ(std::get<TRpcStream>(ValueFromJson(json{{"$blob", 1}}, TRpcType::Stream, "S", Blobs)).Bytes, "one");
  // A JSON null for a stream yields a stream whose optional Bytes is empty.
  EXPECT_FALSE(std::get<TRpcStream>(ValueFromJson(nullptr, TRpcType::Stream, "S", Blobs)).Bytes);
  // ValueToJson appends the stream's bytes to Out and writes their index there. Out starts empty,
  // so the index is 0.
  EXPECT_EQ(ValueToJson(TRpcStream{"abc"}, Out), json({{"$blob", 0}}));
  // A stream without bytes becomes null and adds nothing to Out, which is why Out holds only "abc"
  // afterwards.
  EXPECT_EQ(ValueToJson(TRpcStream{}, Out), nullptr);
  EXPECT_EQ(Out, std::vector<std::string>{"abc"});
  // A date value of 1e12 lies far outside the range the text form can show, so the conversion
  // throws.
  EXPECT_THROW(ValueToJson(TRpcDateTime{1e12}, Out), EConvertError);
}

TEST(MethodTable, ArgumentsByPositionAndByName) {
  // M has an In, an Out and a Var parameter. The bound vector follows parameter order, so V[2] is
  // the Var.
  TRpcMethod M{"M", {In("A", TRpcType::Int32), Out("O", TRpcType::Text), Var("V", TRpcType::Text)}, std::nullopt, {}};
  const auto Check = [&](const json& Args) {
    const auto V = BindArguments(M, Args, {});
    EXPECT_EQ(std::get<std::int32_t>(V[0]), 7);
    EXPECT_EQ(std::get<std::string>(V[2]), "v");
  };
  Check(json::array({7, "v"}));                 // in and var only
  Check(json::array({7, nullptr, "v"}));        // every parameter, out ignored
  Check(json{{"A", 7}, {"V", "v"}});
  Check(json{{"A", 7}, {"V", "v"}, {"O", 1}});  // out names are ignored
  // These are refused: a positional array missing the Var, a named object missing "V", an unknown
  // name "a" (names match by case), a bare string and null.
  for (const json& Bad : {json::array({7}), json{{"A", 7}}, json{{"A", 7}, {"V", "v"}, {"a", 1}}, json("x"),
                          json(nullptr)}) {
    SCOPED_TRACE(Bad.dump());
    EXPECT_THROW(BindArguments(M, Bad, {}), EArgumentError);
  }
  TRpcClass C("C", [] { return nullptr; });
  // An In and an Out with the same name are refused, even though their directions differ.
  EXPECT_THROW(C.AddMethod({"Dup", {In("X", TRpcType::Text), Out("X", TRpcType::Text)}, std::nullopt, {}}),
               EArgumentError);
  // "ReturnValue" is the key answers use for the result, so an Out parameter may not take that
  // name.
  EXPECT_THROW(C.AddMethod({"Res", {Out("ReturnValue", TRpcType::Text)}, std::nullopt, {}}), EArgumentError);
}

}  // namespace
}  // namespace ordex::rpc
