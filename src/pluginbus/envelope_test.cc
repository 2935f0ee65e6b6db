/*
 * Checks the bus's wire layer from an envelope's JSON text down to the bytes in a pipe, and the
 * decoding of payloads into structs. The codec tests are tables of texts or envelopes with the
 * exact outcome; the head reader tests take DecodeEnvelopeBounded as the reference and demand the
 * same envelope and value count from both. The frame and stream tests run over real pipes from
 * MakePipe or ::pipe, so a reader sees the end of the stream once the writing side is closed.
 * Where a call may block, a second thread supplies the other side, and it is joined before its
 * results are checked.
 */
#include "src/pluginbus/envelope.h"

#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/pluginbus/frame.h"
#include "src/pluginbus/payload.h"
#include "src/pluginbus/stream.h"

namespace mavrel::pluginbus {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compares whole strings, so key order, left-out keys and escaping are all fixed at once; a change
// to any of them shows up here as a changed wire format.
TEST(EnvelopeCodec, EncodesExactBytes) {
  struct Case {
    const char* name;
    Envelope env;
    std::string want;
  };
  Envelope full;
  full.jsonrpc = "1.0";  // always written as 2.0
  full.id = "i1";
  full.reply_to = "r1";
  full.kind = "EVENT";
  full.method = "a.b";
  full.result = json{{"z", 1}, {"a", "<&>"}};
  full.error = EnvelopeErrorPayload{"INTERNAL", "boom", true, json{{"k", 2}}};
  full.params = json::array({1.5, nullptr, "x"});
  full.flags = Flags{true, true, true, true};
  // Positional initialisation: plugin_id, trace_id, seq, deadline, caps, idem_key. Reordering the
  // fields of Meta would change what these values mean.
  full.meta = Meta{"p", "t", 7, "2024-01-02T03:04:05Z", {"a.*", "b"}, "k"};
  // Optionals that are set but hold nothing worth writing: a JSON null as result and an empty
  // object as details. Both must encode as if they were absent, while retryable is written even
  // when false.
  Envelope nulls;
  nulls.kind = "RESPONSE";
  nulls.result = json(nullptr);
  nulls.error = EnvelopeErrorPayload{"UNAUTHORIZED", "", false, json::object()};
  // The long expected texts are split into adjacent literals that join without whitespace, since
  // the encoder writes compact JSON.
  Case cases[] = {
      {"empty", Envelope{}, R"({"jsonrpc":"2.0","kind":"","flags":{},"meta":{}})"},
      {"request",
       Envelope{.id = "x", .kind = "REQUEST", .method = "system.hello",
                .params = json{{"plugin_id", "p"}}},
       R"({"jsonrpc":"2.0","id":"x","kind":"REQUEST","method":"system.hello","params":{"plugin_id":"p"},"flags":{},"meta":{}})"},
      {"full",
       full,
       R"({"jsonrpc":"2.0","id":"i1","reply_to":"r1","kind":"EVENT","method":"a.b","result":{"a":"\u003c\u0026\u003e","z":1},)"
       R"("error":{"code":"INTERNAL","message":"boom","retryable":true,"details":{"k":2}},"params":[1.5,null,"x"],)"
       R"("flags":{"one_way":true,"needs_ack":true,"compress":true,"urgent":true},)"
       R"("meta":{"plugin_id":"p","trace_id":"t","seq":7,"deadline":"2024-01-02T03:04:05Z","caps":["a.*","b"],"idem_key":"k"}})"},
      {"null result and empty details are left out, retryable false is written", nulls,
       R"({"jsonrpc":"2.0","kind":"RESPONSE","error":{"code":"UNAUTHORIZED","message":"","retryable":false},"flags":{},"meta":{}})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeEnvelope(c.env);
    // Stops before the dereference below when encoding failed; the name tells which row it was.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// JSON has no NaN, and nlohmann's own dump would write it as null. The encoder has to fail
// instead, or the peer would read a missing value where a number was meant.
TEST(EnvelopeCodec, RefusesUnencodableValues) {
  Envelope env{.kind = "RESPONSE", .result = json{{"x", std::nan("")}}};
  auto got = EncodeEnvelope(env);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("encode envelope: "));
}

// Sorts texts into accepted and refused. Null and unknown keys pass, while a known key holding the
// wrong JSON type fails, also inside flags, meta and error.
TEST(EnvelopeCodec, DecodesAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The seq rows mark the range of uint64_t: 18446744073709551615 is 2^64-1 and still passes,
  // while -1 and 1.5 cannot be held and fail.
  Case cases[] = {
      {R"({"kind":"REQUEST","id":"a"})", true},
      {R"({"kind":"REQUEST","id":"a","unknown":[1,2],"flags":null,"meta":null})", true},
      {R"({"kind":"REQUEST","id":null})", true},
      {R"({"kind":"REQUEST","id":5})", false},
      {R"({"kind":1})", false},
      {R"({"kind":"EVENT","flags":{"one_way":"yes"}})", false},
      {R"({"kind":"EVENT","flags":[]})", false},
      {R"({"kind":"EVENT","meta":{"seq":-1}})", false},
      {R"({"kind":"EVENT","meta":{"seq":1.5}})", false},
      {R"({"kind":"EVENT","meta":{"seq":18446744073709551615}})", true},
      {R"({"kind":"EVENT","meta":{"deadline":"tomorrow"}})", false},
      {R"({"kind":"EVENT","meta":{"deadline":"2024-01-02T03:04:05.5+08:00"}})", true},
      {R"({"kind":"EVENT","meta":{"caps":["a",1]}})", false},
      {R"({"kind":"ERROR","error":"bad"})", false},
      {R"({"kind":"ERROR","error":{"code":"X","retryable":1}})", false},
      {R"([1,2])", false},
      {R"({not json)", false},
  };
  for (const auto& c : cases) {
    auto got = DecodeEnvelope(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // Syntax errors and type errors must carry the same prefix; the reason after it is left open.
    if (!got) {
      EXPECT_THAT(got.error().message(), StartsWith("decode envelope: ")) << c.text;
    }
  }
}

// First an envelope with almost nothing in it, to see the defaults, then one with many fields set,
// to see that encoding and decoding lose nothing.
TEST(EnvelopeCodec, DecodeFillsDefaultsAndRoundTrips) {
  auto bare = DecodeEnvelope(R"({"kind":"EVENT","result":null,"params":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->flags, Flags{});
  EXPECT_EQ(bare->meta, Meta{});
  EXPECT_FALSE(bare->result.has_value());
  EXPECT_FALSE(bare->params.has_value());

  // The round trip gives an equal envelope because jsonrpc keeps its default "2.0" and no payload
  // is null. Another jsonrpc would be written as "2.0", and a null payload would come back absent,
  // so neither would compare equal.
  Envelope env{.id = "1", .reply_to = "2", .kind = "ERROR", .method = "m",
               .result = json{{"a", 1}},
               .error = EnvelopeErrorPayload{"C", "msg", true, json{{"d", true}}},
               .params = json::array({"p"}),
               .flags = Flags{.one_way = true},
               .meta = Meta{.plugin_id = "p", .seq = 3, .caps = {"x"}}};
  auto text = EncodeEnvelope(env);
  ASSERT_TRUE(text);
  auto back = DecodeEnvelope(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);
}

// What the head reader takes it takes as the decoder reads it (params and result aside); what
// the decoder refuses it never takes, so that the decoder's verdict stands.
TEST(EnvelopeHeadReaderTest, AgreesWithTheDecoderOrGivesUp) {
  struct Case {
    const char* text;
    bool taken;  // the head reader reads it alone
  };
  // The row with two "kind" keys states no winner; it requires that both readers choose the same
  // one. A null "error" is still taken, while an error object makes the head reader give up.
  Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"log-1","kind":"REQUEST","method":"system.log","params":{"level":"warn","data":{"k":["v",1.5e3,-0,true,false,null]}},"flags":{},"meta":{}})",
       true},
      {R"( { "kind" : "EVENT" , "method":"a.b","params":null,"result":[{}],"unknown":{"x":[[]]} } )",
       true},
      {R"({"kind":"REQUEST","id":null,"method":"m","meta":{"plugin_id":"p","seq":3,"caps":["a.*"]},"flags":{"one_way":true}})",
       true},
      {R"({"kind":"REQUEST","kind":"EVENT","method":"m"})", true},
      {R"({"kind":"REQUEST","error":null,"params":"\ud83d\ude00\n\u00e9"})", true},
      {R"({})", true},
      // Given up: the decoder decides.
      {R"({"kind":"REQU\u0045ST","method":"m"})", false},
      {R"({"k\u0069nd":"REQUEST"})", false},
      {R"({"kind":"REQUEST","method":"m","error":{"code":"X"}})", false},
      // Refused by the decoder, never taken.
      {R"({"kind":"REQUEST","id":5})", false},
      {R"({"kind":"EVENT","flags":{"one_way":"yes"}})", false},
      {R"({"kind":"EVENT","meta":{"seq":-1}})", false},
      {R"({"kind":"EVENT","meta":{"deadline":"tomorrow"}})", false},
      {R"({"kind":"EVENT","meta":[]})", false},
      {R"({"kind":"EVENT","params":"\ud800"})", false},
      {R"({"kind":"EVENT","params":"\udc00x"})", false},
      {R"({"kind":"EVENT","params":"\x"})", false},
      {"{\"kind\":\"EVENT\",\"params\":\"a\tb\"}", false},
      {R"({"kind":"EVENT","params":01})", false},
      {R"({"kind":"EVENT","params":1.})", false},
      {R"({"kind":"EVENT","params":-})", false},
      {R"({"kind":"EVENT","params":[1,]})", false},
      {R"({"kind":"EVENT","params":{"a":1,}})", false},
      {R"({"kind":"EVENT","params":nul})", false},
      {R"({"kind":"EVENT"} x)", false},
      {R"({"kind":"EVENT")", false},
      {R"({"kind":"EVENT",})", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // 1000 values and a depth of 64 are far more than these texts need, so a text given up here is
    // given up for its form and not for its bounds.
    EnvelopeHeadReader head(c.text, 1000, 64);
    std::string_view kind, method;
    std::optional<Envelope> got;
    // Finish runs only after the kind and method were read; a refusal at either step leaves `got`
    // empty.
    if (head.ReadKindAndMethod(&kind, &method)) got = head.Finish();
    EXPECT_EQ(got.has_value(), c.taken) << c.text;
    if (!got) continue;
    size_t want_values = 0;
    auto want = DecodeEnvelopeBounded(c.text, 1000, 64, &want_values);
    ASSERT_TRUE(want) << c.text;
    // A fresh reader, since `head` has already gone through its text. This one calls
    // FinishWithPayloads without ReadKindAndMethod, so that order has to work as well.
    EnvelopeHeadReader whole(c.text, 1000, 64);
    size_t values = 0;
    auto all = whole.FinishWithPayloads(&values);
    ASSERT_TRUE(all) << c.text;
    EXPECT_EQ(*all, *want) << c.text;
    EXPECT_EQ(values, want_values) << c.text;
    // Finish leaves out params and result, so they are dropped from the expected envelope too.
    // This has to come after the comparison with `all`, which needs them.
    want->params.reset();
    want->result.reset();
    EXPECT_EQ(*got, *want) << c.text;
  }
}

// The same tree with the same kinds of values (an unsigned and a signed 42 compare equal).
bool SameTree(const json& a, const json& b) {
  // nlohmann keeps signed, unsigned and floating numbers as separate types, yet its == compares
  // them by value. Checking the type first catches a 42 that was built as the wrong kind.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding the keys of `a` in `b` is enough: `b` has no room for an extra
    // key.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key()) || !SameTree(*it, b.at(it.key()))) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameTree(a[i], b[i])) return false;
    }
    return true;
  }
  // 0.0 == -0.0 holds for doubles, so the sign bit is compared apart; otherwise a payload of -0.0
  // read as 0.0 would pass.
  if (a.is_number_float()) {
    return a.get<double>() == b.get<double>() &&
           std::signbit(a.get<double>()) == std::signbit(b.get<double>());
  }
  // Strings, booleans, nulls and integers of the same kind are left here, and for these == is
  // exact.
  return a == b;
}

