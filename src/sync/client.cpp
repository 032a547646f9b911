/*
 * Talks HTTP to the sync server: record exchange for one vault through SyncClient, and free
 * functions that register a vault, manage its tokens and move its bootstrap document. Both routes
 * build their address with vaultBase and meet in sendWithToken, which adds the token; SyncClient
 * gets there through send, the free functions through vaultCall. Answers then pass a status check
 * and, where there is a body to read, one of the decoders, which turn JSON into plain structs or
 * an error. RecordSigner supplies the MACs that putItem and DeleteItem attach when the client has
 * a signer. Cancellation surfaces as ErrStopped on both routes, so a caller can tell a stopped run
 * from a network failure.
 */
#include "sync/sync.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"
#include "util/record_limits.hpp"
#include "util/strfmt.hpp"
#include "util/url.hpp"

namespace velmora::sync {
namespace {

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A token or label goes into a header or a path: a control character there could end the header
// line or the request and smuggle another one in.
bool hasControl(std::string_view s) {
  // The bytes are read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
  // negative, fall below 0x20 and make a label with accented letters look like one with control
  // characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

const util::Error& errControlToken() {
  static const util::Error e("sync: the token contains control characters");
  return e;
}

// Uses the shared client when the transport has one, else makes a client that lives for this call
// only. SyncClient fills the field in its constructor, so its own requests share one client.
std::shared_ptr<http::Client> clientOf(const Transport& t) {
  return t.client ? t.client : std::make_shared<http::Client>(t.clientConfig);
}

// A cancelled context ends a request with ErrStopped, whatever the transport said.
util::Error transportError(const Transport& t, const util::Error& e) {
  // Both conditions are needed: a different failure that happens to arrive as the context ends
  // keeps its own error, and a cancellation error without a finished context is passed on
  // unchanged.
  if (t.ctx.done() && e.is(util::errCanceled())) return ErrStopped();
  return e;
}

std::string vaultBase(std::string_view server, std::string_view vaultId) {
  return std::string(server) + "/v1/vaults/" + std::string(vaultId);
}

// Every request of the sync client goes out here. One that carries a token goes only to an
// address that passes the scheme rule (https, or http to a loopback host), checked before anything
// is sent: a token must never cross the network readable, whatever sync.json names. The header
// that holds it is wiped once the request is done. The outer error: refused, nothing was sent;
// the inner result: what the transport made of the request.
Result<Result<http::Response>> sendWithToken(http::Client& client, http::Request req,
                                             std::string_view bearer, const util::Context& ctx,
                                             const http::Options& o) {
  // The control character test comes before the token is put into a header, and an empty bearer
  // passes it. An empty bearer also skips the scheme rule below, so a caller that wants the rule
  // for a request without a token has to apply it itself, as registerVault does.
  if (hasControl(bearer)) return std::unexpected(errControlToken());
  if (!bearer.empty()) {
    if (auto c = checkServerScheme(req.url); !c) return std::unexpected(c.error());
    std::string value;
    // Seven is the length of "Bearer ", so a token of 64 characters reserves 71 bytes and neither
    // append has to move the text to a new buffer.
    value.reserve(7 + bearer.size());
    value.append("Bearer ").append(bearer);
    // The header goes in at the front and Content-Type is appended behind it, so front() is still
    // the token's header when it is wiped after the send. Keep that order if more headers are
    // added.
    req.headers.insert(req.headers.begin(), {"Authorization", std::move(value)});
  }
  // Tests whether a body is present, not whether it has bytes: an empty string still gets the
  // content type, while nullopt gets none.
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  Result<http::Response> r = client.send(req, ctx, o);
  if (!bearer.empty()) util::wipe(req.headers.front().second);
  // Built in place so that r, value or error, lands in the inner result. The outer error stays
  // reserved for requests refused before sending.
  return Result<Result<http::Response>>(std::in_place, std::move(r));
}

// One vault-level request; a transport failure reads "failed to reach the sync server: %v".
Result<http::Response> vaultCall(const Transport& t, std::string method, std::string url,
                                 std::string_view bearer, std::optional<std::string> body,
                                 std::size_t cap) {
  http::Options o;
  o.timeout = t.timeout;
  o.maxBody = cap;
  auto client = clientOf(t);
  auto sent = sendWithToken(*client, {std::move(method), std::move(url), {}, std::move(body)},
                            bearer, t.ctx, o);
  // A refusal is returned with its own text, without the "failed to reach" prefix, since the
  // server was never contacted.
  if (!sent) return std::unexpected(sent.error());
  auto& r = *sent;
  if (!r) {
    auto e = transportError(t, r.error());
    // A stopped run is returned bare, before the wrapping below, so that it does not read as a
    // network failure.
    if (e.is(ErrStopped())) return std::unexpected(e);
    return std::unexpected(
        util::Error::wrapText("failed to reach the sync server: " + r.error().text(), r.error()));
  }
  return r;
}

// The fallback for statuses a vault-level call has no meaning for. Only the number goes into the
// text; the server's body is not quoted.
util::Error statusError(long status) {
  return util::Error(util::sprintf("the sync server responded with an error (HTTP %ld)", status));
}

std::string marshal(const util::Json& j) {
  auto s = util::jsonMarshal(j);
  return s ? *s : std::string();
}

}  // namespace

// The answer to a 409 on a put or a delete. Like the other errors below it is a function-local
// static, made on first use, so it can be asked for even while other static objects are being
// initialised.
const util::Error& ErrConflict() {
  static const util::Error e("sync: rev conflict");
  return e;
}
// Comes from a 404 on getItem only; DeleteItem counts a 404 as success.
const util::Error& ErrItemGone() {
  static const util::Error e("there is no such record on the server");
  return e;
}
// Comes from a 410 on getItem or putItem.
const util::Error& ErrAccessExpired() {
  static const util::Error e("access to the server record has expired");
  return e;
}
// Covers two cases in putItem: the body was over the limit and was not sent, or the server
// answered 413. Both wrap this error in a text that names the item.
const util::Error& ErrTooLarge() {
  static const util::Error e("sync: the record is too large for the server");
  return e;
}
// Returned by send when the context has already ended, and by transportError when the context ends
// during a request.
const util::Error& ErrStopped() {
  static const util::Error e("sync: the run was stopped because the vault was locked");
  return e;
}

Result<core::ID> decodeItemID(std::string_view id) {
  const auto bad = [&] {
    return std::unexpected(util::Error("sync: invalid item id " + util::quote(id)));
  };
  // The length is tested before decoding because std::copy has no bound of its own: 32 hex digits
  // give exactly 16 bytes, and a longer id could write past the end of out.
  if (id.size() != 32) return bad();
  auto raw = util::hexDecode(id);
  if (!raw) return bad();
  core::ID out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// --- Answers -----------------------------------------------------------------------------------

Result<Manifest> decodeManifest(std::string_view body) {
  auto j = util::jsonParse(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object())
    return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + j->type_name() +
                                       " into Go value of type main.manifestResp"));
  Manifest m;
  // Reads one of the two arrays into out. A missing or null key leaves the list empty, while any
  // other type fails the whole manifest, so a malformed answer does not pass for a vault without
  // records.
  const auto list = [&](const char* key, std::vector<ManifestEntry>& out) -> Status {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return {};
    if (!it->is_array())
      return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + it->type_name() +
                                         " into Go struct field ." + key));
    out.reserve(it->size());
    for (const auto& e : *it) {
      if (!e.is_object())
        return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + e.type_name() +
                                           " into Go value of type ManifestEntry"));
      ManifestEntry me;
      // Each key is paired with a pointer to its field so that both strings pass the same checks.
      // A missing or null one leaves the field at its default; the id's form and the MAC's
      // correctness are not judged here.
      for (auto [name, dst] : {std::pair{"id", &me.ID}, std::pair{"mac", &me.MAC}}) {
        auto f = e.find(name);
        if (f == e.end() || f->is_null()) continue;
        if (!f->is_string())
          return std::unexpected(util::Error(std::string("json: cannot unmarshal ") +
                                             f->type_name() + " into Go struct field ." + name +
                                             " of type string"));
        *dst = f->get<std::string>();
      }
      if (auto f = e.find("rev"); f != e.end() && !f->is_null()) {
        // Only a non-negative whole number counts: 7 is taken, while -1, 7.5 and "7" fail the
        // manifest instead of being converted to some other revision.
        if (!f->is_number_unsigned())
          return std::unexpected(util::Error(std::string("json: cannot unmarshal ") +
                                             f->type_name() +
                                             " into Go struct field .rev of type "
                                             "uint64"));
        me.Rev = f->get<std::uint64_t>();
      }
      out.push_back(std::move(me));
    }
    return {};
  };
  if (auto a = list("items", m.items); !a) return std::unexpected(a.error());
  if (auto b = list("deleted", m.deleted); !b) return std::unexpected(b.error());
  return m;
}

