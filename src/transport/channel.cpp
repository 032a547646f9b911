#include "transport/internal.hpp"

namespace velmora::transport {

struct ChannelServer::Impl : std::enable_shared_from_this<ChannelServer::Impl> {
  ChannelConfig cfg;
  std::unique_ptr<net::Listener> ln;
  std::string addr;
  handshakeSemaphore handshakes{maxConcurrentHandshakes};

  // Only the own-pair secret opens the channel: a message must come from a device of our vault.
  std::vector<pinCandidate> candidates() {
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

  void handleConn(const Context& ctx, const net::ConnPtr& conn, Queue<Message>& q) {
    if (!handshakes.acquire(ctx)) return;
    auto r = handshakeServer(*conn, candidates(), identOf(cfg.Self), cfg.Timeout);
    handshakes.release();
    if (!r) return;
    conn->setDeadline(cfg.Timeout > Duration::zero() ? Clock::now() + cfg.Timeout : noDeadline);
    Message base;
    base.From.Addr = conn->remoteAddr();
    if (r->peerKnown && r->peer.devKnown()) {
      base.From.ID = deviceIDHex(r->peer.dev);
      base.From.VaultID = r->peer.vault;
    }
    for (std::uint64_t counter = 0; !ctx.done(); ++counter) {
      auto box = readBox(*conn, maxBox);
      if (!box) return;
      std::array<std::uint8_t, 8> ad{};
      for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(counter >> (8 * i));
      auto pt = core::OpenSession(r->key, ad, *box);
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
  impl->cfg = std::move(cfg);
  impl->ln = std::move(*ln);
  impl->addr = impl->ln->addr();
  return std::make_unique<ChannelServer>(impl);
}

namespace {
struct ListenRun {
  std::shared_ptr<ChannelServer::Impl> srv;
  Context ctx;
  Queue<Message> q;
  WaitGroup wg;
};
}  // namespace

Queue<Message> ChannelServer::Listen(const Context& ctx) {
  auto run = std::make_shared<ListenRun>();
  run->srv = impl_;
  run->ctx = ctx;
  run->wg.add();
  spawn([run] {
    acceptLoop(*run->srv->ln, run->wg, run->ctx, [run](net::ConnPtr c) {
      // One stopped context must also end connections blocked in a read.
      std::stop_callback onStop(run->ctx.stop, [c] { c->close(); });
      try {
        run->srv->handleConn(run->ctx, c, run->q);
      } catch (...) {
      }
      c->close();
    });
    run->wg.done();
  });
  spawn([run] {
    run->ctx.wait();
    (void)run->srv->ln->close();
    run->wg.wait();
    run->q.close();
  });
  return run->q;
}

Status ChannelClient::Send(const Context& ctx, const Peer& peer, ByteView payload) const {
  auto creds = credsFor(cfg_, peer);
  if (!creds) return std::unexpected(creds.error());
  if (creds->cls == TrustSavedDevice || creds->cls == TrustPairingPending)
    return std::unexpected(
        Error("transport: a saved-device secret cannot open the message channel"));
  auto conn = net::dialTCP(ctx, peer.Addr);
  if (!conn)
    return std::unexpected(Error::wrapText(
        "transport: channel dial " + peer.Addr + ": " + conn.error().text(), conn.error()));
  struct Closer {
    net::ConnPtr c;
    ~Closer() { c->close(); }
  } closer{*conn};
  auto r = handshakeClient(**conn, std::move(*creds), cfg_.Timeout);
  if (!r) return std::unexpected(r.error());
  (*conn)->setDeadline(cfg_.Timeout > Duration::zero() ? Clock::now() + cfg_.Timeout : noDeadline);
  const std::array<std::uint8_t, 8> ad{};
  auto box = core::SealSession(r->key, ad, payload);
  if (!box) return std::unexpected(Error(box.error()));
  if (auto w = writeBox(**conn, *box); !w)
    return std::unexpected(
        Error::wrapText("transport: channel write payload: " + w.error().text(), w.error()));
  return {};
}

}  // namespace velmora::transport