// Builds the same payloads with both readers and compares the trees strictly, down to the kind of
// number and the sign of zero.
TEST(EnvelopeHeadReaderTest, BuildsPayloadsAsTheDecoderDoes) {
  // 70 nested lists within the envelope's object make a depth of 71, which a bound of 64 would
  // refuse; the calls below therefore allow 512.
  const std::string deep = std::string(70, '[') + "1" + std::string(70, ']');
  // The numbers sit where their stored form may change: 18446744073709551616 is one past uint64_t,
  // -9223372036854775809 one below int64_t, and 1e-400 is too small for a double. The literal with
  // \xff is split before the b because a hex escape would otherwise swallow that letter as another
  // digit.
  const std::string payloads[] = {
      R"({"text":"hello from the bench","n":42})",
      R"([0,-0,7,-7,123456789012345678,-123456789012345678])",
      // Past 18 digits, past the signed and the unsigned range.
      R"([1234567890123456789,-1234567890123456789,18446744073709551615,18446744073709551616,-9223372036854775809])",
      R"([1.5,-0.0,0.0,1e3,1E-7,2.5e+10,0.1,123456789.123456789,1e-400,4.9e-324])",
      R"(["a\"b\\c\/d\b\f\n\r\t","\u0000x","\u00e9\u4e2d","\ud83d\ude00","\u002F\u00E9"])",
      "[\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\",\"<a href=\\\"x\\\">&amp;</a>\",\"\x7f\"]",
      // Invalid UTF-8 reads as U+FFFD, as the decoder reads it.
      "[\"a\xff"
      "b\",\"\xed\xa0\x80\",\"\xc3\"]",
      R"({"a":1,"a":[2],"b":{"c":{"d":[true,false,null,{},[],""]}}})",
      " { \"k\" : [ 1 , { \"x\" : \"y\" } ] } ",
      deep,
      R"("")",
      "null",
  };
  for (const auto& p : payloads) {
    // The payload goes in twice, with "meta" after it, so the reader also has to stand at the
    // right place once it has built a payload.
    const std::string text = R"({"kind":"EVENT","method":"m","params":)" + p + R"(,"result":)" + p +
                             R"(,"meta":{"plugin_id":"p","caps":["a.*"]}})";
    size_t want_values = 0;
    auto want = DecodeEnvelopeBounded(text, 100000, 512, &want_values);
    ASSERT_TRUE(want) << p << ": " << want.error().message();
    EnvelopeHeadReader head(text, 100000, 512);
    size_t values = 0;
    auto got = head.FinishWithPayloads(&values);
    ASSERT_TRUE(got) << p;
    EXPECT_EQ(values, want_values) << p;
    EXPECT_EQ(got->meta, want->meta) << p;
    // The payload "null" counts as absent, so for that row neither side has params and there is no
    // tree to compare.
    ASSERT_EQ(got->params.has_value(), want->params.has_value()) << p;
    if (want->params) {
      EXPECT_TRUE(SameTree(*got->params, *want->params))
          << p << ": " << got->params->dump() << " vs " << want->params->dump();
      EXPECT_TRUE(SameTree(*got->result, *want->result)) << p;
    }
  }
  // What the decoder refuses, the head reader does not take either.
  for (const char* p : {"1e400", "-1e400", R"(["\ud800"])"}) {
    const std::string text = std::string(R"({"kind":"EVENT","params":)") + p + "}";
    EXPECT_FALSE(DecodeEnvelopeBounded(text, 1000, 64, nullptr)) << p;
    EnvelopeHeadReader head(text, 1000, 64);
    EXPECT_FALSE(head.FinishWithPayloads(nullptr)) << p;
  }
}

