// The LAN peer transport: discovery by UDP announce, the "VLMP" version step, the X25519 handshake
// authenticated by a shared secret (own vault, saved device, pairing invite or guest PIN), one-
// message channels with their 30-byte envelope, encrypted stream sessions and the node that ties
// them together for the nearby-device features.
//
//   auto node = transport::NewNode(cfg);            // binds the channel and session listeners
//   auto peers = node->Discover(ctx);               // every valid announce, repeats included
//   auto msgs = node->Listen(ctx);                  // decrypted channel payloads
//   auto sessions = node->AcceptStream(ctx);        // authenticated incoming streams
//   auto s = node->DialStream(ctx, peer);           // an outgoing stream
//
// Thread safety: every function and method here may be called from several threads at once; a
// Session allows one reader and one writer in parallel (Post and ReadAhead add worker threads of
// the session's own, which end with Close). Callbacks in the configurations run on the
// transport's connection workers, concurrently, and must guard their own state.
// Ownership: secrets returned by the credential callbacks are handed over and wiped by the
// transport once used; a Session owns its socket and key and wipes the key on Close. Workers hold
// shared state, so a Node, ChannelServer or SessionHost may be destroyed while they wind down.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::transport {

using util::Bytes;
using util::ByteView;
using util::SecretBytes;
using Error = util::Error;
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;
using ID16 = std::array<std::uint8_t, 16>;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;
inline constexpr TimePoint noDeadline = TimePoint::max();

// --- Cancellation ------------------------------------------------------------------------------

// What ends a blocking call or a worker: a stop request, a deadline, or neither.
struct Context {
  std::stop_token stop;
  TimePoint deadline = noDeadline;

  [[nodiscard]] bool done() const noexcept;
  // "context deadline exceeded" once the deadline passed, else "context canceled".
  [[nodiscard]] Error err() const;
  // Blocks until done() or a stop request on `also`, whichever comes first. A context that can
  // never end waits for `also` alone; only when neither can ever happen does it return at once.
  void wait(std::stop_token also = {}) const;
  [[nodiscard]] Context withDeadline(TimePoint t) const {
    return Context{stop, std::min(deadline, t)};
  }
  [[nodiscard]] Context withTimeout(Duration d) const { return withDeadline(Clock::now() + d); }
};
const Error& ErrContextCanceled();
const Error& ErrContextDeadline();

// --- Queues ------------------------------------------------------------------------------------

// An unbuffered hand-over between workers: send() returns once a receiver took the value (or the
// sender gave up), recv() blocks until a value or the queue's close.
template <class T>
class Queue {
 public:
  Queue() : s_(std::make_shared<State>()) {}

  // False when the stop token or the deadline ended the wait, or the queue is closed.
  bool send(T v, std::stop_token stop = {}, TimePoint deadline = noDeadline) {
    auto p = std::make_shared<Pending>(Pending{std::move(v), false});
    std::unique_lock l(s_->m);
    if (s_->closed) return false;
    s_->items.push_back(p);
    s_->cv.notify_all();
    auto ready = [&] { return p->taken || s_->closed; };
    if (deadline == noDeadline)
      s_->cv.wait(l, stop, ready);
    else
      s_->cv.wait_until(l, stop, deadline, ready);
    if (p->taken) return true;
    std::erase(s_->items, p);
    return false;
  }
  // nullopt once the queue is closed and drained, or the stop token or deadline ended the wait.
  std::optional<T> recv(std::stop_token stop = {}, TimePoint deadline = noDeadline) {
    std::unique_lock l(s_->m);
    auto ready = [&] { return !s_->items.empty() || s_->closed; };
    if (deadline == noDeadline)
      s_->cv.wait(l, stop, ready);
    else
      s_->cv.wait_until(l, stop, deadline, ready);
    if (s_->items.empty()) return std::nullopt;
    auto p = s_->items.front();
    s_->items.pop_front();
    p->taken = true;
    s_->cv.notify_all();
    return std::move(p->value);
  }
  std::optional<T> recvFor(Duration d) { return recv({}, Clock::now() + d); }
  void close() {
    std::lock_guard l(s_->m);
    s_->closed = true;
    s_->cv.notify_all();
  }
  [[nodiscard]] bool closed() const {
    std::lock_guard l(s_->m);
    return s_->closed && s_->items.empty();
  }

 private:
  struct Pending {
    T value;
    bool taken;
  };
  struct State {
    mutable std::mutex m;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<Pending>> items;
    bool closed = false;
  };
  std::shared_ptr<State> s_;
};