// Follows the same rules as the manifest decoder: missing or null members keep their defaults and
// wrong types fail. The ciphertext is decoded from Base64 to bytes, whereas the MAC stays as text,
// the form RecordSigner::verifyRecord takes.
Result<RemoteItem> decodeItemAnswer(std::string_view body) {
  auto j = util::jsonParse(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object())
    return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + j->type_name() +
                                       " into Go value of type main.itemResp"));
  RemoteItem it;
  std::string ct;
  if (auto f = j->find("rev"); f != j->end() && !f->is_null()) {
    if (!f->is_number_unsigned())
      return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + f->type_name() +
                                         " into Go struct field .rev of type uint64"));
    it.Rev = f->get<std::uint64_t>();
  }
  for (auto [key, dst] : {std::pair{"ct", &ct}, std::pair{"mac", &it.MAC}}) {
    auto f = j->find(key);
    if (f == j->end() || f->is_null()) continue;
    if (!f->is_string())
      return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + f->type_name() +
                                         " into Go struct field ." + key + " of type string"));
    *dst = f->get<std::string>();
  }
  auto blob = util::Base64::standard().decode(ct);
  if (!blob) return std::unexpected(util::Error::wrap("base64", blob.error()));
  it.CT = std::move(*blob);
  return it;
}

