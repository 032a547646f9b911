// The redaction, restore, action, findings, health and model routes.
#include <openssl/sha.h>
#include <algorithm>

#include "gateway/detail/routes.hpp"
#include "util/bytes.hpp"
#include "util/timefmt.hpp"

namespace velmora::server {

namespace detail {

// A body of `null` becomes an empty object, so callers see every field as missing instead of
// getting an error. Any other value that is not an object is refused: `[1]` gives "json: cannot
// unmarshal array into Go value".
std::expected<util::Json, std::string> readJSONObject(std::string_view body) {
  auto v = util::jsonParseFirst(body);
  if (!v) return std::unexpected(v.error().text());
  if (v->is_null()) return util::Json::object();
  if (!v->is_object()) {
    // Null and objects have already been dealt with above, which is why the last branch can only
    // be a number.
    const char* kind = v->is_array()     ? "array"
                       : v->is_string()  ? "string"
                       : v->is_boolean() ? "bool"
                                         : "number";
    return std::unexpected(std::string("json: cannot unmarshal ") + kind + " into Go value");
  }
  return std::move(*v);
}

}  // namespace detail

namespace {

const char* jsonKind(const util::Json& v) {
  return v.is_array() ? "array" : v.is_object() ? "object" : v.is_boolean() ? "bool" : "number";
}

// The member named `key` (Go's decoder: exact or without regard to case, the last match wins).
const util::Json* member(const util::Json& obj, std::string_view key) {
  // The result points into `obj`, so it may be used only while that object lives unchanged; null
  // means no member matched.
  const util::Json* hit = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    // Only the member's own name is lowered, so `key` has to be passed in lower case: "text" finds
    // "TEXT", but a `key` of "Text" would match nothing.
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == key[i];
    if (same) hit = &it.value();
  }
  return hit;
}

// A missing member and an explicit null both give "", so callers cannot tell them from an empty
// string. `type` serves the error text alone: 5 for "text" gives "json: cannot unmarshal number
// into Go struct field server.redactRequest.text of type string".
std::expected<std::string, std::string> stringField(const util::Json& obj, std::string_view key,
                                                    std::string_view type) {
  const util::Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return std::unexpected("json: cannot unmarshal " + std::string(jsonKind(*v)) +
                           " into Go struct field " + std::string(type) + "." + std::string(key) +
                           " of type string");
  return v->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> stringsField(const util::Json& obj,
                                                                  std::string_view key,
                                                                  std::string_view type) {
  const util::Json* v = member(obj, key);
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  // Builds the error for both levels: `want` is "[]string" when the member itself has the wrong
  // kind and "string" when one of its elements has.
  const auto bad = [&](const util::Json& x, std::string_view want) {
    return std::unexpected("json: cannot unmarshal " + std::string(jsonKind(x)) +
                           " into Go struct field " + std::string(type) + "." + std::string(key) +
                           " of type " + std::string(want));
  };
  if (!v->is_array()) return bad(*v, "[]string");
  for (const auto& x : *v) {
    // A null element keeps its place as an empty string: ["a", null] gives two entries, "a" and
    // "".
    if (x.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!x.is_string()) return bad(x, "string");
    out.push_back(x.get<std::string>());
  }
  return out;
}

struct RestoreReq {
  std::string text, challenge;
  std::vector<std::string> hashes;
};

// Both restore routes parse with this, so a challenge is issued and consumed over fields read in
// the same way. The first bad field in the order text, hashes, challenge decides the error.
std::expected<RestoreReq, std::string> parseRestore(std::string_view body) {
  auto obj = detail::readJSONObject(body);
  if (!obj) return std::unexpected(obj.error());
  RestoreReq r;
  auto text = stringField(*obj, "text", "server.restoreRequest");
  if (!text) return std::unexpected(text.error());
  auto hashes = stringsField(*obj, "hashes", "server.restoreRequest");
  if (!hashes) return std::unexpected(hashes.error());
  auto ch = stringField(*obj, "challenge", "server.restoreRequest");
  if (!ch) return std::unexpected(ch.error());
  r.text = std::move(*text);
  r.hashes = std::move(*hashes);
  r.challenge = std::move(*ch);
  return r;
}

struct ActionReq {
  std::string record, field, method, path, body, challenge;
};

std::expected<ActionReq, std::string> parseAction(std::string_view body) {
  auto obj = detail::readJSONObject(body);
  if (!obj) return std::unexpected(obj.error());
  ActionReq r;
  // Each pair holds a pointer into `r`, so the loop fills the struct directly. The order of the
  // list decides which error is reported when several fields are wrong.
  for (auto [key, dst] : {std::pair{"record", &r.record}, std::pair{"field", &r.field},
                          std::pair{"method", &r.method}, std::pair{"path", &r.path},
                          std::pair{"body", &r.body}, std::pair{"challenge", &r.challenge}}) {
    auto v = stringField(*obj, key, "server.actionRequest");
    if (!v) return std::unexpected(v.error());
    *dst = std::move(*v);
  }
  return r;
}

// Ties a challenge to one action: the challenge route and the action route each compute this from
// their own request. The challenge itself stays out, since it does not exist yet when the binding
// is first made. Every other field counts byte for byte except the method, which is trimmed and
// upper-cased, so " post " and "POST" bind alike.
std::string actionBinding(const ActionReq& r) {
  std::string method = r.method;
  // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
  // return.
  const auto ws = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!method.empty() && ws(method.front())) method.erase(method.begin());
  while (!method.empty() && ws(method.back())) method.pop_back();
  for (auto& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  unsigned char bodyHash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(r.body.data()), r.body.size(), bodyHash);
  // The NUL after each field keeps its boundary in the hash: record "ab" with field "c" differs
  // from "a" with "bc". It is appended as a char because the literal "\0" would add nothing.
  std::string buf = r.record + '\0' + r.field + '\0' + method + '\0' + r.path + '\0';
  // The body goes in as its raw 32-byte digest; the explicit length is needed because a digest may
  // contain zero bytes.
  buf.append(reinterpret_cast<const char*>(bodyHash), sizeof bodyHash);
  return detail::sha256Hex(buf);
}

util::Json actionsJSON(const std::vector<redact::Action>& actions) {
  util::Json list = util::Json::array();
  for (const auto& a : actions) {
    util::Json o = {{"kind", a.Kind}};
    if (!a.ShortHash.empty()) o["short_hash"] = a.ShortHash;
    o["type"] = a.Type;
    list.push_back(std::move(o));
  }
  return list;
}

// Lets a restore reveal only the mappings whose short hash the request listed. With an empty list
// every mapping is turned down.
class MapApprover final : public redact::Approver {
 public:
  // The hashes are copied into a set, so duplicates collapse and the approver does not depend on
  // the caller's vector.
  explicit MapApprover(std::vector<std::string> allowed)
      : allowed_(allowed.begin(), allowed.end()) {}
  std::expected<bool, util::Error> Approve(const util::Context&, const core::TokenMapping& m,
                                           redact::ByteView) override {
    return allowed_.contains(m.SHORTHash);
  }

