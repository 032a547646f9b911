// velmora-sync-server --db FILE [--listen HOST:PORT] [--tls-cert PEM --tls-key PEM]
//
// Plain HTTP is served only on a loopback address; any other address needs the TLS pair. The
// bound address is printed on standard output (port 0 picks a free one), so a script or a test
// can read it. Nothing of a request but failures of the server itself is logged.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "sync_server.hpp"
#include "util/net.hpp"

namespace {

velmora::syncserver::Server* running = nullptr;

void onSignal(int) {
  if (running) running->stop();
}

int usage(const char* why) {
  std::fprintf(stderr,
               "velmora-sync-server: %s\n"
               "usage: velmora-sync-server --db FILE [--listen HOST:PORT] "
               "[--tls-cert PEM --tls-key PEM]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::string db, listen = "127.0.0.1:8443", cert, key;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--db")
      db = v;
    else if (a == "--listen")
      listen = v;
    else if (a == "--tls-cert")
      cert = v;
    else if (a == "--tls-key")
      key = v;
    else
      return usage(("unknown argument " + a).c_str());
  }
  if (db.empty()) return usage("--db is required");
  if (cert.empty() != key.empty()) return usage("--tls-cert and --tls-key go together");
  auto hp = util::splitHostPort(listen);
  if (!hp) return usage(hp.error().text().c_str());
  const auto& [host, portText] = *hp;
  int port = -1;
  try {
    port = std::stoi(portText);
  } catch (...) {
  }
  if (port < 0 || port > 65535) return usage("bad port");
  if (cert.empty()) {
    // Tokens travel in the clear over plain HTTP: only this machine may see them.
    auto ip = util::IpAddr::parse(host);
    if (host != "localhost" && !(ip && ip->isLoopback()))
      return usage(
          "plain http is served only on a loopback address: give --tls-cert and --tls-key");
  }

  auto store = syncserver::SqliteStore::open(db);
  if (!store) {
    std::fprintf(stderr, "velmora-sync-server: %s\n", store.error().text().c_str());
    return 1;
  }
  syncserver::Server server(**store, {});
  if (!cert.empty()) {
    if (auto t = server.useTls(cert, key); !t) {
      std::fprintf(stderr, "velmora-sync-server: %s\n", t.error().text().c_str());
      return 1;
    }
  }
  auto bound = server.bind(host == "localhost" ? "127.0.0.1" : host, port);
  if (!bound) {
    std::fprintf(stderr, "velmora-sync-server: %s\n", bound.error().text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", util::joinHostPort(host, std::to_string(*bound)).c_str());
  std::fflush(stdout);
  running = &server;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  server.listen();
  running = nullptr;
  return 0;
}
