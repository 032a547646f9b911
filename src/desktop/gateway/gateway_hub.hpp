// The desktop application's owner of the local AI gateway: the gateway folders beside the vault
// file, the policy profiles there (four are seeded into an empty folder), the threat base, and
// the policy engine, scanner set and HTTP server that live while the gateway runs. It also fronts
// the provider records and the bearer token kept in the vault, registers the browser's
// native-messaging host, and keeps an in-memory audit log of what the user did to the gateway.
//
//   GatewayHub hub(vault, dir, {.addr = "127.0.0.1:0"});
//   hub.OnStatus([](const GatewayHubStatus& s) { ... });   // after each change, no lock held
//   if (auto s = hub.Start(util::Context::background()); !s) ...
//   hub.Stop();                                            // audit "stop"/"user"
//
// The hub always works on the vault its owner last handed it (`SetVault`); a running server
// keeps the vault it was started on until it stops.
//
// Thread safety: every method may be called from any thread. Starts (and stops) are serialised
// by a lock of their own, so two overlapping starts leave one server and both succeed; the hub's
// field lock is held only briefly, never across the slow work of a start, and never while a
// callback runs, so a callback may call back into the hub or take its owner's lock. Lock order:
// the owner's lock, then the hub's, then the vault's. Ownership: the hub owns the server, the
// engine and their workers; the destructor stops them without any event.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/vault.hpp"
#include "gateway/gateway.hpp"
#include "platform/native_host.hpp"
#include "policy/policy.hpp"
#include "threatfeed/threatfeed.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

// Where the product's gateway listens.
inline constexpr std::string_view gatewayDefaultAddr = "127.0.0.1:8787";
inline constexpr std::size_t gatewayAuditCap = 500;
// The longest a threat base may be out of date and still count as fresh.
inline constexpr util::Duration gatewayThreatMaxAge = std::chrono::hours(720);

// The gateway's own settings, kept in "settings.json" in the gateway folder beside the policy
// profiles and the threat base; a missing file gives the defaults.
struct GatewaySettings {
  double RateLimitPerSec = 5;  // requests a second per bearer token, 0.1 to 1000
  std::int64_t RateLimitBurst = server::gatewayBurst;  // 1 to 10000
  bool operator==(const GatewaySettings&) const = default;
};
inline constexpr std::string_view gatewaySettingsFile = "settings.json";

// The settings in `gatewayDir`; a file that is not valid settings is an error naming it, never
// read as defaults.
[[nodiscard]] std::expected<GatewaySettings, util::Error> ReadGatewaySettings(
    const std::string& gatewayDir);
// Checks `s` and replaces the file whole; an invalid value changes nothing.
[[nodiscard]] std::expected<void, util::Error> WriteGatewaySettings(const std::string& gatewayDir,
                                                                    const GatewaySettings& s);

struct GatewayHubStatus {
  bool Running = false;
  std::string URL;  // the listen address, without a scheme
  std::string ActiveProfile;
  std::int64_t ProviderCount = 0;
  std::int64_t FindingsCount = 0;
  std::int64_t AuditCount = 0;
  std::int64_t UptimeSeconds = 0;
};

struct GatewayThreatStatus {
  bool Present = false;
  util::Time BuiltAt{};
  std::int64_t AgeDays = 0;
  bool Fresh = false;
  std::int64_t Domains = 0, URLs = 0, IPs = 0, CIDRs = 0;
  std::vector<std::string> Skipped;
};

struct GatewayAuditEntry {
  util::Time At{};
  std::string Kind;
  std::string Detail;
};

// The newest entries of the audit log, in memory only; the oldest is replaced once it is full.
class AuditRing {
 public:
  explicit AuditRing(std::size_t cap = gatewayAuditCap) : cap_(cap) {}
  void Add(GatewayAuditEntry e);
  [[nodiscard]] std::size_t Len() const;
  // Newest first; a limit of 0 or less, or above the number held, gives all of them.
  [[nodiscard]] std::vector<GatewayAuditEntry> Recent(int limit) const;

 private:
  mutable std::mutex mu_;
  std::vector<GatewayAuditEntry> buf_;
  std::size_t cap_;
  std::size_t next_ = 0;
};

// The outcome of a threat-base update: the status after it, and its failure if any.
struct GatewayThreatUpdate {
  GatewayThreatStatus status;
  std::optional<util::Error> err;
};

using ThreatBuildFn =
    std::function<std::expected<threatfeed::BuildReport, util::Error>(const util::Context&)>;

struct GatewayHubOptions {
  // "127.0.0.1:<port>"; port 0 picks a free one at each start (tests).
  std::string addr = std::string(gatewayDefaultAddr);
  // Builds a new threat base; empty: the built-in sources with fallback on.
  ThreatBuildFn buildThreatBase{};
  const util::Clock* clock = nullptr;  // empty: the system clock
  // Handed to each server: runs after it stored the token or a mapping in the vault.
  std::function<void()> onVaultChanged{};
  server::Logger logger{};  // empty: standard error
  // Where pairing installs the browsers' manifests; empty members: the user's own folders.
  platform::NativeHostRoots nativeRoots{};
  // The host program's path; empty: "velmora-nm" beside the running executable.
  std::string hostExec{};
};

