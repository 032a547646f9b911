// Behaviour every provider adapter shares, run against the fake provider of each shape.
#include <gtest/gtest.h>

#include <functional>

#include "fake_providers.hpp"
#include "helpers.hpp"
#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/openai.hpp"
#include "util/strfmt.hpp"

namespace velmora::llmtest {
namespace {

using testing::FakeProvider;
using testing::ProviderScript;
using testing::ProviderShape;
using Mode = ProviderScript::Mode;
using namespace std::chrono_literals;

// One provider adapter with its concrete client type hidden, so the same tests can run for each
// shape. The token store and approver come in with each call.
struct Adapter {
  std::function<std::expected<ir::ChatResponse, ir::Error>(const util::Context&,
                                                           const ir::ChatRequest&, Tokens&)>
      send;
  std::function<std::expected<void, ir::Error>(const util::Context&, const ir::ChatRequest&,
                                               Tokens&, ir::StreamWriter&)>
      stream;
  std::string name;
  std::string upstreamText;  // with %d for the status
};

// Both lambdas capture one shared_ptr, so send and stream use the same client and keep it alive.
// std::function needs a copyable callable, which the pointer gives even for a client that can only
// be moved.
template <class C>
Adapter wrap(C client, std::string name, std::string upstreamText) {
  auto c = std::make_shared<C>(std::move(client));
  return Adapter{[c](const util::Context& ctx, const ir::ChatRequest& r, Tokens& t) {
                   return c->Send(ctx, r, t.store, t.approver);
                 },
                 [c](const util::Context& ctx, const ir::ChatRequest& r, Tokens& t,
                     ir::StreamWriter& w) { return c->SendStream(ctx, r, t.store, t.approver, w); },
                 std::move(name), std::move(upstreamText)};
}

// Only the OpenAI client gets "/v1" appended to the base; the other two take it bare. The error
// templates differ as well: OpenAI has a colon after "upstream", the others have none.
Adapter adapterFor(ProviderShape shape, const std::string& base,
                   std::shared_ptr<const llm::ProviderClient> http = testClient()) {
  switch (shape) {
    case ProviderShape::OpenAI:
      return wrap(openai::NewClientAuth(base + "/v1", "sk-test", "", http), "openai",
                  "openai: upstream: status %d");
    case ProviderShape::Anthropic:
      return wrap(anthropic::NewClientAuth(base, "sk-ant", "", http), "anthropic",
                  "anthropic: upstream status %d");
    case ProviderShape::Gemini:
      return wrap(gemini::NewClientAuth(base, "g-key", "", http), "gemini",
                  "gemini: upstream status %d");
  }
  // Reached only for a value outside the three cases. The functions in this Adapter are empty, so
  // calling one throws std::bad_function_call.
  return {};
}

class Adapters : public ::testing::TestWithParam<ProviderShape> {
 protected:
  FakeProvider fake{GetParam()};
  // Has to stay declared after fake: members are initialised in declaration order, and this one
  // calls fake.base().
  Adapter adapter = adapterFor(GetParam(), fake.base());
  Tokens tokens;
  util::Context ctx = util::Context::background();

