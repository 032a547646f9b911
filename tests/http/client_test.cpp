/*
 * Runs the HTTP client against small servers on this machine and checks both what they receive and
 * what the caller gets back. LocalHttpServer answers through handlers; RawServer sends prepared
 * bytes, built by rawAnswer and gzip, and counts connections, so a test can show that none was
 * made. A send gives a response whatever its status, or an error when there is no usable answer.
 * Redirects are not part of a send: followRedirects makes one send per hop and asks a check before
 * each further one.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "common/local_server.hpp"
#include "http/http.hpp"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using velmora::testing::LocalHttpServer;
using velmora::testing::RawServer;

// Compresses in a single call. The window value 31 is 15, the largest window, plus 16, which tells
// zlib to write a gzip header and trailer instead of its own format.
std::string gzip(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that one deflate call with Z_FINISH can complete. The string is
  // cut to the bytes really written afterwards.
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  // zlib's input pointer is not const by default, but deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Each line in head must bring its own line end, since Content-Length follows directly; an empty
// head is fine. The length is that of the body as sent, so for a gzip answer it is the packed
// size.
std::string rawAnswer(const std::string& head, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsEveryStatus) {
  LocalHttpServer srv([](httplib::Server& s) {
    // Reports in X- headers what the server saw, and takes the status to answer with from the
    // query. Location is set on each answer, so the 302 case has somewhere to go if the client
    // were to follow it.
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::atoi(req.get_param_value("status").c_str());
      res.set_header("X-Method", req.method);
      res.set_header("X-Auth", req.get_header_value("Authorization"));
      res.set_header("X-Type", req.get_header_value("Content-Type"));
      res.set_header("Location", "/elsewhere");
      res.set_content(req.body, "text/plain");
    };
    s.Get("/echo", echo);
    s.Put("/echo", echo);
    s.Post("/echo", echo);
    s.Delete("/echo", echo);
  });
  Client client;
  struct Case {
    std::string method;
    // No body and an empty body are different cases: the POST with "" still carries a
    // Content-Type, the GET carries none.
    std::optional<std::string> body;
    int status;
    std::string type;  // Content-Type the server saw
  };
  const Case cases[] = {
      {"GET", std::nullopt, 200, ""},        {"PUT", R"({"rev":1})", 200, "application/json"},
      {"POST", "", 201, "application/json"}, {"DELETE", std::nullopt, 204, ""},
      {"GET", std::nullopt, 302, ""},  // a redirect comes back, not followed
      {"PUT", "x", 409, "application/json"}, {"GET", std::nullopt, 500, ""},
  };
  for (const auto& c : cases) {
    Request req{c.method,
                srv.base() + "/echo?status=" + std::to_string(c.status),
                {{"Authorization", "Bearer t0k"}},
                c.body};
    // The test sets the type itself and expects an empty one otherwise, so a client that added a
    // type of its own would be caught.
    if (c.body) req.headers.emplace_back("Content-Type", "application/json");
    auto r = client.send(req);
    ASSERT_TRUE(r) << c.method << " " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.method;
    // Asked for in lower case though the server set X-Method: header names are looked up without
    // regard to case.
    EXPECT_EQ(r->header("x-method"), c.method);
    EXPECT_EQ(r->header("X-Auth"), "Bearer t0k");
    EXPECT_EQ(r->header("X-Type").value_or(""), c.type) << c.method;
    // A 204 has no body by definition, so there is no echo to compare.
    if (c.status != 204) {
      EXPECT_EQ(r->body, c.body.value_or(""));
    }
    EXPECT_FALSE(r->truncated);
    if (c.status == 302) {
      EXPECT_EQ(r->header("Location"), "/elsewhere");
    }
  }
}

TEST(HttpClient, AnswerCapCountsDecompressedBytes) {
  // One MiB of a single letter packs to under 4 KiB, far below the 64 KiB cap. A cap that counted
  // bytes on the wire would let the whole MiB through.
  const std::string big(1 << 20, 'a');
  const std::string packed = gzip(big);
  ASSERT_LT(packed.size(), 4096u);  // the wire carries little; the cap must see the expansion
  RawServer gz(rawAnswer("Content-Encoding: gzip\r\n", packed));
  Client client;
  auto r = client.send({"GET", gz.base() + "/"}, util::Context::background(),
                       {.maxBody = 65536, .decompress = true});
  // Reaching the cap is not an error. The caller gets the status, the first 65536 bytes and the
  // truncated flag, and must check that flag before trusting the body to be whole.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body, std::string(65536, 'a'));

  // A cap exactly the size of the answer is not a cut; one byte less is.
  const std::string body(1000, 'b');
  // At a cap of 1000 the client has to tell "full" from "cut": all 1000 bytes arrived and nothing
  // was dropped. At 999 one byte is lost and the flag is set.
  for (const auto& [cap, cut] : {std::pair{std::size_t{1000}, false}, {std::size_t{999}, true}}) {
    RawServer plain(rawAnswer("", body));
    auto p =
        client.send({"GET", plain.base() + "/"}, util::Context::background(), {.maxBody = cap});
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->truncated, cut) << cap;
    EXPECT_EQ(p->body, body.substr(0, cap));
  }
}

TEST(HttpClient, StreamedAnswersArriveInPiecesAndTheCallerMayStopThem) {
  LocalHttpServer srv([](httplib::Server& s) {
    s.Get("/events", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_chunked_content_provider(
          "text/event-stream", [](std::size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 50; ++i) {
              const std::string frame = "data: " + std::to_string(i) + "\n\n";
              // The write fails once the client has gone, which ends the handler early. The second
              // half of the test, where the client hangs up, depends on it.
              if (!sink.write(frame.data(), frame.size())) return false;
              std::this_thread::sleep_for(1ms);
            }
            sink.done();
            return true;
          });
    });
  });
  Client client;
  std::string seen;
  int pieces = 0;
  Options o;
  o.maxBody = 4;  // a stream is not collected, so the cap does not apply
  // The head comes with each piece, so a caller can look at status and type before it uses any of
  // the body. Returning true asks for more.
  o.onBody = [&](const Response& head, std::string_view piece) {
    EXPECT_EQ(head.status, 201);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    seen.append(piece);
    ++pieces;
    return true;
  };
  auto r =
      client.send({.method = "GET", .url = srv.base() + "/events"}, util::Context::background(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->truncated);
  // Pieces need not match frames: the network may join or split them. So the test checks the end
  // of the joined text and that there was more than one piece, not their number.
  EXPECT_TRUE(seen.ends_with("data: 49\n\n"));
  EXPECT_GT(pieces, 1);

  // Returning false ends the transfer at once; the head still comes back.
  std::string first;
  o.onBody = [&](const Response&, std::string_view piece) {
    first.append(piece);
    return false;
  };
  // The same options are used with the new callback. A stop by the caller is a success with
  // truncated set, not an error.
  auto stopped =
      client.send({.method = "GET", .url = srv.base() + "/events"}, util::Context::background(), o);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_TRUE(stopped->truncated);
  EXPECT_EQ(stopped->status, 201);
  EXPECT_TRUE(first.starts_with("data: 0\n\n"));
  // The first piece may hold several frames, but not the last one, or nothing would have been cut
  // short.
  EXPECT_FALSE(first.ends_with("data: 49\n\n"));
}

TEST(HttpClient, WholeRequestTimeOutAndCancellationEndASlowAnswer) {
  // The server holds its answer for 10 s, so each return well before that shows that the client
  // gave up by itself.
  RawServer slow(rawAnswer("", "late"), 10s);
  Client client;
  auto start = std::chrono::steady_clock::now();
  auto r = client.send({"GET", slow.base() + "/"}, util::Context::background(), {.timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The error names the method and the quoted URL, and the cause can still be asked for with is().
  EXPECT_NE(r.error().text().find("GET \"" + slow.base() + "/\": "), std::string::npos)
      << r.error().text();
  EXPECT_TRUE(r.error().is(ErrTimeout())) << r.error().text();

  // A cancelled context aborts the request in flight at once, not at the next time-out.
  auto ctx = util::Context::background().withCancel();
  // send blocks this thread, so the cancel has to come from another one.
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  start = std::chrono::steady_clock::now();
  // No options are passed, so nothing but the cancel asks for an end after 200 ms. The error is
  // the context's own, not a time-out.
  r = client.send({"GET", slow.base() + "/"}, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(util::errCanceled())) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A context deadline shortens the client's time-out and names itself.
  auto dl = util::Context::background().withTimeout(300ms);
  r = client.send({"GET", slow.base() + "/"}, dl);
  ASSERT_FALSE(r);
  // A deadline from the context gives another error than the client's own time-out, though both
  // were 300 ms. A caller can tell which limit ended the request.
  EXPECT_TRUE(r.error().is(util::errDeadlineExceeded())) << r.error().text();
}

// The resolver chooses addresses for a name and the filter judges each one; the connection goes to
// the first that passes.
TEST(HttpClient, ResolverAndFilterPinTheAddress) {
  LocalHttpServer srv([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Host"), "text/plain");
    });
  });
  std::vector<std::string> asked;
  ClientConfig cfg;
  // Names under .invalid are reserved and do not exist in public DNS, so an answer at all means
  // this resolver was used.
  cfg.resolver = [&](std::string_view host, std::uint16_t port) {
    asked.push_back(std::string(host) + ":" + std::to_string(port));
    return std::expected<std::vector<util::IpAddr>, util::Error>(
        {*util::IpAddr::parse("192.0.2.1"), *util::IpAddr::parse("127.0.0.1")});
  };
  // The first address is refused, so the second one is pinned.
  cfg.filter = [](std::string_view, const util::IpAddr& ip) -> std::expected<void, util::Error> {
    if (ip.isLoopback()) return {};
    return std::unexpected(util::Error("address " + ip.toString() + " is not allowed"));
  };
  Client client(cfg);
  const std::string port = std::to_string(srv.port());
  auto r = client.send({"GET", "http://feeds.invalid:" + port + "/"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "feeds.invalid:" + port);  // the name travels, the address is ours
  // One lookup for the request. If the name were resolved again for the connection, the address
  // used might not be the one the filter approved.
  EXPECT_EQ(asked, std::vector<std::string>{"feeds.invalid:" + port});

  // Every address refused: the filter's own reason, and no connection is made.
  RawServer never(rawAnswer("", "x"));
  ClientConfig strict;
  strict.resolver = [&](std::string_view, std::uint16_t) {
    // This address would connect, as the server listens on it. Only the filter stands in the way.
    return std::expected<std::vector<util::IpAddr>, util::Error>(
        {*util::IpAddr::parse("127.0.0.1")});
  };
  strict.filter = [](std::string_view, const util::IpAddr&) -> std::expected<void, util::Error> {
    return std::unexpected(util::Error("loopback is not allowed"));
  };
  Client refusing(strict);
  auto denied =
      refusing.send({"GET", "http://feeds.invalid:" + std::to_string(never.port()) + "/"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "GET \"http://feeds.invalid:" + std::to_string(never.port()) +
                                       "/\": loopback is not allowed");
  // An address literal meets the filter too.
  denied = refusing.send({"GET", never.base() + "/"});
  ASSERT_FALSE(denied);
  // Covers both tries, by name and by literal: the filter has to run before connecting, not after.
  EXPECT_EQ(never.connections(), 0);
}

// The proxy server would answer as well, so the text of the body shows which way the request went,
// and the connection count shows that the proxy was not even tried.
TEST(HttpClient, IgnoresProxyVariablesAndRefusesOtherSchemes) {
  RawServer proxy(rawAnswer("", "from the proxy"));
  LocalHttpServer srv([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
  });
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    ::setenv(var, proxy.base().c_str(), 1);
  Client client;
  auto r = client.send({"GET", srv.base() + "/"});
  // Unset before the first assertion: ASSERT_TRUE leaves the test when it fails, and the variables
  // would stay set for the tests after it.
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(var);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(proxy.connections(), 0);

  // The scheme is refused by the client itself, with one wording for all three.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    auto bad = client.send({"GET", url});
    ASSERT_FALSE(bad) << url;
    EXPECT_NE(bad.error().text().find("unsupported protocol scheme"), std::string::npos)
        << bad.error().text();
  }
  // The line break in the value would start a second header, X-B, on the wire. The request is
  // refused instead of sent.
  auto injected = client.send({"GET", srv.base() + "/", {{"X-A", "1\r\nX-B: 2"}}});
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().text().find("invalid header field"), std::string::npos);
}

// The server sees the client's own port number, which belongs to one connection. Five requests
// from a single port mean that the first connection was kept and used again.
TEST(HttpClient, ReusesItsConnection) {
  std::set<int> ports;
  // The handler runs on a thread of the server, so the set needs a lock.
  std::mutex mu;
  LocalHttpServer srv([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ports.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
  });
  Client client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.send({"GET", srv.base() + "/"});
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpClient, RedirectsAreTheCallersToFollowHopByHop) {
  LocalHttpServer target([](httplib::Server& s) {
    s.Get("/final", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
  });
  // The other server has its own port and is therefore another origin, even though both run on
  // this machine.
  const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/final";
  LocalHttpServer origin([&](httplib::Server& s) {
    // After a 303 the POST has to go on as a GET: /same has only a GET handler, so a repeated POST
    // would not reach it.
    s.Post("/start", [](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "/same");
    });
    s.Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
      // Guards the first hop: if the client dropped the token while still on the same origin, the
      // chain would end here with a 500.
      if (req.get_header_value("Authorization").empty()) {
        res.status = 500;
        return;
      }
      res.status = 302;
      res.set_header("Location", elsewhere);
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      // A relative target, resolved against the current URL: "loop" from /loop is /loop again, so
      // the chain has no end of its own.
      res.set_header("Location", "loop");
    });
  });
  Client client;
  std::vector<std::string> hops;
  // Allows each hop and notes it. The check gets full URLs on both sides, even where Location was
  // only a path like /same.
  const HopCheck record = [&](std::string_view from,
                              std::string_view to) -> std::expected<void, util::Error> {
    hops.push_back(std::string(from) + " -> " + std::string(to));
    return {};
  };
  auto r = followRedirects(
      client, {"POST", origin.base() + "/start", {{"Authorization", "Bearer s"}}, "{}"}, record, 5);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // Kept on the first origin, dropped once the chain leaves it.
  EXPECT_EQ(r->body, "auth=");
  EXPECT_EQ(hops, (std::vector<std::string>{origin.base() + "/start -> " + origin.base() + "/same",
                                            origin.base() + "/same -> " + elsewhere}));

  // The check's refusal ends the chain before the hop is sent.
  const HopCheck httpsOnly = [](std::string_view,
                                std::string_view to) -> std::expected<void, util::Error> {
    if (to.starts_with("https://")) return {};
    return std::unexpected(util::Error("redirect to plain http refused"));
  };
  // The first hop leads to plain http, so the chain stops right after the 303. The check's error
  // comes back unchanged, without the method and URL that send puts in front.
  r = followRedirects(client, {"POST", origin.base() + "/start", {}, "{}"}, httpsOnly, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "redirect to plain http refused");

  // The limit is three here, and going over it is an error, not the last 307 handed back as a
  // result. The noted hops were compared before this, so the further entries do no harm.
  r = followRedirects(client, {"GET", origin.base() + "/loop"}, record, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "http: stopped after 3 redirects");
}

TEST(HttpClient, ExplicitSchemeRule) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https", "example.org", nullptr},
      {"http", "localhost", nullptr},
      {"http", "LocalHost", nullptr},
      {"http", "127.0.0.5", nullptr},
      {"http", "::1", nullptr},
      {"http", "[::1]", nullptr},
      {"http", "192.168.1.10", "https only: http is allowed only for localhost"},
      {"http", "localhost.example.org", "https only: http is allowed only for localhost"},
      {"http", "::ffff:10.0.0.1", "https only: http is allowed only for localhost"},
      {"ftp", "localhost", "unsupported scheme \"ftp\": https required"},
      {"", "localhost", "unsupported scheme \"\": https required"},
  };
  for (const auto& c : cases) {
    auto r = checkExplicitScheme(c.scheme, c.host);
    // A null error marks an accepted pair. For the others the exact text is compared, which tells
    // a refused host from a refused scheme.
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.scheme << "://" << c.host;
    } else {
      ASSERT_FALSE(r) << c.scheme << "://" << c.host;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmora::http
