/*
 * Runs the local gateway server on top of a vault and manages what it depends on: policy profiles,
 * rate settings, the threat base, providers and browser pairing. A start builds an engine, scanner
 * and server into one run object and serves it on its own thread; the run ends through a stop or
 * through a serving error, and an atomic flag decides which of the two tears it down. One mutex
 * serialises starts and stops from beginning to end, a second guards the fields for short moments.
 * Changes are recorded in a bounded audit ring and reported through callbacks, which are called
 * with neither mutex held.
 */
#include "desktop/gateway/gateway_hub.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/error.hpp"
#include "desktop/gateway/native_host.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/vault/keystore.hpp"
#include "egress/egress.hpp"
#include "scanner/scanner.hpp"
#include "util/atomic_file.hpp"
#include "util/dirs.hpp"
#include "util/json.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view threatBaseFile = "threatbase.bin";
constexpr auto shutdownDeadline = 3s;

util::Error wrap(std::string_view prefix, const util::Error& cause) {
  return util::Error::wrap(prefix, cause);
}

// Writes `data` to `path` (mode 0600) and syncs it; `path` is replaced in place.
std::expected<void, util::Error> writeWhole(const fs::path& path, std::string_view data) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink. The mode applies to
  // a newly created file; an existing one keeps its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(util::osError("open", path.string(), errno));
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(util::osError("write", path.string(), e));
    }
    // A write may take fewer bytes than asked: with 10 bytes and a first write of 4, the next
    // round starts at offset 4 and asks for 6.
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(util::osError("sync", path.string(), e));
  }
  if (::close(fd) != 0) return std::unexpected(util::osError("close", path.string(), errno));
  return {};
}

// Profile names become file names in the policy folder.
std::expected<void, util::Error> checkProfileName(std::string_view name) {
  // A separator would lead out of the flat folder: "a/b" would name a file in a subfolder.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return std::unexpected(util::Error("gateway: invalid profile name " + util::quote(name)));
  return {};
}

// A missing or unreadable file gives an empty base, so a start is never refused because of it. An
// old base is still returned and its age is just logged.
threatfeed::Base loadThreatBase(const fs::path& dir, const util::Clock& clock) {
  const fs::path file = dir / threatBaseFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  auto base = threatfeed::Load(file);
  if (!base) {
    LogError("gateway", wrap("threat base", base.error()));
    return {};
  }
  if (!base->Fresh(clock.now(), gatewayThreatMaxAge))
    LogEvent("gateway", "threat base is out of date; known-bad hosts are still refused");
  return std::move(*base);
}

// Built from the port the server reports, not from the configured address.
std::string boundAddr(const server::Server& s) {
  return "127.0.0.1:" + std::to_string(s.Port());
}

}  // namespace

// ---- the audit ring ----

void AuditRing::Add(GatewayAuditEntry e) {
  // The buffer grows to cap_ entries, then next_ marks the oldest one, which the next entry
  // overwrites. With cap_ 3, adding a, b, c sets next_ to 0; adding d replaces a and moves next_
  // to 1. A capacity of zero records nothing.
  std::lock_guard lk(mu_);
  if (cap_ == 0) return;
  if (buf_.size() < cap_) {
    buf_.push_back(std::move(e));
    if (buf_.size() == cap_) next_ = 0;
    return;
  }
  buf_[next_] = std::move(e);
  next_ = (next_ + 1) % cap_;
}

std::size_t AuditRing::Len() const {
  std::lock_guard lk(mu_);
  return buf_.size();
}

