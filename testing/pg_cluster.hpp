// A throwaway PostgreSQL server for tests and benchmarks: a cluster made by initdb in a temporary
// folder, its server listening on a Unix socket in that folder and on a free TCP port of
// 127.0.0.1, with trust authentication for the superuser "postgres". Nothing outside the folder
// is touched and nothing set up by hand is needed beyond Debian's postgresql package.
//
//   auto c = testing::PgCluster::start();           // or the reason it cannot run
//   auto db = (*c)->createDatabase();                // a fresh, empty database
//   syncserver::PgStore::open((*c)->dsn(*db));       // over the socket; uri(db) over TCP
//
// PostgreSQL refuses to run as root: a test run as root runs initdb and the server as the
// unprivileged user "velmora-pgtest" (scripts/setup.sh creates it). The server is a child of the
// process that started it and gets SIGQUIT when that thread ends, so a test program that crashes
// leaves no server behind; the destructor stops it and removes the folder.
//
// Thread safety: createDatabase, dropDatabase and exec may be called from any thread; start and
// destruction from one (the server is tied to the thread that started it).
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

namespace velmora::testing {

class PgCluster {
 public:
  struct Options {
    // fsync at every commit, as a production server does (benchmarks); tests leave it off, since
    // they kill sync servers, never the database.
    bool durable = false;
  };
  [[nodiscard]] static std::expected<std::unique_ptr<PgCluster>, std::string> start(Options o);
  [[nodiscard]] static std::expected<std::unique_ptr<PgCluster>, std::string> start() {
    return start(Options{});
  }
  // One cluster for the whole test program, started on first use and stopped at its exit.
  // Fails the calling test (through the returned reason) when PostgreSQL cannot be started.
  [[nodiscard]] static std::expected<PgCluster*, std::string> shared();

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int port() const { return port_; }
  const std::string& socketDir() const { return dir_; }
  // libpq key/value string over the Unix socket, and a URI over TCP on 127.0.0.1.
  [[nodiscard]] std::string dsn(const std::string& db) const;
  [[nodiscard]] std::string uri(const std::string& db) const;

  // A new empty database with a name of its own.
  [[nodiscard]] std::expected<std::string, std::string> createDatabase();
  // Drops it, closing whatever connections it still has.
  [[nodiscard]] std::expected<void, std::string> dropDatabase(const std::string& db);
  // One statement as the superuser, for tests that play the operator.
  [[nodiscard]] std::expected<void, std::string> exec(const std::string& db,
                                                      const std::string& sql);

 private:
  PgCluster() = default;
  std::string dir_;
  int port_ = 0;
  pid_t server_ = -1;
};

}  // namespace velmora::testing