// Kind and method must be available before the rest is read, whatever their order in the text:
// here "method" stands first and "params" follows both.
TEST(EnvelopeHeadReaderTest, KindAndMethodComeFirstAndBoundsAreLeftToTheDecoder) {
  EnvelopeHeadReader head(R"({"method":"a.b","kind":"EVENT","params":[1,2]})", 1000, 64);
  std::string_view kind, method;
  ASSERT_TRUE(head.ReadKindAndMethod(&kind, &method));
  EXPECT_EQ(kind, "EVENT");
  EXPECT_EQ(method, "a.b");
  ASSERT_TRUE(head.Finish());

  struct Case {
    const char* text;
    size_t max_values;
    size_t max_depth;
    bool taken;
  };
  // Both bounds are inclusive. Depth counts the outer object: {"params":[[1]]} is object, list,
  // list, so 3 is enough and 2 is not; the number inside adds no level.
  Case cases[] = {
      {R"({"kind":"EVENT","params":[1,2]})", 5, 64, true},  // root, kind, list, two numbers
      {R"({"kind":"EVENT","params":[1,2]})", 4, 64, false},
      {R"({"kind":"EVENT","params":[[1]]})", 100, 3, true},
      {R"({"kind":"EVENT","params":[[1]]})", 100, 2, false},
  };
  for (const auto& c : cases) {
    EnvelopeHeadReader bounded(c.text, c.max_values, c.max_depth);
    std::optional<Envelope> got;
    if (bounded.ReadKindAndMethod(&kind, &method)) got = bounded.Finish();
    EXPECT_EQ(got.has_value(), c.taken) << c.text << " " << c.max_values << " " << c.max_depth;
    size_t values = 0;
    // The decoder has to draw the line at the same place. A text that the head reader gives up for
    // its bounds is then refused by the decoder too, not let through by it.
    auto decoded = DecodeEnvelopeBounded(c.text, c.max_values, c.max_depth, &values);
    EXPECT_EQ(decoded.has_value(), c.taken) << c.text;
  }
}