std::vector<GatewayAuditEntry> AuditRing::Recent(int limit) const {
  std::lock_guard lk(mu_);
  const std::size_t n = buf_.size();
  if (n == 0) return {};
  // A limit of zero, a negative one or one above the size means all entries.
  const std::size_t want =
      limit <= 0 || static_cast<std::size_t>(limit) > n ? n : static_cast<std::size_t>(limit);
  const bool full = n == cap_;
  // The newest entry sits just before next_ once the ring is full, and at the end before that.
  // With d, b, c stored and next_ 1, the start is (1 + 3 - 1) % 3 = 0, and the walk gives d, c, b.
  std::size_t i = full ? (next_ + n - 1) % n : n - 1;
  std::vector<GatewayAuditEntry> out;
  out.reserve(want);
  while (out.size() < want) {
    out.push_back(buf_[i]);
    // Adding n before subtracting keeps the unsigned index from wrapping below zero.
    i = (i + n - 1) % n;
  }
  return out;
}

// ---- seeding ----

std::expected<void, util::Error> seedPolicyDir(const std::string& dir) {
  std::error_code ec;
  // A folder that does not exist yet is the normal first start; other errors opening it end the
  // seeding.
  fs::directory_iterator it(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(util::osError("open", dir, ec.value()));
  if (!ec)
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code ec2;
      // One .json file is enough to leave the folder alone, so a seeded profile the user deleted
      // does not come back while another remains.
      if (!it->is_directory(ec2) && it->path().filename().string().ends_with(".json")) return {};
    }
  if (auto made = util::makePrivateDirs(dir); !made) return made;
  for (const auto& p : policy::SeedProfiles())
    if (auto w = writeWhole(fs::path(dir) / (p.Name + ".json"), policy::EncodeProfile(p)); !w)
      return w;
  return {};
}

// ---- settings ----

namespace {

constexpr double kMinRate = 0.1, kMaxRate = 1000;
constexpr std::int64_t kMaxBurst = 10000;

std::expected<void, util::Error> checkSettings(const GatewaySettings& s) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(s.RateLimitPerSec >= kMinRate && s.RateLimitPerSec <= kMaxRate))
    return std::unexpected(
        util::Error("gateway: the rate limit must be between 0.1 and 1000 requests a second"));
  if (s.RateLimitBurst < 1 || s.RateLimitBurst > kMaxBurst)
    return std::unexpected(
        util::Error("gateway: the burst must be a whole number between 1 and 10000"));
  return {};
}

}  // namespace

std::expected<GatewaySettings, util::Error> ReadGatewaySettings(const std::string& gatewayDir) {
  const fs::path path = fs::path(gatewayDir) / gatewaySettingsFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Defaults apply when the file is known to be absent. A file that exists but cannot be opened,
    // or whose existence cannot be determined, is an error, so saved limits are not silently
    // replaced.
    if (!fs::exists(path, ec) && !ec) return GatewaySettings{};
    return std::unexpected(util::Error("gateway: reading " + std::string(gatewaySettingsFile) +
                                       ": the file cannot be opened"));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto bad = [](std::string why) {
    return std::unexpected(
        util::Error("gateway: reading " + std::string(gatewaySettingsFile) + ": " + why));
  };
  if (text.size() > 4096) return bad("the file is too large");
  auto j = util::jsonParse(text);
  if (!j || !j->is_object()) return bad("not a JSON object");
  GatewaySettings s;
  // A missing member keeps the default from GatewaySettings; a member of the wrong type fails the
  // whole read.
  if (j->contains("rate_limit_per_sec")) {
    const auto& v = (*j)["rate_limit_per_sec"];
    if (!v.is_number()) return bad("rate_limit_per_sec is not a number");
    s.RateLimitPerSec = v.get<double>();
  }
  if (j->contains("rate_limit_burst")) {
    const auto& v = (*j)["rate_limit_burst"];
    // Stricter than the rate above: the rate may be written as 5 or 5.5, but a burst of 20.0 is
    // refused.
    if (!v.is_number_integer()) return bad("rate_limit_burst is not a whole number");
    s.RateLimitBurst = v.get<std::int64_t>();
  }
  // The same limits as on writing, since the file can be edited by hand.
  if (auto ok = checkSettings(s); !ok) return bad(ok.error().text());
  return s;
}