  // For the OpenAI shape, upstream(502) gives "openai: upstream: status 502".
  std::string upstream(int status) const {
    return util::sprintf(adapter.upstreamText.c_str(), status);
  }
};

// The provider echoes the request text. Only the token held in the store may turn into its value;
// the foreign one is well formed but unknown, so it must come back unchanged.
TEST_P(Adapters, WholeEchoRestoresKnownTokensOnly) {
  const std::string text = "mail " + std::string(kToken) + " or " + std::string(kForeignToken);
  auto r = adapter.send(ctx, userRequest(text), tokens);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Choices.size(), 1u);
  EXPECT_EQ(r->Choices[0].Message.Content,
            "mail " + std::string(kValue) + " or " + std::string(kForeignToken));
  EXPECT_EQ(r->Choices[0].Message.Role, "assistant");
  EXPECT_EQ(r->Choices[0].FinishReason, "stop");
  EXPECT_EQ(r->Usage.PromptTokens, 3);
  EXPECT_EQ(r->Usage.TotalTokens, 8);
  // The provider saw the token, never the value.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_NE(fake.requests()[0].body.find(kToken), std::string::npos);
  EXPECT_EQ(fake.requests()[0].body.find(kValue), std::string::npos);
}

// A token can be spread over several stream events, so restoring must not depend on where the
// provider splits. The text is 58 bytes long, so the cuts run from 1 to 57 and fall before, inside
// and after both tokens.
TEST_P(Adapters, StreamedEchoSplitAtEveryPlaceRestoresExactly) {
  const std::string text = "to " + std::string(kToken) + "; " + std::string(kForeignToken) + ".";
  const std::string want = "to " + std::string(kValue) + "; " + std::string(kForeignToken) + ".";
  for (std::size_t k = 1; k < text.size(); ++k) {
    fake.script({.mode = Mode::Echo, .cuts = {k}});
    RecordingWriter out;
    auto ok = adapter.stream(ctx, userRequest(text, true), tokens, out);
    ASSERT_TRUE(ok) << k << ": " << ok.error().text();
    EXPECT_EQ(out.text(), want) << k;
    for (const auto& [i, d] : out.deltas) {
      EXPECT_EQ(i, 0);
      // The joined text would not show a leak, so each delta is also searched for a raw piece of
      // the known token.
      EXPECT_EQ(d.find("{{VELMORA:EMAIL:abcdef"), std::string::npos) << d;
    }
    EXPECT_EQ(out.closes, std::vector<std::string>{"stop"});
  }
  fake.script({.mode = Mode::Echo, .piece = 1, .drip = 1ms});
  RecordingWriter out;
  ASSERT_TRUE(adapter.stream(ctx, userRequest(text, true), tokens, out));
  EXPECT_EQ(out.text(), want);
}

// Each failure must come back with the right text, kind and status, and the writer must not get a
// Close, which would tell the client that the answer is complete.
TEST_P(Adapters, StreamFailures) {
  struct Case {
    ProviderScript script;
    std::string text;  // what the request says (echoed)
    std::string want;
    ir::ErrorKind kind;
    int status = 0;
  };
  // Failures found while reading the stream carry this prefix; upstream statuses and the transport
  // error are reported without it.
  const std::string p = adapter.name + ": stream: ";
  // In the first case the text ends inside a token: "{{VELMORA:EMAIL:abcd" is 20 bytes, the count
  // in the message. JSON where a stream was asked for gives 502, while an error envelope with code
  // 429 gives 429.
  const Case cases[] = {
      {{.mode = Mode::Echo},
       "cut {{VELMORA:EMAIL:abcd",
       p + "redact: unclosed token at the end of the stream (20 bytes held)",
       ir::ErrorKind::Other},
      {{.mode = Mode::LongLine},
       "x",
       p + "reading the upstream stream: bufio.Scanner: token too long",
       ir::ErrorKind::Other},
      {{.mode = Mode::StreamAsJson}, "x", upstream(502), ir::ErrorKind::Upstream, 502},
      {{.mode = Mode::Envelope, .body = R"({"code":429,"msg":"slow"})"},
       "x",
       upstream(429),
       ir::ErrorKind::Upstream,
       429},
      {{.mode = Mode::Status, .status = 503, .body = "down"},
       "x",
       upstream(503),
       ir::ErrorKind::Upstream,
       503},
      {{.mode = Mode::Redirect}, "x", "ir: the provider is unreachable", ir::ErrorKind::Transport},
      // A body that ends cleanly before the provider's end marker was cut short, not complete.
      {{.mode = Mode::CutShort, .piece = 2},
       "abcdef",
       p + "the upstream stream ended before its end marker",
       ir::ErrorKind::Other},
  };
  for (const auto& c : cases) {
    fake.script(c.script);
    RecordingWriter out;
    auto r = adapter.stream(ctx, userRequest(c.text, true), tokens, out);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().kind, c.kind) << c.want;
    EXPECT_EQ(r.error().status, c.status) << c.want;
    EXPECT_TRUE(out.closes.empty()) << c.want;
  }
  // A dropped connection mid-stream is a read failure; what was passed on stays passed on.
  fake.script({.mode = Mode::Drop, .piece = 2});
  RecordingWriter out;
  auto r = adapter.stream(ctx, userRequest("abcdef", true), tokens, out);
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest comes from the failed read.
  EXPECT_TRUE(r.error().text().starts_with(p + "reading the upstream stream: "))
      << r.error().text();
  EXPECT_TRUE(out.closes.empty());
}

