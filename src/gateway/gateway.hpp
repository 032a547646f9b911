// The local AI gateway server: OpenAI-style proxy routes that inspect, tokenize and forward chat
// requests to the configured LLM provider, plus redaction, restore, action, findings, health and
// model routes, all on 127.0.0.1 behind a bearer token.
//
//   auto srv = server::New({.Addr = "127.0.0.1:0", .Vault = &vault, .Scanner = set,
//                           .Policies = engine});         // binds; the token is in the vault
//   std::jthread t([&] { (void)(*srv)->Serve(); });
//   ... (*srv)->Port(), (*srv)->Token() ...
//   (void)(*srv)->Shutdown(util::Context::background().withTimeout(3s));
//
// Only a request whose Host names the gateway by a loopback name and its port ("127.0.0.1:<port>",
// "localhost:<port>", "[::1]:<port>") reaches the routes; any other gets 403 before its token is
// looked at. The listener is the shared one of package httpd: one deadline for the whole head,
// waiting connections cost no thread, and Shutdown closes idle kept-alive connections at once.
//
// `engine` joins the scanner, the policy engine and the vault's token store; a `Session` records
// the tokens one request minted, so that only those come back in that request's answer.
//
// Thread safety: a `Server` serves requests in parallel; its parts guard themselves. A `Session`
// may be used from any thread. Ownership: the vault, scanner and policy engine are the caller's
// and must outlive the server.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "action/action.hpp"
#include "core/vault.hpp"
#include "egress/egress.hpp"
#include "httpd/httpd.hpp"
#include "policy/policy.hpp"
#include "redact/redact.hpp"
#include "scanner/scanner.hpp"
#include "threatfeed/threatfeed.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::llm {
class ProviderClient;
}  // namespace velmora::llm

namespace velmora::engine {

inline constexpr std::chrono::hours sessionTTL{1};

// The tokens one request minted. It never holds a plaintext, only digests and short hashes.
class Session {
 public:
  Session(util::Duration ttl, util::Time created) : created_(created), ttl_(ttl) {}
  void NoteMapping(const core::TokenMapping& m);
  [[nodiscard]] std::optional<redact::PlainName> LookupPlaintext(const redact::Digest& d) const;
  [[nodiscard]] bool Has(std::string_view shortHash) const;
  [[nodiscard]] std::vector<std::string> Issued() const;
  [[nodiscard]] redact::Approver& Approver() { return approver_; }
  void Wipe();
  [[nodiscard]] bool Expired(util::Time t) const;

 private:
  class SessionApprover final : public redact::Approver {
   public:
    explicit SessionApprover(Session& s) : s_(s) {}
    [[nodiscard]] std::expected<bool, util::Error> Approve(const util::Context&,
                                                           const core::TokenMapping& m,
                                                           redact::ByteView) override {
      return s_.Has(m.SHORTHash);
    }

   private:
    Session& s_;
  };
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> issued_;
  std::map<redact::Digest, redact::PlainName> byPlain_;
  util::Time created_;
  util::Duration ttl_;
  SessionApprover approver_{*this};
};

[[nodiscard]] std::unique_ptr<Session> NewSession(
    util::Duration ttl, const util::Clock& clock = util::SystemClock::instance());

// The session laid over the vault's store: new mappings go to both; plaintext lookups see only
// this session, so each request mints its own tokens.
class SessionStore final : public redact::TokenStore, public redact::PlaintextIndex {
 public:
  SessionStore(Session& sess, redact::TokenStore& inner) : sess_(sess), inner_(inner) {}
  [[nodiscard]] std::expected<void, util::Error> AddMapping(const core::TokenMapping& m) override;
  [[nodiscard]] std::expected<core::TokenMapping, util::Error> LookupShortHash(
      std::string_view hash) override {
    return inner_.LookupShortHash(hash);
  }
  [[nodiscard]] std::optional<redact::PlainName> LookupPlaintext(const redact::Digest& d) override {
    return sess_.LookupPlaintext(d);
  }

 private:
  Session& sess_;
  redact::TokenStore& inner_;
};

class Engine {
 public:
  Engine(std::shared_ptr<const scanner::Scanner> scanner,
         std::shared_ptr<const policy::Engine> policies, redact::TokenStore& base)
      : scanner_(std::move(scanner)), policies_(std::move(policies)), base_(base) {}