// Wrapping adds context to the error without hiding its payload, so a handler's bus code can still
// be found further up. An Error made without such a payload gives nullptr.
TEST(EnvelopeErrorTest, TextAndPayloadSurviveWrapping) {
  Error e = NewEnvelopeError("VALIDATION_ERROR", "tool missing name", false);
  EXPECT_EQ(e.message(), "VALIDATION_ERROR: tool missing name");
  Error wrapped = Wrap(e, "register");
  const EnvelopeError* got = AsEnvelopeError(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code, "VALIDATION_ERROR");
  EXPECT_FALSE(got->retryable);
  EXPECT_EQ(AsEnvelopeError(Error("plain")), nullptr);
}

// --- frames over a real pipe ---

struct PipePair {
  std::unique_ptr<FdStream> reader;  // reads what writer writes
  std::unique_ptr<FdStream> writer;
};

// Two FdStreams over one pipe: `writer` writes into it and `reader` reads from it. Each also
// owns the unused end of a second pipe so that both have a valid descriptor pair.
PipePair MakePipe() {
  // Index 0 of a pipe is its reading end and index 1 its writing end. `p` carries the data from
  // writer to reader; `q` only fills the second slot of each stream.
  int p[2], q[2];
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not compile in
  // a function that returns a PipePair.
  EXPECT_EQ(::pipe(p), 0);
  EXPECT_EQ(::pipe(q), 0);
  auto r = FdStream::Adopt(p[0], q[1]);
  auto w = FdStream::Adopt(q[0], p[1]);
  EXPECT_TRUE(r && w);
  return {std::move(*r), std::move(*w)};
}

