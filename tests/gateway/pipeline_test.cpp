// The proxy routes end to end: the real server in front of the fake providers.
#include <gtest/gtest.h>

#include <regex>

#include "helpers.hpp"

namespace velmora::server {
namespace {

using namespace gwtest;
using namespace std::chrono_literals;

const std::string kPemHead = "-----BEGIN RSA PRIVATE KEY-----";
// A made-up AWS access key id, found by the secrets detector only when whole.
const std::string kAwsKey = "AKIAIOSFODNN7EXAMPLE";

std::vector<std::string> tokensIn(const std::string& s) {
  static const std::regex re(R"(\{\{VELMORA:[A-Z0-9_]+:[0-9a-f]{8,}\}\})");
  std::vector<std::string> out;
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it)
    out.push_back(it->str());
  return out;
}

TEST(Pipeline, OneTokenForAValueInMessagesOneAndThreeAndTheAnswerRestored) {
  GatewayRig rig;
  const auto before = rig.vault->ListTokenMappings()->size();
  Reply r = post(rig, "/v1/chat/completions",
                 chatBody({"write to bob@example.com now", "and then", "cc bob@example.com"}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.json()["choices"][0]["message"]["content"], "cc bob@example.com");
  auto reqs = rig.fake(ProviderShape::OpenAI).requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.find("bob@example.com"), std::string::npos);
  const auto toks = tokensIn(reqs[0].body);
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0], toks[1]);
  EXPECT_EQ(rig.vault->ListTokenMappings()->size(), before + 1);
  // The request named no model: the record's went out.
  EXPECT_NE(reqs[0].body.find("\"model\":\"m-1\""), std::string::npos) << reqs[0].body;

  // A second request mints its own token for the same value.
  ASSERT_EQ(post(rig, "/v1/chat/completions", chatBody({"cc bob@example.com"})).status, 200);
  EXPECT_EQ(rig.vault->ListTokenMappings()->size(), before + 2);
}

TEST(Pipeline, AnEarlierRequestsTokenInTheAnswerStaysAToken) {
  GatewayRig rig;
  Reply red = post(rig, "/v1/redact", R"({"text":"bob@example.com"})");
  ASSERT_EQ(red.status, 200);
  const std::string old = red.json()["text"];
  ASSERT_EQ(tokensIn(old).size(), 1u);
  Reply r = post(rig, "/v1/chat/completions", chatBody({"echo " + old}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["choices"][0]["message"]["content"], "echo " + old);
}

TEST(Pipeline, SeamGuard) {
  GatewayRig rig;
  struct Case {
    std::string name;
    std::vector<std::string> msgs;
    int status;
  } cases[] = {
      {"prefix at a message end", {"here it comes: " + kPemHead.substr(0, 18), "rest"}, 422},
      {"key split over two messages",
       {"id " + kAwsKey.substr(0, 10), kAwsKey.substr(10) + " ok"},
       422},
      {"value across the seam", {"mail bob@exa", "mple.com ok"}, 422},
      {"whole key in one message", {"id " + kAwsKey + " ok", "next"}, 200},
      {"single message", {"id " + kAwsKey.substr(0, 10)}, 200},
  };
  for (const auto& c : cases) {
    const auto sent = rig.fake(ProviderShape::OpenAI).requests().size();
    Reply r = post(rig, "/v1/chat/completions", chatBody(c.msgs));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 422) {
      EXPECT_EQ(r.errType(), "blocked") << c.name;
      EXPECT_EQ(r.errMsg(), "a blocking secret was found") << c.name;
      EXPECT_EQ(rig.fake(ProviderShape::OpenAI).requests().size(), sent) << c.name;
    }
  }
  const auto logs = rig.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "chat: a message ends inside a secret seed msg=0"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "chat: a finding crosses a message boundary seam=0 type=email"),
            logs.end());
}