// --- Peers and discovery -----------------------------------------------------------------------

inline constexpr std::uint32_t CapNone = 0;
inline constexpr std::uint32_t CapRequired = 0;
inline constexpr std::uint32_t CapVaultTransfer = 1;
inline constexpr std::uint32_t CapSavedDevices = 2;
inline constexpr std::uint32_t CapPairOnly = 4;
inline constexpr std::uint8_t ProtoMin = 1;
inline constexpr std::uint8_t ProtoMax = 2;
inline constexpr std::uint8_t ProtocolVersion = 2;

// A device seen on the network, or the local one.
struct Peer {
  std::string ID;  // 32 lower-case hex characters
  std::string Name;
  std::string Addr;        // "ip:port" of the one-message channel
  std::string StreamAddr;  // "ip:port" of the session listener; empty when none announced
  std::string OS;
  std::string Form;
  ID16 VaultID{};
  std::uint8_t Proto = 0;
  std::uint8_t ProtoMin = 0;
  std::uint8_t ProtoMax = 0;
  std::uint32_t Caps = 0;
};

struct DiscoverConfig {
  std::int64_t Port = 0;        // channel port to announce
  std::int64_t StreamPort = 0;  // session port to announce, 0 for none
  Peer Self;
  Duration Interval{};
  // Injection points; the defaults are the protocol's: UDP port 55333 on 0.0.0.0 then
  // 127.0.0.1..16 (each bound shared with other instances on this machine), announcing to the
  // broadcast targets of announceTargets().
  int DiscoveryPort = 0;                              // 0 = 55333
  std::vector<std::string> BindHosts;                 // empty = the default list
  std::function<std::vector<std::string>()> Targets;  // "ip:port" each; absent = broadcast
  // The name each announce carries, asked anew every time so a rename reaches peers without a
  // new run; absent = Self.Name.
  std::function<std::string()> Name;
};

// Checks the configuration, binds the discovery socket and starts the reader and the announcer;
// the queue closes when the run ends (its context ends, or a receive error stops the reader).
[[nodiscard]] Result<Queue<Peer>> Discover(const Context& ctx, DiscoverConfig cfg);

[[nodiscard]] std::string NormalizeForm(std::string_view form);
[[nodiscard]] std::string VaultIDHex(const ID16& id);

// --- Protocol hello ----------------------------------------------------------------------------

struct ProtoHello {
  std::uint8_t Min = 0;
  std::uint8_t Max = 0;
  std::uint32_t Caps = 0;

  [[nodiscard]] std::array<std::uint8_t, 11> Marshal() const;
  [[nodiscard]] Status Valid() const;
};
struct Negotiated {
  std::uint8_t Proto = 0;
  std::uint32_t Caps = 0;
};
[[nodiscard]] Result<ProtoHello> ParseProtoHello(ByteView b);
[[nodiscard]] Result<Negotiated> Negotiate(const ProtoHello& ours, const ProtoHello& peer);
[[nodiscard]] Error VersionMismatchError(std::uint8_t peer, std::uint8_t own);

// The longest a handshake window may last, whatever timeout a caller asks for: 10 s, as the
// protocol fixes it. Instances under test may raise it: a sanitizer build derives a PIN token
// many times more slowly than the product, and a busy machine slows it further, so both sides'
// derivations no longer fit in 10 s. Zero or less restores 10 s. Applies to windows started
// afterwards.
void SetHandshakeCeiling(Duration d);
[[nodiscard]] Duration HandshakeCeiling();

const Error& ErrProtocolVersionMismatch();
const Error& ErrProtoHelloMalformed();
const Error& ErrProtoUnexpectedReply();
const Error& ErrProtoDowngrade();

// --- Credentials and trust ---------------------------------------------------------------------

enum TrustClass : std::uint8_t {
  TrustGuest = 0,
  TrustOwnPair = 1,
  TrustSavedDevice = 2,
  TrustPairingPending = 3,
};
[[nodiscard]] std::string_view String(TrustClass c) noexcept;

struct TrustSecret {
  Bytes Secret;
  std::uint64_t Tag = 0;
};

// Every secret a listener accepts in one handshake.
struct PINSet {
  Bytes Pair;  // own-pair secret; empty for none
  std::vector<TrustSecret> Saved;
  std::vector<TrustSecret> Pairing;
  std::vector<Bytes> Guests;
  void Wipe() noexcept;
};

// The credential a dialling side uses for one peer.
struct PINEntry {
  Bytes Secret;
  TrustClass Class = TrustClass::TrustGuest;
  std::uint64_t Tag = 0;
  ID16 ExpectDev{};
};

