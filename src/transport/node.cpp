/*
 * Joins a message channel server, a channel client and a session listener into one endpoint built
 * from a single NodeConfig. NewNode ends up with both listeners or neither; Discover then
 * announces the ports found in their addresses, while Listen and AcceptStream hand out what
 * arrives. Send goes through the client, but DialStream dials and shakes hands itself, borrowing
 * the client's config to pick credentials. Close ends both listeners.
 */
#include "transport/internal.hpp"

namespace velmora::transport {

struct Node::Impl {
  NodeConfig cfg;
  std::unique_ptr<ChannelServer> server;
  std::optional<ChannelClient> client;
  std::shared_ptr<sessionListener> sessions;

  static int port(const std::string& addr, int fallback) {
    std::string host;
    int p = 0;
    return net::splitHostPort(addr, host, p) ? p : fallback;
  }
};

Node::Node(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
// Nobody can close the listeners once the node is gone, and a never-ending Listen would keep
// serving them.
Node::~Node() {
  (void)Close();
}

Result<std::unique_ptr<Node>> NewNode(NodeConfig cfg) {
  auto impl = std::make_unique<Node::Impl>();
  ChannelConfig sc;
  sc.Port = cfg.Port;
  sc.PIN = cfg.PIN;
  sc.PINs = cfg.PINs;
  sc.Timeout = cfg.Timeout;
  sc.Self = cfg.Self;
  sc.BindHost = cfg.BindHost;
  // The channel shares the session listener's gate and lockout: a stranger costs both the same.
  sc.OnAuthFail = cfg.OnAuthFail;
  sc.AllowHandshake = cfg.AllowHandshake;
  auto server = NewChannelServer(sc);
  if (!server) return std::unexpected(server.error());
  ChannelConfig cc;
  cc.PIN = cfg.PIN;
  cc.Timeout = cfg.Timeout;
  cc.Self = cfg.Self;
  cc.PinFor = cfg.PinFor;
  cc.PinForEntry = cfg.PinForEntry;
  cc.DialFrom = cfg.DialFrom;
  ChannelConfig lc;
  // Port 0 lets the system pick a free port. Peers learn it from the announcement, since Discover
  // reads it back through StreamAddr().
  lc.Port = 0;
  lc.PIN = cfg.PIN;
  lc.Timeout = cfg.Timeout;
  lc.Self = cfg.Self;
  lc.BindHost = cfg.BindHost;
  auto sessions =
      sessionListener::create(std::move(lc), cfg.PINs, cfg.OnAuthFail, cfg.AllowHandshake);
  if (!sessions) {
    (void)(*server)->Close();
    return std::unexpected(sessions.error());
  }
  // cfg must stay whole until here: sc, cc, lc and the listener's callbacks are all copied from it
  // above.
  impl->cfg = std::move(cfg);
  impl->server = std::move(*server);
  impl->client.emplace(std::move(cc));
  impl->sessions = *sessions;
  return std::make_unique<Node>(std::move(impl));
}

std::string Node::Addr() const {
  return impl_->server->Addr();
}

std::string Node::StreamAddr() const {
  return impl_->sessions->Addr();
}

Result<Queue<Peer>> Node::Discover(const Context& ctx) {
  DiscoverConfig dc;
  dc.Port = Impl::port(Addr(), static_cast<int>(impl_->cfg.Port));
  dc.StreamPort = Impl::port(StreamAddr(), 0);
  dc.Self = impl_->cfg.Self;
  dc.Interval = impl_->cfg.Interval;
  dc.DiscoveryPort = impl_->cfg.DiscoveryPort;
  dc.BindHosts = impl_->cfg.DiscoveryBindHosts;
  dc.Targets = impl_->cfg.DiscoveryTargets;
  dc.Name = impl_->cfg.AnnounceName;
  return transport::Discover(ctx, std::move(dc));
}

Result<Queue<Message>> Node::Listen(const Context& ctx) {
  return impl_->server->Listen(ctx);
}

Status Node::Send(const Context& ctx, const Peer& peer, ByteView payload) {
  if (auto c = checkPeerProto(peer); !c) return c;
  return impl_->client->Send(ctx, peer, payload);
}

Result<SessionPtr> Node::DialStream(const Context& ctx, const Peer& peer) {
  if (peer.StreamAddr.empty())
    return std::unexpected(
        Error("transport: " + peer.Name + " (" + peer.ID + ") does not advertise a session port"));
  if (auto c = checkPeerProto(peer); !c) return std::unexpected(c.error());
  auto creds = credsFor(impl_->client->config(), peer);
  if (!creds) return std::unexpected(creds.error());
  // Both of these classes need a peer that sets CapSavedDevices. Checking before the dial means a
  // peer without it costs no connection.
  if ((creds->cls == TrustSavedDevice || creds->cls == TrustPairingPending) &&
      !(peer.Caps & CapSavedDevices))
    return std::unexpected(ErrSavedDevicesUnsupported());
  auto conn = net::dialTCP(ctx, peer.StreamAddr, impl_->cfg.DialFrom);
  if (!conn)
    return std::unexpected(Error::wrapText(
        "transport: session dial " + peer.StreamAddr + ": " + conn.error().text(), conn.error()));
  auto r = handshakeClient(**conn, std::move(*creds), impl_->cfg.Timeout);
  if (!r) {
    (*conn)->close();
    return std::unexpected(r.error());
  }
  return makeSession(*conn, std::move(*r), roleClient);
}

Queue<SessionPtr> Node::AcceptStream(const Context& ctx) {
  return impl_->sessions->Accept(ctx);
}

// Both closes run before either result is looked at, so a failing server still lets the listener
// close. If both fail, the server's error is returned.
Status Node::Close() {
  auto a = impl_->server->Close();
  auto b = impl_->sessions->Close();
  if (!a) return a;
  return b;
}

}  // namespace velmora::transport