// Stricter about shape than about content: a missing "tokens" array or a row that is not an object
// fails the list, but a member of an unexpected type is skipped and keeps the default of TokenRow.
Result<std::vector<TokenRow>> decodeTokenList(std::string_view body) {
  auto j = util::jsonParse(body);
  if (!j) return std::unexpected(j.error());
  // The object test guards the lookup here and is repeated first in the condition below, so list
  // is dereferenced only when it points at a real member.
  auto list = j->is_object() ? j->find("tokens") : j->end();
  if (!j->is_object() || list == j->end() || !list->is_array())
    return std::unexpected(util::Error("json: cannot unmarshal the token list"));
  std::vector<TokenRow> rows;
  for (const auto& row : *list) {
    if (!row.is_object()) return std::unexpected(util::Error("json: cannot unmarshal a token row"));
    TokenRow tr;
    if (auto f = row.find("label"); f != row.end() && f->is_string())
      tr.label = f->get<std::string>();
    if (auto f = row.find("root"); f != row.end() && f->is_boolean()) tr.root = f->get<bool>();
    if (auto f = row.find("current"); f != row.end() && f->is_boolean())
      tr.current = f->get<bool>();
    if (auto f = row.find("revoked_at"); f != row.end() && f->is_number_integer())
      tr.revokedAt = f->get<std::int64_t>();
    rows.push_back(std::move(tr));
  }
  return rows;
}

// --- RecordSigner ----------------------------------------------------------------------------

Result<RecordSigner> RecordSigner::make(const core::Vault& vault) {
  // The vault's state is tested only at creation. The sign and verify methods go straight to the
  // vault and hand on whatever error it gives.
  if (!vault.IsUnlocked())
    return std::unexpected(util::Error("sync: record MAC requires an open vault"));
  return RecordSigner(vault);
}

// The MAC is made from the id, the revision and the raw blob, not its Base64 text, so it fits only
// the revision it was signed with: putItem must send that same rev. The result is Base64, ready
// for a JSON member.
Result<std::string> RecordSigner::signRecord(std::string_view id, std::uint64_t rev,
                                             util::ByteView blob) const {
  auto raw = decodeItemID(id);
  if (!raw) return std::unexpected(raw.error());
  auto mac = vault_->RecordMAC(*raw, rev, blob);
  if (!mac) return std::unexpected(util::Error(mac.error()));
  return util::Base64::standard().encode(*mac);
}

