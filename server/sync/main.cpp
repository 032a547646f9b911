// velmora-sync-server --db FILE [--listen HOST:PORT] [--tls-cert PEM --tls-key PEM]
//                     [--registration open|token|closed] [--registration-token-file FILE]
//                     [--registrations-per-hour N] [--vault-quota BYTES]
//
// Plain HTTP is served only on a loopback address; any other address needs the TLS pair. The
// bound address is printed on standard output (port 0 picks a free one), so a script or a test
// can read it. Nothing of a request but failures of the server itself is logged.
//
// The registration token never appears on the command line, where every user of the machine can
// read it: it comes from a file (its first line) or from VELMORA_SYNC_REGISTRATION_TOKEN, and is
// kept only as its hash.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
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
               "[--tls-cert PEM --tls-key PEM]\n"
               "  --registration open|token|closed  who may create a vault (default open);\n"
               "      token: clients present the registration token as their bearer\n"
               "  --registration-token-file FILE     the registration token, first line of FILE\n"
               "      (or the environment variable VELMORA_SYNC_REGISTRATION_TOKEN)\n"
               "  --registrations-per-hour N         new vaults per client address (default 60,\n"
               "      0 = no limit)\n"
               "  --vault-quota BYTES                bytes of records per vault (default "
               "1073741824)\n",
               why);
  return 2;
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

std::optional<std::uint64_t> parseCount(const std::string& s) {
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
    auto n = parseCount(f.perHour);
    if (!n) return "--registrations-per-hour takes a whole number";
    o.registrationsPerHour = static_cast<std::size_t>(*n);
  }
  if (!f.quota.empty()) {
    auto n = parseCount(f.quota);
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
  std::string db, listen = "127.0.0.1:8443", cert, key;
  RegistrationFlags regFlags;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    if (takeRegistrationFlag(a, v, regFlags)) continue;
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

  syncserver::ServerOptions options;
  if (auto bad = applyRegistrationFlags(regFlags, options)) return usage(bad->c_str());

  auto store = syncserver::SqliteStore::open(db);
  if (!store) {
    std::fprintf(stderr, "velmora-sync-server: %s\n", store.error().text().c_str());
    return 1;
  }
  syncserver::Server server(**store, std::move(options));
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
