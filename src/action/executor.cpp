/*
 * Carries out one intent, from looking up the record to returning a size-capped, masked answer. Do
 * works in stages and returns at the first refusal, so no request is sent until the record, the
 * destination, the secret field and the intent have passed their checks. The refusals are shared
 * static errors with codes, and Reason searches a table of them to name the one an error is or
 * wraps. The helpers between them parse the record id and find or mask the secret in byte buffers.
 */
#include <algorithm>
#include <cctype>

#include "action/action.hpp"
#include "action/detail/errors.hpp"
#include "core/primitives.hpp"
#include "util/codec.hpp"
#include "util/net.hpp"
#include "util/url.hpp"

namespace velmora::action {

using namespace detail;

namespace detail {

namespace {
// Coded, so that the redirect error below can carry errNotReached's identity as well.
enum Code : std::uint32_t {
  // Only the first value is written out and the rest count up from it, ending with kNotReached at
  // 0xAC710B. A new entry in the middle shifts those after it.
  kBadRecordID = 0xAC7100,
  kNoRecord,
  kNoDestination,
  kBadDestination,
  kNoSecretField,
  kNotSecret,
  kValueInIntent,
  kMethod,
  kPath,
  kTooLarge,
  kKnownBad,
  kNotReached,
};
}  // namespace

// Each function owns one static error, built on its first call and alive until the program ends,
// so the returned references stay valid and keep their identity.
#define VELMORA_ACTION_ERROR(fn, code, text)                        \
  const util::Error& fn() {                                         \
    static const util::Error e = util::Error::withCode(code, text); \
    return e;                                                       \
  }
VELMORA_ACTION_ERROR(errBadRecordID, kBadRecordID, "the record id is not 32 hex characters")
VELMORA_ACTION_ERROR(errNoRecord, kNoRecord, "no such record in the vault")
VELMORA_ACTION_ERROR(errNoDestination, kNoDestination, "the record carries no address field")
VELMORA_ACTION_ERROR(errBadDestination, kBadDestination,
                     "the record's address is not usable as a destination")
VELMORA_ACTION_ERROR(errNoSecretField, kNoSecretField, "the record has no such secret field")
VELMORA_ACTION_ERROR(errNotSecret, kNotSecret, "the named field is not a secret field")
VELMORA_ACTION_ERROR(errValueInIntent, kValueInIntent, "the intention carries the secret value")
VELMORA_ACTION_ERROR(errMethod, kMethod, "the method is not allowed")
VELMORA_ACTION_ERROR(errPath, kPath, "the path is not usable")
VELMORA_ACTION_ERROR(errTooLarge, kTooLarge, "the answer is over the size cap")
VELMORA_ACTION_ERROR(errKnownBad, kKnownBad, "the destination is on a known-bad list")
VELMORA_ACTION_ERROR(errNotReached, kNotReached, "the request did not reach the target")
#undef VELMORA_ACTION_ERROR

util::Error redirectNotReached() {
  // The inner error has the not-reached code and wraps the redirect error; the outer one only adds
  // the joined text.
  const util::Error inner =
      util::Error::withCode(kNotReached, errNotReached().text(), ErrRedirectRefused());
  return util::Error::wrapText(errNotReached().text() + ": " + ErrRedirectRefused().text(), inner);
}

}  // namespace detail

const util::Error& ErrRedirectRefused() {
  static const util::Error e("the target answered with a redirect - refused");
  return e;
}

Transport defaultTransport() {
  return Transport{};
}

Executor New(const Vault& vault) {
  return NewWithTransport(vault, defaultTransport(), DefaultTimeout, DefaultMaxResponseBytes);
}

Executor NewWithTransport(const Vault& vault, Transport transport,
                          std::chrono::milliseconds timeout, std::int64_t max) {
  return Executor(vault, std::move(transport), timeout, max);
}

std::string Reason(const std::optional<util::Error>& err) {
  if (!err) return "";
  struct Row {
    const util::Error& e;
    const char* reason;
  };
  // The first match wins. A refused redirect also matches errNotReached, so the redirect row has
  // to stand before it or the reason would become "not_reached".
  const Row rows[] = {
      {ErrRedirectRefused(), "redirect_refused"},
      {errBadRecordID(), "bad_record_id"},
      {errNoRecord(), "no_record"},
      {errNoDestination(), "no_destination"},
      {errBadDestination(), "bad_destination"},
      {errNoSecretField(), "no_secret_field"},
      {errNotSecret(), "not_a_secret_field"},
      {errValueInIntent(), "value_in_intent"},
      {errMethod(), "method_refused"},
      {errPath(), "path_refused"},
      {errTooLarge(), "answer_too_large"},
      {errKnownBad(), "known_bad_destination"},
      {errNotReached(), "not_reached"},
  };
  for (const auto& r : rows)
    if (err->is(r.e)) return r.reason;
  return "failed";
}

namespace {

// An empty needle counts as absent, although std::search would report it at the very start.
bool contains(util::ByteView hay, util::ByteView needle) {
  return !needle.empty() &&
         std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Every exact copy of the secret in the answer becomes the mask, so a destination that echoes
// the credential cannot hand it to the client.
void maskSecret(util::Bytes& body, util::ByteView secret) {
  // This also turns away an empty secret, with which the loop below would never advance.
  if (!contains(body, secret)) return;
  static constexpr std::string_view mask = "[REDACTED]";
  util::Bytes out;
  out.reserve(body.size());
  auto it = body.begin();
  for (;;) {
    auto hit = std::search(it, body.end(), secret.begin(), secret.end());
    out.insert(out.end(), it, hit);
    if (hit == body.end()) break;
    out.insert(out.end(), mask.begin(), mask.end());
    // The search resumes after the match in the original bytes, so the inserted mask is not
    // scanned. With the secret "abc", "xabcy" becomes "x[REDACTED]y".
    it = hit + static_cast<std::ptrdiff_t>(secret.size());
  }
  // The old buffer still holds the secret, so it is cleared before the masked copy takes its
  // place.
  util::wipe(body);
  body.swap(out);
}

std::optional<core::ID> parseRecordID(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  auto b = util::hexDecode(s);
  if (!b || b->size() != 16) return std::nullopt;
  core::ID id{};
  std::copy(b->begin(), b->end(), id.begin());
  return id;
}

}  // namespace

std::expected<Result, util::Error> Executor::Do(const util::Context& ctx,
                                                const Intent& intent) const {
  // 1-2: the record.
  const auto id = parseRecordID(intent.Record);
  if (!id) return std::unexpected(errBadRecordID());
  const auto listed = vault_->ListItems();
  // An id that is not listed and a failed GetItem give the same error, so the caller cannot tell
  // them apart.
  if (std::none_of(listed.begin(), listed.end(), [&](const auto& m) { return m.ID == *id; }))
    return std::unexpected(errNoRecord());
  auto rec = vault_->GetItem(*id);
  if (!rec) return std::unexpected(errNoRecord());

  // 3: where the request goes.
  const core::Field* addr = nullptr;
  // The first non-empty field that has the URL type or the key "url" decides; later ones are not
  // tried, even if its address is then refused.
  for (const auto& f : rec->Fields)
    if ((f.Type == core::FieldTypeUrl || f.Key == "url") && !f.Value.empty()) {
      addr = &f;
      break;
    }
  if (addr == nullptr) return std::unexpected(errNoDestination());
  auto dest = splitDestination(util::asChars(addr->Value));
  if (!dest) return std::unexpected(dest.error());

  // 4: the threat base, by name and by address. The addresses checked are the only ones the
  // connection may use, so a second lookup cannot lead it somewhere unchecked.
  std::optional<std::expected<std::vector<util::IpAddr>, util::Error>> pinned;
  if (threat_.present()) {
    if (threat_.CheckHostOrIP(dest->authority)) return std::unexpected(errKnownBad());
    const std::string host = dialedHost(dest->authority);
    std::string_view bare = host;
    while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
    // A literal address needs no lookup and leaves pinned unset; the check of the authority above
    // has already covered it.
    if (!util::IpAddr::parse(bare)) {
      auto found =
          transport_.resolver ? transport_.resolver(host, 0) : http::systemResolve(host, 0);
      if (found) {
        // An IPv4 address in IPv6-mapped form is compared as plain IPv4. One listed address
        // refuses the destination, even if the others are not listed.
        for (const auto& ip : *found)
          if (threat_.CheckIP(ip.unmap())) return std::unexpected(errKnownBad());
      }
      // A failed lookup passes here; the connection then has nowhere to go.
      pinned = std::move(found);
    }
  }

  // 5: the secret, wiped on every way out.
  if (intent.Field.empty()) return std::unexpected(errNoSecretField());
  const core::Field* field = nullptr;
  // Only the first field with this key counts, so a duplicate further on cannot stand in for one
  // that is refused.
  for (const auto& f : rec->Fields)
    if (f.Key == intent.Field) {
      field = &f;
      break;
    }
  if (field == nullptr) return std::unexpected(errNoSecretField());
  if (!field->Sensitive || field->Type == core::FieldTypeTotp)
    return std::unexpected(errNotSecret());
  if (field->Value.empty()) return std::unexpected(errNoSecretField());
  // The copy must come before the loop that wipes all field values. After that, addr and field
  // point at cleared values; dest keeps its own strings.
  const util::SecretBytes secret = util::SecretBytes::copyOf(field->Value);
  for (auto& f : rec->Fields) core::Wipe(f.Value);

  // 6-9: the intent.
  std::string method = intent.Method;
  while (!method.empty() && std::isspace(static_cast<unsigned char>(method.front())))
    method.erase(method.begin());
  while (!method.empty() && std::isspace(static_cast<unsigned char>(method.back())))
    method.pop_back();
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method != "GET" && method != "POST") return std::unexpected(errMethod());
  if (!checkPath(intent.Path)) return std::unexpected(errPath());
  // A body with GET is reported as a method error, not as a body error.
  if (!intent.Body.empty() && method != "POST") return std::unexpected(errMethod());
  if (contains(util::asBytes(intent.Path), secret.view()) || contains(intent.Body, secret.view()))
    return std::unexpected(errValueInIntent());

