// Redaction, restore, action, findings, health and model routes.
#include <gtest/gtest.h>

#include <atomic>

#include "common/local_server.hpp"
#include "helpers.hpp"
#include "util/codec.hpp"

namespace velmora::server {
namespace {

using namespace gwtest;

// Serves both the challenge request and the restore itself, which must carry the same text and
// hashes. An empty challenge leaves the key out, so the missing confirmation can be tested too.
std::string restoreBody(const std::string& text, const std::vector<std::string>& hashes,
                        const std::string& challenge = "") {
  util::Json b = {{"text", text}, {"hashes", hashes}};
  if (!challenge.empty()) b["challenge"] = challenge;
  return *util::jsonMarshal(b);
}

TEST(Redact, AnswersByProfile) {
  // One rig is used throughout and its profile is switched between requests, so the findings of
  // earlier steps are still there in later ones.
  GatewayRig rig;
  Reply none = post(rig, "/v1/redact", R"({"text":"nothing here"})");
  ASSERT_EQ(none.status, 200);
  // Compared as raw bytes: with no findings "actions" is null rather than an empty array, and the
  // body ends in a newline.
  EXPECT_EQ(none.body, "{\"text\":\"nothing here\",\"actions\":null,\"blocked\":false}\n");

  Reply tok = post(rig, "/v1/redact", R"({"text":"mail bob@example.com"})");
  ASSERT_EQ(tok.status, 200);
  const auto j = tok.json();
  // Must stop on a wrong size, because the following lines index the first action.
  ASSERT_EQ(j["actions"].size(), 1u);
  EXPECT_EQ(j["actions"][0]["kind"], "tokenize");
  EXPECT_EQ(j["actions"][0]["type"], "email");
  const std::string hash = j["actions"][0]["short_hash"];
  EXPECT_EQ(j["text"], "mail {{VELMORA:EMAIL:" + hash + "}}");
  // The vault must hold the mapping under the same hash the client sees, otherwise the token could
  // not be turned back.
  EXPECT_TRUE(rig.vault->GetTokenMappingByShortHash(hash));

  rig.setProfile("redact");
  Reply red = post(rig, "/v1/redact", R"({"text":"mail bob@example.com"})");
  ASSERT_EQ(red.status, 200);
  // Redacting leaves no hash to name in a later restore, unlike tokenizing above.
  EXPECT_FALSE(red.json()["actions"][0].contains("short_hash")) << red.body;
  EXPECT_EQ(red.body.find("bob@example.com"), std::string::npos);

  rig.setProfile("block");
  Reply blk = post(rig, "/v1/redact", R"({"text":"mail bob@example.com"})");
  EXPECT_EQ(blk.status, 422);
  EXPECT_EQ(blk.body, "{\"error\":\"a blocking secret was found\"}\n");
  // The newest finding comes first, so a limit of 1 yields the block and not the earlier tokenize
  // entries. It is recorded although the request was refused.
  EXPECT_EQ(rig.srv->Findings(1).at(0).Action, "block");

  Reply bad = post(rig, "/v1/redact", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.errMsg().starts_with("invalid JSON: ")) << bad.body;
  Reply wrongType = post(rig, "/v1/redact", R"({"text":5})");
  EXPECT_EQ(wrongType.status, 400);
  // Valid JSON of the wrong type takes the same 400 path as text that does not parse.
  EXPECT_TRUE(wrongType.errMsg().starts_with("invalid JSON: json: cannot unmarshal number"));
}

// Every stored mapping is reported at once, so the owner can save before the process ends and
// no handed-out token is left without its value on disk.
TEST(Redact, EachStoredMappingTellsTheOwner) {
  // Atomic because the callback may run on a server thread, and declared before the rig so that it
  // outlives the callback's reference to it.
  std::atomic<int> told{0};
  GatewayRig rig({.tune = [&](Config& c) { c.OnVaultChanged = [&] { ++told; }; }});
  EXPECT_EQ(told.load(), 1);  // the bearer token
  ASSERT_EQ(post(rig, "/v1/redact", R"({"text":"a@example.com and b@example.com"})").status, 200);
  // Two different addresses in one text make two mappings, hence two calls: 1 + 2 = 3.
  EXPECT_EQ(told.load(), 3);
  ASSERT_EQ(post(rig, "/v1/chat/completions", chatBody({"c@example.com"})).status, 200);
  // The chat route stores mappings too and reports the new one, giving 4.
  EXPECT_EQ(told.load(), 4);
  ASSERT_EQ(post(rig, "/v1/redact", R"({"text":"nothing"})").status, 200);
  // A text without findings stores nothing, so the count stays.
  EXPECT_EQ(told.load(), 4);
}

TEST(Restore, ChallengeBindsTextAndHashesAndIsUsedUp) {
  // The many requests below would otherwise risk running into the rate limit.
  GatewayRig rig(unlimited());
  const auto j =
      post(rig, "/v1/redact", R"({"text":"a bob@example.com b carol@example.org"})").json();
  const std::string text = j["text"];
  // Actions follow the order of the text, so h1 belongs to bob and h2 to carol.
  const std::string h1 = j["actions"][0]["short_hash"], h2 = j["actions"][1]["short_hash"];

  // Without a challenge nothing is restored, and the answer tells the client where to get one.
  Reply noCh = post(rig, "/v1/restore", restoreBody(text, {h1}));
  EXPECT_EQ(noCh.status, 400);
  EXPECT_EQ(noCh.errType(), "confirmation_required");
  EXPECT_EQ(noCh.errMsg(),
            "confirmation required: get a one-shot challenge from /v1/restore/challenge");

  // Hashes listed in the other order confirm the same restore.
  Reply ch = post(rig, "/v1/restore/challenge", restoreBody(text, {h1, h2}));
  ASSERT_EQ(ch.status, 200);
  const std::string id = ch.json()["challenge"];
  EXPECT_EQ(id.size(), 64u);
  Reply ok = post(rig, "/v1/restore", restoreBody(text, {h2, h1}, id));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["text"], "a bob@example.com b carol@example.org");