 private:
  std::set<std::string, std::less<>> allowed_;
};

void answerChallenge(httplib::Response& res, const std::pair<std::string, util::Time>& c) {
  detail::writeJSON(res, 200, util::Json{{"challenge", c.first}, {"expires_at", c.second.unix()}});
}

}  // namespace

// Findings are recorded before the redaction is tried, so a text that ends in 422 still leaves its
// findings in the feed.
void Routes::redact(const Server& s, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return detail::writePlainError(res, 405, "method not allowed");
  // On false the 413 is already written, so the handler must return without touching the answer.
  if (!detail::readBody(req, res, s.cfg_.MaxBodyBytes)) return;
  auto obj = detail::readJSONObject(req.body);
  // Folds a bad body and a bad field into one result, so the single check below answers both with
  // 400.
  std::expected<std::string, std::string> text =
      obj ? stringField(*obj, "text", "server.redactRequest")
          : std::expected<std::string, std::string>(std::unexpected(obj.error()));
  if (!text) return detail::writePlainError(res, 400, "invalid JSON: " + text.error());
  // Wipes the text on every return below, errors included. It holds a reference and is declared
  // after `text`, so it runs while the string still exists.
  struct Wipe {
    std::string& t;
    ~Wipe() { util::wipe(t); }
  } wipeText{*text};
  auto session = engine::NewSession(engine::sessionTTL, s.clock_);
  struct SessionWipe {
    engine::Session& s;
    ~SessionWipe() { s.Wipe(); }
  } sessionWipe{*session};
  // The limit covers the scan alone, as the redaction takes no context. A shutdown that runs out
  // of time ends the scan too.
  const util::Context ctx = requestContext(s).withTimeout(s.cfg_.Timeouts.Scan);
  auto found = s.eng_->Scan(ctx, util::asBytes(*text));
  if (!found) {
    log(s, Level::Error, "redact: scan failed", {{"err", found.error().text()}});
    return detail::writePlainError(res, 500, "scan failed");
  }
  // Hashed over the raw body and not the parsed text, so the same text in differently spaced JSON
  // gets another hash.
  const std::string hash = detail::sha256Hex(req.body);
  for (const auto& f : *found) record(s, *text, f, hash, "redact: finding");
  auto out = s.eng_->RedactFindings(util::asBytes(*text), *found, *session);
  if (!out) {
    // A blocking secret is an expected outcome and gets 422 without an error log; any other
    // failure is logged and gets 500.
    if (out.error().is(redact::ErrBlocked()))
      return detail::writePlainError(res, 422, "a blocking secret was found");
    log(s, Level::Error, "redact: error", {{"err", out.error().text()}});
    return detail::writePlainError(res, 500, "tokenization failed");
  }
  // Without actions the member is null here, while the action route leaves it out.
  util::Json body = {
      {"text", std::string(util::asChars(out->Output))},
      {"actions", out->Actions.empty() ? util::Json(nullptr) : actionsJSON(out->Actions)},
      {"blocked", false}};
  // Has to follow the building of `body`, which copies the output.
  util::wipeAndClear(out->Output);
  detail::writeJSON(res, 200, body);
}