// Builds a frame by hand: four length bytes, highest first, then the body. The length is given
// apart from the body so that it can be wrong: Frame(10, "{}") yields 00 00 00 0A and then just
// two body bytes.
std::string Frame(uint32_t n, std::string_view body) {
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

// Looks at the raw bytes rather than at a decoded envelope, so the length prefix itself is
// checked. Writing and reading can share one thread because so small a frame fits into the pipe's
// buffer.
TEST(FrameCodec, WritesLengthPrefixedBody) {
  auto pp = MakePipe();
  FrameWriter w(pp.writer.get());
  ASSERT_TRUE(w.WriteEnvelope(Envelope{.id = "a", .reply_to = "a", .kind = "CANCEL"}));
  (void)pp.writer->Close();
  FrameReader r(pp.reader.get());
  std::string want_body = R"({"jsonrpc":"2.0","id":"a","reply_to":"a","kind":"CANCEL","flags":{},"meta":{}})";
  char buf[256];
  std::string got;
  // One read may return less than the whole frame, so the parts are gathered until a read gives 0.
  // That end comes because the writer was closed beforehand; otherwise the last read would wait.
  for (;;) {
    auto n = pp.reader->Read(buf, sizeof(buf));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, Frame(static_cast<uint32_t>(want_body.size()), want_body));
}

TEST(FrameCodec, ReadErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // error text, or "" for a clean end after one envelope
  };
  const std::string ok = R"({"kind":"EVENT"})";
  // The zero bytes need an explicit size, since a std::string made from a C string stops at the
  // first zero. The frame over the limit has no body at all: the expected text shows that the
  // length is refused before any body is read, or it would be "unexpected EOF".
  Case cases[] = {
      {"clean end", "", "EOF"},
      {"end inside length", std::string("\0\0", 2), "unexpected EOF"},
      {"end inside body", Frame(10, "{}"), "unexpected EOF"},
      {"length zero", Frame(0, ""), "invalid frame length 0"},
      {"length over limit", Frame(16777217, ""), "invalid frame length 16777217"},
      {"not json", Frame(5, "{nope"), "decode envelope: "},
      {"numeric id", Frame(8, R"({"id":1})"), "decode envelope: "},
  };
  for (const auto& c : cases) {
    auto pp = MakePipe();
    std::thread feed([&] {
      (void)pp.writer->Write(c.bytes);
      (void)pp.writer->Close();
    });
    FrameReader r(pp.reader.get());
    auto got = r.ReadEnvelope();
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the process.
    feed.join();
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.name;
    // An end between frames has its own error value, so that a caller can tell a peer that
    // finished from one cut off inside a frame.
    if (std::string_view(c.name) == "clean end") {
      EXPECT_TRUE(Is(got.error(), kEndOfStream));
    }
  }
  // Several frames back to back are read one per call.
  auto pp = MakePipe();
  // Both frames arrive in one write, so bytes of the second that were read along with the first
  // must be kept for the next call. The third call then finds the clean end.
  std::string two = Frame(static_cast<uint32_t>(ok.size()), ok) + Frame(static_cast<uint32_t>(ok.size()), ok);
  ASSERT_TRUE(pp.writer->Write(two));
  (void)pp.writer->Close();
  FrameReader r(pp.reader.get());
  EXPECT_TRUE(r.ReadEnvelope());
  EXPECT_TRUE(r.ReadEnvelope());
  EXPECT_TRUE(Is(r.ReadEnvelope().error(), kEndOfStream));
}