TEST_P(Adapters, AClientThatGoesAwayStopsTheStreamAtOnce) {
  fake.script({.mode = Mode::Echo, .piece = 1, .drip = 20ms});
  RecordingWriter out;
  // Counts from 0: two deltas are recorded and the third fails. That error must come back as it
  // is, without the adapter's prefix.
  out.failDeltaAt = 2;
  // Sixty letters sent one by one at 20 ms take about 1.2 s, so the 800 ms bound below tells an
  // early stop from a full read.
  const auto start = std::chrono::steady_clock::now();
  auto r = adapter.stream(ctx, userRequest(std::string(60, 'd'), true), tokens, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "client went away");
  EXPECT_EQ(out.deltas.size(), 2u);
  EXPECT_TRUE(out.closes.empty());
  // The provider's remaining drip (over a second) is not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
}

// Text is kept apart by choice index, while the single close covers the whole stream and not each
// choice.
TEST_P(Adapters, ChoicesFlushInIndexOrderAndCloseOnce) {
  fake.script({.mode = Mode::ChoiceOrder, .text = "x"});
  RecordingWriter out;
  ASSERT_TRUE(adapter.stream(ctx, userRequest("x", true), tokens, out));
  EXPECT_EQ(out.text(1), "one");
  EXPECT_EQ(out.text(0), "zero");
  EXPECT_EQ(out.closes.size(), 1u);
}

TEST_P(Adapters, WholeFailures) {
  struct Case {
    ProviderScript script;
    std::string want;
    ir::ErrorKind kind;
    int status = 0;
  };
  // An envelope without a code falls back to 502. The code "429" counts as 429 although it is a
  // string.
  const Case cases[] = {
      {{.mode = Mode::Status, .status = 401, .body = "bad key"},
       upstream(401),
       ir::ErrorKind::Upstream,
       401},
      {{.mode = Mode::Envelope, .body = R"({"error":{"message":"quota"}})"},
       upstream(502),
       ir::ErrorKind::Upstream,
       502},
      {{.mode = Mode::Envelope, .body = R"({"code":"429","msg":"slow"})"},
       upstream(429),
       ir::ErrorKind::Upstream,
       429},
      {{.mode = Mode::Redirect}, "ir: the provider is unreachable", ir::ErrorKind::Transport},
  };
  for (const auto& c : cases) {
    fake.script(c.script);
    auto r = adapter.send(ctx, userRequest("x"), tokens);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().status, c.status);
    // The text says only that the provider is unreachable, so the refused redirect has to be found
    // through the error chain. The flag keeps it apart from a timeout.
    if (c.kind == ir::ErrorKind::Transport) {
      EXPECT_TRUE(r.error().is(llm::errProviderRedirectRefused()));
      EXPECT_FALSE(r.error().timeout);
    }
  }
}

// Two separate limits can end a hanging call: the client's own timeout and the deadline of the
// caller's context. Both must give a Transport error with the timeout flag set.
TEST_P(Adapters, AHangingProviderTimesOutAsUnreachable) {
  fake.script({.mode = Mode::Hang});
  Adapter quick = adapterFor(GetParam(), fake.base(), testClient(300ms));
  auto r = quick.send(ctx, userRequest("x"), tokens);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ir::ErrorKind::Transport);
  EXPECT_TRUE(r.error().timeout) << r.error().err.cause()->text();
  // The caller's deadline ends it as well.
  RecordingWriter out;
  // This adapter's client allows 10 s, so the 200 ms of the context is what ends the call.
  auto s = adapter.stream(ctx.withTimeout(200ms), userRequest("x", true), tokens, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ir::ErrorKind::Transport);
  EXPECT_TRUE(s.error().timeout);
}

TEST_P(Adapters, ALoopbackProviderIsRefusedUnlessAllowListed) {
  // Has the same address check as testClient but an empty allow list. The refusal must come before
  // a request is sent, so the fake records nothing.
  auto strict = std::make_shared<const llm::ProviderClient>(
      llm::ProviderClientConfig{.timeout = 5s, .dialCheck = true, .allow = egress::AllowList{}});
  auto r = adapterFor(GetParam(), fake.base(), strict).send(ctx, userRequest("x"), tokens);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ir::ErrorKind::Transport);
  EXPECT_TRUE(fake.requests().empty());
}