std::expected<void, util::Error> WriteGatewaySettings(const std::string& gatewayDir,
                                                      const GatewaySettings& s) {
  // Checked before the disk is touched, so refused settings leave the saved file as it was.
  if (auto ok = checkSettings(s); !ok) return ok;
  if (auto made = util::makePrivateDirs(gatewayDir); !made) return made;
  const util::Json j = {{"rate_limit_per_sec", s.RateLimitPerSec},
                        {"rate_limit_burst", s.RateLimitBurst}};
  const std::string text = j.dump(2) + "\n";
  // Two saves at once would share the temporary file.
  static std::mutex writing;
  std::lock_guard lk(writing);
  return util::writeFileAtomic(fs::path(gatewayDir) / gatewaySettingsFile, util::asBytes(text));
}

// ---- the hub ----

// One start's server, engine and serving thread. The server is declared last so it goes first.
struct GatewayHub::Run {
  // The server's config holds the vault as a raw pointer. This reference keeps the vault alive for
  // the whole run, even after SetVault has put another one in the hub.
  std::shared_ptr<core::Vault> vault;
  std::shared_ptr<policy::Engine> eng;
  std::shared_ptr<const scanner::Scanner> sc;
  std::unique_ptr<server::Server> srv;
  std::string addr;
  // Whoever sets it first (Stop, or the serving thread after a serving error) tears down.
  std::atomic<bool> claimed{false};
  std::thread worker;
};

GatewayHub::GatewayHub(std::shared_ptr<core::Vault> vault, std::string vaultDir,
                       GatewayHubOptions opts)
    : dir_(std::move(vaultDir)),
      gatewayDir_((fs::path(dir_) / "gateway").string()),
      policyDir_((fs::path(dir_) / "gateway" / "policy").string()),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? opts_.clock : &util::SystemClock::instance()),
      v_(std::move(vault)) {
  // Loaded here so that the first start already has the base saved by an earlier update.
  threat_ = loadThreatBase(gatewayDir_, *clock_);
}

GatewayHub::~GatewayHub() {
  // Quiet, so no callback reaches an owner that may be going away too.
  stop(true, shutdownDeadline);
  std::lock_guard lk(startMu_);
  // Joins the threads of runs that ended by a serving error, which stop does not handle.
  reapFinished();
}

void GatewayHub::SetVault(std::shared_ptr<core::Vault> vault) {
  std::lock_guard lk(mu_);
  // A running server keeps the vault it was started with; the new one is served from the next
  // start on.
  v_ = std::move(vault);
}

// The caller holds startMu_. The list is swapped out first because a finished thread still takes
// mu_ to send its last events, so joining it under mu_ would deadlock.
void GatewayHub::reapFinished() {
  std::vector<std::shared_ptr<Run>> done;
  {
    std::lock_guard lk(mu_);
    done.swap(finished_);
  }
  for (auto& r : done)
    if (r->worker.joinable() && r->worker.get_id() != std::this_thread::get_id()) r->worker.join();
}