TEST(Pipeline, ProviderChoiceAndModelCheck) {
  GatewayRig rig({.route = "nobody"});
  // The route names no record: the default route is the same, so nothing serves.
  Reply none = post(rig, "/v1/chat/completions", chatBody({"hi"}));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.errType(), "no_llm_provider");
  EXPECT_EQ(none.errMsg(), "no LLM provider is configured");

  rig.setRoute("anthropic_no_train");
  Reply ok = post(rig, "/v1/chat/completions", chatBody({"hi"}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(rig.fake(ProviderShape::Anthropic).requests().size(), 1u);

  // A disabled record is passed over; with nothing left, 503.
  auto p = rig.vault->GetGatewayProvider("anthropic_no_train");
  p->Enabled = false;
  ASSERT_TRUE(rig.vault->SetGatewayProvider(*p));
  EXPECT_EQ(post(rig, "/v1/chat/completions", chatBody({"hi"})).status, 503);

  rig.setRoute("openai");
  Reply bad = post(rig, "/v1/chat/completions", chatBody({"hi"}, false, "gpt-5-secret"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.errType(), "model_not_allowed");
  EXPECT_EQ(bad.errMsg(), "the model is not available: the allowlist is set by the vault owner");
  EXPECT_EQ(post(rig, "/v1/chat/completions", chatBody({"hi"}, false, "m-1")).status, 200);
  EXPECT_EQ(post(rig, "/v1/chat/completions", chatBody({"hi"}, false, "gpt-4o-mini")).status, 200);
}

TEST(Pipeline, ProviderFailuresInTheirOwnShapes) {
  GatewayRig rig;
  auto& fake = rig.fake(ProviderShape::OpenAI);
  struct Case {
    std::string name;
    ProviderScript script;
    int status;
    std::string type;
  } cases[] = {
      {"redirect", {.mode = ProviderScript::Mode::Redirect}, 502, "upstream_unreachable"},
      {"upstream 500",
       {.mode = ProviderScript::Mode::Status, .status = 500, .body = "{}"},
       502,
       "upstream_error"},
      {"envelope",
       {.mode = ProviderScript::Mode::Envelope, .body = R"({"error":{"code":429,"message":"x"}})"},
       502,
       "upstream_error"},
  };
  for (const auto& c : cases) {
    fake.script(c.script);
    for (bool stream : {false, true}) {
      Reply r = post(rig, "/v1/chat/completions", chatBody({"hi"}, stream));
      EXPECT_EQ(r.status, c.status) << c.name << stream << r.body;
      EXPECT_EQ(r.errType(), c.type) << c.name << stream;
    }
  }
  fake.script({});
  auto p = rig.vault->GetGatewayProvider("openai");
  p->AuthStyle = "Bearer";
  ASSERT_TRUE(rig.vault->SetGatewayProvider(*p));
  Reply r = post(rig, "/v1/chat/completions", chatBody({"hi"}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.errMsg(), "the provider configuration was rejected");
  p->AuthStyle = "";
  p->Adapter = "mistral";
  ASSERT_TRUE(rig.vault->SetGatewayProvider(*p));
  EXPECT_EQ(post(rig, "/v1/chat/completions", chatBody({"hi"})).errMsg(),
            "the provider configuration was rejected");
}

TEST(Pipeline, ParserErrorsAndMethod) {
  GatewayRig rig;
  Reply r = post(rig, "/v1/chat/completions", "{");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.errType(), "invalid_request");
  EXPECT_TRUE(r.errMsg().starts_with("openai: parse: ")) << r.errMsg();
  Reply g = get(rig, "/v1/chat/completions");
  EXPECT_EQ(g.status, 405);
  EXPECT_EQ(g.errMsg(), "method not allowed");
  EXPECT_TRUE(rig.fake(ProviderShape::OpenAI).requests().empty());
}

TEST(PipelineStream, BrokenAfterOneDeltaEndsInBandUnder200) {
  GatewayRig rig;
  rig.fake(ProviderShape::OpenAI)
      .script({.mode = ProviderScript::Mode::Drop, .text = "partial answer", .dropAfter = 2});
  Reply r = post(rig, "/v1/chat/completions", chatBody({"hi"}, true));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto t = chatStreamText(r.body);
  EXPECT_FALSE(t.text.empty()) << r.body;
  EXPECT_EQ(t.error, "the stream was interrupted") << r.body;
}

// A provider stream that ends cleanly but before its end marker was cut short: each client
// dialect gets its error frame, never its completion.
TEST(PipelineStream, AStreamCutBeforeItsEndMarkerEndsInAnErrorFrameInEveryDialect) {
  struct Case {
    std::string path, body, route, errorFrame, completeFrame;
  };
  const std::string chat = chatBody({"partial answer here"}, true);
  const std::string completion = R"({"prompt":"partial answer here","stream":true})";
  const std::string response = R"({"input":"partial answer here","stream":true})";
  const Case cases[] = {
      {"/v1/chat/completions", chat, "openai", R"("error":)", "data: [DONE]"},
      {"/v1/completions", completion, "openai", R"("error":)", "data: [DONE]"},
      {"/v1/responses", response, "openai", R"("type":"response.failed")",
       R"("type":"response.completed")"},
      {"/v1/chat/completions", chat, "anthropic_no_train", R"("error":)", "data: [DONE]"},
      {"/v1/responses", response, "local_ollama", R"("type":"response.failed")",
       R"("type":"response.completed")"},
  };
  GatewayRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " via " + c.route);
    rig.setRoute(c.route);
    for (auto s : {ProviderShape::OpenAI, ProviderShape::Anthropic, ProviderShape::Gemini})
      rig.fake(s).script({.mode = ProviderScript::Mode::CutShort, .piece = 4});
    Reply r = post(rig, c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(c.errorFrame), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(c.completeFrame), std::string::npos) << r.body;
  }
}

