/*
 * Carries sealed messages over a connection once its handshake is done, and holds the listener,
 * the one-shot host and the dialler that produce such sessions. A message travels as a 4-byte
 * length and a box bound to the sender's role and a counter, so both ends must take messages in
 * the same order. Write and Read do their work on the calling thread, while Post and ReadAhead
 * start a sealPipe or openPipe with threads of its own. Once a pipe exists, direct writes flush it
 * first and reads come out of it. Close unblocks running calls before it joins those threads.
 */
#include "transport/internal.hpp"

namespace velmora::transport {

// The error is allocated once and not freed, so the reference stays valid even while static
// objects are being destroyed.
const Error& errSessionClosed() {
  static const Error& e = *new Error("transport: session closed");
  return e;
}

// wmu guards the sending side and rmu the receiving side, so a write and a read can run at the
// same time. closed is atomic because Close sets it before it holds either lock.
struct Session::Impl {
  net::ConnPtr conn;
  SecretBytes key;
  sessionRole role = roleClient;
  transport::TrustClass cls = TrustGuest;
  std::uint64_t tag = 0;
  ident peer;
  bool peerKnown = false;
  std::uint8_t proto = 0;
  std::uint32_t caps = 0;
  std::atomic<bool> closed{false};
  std::once_flag once;
  std::mutex wmu;
  // Counter of the next outgoing message. It advances when a direct write succeeds or when the
  // pipe takes a message, which may be before that message is sent.
  std::uint64_t tx = 0;
  std::mutex rmu;
  // Counter of the next message for direct reads. The openPipe starts from this value and then
  // keeps its own count, so this one stands still afterwards.
  std::uint64_t rx = 0;
  // The whole outgoing frame, reused across writes: a fresh zeroed megabyte per message cost about
  // as much as the cipher. It only ever holds ciphertext, so it needs no wiping.
  Bytes wbuf;
  // Made on first use, under wmu and rmu respectively; Close reaches them through pmu, since a
  // blocked call holds the other locks.
  std::unique_ptr<sealPipe> out;
  std::unique_ptr<openPipe> in;
  std::mutex pmu;