std::expected<void, util::Error> GatewayHub::Start(const util::Context& ctx) {
  // Held until the run is fully set up, so a concurrent start or stop waits. mu_ is taken just for
  // short steps, which lets status calls through while the server is being built.
  std::unique_lock start(startMu_);
  reapFinished();
  std::shared_ptr<core::Vault> v;
  {
    std::lock_guard lk(mu_);
    // Starting a running gateway succeeds and changes nothing.
    if (running_) return {};
    v = v_;
  }
  if (!v || !v->IsUnlocked()) return std::unexpected(util::Error(core::ErrLocked));

  if (auto seededOK = seedPolicyDir(policyDir_); !seededOK) {
    LogError("gateway", seededOK.error());
    return std::unexpected(wrap("gateway: seeding policy", seededOK.error()));
  }
  auto eng = policy::New(policyDir_);
  if (!eng) {
    LogError("gateway", eng.error());
    return std::unexpected(wrap("gateway: policy.New", eng.error()));
  }
  (*eng)->Start(ctx);
  // The custom scanner is tied to this run's engine, so the scanner set is made anew on each
  // start.
  std::shared_ptr<const scanner::Scanner> sc =
      std::make_shared<scanner::ScannerSet>(scanner::NewWithExtra(policy::NewCustomScanner(*eng)));

  auto settings = ReadGatewaySettings(gatewayDir_);
  // The engine has been started by now, so an error return from here on must close it first. A bad
  // settings file stops the start instead of falling back to defaults.
  if (!settings) {
    (*eng)->Close();
    LogError("gateway", settings.error());
    return std::unexpected(settings.error());
  }
  server::Config cfg;
  {
    std::lock_guard lk(mu_);
    cfg.Addr = opts_.addr;
    // The server gets its base here, which is why an update has to restart a running gateway.
    cfg.ThreatBase = threat_;
  }
  cfg.RateLimitPerSec = settings->RateLimitPerSec;
  cfg.RateLimitBurst = static_cast<int>(settings->RateLimitBurst);
  cfg.Vault = v.get();
  cfg.Scanner = sc;
  cfg.Policies = *eng;
  cfg.Timeouts = {.Scan = 30s, .LLM = 120s, .Handshake = 5s, .Idle = 60s};
  cfg.Logger = opts_.logger;
  cfg.Clock = opts_.clock;
  cfg.OnVaultChanged = opts_.onVaultChanged;
  auto srv = server::New(std::move(cfg));
  if (!srv) {
    (*eng)->Close();
    LogError("gateway", srv.error());
    return std::unexpected(wrap("gateway: server.New", srv.error()));
  }

  auto run = std::make_shared<Run>();
  run->vault = std::move(v);
  run->eng = *eng;
  run->sc = std::move(sc);
  // Must come before the next line, which moves the server out of srv.
  run->addr = boundAddr(**srv);
  run->srv = std::move(*srv);
  {
    std::lock_guard lk(mu_);
    if (running_) {
      (*eng)->Close();
      return {};
    }
    run_ = run;
    running_ = true;
    startedAt_ = now();
    // Kept for UpdateThreatBase, which restarts with it.
    startCtx_ = ctx;
  }
  // Recorded before the serving thread exists, so a serving error can only come after it.
  GatewayAuditEntry started = recordAudit("start", run->addr);
  // The raw pointer stays valid because run_, finished_ or the local reference in stop holds the
  // run until the thread is joined. startMu_ is still held, so neither a stop nor a reap can look
  // at worker before it is assigned.
  run->worker = std::thread([this, r = run.get()] { serve(r); });
  // Callbacks run with no lock of ours held: they may call back into the hub.
  start.unlock();
  deliverAudit(started);
  emitStatus();
  return {};
}

void GatewayHub::serve(Run* r) {
  // Blocks for the life of the run; it returns after a shutdown or when serving fails.
  auto ended = r->srv->Serve();
  if (r->claimed.exchange(true)) return;  // Stop is taking this run down
  LogError("gateway", ended ? util::Error("gateway: the server stopped serving") : ended.error());
  {
    std::lock_guard lk(mu_);
    if (run_.get() == r) {
      // A thread cannot join itself, so the run is parked here with its thread still joinable, for
      // a later start or the destructor to join.
      finished_.push_back(std::move(run_));
      running_ = false;
    }
  }
  r->eng->Close();
  emitAudit("stop", "server error");
  emitStatus();
}

// Changes the limits of the live server without saving them. With no run it does nothing, as the
// next start reads the settings file.
void GatewayHub::ApplySettings(const GatewaySettings& s) {
  std::lock_guard lk(mu_);
  if (run_ && run_->srv)
    run_->srv->SetRateLimit(s.RateLimitPerSec, static_cast<int>(s.RateLimitBurst));
}

