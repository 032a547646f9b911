// Strangers on the LAN: floods of idle connections, stalled handshakes, junk tokens and huge
// length prefixes from 127.0.0.1, while an honest device dialling from 127.0.0.2 still gets
// through in time and the listeners' threads, descriptors and memory stay under their caps.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "helpers.hpp"

namespace velmora::transport {
namespace {

using namespace testing;

const std::string kPair = "vault-pair-secret";
const std::string kGuest = "482913";
const preAuthLimits kLimits{};

// --- What the process holds, read from /proc -------------------------------------------------

long statusField(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  return -1;
}
long threadCount() {
  return statusField("Threads");
}
long rssMiB() {
  return statusField("VmRSS") / 1024;
}
long fdCount() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The highest thread and descriptor counts seen while it runs; `own` descriptors (the flood's)
// are left out.
class Peaks {
 public:
  explicit Peaks(long own) : own_(own) {
    sampler_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        threads_ = std::max(threads_.load(), threadCount());
        fds_ = std::max(fds_.load(), fdCount() - own_);
        rss_ = std::max(rss_.load(), rssMiB());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  long threads() { return stop(), threads_.load(); }
  long fds() { return stop(), fds_.load(); }
  long rss() { return stop(), rss_.load(); }

 private:
  void stop() {
    if (sampler_.joinable()) {
      sampler_.request_stop();
      sampler_.join();
    }
  }
  long own_;
  std::atomic<long> threads_{0}, fds_{0}, rss_{0};
  std::jthread sampler_;
};

// Idle connections from one loopback address, each a bare descriptor: no thread, no buffer.
class Flood {
 public:
  Flood(const std::string& to, int n, const char* from = "127.0.0.1") {
    std::string host;
    int port = 0;
    EXPECT_TRUE(net::splitHostPort(to, host, port));
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    }
  }
  ~Flood() {
    for (int fd : fds_) ::close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  [[nodiscard]] int size() const { return static_cast<int>(fds_.size()); }
  // The same bytes on every connection, once it is connected.
  void send(ByteView b) const {
    for (int fd : fds_) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 2000) == 1) (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    }
  }
  // Connections the listener has closed: they read as ended or reset.
  [[nodiscard]] int closedByPeer() const {
    int n = 0;
    for (int fd : fds_) {
      char c = 0;
      const auto r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS)) ++n;
    }
    return n;
  }

 private:
  std::vector<int> fds_;
};