  // Both directions use the same key and are told apart by the role byte in the associated data.
  // Incoming boxes are opened under the other side's role, so a box sent back to its sender does
  // not open.
  std::uint8_t peerRole() const { return role == roleClient ? roleServer : roleClient; }
  Status writeNow(ByteView payload);
};

Session::Session(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
Session::~Session() {
  Close();
}

SessionPtr makeSession(net::ConnPtr conn, handshakeResult r, sessionRole role) {
  auto i = std::make_unique<Session::Impl>();
  // Clears any deadline left on the connection, so that it cannot cut into the session's first
  // reads and writes.
  conn->setDeadline(noDeadline);
  i->conn = std::move(conn);
  i->key = std::move(r.key);
  i->role = role;
  i->cls = r.cls;
  i->tag = r.tag;
  i->peer = r.peer;
  i->peerKnown = r.peerKnown;
  i->proto = r.proto.Proto;
  i->caps = r.proto.Caps;
  return std::make_shared<Session>(std::move(i));
}

Status Session::Write(ByteView payload) {
  std::lock_guard l(impl_->wmu);
  if (impl_->closed) return std::unexpected(errSessionClosed());
  // Posted messages go first: they hold the earlier counters.
  if (impl_->out)
    if (auto f = impl_->out->flush(); !f) return f;
  return impl_->writeNow(payload);
}

// Needs wmu held and the pipe absent or flushed, because it writes to the connection directly and
// uses up the counter tx.
Status Session::Impl::writeNow(ByteView payload) {
  // The sealed box of SealSession behind its length, sealed straight into the outgoing frame.
  auto nonce = core::randomNonce();
  if (!nonce) return std::unexpected(Error(nonce.error()));
  const auto ad = sessionAD(role, tx);
  if (payload.size() > maxBox) {
    // No peer takes such a box; the one-shot seal keeps its own size checks and texts.
    auto ct = core::aeadSeal(key, *nonce, ad, payload);
    if (!ct) return std::unexpected(Error(ct.error()));
    std::array<std::uint8_t, 4 + core::NonceLen> head{};
    putBoxLength(head.data(), static_cast<std::uint32_t>(nonce->size() + ct->size()));
    std::copy(nonce->begin(), nonce->end(), head.begin() + 4);
    if (auto w = conn->write(head); !w) return w;
    if (auto w = conn->write(*ct); !w) return w;
    ++tx;
    return {};
  }
  const std::size_t boxLen = core::NonceLen + payload.size() + core::TagLen;
  Bytes oneOff;
  // A frame above keptFrame gets a buffer that ends with this call, so one large message does not
  // leave wbuf at that size. wbuf itself may be longer than the current frame, which is why the
  // write below takes just the first 4 + boxLen bytes.
  Bytes& frame = 4 + boxLen > keptFrame ? oneOff : wbuf;
  if (frame.size() < 4 + boxLen) frame.resize(4 + boxLen);
  putBoxLength(frame.data(), static_cast<std::uint32_t>(boxLen));
  std::copy(nonce->begin(), nonce->end(), frame.begin() + 4);
  const std::span<std::uint8_t> sealed(frame.data() + 4 + core::NonceLen,
                                       payload.size() + core::TagLen);
  if (auto s = core::aeadSealTo(key, *nonce, ad, payload, sealed); !s)
    return std::unexpected(Error(s.error()));
  if (auto w = conn->write(ByteView(frame).first(4 + boxLen)); !w) return w;
  ++tx;
  return {};
}

// The payload has been copied or sealed by the time this returns, so the caller may reuse its
// memory. The pipe keeps its first error: a write that fails in the background is reported by a
// later Post, Write or Flush.
Status Session::Post(ByteView payload) {
  std::lock_guard l(impl_->wmu);
  if (impl_->closed) return std::unexpected(errSessionClosed());
  if (payload.size() > maxBox) {
    if (impl_->out)
      if (auto f = impl_->out->flush(); !f) return f;
    return impl_->writeNow(payload);
  }
  if (!impl_->out) {
    std::unique_ptr<sealPipe> p;
    // The pipe is built in a local first. If its threads cannot start, out stays empty and the
    // next Post tries again.
    try {
      p = std::make_unique<sealPipe>(*impl_->conn, impl_->key, impl_->role);
    } catch (const std::system_error&) {
      return impl_->writeNow(payload);  // no threads to spare: one message at a time
    }
    // wmu is held already, but Close looks at out under pmu alone, so the pointer may change only
    // with both held.
    std::lock_guard pl(impl_->pmu);
    impl_->out = std::move(p);
  }
  if (auto p = impl_->out->post(payload, impl_->tx); !p) return p;
  ++impl_->tx;
  return {};
}

// Lets fill write the payload straight into the outgoing frame and return its length: with max
// 1000 and a result of 600, a 600-byte message goes out. A result of 0 sends nothing. fill runs
// with wmu held, so it must not write to or close this same session.
Status Session::PostFilled(std::size_t max, std::size_t lineAt, const Filler& fill) {
  std::lock_guard l(impl_->wmu);
  if (impl_->closed) return std::unexpected(errSessionClosed());
  if (max <= maxBox && !impl_->out) {
    try {
      auto p = std::make_unique<sealPipe>(*impl_->conn, impl_->key, impl_->role);
      std::lock_guard pl(impl_->pmu);
      impl_->out = std::move(p);
    } catch (const std::system_error&) {
      // No threads to spare: written below one message at a time.
    }
  }
  if (max > maxBox || !impl_->out) {
    // On this path the plaintext rests in a buffer of its own, so it is one that wipes itself.
    // lineAt has no effect here.
    SecretBytes msg(max);
    const std::size_t n = fill(msg.span());
    if (n > max) return std::unexpected(Error("transport: a message overran its room"));
    if (n == 0) return {};
    if (impl_->out)
      if (auto f = impl_->out->flush(); !f) return f;
    return impl_->writeNow(msg.view().first(n));
  }
  bool posted = false;
  if (auto p = impl_->out->postFilled(max, lineAt, impl_->tx, fill, posted); !p) return p;
  // A fill that returned 0 succeeds with posted false. Counting it would put tx ahead of the
  // peer's counter, and the messages after it would not open there.
  if (posted) ++impl_->tx;
  return {};
}

// Returns once the posted messages have been written to the connection, which does not mean that
// the peer has read them. Without a pipe nothing can be waiting, since writeNow writes before it
// returns.
Status Session::Flush() {
  std::lock_guard l(impl_->wmu);
  if (impl_->closed) return std::unexpected(errSessionClosed());
  if (impl_->out) return impl_->out->flush();
  return {};
}

Status Session::ReadAhead() {
  std::lock_guard l(impl_->rmu);
  if (impl_->closed) return std::unexpected(errSessionClosed());
  if (!impl_->in) {
    std::unique_ptr<openPipe> p;
    try {
      p = std::make_unique<openPipe>(*impl_->conn, impl_->key, impl_->peerRole(), impl_->rx);
    } catch (const std::system_error&) {
      // Reported as success, because Read works the same without the pipe. A later ReadAhead tries
      // again.
      return {};  // no threads to spare: reads stay one at a time
    }
    std::lock_guard pl(impl_->pmu);
    impl_->in = std::move(p);
  }
  return {};
}

// Takes rmu, so it waits while another thread is blocked in Read. Without a pipe, or after Close,
// the buffer is simply dropped.
void Session::GiveBack(SecretBytes msg) {
  std::lock_guard l(impl_->rmu);
  if (impl_->in && !impl_->closed) impl_->in->giveBack(std::move(msg));
}

Result<SecretBytes> Session::Read() {
  std::lock_guard l(impl_->rmu);
  if (impl_->closed) return std::unexpected(errSessionClosed());
  // The pipe's own socket reads have no deadline, so the limit is applied to the wait for a
  // finished message. A timeout leaves that message in place for the next Read; a deadline changed
  // during the wait does not affect it.
  if (impl_->in) return impl_->in->next(impl_->conn->readDeadline());
  std::array<std::uint8_t, 4> h{};
  if (auto r = readN(*impl_->conn, h); !r) return std::unexpected(r.error());
  auto n = boxLength(h, maxBox);
  if (!n) return std::unexpected(n.error());
  const auto ad = sessionAD(impl_->peerRole(), impl_->rx);
  if (*n < core::BoxOverhead) {
    // Too short to hold a message; the core names what is wrong with it.
    Bytes box(*n);
    if (auto r = readN(*impl_->conn, box); !r) return std::unexpected(r.error());
    auto pt = core::OpenSession(impl_->key, ad, box);
    if (!pt) return std::unexpected(Error(pt.error()));
    ++impl_->rx;
    return std::move(*pt);
  }
  // The ciphertext lands in the buffer handed back and is opened in place: no second copy of the
  // plaintext is made, and the caller's SecretBytes wipes the only one. The buffer grows with
  // the bytes that actually arrive, whatever the length claimed.
  std::array<std::uint8_t, core::NonceLen> nonce{};
  Bytes body;
  if (auto r = readN(*impl_->conn, nonce); !r) return std::unexpected(r.error());
  // The nonce has arrived by now, so the end of the stream here cuts a box in two and is turned
  // into an unexpected EOF. The reads before it pass a plain EOF on.
  if (auto r = readGrowing(*impl_->conn, body, *n - core::NonceLen); !r)
    return std::unexpected(r.error().is(net::errEOF()) ? net::errUnexpectedEOF() : r.error());
  const std::size_t plainLen = body.size() - core::TagLen;
  if (auto s = core::aeadOpenTo(impl_->key, nonce, ad, body, std::span(body.data(), plainLen)); !s)
    return std::unexpected(Error(s.error()));
  body.resize(plainLen);
  // A box that fails to open does not use up a counter. openPipe keeps the same rule by raising
  // shift_ instead of rx_.
  ++impl_->rx;
  return SecretBytes(std::move(body));
}

// A call blocked in the connection or a pipe holds wmu or rmu, so the connection is closed and the
// pipes aborted before those locks are taken; the other way round this would wait for that call. A
// second caller waits in call_once until the first has finished.
void Session::Close() {
  std::call_once(impl_->once, [this] {
    impl_->closed = true;
    impl_->conn->close();
    {
      std::lock_guard l(impl_->pmu);
      if (impl_->out) impl_->out->abort();
      if (impl_->in) impl_->in->abort();
    }
    std::scoped_lock l(impl_->wmu, impl_->rmu);
    // The pipes' threads use the key: they end before it is wiped.
    impl_->out.reset();
    impl_->in.reset();
    impl_->key.clear();
  });
}

bool Session::IsClosed() const {
  return impl_->closed;
}
std::uint8_t Session::Proto() const {
  return impl_->proto;
}
std::uint32_t Session::Caps() const {
  return impl_->caps;
}
TrustClass Session::TrustClass() const {
  return impl_->cls;
}
std::uint64_t Session::TrustTag() const {
  return impl_->tag;
}
bool Session::IsGuest() const {
  return impl_->cls == TrustGuest;
}
std::optional<ID16> Session::PeerDeviceID() const {
  if (!impl_->peerKnown || !impl_->peer.devKnown()) return std::nullopt;
  return impl_->peer.dev;
}
std::optional<ID16> Session::PeerVaultID() const {
  if (!impl_->peerKnown || !impl_->peer.vaultKnown()) return std::nullopt;
  return impl_->peer.vault;
}
bool Session::IsOwnVault(const ID16& vault) const {
  ident self;
  self.vault = vault;
  return ownVaultConfirmed(self, impl_->peer, impl_->peerKnown);
}

namespace {
Status deadlineStatus(const net::Conn& c) {
  if (c.closed())
    return std::unexpected(Error::wrapText(
        "set tcp " + c.localAddr() + ": " + net::errClosed().text(), net::errClosed()));
  return {};
}
}  // namespace

Status Session::SetDeadline(TimePoint t) {
  impl_->conn->setDeadline(t);
  return deadlineStatus(*impl_->conn);
}
// With read-ahead running, the deadline takes effect in the next Read, which hands it to the pipe.
Status Session::SetReadDeadline(TimePoint t) {
  impl_->conn->setReadDeadline(t);
  return deadlineStatus(*impl_->conn);
}
Status Session::SetWriteDeadline(TimePoint t) {
  impl_->conn->setWriteDeadline(t);
  return deadlineStatus(*impl_->conn);
}

// --- Listener ----------------------------------------------------------------------------------

Result<std::shared_ptr<sessionListener>> sessionListener::create(
    ChannelConfig cfg, std::function<PINSet()> pins,
    std::function<void(const std::string&)> onAuthFail,
    std::function<bool(const std::string&)> allowHandshake) {
  auto ln = net::Listener::listen(cfg.BindHost, static_cast<int>(cfg.Port));
  if (!ln)
    return std::unexpected(Error::wrapText(
        "transport: session listen " + net::joinHostPort(cfg.BindHost, static_cast<int>(cfg.Port)) +
            ": " + ln.error().text(),
        ln.error()));
  // Has to be owned by a shared_ptr, since Accept calls shared_from_this to keep the listener
  // alive while it is being served.
  auto l = std::make_shared<sessionListener>();
  l->cfg_ = std::move(cfg);
  l->pins_ = std::move(pins);
  l->onAuthFail_ = std::move(onAuthFail);
  l->allowHandshake_ = std::move(allowHandshake);
  l->ln_ = std::move(*ln);
  l->addr_ = l->ln_->addr();
  return l;
}

std::function<void()> sessionListener::handshake(const Context& ctx, const net::ConnPtr& conn,
                                                 const std::function<void()>& spoke,
                                                 Queue<SessionPtr> q) {
  const std::string host = conn->remoteHost();
  serverAuth auth;
  auth.slots = &derivationSlots();
  auth.ctx = ctx;
  auth.onHello = spoke;
  // Asks for the PINs when the handshake wants them, so a change applies to later connections
  // without a restart. If pins_ is set its answer stands, even an empty one, and cfg_.PIN is not
  // used. The set is wiped once the candidates are derived.
  auth.candidates = [this] {
    PINSet set;
    if (pins_)
      set = pins_();
    else
      set.Pair = cfg_.PIN;
    auto candidates = listCandidates(set);
    set.Wipe();
    return candidates;
  };
  auto r = handshakeServer(*conn, auth, identOf(cfg_.Self), cfg_.Timeout);
  if (!r) {
    // The host is reported only if this side has not closed the connection already and
    // countsAsFailedAuth puts the failure down to authentication.
    if (onAuthFail_ && !conn->closed() && countsAsFailedAuth(auth, r.error())) onAuthFail_(host);
    conn->close();
    return nullptr;
  }
  auto s = makeSession(conn, std::move(*r), roleServer);
  // Delivery is left to the returned function. If the queue does not take the session before the
  // stop or deadline, it is closed here, as no one else would receive it.
  return [s, q, ctx]() mutable {
    if (!q.send(s, ctx.stop, ctx.deadline)) s->Close();
  };
}

Queue<SessionPtr> sessionListener::Accept(const Context& ctx) {
  Queue<SessionPtr> q;
  auto self = shared_from_this();
  serveListener(
      self, *ln_, ctx, allowHandshake_,
      [self, q](const Context& c, const net::ConnPtr& conn, const std::function<void()>& spoke) {
        return self->handshake(c, conn, spoke, q);
      },
      [q]() mutable { q.close(); });
  return q;
}

// --- One-shot host -----------------------------------------------------------------------------

struct SessionHost::Impl {
  std::shared_ptr<sessionListener> ln;
  std::stop_source cancel;
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::optional<Queue<SessionPtr>> sess;
  std::mutex mu;
  SecretBytes pin;
  bool closed = false;

  // Once the host is closed the set is empty, so a handshake still under way finds no PIN to
  // match.
  PINSet pins() {
    std::lock_guard l(mu);
    PINSet set;
    if (closed || pin.empty()) return set;
    set.Guests.push_back(util::toBytes(pin.view()));
    return set;
  }
  // The PIN is moved out under mu and wiped when taken goes out of scope. request_stop runs its
  // callbacks on this thread, so it is called after mu is released.
  void close() {
    SecretBytes taken;
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
      taken = std::move(pin);
    }
    cancel.request_stop();
    if (ln) (void)ln->Close();
  }
};

SessionHost::~SessionHost() {
  impl_->close();
}

std::string SessionHost::Addr() const {
  return impl_->ln ? impl_->ln->Addr() : "";
}

void SessionHost::Close() {
  impl_->close();
}

Result<SessionPtr> SessionHost::Accept(const Context& ctx) {
  if (!impl_->sess) return std::unexpected(Error("transport: one-shot session not raised"));
  auto s = impl_->sess->recv(ctx.stop, ctx.deadline);
  // One recv is all a host gets: whether it gave a session, timed out or was stopped, the PIN and
  // the listener are gone before Accept returns.
  impl_->close();
  if (!s) {
    if (ctx.done()) return std::unexpected(ctx.err());
    return std::unexpected(Error("transport: one-shot session closed"));
  }
  return *s;
}

Result<std::unique_ptr<SessionHost>> HostSession(const Context& parent, HostConfig cfg) {
  if (cfg.PIN.empty()) return std::unexpected(Error("transport: one-shot session without a PIN"));
  auto impl = std::make_shared<SessionHost::Impl>();
  impl->pin = SecretBytes(std::move(cfg.PIN));
  ChannelConfig cc;
  cc.Port = 0;
  cc.Self = cfg.Self;
  cc.Timeout = cfg.Timeout;
  cc.BindHost = cfg.BindHost;
  // impl owns the listener, and the listener keeps the PIN callback. A shared_ptr in that callback
  // would make a cycle, and neither would be freed.
  std::weak_ptr<SessionHost::Impl> weak = impl;
  auto ln = sessionListener::create(
      std::move(cc),
      [weak] {
        if (auto i = weak.lock()) return i->pins();
        return PINSet{};
      },
      nullptr, nullptr);
  if (!ln) return std::unexpected(ln.error());  // the PIN wipes itself with impl
  impl->ln = *ln;
  // Passes the parent's stop on to cancel, so that either the parent or close() can end the
  // accepting. If the parent has stopped already, the callback runs right here, before Accept
  // starts.
  impl->link.emplace(parent.stop, std::function<void()>([weak] {
                       if (auto i = weak.lock()) i->cancel.request_stop();
                     }));
  impl->sess = impl->ln->Accept(Context{impl->cancel.get_token(), parent.deadline});
  return std::make_unique<SessionHost>(impl);
}

// --- Dialling ----------------------------------------------------------------------------------

Result<SessionPtr> DialSession(const Context& ctx, const DialConfig& cfg) {
  if (cfg.Addr.empty()) return std::unexpected(Error("transport: empty session address"));
  if (cfg.PIN.empty()) return std::unexpected(Error("transport: empty session without a PIN"));
  clientCreds creds;
  creds.secret = SecretBytes::copyOf(cfg.PIN);
  creds.self = identOf(cfg.Self);
  creds.cls = TrustGuest;
  auto conn = net::dialTCP(ctx, cfg.Addr);
  if (!conn)
    return std::unexpected(Error::wrapText(
        "transport: session dial " + cfg.Addr + ": " + conn.error().text(), conn.error()));
  auto r = handshakeClient(**conn, std::move(creds), cfg.Timeout);
  if (!r) {
    (*conn)->close();
    return std::unexpected(r.error());
  }
  return makeSession(*conn, std::move(*r), roleClient);
}

}  // namespace velmora::transport
