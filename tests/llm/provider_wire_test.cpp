// What each adapter puts on the wire and how it reads its provider's own answers.
#include <gtest/gtest.h>

#include "fake_providers.hpp"
#include "helpers.hpp"
#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/openai.hpp"

namespace velmora::llmtest {
namespace {

using testing::FakeProvider;
using testing::ProviderScript;
using testing::ProviderShape;
using testing::RecordedRequest;
using Mode = ProviderScript::Mode;

// Passed to each Send and SendStream call below; no test here cancels it, so each failure they see
// comes from the adapter or the fake.
const util::Context bg = util::Context::background();

// Exactly one credential header, and which.
void expectOneCredential(const RecordedRequest& r, std::string_view name, std::string_view value) {
  // Counts across the three header names together, so a credential sent under two names, or twice
  // under one, fails even when the expected header holds the right value.
  std::size_t n = 0;
  for (const auto* h : {"Authorization", "X-Api-Key", "X-Goog-Api-Key"})
    n += r.headerValues(h).size();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(r.header(name), std::string(value));
}

// Sends through four clients that differ in base URL and auth style, then tries an unknown style,
// then streams with limits set. Bodies are compared as whole strings, so key order and the absence
// of unset fields are part of what is checked.
TEST(OpenAIWire, UrlHeadersAndBody) {
  FakeProvider fake(ProviderShape::OpenAI);
  Tokens t;
  struct Case {
    std::string base, style, wantPath, wantHeader, wantValue;
  };
  // An empty style means bearer. The base is joined by plain concatenation, so "/v1/" followed by
  // "/chat/completions" gives the double slash expected in the second row.
  const Case cases[] = {
      {fake.base() + "/v1", "", "/v1/chat/completions", "Authorization", "Bearer k"},
      {fake.base() + "/v1/", "bearer", "/v1//chat/completions", "Authorization", "Bearer k"},
      {fake.base() + "/v1", "x-api-key", "/v1/chat/completions", "X-Api-Key", "k"},
      {fake.base() + "/v1", "x-goog-api-key", "/v1/chat/completions", "X-Goog-Api-Key", "k"},
  };
  for (const auto& c : cases) {
    auto client = openai::NewClientAuth(c.base, "k", c.style, testClient());
    // ASSERT rather than EXPECT, because back() on an empty request list would be undefined when
    // the first send fails.
    ASSERT_TRUE(client.Send(bg, userRequest("hi"), t.store, t.approver));
    const auto r = fake.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.wantPath);
    expectOneCredential(r, c.wantHeader, c.wantValue);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // With no limits set and no streaming, the keys max_tokens, temperature and stream are left
    // out instead of being sent as zero, null or false.
    EXPECT_EQ(r.body, R"({"model":"m-1","messages":[{"role":"user","content":"hi"}]})");
  }
  // Style names are matched with case: "Bearer" is refused although "bearer" works above. Building
  // the client reports nothing; the error first comes out of Send.
  auto bad = openai::NewClientAuth(fake.base(), "k", "Bearer", testClient())
                 .Send(bg, userRequest("hi"), t.store, t.approver);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "openai: send: ir: unknown auth style \"Bearer\"");

  // Limits and the stream flag; an empty key sends no credential at all.
  ir::ChatRequest req = userRequest("<&>", true);
  req.MaxTokens = 9;
  // 0.25 has an exact binary form, so its JSON text is the same digits.
  req.Temperature = 0.25;
  RecordingWriter out;
  ASSERT_TRUE(openai::NewClientAuth(fake.base(), "", "", testClient())
                  .SendStream(bg, req, t.store, t.approver, out));
  const auto r = fake.requests().back();
  EXPECT_EQ(
      r.body,
      R"({"model":"m-1","messages":[{"role":"user","content":"\u003c\u0026\u003e"}],"max_tokens":9,"temperature":0.25,"stream":true})");
  EXPECT_EQ(r.header("Accept"), "text/event-stream");
  EXPECT_FALSE(r.header("Authorization"));
  // The fake repeats the user's text, so getting "<&>" back shows that the escapes are only a wire
  // form and are decoded again.
  EXPECT_EQ(out.text(), "<&>");
}

