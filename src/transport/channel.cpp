/*
 * Carries encrypted messages one way, from ChannelClient::Send to the queue returned by
 * ChannelServer::Listen. For each connection the server first runs handshake, which returns a
 * function that loops in readMessages, opening boxes with the session key and queueing the
 * payloads. The client dials, shakes hands, writes a single box and closes. Both ends must agree
 * on the message counter that goes into sealing and opening.
 */
#include "transport/internal.hpp"

namespace velmora::transport {

struct ChannelServer::Impl : std::enable_shared_from_this<ChannelServer::Impl> {
  ChannelConfig cfg;
  std::unique_ptr<net::Listener> ln;
  std::string addr;

  // Only the own-pair secret opens the channel: a message must come from a device of our vault.
  std::vector<pinCandidate> candidates() {
    // The PINs callback takes precedence over the fixed PIN. Only Pair is taken from its result,
    // so saved, pairing and guest secrets never become candidates here. Both sets can be wiped
    // because listCandidates makes its own copies.
    PINSet set;
    if (cfg.PINs) {
      PINSet all = cfg.PINs();
      set.Pair = all.Pair;
      all.Wipe();
    } else {
      set.Pair = cfg.PIN;
    }
    auto out = listCandidates(set);
    set.Wipe();
    return out;
  }

  // The handshake of one connection; what it returns reads the messages that follow.
  std::function<void()> handshake(const Context& ctx, const net::ConnPtr& conn,
                                  const std::function<void()>& spoke, Queue<Message> q) {
    const std::string host = conn->remoteHost();
    serverAuth auth;
    auth.slots = &derivationSlots();
    auth.ctx = ctx;
    auth.onHello = spoke;
    auth.candidates = [this] { return candidates(); };
    auto r = handshakeServer(*conn, auth, identOf(cfg.Self), cfg.Timeout);
    if (!r) {
      // This test has to come before the close below, or the connection would count as closed
      // already and no failure would be reported.
      if (cfg.OnAuthFail && !conn->closed() && countsAsFailedAuth(auth, r.error()))
        cfg.OnAuthFail(host);
      conn->close();
      return nullptr;
    }
    // Holding self keeps Impl alive while messages are read, even if the ChannelServer is gone.
    // The handshake result sits behind a shared pointer because std::function needs a copyable
    // callable.
    return [self = shared_from_this(), ctx, conn, q,
            hs = std::make_shared<handshakeResult>(std::move(*r))]() mutable {
      // One stopped context must also end a connection blocked in a read.
      std::stop_callback onStop(ctx.stop, [conn] { conn->close(); });
      self->readMessages(ctx, *conn, *hs, q);
      conn->close();
    };
  }

  void readMessages(const Context& ctx, net::Conn& conn, const handshakeResult& r,
                    Queue<Message>& q) const {
    // Set once before the loop, so the timeout covers all messages of the connection together, not
    // each one.
    conn.setDeadline(cfg.Timeout > Duration::zero() ? Clock::now() + cfg.Timeout : noDeadline);
    Message base;
    base.From.Addr = conn.remoteAddr();
    // The sender's ids come from the handshake; without a known device both stay unset and only
    // the address is filled in.
    if (r.peerKnown && r.peer.devKnown()) {
      base.From.ID = deviceIDHex(r.peer.dev);
      base.From.VaultID = r.peer.vault;
    }
    for (std::uint64_t counter = 0; !ctx.done(); ++counter) {
      auto box = readBox(conn, maxBox);
      if (!box) return;
      std::array<std::uint8_t, 8> ad{};
      // The counter is encoded low byte first and is not sent, so it follows from the box's
      // position: the first box uses 0, the third 02 followed by seven zero bytes.
      for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(counter >> (8 * i));
      auto pt = core::OpenSession(r.key, ad, *box);
      if (!pt) return;
      Message m = base;
      m.Payload = util::toBytes(pt->view());
      if (!q.send(std::move(m), ctx.stop, ctx.deadline)) return;
    }
  }
};

std::string ChannelServer::Addr() const {
  return impl_->addr;
}

Status ChannelServer::Close() {
  return impl_->ln->close();
}

Result<std::unique_ptr<ChannelServer>> NewChannelServer(ChannelConfig cfg) {
  auto ln = net::Listener::listen(cfg.BindHost, static_cast<int>(cfg.Port));
  if (!ln)
    return std::unexpected(Error::wrapText(
        "transport: channel listen " + net::joinHostPort(cfg.BindHost, static_cast<int>(cfg.Port)) +
            ": " + ln.error().text(),
        ln.error()));
  auto impl = std::make_shared<ChannelServer::Impl>();
  // cfg is moved only now because the listen error above still reads its host and port.
  impl->cfg = std::move(cfg);
  impl->ln = std::move(*ln);
  impl->addr = impl->ln->addr();
  return std::make_unique<ChannelServer>(impl);
}

Queue<Message> ChannelServer::Listen(const Context& ctx) {
  Queue<Message> q;
  auto srv = impl_;
  serveListener(
      srv, *srv->ln, ctx, srv->cfg.AllowHandshake,
      [srv, q](const Context& c, const net::ConnPtr& conn, const std::function<void()>& spoke) {
        return srv->handshake(c, conn, spoke, q);
      },
      [q]() mutable { q.close(); });
  return q;
}

Status ChannelClient::Send(const Context& ctx, const Peer& peer, ByteView payload) const {
  auto creds = credsFor(cfg_, peer);
  if (!creds) return std::unexpected(creds.error());
  // Refused before dialing: the server's candidates() offers only the Pair secret.
  if (creds->cls == TrustSavedDevice || creds->cls == TrustPairingPending)
    return std::unexpected(
        Error("transport: a saved-device secret cannot open the message channel"));
  auto conn = net::dialTCP(ctx, peer.Addr, cfg_.DialFrom);
  if (!conn)
    return std::unexpected(Error::wrapText(
        "transport: channel dial " + peer.Addr + ": " + conn.error().text(), conn.error()));
  // Closes the connection on every return below, including success.
  struct Closer {
    net::ConnPtr c;
    ~Closer() { c->close(); }
  } closer{*conn};
  auto r = handshakeClient(**conn, std::move(*creds), cfg_.Timeout);
  if (!r) return std::unexpected(r.error());
  (*conn)->setDeadline(cfg_.Timeout > Duration::zero() ? Clock::now() + cfg_.Timeout : noDeadline);
  // Eight zero bytes are counter 0, which the server expects for the first box; a second box on
  // the same connection would need counter 1.
  const std::array<std::uint8_t, 8> ad{};
  auto box = core::SealSession(r->key, ad, payload);
  if (!box) return std::unexpected(Error(box.error()));
  if (auto w = writeBox(**conn, *box); !w)
    return std::unexpected(
        Error::wrapText("transport: channel write payload: " + w.error().text(), w.error()));
  return {};
}

}  // namespace velmora::transport
