// The local AI gateway as the App runs it: the hub (made by the first start, always pointed at
// the vault the App holds now, stopped but not dropped by Lock and ResetVault), the saver that
// writes what the gateway's server changes in the vault, and the work behind the App's Gateway*
// methods, which delegate here.
//
// Thread safety: every method may be called from any thread. The hub pointer is guarded by the
// App's `mu`, which the methods take themselves around their short vault reads; `hubLocked` is
// for a caller that already holds it. Hub calls that may reach an event emitter run after `mu` is
// released. Ownership: one per App, which outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault.hpp"
#include "desktop/gateway/gateway_dto.hpp"
#include "desktop/gateway/gateway_hub.hpp"
#include "desktop/result.hpp"

namespace velmora::desktop {

class App;
class GatewaySaver;

class GatewayService {
 public:
  // `addr` empty: VELMORA_GATEWAY_ADDR (127.0.0.1 only), else 127.0.0.1:8787; `build` empty: the
  // built-in feed sources.
  GatewayService(App& app, std::string addr, ThreatBuildFn build);
  ~GatewayService();
  GatewayService(const GatewayService&) = delete;
  GatewayService& operator=(const GatewayService&) = delete;

  // Creates the hub on first use; saves the vault when the start changed it (its first token).
  [[nodiscard]] Status start();
  void stop();
  [[nodiscard]] Result<GatewayStatusDto> status() const;
  [[nodiscard]] Result<GatewayThreatDto> threatStatus() const;
  [[nodiscard]] Result<GatewayThreatDto> threatUpdate();
  [[nodiscard]] Result<std::string> token() const;
  [[nodiscard]] Result<std::vector<server::FindingEntry>> findings(std::int64_t limit) const;
  [[nodiscard]] Result<std::vector<GatewayProviderDto>> providers() const;
  [[nodiscard]] Status setProvider(const GatewayProviderDto& p);
  [[nodiscard]] Status setProviderKey(std::string_view name, std::string_view key);
  [[nodiscard]] Status setProviderAuthStyle(std::string_view name, std::string_view style);
  [[nodiscard]] Status saveProvider(const GatewayProviderDto& p, std::string_view style,
                                    std::string_view key);
  [[nodiscard]] Status deleteProvider(std::string_view name);
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> profiles() const;
  [[nodiscard]] std::vector<GatewayRegistryTypeDto> registryTypes() const;
  [[nodiscard]] Result<std::string> activeProfile() const;
  [[nodiscard]] Status setProfile(std::string_view name);
  [[nodiscard]] Result<GatewayProfileDto> readProfile(std::string_view name) const;
  [[nodiscard]] Status writeProfile(std::string_view name, const GatewayProfileDto& p);
  [[nodiscard]] Result<std::vector<GatewayAuditDto>> auditLog(std::int64_t limit) const;
  [[nodiscard]] Status pair(std::string_view browser, std::string_view extensionID);
  [[nodiscard]] Result<GatewaySettings> settings() const;
  [[nodiscard]] Status setSettings(const GatewaySettings& s);

  // The hub, or nothing before the first start; the caller holds the App's `mu`.
  [[nodiscard]] std::shared_ptr<GatewayHub> hubLocked() const { return hub_; }
  // Writes what the server changed since the last save; the caller does not hold `mu`.
  [[nodiscard]] Status flush();
  // Drops the hub and writes what its server changed; the App destructor's first step.
  void shutdown();

 private:
  // The caller holds `mu`: the vault check, then the hub pointed at the App's vault (none when
  // there is none and `required` is false).
  [[nodiscard]] Result<std::shared_ptr<GatewayHub>> lockedHub(bool required) const;
  [[nodiscard]] std::string dirLocked() const;
  void wireEvents(GatewayHub& hub);
  // Emits "gateway:status"; the caller does not hold `mu`.
  void emitStatus();
  // Looks the provider up under `mu`, lets `change` shape the record, then stores and saves.
  [[nodiscard]] Status storeProvider(
      std::string_view name,
      const std::function<Status(core::GatewayProvider&, bool exists)>& change);

  App& app_;
  std::shared_ptr<GatewayHub> hub_;  // guarded by the App's mu_; created by the first start
  std::string addr_;
  ThreatBuildFn build_;
  std::shared_ptr<GatewaySaver> saver_;
};

}  // namespace velmora::desktop