// Encoded as hex, unlike a record's MAC, because DeleteItem puts it in the query string, where the
// "+" and "/" of Base64 would need escaping.
Result<std::string> RecordSigner::signTombstone(std::string_view id, std::uint64_t rev) const {
  auto raw = decodeItemID(id);
  if (!raw) return std::unexpected(raw.error());
  auto mac = vault_->TombstoneMAC(*raw, rev);
  if (!mac) return std::unexpected(util::Error(mac.error()));
  return util::hexEncode(*mac);
}

// Expects the Base64 that signRecord produces. An invalid id, undecodable text and an error from
// the vault's check all end in an error; success carries no value.
Status RecordSigner::verifyRecord(std::string_view id, std::uint64_t rev, util::ByteView blob,
                                  std::string_view mac) const {
  auto raw = decodeItemID(id);
  if (!raw) return std::unexpected(raw.error());
  auto m = util::Base64::standard().decode(mac);
  if (!m)
    return std::unexpected(
        util::Error("sync: record MAC " + std::string(id) + " is not base64: " + m.error().text()));
  auto ok = vault_->VerifyRecordMAC(*raw, rev, blob, *m);
  if (!ok) return std::unexpected(util::Error(ok.error()));
  return {};
}

// The counterpart of signTombstone: it takes hex, so a record's Base64 MAC cannot be passed here
// in its place.
Status RecordSigner::verifyTombstone(std::string_view id, std::uint64_t rev,
                                     std::string_view mac) const {
  auto raw = decodeItemID(id);
  if (!raw) return std::unexpected(raw.error());
  auto m = util::hexDecode(mac);
  if (!m)
    return std::unexpected(
        util::Error("sync: tombstone MAC " + std::string(id) + " is not hex: " + m.error().text()));
  auto ok = vault_->VerifyTombstoneMAC(*raw, rev, *m);
  if (!ok) return std::unexpected(util::Error(ok.error()));
  return {};
}

// --- SyncClient ------------------------------------------------------------------------------

SyncClient::SyncClient(SyncConfig cfg, Transport transport, const RecordSigner* signer, LogFn log)
    : cfg_(std::move(cfg)), tr_(std::move(transport)), signer_(signer), log_(std::move(log)) {
  // Trimmed before the check so that the address tested is the one requests are built from. A
  // refused address does not stop construction; it is kept in schemeErr_ and each public call
  // returns it before sending anything.
  cfg_.Server = trimSlashes(cfg_.Server);
  // The address cannot change under the client: its check is made once and given to every call.
  if (auto c = checkServerScheme(cfg_.Server); !c) schemeErr_ = c.error();
  // Made once here so that later calls reuse one client; send dereferences it without a null test.
  if (!tr_.client) tr_.client = std::make_shared<http::Client>(tr_.clientConfig);
}

// Hands the error back so that it can wrap a return value directly. Conflicts and stopped runs are
// left out of the log; with no log function set nothing is reported.
util::Error SyncClient::logged(util::Error e) const {
  if (log_ && !e.is(ErrConflict()) && !e.is(ErrStopped())) log_(e);
  return e;
}

Result<http::Response> SyncClient::send(const std::string& method, const std::string& tail,
                                        std::optional<std::string> body, std::size_t cap) {
  // Checked before each request, so a run that was stopped between two items does not start the
  // next one.
  if (tr_.ctx.done()) return std::unexpected(ErrStopped());
  http::Options o;
  o.timeout = tr_.timeout;
  o.maxBody = cap;
  auto sent = sendWithToken(
      *tr_.client, {method, vaultBase(cfg_.Server, cfg_.VaultID) + tail, {}, std::move(body)},
      cfg_.Token, tr_.ctx, o);
  if (!sent) return std::unexpected(sent.error());
  auto& r = *sent;
  if (!r) return std::unexpected(transportError(tr_, r.error()));
  // r is a reference into sent, so a plain return would copy the response with its body; the move
  // avoids that.
  return std::move(r);
}