void GatewayHub::Stop() {
  stop(false, shutdownDeadline);
}

void GatewayHub::StopNow() {
  // No grace period: the shutdown context is already at its deadline.
  stop(false, util::Duration::zero());
}

// Waits for a start in progress, claims the run, then takes it down in order: server, engine,
// thread. With nothing running it returns without an event.
void GatewayHub::stop(bool quiet, util::Duration grace) {
  std::unique_lock start(startMu_);
  std::shared_ptr<Run> r;
  {
    std::lock_guard lk(mu_);
    if (!running_ || !run_) return;
    r = run_;
  }
  // A serving error got there first: its thread reports and is joined later.
  if (r->claimed.exchange(true)) return;
  (void)r->srv->Shutdown(util::Context::background().withTimeout(grace));
  r->eng->Close();
  // Joined without mu_. The shutdown makes Serve return, and the thread then finds the run claimed
  // and leaves without reporting an error.
  if (r->worker.joinable()) r->worker.join();
  {
    std::lock_guard lk(mu_);
    if (run_ == r) run_.reset();
    running_ = false;
  }
  // Drops the run while startMu_ is still held, so the old server is gone before another start can
  // build one for the same address.
  r.reset();
  start.unlock();
  if (quiet) return;
  emitAudit("stop", "user");
  emitStatus();
}

bool GatewayHub::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

// The caller holds mu_, which is not recursive, so nothing called from here may take it again. The
// audit ring has its own lock.
GatewayHubStatus GatewayHub::statusLocked() const {
  GatewayHubStatus s;
  s.Running = running_;
  // An address without a scheme; when stopped, the configured one is shown.
  s.URL = run_ ? run_->addr : opts_.addr;
  if (run_) {
    s.ActiveProfile = run_->eng->Active();
    // Counts what one query returns, so the figure stops at 1000.
    s.FindingsCount = static_cast<std::int64_t>(run_->srv->Findings(1000).size());
  }
  s.AuditCount = static_cast<std::int64_t>(audit_.Len());
  if (running_ && !startedAt_.isZero())
    s.UptimeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(now().sub(startedAt_)).count();
  if (v_)
    if (auto list = v_->ListGatewayProviders())
      s.ProviderCount = static_cast<std::int64_t>(list->size());
  return s;
}

GatewayHubStatus GatewayHub::Status() const {
  std::lock_guard lk(mu_);
  return statusLocked();
}

GatewayThreatStatus GatewayHub::ThreatBaseStatus() const {
  threatfeed::Base base;
  GatewayThreatStatus s;
  {
    std::lock_guard lk(mu_);
    // Copied so that the ages and counts below are worked out without holding mu_.
    base = threat_;
    s.Skipped = threatSkipped_;
  }
  if (!base.present()) return s;
  const util::Time t = now();
  s.Present = true;
  s.BuiltAt = base.BuiltAt();
  // Whole days, rounded down: 49 hours give 2.
  s.AgeDays = std::chrono::duration_cast<std::chrono::hours>(base.Age(t)).count() / 24;
  s.Fresh = base.Fresh(t, gatewayThreatMaxAge);
  const auto c = base.Counts();
  s.Domains = static_cast<std::int64_t>(c.Domains);
  s.URLs = static_cast<std::int64_t>(c.URLs);
  s.IPs = static_cast<std::int64_t>(c.IPs);
  s.CIDRs = static_cast<std::int64_t>(c.CIDRs);
  return s;
}

