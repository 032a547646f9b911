// The transport's internal pieces, shared between its files, its tests and its fuzz harnesses.
// Not part of the package's contract.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>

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

[[nodiscard]] bool ownVaultConfirmed(const ident& self, const ident& peer, bool peerKnown);
[[nodiscard]] Result<handshakeResult> handshakeServer(net::Conn& c,
                                                      std::vector<pinCandidate> candidates,
                                                      const ident& self, Duration timeout);
[[nodiscard]] Result<handshakeResult> handshakeClient(net::Conn& c, clientCreds creds,
                                                      Duration timeout);

class handshakeSemaphore {
 public:
  explicit handshakeSemaphore(int n) : free_(n) {}
  // False when the context ended before a slot was free.
  bool acquire(const Context& ctx);
  void release();

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  int free_;
};

// Runs `fn` on a detached worker; the shared state it captures keeps what it needs alive.
void spawn(std::function<void()> fn);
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

// The accept loop both listeners share: retries transient failures with a growing pause, ends on
// the first lasting one (closing the listener), and serves each connection on its own worker.
void acceptLoop(net::Listener& ln, WaitGroup& wg, const Context& ctx,
                const std::function<void(net::ConnPtr)>& serve);
void acceptLoop(const std::function<Result<net::ConnPtr>(bool*)>& accept,
                const std::function<void()>& closeListener, WaitGroup& wg, const Context& ctx,
                const std::function<void(net::ConnPtr)>& serve);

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
  // Waits until every posted message was written.
  [[nodiscard]] Status flush();
  // Wakes every wait; what was not written is dropped and its plaintext wiped.
  void abort();

 private:
  enum class state : std::uint8_t { free, queued, sealing, sealed };
  struct slot {
    Bytes frame;  // length, nonce, then the payload sealed in place
    std::size_t len = 0;
    std::uint64_t counter = 0;
    state st = state::free;
  };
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
  void abort();

 private:
  enum class state : std::uint8_t { free, read, opening, opened, broken };
  struct slot {
    Bytes box;  // nonce and ciphertext, kept until delivery so a wrong guess can be re-opened
    std::size_t len = 0;
    std::uint64_t seq = 0;    // the box's counter if no box before it fails
    std::uint64_t tried = 0;  // the counter the worker opened under
    // The plaintext, handed out as it is; the next one is allocated by the reading caller, since
    // buffers made and freed on different threads went back to the system each time.
    Bytes out;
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
  std::size_t bytes_ = 0;    // box bytes held
  std::uint64_t rx_ = 0;     // the counter the head box must carry
  std::uint64_t seq_ = 0;    // seq of the next box read
  std::uint64_t shift_ = 0;  // failed boxes handed out so far, which used up no counter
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

  void serve(const Context& ctx, net::ConnPtr conn, Queue<SessionPtr> q);

  ChannelConfig cfg_;
  std::function<PINSet()> pins_;
  std::function<void(const std::string&)> onAuthFail_;
  std::function<bool(const std::string&)> allowHandshake_;
  handshakeSemaphore handshakes_{maxConcurrentHandshakes};
  std::unique_ptr<net::Listener> ln_;
  std::string addr_;
};

}  // namespace velmora::transport
