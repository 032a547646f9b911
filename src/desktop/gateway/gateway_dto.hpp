// The JSON shapes the gateway's App methods and its two events ("gateway:status",
// "gateway:audit") exchange with the front end. No shape carries a provider key or the token.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "desktop/gateway/gateway_hub.hpp"
#include "policy/policy.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

struct GatewayStatusDto {
  bool running = false;
  std::string url;
  std::string activeProfile;
  std::int64_t providerCount = 0, findingsCount = 0, auditCount = 0, uptimeSeconds = 0;
  [[nodiscard]] static GatewayStatusDto from(const GatewayHubStatus& s);
  [[nodiscard]] util::Json toJson() const;
};

struct GatewayThreatDto {
  bool present = false;
  std::string builtAt;  // RFC 3339, whole seconds, UTC; empty for a zero time
  std::int64_t ageDays = 0;
  bool fresh = false;
  std::int64_t domains = 0, urls = 0, ips = 0, cidrs = 0;
  std::vector<std::string> skipped;
  [[nodiscard]] static GatewayThreatDto from(const GatewayThreatStatus& s);
  [[nodiscard]] util::Json toJson() const;
};

struct GatewayProviderDto {
  std::string name, adapter, baseURL, model;
  bool enabled = false;
  std::int64_t priority = 0;
  std::string authStyle;
  [[nodiscard]] static GatewayProviderDto from(const core::GatewayProvider& p);
  [[nodiscard]] util::Json toJson() const;
  // Missing members stay empty; a member of the wrong type is refused.
  [[nodiscard]] static std::expected<GatewayProviderDto, util::Error> fromJson(const util::Json& j);
};

// Field for field the same as `policy::Profile`.
struct GatewayProfileDto {
  policy::Profile profile;
  [[nodiscard]] util::Json toJson() const;
  [[nodiscard]] static std::expected<GatewayProfileDto, util::Error> fromJson(const util::Json& j);
};

struct GatewayAuditDto {
  std::string at;  // RFC 3339, whole seconds, UTC
  std::string kind, detail;
  [[nodiscard]] static GatewayAuditDto from(const GatewayAuditEntry& e);
  [[nodiscard]] util::Json toJson() const;
};

struct GatewayRegistryTypeDto {
  std::string id, category, risk, defaultAction, coverage;
  [[nodiscard]] util::Json toJson() const;
};

[[nodiscard]] util::Json findingJson(const server::FindingEntry& e);

}  // namespace velmora::desktop