GatewayThreatUpdate GatewayHub::UpdateThreatBase(const util::Context& ctx) {
  // Builds, saves, then swaps the new base in. A failure in the first two steps returns the
  // current status with the error and leaves the base in memory unchanged.
  auto report = opts_.buildThreatBase
                    ? opts_.buildThreatBase(ctx)
                    : threatfeed::Build(ctx, threatfeed::DefaultRegistry(), nullptr, true);
  if (!report) return {ThreatBaseStatus(), wrap("threat base", report.error())};
  if (auto made = util::makePrivateDirs(gatewayDir_); !made)
    return {ThreatBaseStatus(), wrap("threat base", made.error())};
  if (auto saved = threatfeed::Save(fs::path(gatewayDir_) / threatBaseFile, report->Base); !saved)
    return {ThreatBaseStatus(), wrap("threat base", saved.error())};
  std::vector<std::string> skipped;
  for (const auto& s : report->Skipped) skipped.push_back(s.ID);
  bool wasRunning = false;
  std::optional<util::Context> startCtx;
  {
    std::lock_guard lk(mu_);
    // Taken together with the swap, so the decision to restart matches the moment the new base
    // came in.
    wasRunning = running_;
    startCtx = startCtx_;
    threat_ = report->Base;
    threatSkipped_ = skipped;
  }
  std::string detail =
      util::sprintf("%d domains, %d sources", static_cast<int>(report->Base.Counts().Domains),
                    static_cast<int>(report->Added.size()));
  if (!skipped.empty()) detail += util::sprintf(", %d skipped", static_cast<int>(skipped.size()));
  emitAudit("threat_base", std::move(detail));
  if (wasRunning) {
    Stop();
    // The restart keeps the context of the start it replaces: the update's own deadline would
    // end the profile reload worker a few minutes later.
    if (auto s = Start(startCtx.value_or(ctx)); !s) return {ThreatBaseStatus(), s.error()};
  }
  return {ThreatBaseStatus(), std::nullopt};
}

// The result is a plain string holding the token, so the caller has to wipe it after use, as Pair
// does.
std::expected<std::string, util::Error> GatewayHub::Token() const {
  std::shared_ptr<core::Vault> v;
  {
    std::lock_guard lk(mu_);
    v = v_;
  }
  if (!v) return std::unexpected(util::Error(core::ErrLocked));
  auto tok = v->GetGatewayToken();
  if (!tok) return std::unexpected(util::Error(tok.error()));
  return std::string(reinterpret_cast<const char*>(tok->data()), tok->size());
}

std::vector<server::FindingEntry> GatewayHub::Findings(int limit) const {
  std::lock_guard lk(mu_);
  if (!run_) return {};
  return run_->srv->Findings(limit);
}

std::optional<std::vector<std::string>> GatewayHub::Profiles() const {
  std::lock_guard lk(mu_);
  // No value means the gateway is stopped, which differs from a running one with an empty list.
  if (!run_) return std::nullopt;
  return run_->eng->Profiles();
}

std::string GatewayHub::ActiveProfile() const {
  std::lock_guard lk(mu_);
  return run_ ? run_->eng->Active() : std::string();
}

std::expected<void, util::Error> GatewayHub::SetActiveProfile(std::string_view name) {
  std::shared_ptr<policy::Engine> eng;
  {
    std::lock_guard lk(mu_);
    // The copied reference keeps the engine alive if a stop drops the run meanwhile, and lets
    // SetActive run without mu_.
    if (run_) eng = run_->eng;
  }
  if (!eng) return std::unexpected(util::Error("gateway: the daemon is not running"));
  if (auto s = eng->SetActive(name); !s) return s;
  emitAudit("profile_set", std::string(name));
  emitStatus();
  return {};
}