  // Only listed hashes come back.
  const std::string id2 =
      post(rig, "/v1/restore/challenge", restoreBody(text, {h1})).json()["challenge"];
  // h2 was not listed, so its token stays in the text even though the vault knows its value.
  Reply one = post(rig, "/v1/restore", restoreBody(text, {h1}, id2));
  EXPECT_EQ(one.json()["text"], "a bob@example.com b {{VELMORA:EMAIL:" + h2 + "}}");

  // One changed byte: refused, and the challenge is gone.
  const std::string id3 =
      post(rig, "/v1/restore/challenge", restoreBody(text, {h1})).json()["challenge"];
  Reply changed = post(rig, "/v1/restore", restoreBody(text + " ", {h1}, id3));
  EXPECT_EQ(changed.status, 403);
  EXPECT_EQ(changed.errType(), "invalid_confirmation");
  EXPECT_EQ(changed.errMsg(), "the confirmation does not belong to this restore");
  // The body is now the right one, but the mismatch above already spent the challenge. The message
  // differs from the mismatch message, which tells the two cases apart.
  Reply retry = post(rig, "/v1/restore", restoreBody(text, {h1}, id3));
  EXPECT_EQ(retry.errMsg(), "the confirmation is not valid - request a new one");

  // No hashes: the text unchanged.
  const std::string id4 =
      post(rig, "/v1/restore/challenge", restoreBody(text, {})).json()["challenge"];
  EXPECT_EQ(post(rig, "/v1/restore", restoreBody(text, {}, id4)).json()["text"], text);

  // A restore challenge does not confirm an action.
  const std::string id5 =
      post(rig, "/v1/restore/challenge", restoreBody(text, {})).json()["challenge"];
  Reply act =
      post(rig, "/v1/action",
           R"({"record":"00","field":"f","method":"GET","path":"/","challenge":")" + id5 + "\"}");
  // Actions share the confirmation messages with restores, so the word "restore" is expected here.
  EXPECT_EQ(act.status, 403);
  EXPECT_EQ(act.errMsg(), "the confirmation does not belong to this restore");
}

// A destination of ours for actions: one answer carries an email address, the other nothing to
// hide.
testing::LocalHttpServer destination() {
  // The routes are registered in the callback passed to the server's constructor.
  return testing::LocalHttpServer([](httplib::Server& srv) {
    srv.Get("/api/email", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("write to alice@example.com", "text/plain");
    });
    srv.Get("/api/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("all fine", "text/plain");
    });
  });
}

// The parts an action challenge is bound to. All are strings, so the loop over member pointers
// below can alter any of them the same way.
struct ActionCase {
  std::string record, field, method, path, body;
  std::string json(const std::string& challenge = "") const {
    util::Json b = {
        {"record", record}, {"field", field}, {"method", method}, {"path", path}, {"body", body}};
    // Left out when empty, so the same body serves the challenge request and the unconfirmed
    // action.
    if (!challenge.empty()) b["challenge"] = challenge;
    return *util::jsonMarshal(b);
  }
};

