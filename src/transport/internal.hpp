// The transport's internal pieces, shared between its files, its tests and its fuzz harnesses.
// Not part of the package's contract.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include "core/session.hpp"
#include "transport/net.hpp"
#include "transport/transport.hpp"

namespace velmora::transport {

// --- Discovery ---------------------------------------------------------------------------------
inline constexpr int discoveryPort = 55333;
inline constexpr std::size_t maxAnnounceLen = 2048;
inline constexpr int loopbackTries = 16;
inline constexpr Duration readTimeout = std::chrono::seconds(1);
inline constexpr std::size_t maxOSLen = 24;
inline constexpr std::size_t maxFormLen = 12;
inline constexpr std::size_t vaultIDHexLen = 32;
inline constexpr std::string_view announcePrefix = "tessary.disc.1 ";

const Error& errDiscoverConfig();
[[nodiscard]] Result<std::unique_ptr<net::UdpSocket>> listenDiscovery(
    int port, const std::vector<std::string>& hosts);
[[nodiscard]] std::string announceJSON(const DiscoverConfig& cfg);
void sendAnnounce(net::UdpSocket& sock, const DiscoverConfig& cfg);
[[nodiscard]] std::vector<std::string> announceTargets();
[[nodiscard]] std::optional<std::string> directedBroadcast(ByteView ip, ByteView mask);
[[nodiscard]] std::optional<Peer> parseAnnounce(ByteView datagram, const std::string& srcHost,
                                                const Peer& self);
[[nodiscard]] ID16 parseVaultIDHex(std::string_view s);
[[nodiscard]] std::string announceOS(const Peer& self);
[[nodiscard]] std::string announceForm(const Peer& self);

// --- Hello -------------------------------------------------------------------------------------
inline constexpr std::size_t protoHelloLen = 11;
inline constexpr std::uint8_t protoHelloHdrVer = 1;
inline constexpr std::string_view protoHelloMagic = "VLMP";
inline constexpr Duration versionReadTimeout = std::chrono::seconds(4);
inline constexpr Duration handshakeTimeout = std::chrono::seconds(10);
inline constexpr ProtoHello ourHello{ProtoMin, ProtoMax,
                                     CapVaultTransfer | CapSavedDevices | CapPairOnly};

const Error& errVersionNotReceived();
const Error& errHandshakeAborted();

[[nodiscard]] Result<Negotiated> negotiateWith(const ProtoHello& ours, const ProtoHello& peer,
                                               std::uint32_t required);
struct HelloRead {
  ProtoHello hello;
  bool spoke = false;
};
[[nodiscard]] Status writeProtoHello(net::Conn& c, const ProtoHello& h);
// On failure the error comes with `spoke` as known so far.
[[nodiscard]] std::expected<HelloRead, std::pair<Error, bool>> readProtoHello(net::Conn& c);
[[nodiscard]] Status writeProtoReply(net::Conn& c, bool spoke, const Result<Negotiated>& result);
[[nodiscard]] Result<Negotiated> protoStepServer(net::Conn& c, Duration timeout);
[[nodiscard]] Result<Negotiated> protoStepClient(net::Conn& c, Duration timeout);
[[nodiscard]] Status checkPeerProto(const Peer& p);
[[nodiscard]] ProtoHello peerProtoHello(const Peer& p);
[[nodiscard]] TimePoint handshakeDeadline(Duration timeout);
[[nodiscard]] TimePoint versionDeadline(Duration timeout);
[[nodiscard]] Error protoMismatchError(const ProtoHello& peer, const ProtoHello& ours);
[[nodiscard]] Error protoLegacyError();
[[nodiscard]] Error protoDowngradeError(std::uint32_t missing);
[[nodiscard]] Error protoReadErr(const Error& e);
[[nodiscard]] Error versionReadErr(std::string_view stage, const Error& e);
[[nodiscard]] Error handshakeReadErr(std::string_view stage, const Error& e);

// --- Box framing -------------------------------------------------------------------------------
inline constexpr std::uint32_t maxHandshakeBox = 4096;
inline constexpr std::uint32_t maxBox = 67108864;

// io.ReadFull: EOF when nothing was read, unexpected EOF when part was.
[[nodiscard]] Status readN(net::Conn& c, std::span<std::uint8_t> out,
                           std::optional<TimePoint> deadline = std::nullopt);
// Reads `n` bytes into the front of `out`, which grows as they arrive, at most `boxStep` at a
// time: a length prefix alone never makes a reader allocate more than that.
inline constexpr std::size_t boxStep = std::size_t{1} << 20;
[[nodiscard]] Status readGrowing(net::Conn& c, Bytes& out, std::size_t n,
                                 std::optional<TimePoint> deadline = std::nullopt);
[[nodiscard]] Status writeBox(net::Conn& c, ByteView box);
[[nodiscard]] Result<Bytes> readBox(net::Conn& c, std::uint32_t limit);
// The length check of readBox on its own (for fuzzing the frame header).
[[nodiscard]] Result<std::uint32_t> boxLength(ByteView header4, std::uint32_t limit);

// --- Handshake ---------------------------------------------------------------------------------
inline constexpr std::size_t maxSavedCandidates = 64;
inline constexpr std::size_t maxPairingCandidates = 8;
inline constexpr std::size_t maxGuestCandidates = 4;
inline constexpr std::uint8_t protoIdent = 2;
inline constexpr std::size_t identLen = 32;
inline constexpr int maxConcurrentHandshakes = 8;
inline constexpr std::string_view handshakeAD = "handshake";

const Error& errChannelBadPIN();

struct ident {
  ID16 dev{};
  ID16 vault{};
  [[nodiscard]] bool devKnown() const;
  [[nodiscard]] bool vaultKnown() const;
  [[nodiscard]] std::array<std::uint8_t, identLen> bytes() const;
  static ident from(ByteView b);
};
[[nodiscard]] ident identOf(const Peer& p);
[[nodiscard]] std::optional<ID16> parseDeviceID(std::string_view hex);
[[nodiscard]] std::string deviceIDHex(const ID16& id);

enum tokenKDF : std::uint8_t { kdfPBKDF2 = 0, kdfHKDF = 1 };

struct pinCandidate {
  SecretBytes secret;
  TrustClass cls = TrustGuest;
  std::uint64_t tag = 0;
  std::uint8_t kdf = kdfPBKDF2;
  [[nodiscard]] Result<SecretBytes> token(ByteView salt) const;
};
[[nodiscard]] std::vector<pinCandidate> listCandidates(const PINSet& set);

struct clientCreds {
  SecretBytes secret;
  ident self;
  TrustClass cls = TrustGuest;
  ID16 wantDev{};
  bool wantDevKnown = false;
  bool demand = false;
  [[nodiscard]] Result<SecretBytes> token(ByteView salt) const;
};
[[nodiscard]] Result<clientCreds> credsFor(const ChannelConfig& cfg, const Peer& peer);

struct handshakeResult {
  SecretBytes key;
  TrustClass cls = TrustGuest;
  std::uint64_t tag = 0;
  Negotiated proto;
  ident peer;
  bool peerKnown = false;
};

class handshakeSemaphore;

// What the listening side brings to one handshake.
struct serverAuth {
  // The credentials to try; asked for once the client's token has arrived.
  std::function<std::vector<pinCandidate>()> candidates;
  // The listener's slots for the token derivations; absent means no limit.
  handshakeSemaphore* slots = nullptr;
  // The listener's end gives up the wait for a slot.
  Context ctx;
  // Out: the version step succeeded, so a later failure is the peer's attempt gone wrong.
  bool helloDone = false;
  // Told once the peer's hello has arrived (may be absent).
  std::function<void()> onHello;
};
const Error& errNoHandshakeSlot();

[[nodiscard]] bool ownVaultConfirmed(const ident& self, const ident& peer, bool peerKnown);
[[nodiscard]] Result<handshakeResult> handshakeServer(net::Conn& c, serverAuth& auth,
                                                      const ident& self, Duration timeout);
[[nodiscard]] Result<handshakeResult> handshakeServer(net::Conn& c,
                                                      std::vector<pinCandidate> candidates,
                                                      const ident& self, Duration timeout);
// Whether a failed server handshake counts against the source in a listener's lockout: any
// failure after the hello (a wrong secret, a stall, an abort) and silence until the hello's
// deadline, but not the listener's own end, its lack of a free slot, nor a connection it closed
// itself.
[[nodiscard]] bool countsAsFailedAuth(const serverAuth& auth, const Error& e);
[[nodiscard]] Result<handshakeResult> handshakeClient(net::Conn& c, clientCreds creds,
                                                      Duration timeout);

// Slots handed out first come, first served, so a stream of strangers cannot keep one waiter
// from ever getting its turn.
class handshakeSemaphore {
 public:
  explicit handshakeSemaphore(int n) : free_(n) {}
  // False when the context ended before a slot was free.
  bool acquire(const Context& ctx);
  void release();