void Routes::restoreChallenge(const Server& s, const httplib::Request& req,
                              httplib::Response& res) {
  if (req.method != "POST") return detail::writePlainError(res, 405, "method not allowed");
  if (!detail::readBody(req, res, s.cfg_.MaxBodyBytes)) return;
  auto r = parseRestore(req.body);
  if (!r) return detail::writePlainError(res, 400, "invalid JSON: " + r.error());
  // The binding covers the text and the hashes; a challenge sent to this route is parsed but not
  // used.
  auto c = s.challenge_->issue(detail::restoreBinding(r->text, r->hashes));
  // Wiped before the result is checked, so success and failure are both covered.
  util::wipe(r->text);
  if (!c) {
    log(s, Level::Error, "restore: issuing the confirmation", {{"err", c.error().text()}});
    return detail::writePlainError(res, 500, "could not issue the confirmation");
  }
  // Logs the expiry only; the challenge itself stays out of the log.
  log(s, Level::Info, "restore: confirmation issued",
      {{"expires_at", std::to_string(c->second.unix())}});
  answerChallenge(res, *c);
}

void Routes::restore(const Server& s, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return detail::writePlainError(res, 405, "method not allowed");
  if (!detail::readBody(req, res, s.cfg_.MaxBodyBytes)) return;
  auto r = parseRestore(req.body);
  if (!r) return detail::writePlainError(res, 400, "invalid JSON: " + r.error());
  struct Wipe {
    std::string& t;
    ~Wipe() { util::wipe(t); }
  } wipeText{r->text};
  // Tested before `consume` so that a missing challenge gets 400 and a rejected one 403.
  if (r->challenge.empty())
    return detail::writeOpenAIError(
        res, 400, "confirmation required: get a one-shot challenge from /v1/restore/challenge",
        "confirmation_required");
  // The binding is rebuilt from this request, so text and hashes must be those the challenge was
  // issued for; adding one hash changes it.
  if (auto ok = s.challenge_->consume(r->challenge, detail::restoreBinding(r->text, r->hashes));
      !ok) {
    log(s, Level::Warn, "restore: the confirmation was rejected");
    return detail::writeOpenAIError(res, 403, ok.error().text(), "invalid_confirmation");
  }
  // Takes the very hashes the challenge was just checked against, so nothing outside the confirmed
  // list is approved.
  MapApprover approver(r->hashes);
  // Runs under the background context, so neither a time limit nor the server's shutdown context
  // cuts a restore short.
  auto out =
      redact::Restore(util::Context::background(), util::asBytes(r->text), *s.store_, approver);
  if (!out) {
    log(s, Level::Error, "restore: error", {{"err", out.error().text()}});
    return detail::writePlainError(res, 500, "restore failed");
  }
  std::string text(util::asChars(*out));
  util::wipeAndClear(*out);
  detail::writeJSON(res, 200, util::Json{{"text", text}});
  util::wipe(text);
}

