// An update server of ours for tests: it serves a release manifest, its Ed25519 signature and the
// builds it names, on 127.0.0.1 with a port the system picks. Over HTTPS (cpp-httplib's
// SSLServer, a self-signed certificate made for this run naming "localhost" and 127.0.0.1, which
// only a client given `caFile()` trusts) or, for the executable under browser tests, plain HTTP
// on the loopback address.
//
// Routes (every answer counts in `hits(path)`):
//   /manifest.json         the manifest set last
//   /manifest.json.sig     its signature (base64), or what `setSignature` put in its place;
//                          404 after setSignature("")
//   /builds/<name>         the build set under that name
//   /extra/<name>          the build and one byte more
//   /short/<name>          the build without its last byte
//   /slow/<name>           the build in 64 KiB pieces, `slowPause` between them
//   /hop/<k>/<rest>        302 to /hop/<k-1>/<rest>; /hop/1/<rest> to /<rest> (k redirects)
//   /to-http/<rest>        302 to http://updates.example.org/<rest> (a host that is not ours)
//   POST /control/manifest the body becomes the manifest, signed with the server's key
//   POST /control/build/<name>  the body becomes that build
// The server stops and joins in its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace velmora::testing {

class UpdateServer {
 public:
  struct Options {
    bool tls = true;
    // PEM file of the Ed25519 signing key; empty: a key made for this run.
    std::string keyFile{};
  };
  UpdateServer() : UpdateServer(Options{}) {}
  explicit UpdateServer(Options opt);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>", or "http://127.0.0.1:<port>" without TLS.
  std::string base() const;
  std::string manifestURL() const { return base() + "/manifest.json"; }
  // The PEM file of the certificate, for the test client's trust store (TLS only).
  std::string caFile() const { return (dir_ / "ca.pem").string(); }
  // The raw 32-byte public half of the signing key.
  std::vector<std::uint8_t> publicKey() const { return pub_; }
  // The base64 Ed25519 signature of exactly these bytes.
  std::string sign(std::string_view body) const;

  // Serves `body` as the manifest with its own signature.
  void setManifest(std::string body);
  // Replaces the signature served beside the manifest; empty: none (404).
  void setSignature(std::string sig);
  void setBuild(const std::string& name, std::string bytes);
  void setSlowPause(std::chrono::milliseconds p);
  int hits(const std::string& path) const;

 private:
  void count(const std::string& path);
  std::string build(const std::string& name) const;

  std::filesystem::path dir_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = true;
  std::shared_ptr<void> key_;  // EVP_PKEY
  std::vector<std::uint8_t> pub_;
  mutable std::mutex mu_;
  std::string manifest_;                       // guarded by mu_
  std::string sig_;                            // guarded by mu_
  std::map<std::string, std::string> builds_;  // guarded by mu_
  std::map<std::string, int> hits_;            // guarded by mu_
  std::chrono::milliseconds slowPause_{20};    // guarded by mu_
};

}  // namespace velmora::testing