TEST(Action, ConfirmedPerformedAndScanned) {
  // Declared before the rig, so the destination is destroyed after it.
  auto dest = destination();
  GatewayRig rig(unlimited());
  // The url field points at the local destination, and the second field holds the secret that the
  // action names by its label "token".
  auto id = rig.vault->AddItem(
      core::ItemKindLogin, "api",
      {core::Field("url", "", core::FieldTypeUrl, util::toBytes(dest.base()), false),
       core::Field("token", "", core::FieldTypePassword,
                   util::toBytes(std::string_view("tok-secret-123456")), true)});
  ASSERT_TRUE(id);
  // Records are named by the hex form of the vault id.
  const std::string rec = util::hexEncode(*id);
  ActionCase a{rec, "token", "GET", "/api/email", ""};

  Reply none = post(rig, "/v1/action", a.json());
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.errType(), "confirmation_required");

  // The binding trims and upper-cases the method.
  ActionCase lower = a;
  // The challenge is requested for "  get " and spent with "GET"; both must reduce to the same
  // binding.
  lower.method = "  get ";
  std::string ch = post(rig, "/v1/action/challenge", lower.json()).json()["challenge"];
  Reply ok = post(rig, "/v1/action", a.json(ch));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto j = ok.json();
  // This is the destination's status, carried inside the gateway's own 200 answer.
  EXPECT_EQ(j["status"], 200);
  EXPECT_EQ(j["content_type"], "text/plain");
  // The destination's answer is scanned like a prompt, so the address must not reach the client in
  // clear.
  EXPECT_EQ(j["body"].get<std::string>().find("alice@example.com"), std::string::npos);
  ASSERT_EQ(j["actions"].size(), 1u);
  EXPECT_EQ(j["actions"][0]["type"], "email");

  ActionCase plain = a;
  plain.path = "/api/plain";
  ch = post(rig, "/v1/action/challenge", plain.json()).json()["challenge"];
  Reply clean = post(rig, "/v1/action", plain.json(ch));
  ASSERT_EQ(clean.status, 200);
  // With no findings the key is absent here, whereas the redact route sends null.
  EXPECT_FALSE(clean.json().contains("actions"));

  // Any changed part after the challenge: refused and used up.
  for (auto change :
       {&ActionCase::record, &ActionCase::field, &ActionCase::path, &ActionCase::body}) {
    // Each round needs a new challenge, since the mismatch it provokes uses it up.
    ch = post(rig, "/v1/action/challenge", a.json()).json()["challenge"];
    // A new copy each time, so exactly one part differs from what was confirmed.
    ActionCase b = a;
    (b.*change) += "x";
    Reply r = post(rig, "/v1/action", b.json(ch));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.errMsg(), "the confirmation does not belong to this restore");
    // Even the unchanged action is refused afterwards, with the message for a spent challenge.
    EXPECT_EQ(post(rig, "/v1/action", a.json(ch)).errMsg(),
              "the confirmation is not valid - request a new one");
  }

  // An executor refusal.
  ActionCase badId = a;
  // Not valid hex. A challenge is still issued for it, so the refusal comes from performing the
  // action and not from the confirmation.
  badId.record = "zz";
  ch = post(rig, "/v1/action/challenge", badId.json()).json()["challenge"];
  Reply refused = post(rig, "/v1/action", badId.json(ch));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.errType(), "action_refused");
  // The reason is looked for in the log, whose lines may include entries of other steps; one
  // matching line is enough.
  bool logged = false;
  for (const auto& l : rig.logs())
    logged = logged ||
             (l.starts_with("action: not performed") && l.find("reason=") != std::string::npos);
  EXPECT_TRUE(logged);

  // A blocked answer.
  rig.setProfile("block");
  // The confirmation is valid and the profile blocks on the email in the destination's answer, so
  // the client gets 422 in place of the body.
  ch = post(rig, "/v1/action/challenge", a.json()).json()["challenge"];
  Reply blocked = post(rig, "/v1/action", a.json(ch));
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(blocked.errMsg(), "a blocking secret was found in the answer");
  EXPECT_EQ(rig.srv->Findings(1).at(0).Type, "email");
}

TEST(Findings, LimitsAndShape) {
  GatewayRig rig;
  Reply empty = get(rig, "/v1/findings");
  // An empty list is "[]", not null.
  EXPECT_EQ(empty.body, "[]\n");
  ASSERT_EQ(
      post(rig, "/v1/redact", R"({"text":"a@example.com b@example.com c@example.com"})").status,
      200);
  // Limits of zero, below zero or not a number act as if none were given, so all three findings
  // come back; only 2 cuts the list.
  for (const auto& [q, n] : std::vector<std::pair<std::string, std::size_t>>{
           {"", 3}, {"?limit=2", 2}, {"?limit=-1", 3}, {"?limit=abc", 3}, {"?limit=0", 3}})
    EXPECT_EQ(get(rig, "/v1/findings" + q).json().size(), n) << q;
  const auto e = get(rig, "/v1/findings?limit=1").json()[0];
  EXPECT_EQ(e["type"], "email");
  EXPECT_EQ(e["action"], "tokenize");
  EXPECT_EQ(e["route"], "openai");
  // The request is identified by a hash of 64 characters, not by its text.
  EXPECT_EQ(e["request_hash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(e.contains("at"));
  // Findings must not repeat the values they are about; the shared domain part stands for all
  // three addresses.
  EXPECT_EQ(get(rig, "/v1/findings").body.find("example.com"), std::string::npos);
}

TEST(Models, TheAllowListInOrder) {
  GatewayRig rig;
  // Raw comparison also fixes the order of the models, which a client may show as it comes.
  EXPECT_EQ(
      get(rig, "/v1/models").body,
      R"({"object":"list","data":[{"id":"claude-haiku-4-5","object":"model"},{"id":"gpt-4o-mini","object":"model"},{"id":"gpt-4.1-mini","object":"model"},{"id":"o4-mini","object":"model"}]})"
      "\n");
}

}  // namespace
}  // namespace velmora::server