void Routes::actionChallenge(const Server& s, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return detail::writePlainError(res, 405, "method not allowed");
  if (!detail::readBody(req, res, s.cfg_.MaxBodyBytes)) return;
  auto r = parseAction(req.body);
  if (!r) return detail::writePlainError(res, 400, "invalid JSON: " + r.error());
  auto c = s.challenge_->issue(actionBinding(*r));
  if (!c) {
    log(s, Level::Error, "action: issuing the confirmation", {{"err", c.error().text()}});
    return detail::writePlainError(res, 500, "could not issue the confirmation");
  }
  log(s, Level::Info, "action: confirmation issued",
      {{"expires_at", std::to_string(c->second.unix())}});
  answerChallenge(res, *c);
}

// A confirmed action runs first, then its answer is scanned and redacted like any other text, and
// only the redacted form is returned.
void Routes::action(const Server& s, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return detail::writePlainError(res, 405, "method not allowed");
  if (!detail::readBody(req, res, s.cfg_.MaxBodyBytes)) return;
  auto r = parseAction(req.body);
  if (!r) return detail::writePlainError(res, 400, "invalid JSON: " + r.error());
  if (r->challenge.empty())
    return detail::writeOpenAIError(
        res, 400, "confirmation required: get a one-shot challenge from /v1/action/challenge",
        "confirmation_required");
  if (auto ok = s.challenge_->consume(r->challenge, actionBinding(*r)); !ok) {
    log(s, Level::Warn, "action: the confirmation was rejected");
    return detail::writeOpenAIError(res, 403, ok.error().text(), "invalid_confirmation");
  }
  if (!s.act_) return detail::writePlainError(res, 503, "the action executor is not available");
  const std::string hash = detail::sha256Hex(req.body);
  const util::Context ctx = requestContext(s);
  // The guard needs a name: a temporary would end the watch at once. It lives until the handler
  // returns, so a client that leaves cancels the scan below as well as the action, both of which
  // use `ctx`.
  const detail::ClientWatch::Guard watching = watch(s).watch(req, ctx);
  auto result = s.act_->Do(ctx, {r->record, r->field, r->method, r->path, util::toBytes(r->body)});
  if (!result) {
    log(s, Level::Warn, "action: not performed",
        {{"hash", hash}, {"reason", action::Reason(result.error())}});
    return detail::writeOpenAIError(res, 403, result.error().text(), "action_refused");
  }
  // Covers every return from here on, so the unredacted answer is wiped on the error paths too.
  struct Wipe {
    util::Bytes& b;
    ~Wipe() { util::wipeAndClear(b); }
  } wipeBody{result->Body};
  auto found = s.eng_->Scan(ctx, result->Body);
  if (!found) {
    log(s, Level::Error, "action: scan failed", {{"err", found.error().text()}});
    return detail::writePlainError(res, 500, "scan failed");
  }
  auto session = engine::NewSession(engine::sessionTTL, s.clock_);
  // A view into the answer's own bytes, so `result->Body` must stay unchanged while findings are
  // recorded.
  const std::string_view bodyText = util::asChars(result->Body);
  for (const auto& f : *found) record(s, bodyText, f, hash, "action: finding in the answer");
  auto out = s.eng_->RedactFindings(result->Body, *found, *session);
  // Comes before the check of `out`, so a blocked or failed redaction also leaves a wiped session.
  session->Wipe();
  if (!out) {
    if (out.error().is(redact::ErrBlocked())) {
      log(s, Level::Warn, "action: the answer was blocked", {{"hash", hash}});
      return detail::writeOpenAIError(res, 422, "a blocking secret was found in the answer",
                                      "blocked");
    }
    log(s, Level::Error, "action: tokenization failed", {{"err", out.error().text()}});
    return detail::writePlainError(res, 500, "tokenization failed");
  }
  log(s, Level::Info, "action: performed",
      {{"hash", hash},
       {"status", std::to_string(result->Status)},
       {"findings", std::to_string(found->size())}});
  // The target's status travels as a member; the gateway's own answer is 200 whatever that status
  // is.
  util::Json body = {{"status", result->Status}};
  if (!result->ContentType.empty()) body["content_type"] = result->ContentType;
  body["body"] = std::string(util::asChars(out->Output));
  if (!out->Actions.empty()) body["actions"] = actionsJSON(out->Actions);
  util::wipeAndClear(out->Output);
  detail::writeJSON(res, 200, body);
}