// One client runs through a series of scripts. A script stays in force until the next one replaces
// it, which is why the 401 serves both the plain and the streamed call.
TEST(OpenAIWire, AnswersAndErrorBodies) {
  FakeProvider fake(ProviderShape::OpenAI);
  Tokens t;
  auto client = openai::NewClientAuth(fake.base(), "k", "", testClient());
  fake.script({.mode = Mode::Status, .status = 401, .body = "bad\x01key \xff\xfe!\n"});
  auto e = client.Send(bg, userRequest("x"), t.store, t.approver);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().status, 401);
  // The control byte becomes one "?", the run of two invalid UTF-8 bytes becomes a single "?", and
  // the newline is kept.
  EXPECT_EQ(e.error().body, "bad?key ?!\n");
  RecordingWriter out;
  // A failing status on the streaming path must give the same cleaned body, not be read as events.
  auto s = client.SendStream(bg, userRequest("x", true), t.store, t.approver, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().body, "bad?key ?!\n");
  // The kept part of an error body is capped: 600 bytes come in and 512 remain.
  fake.script({.mode = Mode::Status, .status = 500, .body = std::string(600, 'z')});
  EXPECT_EQ(client.Send(bg, userRequest("x"), t.store, t.approver).error().body.size(), 512u);

  // Well-formed JSON with a string where a list belongs, so the failure comes from matching the
  // shape and not from the syntax.
  fake.script({.mode = Mode::Envelope, .body = R"({"id":"c","choices":"nope"})"});
  auto p = client.Send(bg, userRequest("x"), t.store, t.approver);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(),
            "openai: send: parsing the upstream response: json: cannot unmarshal string into field "
            "\"choices\" of type array");
  EXPECT_EQ(p.error().kind, ir::ErrorKind::Other);

  fake.script({.mode = Mode::Echo, .finish = "length"});
  RecordingWriter lengthOut;
  ASSERT_TRUE(client.SendStream(bg, userRequest("x", true), t.store, t.approver, lengthOut));
  // Comparing the whole vector also proves that the writer was closed exactly once.
  EXPECT_EQ(lengthOut.closes, std::vector<std::string>{"length"});
  // A stream without any finish reason closes with none; the client encoder says "stop".
  fake.script({.mode = Mode::RawStream,
               .body = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n"
                       "data: [DONE]\n\n"});
  RecordingWriter noReason;
  ASSERT_TRUE(client.SendStream(bg, userRequest("x", true), t.store, t.approver, noReason));
  // One entry holding an empty string, not an empty vector: the close still happens, only without
  // a reason.
  EXPECT_EQ(noReason.closes, std::vector<std::string>{""});
  fake.script({.mode = Mode::RawStream, .body = "data: {\"choices\":[{\"index\":\"0\"}]}\n\n"});
  RecordingWriter bad;
  auto b = client.SendStream(bg, userRequest("x", true), t.store, t.approver, bad);
  ASSERT_FALSE(b);
  // Just the prefix is compared here; it tells a broken frame in a stream from a broken whole
  // answer, which reads "send: parsing the upstream response".
  EXPECT_TRUE(b.error().text().starts_with("openai: stream: parsing an upstream frame: "));
}

// Runs each conversation against two spellings of the base URL. A good row compares the body sent;
// a failing row compares the error and proves that the request count did not move.
TEST(AnthropicWire, UrlHeadersReshapingAndDefaults) {
  FakeProvider fake(ProviderShape::Anthropic);
  Tokens t;
  struct Case {
    std::vector<ir::Message> msgs;
    std::int64_t max;
    std::string want;  // body, or the error
    bool fails = false;
  };
  // System messages leave the list and are joined by a blank line into "system". Neighbours with
  // the same role are merged the same way, so "a" and "b" become "a\n\nb". A limit of 0 is sent as
  // 4096, because this API requires max_tokens. The last two rows cannot be turned into a valid
  // conversation and fail.
  const Case cases[] = {
      {{{"system", "s1"}, {"system", "s2"}, {"user", "u"}},
       0,
       R"({"model":"m-1","max_tokens":4096,"system":"s1\n\ns2","messages":[{"role":"user","content":"u"}]})"},
      {{{"user", "a"}, {"user", "b"}, {"assistant", "c"}},
       100,
       R"({"model":"m-1","max_tokens":100,"messages":[{"role":"user","content":"a\n\nb"},{"role":"assistant","content":"c"}]})"},
      {{{"assistant", "a"}, {"user", "b"}},
       0,
       "anthropic: the first message must be user, got \"assistant\"",
       true},
      {{{"system", "only"}}, 0, "anthropic: no user/assistant messages", true},
  };
  // Trailing slashes are trimmed here, so both bases must lead to /v1/messages; the OpenAI adapter
  // above keeps the extra slash.
  for (const std::string& base : {fake.base(), fake.base() + "//"}) {
    auto client = anthropic::NewClientAuth(base, "key", "", testClient());
    for (const auto& c : cases) {
      // Taken before the call, so a failing row can show that the messages are checked ahead of
      // any network traffic.
      const std::size_t before = fake.requests().size();
      ir::ChatRequest req = userRequest("");
      req.Messages = c.msgs;
      req.MaxTokens = c.max;
      auto r = client.Send(bg, req, t.store, t.approver);
      if (c.fails) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.want);
        EXPECT_EQ(fake.requests().size(), before);  // nothing was sent
        continue;
      }
      ASSERT_TRUE(r) << r.error().text();
      const auto rec = fake.requests().back();
      EXPECT_EQ(rec.path, "/v1/messages");
      EXPECT_EQ(rec.header("anthropic-version"), "2023-06-01");
      expectOneCredential(rec, "X-Api-Key", "key");
      EXPECT_EQ(rec.body, c.want);
    }
  }
  // An explicit style replaces the default X-Api-Key header instead of adding a second credential.
  auto bearer = anthropic::NewClientAuth(fake.base(), "key", "bearer", testClient());
  ASSERT_TRUE(bearer.Send(bg, userRequest("x"), t.store, t.approver));
  expectOneCredential(fake.requests().back(), "Authorization", "Bearer key");
}