struct ChannelConfig {
  std::int64_t Port = 0;
  Bytes PIN;  // fallback own-pair secret
  std::function<PINSet()> PINs;
  Duration Timeout{};
  Peer Self;
  std::function<Result<Bytes>(const Peer&)> PinFor;
  std::function<Result<PINEntry>(const Peer&)> PinForEntry;
  // The listener's lockout, as for the session listener: a source the gate refuses is closed at
  // once; a failed authentication after the hello (wrong secret, stall, abort) is reported.
  std::function<void(const std::string&)> OnAuthFail;
  std::function<bool(const std::string&)> AllowHandshake;
  std::string BindHost = "0.0.0.0";  // injection point; tests listen on 127.0.0.1
  std::string DialFrom;              // injection point: local host of outgoing connections
};

const Error& ErrPeerNotOwnVault();
const Error& ErrPeerIdentityMismatch();
const Error& ErrSavedDevicesUnsupported();

// --- One-message channels ----------------------------------------------------------------------

struct Message {
  Peer From;  // Addr, and ID/VaultID when the sender proved them
  Bytes Payload;
};

enum Kind : std::uint8_t {
  KindPing = 0,
  KindHello = 1,
  KindFileHead = 2,
  KindFileChunk = 3,
  KindFileEnd = 4,
  KindClip = 5,
  KindAck = 6,
  KindErr = 7,
};

inline constexpr std::size_t headerLen = 30;
inline constexpr std::size_t MaxMessageLen = 65536;

struct MessageEnvelope {
  std::uint8_t Ver = 0;
  std::uint8_t Kind = 0;
  ID16 TransferID{};
  std::uint64_t Seq = 0;
  Bytes Payload;

  // nullopt when the envelope would exceed MaxMessageLen.
  [[nodiscard]] std::optional<Bytes> Encode() const;
};
[[nodiscard]] Result<MessageEnvelope> DecodeEnvelope(ByteView b);

class ChannelServer {
 public:
  [[nodiscard]] std::string Addr() const;
  [[nodiscard]] Status Close();
  // Never fails; the queue closes after the listener stopped and every connection worker ended.
  [[nodiscard]] Queue<Message> Listen(const Context& ctx);

  struct Impl;
  explicit ChannelServer(std::shared_ptr<Impl> i) : impl_(std::move(i)) {}

 private:
  std::shared_ptr<Impl> impl_;
};
[[nodiscard]] Result<std::unique_ptr<ChannelServer>> NewChannelServer(ChannelConfig cfg);

class ChannelClient {
 public:
  explicit ChannelClient(ChannelConfig cfg) : cfg_(std::move(cfg)) {}
  [[nodiscard]] Status Send(const Context& ctx, const Peer& peer, ByteView payload) const;
  const ChannelConfig& config() const { return cfg_; }

 private:
  ChannelConfig cfg_;
};
[[nodiscard]] inline ChannelClient NewChannelClient(ChannelConfig cfg) {
  return ChannelClient(std::move(cfg));
}

// --- Stream sessions ---------------------------------------------------------------------------

class Session {
 public:
  // Seals and writes one message; it is with the socket when this returns.
  [[nodiscard]] Status Write(ByteView payload);
  // For bulk streams: returns once the message is copied (or, with every worker busy, sealed);
  // it is sealed on worker threads and written after every earlier one, so sealing overlaps the
  // socket and uses several cores. The payload may be reused as soon as Post returns.
  // A failure of an earlier posted message comes back from the next Post, Flush or Write, and
  // the session is of no further use after it. Write and Flush wait for posted messages first.
  [[nodiscard]] Status Post(ByteView payload);
  // Post without the copy: fill writes the message, at most max bytes, straight into the buffer
  // it is sealed in and returns its length (0 sends nothing). Byte lineAt of that buffer starts
  // a cache line, where the kernel copies a file's pages in fastest.
  using Filler = std::function<std::size_t(std::span<std::uint8_t>)>;
  [[nodiscard]] Status PostFilled(std::size_t max, std::size_t lineAt, const Filler& fill);
  [[nodiscard]] Status Flush();
  // Blocks until the next message arrives, the read deadline passes or Close.
  [[nodiscard]] Result<SecretBytes> Read();
  // From now until Close, reads whole messages ahead of Read on a background thread and opens
  // them on workers (a few megabytes at most are held). Read's results, their order and its
  // deadline stay the same, except that a failure of the connection itself ends every later Read.
  [[nodiscard]] Status ReadAhead();
  // Hands a message Read returned back once the caller is done with it, so that a later message
  // is opened into its buffer instead of a new one (with a read-ahead; otherwise it is wiped at
  // once). Its bytes are overwritten by that message or wiped when the session closes. Optional:
  // a message simply dropped is wiped and freed.
  void GiveBack(SecretBytes msg);
  void Close();
  [[nodiscard]] bool IsClosed() const;
  [[nodiscard]] std::uint8_t Proto() const;
  [[nodiscard]] std::uint32_t Caps() const;
  [[nodiscard]] transport::TrustClass TrustClass() const;
  [[nodiscard]] std::uint64_t TrustTag() const;
  [[nodiscard]] bool IsGuest() const;
  [[nodiscard]] std::optional<ID16> PeerDeviceID() const;
  [[nodiscard]] std::optional<ID16> PeerVaultID() const;
  [[nodiscard]] bool IsOwnVault(const ID16& vault) const;
  [[nodiscard]] Status SetDeadline(TimePoint t);
  [[nodiscard]] Status SetReadDeadline(TimePoint t);
  [[nodiscard]] Status SetWriteDeadline(TimePoint t);
  ~Session();