std::expected<policy::Profile, util::Error> GatewayHub::ReadProfile(std::string_view name) const {
  if (auto ok = checkProfileName(name); !ok) return std::unexpected(ok.error());
  // The name may be given with or without its extension: "work" and "work.json" read the same
  // file.
  const std::string file =
      name.ends_with(".json") ? std::string(name) : std::string(name) + ".json";
  const fs::path path = fs::path(policyDir_) / file;
  const auto fail = [&](const util::Error& e) {
    LogError("gateway", e);
    return std::unexpected(util::Error::wrap("gateway: profile " + util::quote(name), e));
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(util::osError("open", path.string(), errno ? errno : ENOENT));
  const std::string data{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return fail(util::osError("read", path.string(), EIO));
  auto p = policy::DecodeProfile(util::asBytes(data));
  if (!p) return fail(p.error());
  return std::move(*p);
}

std::expected<void, util::Error> GatewayHub::WriteProfile(std::string_view name,
                                                          policy::Profile p) {
  if (auto ok = checkProfileName(name); !ok) return ok;
  // An empty name inside the profile is filled from the file name; a different one is refused, so
  // file and profile names cannot drift apart.
  if (p.Name.empty()) p.Name = name;
  if (p.Name != name)
    return std::unexpected(util::Error("gateway: profile name " + util::quote(p.Name) +
                                       " does not match the file name " + util::quote(name)));
  if (auto problem = policy::ValidateProfile(p); !problem.empty())
    return std::unexpected(util::Error("gateway: profile " + util::quote(name) + ": " + problem));
  const std::string data = policy::EncodeProfile(p);
  const auto logged = [](util::Error e) {
    LogError("gateway", e);
    return std::unexpected(std::move(e));
  };
  if (auto made = util::makePrivateDirs(policyDir_); !made) return logged(made.error());
  // In the same folder, so the rename stays on one file system. Ending in .tmp, a leftover does
  // not count as a profile when seedPolicyDir looks for .json files.
  const fs::path tmp = fs::path(policyDir_) / ("." + std::string(name) + ".json.tmp");
  const fs::path dst = fs::path(policyDir_) / (std::string(name) + ".json");
  if (auto w = writeWhole(tmp, data); !w) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return logged(w.error());
  }
  // The profile appears under its real name just when it is completely written and synced; readers
  // see the old file or the new one.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    const int e = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    return logged(util::osError("rename", tmp.string() + " " + dst.string(), e));
  }
  emitAudit("profile_set", std::string(name));
  return {};
}

std::expected<std::vector<core::GatewayProvider>, util::Error> GatewayHub::Providers() const {
  std::lock_guard lk(mu_);
  if (!v_) return std::unexpected(util::Error(core::ErrLocked));
  auto list = v_->ListGatewayProviders();
  if (!list) return std::unexpected(util::Error(list.error()));
  return std::move(*list);
}

std::expected<void, util::Error> GatewayHub::SetProvider(core::GatewayProvider p) {
  // `p.APIKey` is SecretBytes: it is wiped when `p` goes out of scope, on every way out.
  if (auto ok = egress::ValidateProviderBaseURL(p.BaseURL, egress::AllowListFromEnv()); !ok)
    return ok;
  // The vault is called through a copied reference, outside mu_, because emitAudit and emitStatus
  // take that lock afterwards.
  std::shared_ptr<core::Vault> v;
  {
    std::lock_guard lk(mu_);
    v = v_;
  }
  if (!v) return std::unexpected(util::Error(core::ErrLocked));
  if (auto s = v->SetGatewayProvider(p); !s) return std::unexpected(util::Error(s.error()));
  // The audit entry carries the provider's name, not its key.
  emitAudit("provider_set", p.Name);
  emitStatus();
  return {};
}

std::expected<void, util::Error> GatewayHub::DeleteProvider(std::string_view name) {
  std::shared_ptr<core::Vault> v;
  {
    std::lock_guard lk(mu_);
    v = v_;
  }
  if (!v) return std::unexpected(util::Error(core::ErrLocked));
  if (auto s = v->DeleteGatewayProvider(name); !s) return std::unexpected(util::Error(s.error()));
  emitAudit("provider_delete", std::string(name));
  emitStatus();
  return {};
}