TEST(AnthropicWire, AnswersStopReasonsAndErrorEvents) {
  FakeProvider fake(ProviderShape::Anthropic);
  Tokens t;
  auto client = anthropic::NewClientAuth(fake.base(), "k", "", testClient());
  // A tool_use block sits between two text blocks, so the text has to be collected across a block
  // of another type.
  fake.script(
      {.mode = Mode::Envelope,
       .body =
           R"({"id":"m","model":"c","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"},{"type":"text","text":"b"}],"stop_reason":"max_tokens","usage":{"input_tokens":2,"output_tokens":3}})"});
  auto r = client.Send(bg, userRequest("x"), t.store, t.approver);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Choices[0].Message.Content, "ab");
  EXPECT_EQ(r->Choices[0].FinishReason, "length");
  // The provider reports only 2 and 3; the total of 5 is their sum, worked out by the adapter.
  EXPECT_EQ(r->Usage, (ir::CompletionUsage{2, 3, 5}));
  EXPECT_EQ(anthropic::detail::mapStopReason("end_turn"), "stop");
  // A stop reason without a counterpart passes through unchanged, while "end_turn" and
  // "max_tokens" are translated.
  EXPECT_EQ(anthropic::detail::mapStopReason("tool_use"), "tool_use");

  fake.script({.mode = Mode::Envelope, .body = R"({"content":5})"});
  EXPECT_EQ(client.Send(bg, userRequest("x"), t.store, t.approver).error().text(),
            "anthropic: decoding the response: json: cannot unmarshal number into field "
            "\"content\" of type array");

  // Text comes first and the error event after it, so the call fails when part of the answer has
  // already been passed on.
  fake.script(
      {.mode = Mode::RawStream,
       .body =
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"text_delta\",\"text\":\"partial {\"}}\n\n"
           "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n",
       .piece = 7});
  RecordingWriter out;
  auto e = client.SendStream(bg, userRequest("x", true), t.store, t.approver, out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "anthropic: stream: the upstream reported an error");
  EXPECT_EQ(e.error().kind, ir::ErrorKind::Other);
  EXPECT_EQ(out.text(), "partial ");  // the held "{" is dropped, not flushed
  // No close is recorded after the error, so a cut-off answer cannot be taken for a finished one.
  EXPECT_TRUE(out.closes.empty());
}

