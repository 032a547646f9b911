/*
 * Starts a real BrowserApplication on a loopback port and talks to it over HTTP as a page would,
 * then compares the status, the body and the side effects left behind. The fixtures start a fresh
 * application for each test and keep the bridge and the folders it works on. Requests reach bound
 * methods or hooks on the server's side, which bump atomic counters that the test reads once the
 * reply has come back. Event streams are read on a thread of their own, and that thread ends only
 * after the application is stopped.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <httplib.h>

#include "shell/shell.hpp"
#include "util/json_writer.hpp"

namespace velmora::shell {
namespace {

// The application gets raw pointers to the bridge and the assets, so both are declared before
// app_: members are destroyed in reverse order, and the two outlive it.
class BrowserMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The method replies with the new count, so the first accepted call answers "1" and a later
    // "1" proves that no earlier call slipped through.
    bridge_.bind("main.App.Bump", [this](const Json&) -> MethodResult { return Json(++bumps_); });
    assets_.emplace("index.html", Asset{"<p>velmora</p>", "text/html; charset=utf-8"});
    AppOptions opts;
    opts.bridge = &bridge_;
    opts.assets = &assets_;
    opts.onShutdown = [this] { ++shutdowns_; };
    opts.onUserActivity = [this] { ++activity_; };
    auto app = BrowserApplication::start(std::move(opts));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty app_.
    ASSERT_TRUE(app) << app.error().text();
    app_ = std::move(*app);
    // The order and the flags matter to the tests: the start address is expected to be the visible
    // auth window's, and the runtime script must list main with "visible":false.
    app_->createWindow(window("auth", "/?view=auth", false));
    app_->createWindow(window("main", "/?view=main", true));
    // The port is known only after the start, so the host text that goes into Origin headers and
    // expected addresses is put together here.
    host_ = "127.0.0.1:" + std::to_string(app_->port());
  }

  static WindowOptions window(std::string name, std::string url, bool hidden) {
    WindowOptions o;
    o.name = std::move(name);
    o.url = std::move(url);
    o.hidden = hidden;
    return o;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", app_->port());
    // Turns a server that stops answering into an empty result after ten seconds of silence, which
    // the ASSERT_TRUE checks on each reply then report.
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }
  // Headers of a well-behaved page. The origin carries the port as well, because the same address
  // with another port counts as a different origin and is refused.
  httplib::Headers good() const {
    return {{std::string(TokenHeader), app_->token()}, {"Origin", "http://" + host_}};
  }

  Bridge bridge_;
  Assets assets_;
  std::unique_ptr<BrowserApplication> app_;
  std::string host_;
  // Atomic because the bound method and the hooks can run on the server's threads while the test's
  // own thread reads the counts.
  std::atomic<int> bumps_{0};
  std::atomic<int> shutdowns_{0};
  std::atomic<int> activity_{0};
};

TEST_F(BrowserMode, StartUrlCarriesTokenInFragment) {
  EXPECT_EQ(app_->token().size(), 64u);
  // A browser keeps the part after "#" to itself and does not send it in the request, so opening
  // this address does not put the token on the request line.
  EXPECT_EQ(app_->startUrl(), "http://" + host_ + "/?view=auth#token=" + app_->token());
}

// Every row of headers is tried on four requests: a call, an event stream, a quit and an activity
// report. The counters are read after the last row, so a single request that got through would
// show.
TEST_F(BrowserMode, RefusedCallsChangeNothing) {
  const std::string body = R"({"method":"main.App.Bump","args":[]})";
  std::string wrongToken = app_->token();
  // Changes one character and keeps the length: a leading 'a' becomes 'b' and anything else
  // becomes 'a', so the result differs from the real token whatever that is.
  wrongToken[0] = wrongToken[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  // Each row has one fault. Rows with a bad token send no foreign origin or host, and rows with a
  // foreign origin or host send the right token, so a 403 points at that one check. Even
  // "localhost" with the right port is refused, since the host has to be the numeric address.
  const Case cases[] = {
      {"no token", {{"Origin", "http://" + host_}}},
      {"wrong token", {{std::string(TokenHeader), wrongToken}}},
      {"short token", {{std::string(TokenHeader), app_->token().substr(0, 63)}}},
      {"wrong host", {{std::string(TokenHeader), app_->token()}, {"Host", "evil.example:80"}}},
      {"loopback name as host",
       {{std::string(TokenHeader), app_->token()},
        {"Host", "localhost:" + std::to_string(app_->port())}}},
      {"other origin",
       {{std::string(TokenHeader), app_->token()}, {"Origin", "http://evil.example"}}},
      {"other port origin",
       {{std::string(TokenHeader), app_->token()}, {"Origin", "http://127.0.0.1:1"}}},
  };
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto res = c.Post("/__velmora/call", cs.headers, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, "forbidden");
    // An accepted stream stays open until the server stops, so getting a finished 403 reply here
    // shows that the refusal comes before any streaming.
    auto ev = c.Get("/__velmora/events?window=auth", cs.headers);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->status, 403);
    // Had a quit been obeyed, the later rows and the good call at the end would find no server to
    // answer them.
    auto op = c.Post("/__velmora/op", cs.headers, R"({"op":"quit"})", "application/json");
    ASSERT_TRUE(op);
    EXPECT_EQ(op->status, 403);
    auto act = c.Post("/__velmora/op", cs.headers, R"({"op":"activity"})", "application/json");
    ASSERT_TRUE(act);
    EXPECT_EQ(act->status, 403);
  }
  EXPECT_EQ(bumps_.load(), 0);
  EXPECT_EQ(activity_.load(), 0);

  // The control: the same body with good headers does run, so the zeros above come from the
  // headers and not from a body the bridge could not use.
  auto ok = c.Post("/__velmora/call", good(), body, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "1");
  EXPECT_EQ(bumps_.load(), 1);
}

// Local clients that send a request one byte at a time, more of them than there are workers:
// each is cut at the request deadline, and a call with the token gets through meanwhile.
TEST_F(BrowserMode, SlowClientsCannotStarveThePage) {
  std::vector<int> slow;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Port and address go into the structure in network byte order, hence htons here and htonl
  // below.
  to.sin_port = htons(static_cast<std::uint16_t>(app_->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 24; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    slow.push_back(fd);
  }
  // No blank line ends the head, so this is not a complete request even when all of it has been
  // sent. With a five-digit port it is 54 bytes, and at one byte every 500 ms it would take 27
  // seconds.
  const std::string request = "POST /__velmora/call HTTP/1.1\r\nHost: " + host_ + "\r\n";
  std::atomic<bool> done{false};
  // The task refers to slow, request and done, which are declared before the future. The future's
  // destructor waits for the task, so they are still there even when a failed assertion leaves the
  // test early.
  auto dribble = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < request.size() && !done; ++i) {
      // Once the server has closed a connection, a plain send could raise SIGPIPE and end the
      // whole test process. The flag turns that into an error result, which is expected here and
      // ignored.
      for (int fd : slow) (void)::send(fd, &request[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // Gives the first byte time to go out on all 24 connections, so the timed call below competes
  // with clients that are already busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto c = client();
  auto res = c.Post("/__velmora/call", good(), R"({"method":"main.App.Bump"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The limit lies under the client's own ten-second read timeout, so a pass means the call was
  // served in good time and not just before giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The server has ended every slow one by itself.
  for (int fd : slow) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = 0;
    // Reads past whatever the server sent before closing. An orderly close gives 0, while ten
    // seconds of silence gives -1, and that difference is what the check below relies on.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "still open after 10 s";
    ::close(fd);
  }
  // Set before get(), so the sender leaves its loop after the current pause instead of working
  // through the rest of the request.
  done = true;
  dribble.get();
}

TEST_F(BrowserMode, CallErrorsComeBackAsText) {
  auto c = client();
  auto res =
      c.Post("/__velmora/call", good(), R"({"method":"main.App.Missing"})", "application/json");
  ASSERT_TRUE(res);
  // The headers were good, so this is the bridge's own answer: a failed call is a 422 whose body
  // is the bare error text, not JSON.
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->body, R"(unknown method "main.App.Missing")");
}

// A long written reply goes out from the pieces its threads wrote: the page gets exactly the text
// one writer would have written, and a client that names a range (starting and ending inside
// pieces) gets exactly those bytes.
TEST_F(BrowserMode, LongWrittenReplyArrivesWholeFromItsPieces) {
  // A record depends on its index alone and shares no state, so several threads may write
  // different stretches and still match a single writer. The changing string and the growing
  // number make records differ in length, so cuts between pieces do not fall at regular offsets.
  const auto element = [](util::JsonWriter& w, std::size_t i) {
    w.beginObject();
    w.key("i");
    w.unsignedInteger(i);
    w.key("s");
    w.string(i % 5 == 0 ? "<&>" : "record");
    w.endObject();
  };
  constexpr std::size_t n = 3000;
  // The reference text, written by one writer from start to end. The reply made of pieces has to
  // equal it byte for byte, commas between pieces included.
  const std::string want = util::writeJson([&](util::JsonWriter& w) {
    w.beginArray();
    for (std::size_t i = 0; i < n; ++i) element(w, i);
    w.endArray();
  });
  // The lambda holds a reference to element, a local of this test, while the bridge lives on in
  // the fixture. The method may therefore be called only while the test body is running.
  bridge_.bindWritten("main.App.Many", [&](const Json&) -> WrittenResult {
    util::JsonText t = util::writeJsonArray(n, element);
    // With a single piece the test would say nothing about joining them. It is EXPECT and not
    // ASSERT because ASSERT returns nothing, and this lambda has to return a result.
    EXPECT_GT(t.pieces().size(), 2u);
    return t;
  });
  auto c = client();
  auto res = c.Post("/__velmora/call", good(), R"({"method":"main.App.Many"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The length is the sum over the pieces and is declared up front, so the page can tell a cut-off
  // reply from a whole one.
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(res->body, want);

  httplib::Headers ranged = good();
  // Both ends of an HTTP range are included, hence the + 1 in the comparison. For a text of 60,000
  // bytes the range would be 1000-59000, which is 58,001 bytes.
  const std::size_t from = 1000, to = want.size() - 1000;
  ranged.emplace("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
  auto part =
      c.Post("/__velmora/call", ranged, R"({"method":"main.App.Many"})", "application/json");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->body, want.substr(from, to - from + 1));
  // The connection is still in step: the next call on it is answered.
  auto next =
      c.Post("/__velmora/call", good(), R"({"method":"main.App.Bump"})", "application/json");
  ASSERT_TRUE(next);
  // The Many calls do not touch the counter, so this is the first bump of the test.
  EXPECT_EQ(next->body, "1");
}

// A request nested 50,000 deep (100 KB) once killed the application; now it is a plain refusal
// and the next call is served.
TEST_F(BrowserMode, DeeplyNestedCallIsRefusedAndTheServerLives) {
  std::string deep = R"({"method":"main.App.Bump","args":[)";
  // All brackets are closed, then the args list and the object, so the text is well-formed JSON
  // and its depth is the sole ground for refusal.
  deep += std::string(50000, '[') + std::string(50000, ']') + "]}";
  auto c = client();
  auto res = c.Post("/__velmora/call", good(), deep, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->body, "invalid call: the request is nested too deeply (limit 64)");
  auto ok = c.Post("/__velmora/call", good(), R"({"method":"main.App.Bump","args":[]})",
                   "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // One, not two: the refused request did not reach the method.
  EXPECT_EQ(bumps_.load(), 1);
}

// Page and runtime are fetched without a token, since a browser loading an address cannot add one.
// The Host check still applies to them, as the last request shows.
TEST_F(BrowserMode, ServesAssetsAndRuntimeButOnlyToTheRightHost) {
  auto c = client();
  auto index = c.Get("/?view=auth");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  // The query plays no part in choosing the asset: "/?view=auth" gives index.html, and the page
  // reads the view for itself.
  EXPECT_EQ(index->body, "<p>velmora</p>");
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");

  auto rt = c.Get(std::string(RuntimePath));
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->status, 200);
  // The window list is built into the script, so the page knows the windows and which are hidden
  // before any event arrives.
  EXPECT_NE(rt->body.find(R"({"name":"main","url":"/?view=main","visible":false})"),
            std::string::npos);
  EXPECT_NE(rt->body.find("window.velmora = Object.freeze"), std::string::npos);

  // Nothing is compressed on loopback: it would cost the page's every load far more than it saves.
  for (const std::string& path : {std::string("/?view=auth"), std::string(RuntimePath)}) {
    // The client offers both encodings, so a reply without Content-Encoding is the server's choice
    // and not a lack of support on the other side.
    auto plain = c.Get(path, {{"Accept-Encoding", "br, gzip"}});
    ASSERT_TRUE(plain) << path;
    EXPECT_EQ(plain->status, 200) << path;
    EXPECT_FALSE(plain->has_header("Content-Encoding")) << path;
    EXPECT_EQ(plain->get_header_value("Content-Length"), std::to_string(plain->body.size()))
        << path;
  }
  EXPECT_EQ(c.Get("/?view=auth", {{"Accept-Encoding", "br"}})->body, "<p>velmora</p>");

  auto missing = c.Get("/nope.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto rebound = c.Get("/", {{"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

// The page's check of who answers: an HMAC keyed by the token over a nonce of its choosing, given
// without the token and only to our own origin.
TEST_F(BrowserMode, ProvesItHoldsTheTokenWithoutBeingGivenIt) {
  // Pinned independently (Python's hmac): the page computes the same with WebCrypto.
  std::string nonce;
  // Thirty-two times "ab" is 64 characters, exactly the length the route asks for.
  for (int i = 0; i < 32; ++i) nonce += "ab";
  // A fixed key and nonce pin the digest, so a change in how the two are combined shows here,
  // before a page and a server that disagree would reveal it.
  EXPECT_EQ(bridgeProof(std::string(64, '0'), nonce),
            "af40bd39a5b1242eb8639b4ab807d2188ec62a5fd1b704c350021976b89a184a");

  auto c = client();
  auto res = c.Get("/__velmora/proof?nonce=" + nonce);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Three sides of one rule: the reply matches this run's token, differs from a proof made with
  // another key, and does not contain the token itself.
  EXPECT_EQ(res->body, bridgeProof(app_->token(), nonce));
  EXPECT_NE(res->body, bridgeProof(std::string(64, '0'), nonce));
  EXPECT_EQ(res->body.find(app_->token()), std::string::npos);

  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string body;
  };
  const std::string bad = "nonce must be 64 lowercase hexadecimal digits";
  // The short nonce has 63 digits, and the upper-case one has the right length but the wrong
  // letters. The last two rows send a valid nonce, so their 403 comes from the headers.
  const Case cases[] = {
      {"no nonce", "/__velmora/proof", {}, 400, bad},
      {"short nonce", "/__velmora/proof?nonce=" + nonce.substr(1), {}, 400, bad},
      {"upper case", "/__velmora/proof?nonce=" + std::string(64, 'A'), {}, 400, bad},
      {"other origin",
       "/__velmora/proof?nonce=" + nonce,
       {{"Origin", "http://evil.example"}},
       403,
       "forbidden"},
      {"wrong host",
       "/__velmora/proof?nonce=" + nonce,
       {{"Host", "evil.example:80"}},
       403,
       "forbidden"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto r = c.Get(cs.path, cs.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_EQ(r->body, cs.body);
  }
}

// Reads one window's event stream on its own thread.
struct StreamReader {
  // Guards body, which the reading thread appends to while the test's thread searches it.
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  std::thread t;

  // The client is captured by reference and must outlive the thread; headers and window name are
  // copied, so temporaries are fine for those.
  void start(httplib::Client& c, httplib::Headers h, const std::string& window) {
    t = std::thread([this, &c, h, window] {
      (void)c.Get("/__velmora/events?window=" + window, h, [this](const char* d, std::size_t n) {
        {
          // The inner block ends the lock before the notification, so the woken waiter does not
          // run straight into a mutex that is still held.
          std::lock_guard lk(mu);
          body.append(d, n);
        }
        cv.notify_all();
        // Returning true asks httplib to go on reading; false would end the stream.
        return true;
      });
    });
  }
  // Searches all text received so far, so an event that came before this call, or was split over
  // two chunks, is still found. Gives up with false after ten seconds.
  bool waitFor(const std::string& needle) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10),
                       [&] { return body.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lk(mu);
    return body;
  }
};

TEST_F(BrowserMode, EventsReachTheWindowsStream) {
  auto c = client();
  StreamReader r;
  r.start(c, good(), "auth");
  // The first event proves that the stream is connected, so the events sent next have a listener.
  ASSERT_TRUE(r.waitFor("event: shell:windows\n"));

  // The event for main goes out first and the one for all windows last. When the last has arrived,
  // the absence of "only:main" means it was withheld, not that it is still on its way.
  bridge_.emitTo("main", "only:main", nullptr);
  bridge_.emitTo("auth", "common:biometric", Json{{"ok", false}});
  bridge_.emit("palette:open", nullptr);
  ASSERT_TRUE(r.waitFor("event: palette:open\ndata: null\n\n"));
  const std::string got = r.text();
  EXPECT_NE(got.find("event: common:biometric\ndata: {\"ok\":false}\n\n"), std::string::npos);
  EXPECT_EQ(got.find("only:main"), std::string::npos);

  // Window changes reach the page so that it can follow the visible window.
  // (The main window is created hidden; showing it publishes the new state.)
  app_->createWindow(window("extra", "/x", true)).show();
  // The window was created hidden, so an entry with "visible":true can come only from show().
  ASSERT_TRUE(r.waitFor(R"({"name":"extra","url":"/x","visible":true})"));

  app_.reset();  // stops the server, which ends the stream
  r.t.join();
}

// Both increments must have happened when the outer call returns, since depth is a local read
// right after it. Holding a plain, non-recursive lock around the work would block forever on the
// inner call.
TEST_F(BrowserMode, UiWorkMayNest) {
  int depth = 0;
  app_->runOnUiThread([&] {
    ++depth;
    app_->runOnUiThread([&] { ++depth; });
  });
  EXPECT_EQ(depth, 2);
}

TEST_F(BrowserMode, InputReportsReachTheActivityHookAndCallsDoNot) {
  auto c = client();
  auto call = c.Post("/__velmora/call", good(), R"({"method":"main.App.Bump","args":[]})",
                     "application/json");
  ASSERT_TRUE(call);
  // An operation that is a number, a message that is a list and text that is not JSON are each
  // answered 200 and otherwise ignored.
  for (const char* body : {R"({"op":7})", R"([1])", "not json"}) {
    auto res = c.Post("/__velmora/op", good(), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << body;
  }
  // Still zero after one good call and three malformed messages: none of them counts as the user
  // being active.
  EXPECT_EQ(activity_.load(), 0);
  auto res =
      c.Post("/__velmora/op", good(), R"({"op":"activity","window":"auth"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(activity_.load(), 1);
}

// A plain TEST without the fixture, because it needs several applications side by side and
// controls when the first one ends.
TEST(BrowserModePort, TakesThePreferredPortWhenFreeElseAnother) {
  AppOptions opts;
  // The options are passed as an lvalue and so stay usable for the next two starts.
  auto first = BrowserApplication::start(opts);
  ASSERT_TRUE(first) << first.error().text();
  // Read now, because the first application is destroyed further down while its port number is
  // still needed.
  const int taken = (*first)->port();

  // Taken: another port, and the application still starts.
  opts.preferredPort = taken;
  auto second = BrowserApplication::start(opts);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE((*second)->port(), taken);

  // Free again: it is ours.
  first->reset();
  auto third = BrowserApplication::start(opts);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ((*third)->port(), taken);
  // The token belongs to one start, so an address kept from another run does not open this one.
  EXPECT_NE((*third)->token(), (*second)->token());
}

TEST_F(BrowserMode, QuitEndsRunAndShutsDownOnce) {
  // run() blocks until the application quits, so it gets its own thread. Nothing makes the request
  // below wait for it, so run() has to return also when the quit came first.
  auto done = std::async(std::launch::async, [this] { return app_->run(); });
  auto c = client();
  auto res = c.Post("/__velmora/op", good(), R"({"op":"quit"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  // Read while app_ still exists, so the one shutdown counted comes from the quit and not from the
  // destructor.
  EXPECT_EQ(shutdowns_.load(), 1);
}

// Browser mode's stand-in for the file dialogs: a page uploads what the user chose and downloads
// what was made for it, through a private folder that holds nothing from an earlier launch.
class FileExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velmora-exchange-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/exchange";
    // A crash left a file behind.
    std::filesystem::create_directories(dir_ + "/old");
    // The file lies one folder down, as uploads do, so clearing just the top level would not
    // remove it. The temporary stream closes at the end of the statement, before the application
    // starts.
    std::ofstream(dir_ + "/old/stale.bin") << "stale";
    AppOptions opts;
    opts.bridge = &bridge_;
    opts.exchangeDir = dir_;
    auto app = BrowserApplication::start(std::move(opts));
    ASSERT_TRUE(app) << app.error().text();
    app_ = std::move(*app);
  }
  void TearDown() override {
    // The application goes first, so no server thread is using the folder while it is removed.
    app_.reset();
    std::filesystem::remove_all(root_);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", app_->port());
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }
  // Adds the token to the headers given and no origin: the token is enough for a request that
  // names none.
  httplib::Headers withToken(httplib::Headers h = {}) const {
    h.emplace(std::string(TokenHeader), app_->token());
    return h;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Counts files at any depth and leaves out folders, so an empty folder left by a refused upload
  // would not count.
  std::size_t filesInExchange() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) ++n;
    return n;
  }

  Bridge bridge_;
  std::string root_, dir_;
  std::unique_ptr<BrowserApplication> app_;
};

TEST_F(FileExchange, AnUploadLandsWholeUnderItsOwnNameAndIsKnownAsOne) {
  EXPECT_EQ(filesInExchange(), 0u) << "the folder starts empty";
  EXPECT_EQ(std::filesystem::status(dir_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::string bytes(300000, '\0');
  // Multiplying by 7 modulo 256 steps through all byte values, zero and line ends among them, so
  // any treatment as text would show. Index 36 gives 255, and index 37 gives 262, which wraps to
  // 6.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  auto c = client();
  // The name header is percent-encoded UTF-8. This one decodes to a "../" in front of a Cyrillic
  // file name, so it tests both the decoding and the cut to the base name.
  auto res = c.Post(
      std::string(UploadPath),
      withToken({{std::string(UploadNameHeader), "..%2F%D0%BE%D1%82%D1%87%D1%91%D1%82.bin"}}),
      bytes, "application/octet-stream");
  ASSERT_TRUE(res);
  // Stops here on a refusal, because parsing a plain error text as JSON would throw and hide the
  // reason.
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string path = Json::parse(res->body).at("path").get<std::string>();
  // Only the base name is kept: a name cannot climb out of its folder.
  EXPECT_EQ(std::filesystem::path(path).filename(), "отчёт.bin");
  // Each upload sits in a folder of its own inside the exchange folder, which is why the parent is
  // taken twice.
  EXPECT_EQ(std::filesystem::path(path).parent_path().parent_path(), dir_);
  EXPECT_EQ(read(path), bytes);
  EXPECT_TRUE(app_->isUpload(path));
  // Lying in the exchange folder is not enough: a path counts as an upload only if the application
  // received it.
  EXPECT_FALSE(app_->isUpload(dir_ + "/elsewhere.bin"));
}

TEST_F(FileExchange, RefusedUploadsLeaveNothing) {
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  // The wrong token has the right length, and "%zz" is not a valid percent escape. That last row
  // carries the real token, so its 400 is about the name alone.
  const Case cases[] = {
      {"no token", {{std::string(UploadNameHeader), "a.bin"}}, 403},
      {"wrong token",
       {{std::string(TokenHeader), std::string(64, 'a')}, {std::string(UploadNameHeader), "a.bin"}},
       403},
      {"bad name", withToken({{std::string(UploadNameHeader), "%zz"}}), 400},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto res = c.Post(std::string(UploadPath), k.headers, "some bytes", "application/octet-stream");
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, k.status) << k.what;
    // Checked after each row, so a leftover is blamed on the request that made it.
    EXPECT_EQ(filesInExchange(), 0u) << k.what;
  }
  // A body of undeclared length (chunked) is refused before it is read.
  auto chunked = c.Post(
      std::string(UploadPath), withToken({{std::string(UploadNameHeader), "a.bin"}}),
      [](std::size_t offset, httplib::DataSink& sink) {
        // The provider was given without a length, so httplib sends the body chunked; done() ends
        // it after five bytes.
        if (offset == 0) sink.write("chunk", 5);
        sink.done();
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 411);
  EXPECT_EQ(filesInExchange(), 0u);
}

// The head declares 16,777,217 bytes, one more than 16 MiB, while the body sent is empty. The 413
// can therefore come only from the declared length.
TEST_F(FileExchange, OtherRoutesKeepTheirBodyCap) {
  // Declared past the cap: refused on its head, before any of it is read.
  httplib::Headers h = withToken({{"Content-Length", std::to_string((16u << 20) + 1)}});
  auto c = client();
  auto res = c.Post("/__velmora/call", h, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST_F(FileExchange, AStagedFileIsDownloadedOnceAndThenGone) {
  // Staging only hands out a path; the caller writes the file there, as the next lines do.
  auto staged = app_->stageDownload("velmora-backup-2026-12-18.velmora");
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(std::filesystem::path(*staged).filename(), "velmora-backup-2026-12-18.velmora");
  const std::string bytes(200000, 'v');
  std::ofstream(*staged, std::ios::binary) << bytes;
  const std::string url =
      std::string(DownloadPath) + "?path=" + httplib::detail::encode_query_param(*staged);
  auto c = client();
  // A refusal must not use up the download: the same address still works with the token just
  // below.
  auto refused = c.Get(url);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << "no token";
  auto got = c.Get(url, withToken());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->body, bytes);
  auto again = c.Get(url, withToken());
  ASSERT_TRUE(again);
  // The file is gone after one complete download, so a repeated request finds nothing, on the
  // server or on disk.
  EXPECT_EQ(again->status, 404);
  EXPECT_FALSE(std::filesystem::exists(*staged));
  // Only staged files are served, never another file of the machine.
  auto other = c.Get(std::string(DownloadPath) + "?path=%2Fetc%2Fpasswd", withToken());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

}  // namespace
}  // namespace velmora::shell
