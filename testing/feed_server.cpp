/*
 * Serves threat-feed bodies and awkward HTTP behaviour over TLS, so that a downloader can be
 * tested against sizes, statuses, compression, redirects and delays. The constructor makes a
 * temporary directory for the certificate, registers the routes, binds a port and starts the
 * listening thread. Each request is first counted by path and then routed; the number in a path
 * sets the size, status, delay or remaining hops. The hit counts are shared between server threads
 * and the test, under a mutex.
 */
#include "feed_server.hpp"

#include <zlib.h>

#include <chrono>
#include <cstdio>

#include <httplib.h>

#include "local_tls.hpp"

namespace velmora::testing {
namespace {

std::string gzipped(std::size_t n) {
  const std::string plain(n, 'a');
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own. deflateBound()
  // below depends on these settings, so it must follow this call; its size lets the single
  // Z_FINISH call complete.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Only for routes whose pattern has a capture group of digits.
int number(const httplib::Request& req) {
  return std::stoi(req.matches[1].str());
}

}  // namespace

std::string FeedServer::hostsFile(int n) {
  std::string out = "# hosts file of our feed server\n127.0.0.1 localhost\n";
  for (int i = 0; i < n; ++i) out += "0.0.0.0 host" + std::to_string(i) + ".feed.example\n";
  return out;
}

std::string FeedServer::certPLTable(int n) {
  std::string out = "Id\tAdresDomeny\tDataWpisu\tDataWykreslenia\r\n";
  out += "0\tremoved.example.pl\t2026-01-01T00:00:00\t2026-02-01T00:00:00\r\n";
  // Ids start at 1 because the removed row holds 0, so phish0 has id 1. Live rows end in a tab
  // with nothing after it: an empty removal date is what sets them apart.
  for (int i = 0; i < n; ++i)
    out += std::to_string(i + 1) + "\tphish" + std::to_string(i) +
           ".example.pl\t2026-01-01T00:00:00\t\r\n";
  return out;
}

FeedServer::FeedServer() {
  char tmpl[] = "/tmp/velmora-feeds-XXXXXX";
  // mkdtemp() writes the final name into tmpl, so that must be a writable array. dir_ has to be
  // set before the next line, as caFile() is built from it.
  dir_ = ::mkdtemp(tmpl);
  server_ = localTlsServer(caFile());

  auto& s = *server_;
  // Counts on arrival, before routing, so unknown paths count too. Unhandled passes the request on
  // to the routes. A client following /redirect/2 adds one hit each to /redirect/2, /redirect/1
  // and /redirect/0.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    count(req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    const auto n = static_cast<std::size_t>(number(req));
    while (body.size() < n) body += "a.example\n";
    // The loop adds ten bytes at a time and overshoots: for n = 25 it stops at 30, and the cut
    // leaves a last line of "a.exa".
    body.resize(n);
    res.set_content(body, "text/plain");
  });
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = number(req);
    res.set_content("status page\n", "text/plain");
  });
  s.Get(R"(/gzip/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzipped(static_cast<std::size_t>(number(req))), "text/plain");
  });
  s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int k = number(req);
    if (k == 0) {
      res.set_content(hostsFile(1000), "text/plain");
      return;
    }
    res.set_redirect("/redirect/" + std::to_string(k - 1), 302);
  });
  // port_ is read through this when a request comes, since it is still 0 while the routes are
  // registered.
  s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(port_) + "/hosts", 302);
  });
  s.Get("/to-other-name", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:" + std::to_string(port_) + "/hosts", 302);
  });
  s.Get(R"(/slow-headers/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(req)));
    res.set_content(hostsFile(10), "text/plain");
  });
  s.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      // The offset is the number of bytes sent so far; 1200 bytes at 50 ms each make the minute. A
      // failed write returns false and ends the stream early.
      if (offset >= 1200) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write("a", 1);
    });
  });
  s.Get(R"(/certpl/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(certPLTable(number(req)), "text/tab-separated-values");
  });
  s.Get(R"(/hosts/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(hostsFile(number(req)), "text/plain");
  });
  s.Get("/hosts", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(hostsFile(1000), "text/plain");
  });

  port_ = s.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FeedServer::~FeedServer() {
  server_->stop();
  // The thread uses server_, so it must end before the members are destroyed.
  thread_.join();
  std::filesystem::remove_all(dir_);
}

std::string FeedServer::base() const {
  return "https://localhost:" + std::to_string(port_);
}

int FeedServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  // find() leaves the map unchanged for a path that was never requested.
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void FeedServer::count(const std::string& path) {
  std::lock_guard lock(mu_);
  ++hits_[path];
}

}  // namespace velmora::testing
