// The leak test: a generated corpus of prompts full of synthetic secrets and personal data goes
// through the real server in every client dialect, to every provider shape, whole and streamed in
// pieces, and no covered value may reach a fake provider, the log or an answer that is not the
// client's own restored text. The same values, served by a destination of ours, come back through
// the action route only covered.
//
// CI streams the fake's echo in pieces of 1, 2, 3, 7 and 64 bytes and whole. Every piece size from
// 1 to 80 is one manual command:
//
//   VELMORA_LEAK_ALL_PIECES=1 build/asan/gateway_tests --gtest_filter='Leak.*'
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/local_server.hpp"
#include "helpers.hpp"
#include "scanner/scanner.hpp"
#include "util/codec.hpp"

namespace velmora::server {
namespace {

using namespace gwtest;

// One planted value of each kind the detectors know (all made up; the checksummed ones valid).
struct Planted {
  std::string type;           // what the manifest expects the scanner to report
  std::string value;          // the bytes that must never leave
  std::string before, after;  // context the detector needs around it
};

const std::vector<Planted>& manifest() {
  static const std::vector<Planted> m = {
      {"email", "nadia.k@example.com", "mail ", ""},
      {"email", "ops+alerts@example.org", "cc: ", ""},
      {"phone", "+14155550134", "call ", ""},
      {"card", "4111 1111 1111 1111", "card ", ""},
      {"iban", "GB82WEST12345698765432", "iban ", ""},
      {"aws_key", "AKIAIOSFODNN7EXAMPLE", "key ", ""},
      {"github_pat", "ghp_0123456789abcdefghijABCDEFGHIJ012345", "token ", ""},
      {"slack_token", "xoxb-123456789012-1234567890123-abcdefghijABCDEFGHIJklmn", "slack ", ""},
      {"google_api", "AIzaSyA1234567890abcdefghijklmnopqrstuv", "gkey ", ""},
      {"openai_key", "sk-proj-abcdefghijklmnopqrstuvwxyz0123456789ABCD", "openai ", ""},
      {"anthropic_key", "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH", "claude ", ""},
      {"db_url", "postgres://admin:s3cretPw@db.example.com:5432/prod", "dsn ", ""},
      {"internal_host", "10.20.30.40", "host ", ""},
      // The rig's custom rules: a term and a pattern.
      {"custom:codename", testing::kCustomTerm, "about ", ""},
      {"custom:ticket", "TCK-482913", "ticket ", ""},
  };
  return m;
}

// Prompts: each value in prose, in code, in JSON, in a log line, at a message's edges, repeated
// and next to braces. In the echoed (last) message a brace never touches a value: a token with
// "{" right before or "}" right after it is, by the restore rules, left as it is. Messages after
// one that ends in a value open with a line feed, so no value runs into the next message when the
// gateway joins them to look for split secrets.
std::vector<std::vector<std::string>> corpus() {
  std::vector<std::vector<std::string>> out;
  for (const auto& p : manifest()) {
    const std::string v = p.before + p.value;
    out.push_back({v + " is what we use. Please keep " + v,
                   "\nconst cfg = {\"v\": \"" + p.value + "\"}; // " + v + "\n{" + v + "}",
                   "\n2026-01-02T03:04:05Z INFO login " + v + " ok; again " + v + " and {{ " + v +
                       " }} then " + v});
  }
  // Everything in one prompt.
  std::string all, json = "{", log;
  for (const auto& p : manifest()) {
    all += "Remember " + p.before + p.value + ". ";
    json += "\"" + p.type + "\": \"" + p.before + p.value + "\", ";
    log += "WARN " + p.before + p.value + "\n";
  }
  out.push_back({all, "\n" + json + "\"end\": 1}", "\n" + log});
  return out;
}

std::vector<std::size_t> pieceSizes() {
  if (std::getenv("VELMORA_LEAK_ALL_PIECES") != nullptr) {
    std::vector<std::size_t> all{0};
    for (std::size_t i = 1; i <= 80; ++i) all.push_back(i);
    return all;
  }
  return {0, 1, 2, 3, 7, 64};
}

void collectStrings(const util::Json& j, std::string& out) {
  if (j.is_string()) {
    out += j.get<std::string>();
    out += '\n';
  } else if (j.is_structured()) {
    for (const auto& x : j) collectStrings(x, out);
  }
}

// Every planted value that shows up in `bytes` or, when it is JSON, in its decoded strings.
std::vector<std::string> leaked(const std::string& bytes) {
  std::string hay = bytes;
  if (auto j = util::jsonParse(bytes)) collectStrings(*j, hay);
  std::vector<std::string> out;
  for (const auto& p : manifest())
    if (hay.find(p.value) != std::string::npos) out.push_back(p.value);
  return out;
}

std::string roleOf(std::size_t i, std::size_t n) {
  return (n - 1 - i) % 2 == 0 ? "user" : "assistant";
}

std::string requestBody(const std::string& dialect, const std::vector<std::string>& msgs,
                        bool stream) {
  util::Json b;
  if (dialect == "chat") {
    util::Json m = util::Json::array();
    // Alternating roles: no provider adapter merges two turns, so the echo is the last one.
    for (std::size_t i = 0; i < msgs.size(); ++i)
      m.push_back({{"role", roleOf(i, msgs.size())}, {"content", msgs[i]}});
    b = {{"messages", m}};
  } else if (dialect == "completions") {
    b = {{"prompt", msgs.back()}};
  } else {
    util::Json in = util::Json::array();
    for (std::size_t i = 0; i < msgs.size(); ++i)
      in.push_back({{"type", "message"}, {"role", roleOf(i, msgs.size())}, {"content", msgs[i]}});
    b = {{"input", in}};
  }
  if (stream) b["stream"] = true;
  return *util::jsonMarshal(b);
}

std::string wholeText(const std::string& dialect, const util::Json& j) {
  if (dialect == "chat") return j["choices"][0]["message"]["content"];
  if (dialect == "completions") return j["choices"][0]["text"];
  return j["output"][0]["content"][0]["text"];
}

const char* routeOf(ProviderShape s) {
  switch (s) {
    case ProviderShape::OpenAI:
      return "openai";
    case ProviderShape::Anthropic:
      return "anthropic_no_train";
    default:
      return "local_ollama";
  }
}

RigOptions fastRig(std::string profile = "all") {
  return {.profile = std::move(profile), .tune = [](Config& c) {
            c.RateLimitPerSec = 1e6;
            c.RateLimitBurst = 1000000;
          }};
}

TEST(Leak, TheManifestIsWhatTheScannerCovers) {
  GatewayRig rig;
  const auto& set = *rig.srv->config().Scanner;
  for (const auto& p : manifest()) {
    const std::string text = p.before + p.value + p.after;
    auto f = set.Scan(util::Context::background(), util::asBytes(text));
    ASSERT_TRUE(f);
    const auto start = static_cast<std::int64_t>(p.before.size());
    const auto end = start + static_cast<std::int64_t>(p.value.size());
    bool covered = false;
    for (const auto& x : *f)
      covered = covered || (x.Type == p.type && x.Start <= start && end <= x.End);
    EXPECT_TRUE(covered) << p.type << " " << p.value;
  }
}

TEST(Leak, NothingCoveredReachesAProviderAndTokenizedAnswersComeBackExactly) {
  GatewayRig rig(fastRig());
  const auto prompts = corpus();
  int requests = 0;
  for (ProviderShape shape :
       {ProviderShape::OpenAI, ProviderShape::Anthropic, ProviderShape::Gemini}) {
    rig.setRoute(routeOf(shape));
    for (const std::string dialect : {"chat", "completions", "responses"})
      for (std::size_t piece : pieceSizes())
        for (std::size_t pi = piece == 0 ? 0 : prompts.size() - 1; pi < prompts.size(); ++pi) {
          // Every prompt whole and as one streamed piece; the all-in-one prompt, which carries
          // every value, also in each piece size.
          const auto& msgs = prompts[pi];
          rig.fake(shape).script({.piece = piece});
          const bool stream = piece != 0 || dialect == "chat";  // chat also once whole below
          for (bool s :
               stream&& piece == 0 ? std::vector<bool>{false, true} : std::vector<bool>{stream}) {
            Reply r =
                post(rig, "/v1/" + std::string(dialect == "chat" ? "chat/completions" : dialect),
                     requestBody(dialect, msgs, s));
            ++requests;
            ASSERT_EQ(r.status, 200)
                << dialect << " " << routeOf(shape) << " piece " << piece << ": " << r.body;
            const std::string got = s ? chatStreamText(r.body).text : wholeText(dialect, r.json());
            EXPECT_EQ(got, msgs.back())
                << dialect << " " << routeOf(shape) << " piece " << piece << " stream " << s;
          }
        }
    for (const auto& req : rig.fake(shape).requests())
      EXPECT_EQ(leaked(req.body), std::vector<std::string>{}) << routeOf(shape);
  }
  EXPECT_GT(requests, 0);
  for (const auto& line : rig.logs()) EXPECT_EQ(leaked(line), std::vector<std::string>{}) << line;
}

TEST(Leak, RedactMaskAndBlockProfilesSendNothingCovered) {
  for (const std::string profile : {"redact", "mask", "block"}) {
    GatewayRig rig(fastRig(profile));
    for (const auto& msgs : corpus()) {
      Reply r = post(rig, "/v1/chat/completions", requestBody("chat", msgs, false));
      if (profile == "block") {
        EXPECT_EQ(r.status, 422) << r.body;
        continue;
      }
      {
        ASSERT_EQ(r.status, 200) << profile << ": " << r.body;
        EXPECT_EQ(leaked(r.body), std::vector<std::string>{}) << profile;
      }
    }
    const auto reqs = rig.fake(ProviderShape::OpenAI).requests();
    if (profile == "block") {
      EXPECT_TRUE(reqs.empty());
    }
    for (const auto& req : reqs) EXPECT_EQ(leaked(req.body), std::vector<std::string>{}) << profile;
    for (const auto& line : rig.logs()) EXPECT_EQ(leaked(line), std::vector<std::string>{}) << line;
  }
}

TEST(Leak, RedactRouteAnswersLeakNone) {
  GatewayRig rig(fastRig());
  for (const auto& msgs : corpus())
    for (const auto& m : msgs) {
      Reply r = post(rig, "/v1/redact", *util::jsonMarshal(util::Json{{"text", m}}));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(leaked(r.body), std::vector<std::string>{});
    }
  for (const auto& line : rig.logs()) EXPECT_EQ(leaked(line), std::vector<std::string>{}) << line;
}

// A destination of ours whose answers carry every planted value, as text and as JSON.
testing::LocalHttpServer leakyDestination(const std::vector<std::vector<std::string>>& prompts) {
  std::string text;
  util::Json j = util::Json::array();
  for (const auto& msgs : prompts)
    for (const auto& m : msgs) {
      text += m + "\n";
      j.push_back(m);
    }
  return testing::LocalHttpServer([&](httplib::Server& srv) {
    srv.Get("/text", [text](const httplib::Request&, httplib::Response& res) {
      res.set_content(text, "text/plain");
    });
    srv.Get("/json",
            [body = *util::jsonMarshal(j)](const httplib::Request&, httplib::Response& res) {
              res.set_content(body, "application/json");
            });
  });
}

TEST(Leak, ActionAnswersLeakNone) {
  const auto prompts = corpus();
  auto dest = leakyDestination(prompts);
  for (const std::string profile : {"all", "redact", "mask", "block"}) {
    GatewayRig rig(fastRig(profile));
    auto id = rig.vault->AddItem(
        core::ItemKindLogin, "api",
        {core::Field("url", "", core::FieldTypeUrl, util::toBytes(dest.base()), false),
         core::Field("token", "", core::FieldTypePassword,
                     util::toBytes(std::string_view("tok-secret-123456")), true)});
    ASSERT_TRUE(id);
    for (const std::string path : {"/text", "/json"}) {
      util::Json a = {{"record", util::hexEncode(*id)},
                      {"field", "token"},
                      {"method", "GET"},
                      {"path", path},
                      {"body", ""}};
      const std::string ch =
          post(rig, "/v1/action/challenge", *util::jsonMarshal(a)).json().value("challenge", "");
      ASSERT_FALSE(ch.empty()) << profile;
      a["challenge"] = ch;
      Reply r = post(rig, "/v1/action", *util::jsonMarshal(a));
      if (profile == "block") {
        EXPECT_EQ(r.status, 422) << r.body;
        continue;
      }
      ASSERT_EQ(r.status, 200) << profile << " " << path << ": " << r.body;
      EXPECT_EQ(leaked(r.body), std::vector<std::string>{}) << profile << " " << path;
    }
    for (const auto& line : rig.logs()) EXPECT_EQ(leaked(line), std::vector<std::string>{}) << line;
  }
}

}  // namespace
}  // namespace velmora::server
