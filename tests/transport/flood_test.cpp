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
  // The listeners' workers call the lockout until they end: they must be gone before it is.
  ~Target() {
    stop.request_stop();
    if (node) (void)node->Close();
    EXPECT_TRUE(waitForWorkers(60s));
  }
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
  // The ones admitted are closed at the version deadline, and that silence counts against their
  // source as a failed attempt would.
  EXPECT_TRUE(eventually([&] { return stream.closedByPeer() == stream.size(); }, 10s));
  EXPECT_TRUE(eventually([&] { return t.lock.failures("127.0.0.1") >= 2 * kLimits.perHost; }, 10s));
  EXPECT_EQ(t.lock.failures("127.0.0.2"), 0);
}

// Connections to one listener from several source addresses, `perHost` from each, that send
// `opening` (perhaps nothing) once connected and are opened again as soon as the listener
// closes them. Bounded: it stops with the object, and after `maxOpens` connections in all.
class SustainedFlood {
 public:
  SustainedFlood(const std::string& to, std::vector<std::string> hosts, int perHost,
                 Bytes opening = {}, int maxOpens = 50000)
      : opening_(std::move(opening)), maxOpens_(maxOpens) {
    std::string host;
    int port = 0;
    EXPECT_TRUE(net::splitHostPort(to, host, port));
    dst_.sin_family = AF_INET;
    dst_.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &dst_.sin_addr);
    for (const auto& h : hosts)
      for (int i = 0; i < perHost; ++i) slots_.push_back({h});
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~SustainedFlood() {
    thread_.request_stop();
    thread_.join();
    for (auto& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  SustainedFlood(const SustainedFlood&) = delete;
  SustainedFlood& operator=(const SustainedFlood&) = delete;

  [[nodiscard]] int opens() const { return opens_; }
  [[nodiscard]] std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    std::string from;
    int fd = -1;
    bool sent = false;
    TimePoint closedAt{};
  };
  void open(Slot& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, s.from.c_str(), &src.sin_addr);
    (void)::bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    (void)::connect(s.fd, reinterpret_cast<const sockaddr*>(&dst_), sizeof dst_);
    s.sent = opening_.empty();
    ++opens_;
  }
  void run(const std::stop_token& st) {
    std::vector<pollfd> fds(slots_.size());
    while (!st.stop_requested()) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        auto& s = slots_[i];
        // A closed one comes back a little later, so a refusal at the door is no busy loop.
        if (s.fd < 0 && opens_ < maxOpens_ && now - s.closedAt >= 20ms) open(s);
        fds[i] = {s.fd, static_cast<short>(POLLIN | (s.sent ? 0 : POLLOUT)), 0};
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        auto& s = slots_[i];
        if (s.fd < 0 || fds[i].revents == 0) continue;
        if ((fds[i].revents & POLLOUT) && !s.sent) {
          (void)::send(s.fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
          s.sent = true;
        }
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[256];
          const auto r = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(s.fd);
            s.fd = -1;
            s.closedAt = Clock::now();
          }
        }
      }
    }
  }

  sockaddr_in dst_{};
  Bytes opening_;
  int maxOpens_;
  std::vector<Slot> slots_;
  std::atomic<int> opens_{0};
  std::jthread thread_;  // last: starts once the rest exists
};