  [[nodiscard]] scanner::ScanResult Scan(const util::Context& ctx, util::ByteView in) const {
    return scanner_->Scan(ctx, in);
  }
  [[nodiscard]] std::expected<redact::Redacted, util::Error> RedactFindings(
      util::ByteView in, const scanner::Findings& findings, Session& sess) const;
  [[nodiscard]] std::expected<redact::Redacted, util::Error> RedactBody(const util::Context& ctx,
                                                                        util::ByteView in,
                                                                        Session& sess) const;
  [[nodiscard]] std::unique_ptr<SessionStore> Store(Session& sess) const {
    return std::make_unique<SessionStore>(sess, base_);
  }
  [[nodiscard]] std::expected<util::Bytes, util::Error> RestoreText(const util::Context& ctx,
                                                                    util::ByteView in,
                                                                    Session& sess) const;

 private:
  std::shared_ptr<const scanner::Scanner> scanner_;
  std::shared_ptr<const policy::Engine> policies_;
  redact::TokenStore& base_;
};

}  // namespace velmora::engine

namespace velmora::server {

enum class Level { Debug, Info, Warn, Error };
using LogAttrs = std::vector<std::pair<std::string, std::string>>;
// One structured record: level, message, key/value pairs in order. Never given a found value.
using Logger = std::function<void(Level, std::string_view msg, const LogAttrs& attrs)>;
// Standard error, one line per record: "LEVEL msg k=v ...".
[[nodiscard]] Logger stderrLogger();

struct Timeouts {
  util::Duration Scan{};       // default 30 s
  util::Duration LLM{};        // default 120 s
  util::Duration Handshake{};  // default 5 s
  util::Duration Idle{};       // default 60 s
};

inline constexpr std::int64_t defaultMaxBodyBytes = 4 << 20;
inline constexpr int defaultMaxFindings = 200;
inline constexpr int gatewayBurst = 20;
inline constexpr std::chrono::minutes bucketTTL{10};
inline constexpr std::chrono::seconds sweepInterval{60};
inline constexpr std::chrono::seconds restoreChallengeTTL{60};
inline constexpr std::string_view modelsEnv = "VELMORA_GATEWAY_MODELS";
inline constexpr std::string_view defaultAllowedModels[] = {"claude-haiku-4-5", "gpt-4o-mini",
                                                            "gpt-4.1-mini", "o4-mini"};

struct Config {
  std::string Addr{};                                 // host exactly "127.0.0.1"; port 0 picks one
  core::Vault* Vault = nullptr;                       // open
  std::shared_ptr<const scanner::Scanner> Scanner{};  // a scanner::ScannerSet in the product
  std::shared_ptr<const policy::Engine> Policies{};
  std::vector<std::string> AllowOrigins{};
  server::Timeouts Timeouts{};
  std::int64_t MaxBodyBytes = 0;
  int MaxFindings = 0;
  server::Logger Logger{};
  std::vector<std::string> AllowedModels{};
  egress::AllowList AllowedHosts{};
  double RateLimitPerSec = 0;
  int RateLimitBurst = 0;
  threatfeed::Base ThreatBase{};
  // The time of the rate limiter, the confirmations and the findings; empty: the system clock.
  const util::Clock* Clock = nullptr;
  // Run (never under a lock of ours) after the server stored the bearer token or a token mapping
  // in the vault, so the owner can save the vault file before the process ends. It must not block.
  std::function<void()> OnVaultChanged{};
};

// One recorded finding: types, risks and decisions, never a value.
struct FindingEntry {
  std::string Type{}, Risk{}, Route{}, Action{}, RequestHash{};
  util::Time At{};
};

// The vault's own token store.
class VaultTokenStore final : public redact::TokenStore {
 public:
  VaultTokenStore(core::Vault& v, std::function<void()> onAdded)
      : v_(v), onAdded_(std::move(onAdded)) {}
  [[nodiscard]] std::expected<void, util::Error> AddMapping(const core::TokenMapping& m) override;
  [[nodiscard]] std::expected<core::TokenMapping, util::Error> LookupShortHash(
      std::string_view hash) override;

 private:
  core::Vault& v_;
  std::function<void()> onAdded_;
};

namespace detail {

// Token bucket per key, refilled by elapsed time, swept of idle keys now and then.
class RateLimiter {
 public:
  RateLimiter(double rate, int burst, const util::Clock& clock)
      : rate_(rate), burst_(burst), now_(clock) {}
  [[nodiscard]] bool allow(const std::string& key);
  // New settings for every key from now on; a bucket above the new burst is cut down to it.
  void configure(double rate, int burst);