void Routes::findings(const Server& s, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET")
    return detail::writeOpenAIError(res, 405, "method not allowed", "invalid_request");
  int limit = s.cfg_.MaxFindings;
  if (req.has_param("limit")) {
    const std::string v = req.get_param_value("limit");
    long long n = 0;
    // Nine digits at most: 999999999 still fits an int, so neither the conversion nor the cast
    // below can overflow. "0", "-5", "abc" or ten digits fall back to `MaxFindings` without an
    // error.
    bool ok = !v.empty() && v.size() <= 9;
    // Checked by hand because `stoll` would accept leading spaces, a sign or trailing text.
    for (char c : v) ok = ok && c >= '0' && c <= '9';
    if (ok) n = std::stoll(v);
    if (ok && n > 0) limit = static_cast<int>(n);
  }
  // Starts as an array so that an empty feed answers [] and not null.
  util::Json list = util::Json::array();
  for (const auto& e : s.feed_.Recent(limit))
    list.push_back({{"type", e.Type},
                    {"risk", e.Risk},
                    {"route", e.Route},
                    {"action", e.Action},
                    {"request_hash", e.RequestHash},
                    {"at", util::formatRFC3339Nano(e.At)}});
  detail::writeJSON(res, 200, list);
}

// Looks at no server state: an "ok" says only that requests are being answered.
void Routes::healthz(const Server&, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET")
    return detail::writeOpenAIError(res, 405, "method not allowed", "invalid_request");
  detail::writeJSON(res, 200, util::Json{{"status", "ok"}});
}

void Routes::models(const Server& s, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET")
    return detail::writeOpenAIError(res, 405, "method not allowed", "invalid_request");
  util::Json data = util::Json::array();
  for (const auto& m : s.allowedOrder_) data.push_back({{"id", m}, {"object", "model"}});
  detail::writeJSON(res, 200, util::Json{{"object", "list"}, {"data", data}});
}

}  // namespace velmora::server
