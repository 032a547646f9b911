/*
 * Checks the rules for requests, credentials and provider errors, then the reader that turns an
 * upstream stream into calls on a writer. The first half drives plain functions, mostly from
 * tables. The second half runs a StreamReader under a tiny frame language: readStream feeds it a
 * body in chosen pieces, and the reader passes frames to testRules, which reports text and finish
 * reasons back to it. The writer's record and the error, if there is one, end up in a ReadResult.
 * After the last feed, finish has to run, since it flushes held-back text and closes the writer.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "llm/detail/stream.hpp"
#include "llm/ir.hpp"

namespace velmora::ir {
namespace {

using llmtest::kToken;
using llmtest::kValue;

TEST(IrValidate, ChecksInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    std::vector<Message> msgs;
    std::int64_t max;
    std::string want;  // empty: valid
  };
  // The first two cases also have a max of -1, which shows that messages are checked before
  // MaxTokens. Roles are compared with letter case, and a max of 0 is allowed.
  const Case cases[] = {
      {{}, -1, "ir: empty Messages"},
      {{{"user", "a"}, {"tool", "b"}}, -1, "ir: messages[1]: unknown role \"tool\""},
      {{{"User", "a"}}, 0, "ir: messages[0]: unknown role \"User\""},
      {{{"user", "a"}}, -1, "ir: MaxTokens cannot be negative"},
      {{{"system", "s"}, {"user", "a"}, {"assistant", "b"}}, 0, ""},
  };
  for (const auto& c : cases) {
    ChatRequest r;
    r.Messages = c.msgs;
    r.MaxTokens = c.max;
    auto ok = r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(ok);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().text(), c.want);
    }
  }
}

// Setting a style drops old credentials of all three kinds, whatever their letter case, so that a
// stale key can't travel next to the new one.
TEST(IrAuth, StylesAreExactAndLeaveOneKindOfCredential) {
  EXPECT_TRUE(AuthStyleKnown(""));
  EXPECT_TRUE(AuthStyleKnown("x-goog-api-key"));
  EXPECT_FALSE(AuthStyleKnown("Bearer"));

  const http::Headers all = {{"authorization", "Bearer old"},
                             {"X-API-KEY", "old"},
                             {"x-goog-api-key", "old"},
                             {"Accept", "a"}};
  struct Case {
    std::string style, key;
    http::Headers want;
  };
  // An empty key differs by style: bearer then leaves no credential at all, while x-api-key sends
  // an empty header.
  const Case cases[] = {
      {"bearer", "k1", {{"Accept", "a"}, {"Authorization", "Bearer k1"}}},
      {"bearer", "", {{"Accept", "a"}}},
      {"x-api-key", "", {{"Accept", "a"}, {"X-Api-Key", ""}}},
      {"x-goog-api-key", "k3", {{"Accept", "a"}, {"X-Goog-Api-Key", "k3"}}},
  };
  for (const auto& c : cases) {
    http::Headers h = all;
    ASSERT_TRUE(SetAuthHeader(h, c.style, c.key)) << c.style;
    EXPECT_EQ(h, c.want) << c.style;
  }
  http::Headers h = all;
  auto bad = SetAuthHeader(h, "Bearer", "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ir: unknown auth style \"Bearer\"");
  EXPECT_EQ(h, all);
  // The empty style counts as known above, yet it can't be applied here.
  ASSERT_FALSE(SetAuthHeader(h, "", "k"));
}

TEST(IrEnvelope, RecognisesProviderErrorsSentWithSuccess) {
  struct Case {
    std::string body;
    std::optional<std::int64_t> code;  // nothing: no envelope
    int status = 0;
  };
  // A code with a msg makes an envelope only if it is an error code and the msg is a non-empty
  // string: 429 does, 200 and 0 do not. An error member makes one even with code 200, but not when
  // it is null or stands next to an id or choices member. Codes that are no HTTP status, such as 0
  // and 1234, become 502.
  const Case cases[] = {
      {R"({"error":{"message":"quota"}})", 0, 502},
      {R"({"code":429,"msg":"slow down"})", 429, 429},
      {R"({"code":"429","msg":"slow down"})", 429, 429},
      {R"(  {"code":503,"msg":"x"}  )", 503, 503},
      {R"({"code":200,"msg":"ok"})", std::nullopt},
      {R"({"code":0,"msg":"ok"})", std::nullopt},
      {R"({"code":429})", std::nullopt},
      {R"({"code":429,"msg":""})", std::nullopt},
      {R"({"type":"error","code":1234})", 1234, 502},
      {R"({"error":"bad","code":200})", 200, 200},
      {R"({"error":null})", std::nullopt},
      {R"({"error":{"m":1},"id":"x"})", std::nullopt},
      {R"({"error":{},"choices":null})", std::nullopt},
      {R"([{"error":1}])", std::nullopt},
      {R"("error")", std::nullopt},
      {R"({"msg":5,"code":400})", std::nullopt},
      {R"({"code":true,"msg":"x","error":1})", std::nullopt},
      {R"({"code":"abc","msg":"x"})", std::nullopt},
      {R"({"code":4.5,"msg":"x"})", std::nullopt},
      {R"({"code":4.5,"type":"error"})", 0, 502},
      {R"({"ERROR":{"message":"case"}})", 0, 502},
      {"", std::nullopt},
      {R"({"error":)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = DetectErrorEnvelope(c.body);
    EXPECT_EQ(got, c.code) << c.body;
    // EXPECT_EQ does not stop the test, so both sides are checked before got is read.
    if (c.code && got) {
      EXPECT_EQ(EnvelopeStatus(*got), c.status) << c.body;
    }
  }
}

// The text must not show the address, but the wrapped error stays reachable through is().
TEST(IrErrors, TransportErrorHidesTheHostAndTellsTimeouts) {
  const util::Error inner("POST \"https://secret.example/v1\": connection refused");
  auto e = UpstreamTransportError(inner);
  EXPECT_EQ(e.text(), "ir: the provider is unreachable");
  EXPECT_EQ(e.kind, ErrorKind::Transport);
  EXPECT_TRUE(e.is(inner));
  EXPECT_FALSE(e.timeout);
  EXPECT_TRUE(
      UpstreamTransportError(util::Error::wrapText("x", util::errDeadlineExceeded())).timeout);
  EXPECT_TRUE(UpstreamTransportError(util::Error::wrapText("y", http::ErrTimeout())).timeout);
}

// Frame rules for the reader tests: "END" ends the stream; "i|text|reason" is text for choice i
// and a finish reason (either may be empty); "BAD" does not decode.
std::expected<bool, Error> testRules(std::string_view p, llm::detail::StreamReader& r) {
  if (p == "END") return true;
  if (p == "BAD") return std::unexpected(r.frameError(util::Error("bad frame")));
  // For "1||length" the bars are at 1 and 2, which gives index 1, empty text and the reason
  // "length". The text itself must not contain a bar.
  const auto bar = p.find('|');
  const auto bar2 = p.find('|', bar + 1);
  const std::int64_t index = std::stoll(std::string(p.substr(0, bar)));
  // Often called with an empty reason, which the reader must not take for the first one.
  r.finishReason(p.substr(bar2 + 1));
  auto ok = r.text(index, p.substr(bar + 1, bar2 - bar - 1));
  if (!ok) return std::unexpected(ok.error());
  return false;
}

struct ReadResult {
  llmtest::RecordingWriter out;
  std::optional<Error> err;
};

// Feeds the body in pieces cut at `cuts` and finishes it.
void readStream(std::string_view body, const std::vector<std::size_t>& cuts, ReadResult& res) {
  llmtest::Tokens t;
  llm::detail::StreamReader reader("test", util::Context::background(), t.store, t.approver,
                                   res.out, testRules);
  // The cuts must ascend and lie within the body, because each piece runs from the previous cut to
  // the next.
  std::size_t from = 0;
  for (std::size_t c : cuts) {
    if (auto ok = reader.feed(body.substr(from, c - from)); !ok) {
      res.err = ok.error();
      return;
    }
    from = c;
    // Feeding stops after the end frame, but finish below still has to run.
    if (reader.ended()) break;
  }
  if (!reader.ended()) {
    if (auto ok = reader.feed(body.substr(from)); !ok) {
      res.err = ok.error();
      return;
    }
  }
  if (auto ok = reader.finish(); !ok) res.err = ok.error();
}

TEST(IrStreamReader, RestoresExactlyAtEveryByteBoundaryAndNeverLeaksPartOfAToken) {
  const std::string text =
      "mail " + std::string(kToken) + " now, " + std::string(llmtest::kForeignToken);
  const std::string want =
      "mail " + std::string(kValue) + " now, " + std::string(llmtest::kForeignToken);
  // The text split in two frames at every place, and the body cut at every byte.
  for (std::size_t k = 1; k < text.size(); ++k) {
    // Mixes an event line, a CRLF ending, a comment line and "data:" with and without a space;
    // none of these may change the text.
    const std::string body = "event: x\ndata: 0|" + text.substr(0, k) + "|\r\n\n: note\ndata:0|" +
                             text.substr(k) + "|stop\n\n";
    // Here 0 stands for no cut. k is smaller than the body, so the remainder is k itself.
    for (std::size_t cut : {std::size_t{0}, k % body.size(), body.size() / 2}) {
      ReadResult r;
      readStream(body, cut == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{cut}, r);
      ASSERT_FALSE(r.err) << r.err->text();
      EXPECT_EQ(r.out.text(), want) << k;
      for (const auto& [i, d] : r.out.deltas)
        EXPECT_EQ(d.find("{{VELMORA:EMAIL:abc"), std::string::npos) << d;
      EXPECT_EQ(r.out.closes, std::vector<std::string>{"stop"});
    }
  }
  // Every byte a piece of its own.
  const std::string body = "data: 0|" + text + "|\ndata: END\n";
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  ReadResult r;
  readStream(body, cuts, r);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.out.text(), want);
  // No frame gave a reason, so Close gets an empty one.
  EXPECT_EQ(r.out.closes, std::vector<std::string>{""});
}

TEST(IrStreamReader, FlushesChoicesInIndexOrderThenClosesOnce) {
  ReadResult r;
  // A "{" at the end of a text could begin a token, so it is held until the stream finishes.
  readStream("data: 1|one {|\ndata: 0|zero {|\ndata: 1||length\ndata: 0||stop\n", {}, r);
  ASSERT_FALSE(r.err);
  // The held-back ends come out in the flush, choice 0 first; the first reason wins.
  using D = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(r.out.deltas, (D{{1, "one "}, {0, "zero "}, {0, "{"}, {1, "{"}}));
  EXPECT_EQ(r.out.closes, std::vector<std::string>{"length"});
}

TEST(IrStreamReader, EndsWithTheRightErrors) {
  struct Case {
    std::string body;
    std::string want;
    bool unclosed = false;
  };
  // "{{VELMORA:EMAIL:abc" is 19 bytes, the count in the message. The last body makes a line longer
  // than maxStreamLine.
  const Case cases[] = {
      {"data: 0|a|\ndata: BAD\n", "test: stream: parsing an upstream frame: bad frame"},
      {"data: 0|ends inside {{VELMORA:EMAIL:abc|\n",
       "test: stream: redact: unclosed token at the end of the stream (19 bytes held)", true},
      {"data: 0|" + std::string(maxStreamLine, 'x') + "|\n",
       "test: stream: reading the upstream stream: bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    ReadResult r;
    readStream(c.body, {}, r);
    ASSERT_TRUE(r.err) << c.want;
    EXPECT_EQ(r.err->text(), c.want);
    EXPECT_EQ(r.err->is(redact::ErrUnclosedToken()), c.unclosed);
    EXPECT_TRUE(r.out.closes.empty());
  }
  // A line just under the limit is fine.
  ReadResult ok;
  // "data: 0|" is 8 bytes and the closing bar 1, so the line has maxStreamLine - 1 bytes before
  // its newline.
  readStream("data: 0|" + std::string(maxStreamLine - 10, 'y') + "|\n", {}, ok);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.out.text().size(), maxStreamLine - 10);
}

// The second Delta fails: "a" stays recorded, "b" and "c" do not arrive, and the error comes back
// without the "test: stream: " prefix.
TEST(IrStreamReader, AWriterErrorStopsTheStreamUnchanged) {
  ReadResult r;
  r.out.failDeltaAt = 1;
  readStream("data: 0|a|\ndata: 0|b|\ndata: 0|c|\n", {}, r);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "client went away");
  EXPECT_EQ(r.out.deltas.size(), 1u);
  EXPECT_TRUE(r.out.closes.empty());
}

}  // namespace
}  // namespace velmora::ir
