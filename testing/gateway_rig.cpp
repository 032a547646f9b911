/*
 * Builds a complete gateway in one process for tests: profile files in a temporary directory, a
 * vault whose provider records point at local fake servers, and a server on a loopback port
 * running on its own thread. The constructor goes in that order because each stage feeds the next,
 * and it throws when a stage reports an error. Afterwards tests switch the active profile or
 * rewrite the routes while the server keeps running, and read the log lines it collected under a
 * mutex.
 */
#include "gateway_rig.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "registry/registry.hpp"
#include "scanner/scanner.hpp"
#include "util/json.hpp"

namespace velmora::testing {

namespace {

std::string profileFor(const std::string& name, const std::string& action,
                       const std::string& route) {
  policy::Profile p;
  p.Name = name;
  // Registry entries without a detector get no rule.
  for (const auto& e : registry::Entries())
    if (!e.Detector.empty()) p.Rules.push_back({e.ID, "", action});
  p.CustomRules = {
      {"codename", "terms", {kCustomTerm}, "", false, action, "high", "business"},
      {"ticket", "regex", {}, kCustomPattern, false, action, "medium", "business"},
  };
  p.Routes = {route, route, route};
  return policy::EncodeProfile(p);
}

}  // namespace

void GatewayRig::writeProfiles(const std::string& route) {
  for (const auto& [name, action] : std::vector<std::pair<std::string, std::string>>{
           {"all", "tokenize"}, {"redact", "redact"}, {"mask", "mask"}, {"block", "block"}}) {
    const auto tmp = dir / (name + ".json.tmp");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename puts it in place, so a reader of the .json name never meets a
    // half-written profile.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << profileFor(name, action, route);
    std::filesystem::rename(tmp, dir / (name + ".json"));
  }
}

GatewayRig::GatewayRig(RigOptions o) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gateway-rig-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  writeProfiles(o.route);
  auto eng = policy::NewActive(dir.string(), o.profile);
  if (!eng) {
    // Decodes and validates a sample profile again only to add the detailed cause to the exception
    // text.
    auto p = policy::DecodeProfile(util::asBytes(profileFor("all", "tokenize", o.route)));
    throw std::runtime_error(eng.error().text() + ": " +
                             (p ? policy::ValidateProfile(*p) : p.error().text()));
  }
  policies = *eng;

  auto made = core::CreateVaultUnifiedWithParams(util::asBytes(std::string_view("rig-pw")),
                                                 core::ArgonParams{8, 1, 1, 16});
  if (!made) throw std::runtime_error(made.error().msg);
  vault = std::move(made->vault);
  // The order must follow ProviderShape, since the loop index is cast to it: record 2,
  // local_ollama, gets the Gemini fake.
  const std::pair<const char*, const char*> records[] = {
      {"openai", "openai"}, {"anthropic_no_train", "anthropic"}, {"local_ollama", "gemini"}};
  for (int i = 0; i < 3; ++i) {
    fakes[i] = std::make_unique<FakeProvider>(static_cast<ProviderShape>(i));
    core::GatewayProvider p{records[i].first,
                            records[i].second,
                            fakes[i]->base(),
                            "m-1",
                            true,
                            0,
                            "",
                            util::SecretBytes(util::toBytes(std::string_view("sk-rig-key")))};
    if (auto ok = vault->SetGatewayProvider(p); !ok) throw std::runtime_error(ok.error().msg);
  }
  for (std::size_t i = 0; i < o.extraTokenMappings; ++i) {
    core::TokenMapping m;
    m.ID[0] = static_cast<std::uint8_t>(1 + (i & 0x7f));
    // Bytes 8 to 15 hold i in little-endian order, which keeps the IDs distinct; i = 300 gives 45
    // in byte 0, then 44 and 1 in bytes 8 and 9.
    for (int b = 0; b < 8; ++b) m.ID[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    m.Type = core::TokenTypeEmail;
    m.SHORTHash = "f" + std::to_string(10000000 + i);
    m.Plaintext = util::SecretBytes(util::toBytes("user" + std::to_string(i) + "@example.org"));
    if (auto ok = vault->AddTokenMapping(m); !ok) throw std::runtime_error(ok.error().msg);
  }

  server::Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Vault = vault.get();
  cfg.Scanner = std::make_shared<scanner::ScannerSet>(
      scanner::NewWithExtra(policy::NewCustomScanner(policies)));
  cfg.Policies = policies;
  cfg.AllowedHosts = {"127.0.0.1"};
  cfg.Logger = [this](server::Level, std::string_view msg, const server::LogAttrs& attrs) {
    std::string line(msg);
    for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
    std::lock_guard lock(logMu_);
    logs_.push_back(std::move(line));
  };
  // Runs after the defaults are set, so a test can override each of them.
  if (o.tune) o.tune(cfg);
  auto s = server::New(std::move(cfg));
  if (!s) throw std::runtime_error(s.error().text());
  srv = std::move(*s);
  serving_ = std::thread([this] { (void)srv->Serve(); });
}

GatewayRig::~GatewayRig() {
  (void)srv->Shutdown(util::Context::background());
  // The thread uses srv through this object, so it must end before srv is reset.
  if (serving_.joinable()) serving_.join();
  srv.reset();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void GatewayRig::setRoute(const std::string& name) {
  writeProfiles(name);
  (void)policies->Poll();
}

void GatewayRig::setProfile(const std::string& name) {
  if (auto ok = policies->SetActive(name); !ok) throw std::runtime_error(ok.error().text());
}

std::vector<std::string> GatewayRig::logs() const {
  std::lock_guard lock(logMu_);
  return logs_;
}

}  // namespace velmora::testing