TEST(FrameCodec, SizeLimitIsInclusive) {
  // A body of exactly 16,777,216 bytes: a JSON object padded with a long string.
  const std::string prefix = R"({"kind":"EVENT","params":")";
  const std::string suffix = R"("})";
  // The prefix has 26 bytes and the suffix 2, so 16777188 letters fill the body up to exactly
  // 16777216.
  std::string body = prefix + std::string(kMaxFrameBytes - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(body.size(), kMaxFrameBytes);
  auto pp = MakePipe();
  FrameWriter w(pp.writer.get());
  // The body is far larger than a pipe's buffer, so the write finishes only while this thread
  // reads; on a single thread it would block.
  std::thread writer([&] { EXPECT_TRUE(w.WriteFrame(body)); });
  FrameReader r(pp.reader.get());
  auto got = r.ReadEnvelope();
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->params->get<std::string>().size(), body.size() - prefix.size() - suffix.size());

  // The added space keeps the text valid JSON, so its size of 16777217 is the sole reason to
  // refuse it.
  std::string over = body + " ";
  auto st = w.WriteFrame(over);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "frame too large: 16777217 (max 16777216)");
  EXPECT_FALSE(w.broken());  // nothing was written
}

// A failed write may leave part of a frame in the stream, after which the peer could no longer
// tell where the next length begins. The writer therefore stays broken, and the second call
// reports kWriterBroken instead of the pipe's error.
TEST(FrameCodec, FailedStreamWriteBreaksTheWriter) {
  auto pp = MakePipe();
  pp.reader.reset();  // the reading end is gone: the next write fails with a broken pipe
  FrameWriter w(pp.writer.get());
  auto first = w.WriteEnvelope(Envelope{.kind = "EVENT"});
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), kBrokenPipe));
  EXPECT_TRUE(w.broken());
  EXPECT_TRUE(Is(w.WriteEnvelope(Envelope{.kind = "EVENT"}).error(), kWriterBroken));
}

