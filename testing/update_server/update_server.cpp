#include "update_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include <httplib.h>

#include "local_tls.hpp"

namespace velmora::testing {
namespace {

EVP_PKEY* signingKey(const std::string& file) {
  if (file.empty()) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* k = nullptr;
    if (c == nullptr || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &k) != 1)
      throw std::runtime_error("update server: no Ed25519 key");
    EVP_PKEY_CTX_free(c);
    return k;
  }
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("update server: cannot read " + file);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (k == nullptr || EVP_PKEY_id(k) != EVP_PKEY_ED25519)
    throw std::runtime_error("update server: " + file + " holds no Ed25519 key");
  return k;
}

}  // namespace

UpdateServer::UpdateServer(Options opt) : tls_(opt.tls) {
  char tmpl[] = "/tmp/velmora-updsrv-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  EVP_PKEY* k = signingKey(opt.keyFile);
  key_ = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  pub_.resize(32);
  std::size_t n = pub_.size();
  EVP_PKEY_get_raw_public_key(k, pub_.data(), &n);

  if (tls_) {
    server_ = localTlsServer(caFile());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }

  auto& s = *server_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    count(req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu_);
    res.set_content(manifest_, "application/json");
  });
  s.Get("/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu_);
    if (sig_.empty())
      res.status = 404;
    else
      res.set_content(sig_, "text/plain");
  });
  s.Get(R"(/(builds|extra|short)/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::string b = build(req.matches[2]);
          if (req.matches[1] == "extra") b += "!";
          if (req.matches[1] == "short" && !b.empty()) b.pop_back();
          res.set_content(b, "application/octet-stream");
        });
  s.Get(R"(/slow/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto b = std::make_shared<std::string>(build(req.matches[1]));
    std::chrono::milliseconds pause;
    {
      std::lock_guard lk(mu_);
      pause = slowPause_;
    }
    res.set_content_provider(b->size(), "application/octet-stream",
                             [b, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) std::this_thread::sleep_for(pause);
                               const std::size_t n =
                                   std::min<std::size_t>(65536, b->size() - offset);
                               return sink.write(b->data() + offset, n);
                             });
  });
  s.Get(R"(/hop/(\d+)/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    const int k = std::stoi(req.matches[1]);
    const std::string rest = req.matches[2];
    res.set_redirect(k <= 1 ? "/" + rest : "/hop/" + std::to_string(k - 1) + "/" + rest, 302);
  });
  s.Get(R"(/to-http/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("http://updates.example.org/" + req.matches[1].str(), 302);
  });
  s.Post("/control/manifest", [this](const httplib::Request& req, httplib::Response& res) {
    setManifest(req.body);
    res.status = 204;
  });
  s.Post(R"(/control/build/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    setBuild(req.matches[1], req.body);
    res.status = 204;
  });

  port_ = s.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  server_->stop();
  thread_.join();
  std::filesystem::remove_all(dir_);
}

std::string UpdateServer::base() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string UpdateServer::sign(std::string_view body) const {
  unsigned char sig[64];
  std::size_t n = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get()));
  EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  EVP_MD_CTX_free(ctx);
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sig, static_cast<int>(n));
  return out;
}

void UpdateServer::setManifest(std::string body) {
  std::string sig = sign(body);
  std::lock_guard lk(mu_);
  manifest_ = std::move(body);
  sig_ = std::move(sig);
}

void UpdateServer::setSignature(std::string sig) {
  std::lock_guard lk(mu_);
  sig_ = std::move(sig);
}

void UpdateServer::setBuild(const std::string& name, std::string bytes) {
  std::lock_guard lk(mu_);
  builds_[name] = std::move(bytes);
}

void UpdateServer::setSlowPause(std::chrono::milliseconds p) {
  std::lock_guard lk(mu_);
  slowPause_ = p;
}

std::string UpdateServer::build(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = builds_.find(name);
  return it == builds_.end() ? std::string() : it->second;
}

int UpdateServer::hits(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void UpdateServer::count(const std::string& path) {
  std::lock_guard lk(mu_);
  ++hits_[path];
}

}  // namespace velmora::testing