  // Gives its slot back on every path out of a scope.
  class held {
   public:
    explicit held(handshakeSemaphore* s = nullptr) : s_(s) {}
    ~held() {
      if (s_ != nullptr) s_->release();
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;

   private:
    handshakeSemaphore* s_;
  };

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  int free_;
  std::uint64_t nextTicket_ = 0;
  std::deque<std::uint64_t> waiting_;
};

// The token derivations of every listener in the process share these slots: they are the costly
// step, and strangers reaching two listeners (or two nodes) must not get twice the processor.
handshakeSemaphore& derivationSlots();

// Starts `fn` on a detached thread; false (with `fn` not run) when the system cannot start one.
using threadStarter = bool (*)(std::function<void()>& fn);
// Replaces how spawn starts threads (tests inject failures); nullptr restores the default.
void setThreadStarter(threadStarter s);
// Runs `fn` on a detached worker; the shared state it captures keeps what it needs alive. False
// when no thread could be started: `fn` was not run, and what it captured is released.
[[nodiscard]] bool spawn(std::function<void()> fn);
// Waits until every spawned worker has ended; false when `limit` passed first.
[[nodiscard]] bool waitForWorkers(Duration limit);

// Counts running workers so a closer can wait for all of them.
class WaitGroup {
 public:
  void add() {
    std::lock_guard l(m_);
    ++n_;
  }
  void done() {
    std::lock_guard l(m_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// --- Work before authentication --------------------------------------------------------------

// What one listener spends on connections that have not authenticated yet. An honest device has
// one or two connections in its handshake at a time; the caps sit far above that and far below
// what would run the process out of threads or descriptors (two per connection).
struct preAuthLimits {
  // Threads running handshakes: one for each admitted connection, so a connection let in never
  // waits behind strangers that stall on the wire.
  int workers = 64;
  int pending = 64;  // connections admitted and not yet authenticated, waiting ones included
  int perHost = 16;  // of those, from one source address
  // Longest wait for a worker: the peer's hello is due by then anyway.
  Duration wait = versionReadTimeout;
};

// Runs the handshakes of one listener on a bounded pool of workers. A connection from a source at
// its cap is closed at once. When the pool is full, a newcomer takes the place of the oldest
// connection that has not sent its hello yet, taken from the source holding the most places, as
// long as that source still holds more than the newcomer's once they swap: silent strangers give
// way to an honest device, while sources that already hold their fair share cannot push each
// other out in an endless round. One that waited for a worker past its version deadline is
// closed unserved. What a connection needs after it authenticated runs on a thread of its own,
// outside the budget. Thread safety: every method may be called from any thread.
class preAuthPool {
 public:
  // Runs the handshake of one connection and returns what is left to do after it (may be
  // empty); `spoke` is called once the peer's hello has arrived, after which the connection is
  // no longer given up for a newcomer. Anything it throws closes that connection and nothing
  // else.
  using Handshake =
      std::function<std::function<void()>(const net::ConnPtr&, const std::function<void()>& spoke)>;
  explicit preAuthPool(Handshake hs, preAuthLimits lim = {});
  ~preAuthPool();
  preAuthPool(const preAuthPool&) = delete;
  preAuthPool& operator=(const preAuthPool&) = delete;

  enum class admitted : std::uint8_t { queued, refused, noThread };
  // Queues the connection or closes it. `noThread`: no worker could be started, the connection
  // was closed and the caller should pause before the next one. A newcomer queued into a full
  // pool has closed a silent connection in its place.
  admitted admit(net::ConnPtr c);
  // Refuses new connections, closes every queued and running one, and waits until every worker
  // and every after-authentication task has ended.
  void close();

 private:
  struct item {
    net::ConnPtr conn;
    std::string host;
    TimePoint deadline;
    std::uint64_t seq = 0;  // order of admission
    bool spoke = false;     // its hello arrived
    bool counted = true;    // still holds its place (false once given up for a newcomer)
  };
  using itemPtr = std::shared_ptr<item>;
  void work();
  void leave(item& it);  // under m_; gives the place back once
  // Under m_: the connection a newcomer from a source holding `held` places may replace.
  itemPtr victimFor(int held) const;
  void runTask(std::function<void()>& task);

  Handshake hs_;
  preAuthLimits lim_;
  std::mutex m_;
  std::condition_variable work_, ended_;
  std::deque<itemPtr> queue_;
  std::vector<itemPtr> running_;
  std::uint64_t seq_ = 0;
  std::unordered_map<std::string, int> perHost_;
  int pending_ = 0;  // queued or in a handshake
  int workers_ = 0;
  int idle_ = 0;
  int tasks_ = 0;  // after-authentication tasks still running
  bool closed_ = false;
};

// How long an idle pool worker stays for the next connection before it ends.
inline constexpr Duration preAuthIdle = std::chrono::seconds(1);

// The accept loop both listeners share: retries transient failures and failed thread starts with
// a growing pause, ends on the first lasting failure (closing the listener), and hands every
// connection to `admit`, which returns false when the loop should pause.
void acceptLoop(net::Listener& ln, const Context& ctx,
                const std::function<bool(net::ConnPtr)>& admit);
void acceptLoop(const std::function<Result<net::ConnPtr>(bool*)>& accept,
                const std::function<void()>& closeListener, const Context& ctx,
                const std::function<bool(net::ConnPtr)>& admit);

// Serves one listener: an accept worker admits connections (the gate first, then the pool's
// caps), the pool runs their handshakes, and a closer waits for the context's end or the
// listener's close, then closes the listener, waits for every worker and calls `finish`.
// `hs` is handed the run's own context, which ends in both cases. When no thread can be
// started for the run, the listener is closed and `finish` runs at once.
using listenerHandshake = std::function<std::function<void()>(const Context&, const net::ConnPtr&,
                                                              const std::function<void()>& spoke)>;
void serveListener(std::shared_ptr<void> owner, net::Listener& ln, const Context& ctx,
                   std::function<bool(const std::string&)> gate, listenerHandshake hs,
                   std::function<void()> finish, preAuthLimits lim = {});

// --- Sessions ----------------------------------------------------------------------------------
enum sessionRole : std::uint8_t { roleClient = 'c', roleServer = 's' };

[[nodiscard]] SessionPtr makeSession(net::ConnPtr conn, handshakeResult r, sessionRole role);

// The associated data of one session message: the sender's role byte, then its counter.
[[nodiscard]] std::array<std::uint8_t, 9> sessionAD(std::uint8_t role, std::uint64_t counter);
void putBoxLength(std::uint8_t* p, std::uint32_t n);

// A single core seals or opens AES-GCM at about the speed loopback copies bytes, so a stream that
// seals and writes in turn runs at half the plain rate. The pipes below spread whole messages over
// worker threads and overlap them with the socket: each message is sealed under its own counter
// and a fresh nonce, so messages can be sealed or opened in any order while the wire keeps theirs.
inline constexpr std::size_t pipeSlots = 8;
// Bytes a read-ahead holds before it waits for the reader; a single larger box still passes.
inline constexpr std::size_t readAheadBytes = std::size_t{8} << 20;
// Frame buffers above this are given back after use instead of staying with the pipe.
inline constexpr std::size_t keptFrame = std::size_t{4} << 20;
[[nodiscard]] unsigned pipeWorkers();

// Seals posted messages on workers and writes them in posting order from a writer thread, which
// seals the next message itself when no worker has taken it up yet.
// Thread safety: post and flush from one thread at a time (the session's write lock); abort from
// any. `conn` and `key` outlive the pipe.
class sealPipe {
 public:
  sealPipe(net::Conn& conn, ByteView key, std::uint8_t role);
  ~sealPipe();
  sealPipe(const sealPipe&) = delete;
  sealPipe& operator=(const sealPipe&) = delete;

  // Copies the payload into a free slot, waiting while all are busy. An earlier message's
  // failure comes back here (and from every later call): the stream is broken after it.
  [[nodiscard]] Status post(ByteView payload, std::uint64_t counter);
  // As post, but fill writes the payload (at most max bytes, byte lineAt on a cache line)
  // straight into the slot it is sealed in and returns its length; 0 posts nothing. posted tells
  // whether the counter was used.
  [[nodiscard]] Status postFilled(std::size_t max, std::size_t lineAt, std::uint64_t counter,
                                  const Session::Filler& fill, bool& posted);
  // Waits until every posted message was written.
  [[nodiscard]] Status flush();
  // Wakes every wait; what was not written is dropped and its plaintext wiped.
  void abort();

 private:
  enum class state : std::uint8_t { free, queued, sealing, sealed };
  struct slot {
    Bytes frame;  // from off: length, nonce, then the payload sealed in place
    std::size_t off = 0;
    std::size_t len = 0;
    std::uint64_t counter = 0;
    state st = state::free;
  };
  static constexpr std::size_t line = 64;
  // Waits for a free slot, sizes it for a payload of max bytes and lets put fill (and, when no
  // worker is idle, seal) it; put returns whether the slot is to be sent, else it stays free.
  [[nodiscard]] Status place(std::size_t max, std::size_t lineAt, std::uint64_t counter,
                             const std::function<Result<bool>(slot&, bool)>& put);
  void sealLoop();
  void writeLoop();
  // Seals `from`, or the payload already in the slot, into the slot's frame.
  [[nodiscard]] Status seal(slot& s, std::optional<ByteView> from = std::nullopt) const;
  void fail(Error e);
  void wakeAll();

  net::Conn& conn_;
  ByteView key_;
  std::uint8_t role_;
  std::mutex m_;
  // One per kind of waiter, so a hand-over wakes only the thread it concerns.
  std::condition_variable queued_, sealed_, freed_;
  std::array<slot, pipeSlots> slots_;
  std::size_t head_ = 0;  // oldest slot in use
  std::size_t used_ = 0;
  unsigned idle_ = 0;        // workers waiting for a message
  std::size_t waiting_ = 0;  // messages queued that nobody took up yet
  std::optional<Error> err_;
  bool aborted_ = false;
  std::vector<std::jthread> threads_;  // last: started once the rest exists
};

// Reads whole boxes ahead of the caller on a reader thread and opens them on workers while the
// next one arrives; next() opens the head itself when no worker has taken it up yet, and hands
// the messages out in order with exactly the results Session::Read gives one at a time. A box
// that fails to open does not use up its counter, as in a plain read, so the boxes behind it are
// opened again under the right one. Socket failures end the read-ahead and come back from every
// later next(). Thread safety: next from one thread at a time (the session's read lock); abort
// from any.
class openPipe {
 public:
  openPipe(net::Conn& conn, ByteView key, std::uint8_t peerRole, std::uint64_t rx);
  ~openPipe();
  openPipe(const openPipe&) = delete;
  openPipe& operator=(const openPipe&) = delete;

  [[nodiscard]] Result<SecretBytes> next(TimePoint deadline);
  // Takes back a message next() handed out, to open a later one of the same size into: a fresh
  // buffer is zero-filled before the cipher overwrites it, and that cost about a tenth of a bulk
  // transfer. The bytes stay until a message overwrites them or the pipe wipes them.
  void giveBack(SecretBytes b);
  void abort();

 private:
  enum class state : std::uint8_t { free, read, opening, opened, broken };
  struct slot {
    Bytes box;  // nonce and ciphertext, kept until delivery so a wrong guess can be re-opened
    std::size_t len = 0;
    std::uint64_t seq = 0;    // the box's counter if no box before it fails
    std::uint64_t tried = 0;  // the counter the worker opened under
    // The plaintext, handed out as it is; the next one is a buffer given back or else one
    // allocated by the reading caller, since buffers made and freed on different threads went
    // back to the system each time.
    SecretBytes out;
    std::optional<Error> openErr;
    std::optional<Error> err;  // broken: the socket's failure
    state st = state::free;
  };
  void readLoop();
  void openLoop();
  void open(slot& s, std::uint64_t counter) const;

  net::Conn& conn_;
  ByteView key_;
  std::uint8_t role_;
  std::mutex m_;
  std::condition_variable freed_, read_, opened_;
  std::array<slot, pipeSlots> slots_;
  std::size_t head_ = 0;
  std::size_t used_ = 0;
  std::size_t bytes_ = 0;           // box bytes held
  std::uint64_t rx_ = 0;            // the counter the head box must carry
  std::uint64_t seq_ = 0;           // seq of the next box read
  std::uint64_t shift_ = 0;         // failed boxes handed out so far, which used up no counter
  std::vector<SecretBytes> spare_;  // given back, not yet in a slot
  bool aborted_ = false;
  std::vector<std::jthread> threads_;
};

class sessionListener : public std::enable_shared_from_this<sessionListener> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<sessionListener>> create(
      ChannelConfig cfg, std::function<PINSet()> pins,
      std::function<void(const std::string&)> onAuthFail,
      std::function<bool(const std::string&)> allowHandshake);
  [[nodiscard]] Queue<SessionPtr> Accept(const Context& ctx);
  [[nodiscard]] std::string Addr() const { return addr_; }
  [[nodiscard]] Status Close() { return ln_->close(); }

  // The handshake of one connection; what it returns hands the session over.
  std::function<void()> handshake(const Context& ctx, const net::ConnPtr& conn,
                                  const std::function<void()>& spoke, Queue<SessionPtr> q);

  ChannelConfig cfg_;
  std::function<PINSet()> pins_;
  std::function<void(const std::string&)> onAuthFail_;
  std::function<bool(const std::string&)> allowHandshake_;
  std::unique_ptr<net::Listener> ln_;
  std::string addr_;
};

}  // namespace velmora::transport
