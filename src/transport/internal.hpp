// The transport's internal pieces, shared between its files, its tests and its fuzz harnesses.
// Not part of the package's contract.
#pragma once

#include <atomic>
#include <condition_variable>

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
[[nodiscard]] Status readN(net::Conn& c, std::span<std::uint8_t> out);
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