TEST(FdStreamTest, CloseUnblocksAStalledWriterAndKeepsReading) {
  auto pp = MakePipe();
  // Nobody reads the pipe: fill it until the writer blocks, then close from another thread.
  std::string big(1 << 20, 'x');
  // Set by the writer thread and read after join, which orders the two accesses; no lock is
  // needed.
  Status st;
  std::thread writer([&] { st = pp.writer->Write(big); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (void)pp.writer->Close();
  writer.join();
  ASSERT_FALSE(st);
  // The error names the close, which sets this case apart from a peer that went away (kBrokenPipe)
  // and from a timeout (kWriteStalled).
  EXPECT_TRUE(Is(st.error(), kStreamClosed));
}

TEST(FdStreamTest, StalledWriteTimesOut) {
  int p[2], q[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::pipe(q), 0);
  // Adopted by hand because the timeout is an option. p[0] stays open and unread, so the pipe
  // fills and the write stalls; with p[0] closed it would fail as a broken pipe instead. The
  // stream does not own p[0] and q[1], so they are closed at the end.
  auto w = FdStream::Adopt(q[0], p[1], FdStreamOptions{.write_stall_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(w);
  std::string big(1 << 20, 'x');
  auto st = (*w)->Write(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kWriteStalled));
  ::close(p[0]);
  ::close(q[1]);
}

TEST(FdStreamTest, InterruptEndsABlockedRead) {
  // Blocked at once, and blocked after a read that emptied the pipe (which waits before it
  // reads again): both end.
  for (const bool after_short_read : {false, true}) {
    SCOPED_TRACE(after_short_read);
    auto pp = MakePipe();
    char buf[8];
    // Three bytes into a buffer of eight make a short read, which shows the pipe to be empty and
    // sends the next read down its waiting path.
    if (after_short_read) {
      ASSERT_TRUE(pp.writer->Write("abc"));
      auto first = pp.reader->Read(buf, sizeof(buf));
      ASSERT_TRUE(first);
      ASSERT_EQ(*first, 3u);
    }
    // Starts at 99 so that the 0 expected below must come from Read and cannot be a leftover.
    Result<size_t> got = size_t{99};
    std::thread reader([&] { got = pp.reader->Read(buf, sizeof(buf)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pp.reader->Interrupt();
    reader.join();
    // An interrupted read looks like the end of the stream, a success with 0 bytes, and not like
    // an error.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
  }
}

TEST(FdStreamTest, AReadThatSpinsEndsAtInputTheEndAWakeUpOrAnInterrupt) {
  // The spin is far longer than the test may take: what ends each read is the event alone.
  enum class Event { kInput, kEnd, kWake, kInterrupt };
  for (const Event event : {Event::kInput, Event::kEnd, Event::kWake, Event::kInterrupt}) {
    // Cast to int because a scoped enum has no stream output for the trace message.
    SCOPED_TRACE(static_cast<int>(event));
    auto pp = MakePipe();
    char buf[8];
    // After a read that emptied the pipe, the next one waits: here it spins first.
    ASSERT_TRUE(pp.writer->Write("a"));
    ASSERT_TRUE(pp.reader->Read(buf, sizeof(buf)));
    pp.reader->SetReadSpin(std::chrono::minutes(10));
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (event == Event::kInput) (void)pp.writer->Write("bc");
      if (event == Event::kEnd) (void)pp.writer->Close();
      if (event == Event::kWake) pp.reader->WakeReader();
      if (event == Event::kInterrupt) pp.reader->Interrupt();
    });
    auto got = pp.reader->Read(buf, sizeof(buf));
    later.join();
    // A wake-up ends the read with an error of its own, kReadWoken, so it cannot be taken for the
    // end of the stream. The stream stays usable, unlike after the end.
    if (event == Event::kWake) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kReadWoken));
      // The stream is still in step: what comes next is read.
      ASSERT_TRUE(pp.writer->Write("d"));
      got = pp.reader->Read(buf, sizeof(buf));
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(buf, *got), "d");
      continue;
    }
    ASSERT_TRUE(got);
    // Input gives its bytes; the end and an interrupt both give 0 bytes, hence the empty string.
    EXPECT_EQ(std::string(buf, *got), event == Event::kInput ? "bc" : "");
  }
}

