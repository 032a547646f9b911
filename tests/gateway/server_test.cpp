// Construction checks, the token, the router and its middlewares, body limits, and the two
// in-memory stores.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <thread>

#include "helpers.hpp"
#include "scanner/scanner.hpp"

namespace velmora::server {
namespace {

using gwtest::chatBody;
using gwtest::chatStreamText;
using gwtest::GatewayRig;
using gwtest::ProviderScript;
using gwtest::ProviderShape;
using gwtest::Reply;
using gwtest::unlimited;
using namespace std::chrono_literals;

// The routes behind the bearer check, each with the one method it serves. /v1/healthz is left out
// because it answers without a token. The router tests loop over this table and derive the wrong
// method from the right one, so a guarded route that is not added here escapes the bearer, 405,
// preflight and body-limit checks.
const std::vector<std::pair<std::string, std::string>> kGuarded = {
    {"POST", "/v1/chat/completions"}, {"POST", "/v1/completions"},
    {"POST", "/v1/responses"},        {"POST", "/v1/redact"},
    {"POST", "/v1/restore"},          {"POST", "/v1/restore/challenge"},
    {"POST", "/v1/action/challenge"}, {"POST", "/v1/action"},
    {"GET", "/v1/findings"},          {"GET", "/v1/models"}};

// Vault, scanner and policies are all supplied, so the address is the only thing New can object
// to. The host is compared as text and not resolved: "localhost" is refused although it normally
// means 127.0.0.1. The full message is compared, and the brackets of [::1] do not appear in it.
TEST(ServerNew, RefusesAddressesOtherThanLoopbackV4) {
  GatewayRig rig;
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"localhost:8787",
       R"(gateway: Addr host "localhost" - only 127.0.0.1 is allowed (not 0.0.0.0/::))"},
      {"0.0.0.0:8787",
       R"(gateway: Addr host "0.0.0.0" - only 127.0.0.1 is allowed (not 0.0.0.0/::))"},
      {"[::1]:8787", R"(gateway: Addr host "::1" - only 127.0.0.1 is allowed (not 0.0.0.0/::))"},
      {"127.0.0.1",
       R"(gateway: Addr "127.0.0.1" is invalid: address 127.0.0.1: missing port in address)"},
  };
  for (const auto& c : cases) {
    Config cfg{.Addr = c.addr,
               .Vault = rig.vault.get(),
               .Scanner = std::make_shared<scanner::ScannerSet>(scanner::New()),
               .Policies = rig.policies};
    auto s = New(std::move(cfg));
    ASSERT_FALSE(s) << c.addr;
    EXPECT_EQ(s.error().text(), c.want);
  }
  // The required parts are checked in the order vault, scanner, policies. Each step fills in the
  // part just reported, so the next message also shows that the previous check is now satisfied.
  // The address is valid, as the address check would otherwise answer first.
  Config none{.Addr = "127.0.0.1:0"};
  EXPECT_EQ(New(none).error().text(), "gateway: Config.Vault is required (an open vault)");
  none.Vault = rig.vault.get();
  EXPECT_EQ(New(none).error().text(), "gateway: Config.Scanner is required");
  none.Scanner = std::make_shared<scanner::ScannerSet>(scanner::New());
  EXPECT_EQ(New(none).error().text(), "gateway: Config.Policies is required");
}

// The token is 64 lower-case hex digits. The counter is declared before the rig because the
// callback holds a reference to it for as long as the server lives.
TEST(ServerNew, MintsTheTokenOnceAndTellsTheOwner) {
  int told = 0;
  GatewayRig rig({.tune = [&](Config& c) { c.OnVaultChanged = [&] { ++told; }; }});
  const std::string tok = rig.token();
  ASSERT_EQ(tok.size(), 64u);
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(told, 1);
  auto stored = rig.vault->GetGatewayToken();
  ASSERT_TRUE(stored);
  EXPECT_EQ(util::asChars(stored->view()), tok);
  // With a token already stored, ensureGatewayToken reads it back instead of minting another; a
  // new one would lock out clients configured with the old.
  auto again = ensureGatewayToken(*rig.vault);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, tok);
  // A second server on the same vault keeps the token and has nothing new to save.
  auto second = New({.Addr = "127.0.0.1:0",
                     .Vault = rig.vault.get(),
                     .Scanner = std::make_shared<scanner::ScannerSet>(scanner::New()),
                     .Policies = rig.policies,
                     .AllowedHosts = {"127.0.0.1"},
                     .OnVaultChanged = [&] { ++told; }});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->Token(), tok);
  EXPECT_EQ(told, 1);
}

