// velmora-sync-server --db FILE|URI | --db-dsn DSN [--db-pool N] [--listen HOST:PORT]
//                     [--tls-cert PEM --tls-key PEM] [limits]
//                     [--registration open|token|closed] [--registration-token-file FILE]
//                     [--registrations-per-hour N] [--vault-quota BYTES]
//
// --db takes a SQLite file, or a postgres:// or postgresql:// URI; --db-dsn a libpq key/value
// string. Neither may carry the database password: libpq reads it from PGPASSFILE or a service
// file, or peer authentication on the Unix socket needs none.
//
// Plain HTTP is served only on a loopback address; any other address needs the TLS pair. The
// bound address is printed on standard output (port 0 picks a free one), so a script or a test
// can read it. Nothing of a request but failures of the server itself is logged. `--help` lists
// the limits a connection is held to.
//
// The registration token never appears on the command line, where every user of the machine can
// read it: it comes from a file (its first line) or from VELMORA_SYNC_REGISTRATION_TOKEN, and is
// kept only as its hash.
#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "sync_server.hpp"
#include "util/net.hpp"
#include "util/timefmt.hpp"

namespace {

using velmora::httpd::Options;

constexpr const char* kUsage =
    "usage: velmora-sync-server --db FILE|URI | --db-dsn DSN [--listen HOST:PORT]\n"
    "                           [--tls-cert PEM --tls-key PEM] [limits] [registration]\n"
    "                           (--help lists them)\n";

void printHelp() {
  const Options d = velmora::syncserver::defaultListener();
  auto dur = [](std::chrono::milliseconds ms) { return velmora::util::formatDuration(ms); };
  std::printf(
      "%s\n"
      "  --db FILE               the SQLite database (created if missing)\n"
      "  --db URI                a PostgreSQL database, postgres://user@host:port/dbname\n"
      "  --db-dsn DSN            a PostgreSQL database as libpq key/value pairs\n"
      "                          (\"host=/run/postgresql dbname=velmora\"); never a password:\n"
      "                          libpq reads it from PGPASSFILE or a service file\n"
      "  --db-pool N             connections to PostgreSQL this process keeps (default %zu)\n"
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
      "  --max-per-address N     open connections of one client address (default %zu)\n"
      "registration:\n"
      "  --registration open|token|closed  who may create a vault (default open);\n"
      "      token: clients present the registration token as their bearer\n"
      "  --registration-token-file FILE     the registration token, first line of FILE\n"
      "      (or the environment variable VELMORA_SYNC_REGISTRATION_TOKEN)\n"
      "  --registrations-per-hour N         new vaults per client address (default 60,\n"
      "      0 = no limit)\n"
      "  --vault-quota BYTES                bytes of records per vault (default 1073741824)\n",
      kUsage, velmora::syncserver::PgOptions{}.poolSize, d.maxWorkers, dur(d.headDeadline).c_str(),
      dur(d.bodyDeadline).c_str(), dur(d.writeStall).c_str(), dur(d.idle).c_str(), d.maxHeadBytes,
      d.maxHeaders, d.maxConnections, d.maxPerAddress);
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

// --- Registration and quota ------------------------------------------------------------------

struct RegistrationFlags {
  std::string mode = "open";
  std::string tokenFile;
  std::string perHour;
  std::string quota;
};

// Takes one flag of this block; false when `flag` is not one of them.
bool takeRegistrationFlag(const std::string& flag, const std::string& value, RegistrationFlags& f) {
  if (flag == "--registration")
    f.mode = value;
  else if (flag == "--registration-token-file")
    f.tokenFile = value;
  else if (flag == "--registrations-per-hour")
    f.perHour = value;
  else if (flag == "--vault-quota")
    f.quota = value;
  else
    return false;
  return true;
}

std::optional<std::uint64_t> parseNumber(const std::string& s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fills the options from the flags; the reason when they cannot be used.
std::optional<std::string> applyRegistrationFlags(const RegistrationFlags& f,
                                                  velmora::syncserver::ServerOptions& o) {
  using namespace velmora;
  auto mode = syncserver::parseRegistration(f.mode);
  if (!mode) return "--registration takes open, token or closed";
  o.registration = *mode;
  if (!f.perHour.empty()) {
    auto n = parseNumber(f.perHour);
    if (!n) return "--registrations-per-hour takes a whole number";
    o.registrationsPerHour = static_cast<std::size_t>(*n);
  }
  if (!f.quota.empty()) {
    auto n = parseNumber(f.quota);
    if (!n || *n == 0) return "--vault-quota takes a number of bytes above 0";
    o.vaultQuotaBytes = *n;
  }
  std::string token;
  if (!f.tokenFile.empty()) {
    std::ifstream in(f.tokenFile);
    if (!in || !std::getline(in, token)) return "cannot read " + f.tokenFile;
  } else if (const char* env = std::getenv("VELMORA_SYNC_REGISTRATION_TOKEN")) {
    token = env;
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  // Not left in the environment of anything this process might start.
  ::unsetenv("VELMORA_SYNC_REGISTRATION_TOKEN");
  if (o.registration == syncserver::Registration::token) {
    if (token.size() < 16)
      return "--registration token needs a registration token of at least 16 characters "
             "(--registration-token-file or VELMORA_SYNC_REGISTRATION_TOKEN)";
    o.registrationToken = syncserver::registrationTokenHash(token);
  }
  util::wipe(token);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::string db, dsn, listen = "127.0.0.1:8443", cert, key;
  syncserver::PgOptions pg;
  syncserver::ServerOptions opts;
  Options& l = opts.listener;
  RegistrationFlags regFlags;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      printHelp();
      return 0;
    }
    if (i + 1 >= argc) return usage("missing value after " + a);
    const std::string v = argv[++i];
    if (takeRegistrationFlag(a, v, regFlags)) continue;
    bool ok = true;
    if (a == "--db")
      db = v;
    else if (a == "--db-dsn")
      dsn = v;
    else if (a == "--db-pool")
      ok = parseCount(v, pg.poolSize);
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
  if (db.empty() == dsn.empty()) return usage("give one of --db and --db-dsn");
  if (syncserver::PgStore::isUri(db)) dsn = std::move(db);
  if (!dsn.empty()) {
    if (auto bad = syncserver::PgStore::conninfoProblem(dsn)) return usage(*bad);
  }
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
  if (auto bad = applyRegistrationFlags(regFlags, opts)) return usage(*bad);

  std::unique_ptr<syncserver::Store> store;
  if (!dsn.empty()) {
    auto s = syncserver::PgStore::open(dsn, pg);
    if (s)
      store = std::move(*s);
    else
      std::fprintf(stderr, "velmora-sync-server: %s\n", s.error().text().c_str());
  } else {
    auto s = syncserver::SqliteStore::open(db);
    if (s)
      store = std::move(*s);
    else
      std::fprintf(stderr, "velmora-sync-server: %s\n", s.error().text().c_str());
  }
  if (!store) return 1;
  syncserver::Server server(*store, std::move(opts));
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
