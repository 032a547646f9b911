#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <regex>
#include <thread>
#include <unordered_map>

#include <httplib.h>

#include "sync_server.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace velmora::syncserver {

RegisterOutcome registerOutcomeFor(const std::vector<TokenRow>& tokens, util::ByteView hash) {
  bool anyLive = false, match = false;
  for (const auto& t : tokens) {
    if (t.revokedAt) continue;
    anyLive = true;
    match |= util::constantTimeEqual(t.hash, hash);
  }
  if (match) return RegisterOutcome::alreadyLive;
  return anyLive ? RegisterOutcome::taken : RegisterOutcome::closed;
}
namespace {

constexpr std::size_t kHashLen = 32;
constexpr std::size_t kMaxBearerHex = 128;

bool isLowerHex(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Labels reach SQL only as bound values, and the token list hands them back to clients: a label is
// short and carries no control characters.
bool validLabel(std::string_view s) {
  if (s.empty() || s.size() > maxLabelLen) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

util::Bytes sha256(util::ByteView b) {
  util::Bytes out(kHashLen);
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

void answerJson(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

std::string statusOnly(int status) {
  return util::writeJson([&](util::JsonWriter& w) {
    w.beginObject();
    w.key("status");
    w.integer(status);
    w.endObject();
  });
}

void answer(httplib::Response& res, int status) {
  answerJson(res, status, statusOnly(status));
}

// The status of a store failure: 503 while the database cannot be reached (a balancer or the
// client may try again), 500 otherwise.
int failed(const util::Error& e) {
  return e.is(storeUnavailable()) ? 503 : 500;
}

// The object of a JSON body, or nothing (the caller answers 400).
std::optional<util::Json> jsonObject(const std::string& body) {
  auto j = util::jsonParse(body);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// A member of a JSON object, or null when absent (never inserted: ordered_json's operator[] on a
// non-const object would add it and move the others).
const util::Json* member(const util::Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> parseUint(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// New vaults per client address: a bucket per address that holds `perHour` registrations and
// refills evenly over an hour. The table of addresses is bounded; past its size, addresses whose
// bucket is full again are forgotten first, then the longest unseen.
class RegistrationLimiter {
 public:
  explicit RegistrationLimiter(std::size_t perHour) : perHour_(perHour) {}

  // Takes one registration for `addr` at `now` (Unix seconds); false when none is left.
  bool take(const std::string& addr, double now) {
    if (perHour_ == 0) return true;
    std::lock_guard lk(mu_);
    const double cap = static_cast<double>(perHour_);
    auto it = buckets_.find(addr);
    if (it == buckets_.end()) {
      if (buckets_.size() >= kMaxAddresses) forget(now);
      it = buckets_.emplace(addr, Bucket{cap, now}).first;
    }
    Bucket& b = it->second;
    // A clock set back refills nothing rather than taking registrations away.
    b.tokens = std::min(cap, b.tokens + std::max(0.0, now - b.seen) * cap / 3600.0);
    b.seen = std::max(b.seen, now);
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
  }
  // Gives back a registration that created nothing (the vault existed after all).
  void giveBack(const std::string& addr) {
    if (perHour_ == 0) return;
    std::lock_guard lk(mu_);
    if (auto it = buckets_.find(addr); it != buckets_.end())
      it->second.tokens = std::min(static_cast<double>(perHour_), it->second.tokens + 1.0);
  }

 private:
  static constexpr std::size_t kMaxAddresses = 65536;
  struct Bucket {
    double tokens;
    double seen;
  };
  void forget(double now) {
    const double cap = static_cast<double>(perHour_);
    std::erase_if(buckets_, [&](const auto& kv) {
      return kv.second.tokens + (now - kv.second.seen) * cap / 3600.0 >= cap;
    });
    if (buckets_.size() < kMaxAddresses) return;
    auto oldest = std::min_element(
        buckets_.begin(), buckets_.end(),
        [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
    buckets_.erase(oldest);
  }

  std::size_t perHour_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The body cap of a route, chosen before the body is read.
std::size_t bodyCap(const std::string& method, const std::string& path) {
  const auto ends = [&](std::string_view tail) { return path.ends_with(tail); };
  if (method == "PUT" && path.find("/items/") != std::string::npos) return maxItemBody;
  if (method == "PUT" && ends("/bootstrap")) return maxBootstrapBody;
  if ((method == "POST" && ends("/register")) || (method == "PUT" && ends("/token")))
    return maxSmallBody;
  return 0;
}

}  // namespace

std::optional<Registration> parseRegistration(std::string_view text) {
  if (text == "open") return Registration::open;
  if (text == "token") return Registration::token;
  if (text == "closed") return Registration::closed;
  return std::nullopt;
}

util::Bytes registrationTokenHash(std::string_view token) {
  return sha256(util::asBytes(token));
}

const util::Error& storeUnavailable() {
  static const util::Error e("sync server: the database cannot be reached");
  return e;
}

struct Server::Impl {
  Store& store;
  ServerOptions opt;
  const util::Clock& clock;
  RegistrationLimiter registrations;
  httpd::Server http;
  std::thread thread;
  bool routed = false;
  mutable std::mutex logMu;
  std::vector<LoggedRequest> log;

  Impl(Store& s, ServerOptions o)
      : store(s),
        opt(o),
        clock(o.clock ? *o.clock : util::SystemClock::instance()),
        registrations(o.registrationsPerHour),
        http(o.listener) {}

  std::int64_t now() const { return clock.now().unix(); }

  // --- Authorisation ---------------------------------------------------------------------------

  struct Caller {
    util::Bytes hash;              // of the presented bearer
    std::vector<TokenRow> tokens;  // the vault's rows
  };

  // The hash of the request's bearer, or nothing (401) when it has none of the right form.
  static std::optional<util::Bytes> bearerHash(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!auth.starts_with(scheme)) return std::nullopt;
    const std::string_view bearer = std::string_view(auth).substr(scheme.size());
    if (bearer.empty() || bearer.size() > kMaxBearerHex) return std::nullopt;
    auto raw = util::hexDecode(bearer);
    if (!raw) return std::nullopt;
    util::Bytes hash = sha256(*raw);
    util::wipeAndClear(*raw);
    return hash;
  }

  // The caller of the vault when its bearer is one of the vault's live tokens; the status to
  // answer otherwise (401, or a store failure's). The vault's expiry comes from the same read.
  std::expected<Caller, int> authorize(const httplib::Request& req, std::string_view vault,
                                       std::optional<std::int64_t>& expiry) {
    auto hash = bearerHash(req);
    if (!hash) return std::unexpected(401);
    auto got = store.access(vault);
    if (!got) return std::unexpected(failed(got.error()));
    bool live = false;
    // Every row is compared, so the time taken does not tell which one matched.
    for (const auto& t : got->tokens)
      live |= (!t.revokedAt && util::constantTimeEqual(t.hash, *hash));
    if (!live) return std::unexpected(401);  // an unknown vault has no rows
    expiry = got->expiry;
    return Caller{std::move(*hash), std::move(got->tokens)};
  }

  // 410 after dropping the records of an expired vault; 0 while it lives.
  int expiredStatus(std::string_view vault, std::optional<std::int64_t> expiry) {
    if (!expiry || *expiry == 0 || !util::isExpired(*expiry, now())) return 0;
    if (auto d = store.dropRecords(vault); !d) return failed(d.error());
    return 410;
  }

  // The vault id of the request, checked; 400 when malformed.
  static std::optional<std::string> vaultOf(const httplib::Request& req) {
    std::string v = req.matches[1];
    if (!isLowerHex(v, 32)) return std::nullopt;
    return v;
  }

  // Runs `fn(vault, caller)` for an authorised caller of a live vault.
  template <class Fn>
  void authed(const httplib::Request& req, httplib::Response& res, Fn&& fn) {
    auto vault = vaultOf(req);
    if (!vault) return answer(res, 400);
    std::optional<std::int64_t> expiry;
    auto caller = authorize(req, *vault, expiry);
    if (!caller) return answer(res, caller.error());
    if (int s = expiredStatus(*vault, expiry); s != 0) return answer(res, s);
    fn(*vault, *caller);
  }

  // Whether this request may create a vault: 0, or the status that refuses it. A charged
  // registration is given back by the caller when it created nothing.
  int creationRefused(const httplib::Request& req) {
    if (opt.registration == Registration::closed) return 403;
    if (opt.registration == Registration::token) {
      const std::string auth = req.get_header_value("Authorization");
      constexpr std::string_view scheme = "Bearer ";
      // With no token configured nothing matches: a server started without one stays shut.
      if (!auth.starts_with(scheme) || opt.registrationToken.empty() ||
          !util::constantTimeEqual(
              registrationTokenHash(std::string_view(auth).substr(scheme.size())),
              opt.registrationToken))
        return 401;
    }
    const util::Time t = clock.now();
    if (!registrations.take(req.remote_addr, static_cast<double>(t.unix()))) return 429;
    return 0;
  }

  // --- Routes ----------------------------------------------------------------------------------

  void registerVault(const httplib::Request& req, httplib::Response& res) {
    auto vault = vaultOf(req);
    if (!vault) return answer(res, 400);
    util::Json body = util::Json::object();
    if (!req.body.empty()) {
      auto j = jsonObject(req.body);
      if (!j) return answer(res, 400);
      body = std::move(*j);
    }
    // Only a new vault is gated: a device joining a vault the server keeps registers its hash
    // whatever the mode. A vault made meanwhile by another request simply answers as existing.
    auto exists = store.vaultExpiry(*vault);
    if (!exists) return answer(res, failed(exists.error()));
    bool charged = false;
    if (!exists->has_value()) {
      if (int refused = creationRefused(req); refused != 0) return answer(res, refused);
      charged = true;
    }
    struct GiveBack {
      Impl& impl;
      const httplib::Request& req;
      bool& charged;
      bool created = false;
      ~GiveBack() {
        if (charged && !created) impl.registrations.giveBack(req.remote_addr);
      }
    } giveBack{*this, req, charged};
    if (const auto* h = member(body, "token_hash")) {
      if (!h->is_string() || !isLowerHex(h->get_ref<const std::string&>(), 64))
        return answer(res, 400);
      std::string label(rootLabel);
      if (const auto* l = member(body, "label")) {
        if (!l->is_string()) return answer(res, 400);
        label = l->get<std::string>();
      }
      if (!validLabel(label)) return answer(res, 400);
      auto hash = util::hexDecode(h->get_ref<const std::string&>());
      auto r = store.registerHash(*vault, label, *hash, now());
      if (!r) return answer(res, failed(r.error()));
      switch (*r) {
        case RegisterOutcome::created:
          giveBack.created = true;
          return answer(res, 201);
        case RegisterOutcome::alreadyLive:
          return answer(res, 200);
        case RegisterOutcome::closed:
          return answer(res, 403);
        case RegisterOutcome::taken:
          return answer(res, 409);
      }
      return;
    }
    std::int64_t expires = 0;
    if (const auto* e = member(body, "expires_at")) {
      if (!e->is_number_integer()) return answer(res, 400);
      expires = e->get<std::int64_t>();
      if (expires < 0) return answer(res, 400);
      if (expires > 0 && util::isExpired(expires, now())) return answer(res, 400);
    }
    util::Bytes token(32);
    if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) return answer(res, 500);
    std::string text = util::hexEncode(token);
    auto r = store.registerIssued(*vault, sha256(token), expires, now());
    util::wipeAndClear(token);
    if (!r) {
      util::wipe(text);
      return answer(res, failed(r.error()));
    }
    if (*r == RegisterOutcome::taken) {
      util::wipe(text);
      return answer(res, 409);
    }
    giveBack.created = true;
    answerJson(res, 201, util::writeJson([&](util::JsonWriter& w) {
                 w.beginObject();
                 w.key("token");
                 w.string(text);
                 w.endObject();
               }));
    util::wipe(text);
  }

  void addToken(const httplib::Request& req, httplib::Response& res) {
    authed(req, res, [&](const std::string& vault, const Caller&) {
      auto j = jsonObject(req.body);
      if (!j) return answer(res, 400);
      const auto* h = member(*j, "token_hash");
      if (!h || !h->is_string() || !isLowerHex(h->get_ref<const std::string&>(), 64))
        return answer(res, 400);
      std::string label(rootLabel);
      if (const auto* l = member(*j, "label")) {
        if (!l->is_string()) return answer(res, 400);
        label = l->get<std::string>();
      }
      if (!validLabel(label)) return answer(res, 400);
      auto hash = util::hexDecode(h->get_ref<const std::string&>());
      auto r = store.addToken(vault, label, *hash, now());
      if (!r) return answer(res, failed(r.error()));
      answer(res, *r == TokenOutcome::added ? 200 : 409);
    });
  }

  void revokeToken(const httplib::Request& req, httplib::Response& res) {
    authed(req, res, [&](const std::string& vault, const Caller&) {
      const std::string label = req.matches[2];
      if (!validLabel(label)) return answer(res, 400);
      auto r = store.revokeToken(vault, label, now());
      if (!r) return answer(res, failed(r.error()));
      answer(res, *r ? 200 : 404);
    });
  }

  void listTokens(const httplib::Request& req, httplib::Response& res) {
    authed(req, res, [&](const std::string&, const Caller& c) {
      answerJson(res, 200, util::writeJson([&](util::JsonWriter& w) {
                   w.beginObject();
                   w.key("tokens");
                   w.beginArray();
                   for (const auto& t : c.tokens) {
                     w.beginObject();
                     w.key("label");
                     w.string(t.label);
                     w.key("root");
                     w.boolean(t.label == rootLabel);
                     w.key("current");
                     w.boolean(util::constantTimeEqual(t.hash, c.hash));
                     w.key("revoked_at");
                     if (t.revokedAt)
                       w.integer(*t.revokedAt);
                     else
                       w.null();
                     w.endObject();
                   }
                   w.endArray();
                   w.endObject();
                 }));
    });
  }

  void manifest(const httplib::Request& req, httplib::Response& res) {
    authed(req, res, [&](const std::string& vault, const Caller&) {
      auto m = store.manifest(vault);
      if (!m) return answer(res, failed(m.error()));
      const auto rows = [](util::JsonWriter& w, const std::vector<ManifestRow>& list) {
        w.beginArray();
        for (const auto& r : list) {
          w.beginObject();
          w.key("id");
          w.string(r.id);
          w.key("rev");
          w.unsignedInteger(r.rev);
          w.key("mac");
          w.string(r.mac);
          w.endObject();
        }
        w.endArray();
      };
      answerJson(res, 200, util::writeJson([&](util::JsonWriter& w) {
                   w.beginObject();
                   w.key("items");
                   rows(w, m->items);
                   w.key("deleted");
                   rows(w, m->deleted);
                   w.endObject();
                 }));
    });
  }

  void getItem(const httplib::Request& req, httplib::Response& res) {
    authed(req, res, [&](const std::string& vault, const Caller&) {
      const std::string id = req.matches[2];
      if (!isLowerHex(id, 32)) return answer(res, 400);
      auto r = store.takeItem(vault, id);
      if (!r) return answer(res, failed(r.error()));
      if (!*r) return answer(res, 404);
      answerJson(res, 200, util::writeJson([&](util::JsonWriter& w) {
                   w.beginObject();
                   w.key("rev");
                   w.unsignedInteger((*r)->rev);
                   w.key("ct");
                   w.string((*r)->ct);
                   w.key("mac");
                   w.string((*r)->mac);
                   w.endObject();
                 }));
    });
  }

  void putItem(const httplib::Request& req, httplib::Response& res) {
    authed(req, res, [&](const std::string& vault, const Caller&) {
      const std::string id = req.matches[2];
      if (!isLowerHex(id, 32)) return answer(res, 400);
      auto j = jsonObject(req.body);
      if (!j) return answer(res, 400);
      ItemRow row;
      const auto* rev = member(*j, "rev");
      const auto* ct = member(*j, "ct");
      if (!rev || !rev->is_number_unsigned() || rev->get<std::uint64_t>() == 0 || !ct ||
          !ct->is_string())
        return answer(res, 400);
      row.rev = rev->get<std::uint64_t>();
      row.ct = ct->get<std::string>();
      if (row.ct.empty() || !util::Base64::standard().decode(row.ct)) return answer(res, 400);
      if (const auto* mac = member(*j, "mac")) {
        if (!mac->is_string()) return answer(res, 400);
        row.mac = mac->get<std::string>();
        // A record MAC is 32 bytes in standard base64.
        if (!row.mac.empty()) {
          auto raw = util::Base64::standard().decode(row.mac);
          if (!raw || raw->size() != 32) return answer(res, 400);
        }
      }
      if (const auto* once = member(*j, "oneshot")) {
        if (!once->is_boolean()) return answer(res, 400);
        row.oneshot = once->get<bool>();
      }
      auto r = store.putItem(vault, id, row, Quota{opt.maxEntries, opt.vaultQuotaBytes});
      if (!r) return answer(res, failed(r.error()));
      switch (*r) {
        case PutOutcome::stored:
          return answer(res, 200);
        case PutOutcome::conflict:
          return answer(res, 409);
        case PutOutcome::quota:
          return answer(res, 507);
      }
    });
  }

  void deleteItem(const httplib::Request& req, httplib::Response& res) {
    authed(req, res, [&](const std::string& vault, const Caller&) {
      const std::string id = req.matches[2];
      if (!isLowerHex(id, 32)) return answer(res, 400);
      // Without a query the record goes at whatever revision it has: the plain form a share
      // link's sender uses to revoke its one envelope.
      std::optional<std::uint64_t> rev;
      if (!req.params.empty()) {
        rev = parseUint(req.get_param_value("rev"));
        if (!rev || *rev == 0) return answer(res, 400);
      }
      const std::string mac = req.get_param_value("mac");
      if (!mac.empty() && !isLowerHex(mac, 64)) return answer(res, 400);
      auto r = store.deleteItem(vault, id, rev, mac);
      if (!r) return answer(res, failed(r.error()));
      switch (*r) {
        case DeleteOutcome::deleted:
          res.status = 204;
          return;
        case DeleteOutcome::unknown:
          return answer(res, 404);
        case DeleteOutcome::conflict:
          return answer(res, 409);
      }
    });
  }

  void getBootstrap(const httplib::Request& req, httplib::Response& res) {
    auto vault = vaultOf(req);
    if (!vault) return answer(res, 400);
    auto doc = store.bootstrap(*vault);
    if (!doc) return answer(res, failed(doc.error()));
    if (!*doc) return answer(res, 404);
    answerJson(res, 200, std::move(**doc));
  }

  // For a balancer or a supervisor: no credential, and nothing but whether the database answers.
  void health(httplib::Response& res) {
    const bool ok = store.ping().has_value();
    answerJson(res, ok ? 200 : 503, util::writeJson([&](util::JsonWriter& w) {
                 w.beginObject();
                 w.key("status");
                 w.string(ok ? "ok" : "unavailable");
                 w.endObject();
               }));
  }

  void putBootstrap(const httplib::Request& req, httplib::Response& res) {
    authed(req, res, [&](const std::string& vault, const Caller&) {
      if (!jsonObject(req.body)) return answer(res, 400);
      if (auto r = store.putBootstrap(vault, req.body); !r) return answer(res, failed(r.error()));
      answer(res, 200);
    });
  }

  void route() {
    if (routed) return;
    routed = true;
    auto& s = http;
    s.set_payload_max_length(maxItemBody);
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      // Caps come before the body is read; a body of unknown length is refused. The listener
      // closes the connection after such an answer, so the unread body is never taken for the
      // next request.
      if (req.has_header("Transfer-Encoding")) {
        answer(res, 411);
        return httplib::Server::HandlerResponse::Handled;
      }
      const std::string len = req.get_header_value("Content-Length");
      if (!len.empty()) {
        auto n = parseUint(len);
        if (!n || *n > bodyCap(req.method, req.path)) {
          answer(res, n ? 413 : 400);
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    if (opt.keepRequestLog) {
      s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        std::lock_guard lk(logMu);
        log.push_back({req.method, req.path, res.status});
      });
    }
    s.Get("/healthz", [this](const auto&, auto& r) { health(r); });
    const std::string v = "/v1/vaults/([^/]+)";
    s.Post(v + "/register", [this](const auto& q, auto& r) { registerVault(q, r); });
    s.Get(v + "/bootstrap", [this](const auto& q, auto& r) { getBootstrap(q, r); });
    s.Put(v + "/bootstrap", [this](const auto& q, auto& r) { putBootstrap(q, r); });
    s.Put(v + "/token", [this](const auto& q, auto& r) { addToken(q, r); });
    s.Delete(v + "/token/(.+)", [this](const auto& q, auto& r) { revokeToken(q, r); });
    s.Get(v + "/tokens", [this](const auto& q, auto& r) { listTokens(q, r); });
    s.Get(v + "/manifest", [this](const auto& q, auto& r) { manifest(q, r); });
    s.Get(v + "/items/([^/]+)", [this](const auto& q, auto& r) { getItem(q, r); });
    s.Put(v + "/items/([^/]+)", [this](const auto& q, auto& r) { putItem(q, r); });
    s.Delete(v + "/items/([^/]+)", [this](const auto& q, auto& r) { deleteItem(q, r); });
  }
};

Server::Server(Store& store, ServerOptions options)
    : impl_(std::make_unique<Impl>(store, options)) {}

Server::~Server() {
  stop();
}

Result<void> Server::useTls(const std::string& certFile, const std::string& keyFile) {
  if (!impl_->http.useTls(certFile, keyFile))
    return std::unexpected(util::Error("sync server: the TLS certificate or key cannot be used"));
  return {};
}

Result<int> Server::bind(const std::string& host, int port) {
  impl_->route();
  auto bound = impl_->http.bind(host, port);
  if (!bound) return std::unexpected(util::Error::wrap("sync server", bound.error()));
  return *bound;
}

Result<void> Server::listen() {
  auto served = impl_->http.serve();
  if (!served) return std::unexpected(util::Error::wrap("sync server", served.error()));
  return {};
}

Result<int> Server::start(const std::string& host, int port) {
  auto p = bind(host, port);
  if (!p) return p;
  // Connections wait in the backlog until the loop runs; a stop before that ends it at once.
  impl_->thread = std::thread([this] { (void)listen(); });
  return p;
}

void Server::stop() {
  impl_->http.beginShutdown();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<LoggedRequest> Server::requestLog() const {
  std::lock_guard lk(impl_->logMu);
  return impl_->log;
}

}  // namespace velmora::syncserver