Result<Manifest> SyncClient::Manifest() {
  // The address rule comes first and its text is returned as it is.
  if (schemeErr_) return std::unexpected(logged(*schemeErr_));
  auto r = send("GET", "/manifest", std::nullopt, maxSyncManifestBytes);
  if (!r) {
    // A stopped run goes back bare, without a prefix or a log entry. The item calls below do the
    // same.
    if (r.error().is(ErrStopped())) return std::unexpected(r.error());
    return std::unexpected(logged(util::Error::wrap("sync: manifest", r.error())));
  }
  if (r->status != 200)
    return std::unexpected(
        logged(util::Error(util::sprintf("sync: manifest: HTTP %ld", r->status))));
  auto m = decodeManifest(r->body);
  if (!m) return std::unexpected(logged(util::Error::wrap("sync: manifest", m.error())));
  return m;
}

Result<RemoteItem> SyncClient::getItem(std::string_view id, std::size_t cap) {
  // The address rule comes first and its text is returned as it is.
  if (schemeErr_) return std::unexpected(logged(*schemeErr_));
  auto r = send("GET", "/items/" + std::string(id), std::nullopt, cap);
  if (!r) {
    if (r.error().is(ErrStopped())) return std::unexpected(r.error());
    return std::unexpected(logged(util::Error::wrap("sync: get item", r.error())));
  }
  // 404 and 410 have their own errors so that the caller can tell a record that is not there from
  // one whose access has run out; other statuses only give a text with the number.
  if (r->status == 404) return std::unexpected(logged(ErrItemGone()));
  if (r->status == 410) return std::unexpected(logged(ErrAccessExpired()));
  if (r->status != 200)
    return std::unexpected(logged(util::Error(
        util::sprintf("sync: get item %s: HTTP %ld", std::string(id).c_str(), r->status))));
  auto it = decodeItemAnswer(r->body);
  if (!it) return std::unexpected(logged(util::Error::wrap("sync: get item", it.error())));
  return it;
}

Status SyncClient::putItem(std::string_view id, std::uint64_t rev, util::ByteView blob,
                           bool oneshot) {
  // The address rule comes first and its text is returned as it is.
  if (schemeErr_) return std::unexpected(logged(*schemeErr_));
  // Members in sorted order, as the server's other clients write them.
  util::Json body = util::Json::object();
  body["ct"] = util::Base64::standard().encode(blob);
  // Without a signer the record is sent with no "mac" member. A signing failure ends the call
  // before anything is sent.
  if (signer_) {
    auto mac = signer_->signRecord(id, rev, blob);
    if (!mac) return std::unexpected(logged(mac.error()));
    body["mac"] = *mac;
  }
  if (oneshot) body["oneshot"] = true;
  body["rev"] = rev;
  // The limit below is on this text, not on the blob. Base64 turns 3 bytes into 4 characters, so a
  // blob of 3000 bytes already takes 4000 before the other members are counted.
  std::string text = marshal(body);
  // The body as it would go out is what the server's cap counts; a larger one is never sent.
  if (text.size() > util::maxRecordPutBody)
    return std::unexpected(logged(util::Error::wrapText(
        util::sprintf("sync: put item %s: the record is too large to send (%zu bytes, the "
                      "server takes %zu)",
                      std::string(id).c_str(), text.size(), util::maxRecordPutBody),
        ErrTooLarge())));
  auto r = send("PUT", "/items/" + std::string(id), std::move(text), maxItemBlobBytes);
  if (!r) {
    if (r.error().is(ErrStopped())) return std::unexpected(r.error());
    return std::unexpected(logged(util::Error::wrap("sync: put item", r.error())));
  }
  if (r->status == 200) return {};
  // Returned without going through logged: a revision conflict is an answer for the caller to act
  // on, not a failure to report.
  if (r->status == 409) return std::unexpected(ErrConflict());
  if (r->status == 413)
    return std::unexpected(logged(util::Error::wrapText(
        util::sprintf("sync: put item %s: HTTP 413", std::string(id).c_str()), ErrTooLarge())));
  if (r->status == 410) return std::unexpected(logged(ErrAccessExpired()));
  return std::unexpected(logged(util::Error(
      util::sprintf("sync: put item %s: HTTP %ld", std::string(id).c_str(), r->status))));
}

