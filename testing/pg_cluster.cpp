#include "pg_cluster.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

constexpr const char* kTestUser = "velmora-pgtest";

// The folder of initdb and postgres: VELMORA_PG_BINDIR, else the newest Debian installation.
std::optional<fs::path> binDir() {
  if (const char* env = std::getenv("VELMORA_PG_BINDIR"); env && *env) {
    const fs::path dir(env);
    if (fs::exists(dir / "initdb") && fs::exists(dir / "postgres")) return dir;
    return std::nullopt;
  }
  std::optional<fs::path> best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = e.path().filename().string();
    const int v = std::atoi(name.c_str());
    if (v > bestVersion && fs::exists(e.path() / "bin" / "initdb") &&
        fs::exists(e.path() / "bin" / "postgres")) {
      bestVersion = v;
      best = e.path() / "bin";
    }
  }
  return best;
}

// Who runs PostgreSQL: nobody else when not root, the test user when root.
struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::expected<RunAs, std::string> runAs() {
  if (::geteuid() != 0) return RunAs{};
  const passwd* pw = ::getpwnam(kTestUser);
  if (!pw)
    return Fail(std::string("PostgreSQL does not run as root and the user ") + kTestUser +
                " does not exist: run scripts/setup.sh");
  return RunAs{true, pw->pw_uid, pw->pw_gid};
}

// Starts `argv` as `who`, its output appended to `log`. `tied`: the child gets SIGQUIT when the
// calling thread ends.
pid_t spawn(const std::vector<std::string>& args, const RunAs& who, const std::string& log,
            bool tied) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here to exec.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  if (who.drop) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)
      ::_exit(126);
  }
  // After the change of user, which clears it.
  if (tied) {
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    if (::getppid() != parent) ::_exit(125);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int waitExit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string tail(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

std::atomic<int> databases{0};

}  // namespace

std::expected<std::unique_ptr<PgCluster>, std::string> PgCluster::start(Options o) {
  auto bin = binDir();
  if (!bin)
    return Fail(
        "no PostgreSQL server programs (initdb, postgres) under /usr/lib/postgresql: run "
        "scripts/setup.sh, or set VELMORA_PG_BINDIR");
  auto who = runAs();
  if (!who) return Fail(who.error());

  char tmpl[] = "/tmp/velmora-pgXXXXXX";
  if (!::mkdtemp(tmpl)) return Fail("mkdtemp failed");
  std::unique_ptr<PgCluster> c(new PgCluster());
  c->dir_ = tmpl;
  if (who->drop && ::chown(tmpl, who->uid, who->gid) != 0)
    return Fail("chown of the folder failed");
  const std::string data = c->dir_ + "/data", log = c->dir_ + "/log";

  const int init =
      waitExit(spawn({(*bin / "initdb").string(), "-D", data, "-U", "postgres", "-A", "trust", "-E",
                      "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                     *who, log, false));
  if (init != 0) return Fail("initdb failed (" + std::to_string(init) + "):\n" + tail(log));

  c->port_ = freePort();
  std::vector<std::string> args{(*bin / "postgres").string(),
                                "-D",
                                data,
                                "-k",
                                c->dir_,
                                "-h",
                                "127.0.0.1",
                                "-p",
                                std::to_string(c->port_),
                                "-c",
                                "max_connections=300",
                                "-c",
                                std::string("fsync=") + (o.durable ? "on" : "off")};
  c->server_ = spawn(args, *who, log, true);
  // Ready when it answers on its socket; a server that exits instead has said why in its log.
  const std::string probe =
      "host=" + c->dir_ + " port=" + std::to_string(c->port_) + " user=postgres dbname=postgres";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (PQping(probe.c_str()) != PQPING_OK) {
    int st = 0;
    if (::waitpid(c->server_, &st, WNOHANG) == c->server_) {
      c->server_ = -1;
      return Fail("postgres exited at start:\n" + tail(log));
    }
    if (std::chrono::steady_clock::now() > until)
      return Fail("postgres did not answer within 120 s:\n" + tail(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return c;
}

std::expected<PgCluster*, std::string> PgCluster::shared() {
  static std::expected<std::unique_ptr<PgCluster>, std::string> cluster = start();
  if (!cluster) return Fail(cluster.error());
  return cluster->get();
}

PgCluster::~PgCluster() {
  if (server_ > 0) {
    // A fast shutdown: sessions end, the server exits.
    ::kill(server_, SIGINT);
    waitExit(server_);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string PgCluster::dsn(const std::string& db) const {
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=postgres dbname=" + db;
}

std::string PgCluster::uri(const std::string& db) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + db;
}

std::expected<void, std::string> PgCluster::exec(const std::string& db, const std::string& sql) {
  PGconn* c = PQconnectdb(dsn(db).c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  if (!err.empty()) return Fail(sql + ": " + err);
  return {};
}

std::expected<std::string, std::string> PgCluster::createDatabase() {
  const std::string name =
      "velmora_" + std::to_string(::getpid()) + "_" + std::to_string(++databases);
  if (auto r = exec("postgres", "CREATE DATABASE " + name); !r) return Fail(r.error());
  return name;
}

std::expected<void, std::string> PgCluster::dropDatabase(const std::string& db) {
  return exec("postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

}  // namespace velmora::testing