// A client that keeps connections between calls: after a call that failed, timed out or broke
// off, the next one still goes through whole; the address check still refuses up front.
TEST_P(Adapters, KeptConnectionsServeTheNextCallAfterAnyFailure) {
  auto keeping = std::make_shared<const llm::ProviderClient>(
      llm::ProviderClientConfig{.timeout = 5s,
                                .dialCheck = true,
                                .allow = egress::AllowList{"127.0.0.1"},
                                .reuseConnections = true});
  Adapter a = adapterFor(GetParam(), fake.base(), keeping);
  const struct {
    const char* name;
    ProviderScript failing;
    bool stream;
  } cases[] = {
      {"after an upstream error", {.mode = Mode::Status, .status = 500, .body = "no"}, false},
      {"after a cancelled call", {.mode = Mode::Hang}, false},
      {"after a dropped stream", {.mode = Mode::Drop, .piece = 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script({});
    // Two successful calls first, so that the client can already hold a kept connection when the
    // failing call starts.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.send(ctx, userRequest("warm"), tokens));
    fake.script(c.failing);
    RecordingWriter out;
    // Needed for the hanging case, which would otherwise wait for the client's 5 s.
    const auto quick = ctx.withTimeout(300ms);
    EXPECT_FALSE(c.stream ? a.stream(quick, userRequest("x", true), tokens, out).has_value()
                          : a.send(quick, userRequest("x"), tokens).has_value());
    fake.script({});
    auto whole = a.send(ctx, userRequest("again"), tokens);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->Choices.at(0).Message.Content, "again");
    RecordingWriter streamed;
    ASSERT_TRUE(a.stream(ctx, userRequest("streamed", true), tokens, streamed));
    EXPECT_EQ(streamed.text(0), "streamed");
  }
  auto strict = std::make_shared<const llm::ProviderClient>(llm::ProviderClientConfig{
      .timeout = 5s, .dialCheck = true, .allow = egress::AllowList{}, .reuseConnections = true});
  // The fake has already served requests in this test, so the counts are compared instead of
  // expecting an empty list.
  const auto before = fake.requests().size();
  EXPECT_FALSE(adapterFor(GetParam(), fake.base(), strict).send(ctx, userRequest("x"), tokens));
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_P(Adapters, AWholeAnswerIsBounded) {
  // One byte over the limit, 33554433 spaces. The expected kind is Other and not Upstream, as the
  // refusal is made on this side.
  fake.script({.mode = Mode::Envelope, .body = std::string(llm::maxWholeBody + 1, ' ')});
  auto r = adapter.send(ctx, userRequest("x"), tokens);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ir::ErrorKind::Other);
  EXPECT_NE(r.error().text().find("llm provider: the answer is larger than 33554432 bytes"),
            std::string::npos)
      << r.error().text();
}

// The Stream flag must match the method called: send refuses true and stream refuses false. The
// adapter's name stands twice in the text, once in the prefix and once in the inner message.
TEST_P(Adapters, WrongOperationAndBadRequestsFailBeforeSending) {
  auto s = adapter.send(ctx, userRequest("x", true), tokens);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), adapter.name + ": send: " + adapter.name +
                                  ": the method does not support streaming (SendStream required)");
  RecordingWriter out;
  auto t = adapter.stream(ctx, userRequest("x"), tokens, out);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), adapter.name + ": stream: " + adapter.name +
                                  ": the method does not support streaming (Send required)");
  ir::ChatRequest bad = userRequest("x");
  bad.MaxTokens = -1;
  EXPECT_EQ(adapter.send(ctx, bad, tokens).error().text(),
            adapter.name + ": send: invalid IR request: ir: MaxTokens cannot be negative");
  EXPECT_TRUE(fake.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, Adapters,
                         ::testing::Values(ProviderShape::OpenAI, ProviderShape::Anthropic,
                                           ProviderShape::Gemini),
                         [](const auto& info) {
                           // GoogleTest needs these names to be unique. A fourth shape would fall
                           // into the default and clash with Gemini, so it needs its own case here
                           // as well as in adapterFor.
                           switch (info.param) {
                             case ProviderShape::OpenAI:
                               return std::string("OpenAI");
                             case ProviderShape::Anthropic:
                               return std::string("Anthropic");
                             default:
                               return std::string("Gemini");
                           }
                         });

}  // namespace
}  // namespace velmora::llmtest