Status SyncClient::DeleteItem(std::string_view id, std::uint64_t rev) {
  // The address rule comes first and its text is returned as it is.
  if (schemeErr_) return std::unexpected(logged(*schemeErr_));
  // The revision and MAC travel in the query because the request has no body: revision 7 gives
  // "/items/<id>?rev=7&mac=<hex>", or no mac part without a signer.
  std::string tail = "/items/" + std::string(id) + "?rev=" + std::to_string(rev);
  if (signer_) {
    auto mac = signer_->signTombstone(id, rev);
    if (!mac) return std::unexpected(logged(mac.error()));
    tail += "&mac=" + *mac;
  }
  auto r = send("DELETE", tail, std::nullopt, maxItemBlobBytes);
  if (!r) {
    if (r.error().is(ErrStopped())) return std::unexpected(r.error());
    return std::unexpected(logged(util::Error::wrap("sync: delete item", r.error())));
  }
  // A 404 counts as done, since the record is absent either way. A delete repeated after a lost
  // answer therefore succeeds.
  if (r->status == 204 || r->status == 404) return {};
  if (r->status == 409) return std::unexpected(ErrConflict());
  return std::unexpected(logged(util::Error(
      util::sprintf("sync: delete item %s: HTTP %ld", std::string(id).c_str(), r->status))));
}

// --- Vault-level calls -----------------------------------------------------------------------

Result<std::string> registerVault(std::string_view server, std::string_view vaultId,
                                  std::int64_t expiresAt, const Transport& t) {
  // The request carries no token, so sendWithToken would not apply the scheme rule. It is applied
  // here because the answer brings the token back.
  if (auto c = checkServerScheme(server); !c) return std::unexpected(c.error());
  std::string body;
  // Zero or a negative value means no expiry is sent: the body then stays an empty string, which
  // still goes out as a present body.
  if (expiresAt > 0) {
    util::Json j = util::Json::object();
    j["expires_at"] = expiresAt;
    body = marshal(j);
  }
  auto r = vaultCall(t, "POST", vaultBase(trimSlashes(server), vaultId) + "/register", {},
                     std::move(body), 1048576);
  if (!r) return std::unexpected(r.error());
  if (r->status == 409)
    return std::unexpected(util::Error("the vault is already registered on the server"));
  if (r->status != 201) return std::unexpected(statusError(r->status));
  auto j = util::jsonParse(r->body);
  // A token of another type is refused here because value() below throws on a type mismatch. A
  // missing token passes this test, becomes the empty default and is caught by the next check.
  if (!j || !j->is_object() || (j->contains("token") && !(*j)["token"].is_string()))
    return std::unexpected(util::Error("failed to read the sync server response"));
  std::string token = j->value("token", std::string());
  if (token.empty()) return std::unexpected(util::Error("the sync server returned an empty token"));
  // Refused on arrival, since sendWithToken would reject such a token on each later call.
  if (hasControl(token)) return std::unexpected(errControlToken());
  return token;
}

Result<long> registerWithTokenHash(std::string_view server, std::string_view vaultId,
                                   std::string_view tokenHash, std::string_view label,
                                   const Transport& t) {
  // JSON could carry such a label escaped, but revokeTokenRequest refuses one with control
  // characters, so a token registered under it could not be revoked by its label.
  if (hasControl(label))
    return std::unexpected(util::Error("sync: the label contains control characters"));
  util::Json j = util::Json::object();
  if (!label.empty()) j["label"] = std::string(label);
  j["token_hash"] = std::string(tokenHash);
  auto r = vaultCall(t, "POST", vaultBase(server, vaultId) + "/register", {}, marshal(j), 65536);
  if (!r) return std::unexpected(r.error());
  switch (r->status) {
    // These four are outcomes for the caller to tell apart, so they are returned as values,
    // including the refusals 403 and 409. Success of this function alone does not mean the vault
    // was registered.
    case 200:
    case 201:
    case 403:
    case 409:
      return r->status;
    default:
      return std::unexpected(statusError(r->status));
  }
}

