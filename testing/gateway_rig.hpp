// The real gateway server over a throw-away vault, with the three fake providers behind it, on
// 127.0.0.1 with a port the system picks. Used by the gateway tests, the node tests of the
// official client (through testing/gateway_rig_main.cpp) and the load run.
//
// Provider records: "openai" (OpenAI shape), "anthropic_no_train" (Anthropic) and
// "local_ollama" (Gemini), each enabled with model "m-1"; the active profile routes every
// request to `route` (default "openai"). Profiles: "all" tokenizes every built-in type,
// "redact", "mask" and "block" apply that action to every type.
//
// Every profile also holds two custom rules with the profile's action: the term `kCustomTerm`
// ("custom:codename") and the pattern `kCustomPattern` ("custom:ticket"); the server's scanner
// runs them beside the built-in detectors.
//
// Thread safety: the rig is set up and torn down by one thread; `logs` may be read any time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/vault.hpp"
#include "fake_providers.hpp"
#include "gateway/gateway.hpp"
#include "policy/policy.hpp"

namespace velmora::testing {

inline constexpr const char* kCustomTerm = "Project Bluebird";
inline constexpr const char* kCustomPattern = "TCK-[0-9]{6}";

struct RigOptions {
  std::string profile = "all";
  std::string route = "openai";
  // Extra records in the vault before the server starts (for the benchmark's large vault).
  std::size_t extraTokenMappings = 0;
  std::function<void(server::Config&)> tune{};
};

class GatewayRig {
 public:
  explicit GatewayRig(RigOptions o = {});
  ~GatewayRig();
  GatewayRig(const GatewayRig&) = delete;
  GatewayRig& operator=(const GatewayRig&) = delete;

  [[nodiscard]] int port() const { return srv->Port(); }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  [[nodiscard]] const std::string& token() const { return srv->Token(); }
  [[nodiscard]] FakeProvider& fake(ProviderShape s) { return *fakes[static_cast<int>(s)]; }
  // Points every profile's default route at `name`.
  void setRoute(const std::string& name);
  void setProfile(const std::string& name);
  [[nodiscard]] std::vector<std::string> logs() const;

  std::filesystem::path dir;
  std::unique_ptr<core::Vault> vault;
  std::shared_ptr<policy::Engine> policies;
  std::unique_ptr<FakeProvider> fakes[3];
  std::unique_ptr<server::Server> srv;

 private:
  void writeProfiles(const std::string& route);
  mutable std::mutex logMu_;
  std::vector<std::string> logs_;
  std::thread serving_;
};

}  // namespace velmora::testing