TEST(FdStreamTest, ReadsAfterAShortReadGetWhatArrivesLater) {
  auto pp = MakePipe();
  char buf[8];
  ASSERT_TRUE(pp.writer->Write("ab"));
  auto first = pp.reader->Read(buf, sizeof(buf));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "ab");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)pp.writer->Write("cdefghijkl");
  });
  // Waits for the later write of ten bytes and takes the eight that fit, "cdefghij", leaving "kl"
  // in the pipe. So small a write enters a pipe as a whole, which makes the split certain.
  auto second = pp.reader->Read(buf, sizeof(buf));
  later.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(buf, *second), "cdefghij");
  // A full read does not assume the pipe empty: what is left comes at once.
  auto third = pp.reader->Read(buf, sizeof(buf));
  ASSERT_TRUE(third);
  EXPECT_EQ(std::string(buf, *third), "kl");
  ASSERT_TRUE(pp.writer->Close());
  auto end = pp.reader->Read(buf, sizeof(buf));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

// --- payload decoding ---

struct Sample {
  // The defaults "keep" and 7 differ from the empty values, so a field that was left alone can be
  // told from one that was cleared.
  std::string text = "keep";
  int64_t count = 7;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  // Tells an absent limit from a limit of 0, which the "fields" row sets.
  std::optional<int64_t> limit;
};
// Binds the payload's keys to the fields; DecodeEnvelopePayload fills a Sample by way of it. The
// calls go on without checking for failure, which surfaces in the status that
// DecodeEnvelopePayload returns.
void DecodeFields(FieldReader& r, Sample* s) {
  r.Read("text", &s->text);
  r.Read("count", &s->count);
  r.Read("flag", &s->flag);
  r.Read("ratio", &s->ratio);
  r.Read("tags", &s->tags);
  r.Read("limit", &s->limit);
}

TEST(DecodeEnvelopePayloadTest, Table) {
  struct Case {
    const char* name;
    std::optional<json> payload;
    bool ok;
    std::string text;
    int64_t count;
    std::optional<int64_t> limit;
  };
  // An integer field takes 3.0, which has no fraction, but refuses 1.5. In "exact key wins",
  // "Text" sorts before "text" in the object, so the exact match has to win even though the other
  // key comes first.
  Case cases[] = {
      {"absent keeps defaults", std::nullopt, true, "keep", 7, std::nullopt},
      {"null keeps defaults", json(nullptr), true, "keep", 7, std::nullopt},
      {"fields", json{{"text", "a"}, {"count", 3.0}, {"limit", 0}}, true, "a", 3, 0},
      {"case-insensitive key", json{{"TEXT", "b"}, {"Count", 4}}, true, "b", 4, std::nullopt},
      {"exact key wins", json{{"Text", "no"}, {"text", "yes"}}, true, "yes", 7, std::nullopt},
      {"null field kept", json{{"text", nullptr}}, true, "keep", 7, std::nullopt},
      {"unknown keys ignored", json{{"other", {1, 2}}}, true, "keep", 7, std::nullopt},
      {"fraction for integer", json{{"count", 1.5}}, false, "", 0, std::nullopt},
      {"wrong type", json{{"text", 5}}, false, "", 0, std::nullopt},
      {"list of wrong items", json{{"tags", {1}}}, false, "", 0, std::nullopt},
      {"not an object", json::array({1}), false, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new Sample for each row, so kept defaults cannot stem from an earlier row.
    Sample s;
    auto st = DecodeEnvelopePayload(c.payload, &s);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // For a refused payload just the prefix is checked; the text, count and limit of such rows are
    // fillers that are not compared.
    if (!st) {
      EXPECT_THAT(st.error().message(), StartsWith("decode payload: ")) << c.name;
      continue;
    }
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.count, c.count) << c.name;
    EXPECT_EQ(s.limit, c.limit) << c.name;
  }
}

}  // namespace
}  // namespace mavrel::pluginbus