std::expected<void, util::Error> GatewayHub::Pair(std::string_view browser,
                                                  std::string_view extensionID) {
  // An exact match, checked before use because the name becomes part of the manifest's file name.
  if (browser != "chrome" && browser != "firefox")
    return std::unexpected(util::Error("gateway: unknown browser " + util::quote(browser)));
  if (extensionID.empty()) return std::unexpected(util::Error("gateway: empty extension id"));
  const std::string exe = opts_.hostExec.empty() ? hostExecPath() : opts_.hostExec;
  auto manifest = nativeManifest(browser, exe, extensionID);
  if (!manifest) return std::unexpected(manifest.error());
  const auto logged = [](util::Error e) {
    LogError("gateway", e);
    return std::unexpected(std::move(e));
  };
  if (auto made = util::makePrivateDirs(gatewayDir_); !made) return logged(made.error());
  const fs::path manifestPath =
      fs::path(gatewayDir_) / ("manifest-" + std::string(browser) + ".json");
  if (auto w = util::writeFileAtomic(manifestPath, util::asBytes(*manifest), 0600); !w)
    return logged(w.error());

  // The token is stored before host.json is written, since that file points to the place where it
  // is kept.
  auto token = Token();
  if (!token) return std::unexpected(wrap("gateway: token for host.json", token.error()));
  auto stored = tokenStoreSet(dir_, "gateway", *token);
  // Wiped before the result is looked at, so success and failure both clear it.
  util::wipe(*token);
  if (!stored)
    return std::unexpected(wrap("gateway: save token to secure storage", stored.error()));

  std::string url;
  {
    std::lock_guard lk(mu_);
    // Fixed at pairing time: the running server's address, or the configured one when stopped.
    url = "http://" + (run_ ? run_->addr : opts_.addr);
  }
  // Gets the path of the stored token, not the token itself.
  auto config = nativeHostConfig(url, tokenStorePath(dir_, "gateway"));
  if (!config) return std::unexpected(config.error());
  if (auto w =
          util::writeFileAtomic(fs::path(gatewayDir_) / "host.json", util::asBytes(*config), 0600);
      !w)
    return logged(w.error());
  // Last, so the browser is not pointed at the manifest until it, the token and host.json are in
  // place.
  if (auto r = platform::registerNativeHost(browser, nativeHostName, manifestPath.string(),
                                            opts_.nativeRoots);
      !r) {
    LogError("gateway", r.error());
    return std::unexpected(wrap("gateway: registry registration", r.error()));
  }
  emitAudit("pair", std::string(browser));
  return {};
}

void GatewayHub::OnStatus(std::function<void(const GatewayHubStatus&)> fn) {
  // One callback is kept; a new one replaces it, and an empty function turns the reports off.
  std::lock_guard lk(mu_);
  onStatus_ = std::move(fn);
}

void GatewayHub::OnAudit(std::function<void(const GatewayAuditEntry&)> fn) {
  std::lock_guard lk(mu_);
  onAudit_ = std::move(fn);
}

void GatewayHub::emitStatus() {
  std::function<void(const GatewayHubStatus&)> fn;
  GatewayHubStatus s;
  {
    std::lock_guard lk(mu_);
    fn = onStatus_;
    // The snapshot costs a vault and a server query, so it is taken when someone listens. The
    // callback runs after the lock is released, because it may ask the hub for its status.
    if (fn) s = statusLocked();
  }
  if (fn) fn(s);
}

// Recording is separate from delivery so that Start can log its entry before the serving thread
// exists and report it after releasing startMu_.
GatewayAuditEntry GatewayHub::recordAudit(std::string kind, std::string detail) {
  GatewayAuditEntry e{now(), std::move(kind), std::move(detail)};
  audit_.Add(e);
  return e;
}

void GatewayHub::emitAudit(std::string kind, std::string detail) {
  deliverAudit(recordAudit(std::move(kind), std::move(detail)));
}

void GatewayHub::deliverAudit(const GatewayAuditEntry& e) {
  std::function<void(const GatewayAuditEntry&)> fn;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and called outside it, so a callback may replace itself or call back
    // into the hub.
    fn = onAudit_;
  }
  if (fn) fn(e);
}

}  // namespace velmora::desktop