TEST(PipelineStream, ASlowDripReachesTheClientFrameByFrame) {
  GatewayRig rig;
  rig.fake(ProviderShape::OpenAI).script({.text = "one two three four", .piece = 4, .drip = 300ms});
  httplib::Client c("127.0.0.1", rig.port());
  c.set_read_timeout(30, 0);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::string all;
  httplib::Headers h{{"Authorization", "Bearer " + rig.token()}};
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = h;
  req.body = chatBody({"x"}, true);
  req.set_header("Content-Type", "application/json");
  req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
    arrivals.push_back(std::chrono::steady_clock::now());
    all.append(d, n);
    return true;
  };
  auto res = c.send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(chatStreamText(all).text, "one two three four");
  ASSERT_GE(arrivals.size(), 4u);
  // The pieces came apart in time, not all at the end.
  EXPECT_GE(arrivals.back() - arrivals.front(), 600ms);
}

TEST(PipelineStream, AClientThatGoesAwayCancelsTheProviderCall) {
  GatewayRig rig;
  rig.fake(ProviderShape::OpenAI).script({.text = std::string(40, 'a'), .piece = 1, .drip = 200ms});
  {
    httplib::Client c("127.0.0.1", rig.port());
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.headers = {{"Authorization", "Bearer " + rig.token()}};
    req.body = chatBody({"x"}, true);
    req.set_header("Content-Type", "application/json");
    int got = 0;
    req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) { return ++got < 2; };
    (void)c.send(req);
  }
  // The whole drip takes 8 s; the cancelled call ends long before.
  const auto until = std::chrono::steady_clock::now() + 5s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    for (const auto& l : rig.logs()) ended = ended || l.starts_with("chat: LLM stream error");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended);
}

// A whole answer too: the provider hangs, the client gives up, and the gateway's call to the
// provider ends with the cancellation instead of waiting for the provider.
TEST(Pipeline, AClientThatGoesAwayCancelsAWholeProviderCall) {
  GatewayRig rig(unlimited());
  rig.fake(ProviderShape::OpenAI).script({.mode = ProviderScript::Mode::Hang});
  {
    httplib::Client c("127.0.0.1", rig.port());
    c.set_read_timeout(0, 300000);
    auto res = c.Post("/v1/chat/completions", {{"Authorization", "Bearer " + rig.token()}},
                      chatBody({"x"}), "application/json");
    EXPECT_FALSE(res);
  }
  // The fake hangs for 10 s; the cancelled call ends long before.
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::string ended;
  while (ended.empty() && std::chrono::steady_clock::now() < until) {
    for (const auto& l : rig.logs())
      if (l.starts_with("chat: the request was cancelled")) ended = l;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(ended.find("context canceled"), std::string::npos) << ended;
}

}  // namespace
}  // namespace velmora::server