TEST(GeminiWire, PathsHeadersAndRequestShape) {
  FakeProvider fake(ProviderShape::Gemini);
  Tokens t;
  // A leading "models/" is dropped before the path is built, since the path adds its own;
  // otherwise the segment would appear twice.
  EXPECT_EQ(gemini::detail::generatePath("models/gemini-pro", "generateContent"),
            gemini::detail::generatePath("gemini-pro", "generateContent"));
  // Any other slash in a model name is percent-encoded, which keeps the name within one path
  // segment.
  EXPECT_EQ(gemini::detail::generatePath("a/b", "x"), "/v1beta/models/a%2Fb:x");
  struct Case {
    std::vector<ir::Message> msgs;
    std::int64_t max;
    std::optional<double> temp;
    std::string want;
  };
  // The assistant role is renamed "model" and the system text moves out of contents into
  // systemInstruction. generationConfig appears only when a limit is set and holds just that one:
  // a max of 0 or an empty temperature adds no key.
  const Case cases[] = {
      {{{"system", "s"}, {"user", "u"}, {"assistant", "a1"}, {"assistant", "a2"}},
       0,
       std::nullopt,
       R"({"contents":[{"role":"user","parts":[{"text":"u"}]},{"role":"model","parts":[{"text":"a1\n\na2"}]}],"systemInstruction":{"parts":[{"text":"s"}]}})"},
      {{{"user", "u"}},
       0,
       0.5,
       R"({"contents":[{"role":"user","parts":[{"text":"u"}]}],"generationConfig":{"temperature":0.5}})"},
      {{{"user", "u"}},
       12,
       std::nullopt,
       R"({"contents":[{"role":"user","parts":[{"text":"u"}]}],"generationConfig":{"maxOutputTokens":12}})"},
  };
  auto client = gemini::NewClientAuth(fake.base() + "/", "gk", "", testClient());
  for (const auto& c : cases) {
    ir::ChatRequest req = userRequest("");
    req.Model = "models/gemini-pro";
    req.Messages = c.msgs;
    req.MaxTokens = c.max;
    req.Temperature = c.temp;
    auto r = client.Send(bg, req, t.store, t.approver);
    ASSERT_TRUE(r) << r.error().text();
    // The caller gets back the model name exactly as given, prefix included, whatever was done to
    // it for the path.
    EXPECT_EQ(r->Model, "models/gemini-pro");
    EXPECT_EQ(r->ID, "");
    const auto rec = fake.requests().back();
    EXPECT_EQ(rec.path, "/v1beta/models/gemini-pro:generateContent");
    // An empty query also shows that the key travels in its header and not in the URL.
    EXPECT_EQ(rec.query, "");
    expectOneCredential(rec, "X-Goog-Api-Key", "gk");
    EXPECT_EQ(rec.body, c.want);
  }
  ir::ChatRequest req = userRequest("x", true);
  req.Model = "a/b";
  RecordingWriter out;
  ASSERT_TRUE(client.SendStream(bg, req, t.store, t.approver, out));
  const auto rec = fake.requests().back();
  EXPECT_EQ(rec.path, "/v1beta/models/a%2Fb:streamGenerateContent");
  // Without alt=sse this endpoint answers with a JSON array instead of server-sent events.
  EXPECT_EQ(rec.query, "alt=sse");
  EXPECT_EQ(rec.header("Accept"), "text/event-stream");
  // System text alone leaves contents empty, so the request is refused.
  auto noUser = client.Send(bg, ir::ChatRequest{{{"system", "s"}}, "m", 0, std::nullopt, false},
                            t.store, t.approver);
  EXPECT_EQ(noUser.error().text(), "gemini: no user/assistant messages");
}

TEST(GeminiWire, BlockedPromptsCandidatesAndFinishReasons) {
  FakeProvider fake(ProviderShape::Gemini);
  Tokens t;
  auto client = gemini::NewClientAuth(fake.base(), "gk", "", testClient());
  struct Case {
    std::string body, want;
  };
  // An empty want marks success. A block reason is named in the error; without one the error only
  // says that candidates are absent. In the last row two candidates arrive, but a plain answer
  // keeps the first and joins its parts into "ab".
  const Case whole[] = {
      {R"({"candidates":[],"promptFeedback":{"blockReason":"SAFETY"}})",
       "gemini: the prompt was blocked (SAFETY)"},
      {R"({"promptFeedback":{}})", "gemini: the response carries no candidates"},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]},"finishReason":"MAX_TOKENS"},{"content":{"parts":[{"text":"z"}]}}]})",
       ""},
  };
  for (const auto& c : whole) {
    fake.script({.mode = Mode::Envelope, .body = c.body});
    auto r = client.Send(bg, userRequest("x"), t.store, t.approver);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->Choices.size(), 1u);
      EXPECT_EQ(r->Choices[0].Message.Content, "ab");
      EXPECT_EQ(r->Choices[0].FinishReason, "length");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // Reasons without a mapping are handed on as they are, unlike MAX_TOKENS, which became "length"
  // above.
  EXPECT_EQ(gemini::detail::mapFinishReason("SAFETY"), "SAFETY");

  // A stream that ends normally but brought no candidate is still an error. In the last row
  // neither candidate carries an index, so their position in the list decides: "a" goes to 0 and
  // "b" to 1.
  const Case streams[] = {
      {"data: {\"usageMetadata\":{}}\n\ndata: {}\n\n",
       "gemini: stream: the stream carries no candidates"},
      {"data: {\"promptFeedback\":{\"blockReason\":\"OTHER\"}}\n\n",
       "gemini: stream: the prompt was blocked (OTHER)"},
      {"data: "
       "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}},{\"content\":{\"parts\":[{"
       "\"text\":\"b\"}]},\"finishReason\":\"STOP\"}]}\n\n",
       ""},
  };
  for (const auto& c : streams) {
    fake.script({.mode = Mode::RawStream, .body = c.body});
    RecordingWriter out;
    auto r = client.SendStream(bg, userRequest("x", true), t.store, t.approver, out);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(out.text(0), "a");
      EXPECT_EQ(out.text(1), "b");
      // Only the second candidate has a finish reason, and just one close is recorded, with STOP
      // turned into "stop".
      EXPECT_EQ(out.closes, std::vector<std::string>{"stop"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_TRUE(out.closes.empty());
    }
  }
}

}  // namespace
}  // namespace velmora::llmtest
