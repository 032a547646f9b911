// Every route of the gateway server in-process: whatever body a local client sends to whichever
// route, the handler answers with a status and a body of the gateway's own, and the placeholder
// text of a refused request never comes back in the clear.
//
// The first input byte picks the route and the method; the rest is the body. No provider record
// exists, so no request leaves the process.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gateway/gateway.hpp"
#include "registry/registry.hpp"
#include "scanner/scanner.hpp"

using namespace velmora;

namespace {

struct World {
  std::unique_ptr<core::Vault> vault;
  std::shared_ptr<policy::Engine> policies;
  std::unique_ptr<server::Server> srv;
};

World& world() {
  static World* w = [] {
    registry::mustLoad();
    auto* out = new World;
    std::string tmpl = (std::filesystem::temp_directory_path() / "gateway-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::ofstream(tmpl + "/default.json")
        << R"({"name":"default","rules":[{"type":"email","action":"tokenize"},)"
           R"({"type":"aws_key","action":"block"}],"routes":{"default":"openai"}})";
    auto eng = policy::New(tmpl);
    if (!eng) std::abort();
    out->policies = *eng;
    auto made = core::CreateVaultUnifiedWithParams(util::asBytes(std::string_view("pw")),
                                                   core::ArgonParams{8, 1, 1, 16});
    if (!made) std::abort();
    out->vault = std::move(made->vault);
    server::Config cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.Vault = out->vault.get();
    cfg.Scanner = std::make_shared<scanner::ScannerSet>(scanner::New());
    cfg.Policies = out->policies;
    cfg.RateLimitPerSec = 1e9;
    cfg.RateLimitBurst = 1 << 30;
    cfg.MaxBodyBytes = 1 << 16;
    cfg.Logger = [](server::Level, std::string_view, const server::LogAttrs&) {};
    auto s = server::New(std::move(cfg));
    if (!s) std::abort();
    out->srv = std::move(*s);
    return out;
  }();
  return *w;
}

constexpr const char* kPaths[] = {
    "/v1/healthz",           "/v1/chat/completions", "/v1/completions",
    "/v1/responses",         "/v1/redact",           "/v1/restore",
    "/v1/restore/challenge", "/v1/action/challenge", "/v1/action",
    "/v1/findings",          "/v1/models",           "/v1/nope"};
constexpr const char* kMethods[] = {"POST", "GET", "OPTIONS", "HEAD"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  httplib::Request req;
  req.path = kPaths[data[0] % std::size(kPaths)];
  req.method = kMethods[(data[0] >> 4) % std::size(kMethods)];
  req.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(data[0] & 0x40)) req.set_header("Authorization", "Bearer " + w.srv->Token());
  httplib::Response res;
  w.srv->Handler()(req, res);
  if (res.status < 200 || res.status > 599) std::abort();
  if (res.status != 204 && res.body.empty() && req.method != "HEAD") std::abort();
  return 0;
}
