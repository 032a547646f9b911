// Construction, start-up checks, the router with its three middlewares, and the answer writers.
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gateway/detail/routes.hpp"
#include "util/bytes.hpp"
#include "util/codec.hpp"
#include "util/strfmt.hpp"

namespace velmora::server {

using namespace std::chrono_literals;

// Returns a stateless logger that builds one line from the level name, the message and the
// attributes as key=value pairs. Values go through util::quote, while the message and the keys are
// written as they are.
Logger stderrLogger() {
  return [](Level l, std::string_view msg, const LogAttrs& attrs) {
    // Indexed by the numeric value of Level, so the enum must keep the values 0 to 3 in this
    // order.
    static constexpr std::string_view names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    std::string line(names[static_cast<int>(l)]);
    line += ' ';
    line += msg;
    for (const auto& [k, v] : attrs) line += " " + k + "=" + util::quote(v);
    line += '\n';
    // The line goes out in a single call, so lines logged by several threads at once do not mix
    // within the stream.
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

namespace detail {

// Sets the status and the body together. If the value cannot be marshalled, the status stays as
// asked and the body becomes an empty JSON object, so the client still gets valid JSON.
void writeJSON(httplib::Response& res, int status, const util::Json& v) {
  auto text = util::jsonMarshal(v);
  res.status = status;
  res.set_content(text ? *text + "\n" : std::string("{}\n"), "application/json");
}

// Nests message and type under "error", the shape OpenAI clients parse. writePlainError puts the
// bare message there instead, so the two are not interchangeable for a client.
void writeOpenAIError(httplib::Response& res, int status, std::string_view msg,
                      std::string_view type) {
  writeJSON(res, status, util::Json{{"error", {{"message", msg}, {"type", type}}}});
}

void writePlainError(httplib::Response& res, int status, std::string_view msg) {
  writeJSON(res, status, util::Json{{"error", msg}});
}

// On false the 413 answer is already written and the caller must return without touching res. A
// body of exactly limit bytes passes.
bool readBody(const httplib::Request& req, httplib::Response& res, std::int64_t limit) {
  if (static_cast<std::int64_t>(req.body.size()) > limit) {
    writeOpenAIError(res, 413, "the request body exceeds the limit", "payload_too_large");
    return false;
  }
  return true;
}

// Whole milliseconds as text, cut towards zero: 1.9 ms gives "1".
std::string ms(util::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace detail

namespace {

// Checks the form of the address and its host, but leaves the port digits to parsePort. Success
// guarantees a ':' in the address, which parsePort relies on to find the port.
std::expected<void, util::Error> validateAddr(std::string_view addr) {
  // Go's net.SplitHostPort for the forms that matter here: "host:port" or "[v6]:port".
  const auto bad = [&](std::string why) {
    return std::unexpected(util::Error("gateway: Addr " + util::quote(addr) + " is invalid: " +
                                       "address " + std::string(addr) + ": " + why));
  };
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    // The bracket must be followed directly by ':', so "[::1]" and "[::1]80" both count as having
    // no port.
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port in address");
    host = addr.substr(1, close - 1);
  } else {
    // Splitting at the last colon lets an unbracketed IPv6 address be recognised: "::1" leaves the
    // host ":", which still holds a colon and is refused.
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  // The comparison is on the text, so "localhost" is refused as well, although it usually means
  // the same machine.
  if (host != "127.0.0.1")
    return std::unexpected(util::Error("gateway: Addr host " + util::quote(host) +
                                       " - only 127.0.0.1 is allowed (not 0.0.0.0/::)"));
  return {};
}

std::expected<int, util::Error> parsePort(std::string_view addr) {
  const auto p = addr.substr(addr.rfind(':') + 1);
  if (p.empty()) return 0;
  int v = 0;
  for (char c : p) {
    // Testing v before it grows keeps it from overflowing on long input: for "999999" v reaches
    // 99999 after five digits and the sixth is refused. A five-digit value such as 70000 gets
    // through the loop and is caught by the test after it.
    if (c < '0' || c > '9' || v > 65535) return std::unexpected(util::Error("invalid port"));
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::unexpected(util::Error("invalid port"));
  return v;
}

}  // namespace

// Returns the stored Bearer token, or creates and stores one on first use. The token is 32 random
// bytes written as 64 hex characters.
std::expected<std::string, util::Error> ensureGatewayToken(core::Vault& v) {
  auto got = v.GetGatewayToken();
  if (got) return std::string(util::asChars(got->view()));
  // Just the "no such item" error leads to a new token. On another read error a token may well
  // exist, and writing a new one would lock out clients that hold it.
  if (!core::IsUnknownItem(got.error()))
    return std::unexpected(
        util::Error::wrap("gateway: reading the Bearer token", util::Error(got.error())));
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return std::unexpected(
        util::Error("gateway: generating the Bearer token: random source failed"));
  std::string hex = util::hexEncode(util::ByteView(raw, sizeof raw));
  util::wipe(std::span<std::uint8_t>(raw, sizeof raw));
  // The token is returned only after the vault has accepted it; on failure the copy in memory is
  // wiped, so no caller ever uses a token that was not stored.
  if (auto ok = v.SetGatewayToken(util::asBytes(hex)); !ok) {
    util::wipe(hex);
    return std::unexpected(
        util::Error::wrap("gateway: saving the Bearer token", util::Error(ok.error())));
  }
  return hex;
}

// cfg_ has to be initialised before clock_ and feed_, since both are built from it after cfg has
// been moved away.
Server::Server(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock ? *cfg_.Clock : util::SystemClock::instance()),
      feed_(cfg_.MaxFindings) {}

// http_ is null when New failed before the port was bound, hence the test.
Server::~Server() {
  if (http_) http_->beginShutdown();
  util::wipe(token_);
}

// Builds a server that is already bound to its port but does not answer until Serve runs. Cheap
// checks of the configuration come first, so a bad one fails before the vault gets a new token. On
// a later error the half-built Server is destroyed on return.
std::expected<std::unique_ptr<Server>, util::Error> New(Config cfg) {
  if (auto ok = validateAddr(cfg.Addr); !ok) return std::unexpected(ok.error());
  if (cfg.Vault == nullptr)
    return std::unexpected(util::Error("gateway: Config.Vault is required (an open vault)"));
  if (!cfg.Scanner) return std::unexpected(util::Error("gateway: Config.Scanner is required"));
  if (!cfg.Policies) return std::unexpected(util::Error("gateway: Config.Policies is required"));

  if (cfg.AllowedHosts.empty()) cfg.AllowedHosts = egress::AllowListFromEnv();
  // Stored providers are checked again at start-up, because the list of allowed hosts may have
  // changed since they were saved. One bad base URL stops the whole start.
  auto providers = cfg.Vault->ListGatewayProviders();
  if (!providers)
    return std::unexpected(
        util::Error::wrap("gateway: reading providers", util::Error(providers.error())));
  for (const auto& p : *providers)
    if (auto ok = egress::ValidateProviderBaseURL(p.BaseURL, cfg.AllowedHosts); !ok)
      return std::unexpected(
          util::Error::wrap("gateway: provider " + util::quote(p.Name), ok.error()));

  auto& t = cfg.Timeouts;
  if (t.Scan <= util::Duration::zero()) t.Scan = 30s;
  if (t.LLM <= util::Duration::zero()) t.LLM = 120s;
  if (t.Handshake <= util::Duration::zero()) t.Handshake = 5s;
  if (t.Idle <= util::Duration::zero()) t.Idle = 60s;
  if (cfg.MaxBodyBytes <= 0) cfg.MaxBodyBytes = defaultMaxBodyBytes;
  // Zero means the default here, while every negative value is folded into -1 and so stays
  // distinct from "not set".
  if (cfg.MaxFindings == 0) cfg.MaxFindings = defaultMaxFindings;
  if (cfg.MaxFindings < 0) cfg.MaxFindings = -1;
  if (!cfg.Logger) cfg.Logger = stderrLogger();
  // Written as a negated comparison so that NaN also falls back to the default; a plain "<= 0"
  // would let it through.
  if (!(cfg.RateLimitPerSec > 0)) cfg.RateLimitPerSec = 5;
  if (cfg.RateLimitBurst <= 0) cfg.RateLimitBurst = gatewayBurst;

  // Must be read before ensureGatewayToken, which creates a missing token; afterwards there is no
  // telling a new one from an old one, and the owner is told only about a new one.
  const bool hadToken = cfg.Vault->GetGatewayToken().has_value();
  auto token = ensureGatewayToken(*cfg.Vault);
  if (!token) return std::unexpected(token.error());

  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  s->token_ = std::move(*token);
  if (!hadToken && s->cfg_.OnVaultChanged) s->cfg_.OnVaultChanged();
  // The engine below takes a reference to this store, and the action object one to actVault_, so
  // both are created first and have to stay in place as long as their users run.
  s->store_ = std::make_unique<VaultTokenStore>(*s->cfg_.Vault, s->cfg_.OnVaultChanged);
  const char* env = std::getenv(std::string(modelsEnv).c_str());
  s->allowedOrder_ =
      detail::resolveAllowedModels(s->cfg_.AllowedModels, env ? std::string_view(env) : "");
  // Same names as allowedOrder_, which keeps them in the order they were given.
  s->allowedModels_.insert(s->allowedOrder_.begin(), s->allowedOrder_.end());
  s->eng_ = std::make_unique<engine::Engine>(s->cfg_.Scanner, s->cfg_.Policies, *s->store_);
  s->actVault_ = std::make_unique<action::CoreVault>(*s->cfg_.Vault);
  s->act_.emplace(action::New(*s->actVault_));
  s->act_->WithThreat(s->cfg_.ThreatBase);
  s->limiter_ = std::make_unique<detail::RateLimiter>(s->cfg_.RateLimitPerSec,
                                                      s->cfg_.RateLimitBurst, s->clock_);
  s->challenge_ = std::make_unique<detail::ChallengeStore>(restoreChallengeTTL, s->clock_);
  s->watch_ = std::make_unique<detail::ClientWatch>();
  s->llm_ = std::make_shared<const llm::ProviderClient>(llm::ProviderClientConfig{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s->cfg_.Timeouts.LLM),
      .dialCheck = true,
      .allow = s->cfg_.AllowedHosts,
      .reuseConnections = true});
  // "*" is skipped, so a wildcard in the configuration opens nothing: dispatch compares the Origin
  // header with these entries exactly.
  for (const auto& o : s->cfg_.AllowOrigins)
    if (!o.empty() && o != "*") s->origins_.insert(o);

  auto port = parsePort(s->cfg_.Addr);
  if (!port)
    return std::unexpected(util::Error("gateway: Addr " + util::quote(s->cfg_.Addr) +
                                       " is invalid: " + port.error().text()));
  const auto& to = s->cfg_.Timeouts;
  const auto millis = [](util::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  // The whole head has one deadline, so a client trickling header bytes holds nothing past it;
  // waiting connections cost no thread; frames go out with TCP_NODELAY; and only a request that
  // names this gateway by a loopback name reaches the token check, so a web page whose name was
  // rebound to 127.0.0.1 learns nothing.
  httpd::Options o;
  o.headDeadline = millis(to.Handshake);
  o.idle = millis(to.Idle);
  o.loopbackHostOnly = true;
  auto http = std::make_unique<httpd::Server>(o);
  // httplib refuses a longer body itself; its answer is rewritten below into the gateway's shape.
  http->set_payload_max_length(static_cast<std::size_t>(s->cfg_.MaxBodyBytes));
  // The handlers keep this raw pointer. It stays valid when the unique_ptr is handed to the
  // caller, because the Server itself does not move.
  Server* self = s.get();
  const auto route = [self](const httplib::Request& req, httplib::Response& res) {
    Routes::dispatch(*self, req, res);
  };
  // Every path goes to dispatch, which does the routing, so unknown paths get the gateway's own
  // 404 and pass through the same middlewares.
  const std::string any = R"(.*)";
  http->Get(any, route);
  http->Post(any, route);
  http->Put(any, route);
  http->Patch(any, route);
  http->Delete(any, route);
  http->Options(any, route);
  http->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The test for an empty body leaves a 413 written by readBody untouched.
    if (res.status == 413 && res.body.empty())
      detail::writeOpenAIError(res, 413, "the request body exceeds the limit", "payload_too_large");
  });
  auto bound = http->bind("127.0.0.1", *port);
  if (!bound) return std::unexpected(util::Error::wrap("gateway", bound.error()));
  // Keeps the port that bind reports, which matters when port 0 was asked for.
  s->port_ = *bound;
  s->http_ = std::move(http);
  return s;
}

// Blocks while the server runs and has no success value: a normal end is reported as "http: Server
// closed", so callers must tell that apart from a real failure.
std::expected<void, util::Error> Server::Serve() {
  // serve returns at once when Shutdown came first.
  if (auto served = http_->serve(); !served && !shutDown_.load())
    return std::unexpected(util::Error::wrap("gateway", served.error()));
  return std::unexpected(util::Error("http: Server closed"));
}

// Refuses new requests, waits for running ones until the context ends, then closes the listener.
// An error means requests were still running when time ran out; the listener is closed in that
// case too.
std::expected<void, util::Error> Server::Shutdown(const util::Context& ctx) {
  // Set before the wait, so that dispatch turns new requests away and the count can fall to zero.
  shutDown_ = true;
  if (!http_) return {};
  // The running requests are waited for before the listener stops, because httplib cuts a
  // streamed answer short once it has; meanwhile new requests are refused with a 503.
  bool timedOut = false;
  {
    std::unique_lock lock(flightMu_);
    const auto none = [&] { return inflight_ == 0; };
    if (const auto deadline = ctx.deadline())
      flightCv_.wait_until(lock, ctx.stopToken(), *deadline, none);
    else
      flightCv_.wait(lock, ctx.stopToken(), none);
    // The waits also return when the context is stopped, so the count, not the reason for waking,
    // decides whether time ran out.
    timedOut = inflight_ != 0;
  }
  // Out of time: the provider calls still running are stopped, so that Serve can return soon
  // and no answer is sent after the owner gave up on the server.
  if (timedOut) base_.cancel();
  // The listener and every idle kept-alive connection close now; nothing waits for a client.
  http_->beginShutdown();
  if (timedOut) return std::unexpected(ctx.err().value_or(util::errDeadlineExceeded()));
  return {};
}

// Takes effect at once for existing buckets. A value of zero or less leaves that setting as it
// was, because RateLimiter::configure skips it.
void Server::SetRateLimit(double perSec, int burst) {
  limiter_->configure(perSec, burst);
}

// Leads straight to dispatch, without the listener's options or the 413 rewriting set up in New.
// The returned function holds this and must not outlive the Server.
Server::HandlerFunc Server::Handler() const {
  return [this](const httplib::Request& req, httplib::Response& res) {
    Routes::dispatch(*this, req, res);
  };
}

namespace {

using RouteFn = void (*)(const Server&, const httplib::Request&, httplib::Response&);
struct RouteEntry {
  std::string_view path;
  bool guarded;  // bearer check and rate limit
  RouteFn fn;
};

}  // namespace

// Runs a request through fixed steps: path lookup, shutdown check, CORS headers, preflight, then
// token and rate limit for guarded routes, and last the handler. Each step that refuses writes the
// full answer and returns.
void Routes::dispatch(const Server& s, const httplib::Request& req, httplib::Response& res) {
  // Paths match exactly, so a trailing slash gives 404. The table holds no methods: GET and POST
  // on one path reach the same handler.
  static const RouteEntry table[] = {
      {"/v1/healthz", false, &Routes::healthz},
      {"/v1/chat/completions", true, &Routes::chat},
      {"/v1/completions", true, &Routes::completions},
      {"/v1/responses", true, &Routes::responses},
      {"/v1/redact", true, &Routes::redact},
      {"/v1/restore", true, &Routes::restore},
      {"/v1/restore/challenge", true, &Routes::restoreChallenge},
      {"/v1/action/challenge", true, &Routes::actionChallenge},
      {"/v1/action", true, &Routes::action},
      {"/v1/findings", true, &Routes::findings},
      {"/v1/models", true, &Routes::models},
  };
  // Created before shutDown_ is read and alive until dispatch returns, so it spans the early
  // answers as well as the handler.
  const Routes::Flight flight(s);
  const RouteEntry* route = nullptr;
  for (const auto& r : table)
    if (r.path == req.path) route = &r;
  if (route == nullptr) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (s.shutDown_.load()) {
    detail::writeOpenAIError(res, 503, "the gateway is shutting down", "unavailable");
    return;
  }
  const std::string origin = req.get_header_value("Origin");
  // The headers are set before the token check, so that a page from a listed origin can also read
  // a 401 or 429 answer.
  if (!origin.empty() && s.origins_.contains(origin)) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.set_header("Access-Control-Max-Age", "86400");
  }
  // Browsers send a preflight without the Authorization header, so it must be answered before the
  // token check. For an origin that is not listed the 204 lacks the CORS headers, and the browser
  // then holds back the real request.
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  if (route->guarded) {
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The prefix test has to come first: substr(7) throws on a header shorter than the 7
    // characters of "Bearer ". The comparison takes constant time, so its duration does not tell
    // how much of a guess was right.
    const bool valid = auth.starts_with(scheme) &&
                       util::constantTimeEqual(util::asBytes(std::string_view(auth).substr(7)),
                                               util::asBytes(s.token_));
    if (!valid) {
      detail::writeOpenAIError(res, 401, "unauthorized", "auth_error");
      return;
    }
    // Keyed by a digest, so the buckets do not hold the token itself. Only the one valid token
    // gets this far, so all guarded routes share one bucket, and wrong tokens do not use it up.
    if (!s.limiter_->allow(detail::sha256Hex(std::string_view(auth).substr(7)))) {
      detail::writeOpenAIError(res, 429, "too many requests", "rate_limited");
      return;
    }
  }
  route->fn(s, req, res);
}

// Puts a finding into the feed and the log with its type, risk, decision and hash. The matched
// text goes to the policy decision alone.
void Routes::record(const Server& s, std::string_view input, const scanner::Finding& f,
                    const std::string& hash, std::string_view logMsg) {
  util::ByteView value;
  // Offsets are checked before substr, which would throw on a start past the end. Start 5 and End
  // 9 give the 4 bytes from index 5; offsets out of range leave the value empty, and the policy
  // still decides.
  if (0 <= f.Start && f.Start <= f.End && f.End <= static_cast<std::int64_t>(input.size()))
    value = util::asBytes(input.substr(f.Start, f.End - f.Start));
  const policy::Decision d = s.cfg_.Policies->Decide(f, value);
  const std::string risk(scanner::String(f.Risk));
  s.feed_.Add({f.Type, risk, d.Route, d.Action, hash, s.clock_.now()});
  log(s, Level::Info, logMsg,
      {{"hash", hash}, {"type", f.Type}, {"risk", risk}, {"action", d.Action}, {"route", d.Route}});
}

}  // namespace velmora::server