  // 10-11: the request.
  const std::string full = dest->scheme + "://" + dest->authority + dest->base + intent.Path;
  if (!util::Url::parse(full) || full.find_first_of(std::string_view("\0", 1)) != std::string::npos)
    return std::unexpected(errPath());
  http::Request req;
  req.method = method;
  req.url = full;
  std::string bearer = "Bearer ";
  bearer.append(util::asChars(secret.view()));
  req.headers.emplace_back("Authorization", std::move(bearer));
  req.headers.emplace_back("Accept", "application/json");
  if (!intent.Body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(util::asChars(intent.Body));
  } else if (method == "POST") {
    req.body = std::string();  // Content-Length 0, as a body-less POST goes out elsewhere too
  }
  req.headers.emplace_back("User-Agent", "velmora-action/1");

  // 12: the exchange.
  http::ClientConfig cc;
  cc.caFile = transport_.caFile;
  if (pinned) {
    // The name asked for is ignored. The reference to pinned holds because the client that uses
    // this resolver is gone before Do returns.
    cc.resolver = [&pinned](std::string_view, std::uint16_t)
        -> std::expected<std::vector<util::IpAddr>, util::Error> { return *pinned; };
  } else {
    cc.resolver = transport_.resolver;
  }
  http::Options opt;
  opt.timeout = timeout_;
  opt.connectTimeout = transport_.connectTimeout;
  opt.tlsTimeout = transport_.tlsTimeout;
  opt.headerTimeout = transport_.headerTimeout;
  opt.maxHeaderBytes = transport_.maxHeaderBytes;
  // One byte above the cap lets the later size check tell a full body from an oversized one: with
  // the default cap of 1048576, the limit is 1048577.
  opt.maxBody = static_cast<std::size_t>(max_) + 1;
  std::expected<http::Response, util::Error> answer = [&] {
    http::Client client(std::move(cc));
    return client.send(req, ctx, opt);
  }();
  // Done before the answer is looked at, so the credential is cleared from the request on the
  // failure paths too.
  for (auto& [k, v] : req.headers)
    if (k == "Authorization") util::wipe(v);
  std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
  if (!answer) return std::unexpected(errNotReached());
  // A redirect status without a Location header is passed on as an ordinary answer.
  if (http::isRedirect(answer->status) && answer->header("Location")) {
    util::wipe(answer->body);
    return std::unexpected(redirectNotReached());
  }

  // 13-15: the answer.
  util::Bytes body(answer->body.begin(), answer->body.end());
  util::wipe(answer->body);
  if (body.size() > static_cast<std::size_t>(max_)) {
    // An oversized answer is dropped whole; the client never gets a truncated body.
    util::wipe(body);
    return std::unexpected(errTooLarge());
  }
  maskSecret(body, secret.view());
  Result out;
  out.Status = static_cast<int>(answer->status);
  // A missing header gives an empty type, and a longer one is cut at the limit without an error.
  out.ContentType = answer->header("Content-Type").value_or("").substr(0, maxContentTypeLen);
  out.Body = std::move(body);
  return out;
}

}  // namespace velmora::action