  struct Impl;
  explicit Session(std::unique_ptr<Impl> i);

 private:
  std::unique_ptr<Impl> impl_;
};
using SessionPtr = std::shared_ptr<Session>;

const Error& errSessionClosed();

struct HostConfig {
  Bytes PIN;
  Peer Self;
  Duration Timeout{};
  std::string BindHost = "0.0.0.0";
};

// A listener for exactly one guest session authenticated by one PIN.
class SessionHost {
 public:
  [[nodiscard]] std::string Addr() const;
  [[nodiscard]] Result<SessionPtr> Accept(const Context& ctx);
  void Close();

  struct Impl;
  explicit SessionHost(std::shared_ptr<Impl> i) : impl_(std::move(i)) {}
  ~SessionHost();

 private:
  std::shared_ptr<Impl> impl_;
};
[[nodiscard]] Result<std::unique_ptr<SessionHost>> HostSession(const Context& parent,
                                                               HostConfig cfg);

struct DialConfig {
  std::string Addr;
  Bytes PIN;
  Peer Self;
  Duration Timeout{};
};
[[nodiscard]] Result<SessionPtr> DialSession(const Context& ctx, const DialConfig& cfg);

// --- The node ----------------------------------------------------------------------------------

struct NodeConfig {
  std::int64_t Port = 0;
  Bytes PIN;
  Peer Self;
  Duration Interval{};
  Duration Timeout{};
  std::function<PINSet()> PINs;
  std::function<Result<Bytes>(const Peer&)> PinFor;
  std::function<Result<PINEntry>(const Peer&)> PinForEntry;
  // The lockout of both listeners: told of every failed attempt after the hello (a wrong
  // secret, a stall, an abort), asked before a source's connection is taken up.
  std::function<void(const std::string&)> OnAuthFail;
  std::function<bool(const std::string&)> AllowHandshake;
  // Injection points (see ChannelConfig and DiscoverConfig).
  std::string BindHost = "0.0.0.0";
  std::string DialFrom;
  int DiscoveryPort = 0;
  std::vector<std::string> DiscoveryBindHosts;
  std::function<std::vector<std::string>()> DiscoveryTargets;
  std::function<std::string()> AnnounceName;  // see DiscoverConfig::Name
};

// What the clipboard message needs of any message transport.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<Queue<Peer>> Discover(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<Queue<Message>> Listen(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Send(const Context& ctx, const Peer& peer, ByteView payload) = 0;
};

class Node final : public Transport {
 public:
  [[nodiscard]] std::string Addr() const;
  [[nodiscard]] std::string StreamAddr() const;
  [[nodiscard]] Result<Queue<Peer>> Discover(const Context& ctx) override;
  [[nodiscard]] Result<Queue<Message>> Listen(const Context& ctx) override;
  [[nodiscard]] Status Send(const Context& ctx, const Peer& peer, ByteView payload) override;
  [[nodiscard]] Result<SessionPtr> DialStream(const Context& ctx, const Peer& peer);
  [[nodiscard]] Queue<SessionPtr> AcceptStream(const Context& ctx);
  [[nodiscard]] Status Close();

  struct Impl;
  explicit Node(std::unique_ptr<Impl> i);
  ~Node() override;

 private:
  std::unique_ptr<Impl> impl_;
};
[[nodiscard]] Result<std::unique_ptr<Node>> NewNode(NodeConfig cfg);

}  // namespace velmora::transport