bool eventually(const std::function<bool()>& cond, Duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The owner's guest lockout: a source with `limit` failed attempts is refused.
struct Lockout {
  int limit = 5;
  std::mutex m;
  std::map<std::string, int> fails;
  bool allow(const std::string& h) {
    std::lock_guard l(m);
    return fails[h] < limit;
  }
  void fail(const std::string& h) {
    std::lock_guard l(m);
    ++fails[h];
  }
  int failures(const std::string& h) {
    std::lock_guard l(m);
    return fails[h];
  }
};

// The node under attack, serving both listeners with the owner's lockout.
struct Target {
  Lockout lock;
  std::atomic<int> derivations{0};  // handshakes that got as far as the token check
  NodeConfig cfg;
  std::unique_ptr<Node> node;
  std::stop_source stop;
  Queue<SessionPtr> sessions;
  Queue<Message> inbox;

  explicit Target(Duration timeout) {
    cfg.PIN = bytesOf(kPair);
    cfg.Self = selfPeer(2, 7);
    cfg.Interval = 1s;
    cfg.Timeout = timeout;
    cfg.BindHost = "127.0.0.1";
    cfg.PINs = [this] {
      ++derivations;
      PINSet s;
      s.Pair = bytesOf(kPair);
      s.Guests = {bytesOf(kGuest)};
      return s;
    };
    cfg.OnAuthFail = [this](const std::string& h) { lock.fail(h); };
    cfg.AllowHandshake = [this](const std::string& h) { return lock.allow(h); };
    auto n = NewNode(cfg);
    EXPECT_TRUE(n) << n.error().text();
    node = std::move(*n);
    sessions = node->AcceptStream(Context{stop.get_token()});
    inbox = *node->Listen(Context{stop.get_token()});
  }
  ~Target() { stop.request_stop(); }
  [[nodiscard]] Peer peer() const { return peerOf(*node, cfg); }
};

// A device of the same vault dialling from the second loopback address: a stream and a channel
// message must both get through within `limit`.
void honestDeviceGetsThrough(Target& t, Duration limit) {
  NodeConfig c;
  c.PIN = bytesOf(kPair);
  c.Self = selfPeer(1, 7);
  c.Timeout = 10s;
  c.BindHost = "127.0.0.1";
  c.DialFrom = "127.0.0.2";
  auto a = NewNode(c);
  ASSERT_TRUE(a) << a.error().text();
  const auto start = Clock::now();
  const Context ctx{{}, start + limit};
  auto s = (*a)->DialStream(ctx, t.peer());
  ASSERT_TRUE(s) << s.error().text();
  auto in = t.sessions.recvFor(limit);
  ASSERT_TRUE(in);
  auto sent = (*a)->Send(ctx, t.peer(), bytesOf("still here"));
  ASSERT_TRUE(sent) << sent.error().text();
  auto m = t.inbox.recvFor(limit);
  ASSERT_TRUE(m);
  EXPECT_EQ(util::asChars(m->Payload), "still here");
  EXPECT_TRUE(m->From.Addr.starts_with("127.0.0.2:")) << m->From.Addr;
  EXPECT_LT(Clock::now() - start, limit);
}

// Threads: each listener runs at most its pool beside its accept and closer workers.
// Descriptors: two per connection the listeners hold (socket and wake-up), within the budget.
void expectUnderCaps(Peaks& p, long threads0, long fds0) {
  EXPECT_LE(p.threads() - threads0, 2 * (kLimits.workers + 2) + 8);
  EXPECT_LE(p.fds() - fds0, 2 * 2 * kLimits.pending + 16);
}

TEST(Flood, IdleConnectionsLeaveRoomForAnHonestDevice) {
  Target t(2s);
  const long threads0 = threadCount(), fds0 = fdCount(), rss0 = rssMiB();
  Flood stream(t.node->StreamAddr(), 500), channel(t.node->Addr(), 500);
  ASSERT_EQ(stream.size() + channel.size(), 1000);
  Peaks peaks(stream.size() + channel.size());
  // Beyond the per-source cap every connection is closed at once.
  EXPECT_TRUE(eventually(
      [&] {
        return stream.closedByPeer() >= stream.size() - kLimits.perHost &&
               channel.closedByPeer() >= channel.size() - kLimits.perHost;
      },
      10s));
  honestDeviceGetsThrough(t, 5s);
  expectUnderCaps(peaks, threads0, fds0);
  EXPECT_LE(peaks.rss() - rss0, 64);
  // The ones admitted are closed at the version deadline; silence before the hello is no attempt.
  EXPECT_TRUE(eventually([&] { return stream.closedByPeer() == stream.size(); }, 10s));
  EXPECT_EQ(t.lock.failures("127.0.0.1"), 0);
}

// A peer that sends its hello and stalls keeps no handshake slot: an honest device is served at
// once, and the stalls count against their source until its lockout refuses it at the door.
TEST(Flood, StalledHandshakesHoldNoSlotAndCountAgainstTheirSource) {
  Target t(5s);
  const long threads0 = threadCount(), fds0 = fdCount();
  const auto hello = ourHello.Marshal();
  Flood stream(t.node->StreamAddr(), 40), channel(t.node->Addr(), 40);
  stream.send(hello);
  channel.send(hello);
  Peaks peaks(stream.size() + channel.size());
  honestDeviceGetsThrough(t, 4s);  // well before the stalls' deadline
  expectUnderCaps(peaks, threads0, fds0);

  EXPECT_TRUE(eventually([&] { return t.lock.failures("127.0.0.1") >= 2 * kLimits.perHost; }, 15s));
  EXPECT_EQ(t.lock.failures("127.0.0.2"), 0);
  Flood after(t.node->StreamAddr(), 1);
  after.send(hello);
  EXPECT_TRUE(eventually([&] { return after.closedByPeer() == 1; }, 2s));
  const int derived = t.derivations;
  EXPECT_EQ(derived, 2);  // the honest device's two handshakes, nobody else's
}

// Handshakes that complete with a wrong secret, as fast as one source can send them: the lockout
// stops them at the gate, so only a bounded number ever reach the costly token check.
TEST(Flood, JunkTokensAreLockedOut) {
  Target t(5s);
  std::atomic<int> attempts{0};
  std::stop_source stop;
  auto junk = [&](std::string addr) {
    return async([&, addr] {
      while (!stop.stop_requested() && attempts < 400) {
        ++attempts;
        auto conn = net::dialTCP(Context{}, addr, "127.0.0.1");
        if (!conn) continue;
        clientCreds creds;
        creds.secret = SecretBytes::copyOf(bytesOf("a-guessed-secret"));
        creds.cls = TrustOwnPair;
        creds.self = {id16(9), id16(7)};
        (void)handshakeClient(**conn, std::move(creds), 5s);
        (*conn)->close();
      }
    });
  };
  auto a = junk(t.node->Addr()), b = junk(t.node->StreamAddr()), c = junk(t.node->Addr());
  EXPECT_TRUE(eventually([&] { return t.lock.failures("127.0.0.1") >= t.lock.limit; }, 15s));
  honestDeviceGetsThrough(t, 5s);
  EXPECT_TRUE(eventually([&] { return attempts >= 100; }, 15s));
  stop.request_stop();
  a.get();
  b.get();
  c.get();
  // What got past the gate before the lockout took effect, plus the honest device's two.
  EXPECT_LE(t.derivations.load(), t.lock.limit + 2 * kLimits.perHost + 2);
  EXPECT_GE(attempts.load(), 100);
}

// An authenticated guest that announces huge boxes and sends a little of each: the reader's
// buffers follow the bytes that came, not the length claimed.
TEST(Flood, HugeLengthPrefixesCostOnlyWhatArrives) {
  Target t(5s);
  constexpr int guests = 16;
  const long rss0 = rssMiB();
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < guests; ++i) {
    auto conn = net::dialTCP(Context{}, t.node->StreamAddr(), "127.0.0.1");
    ASSERT_TRUE(conn) << conn.error().text();
    clientCreds creds;
    creds.secret = SecretBytes::copyOf(bytesOf(kGuest));
    creds.cls = TrustGuest;
    auto hs = handshakeClient(**conn, std::move(creds), 10s);
    ASSERT_TRUE(hs) << hs.error().text();
    conns.push_back(*conn);
  }
  std::vector<SessionPtr> accepted;
  std::vector<std::future<Result<SecretBytes>>> reads;
  for (int i = 0; i < guests; ++i) {
    auto s = t.sessions.recvFor(10s);
    ASSERT_TRUE(s);
    accepted.push_back(*s);
    if (i % 2 == 1) {
      ASSERT_TRUE((*s)->ReadAhead());
    }
    ASSERT_TRUE((*s)->SetReadDeadline(Clock::now() + 4s));
    reads.push_back(async([s = *s] { return s->Read(); }));
  }
  Bytes part(3 * boxStep / 2, 0x5a);
  putBoxLength(part.data(), maxBox);
  Peaks peaks(0);
  for (auto& c : conns) ASSERT_TRUE(c->write(part));
  std::this_thread::sleep_for(500ms);
  honestDeviceGetsThrough(t, 5s);
  for (auto& r : reads) {
    auto got = r.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(net::isTimeout(got.error())) << got.error().text();
  }
  // A whole declared box each would be over a gigabyte; what the sanitizers keep beside the
  // bytes actually touched (shadow memory, freed blocks held back) comes on top.
  EXPECT_LE(peaks.rss() - rss0, 320);
  for (auto& s : accepted) s->Close();
}