std::vector<std::string> loopbackHosts(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A device of the same vault dials from 127.0.0.2 `tries` times, each a stream and a channel
// message; how many of them got both through within `limit`.
int honestTriesWithin(Target& t, int tries, Duration limit) {
  NodeConfig c;
  c.PIN = bytesOf(kPair);
  c.Self = selfPeer(1, 7);
  c.Timeout = 10s;
  c.BindHost = "127.0.0.1";
  c.DialFrom = "127.0.0.2";
  auto a = NewNode(c);
  EXPECT_TRUE(a) << a.error().text();
  if (!a) return 0;
  int ok = 0;
  for (int i = 0; i < tries; ++i) {
    const auto start = Clock::now();
    const Context ctx{{}, start + limit};
    auto s = (*a)->DialStream(ctx, t.peer());
    if (!s || !t.sessions.recvFor(limit)) continue;
    (*s)->Close();
    if (!(*a)->Send(ctx, t.peer(), bytesOf("still here")) || !t.inbox.recvFor(limit)) continue;
    if (Clock::now() - start < limit) ++ok;
  }
  return ok;
}

// Sustained floods on both listeners of `t` from `hosts`, `perHost` connections from each that
// send `opening` and stall: once each has opened `opens` connections, nine honest tries in ten
// get through in time and the node stays under its thread and descriptor caps.
void expectRoomBesideSustainedFloods(Target& t, const std::vector<std::string>& hosts, int perHost,
                                     const Bytes& opening, int opens) {
  const long threads0 = threadCount(), fds0 = fdCount();
  SustainedFlood stream(t.node->StreamAddr(), hosts, perHost, opening),
      channel(t.node->Addr(), hosts, perHost, opening);
  EXPECT_TRUE(eventually([&] { return stream.opens() >= opens && channel.opens() >= opens; }, 10s));
  Peaks peaks(static_cast<long>(stream.size() + channel.size()));
  EXPECT_GE(honestTriesWithin(t, 10, 3s), 9);
  expectUnderCaps(peaks, threads0, fds0);
}

// Sixty-four connections that send nothing, from four addresses, opened again whenever closed:
// with the lockout out of the way, newcomers from elsewhere still take the place of the silent.
TEST(Flood, ReopenedSilentConnectionsGiveWayToAnHonestDevice) {
  Target t(5s);
  t.lock.limit = 1 << 30;
  expectRoomBesideSustainedFloods(t, loopbackHosts("127.0.1.", 4), kLimits.perHost, {}, 64);
}

// Forty connections that send their hello and stall, each from an address of its own, opened
// again whenever closed: each holds a worker, none a place an honest device needs.
TEST(Flood, HelloThenStallFromManyAddressesLeavesRoom) {
  Target t(5s);
  const auto hello = ourHello.Marshal();
  expectRoomBesideSustainedFloods(t, loopbackHosts("127.0.2.", 40), 1,
                                  Bytes(hello.begin(), hello.end()), 40);
}

// Handshakes with a wrong secret from two hundred rotating addresses, too many for the lockout to
// catch in time: the derivations queue for the slots both listeners share, in turn, and an honest
// device waits behind a few of them at most.
TEST(Flood, JunkTokensFromRotatingAddressesLeaveRoom) {
  Target t(5s);
  const long threads0 = threadCount(), fds0 = fdCount();
  std::atomic<int> attempts{0};
  std::stop_source stop;
  auto junk = [&](int seed) {
    return async([&, seed] {
      for (int i = seed; !stop.stop_requested() && attempts < 3000; i += 3) {
        ++attempts;
        const std::string from = "127.0.3." + std::to_string(i % 200 + 1);
        auto conn = net::dialTCP(Context{}, i % 2 ? t.node->Addr() : t.node->StreamAddr(), from);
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
  auto a = junk(0), b = junk(1), c = junk(2);
  EXPECT_TRUE(eventually([&] { return t.derivations >= 20; }, 15s));
  Peaks peaks(0);
  EXPECT_GE(honestTriesWithin(t, 10, 3s), 9);
  expectUnderCaps(peaks, threads0, fds0);
  stop.request_stop();
  a.get();
  b.get();
  c.get();
}

// The stream and channel listeners draw on one budget of derivations: with every slot taken,
// neither gets an honest device through, and both do once the slots are free again.
TEST(Flood, BothListenersShareOneDerivationBudget) {
  Target t(10s);
  for (int i = 0; i < maxConcurrentHandshakes; ++i) ASSERT_TRUE(derivationSlots().acquire({}));
  NodeConfig c;
  c.PIN = bytesOf(kPair);
  c.Self = selfPeer(1, 7);
  c.Timeout = 10s;
  c.BindHost = "127.0.0.1";
  c.DialFrom = "127.0.0.2";
  auto a = NewNode(c);
  ASSERT_TRUE(a) << a.error().text();
  auto dial = async([&] { return (*a)->DialStream(Context{}, t.peer()); });
  auto send = async([&] { return (*a)->Send(Context{}, t.peer(), bytesOf("x")); });
  EXPECT_EQ(dial.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(send.wait_for(1ms), std::future_status::timeout);
  for (int i = 0; i < maxConcurrentHandshakes; ++i) derivationSlots().release();
  auto s = dial.get();
  EXPECT_TRUE(s) << s.error().text();
  auto sent = send.get();
  EXPECT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(t.inbox.recvFor(10s));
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
  auto hs = [&](const net::ConnPtr& c, const std::function<void()>&) -> std::function<void()> {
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

// A full pool: a newcomer from a source with few places takes the place of the oldest silent
// connection of the source holding the most; one that spoke keeps its place, and sources with
// their fair share do not push each other out.
TEST(PreAuthPool, NewcomersReplaceTheOldestSilentConnection) {
  auto ln = net::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::vector<net::ConnPtr> clients;
  std::atomic<int> heard{0};
  auto hs = [&heard](const net::ConnPtr& c,
                     const std::function<void()>& spoke) -> std::function<void()> {
    std::array<std::uint8_t, 1> b{};
    if (!readN(*c, b, Clock::now() + 30s)) return nullptr;
    spoke();
    ++heard;
    (void)readN(*c, b, Clock::now() + 30s);  // until the pool closes it
    return nullptr;
  };
  using A = preAuthPool::admitted;
  preAuthPool pool(hs, {.workers = 8, .pending = 4, .perHost = 4, .wait = 30s});
  auto from = [&](const char* host) { return pool.admit(connFrom(**ln, host, clients)); };
  ASSERT_EQ(from("127.0.0.1"), A::queued);
  ASSERT_TRUE(clients[0]->write(Bytes{1}));  // the first one speaks
  for (int i = 0; i < 3; ++i) ASSERT_EQ(from("127.0.0.1"), A::queued);
  auto closed = [&](std::size_t i) {
    std::array<std::uint8_t, 1> b{};
    auto r = clients[i]->read(b, Clock::now() + 5s);
    return !r && net::isEOF(r.error());
  };
  EXPECT_TRUE(eventually([&] { return heard == 1; }, 10s));
  EXPECT_EQ(from("127.0.0.2"), A::queued);
  EXPECT_TRUE(closed(1));  // the oldest silent one
  EXPECT_EQ(from("127.0.0.2"), A::queued);
  EXPECT_TRUE(closed(2));
  // Both sources hold two places now: neither gives way to the other any more.
  EXPECT_EQ(from("127.0.0.2"), A::refused);
  // A third source still takes the last silent place of the first.
  EXPECT_EQ(from("127.0.0.3"), A::queued);
  EXPECT_TRUE(closed(3));
  std::array<std::uint8_t, 1> b{};
  auto r = clients[0]->read(b, Clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::isTimeout(r.error()));  // the one that spoke is still served
  pool.close();
  (void)(*ln)->close();
}

}  // namespace
}  // namespace velmora::transport
