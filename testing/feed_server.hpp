// A threat-feed server of ours for tests: HTTPS (cpp-httplib's SSLServer) on 127.0.0.1 with a
// port the system picks and a self-signed certificate made for this run, naming "localhost" and
// 127.0.0.1. Only a client given `caFile()` trusts it; the system store never does.
//
// Routes (every answer counts in `hits(path)`):
//   /bytes/<n>        200, n bytes of text ("a.example\n" repeated, cut to n)
//   /empty            200, no body
//   /status/<code>    that status, a short body
//   /gzip/<n>         200, Content-Encoding gzip: a small body that inflates to n bytes
//   /redirect/<k>     302 to /redirect/<k-1> on the same name; /redirect/0 serves /hosts
//   /to-http          302 to the same path over http
//   /to-other-name    302 to the same server under its other name (127.0.0.1 for localhost)
//   /slow-headers/<ms>  the headers after <ms> milliseconds
//   /drip             200, one byte every 50 ms, for a minute
//   /certpl/<n>       a CERT Polska table with n live domains (and one removed)
//   /hosts/<n>        a hosts file with n domains
//   /hosts            a hosts file with 1,000 domains
// The server stops and joins in its destructor.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace velmora::testing {

class FeedServer {
 public:
  FeedServer();
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>"
  std::string base() const;
  // The PEM file of the certificate, for the test client's trust store.
  std::string caFile() const { return (dir_ / "ca.pem").string(); }
  int hits(const std::string& path) const;

  // Bodies the routes serve, shared with the tests that check the parsed result.
  static std::string hostsFile(int n);
  static std::string certPLTable(int n);

 private:
  void count(const std::string& path);

  std::filesystem::path dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, int> hits_;
};

}  // namespace velmora::testing