TEST(ServerNew, RefusesAStoredProviderTheEgressGuardRefusesEvenDisabled) {
  GatewayRig rig;
  core::GatewayProvider bad{"inner", "openai", "http://10.1.2.3/v1", "m", false, 0, "", {}};
  // The vault takes the entry without complaint, so the refusal below comes from New. A stored
  // provider can thus stop the server from starting.
  ASSERT_TRUE(rig.vault->SetGatewayProvider(bad));
  Config cfg{.Addr = "127.0.0.1:0",
             .Vault = rig.vault.get(),
             .Scanner = std::make_shared<scanner::ScannerSet>(scanner::New()),
             .Policies = rig.policies,
             .AllowedHosts = {"127.0.0.1"}};
  auto s = New(std::move(cfg));
  ASSERT_FALSE(s);
  // Only the start of the message is fixed here: it names the provider to correct, and the reason
  // after it is left open.
  EXPECT_TRUE(s.error().text().starts_with("gateway: provider \"inner\": ")) << s.error().text();
}

// An explicit list wins over the comma-separated string, which wins over the built-in list. Names
// are trimmed and blank ones dropped, so " a , b,,c " gives a, b, c, and a string of spaces counts
// as no setting at all. Duplicates stay: " x ", "" and "x" give x twice, and the "a" is ignored.
TEST(ServerNew, ModelAllowListSources) {
  using detail::resolveAllowedModels;
  const std::vector<std::string> builtin(std::begin(defaultAllowedModels),
                                         std::end(defaultAllowedModels));
  EXPECT_EQ(resolveAllowedModels({}, " a , b,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(resolveAllowedModels({}, "   "), builtin);
  EXPECT_EQ(resolveAllowedModels({}, ""), builtin);
  EXPECT_EQ(resolveAllowedModels({" x ", "", "x"}, "a"), (std::vector<std::string>{"x", "x"}));
}

TEST(Router, BearerCheckOnEveryGuardedRoute) {
  GatewayRig rig;
  std::string changed = rig.token();
  // One digit in the middle is swapped for another hex digit, so length and alphabet still fit and
  // only a comparison of the whole token can tell. The choice guarantees a difference: an 'a'
  // becomes 'b', anything else becomes 'a'.
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  // No header, a lower-case scheme, one wrong digit, another scheme, and a token short of its
  // first digit. The second carries the right token and is still refused, so the scheme is matched
  // with its case.
  const std::vector<httplib::Headers> wrong = {
      {},
      {{"Authorization", "bearer " + rig.token()}},
      {{"Authorization", "Bearer " + changed}},
      {{"Authorization", "Basic " + rig.token()}},
      {{"Authorization", "Bearer " + rig.token().substr(1)}},
  };
  // Ten routes by five header sets make 50 requests in quick succession. Each must be a 401, so a
  // run of failed logins may not turn into a 429.
  for (const auto& [method, path] : kGuarded)
    for (const auto& h : wrong) {
      Reply r = gwtest::send(rig.port(), method, path, "{}", h);
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.errType(), "auth_error") << path;
      EXPECT_EQ(r.errMsg(), "unauthorized") << path;
    }
  Reply h = gwtest::send(rig.port(), "GET", "/v1/healthz", "", {});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  // A path below a guarded route is not that route: matching is on the whole path, and the 404 is
  // plain text, not the JSON error shape.
  Reply nf = gwtest::get(rig, "/v1/chat/completions/extra");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_TRUE(rig.fake(gwtest::ProviderShape::OpenAI).requests().empty());
}

TEST(Router, EachHandlerAnswersItsOwn405InItsShape) {
  GatewayRig rig;
  for (const auto& [method, path] : kGuarded) {
    // GET routes are tried with POST and POST routes with GET. HEAD is tried on both kinds, so a
    // GET route does not take HEAD as a form of GET. That makes 20 authorized requests, as many as
    // the default burst lets through; one more route in the table could bring a 429 here.
    for (const std::string& other :
         {std::string(method == "GET" ? "POST" : "GET"), std::string("HEAD")}) {
      Reply r =
          gwtest::send(rig.port(), other, path, "", {{"Authorization", "Bearer " + rig.token()}});
      EXPECT_EQ(r.status, 405) << other << " " << path;
      if (other == "HEAD") continue;  // no body on a HEAD answer
      // Two error shapes exist. The redact, restore and action routes answer with a flat string
      // under "error"; the model API routes and findings use an object with a type, which errType
      // reads.
      const bool plain =
          path == "/v1/redact" || path.starts_with("/v1/restore") || path.starts_with("/v1/action");
      if (plain)
        EXPECT_EQ(r.body, "{\"error\":\"method not allowed\"}\n") << path;
      else
        EXPECT_EQ(r.errType(), "invalid_request") << path;
    }
  }
  EXPECT_EQ(gwtest::send(rig.port(), "POST", "/v1/healthz", "", {}).status, 405);
}

// The preflights carry no Authorization header, as browsers send none with them, so the bearer
// check must come later. An origin that is not listed also gets 204, but without the allow header,
// and it is the browser that then blocks the page.
TEST(Router, PreflightsBeforeTheBearerCheck) {
  // The empty entry and the "*" are there to show that neither widens the list: evil.example is
  // still not allowed while they are present.
  GatewayRig rig({.tune = [](Config& c) { c.AllowOrigins = {"https://ok.example", "", "*"}; }});
  for (const auto& [method, path] : kGuarded) {
    Reply ok = gwtest::send(rig.port(), "OPTIONS", path, "", {{"Origin", "https://ok.example"}});
    EXPECT_EQ(ok.status, 204) << path;
    EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "https://ok.example");
    EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
    EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(ok.header("Access-Control-Max-Age"), "86400");
    Reply other =
        gwtest::send(rig.port(), "OPTIONS", path, "", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(other.status, 204);
    EXPECT_EQ(other.header("Access-Control-Allow-Origin"), "");
  }
  // Alone in the list, "*" allows nothing either. An origin has to be named in full.
  GatewayRig star({.tune = [](Config& c) { c.AllowOrigins = {"*"}; }});
  Reply r =
      gwtest::send(star.port(), "OPTIONS", "/v1/models", "", {{"Origin", "https://x.example"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
}

// The clock stands still unless the test moves it, so nothing refills during the loop and the
// counts are exact: 20 requests pass and the 21st is refused. The clock is declared before the
// rig, which keeps a pointer to it.
TEST(Router, RateLimitOnTheInjectedClock) {
  util::FakeClock clock(util::Time::fromUnix(1'700'000'000));
  GatewayRig rig({.tune = [&](Config& c) { c.Clock = &clock; }});
  for (int i = 0; i < 20; ++i) ASSERT_EQ(gwtest::get(rig, "/v1/models").status, 200) << i;
  Reply r = gwtest::get(rig, "/v1/models");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.errType(), "rate_limited");
  EXPECT_EQ(r.errMsg(), "too many requests");
  // The health route is not limited: it still answers while the allowance is used up.
  EXPECT_EQ(gwtest::send(rig.port(), "GET", "/v1/healthz", "", {}).status, 200);
  // At five requests a second, 200 ms earns back exactly one: the next request passes and the one
  // after it is refused.
  clock.advance(200ms);
  EXPECT_EQ(gwtest::get(rig, "/v1/models").status, 200);
  EXPECT_EQ(gwtest::get(rig, "/v1/models").status, 429);
}

TEST(Router, DefaultsApplyToZeroAndNegativeSettings) {
  util::FakeClock clock(util::Time::fromUnix(1'700'000'000));
  GatewayRig rig({.tune = [&](Config& c) {
    c.Clock = &clock;
    c.RateLimitPerSec = -1;
    c.RateLimitBurst = 0;
    c.MaxFindings = -1;
  }});
  // The tune function leaves MaxBodyBytes alone, so this is the default for a setting nobody gave.
  EXPECT_EQ(rig.srv->config().MaxBodyBytes, defaultMaxBodyBytes);
  int passed = 0;
  for (int i = 0; i < 25; ++i) passed += gwtest::get(rig, "/v1/models").status == 200;
  // With rate -1 and burst 0 the limiter is neither off nor closed: 20 of the 25 requests pass,
  // the same burst as with no settings. That leaves nothing for the redact request below until the
  // clock moves on.
  EXPECT_EQ(passed, 20);
  Reply red = gwtest::post(rig, "/v1/redact", R"({"text":"mail bob@example.com"})");
  EXPECT_EQ(red.status, 429);
  clock.advance(1s);
  red = gwtest::post(rig, "/v1/redact", R"({"text":"mail bob@example.com"})");
  ASSERT_EQ(red.status, 200) << red.body;
  // A negative MaxFindings does not fall back to a feed of some default size; the feed is expected
  // to be empty even after a successful redact of a text with an address in it.
  EXPECT_TRUE(rig.srv->Findings(0).empty());
}

TEST(Router, BodyLimitIsTheGatewaysOwn413OnEveryRoute) {
  GatewayRig rig({.tune = [](Config& c) { c.MaxBodyBytes = 64; }});
  // The JSON around the text takes 11 bytes, nine before it and two after, so 53 letters bring the
  // body to exactly 64. That size still passes.
  const std::string exact = R"({"text":")" + std::string(64 - 11, 'a') + R"("})";
  ASSERT_EQ(exact.size(), 64u);
  EXPECT_EQ(gwtest::post(rig, "/v1/redact", exact).status, 200);
  for (const auto& [method, path] : kGuarded) {
    if (method != "POST") continue;
    // The added space makes 65 bytes and leaves the JSON valid, so size is the only possible
    // reason for the refusal. The 413 has the same object shape on each route, also on those whose
    // 405 is a flat string.
    Reply r = gwtest::post(rig, path, exact + " ");
    EXPECT_EQ(r.status, 413) << path;
    EXPECT_EQ(r.errType(), "payload_too_large") << path;
    EXPECT_EQ(r.errMsg(), "the request body exceeds the limit") << path;
  }
  // In-process, where no HTTP library limit applies.
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.set_header("Authorization", "Bearer " + rig.token());
  // No Content-Length header is set, so the handler has to judge the body by its own size.
  req.body = exact + " ";
  httplib::Response res;
  rig.srv->Handler()(req, res);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body,
            "{\"error\":{\"message\":\"the request body exceeds the "
            "limit\",\"type\":\"payload_too_large\"}}\n");
}

// Shutdown waits for requests still being answered, a stream to its last frame, but no longer
// than its context allows; then it says so and stops the provider calls left.
TEST(Shutdown, WaitsForRunningRequestsUntilTheDeadline) {
  // A deadline of 0 ms also means that no client is started for the case. Shutdown then gets a
  // context with no time left and must still succeed, since there is nothing to wait for.
  struct Case {
    const char* name;
    ProviderScript script;
    bool stream;
    std::chrono::milliseconds deadline;
    bool timesOut;
  };
  // The cuts at 4, 8 and 14 split the text into "one ", "two ", "three " and "four", so the stream
  // is still running when Shutdown begins and ends far inside its 10 s. The hanging provider gives
  // no answer, so its 300 ms must run out.
  const Case cases[] = {
      {"nothing running", {}, false, 0ms, false},
      {"a slow stream ends within the deadline",
       {.text = "one two three four", .cuts = {4, 8, 14}, .drip = 150ms},
       true,
       10s,
       false},
      {"a hanging provider outlasts it", {.mode = ProviderScript::Mode::Hang}, false, 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRig rig(unlimited());
    rig.fake(ProviderShape::OpenAI).script(c.script);
    // Written by the client thread and read only after the join below. It stays empty in the case
    // that starts no client.
    std::optional<Reply> reply;
    std::thread client;
    if (c.deadline > 0ms) {
      client = std::thread(
          [&] { reply = gwtest::post(rig, "/v1/chat/completions", chatBody({"x"}, c.stream)); });
      // The request is running once the fake has it.
      const auto until = std::chrono::steady_clock::now() + 5s;
      // Without this wait Shutdown could come first and the request would be turned away instead
      // of waited for. The 5 s bound keeps a request that never arrives from hanging the test.
      while (rig.fake(ProviderShape::OpenAI).requests().empty() &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    }
    auto ok = rig.srv->Shutdown(util::Context::background().withTimeout(c.deadline));
    if (c.timesOut) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().text(), "context deadline exceeded");
    } else {
      EXPECT_TRUE(ok) << ok.error().text();
    }
    if (client.joinable()) client.join();
    // No request was sent in this case, so there is no reply to look at.
    if (c.deadline == 0ms) continue;
    ASSERT_TRUE(reply);
    if (c.timesOut) {
      // The provider call was stopped, not waited for.
      EXPECT_EQ(reply->status, 502) << reply->body;
      EXPECT_EQ(reply->errType(), "upstream_unreachable");
    } else {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(chatStreamText(reply->body).text, "one two three four");
    }
  }
}

// While Shutdown waits for a running stream, a new request is refused before it reaches anything.
TEST(Shutdown, RefusesNewRequestsWhileItWaits) {
  // No rate limit here: the loop below repeats its request without a pause, and a 429 would hide
  // the 503 it is waiting for.
  GatewayRig rig(unlimited());
  auto& fake = rig.fake(ProviderShape::OpenAI);
  fake.script({.text = "one two three four", .cuts = {4, 8, 14}, .drip = 300ms});
  std::thread stream(
      [&] { (void)gwtest::post(rig, "/v1/chat/completions", chatBody({"x"}, true)); });
  // One limit of 5 s covers both this wait and the search for the 503 below.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (fake.requests().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  // Shutdown blocks until the stream has ended, so it needs a thread of its own while the test
  // sends more requests.
  std::thread shutdown(
      [&] { (void)rig.srv->Shutdown(util::Context::background().withTimeout(10s)); });
  Reply refused;
  // The shutdown thread may not have got going yet, so early tries can still be served. The loop
  // repeats until the first 503.
  while (refused.status != 503 && std::chrono::steady_clock::now() < until) {
    // Counted anew before each try, because earlier tries may have reached the provider. The
    // running stream is already in the count, so an unchanged number means the refused request
    // went nowhere.
    const auto before = fake.requests().size();
    refused = gwtest::post(rig, "/v1/chat/completions", chatBody({"mail bob@example.com"}));
    if (refused.status == 503) {
      EXPECT_EQ(fake.requests().size(), before);
    }
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.errType(), "unavailable");
  EXPECT_EQ(refused.errMsg(), "the gateway is shutting down");
  // Both threads use the rig, so both must have ended before it is destroyed.
  shutdown.join();
  stream.join();
}

TEST(FindingsFeed, RingKeepsTheNewest) {
  // Joins the types in the order returned, so one string shows both which entries are held and
  // that the newest comes first.
  const auto types = [](const std::vector<FindingEntry>& es) {
    std::string out;
    for (const auto& e : es) out += e.Type;
    return out;
  };
  detail::FindingsFeed three(3);
  EXPECT_TRUE(three.Recent(0).empty());
  three.Add({.Type = "1"});
  three.Add({.Type = "2"});
  EXPECT_EQ(types(three.Recent(0)), "21");
  // Five entries went into a ring of three, so 1 and 2 have been overwritten. Recent(0) means all
  // that is held, and asking for ten gives no more than the three there are.
  for (const char* t : {"3", "4", "5"}) three.Add({.Type = t});
  EXPECT_EQ(types(three.Recent(0)), "543");
  EXPECT_EQ(types(three.Recent(2)), "54");
  EXPECT_EQ(types(three.Recent(10)), "543");
  // A ring with no room drops what is added instead of failing.
  detail::FindingsFeed none(0);
  none.Add({.Type = "x"});
  EXPECT_TRUE(none.Recent(0).empty());
}

// A challenge works once, only for the text it was issued for, and for 60 s. The fake clock makes
// the expiry and the sweeps of old entries exact.
TEST(ChallengeStore, OneShotBoundAndTimed) {
  util::FakeClock clock(util::Time::fromUnix(1'700'000'000));
  detail::ChallengeStore st(restoreChallengeTTL, clock);
  const std::string notValid = "the confirmation is not valid - request a new one";
  auto a = st.issue("bind-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first.size(), 64u);
  EXPECT_EQ(a->second, clock.now().add(60s));
  EXPECT_TRUE(st.consume(a->first, "bind-a"));
  EXPECT_EQ(st.consume(a->first, "bind-a").error().text(), notValid);

  auto b = st.issue("bind-b");
  // A try with the wrong binding uses the challenge up as well: the right binding then finds it
  // gone, so bindings cannot be tried one after another on the same challenge.
  EXPECT_EQ(st.consume(b->first, "other").error().text(),
            "the confirmation does not belong to this restore");
  EXPECT_EQ(st.consume(b->first, "bind-b").error().text(), notValid);

  // The store swept at the first issue. c expires at +90 s; the sweep at +61 s keeps it.
  clock.advance(30s);
  auto c = st.issue("bind-c");
  clock.advance(31s);
  auto d = st.issue("bind-d");  // sweeps
  clock.advance(30s);           // +91 s: c expired, no sweep yet
  // c is past its time but still in the store, so the answer can say that it expired. Once an
  // entry is swept, as d is below, it looks the same as one never issued.
  EXPECT_EQ(st.consume(c->first, "bind-c").error().text(),
            "the confirmation has expired - request a new one");
  clock.advance(31s);  // +122 s: d expired at +121 s and this call sweeps it away first
  EXPECT_EQ(st.consume(d->first, "bind-d").error().text(), notValid);
  EXPECT_EQ(st.size(), 0u);
}

TEST(Sessions, OneTokenPerValueAndOnlyOwnTokensApproved) {
  auto s = engine::NewSession(engine::sessionTTL);
  core::TokenMapping m{{7},
                       core::TokenTypeEmail,
                       "abcdef12",
                       util::SecretBytes(util::toBytes(std::string_view("bob@example.com")))};
  s->NoteMapping(m);
  EXPECT_TRUE(s->Has("abcdef12"));
  // Sessions find a value by the SHA-256 of its plaintext. This is how a repeated value gets the
  // token it already has.
  auto name = s->LookupPlaintext(
      redact::detail::sha256(util::asBytes(std::string_view("bob@example.com"))));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->SHORTHash, "abcdef12");
  EXPECT_EQ(*s->Approver().Approve(util::Context::background(), m, {}), true);
  core::TokenMapping other{{8}, core::TokenTypeEmail, "99999999", {}};
  // A token this session did not note is a plain "no", not an error: the call succeeds and yields
  // false.
  EXPECT_EQ(*s->Approver().Approve(util::Context::background(), other, {}), false);
  // The session takes no clock, so real time is used: it is valid now and must be over two hours
  // from now.
  EXPECT_FALSE(s->Expired(util::SystemClock::instance().now()));
  EXPECT_TRUE(s->Expired(util::SystemClock::instance().now().add(2h)));
  s->Wipe();
  EXPECT_FALSE(s->Has("abcdef12"));
  EXPECT_TRUE(s->Issued().empty());
}

TEST(Sessions, ALockedVaultLeavesTheSessionEmpty) {
  GatewayRig rig;
  // The vault is locked before anything is stored, so the first write through it has to fail.
  rig.vault->Lock();
  auto s = engine::NewSession(engine::sessionTTL);
  VaultTokenStore vs(*rig.vault, {});
  engine::SessionStore st(*s, vs);
  core::TokenMapping m{{9},
                       core::TokenTypeEmail,
                       "abcdef99",
                       util::SecretBytes(util::toBytes(std::string_view("x@example.com")))};
  // The mapping must reach the vault before the session notes it. In the other order the session
  // would list a token that the vault never stored. The cause must also still be recognizable as
  // ErrLocked to the caller.
  auto ok = st.AddMapping(m);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().is(core::ErrLocked));
  EXPECT_TRUE(s->Issued().empty());
}

}  // namespace
}  // namespace velmora::server
