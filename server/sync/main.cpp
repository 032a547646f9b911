// velmora-sync-server --db FILE [--listen HOST:PORT] [--tls-cert PEM --tls-key PEM] [limits]
//
// Plain HTTP is served only on a loopback address; any other address needs the TLS pair. The
// bound address is printed on standard output (port 0 picks a free one), so a script or a test
// can read it. Nothing of a request but failures of the server itself is logged. `--help` lists
// the limits a connection is held to.
#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "sync_server.hpp"
#include "util/net.hpp"
#include "util/timefmt.hpp"

namespace {

using velmora::httpd::Options;

constexpr const char* kUsage =
    "usage: velmora-sync-server --db FILE [--listen HOST:PORT] [--tls-cert PEM --tls-key PEM]\n"
    "                           [limits]\n";

void printHelp() {
  const Options d = velmora::syncserver::defaultListener();
  auto dur = [](std::chrono::milliseconds ms) { return velmora::util::formatDuration(ms); };
  std::printf(
      "%s\n"
      "  --db FILE               the SQLite database (created if missing)\n"
      "  --listen HOST:PORT      where to listen (default 127.0.0.1:8443; port 0: any free)\n"
      "  --tls-cert PEM          certificate chain; with --tls-key, serves HTTPS\n"
      "  --tls-key PEM           its private key\n"
      "limits (durations as 500ms, 10s, 1m):\n"
      "  --workers N             requests served at once (default %zu)\n"
      "  --head-timeout DUR      a request head, whole (default %s)\n"
      "  --body-timeout DUR      a request body, whole (default %s)\n"
      "  --write-timeout DUR     an answer the client takes nothing of (default %s)\n"
      "  --idle-timeout DUR      a kept-alive connection between requests (default %s)\n"
      "  --max-head-bytes N      request line and headers together (default %zu)\n"
      "  --max-headers N         header lines of a request (default %zu)\n"
      "  --max-connections N     open connections in all (default %zu)\n"
      "  --max-per-address N     open connections of one client address (default %zu)\n",
      kUsage, d.maxWorkers, dur(d.headDeadline).c_str(), dur(d.bodyDeadline).c_str(),
      dur(d.writeStall).c_str(), dur(d.idle).c_str(), d.maxHeadBytes, d.maxHeaders,
      d.maxConnections, d.maxPerAddress);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "velmora-sync-server: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool parseCount(const std::string& v, std::size_t& out) {
  std::size_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n == 0) return false;
  out = n;
  return true;
}

bool parseDuration(const std::string& v, std::chrono::milliseconds& out) {
  auto d = velmora::util::parseDuration(v);
  if (!d || *d < std::chrono::milliseconds(1)) return false;
  out = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  return true;
}

// Every connection is a descriptor: take what the system allows this user.
void raiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::string db, listen = "127.0.0.1:8443", cert, key;
  syncserver::ServerOptions opts;
  Options& l = opts.listener;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      printHelp();
      return 0;
    }
    if (i + 1 >= argc) return usage("missing value after " + a);
    const std::string v = argv[++i];
    bool ok = true;
    if (a == "--db")
      db = v;
    else if (a == "--listen")
      listen = v;
    else if (a == "--tls-cert")
      cert = v;
    else if (a == "--tls-key")
      key = v;
    else if (a == "--workers")
      ok = parseCount(v, l.maxWorkers);
    else if (a == "--head-timeout")
      ok = parseDuration(v, l.headDeadline);
    else if (a == "--body-timeout")
      ok = parseDuration(v, l.bodyDeadline);
    else if (a == "--write-timeout")
      ok = parseDuration(v, l.writeStall);
    else if (a == "--idle-timeout")
      ok = parseDuration(v, l.idle);
    else if (a == "--max-head-bytes")
      ok = parseCount(v, l.maxHeadBytes);
    else if (a == "--max-headers")
      ok = parseCount(v, l.maxHeaders);
    else if (a == "--max-connections")
      ok = parseCount(v, l.maxConnections);
    else if (a == "--max-per-address")
      ok = parseCount(v, l.maxPerAddress);
    else
      return usage("unknown argument " + a);
    if (!ok) return usage("bad value for " + a + ": " + v);
  }
  if (db.empty()) return usage("--db is required");
  if (cert.empty() != key.empty()) return usage("--tls-cert and --tls-key go together");
  auto hp = util::splitHostPort(listen);
  if (!hp) return usage(hp.error().text());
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

  // The stop signals are taken by this thread alone (a handler could not stop the server
  // safely); every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  raiseDescriptorLimit();

  auto store = syncserver::SqliteStore::open(db);
  if (!store) {
    std::fprintf(stderr, "velmora-sync-server: %s\n", store.error().text().c_str());
    return 1;
  }
  syncserver::Server server(**store, opts);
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

  syncserver::Result<void> served;
  std::thread serving([&] {
    served = server.listen();
    // A loop that ended by itself wakes the signal wait below.
    ::kill(::getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.stop();
  serving.join();
  if (!served) {
    std::fprintf(stderr, "velmora-sync-server: %s\n", served.error().text().c_str());
    return 1;
  }
  return 0;
}