 private:
  struct Bucket {
    double tokens = 0;
    util::Time last;
  };
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  double rate_;
  int burst_;
  const util::Clock& now_;
  util::Time lastSweep_;
};

class FindingsFeed {
 public:
  explicit FindingsFeed(int cap) : cap_(cap < 0 ? 0 : static_cast<std::size_t>(cap)) {}
  void Add(FindingEntry e);
  [[nodiscard]] std::vector<FindingEntry> Recent(int limit) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<FindingEntry> buf_;
  std::size_t cap_;
  std::size_t next_ = 0;
};

// One-shot confirmations bound to the digest of exactly the request they confirm.
class ChallengeStore {
 public:
  ChallengeStore(util::Duration ttl, const util::Clock& clock) : ttl_(ttl), now_(clock) {}
  [[nodiscard]] std::expected<std::pair<std::string, util::Time>, util::Error> issue(
      std::string binding);
  [[nodiscard]] std::expected<void, util::Error> consume(std::string_view id,
                                                         std::string_view binding);
  [[nodiscard]] std::size_t size() const;

 private:
  void sweep(util::Time now);
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, util::Time>, std::less<>> items_;
  util::Duration ttl_;
  const util::Clock& now_;
  util::Time lastSweep_;
};

class ClientWatch;

[[nodiscard]] std::string sha256Hex(std::string_view b);
[[nodiscard]] std::string restoreBinding(std::string_view text, std::vector<std::string> hashes);
[[nodiscard]] std::vector<std::string> resolveAllowedModels(const std::vector<std::string>& cfg,
                                                            std::string_view env);
[[nodiscard]] bool coveredTail(const scanner::Findings& f, std::size_t len);

}  // namespace detail

class Server {
 public:
  using HandlerFunc = std::function<void(const httplib::Request&, httplib::Response&)>;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until Shutdown; the listener was bound by New. After Shutdown: "http: Server closed".
  [[nodiscard]] std::expected<void, util::Error> Serve();
  // Stops accepting and waits for running requests (a stream until its last frame) until the
  // context ends; then it cancels their provider calls and returns the context's error.
  [[nodiscard]] std::expected<void, util::Error> Shutdown(const util::Context& ctx);
  [[nodiscard]] std::vector<FindingEntry> Findings(int limit) const { return feed_.Recent(limit); }
  // The router with its middlewares, usable in-process.
  [[nodiscard]] HandlerFunc Handler() const;
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] const std::string& Token() const { return token_; }
  [[nodiscard]] const Config& config() const { return cfg_; }
  // The rate limit of the guarded routes, changed while serving; values that are not positive
  // leave the current ones.
  void SetRateLimit(double perSec, int burst);

 private:
  friend std::expected<std::unique_ptr<Server>, util::Error> New(Config cfg);
  friend struct Routes;
  explicit Server(Config cfg);

  Config cfg_;
  const util::Clock& clock_;
  std::string token_;
  mutable detail::FindingsFeed feed_;
  std::unique_ptr<VaultTokenStore> store_;
  std::unique_ptr<engine::Engine> eng_;
  std::unique_ptr<action::CoreVault> actVault_;
  std::optional<action::Executor> act_;
  // Declared before `http_`, whose handlers use them.
  std::unique_ptr<detail::ClientWatch> watch_;
  // One provider client for the server's life, so provider connections are kept between calls.
  std::shared_ptr<const llm::ProviderClient> llm_;
  // The parent of every request's context; cancelled when a shutdown runs out of time.
  util::Context base_ = util::Context::background().withCancel();
  // Requests being answered, a stream until its last frame; Shutdown waits for none to be left.
  mutable std::mutex flightMu_;
  mutable std::condition_variable_any flightCv_;
  mutable int inflight_ = 0;
  std::unique_ptr<httpd::Server> http_;
  std::unique_ptr<detail::RateLimiter> limiter_;
  std::unique_ptr<detail::ChallengeStore> challenge_;
  std::set<std::string, std::less<>> allowedModels_;
  std::vector<std::string> allowedOrder_;
  std::set<std::string, std::less<>> origins_;
  int port_ = 0;
  std::atomic<bool> shutDown_{false};
};

// Checks the configuration, applies defaults, makes or reads the bearer token, builds every part
// and binds the listener (port 0 picks a free port). Does not accept yet.
[[nodiscard]] std::expected<std::unique_ptr<Server>, util::Error> New(Config cfg);

// Reads the gateway's bearer token from the vault, minting and storing one when there is none.
[[nodiscard]] std::expected<std::string, util::Error> ensureGatewayToken(core::Vault& v);

}  // namespace velmora::server