// Tries the token on the manifest address and looks only at the status. Just 401 means "not
// accepted"; any other status except 200 is an error, so that a server fault is not taken for a
// bad token.
Result<bool> tokenAccepted(std::string_view server, std::string_view vaultId,
                           std::string_view token, const Transport& t) {
  auto r =
      vaultCall(t, "GET", vaultBase(server, vaultId) + "/manifest", token, std::nullopt, 65536);
  if (!r) return std::unexpected(r.error());
  if (r->status == 200) return true;
  if (r->status == 401) return false;
  return std::unexpected(statusError(r->status));
}

Result<util::Bytes> fetchBootstrap(std::string_view server, std::string_view vaultId,
                                   const Transport& t) {
  // One byte more than allowed tells a body of exactly the limit from a longer one.
  auto r = vaultCall(t, "GET", vaultBase(server, vaultId) + "/bootstrap", {}, std::nullopt,
                     maxBootstrapBytes + 1);
  if (!r) return std::unexpected(r.error());
  if (r->status == 404)
    return std::unexpected(util::Error(
        "the vault has not published join data yet: first sync it on the device where it was "
        "created"));
  if (r->status != 200) return std::unexpected(statusError(r->status));
  // Both tests are needed: with a limit of N the request allows N + 1 bytes, so a body of N + 1
  // arrives whole and only its size gives it away, while a longer one is marked as truncated.
  if (r->truncated || r->body.size() > maxBootstrapBytes)
    return std::unexpected(util::Error("the sync server returned a too-large response"));
  return util::toBytes(r->body);
}

// Sends the document's bytes unchanged. Only 200 counts as success, and the scheme rule applies
// because the request carries the token.
Status uploadBootstrap(std::string_view server, std::string_view vaultId, std::string_view token,
                       util::ByteView doc, const Transport& t) {
  auto r = vaultCall(t, "PUT", vaultBase(server, vaultId) + "/bootstrap", token,
                     std::string(util::asChars(doc)), 65536);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(statusError(r->status));
  return {};
}

// The bearer authorises the request, while the new token appears only as its hash. Unlike
// registerWithTokenHash it returns whatever status came back, so the caller must check it.
Result<long> addTokenRequest(std::string_view server, std::string_view vaultId,
                             std::string_view bearer, std::string_view tokenHash,
                             std::string_view label, const Transport& t) {
  if (hasControl(label))
    return std::unexpected(util::Error("sync: the label contains control characters"));
  util::Json j = util::Json::object();
  if (!label.empty()) j["label"] = std::string(label);
  j["token_hash"] = std::string(tokenHash);
  auto r = vaultCall(t, "PUT", vaultBase(server, vaultId) + "/token", bearer, marshal(j), 65536);
  if (!r) return std::unexpected(r.error());
  return r->status;
}

Result<long> revokeTokenRequest(std::string_view server, std::string_view vaultId,
                                std::string_view bearer, std::string_view label,
                                const Transport& t) {
  if (hasControl(label))
    return std::unexpected(util::Error("sync: the label contains control characters"));
  // The label is a path segment here, so it is escaped: a slash or question mark in it must not
  // change which address is called.
  auto r = vaultCall(t, "DELETE", vaultBase(server, vaultId) + "/token/" + util::pathEscape(label),
                     bearer, std::nullopt, 65536);
  if (!r) return std::unexpected(r.error());
  return r->status;
}

Result<TokenList> listTokensRequest(std::string_view server, std::string_view vaultId,
                                    std::string_view bearer, const Transport& t) {
  auto r = vaultCall(t, "GET", vaultBase(server, vaultId) + "/tokens", bearer, std::nullopt,
                     maxTokenListBytes);
  if (!r) return std::unexpected(r.error());
  TokenList out;
  out.status = r->status;
  // Another status is not an error here: the result carries it with no rows. Callers must look at
  // status before reading an empty list as "no tokens".
  if (r->status != 200) return out;
  auto rows = decodeTokenList(r->body);
  if (!rows)
    return std::unexpected(
        util::Error("the server credential list was not parsed: " + rows.error().text()));
  out.rows = std::move(*rows);
  return out;
}

}  // namespace velmora::sync