class GatewayHub {
 public:
  // Sets the folders ("gateway" and "gateway/policy" under `vaultDir`) and loads the threat
  // base saved there; creates nothing.
  GatewayHub(std::shared_ptr<core::Vault> vault, std::string vaultDir, GatewayHubOptions opts = {});
  ~GatewayHub();
  GatewayHub(const GatewayHub&) = delete;
  GatewayHub& operator=(const GatewayHub&) = delete;

  void SetVault(std::shared_ptr<core::Vault> vault);

  // Brings the gateway up (success at once while running). The server is bound before this
  // returns, so a taken port fails here with "gateway: server.New: <listener error>".
  [[nodiscard]] std::expected<void, util::Error> Start(const util::Context& ctx);
  // Brings it down (3 s for requests in flight); nothing while stopped.
  void Stop();
  // Brings it down without grace: requests in flight are cancelled (a stream ends with its error
  // frame), idle connections close. For Lock, which must never wait on a client.
  void StopNow();
  void Close() { Stop(); }
  [[nodiscard]] bool Running() const;
  [[nodiscard]] GatewayHubStatus Status() const;

  // Puts new settings into a running server at once (each start reads the stored ones).
  void ApplySettings(const GatewaySettings& s);

  [[nodiscard]] GatewayThreatStatus ThreatBaseStatus() const;
  // Builds, saves and installs a new base; a running gateway restarts on it.
  [[nodiscard]] GatewayThreatUpdate UpdateThreatBase(const util::Context& ctx);

  // The bearer token from the vault.
  [[nodiscard]] std::expected<std::string, util::Error> Token() const;
  [[nodiscard]] std::vector<server::FindingEntry> Findings(int limit) const;

  // Nothing while stopped.
  [[nodiscard]] std::optional<std::vector<std::string>> Profiles() const;
  [[nodiscard]] std::string ActiveProfile() const;
  [[nodiscard]] std::expected<void, util::Error> SetActiveProfile(std::string_view name);
  [[nodiscard]] std::expected<policy::Profile, util::Error> ReadProfile(
      std::string_view name) const;
  [[nodiscard]] std::expected<void, util::Error> WriteProfile(std::string_view name,
                                                              policy::Profile p);

  // Keys included; the caller wipes them (they are `SecretBytes`).
  [[nodiscard]] std::expected<std::vector<core::GatewayProvider>, util::Error> Providers() const;
  // The key is wiped on every way out.
  [[nodiscard]] std::expected<void, util::Error> SetProvider(core::GatewayProvider p);
  [[nodiscard]] std::expected<void, util::Error> DeleteProvider(std::string_view name);

  [[nodiscard]] std::vector<GatewayAuditEntry> Audit(int limit) const {
    return audit_.Recent(limit);
  }

  // Registers the native-messaging host for "chrome" or "firefox".
  [[nodiscard]] std::expected<void, util::Error> Pair(std::string_view browser,
                                                      std::string_view extensionID);

  void OnStatus(std::function<void(const GatewayHubStatus&)> fn);
  void OnAudit(std::function<void(const GatewayAuditEntry&)> fn);

  [[nodiscard]] const std::string& gatewayDir() const { return gatewayDir_; }
  [[nodiscard]] const std::string& policyDir() const { return policyDir_; }

 private:
  struct Run;
  void stop(bool quiet, util::Duration grace);
  // Joins the serving threads of runs that ended on their own; the caller holds startMu_.
  void reapFinished();
  void serve(Run* r);
  void emitStatus();
  void emitAudit(std::string kind, std::string detail);
  GatewayAuditEntry recordAudit(std::string kind, std::string detail);
  void deliverAudit(const GatewayAuditEntry& e);
  [[nodiscard]] util::Time now() const { return clock_->now(); }
  [[nodiscard]] GatewayHubStatus statusLocked() const;

  const std::string dir_;
  const std::string gatewayDir_;
  const std::string policyDir_;
  GatewayHubOptions opts_;
  const util::Clock* clock_;
  AuditRing audit_;

  std::mutex startMu_;                          // held across a whole Start or Stop
  std::vector<std::shared_ptr<Run>> finished_;  // guarded by mu_; ended by a serving error

  mutable std::mutex mu_;
  std::shared_ptr<core::Vault> v_;          // guarded by mu_
  std::shared_ptr<Run> run_;                // guarded by mu_; none while stopped
  bool running_ = false;                    // guarded by mu_
  util::Time startedAt_{};                  // guarded by mu_
  std::optional<util::Context> startCtx_;   // guarded by mu_; the context of the last start
  threatfeed::Base threat_;                 // guarded by mu_
  std::vector<std::string> threatSkipped_;  // guarded by mu_
  std::function<void(const GatewayHubStatus&)> onStatus_;  // guarded by mu_
  std::function<void(const GatewayAuditEntry&)> onAudit_;  // guarded by mu_
};

// Writes the four built-in profiles into `dir` unless it already holds a ".json" file.
[[nodiscard]] std::expected<void, util::Error> seedPolicyDir(const std::string& dir);

}  // namespace velmora::desktop