// Threads refused by the system: the connection in hand is closed and the listener pauses, and
// once threads are there again it serves as before.
std::atomic<bool> refuseThreads{false};
bool refusingStarter(std::function<void()>& fn) {
  if (refuseThreads) return false;
  std::thread(std::move(fn)).detach();
  return true;
}

TEST(Flood, ThreadsThatWillNotStartEndNothing) {
  Target t(2s);
  setThreadStarter(&refusingStarter);
  struct Restore {
    ~Restore() {
      refuseThreads = false;
      setThreadStarter(nullptr);
    }
  } restore;
  refuseThreads = true;
  {
    Flood stream(t.node->StreamAddr(), 300), channel(t.node->Addr(), 300);
    EXPECT_TRUE(
        eventually([&] { return stream.closedByPeer() >= 5 && channel.closedByPeer() >= 5; }, 10s));
    refuseThreads = false;
    honestDeviceGetsThrough(t, 8s);
  }
  // And again, on a listener that has been serving: it keeps going.
  refuseThreads = true;
  Flood more(t.node->StreamAddr(), 50);
  EXPECT_TRUE(eventually([&] { return more.closedByPeer() >= 1; }, 10s));
  refuseThreads = false;
  honestDeviceGetsThrough(t, 8s);
}

// --- The pool on its own -----------------------------------------------------------------------

net::ConnPtr connFrom(net::Listener& ln, const char* from, std::vector<net::ConnPtr>& keep) {
  auto c = net::dialTCP(Context{}, ln.addr(), from);
  EXPECT_TRUE(c) << c.error().text();
  keep.push_back(*c);
  auto s = ln.accept();
  EXPECT_TRUE(s) << s.error().text();
  return *s;
}

TEST(PreAuthPool, CapsPerSourceAndOverallAndTheWaitForAWorker) {
  auto ln = net::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::vector<net::ConnPtr> clients;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> served{0};
  auto hs = [&](const net::ConnPtr& c) -> std::function<void()> {
    ++served;
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
    c->close();
    return nullptr;
  };
  using A = preAuthPool::admitted;
  {
    preAuthPool pool(hs, {.workers = 2, .pending = 5, .perHost = 3, .wait = 300ms});
    std::vector<A> got;
    for (int i = 0; i < 4; ++i) got.push_back(pool.admit(connFrom(**ln, "127.0.0.1", clients)));
    for (int i = 0; i < 3; ++i) got.push_back(pool.admit(connFrom(**ln, "127.0.0.2", clients)));
    // Three from the first source, then two from the second fill the five places.
    EXPECT_EQ(got, (std::vector<A>{A::queued, A::queued, A::queued, A::refused, A::queued,
                                   A::queued, A::refused}));
    EXPECT_TRUE(eventually([&] { return served == 2; }, 5s));
    // The three waiting for one of the two busy workers outstay their wait.
    std::this_thread::sleep_for(400ms);
    {
      std::lock_guard l(m);
      release = true;
    }
    cv.notify_all();
    pool.close();
  }
  EXPECT_EQ(served.load(), 2);
  (void)(*ln)->close();
}

}  // namespace
}  // namespace velmora::transport
