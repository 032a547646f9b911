/*
 * Runs whole nodes against each other on loopback: discovery, single messages, streams, refusals
 * and shutdown. The receiving queues are opened before the other node sends or dials, and are read
 * with a time limit so that a lost delivery fails the test instead of hanging it. State shared
 * between a listener's callbacks and the test body is atomic or behind a mutex, since listeners
 * work on threads of their own. The last tests go lower: a client that seals its own boxes, and
 * the accept loop fed from a script.
 */
#include "core/peer_keys.hpp"
#include "helpers.hpp"
#include "util/strfmt.hpp"

namespace velmora::transport {
namespace {

using namespace testing;

// nodeConfig gives every node kPair, so two nodes of one vault reach own-pair trust by default.
// kSaved is longer than the 13 bytes a saved secret needs to be considered at all.
const std::string kPair = "vault-pair-secret";
const std::string kSaved = "long-term-saved-device-secret";

// Records the hosts a listener reported for failed authentication.
struct AuthLog {
  std::mutex m;
  std::vector<std::string> hosts;
  void add(const std::string& h) {
    std::lock_guard l(m);
    hosts.push_back(h);
  }
  // Returns a copy made under the lock, so the caller can compare it while a listener is still
  // adding.
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return hosts;
  }
};

NodeConfig nodeConfig(std::uint8_t dev, std::uint8_t vault) {
  NodeConfig c;
  c.PIN = bytesOf(kPair);
  c.Self = selfPeer(dev, vault);
  c.Interval = 50ms;
  c.Timeout = 10s;
  c.BindHost = "127.0.0.1";
  return c;
}

TEST(Node, TwoNodesFindEachOtherAndTalk) {
  // Binding to port 0 lets the system pick an unused port. The socket is gone when the lambda
  // returns, which frees the number for the node.
  auto freePort = [] {
    auto s = net::UdpSocket::bind("127.0.0.1", 0);
    return portOf((*s)->addr());
  };
  // Both numbers are needed before either node exists, because each node's targets name the
  // other's port. They share one host, so one common port would not do.
  const int da = freePort(), db = freePort();
  auto ca = nodeConfig(1, 7), cb = nodeConfig(2, 7);
  ca.DiscoveryPort = da;
  cb.DiscoveryPort = db;
  ca.DiscoveryBindHosts = cb.DiscoveryBindHosts = {"127.0.0.1"};
  ca.DiscoveryTargets = [db] {
    return std::vector<std::string>{"127.0.0.1:" + std::to_string(db)};
  };
  cb.DiscoveryTargets = [da] {
    return std::vector<std::string>{"127.0.0.1:" + std::to_string(da)};
  };
  auto a = NewNode(ca);
  auto b = NewNode(cb);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->Addr().starts_with("127.0.0.1:"));
  // The config asks for no particular port, so Addr must report the one really bound, not 0.
  EXPECT_NE(portOf((*a)->Addr()), 0);

  std::stop_source stop;
  const Context ctx{stop.get_token()};
  auto found = (*a)->Discover(ctx);
  auto theirs = (*b)->Discover(ctx);
  ASSERT_TRUE(found && theirs);
  auto peer = found->recvFor(10s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Addr, "127.0.0.1:" + std::to_string(portOf((*b)->Addr())));
  EXPECT_EQ(peer->StreamAddr, "127.0.0.1:" + std::to_string(portOf((*b)->StreamAddr())));
  EXPECT_EQ(peer->VaultID, id16(7));

  auto inbox = *(*b)->Listen(ctx);
  auto incoming = (*b)->AcceptStream(ctx);

  MessageEnvelope env;
  env.Kind = KindClip;
  env.TransferID = id16(9);
  env.Payload = bytesOf("copied text");
  ASSERT_TRUE((*a)->Send(ctx, *peer, *env.Encode()));
  // The payload travels as opaque bytes: the sender encodes the envelope and the receiver decodes
  // it, with Send and the inbox in between knowing nothing of its fields.
  auto msg = inbox.recvFor(20s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->From.ID, ca.Self.ID);
  EXPECT_EQ(msg->From.VaultID, id16(7));
  // The sender's port is picked by the system for the outgoing connection, so only the host part
  // can be checked.
  EXPECT_TRUE(msg->From.Addr.starts_with("127.0.0.1:"));
  auto got = DecodeEnvelope(msg->Payload);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Payload, env.Payload);

  auto out = (*a)->DialStream(ctx, *peer);
  ASSERT_TRUE(out) << out.error().text();
  auto in = incoming.recvFor(20s);
  ASSERT_TRUE(in);
  // Both sides arrive at own-pair: same secret, and vault 7 on both.
  EXPECT_EQ((*out)->TrustClass(), TrustOwnPair);
  EXPECT_EQ((*in)->TrustClass(), TrustOwnPair);
  EXPECT_TRUE((*in)->IsOwnVault(id16(7)));
  EXPECT_EQ((*in)->PeerDeviceID(), id16(1));
  // Sizes 1, 1001 and 2001: one Read must return exactly what one Write sent, with no merging or
  // splitting. The ack makes the steps strictly alternate and tests the other direction.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*out)->Write(Bytes(1000 * i + 1, static_cast<std::uint8_t>(i))));
    auto m = (*in)->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 1000u * i + 1);
    ASSERT_TRUE((*in)->Write(util::asBytes("ack")));
    ASSERT_TRUE((*out)->Read());
  }
  (*out)->Close();
  (*in)->Close();

  stop.request_stop();
  // Drains whatever was still queued. recvFor gives nothing both on a closed queue and after a
  // timeout, so the closed() checks below are what prove that the stop ended all three.
  while (found->recvFor(10s)) {
  }
  while (inbox.recvFor(10s)) {
  }
  while (incoming.recvFor(10s)) {
  }
  EXPECT_TRUE(found->closed() && inbox.closed() && incoming.closed());
  // Stopping the context already closed b's listeners, as Listen and AcceptStream ran under it, so
  // Close reports them as closed. Node a only ran discovery: its first Close succeeds and the
  // second fails.
  auto closedByContext = (*b)->Close();
  ASSERT_FALSE(closedByContext);
  EXPECT_TRUE(closedByContext.error().is(net::errClosed()));
  EXPECT_TRUE((*a)->Close());
  auto again = (*a)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "close tcp " + (*a)->Addr() + ": use of closed network connection");
}

TEST(Node, SavedDeviceAndRefusedSources) {
  AuthLog log;
  std::atomic<bool> allow{true};
  // The vaults differ (8 here, 7 for the dialer), so the trust below can come only from the saved
  // secret.
  auto cb = nodeConfig(2, 8);
  cb.PINs = [] {
    PINSet s;
    s.Saved = {{bytesOf(kSaved), 9}};
    return s;
  };
  cb.OnAuthFail = [&](const std::string& h) { log.add(h); };
  cb.AllowHandshake = [&](const std::string&) { return allow.load(); };
  auto b = NewNode(cb);
  ASSERT_TRUE(b);
  std::stop_source stop;
  const Context ctx{stop.get_token()};
  auto incoming = (*b)->AcceptStream(ctx);
  // Made after the node is up, because it takes the real ports from it.
  const Peer target = peerOf(**b, cb);

  std::string secret = kSaved;
  auto ca = nodeConfig(1, 7);
  // Captures secret by reference: assigning to it later changes what the next dial presents,
  // without a new node. The id must be that of the answering device, 2.
  ca.PinForEntry = [&](const Peer&) -> Result<PINEntry> {
    return PINEntry{bytesOf(secret), TrustSavedDevice, 0, id16(2)};
  };
  auto a = NewNode(ca);
  ASSERT_TRUE(a);
  auto out = (*a)->DialStream(ctx, target);
  ASSERT_TRUE(out) << out.error().text();
  auto in = incoming.recvFor(20s);
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->TrustClass(), TrustSavedDevice);
  // Tag 9 comes from the listener's own set; the dialer sees the 0 of its own side.
  EXPECT_EQ((*in)->TrustTag(), 9u);
  EXPECT_EQ((*out)->TrustClass(), TrustSavedDevice);
  EXPECT_EQ((*out)->TrustTag(), 0u);

  const std::string aborted =
      "transport: the other side dropped the connection before the handshake finished (%s): a "
      "wrong PIN, an outdated app version, or a network drop";
  secret = "a-wrong-saved-device-secret";
  auto wrong = (*a)->DialStream(ctx, target);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), util::sprintf(aborted.c_str(), "read confirm"));
  // Read with no wait after the dial fails, so the listener must report the failure before it
  // drops the connection. The entry is the host alone, without a port.
  EXPECT_EQ(log.get(), std::vector<std::string>{"127.0.0.1"});

  // The secret is right again, so only the gate can refuse. A source turned away there has not
  // failed authentication, and the log stays at one entry.
  allow = false;
  secret = kSaved;
  auto gated = (*a)->DialStream(ctx, target);
  ASSERT_FALSE(gated);
  EXPECT_TRUE(gated.error().is(errHandshakeAborted())) << gated.error().text();
  EXPECT_EQ(log.get().size(), 1u);
  stop.request_stop();
}

TEST(Node, RefusalsBeforeConnecting) {
  auto cfg = nodeConfig(1, 7);
  auto a = NewNode(cfg);
  ASSERT_TRUE(a);
  // StreamAddr is left empty, which DialStream must notice from the peer value alone.
  Peer noStream = selfPeer(2, 7);
  noStream.Name = "Laptop";
  noStream.Addr = "127.0.0.1:1";
  auto r = (*a)->DialStream(Context{}, noStream);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "transport: Laptop (" + noStream.ID + ") does not advertise a session port");

  // Now with a stream address, so the check for a missing session port passes and the version
  // check is reached. Nothing needs to listen on port 1: the refusal comes before connecting.
  Peer future = noStream;
  future.StreamAddr = "127.0.0.1:1";
  future.Proto = 3;
  const std::string mismatch =
      "transport: protocol version did not match (peer has 3, we have 2): the peer supports 3-3, "
      "we support 1-2. Update the app on both devices";
  auto d = (*a)->DialStream(Context{}, future);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), mismatch);
  auto s = (*a)->Send(Context{}, future, bytesOf("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), mismatch);

  auto savedCfg = nodeConfig(1, 7);
  savedCfg.PinForEntry = [](const Peer&) -> Result<PINEntry> {
    return PINEntry{bytesOf(kSaved), TrustSavedDevice, 0, id16(2)};
  };
  auto saved = NewNode(savedCfg);
  ASSERT_TRUE(saved);
  // Dialect 1 passes the version check, which leaves the missing saved-device capability as the
  // reason to refuse.
  Peer old = future;
  old.Proto = 1;
  old.Caps = CapVaultTransfer;
  auto ds = (*saved)->DialStream(Context{}, old);
  ASSERT_FALSE(ds);
  EXPECT_EQ(ds.error().text(), ErrSavedDevicesUnsupported().text());
  // Send refuses the same peer for another reason: the kind of secret, whatever the peer supports.
  auto cs = (*saved)->Send(Context{}, old, bytesOf("x"));
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().text(), "transport: a saved-device secret cannot open the message channel");
}

// Raw TCP peers that misbehave in every way the wire allows; the node answers each with an error
// of its own and stays up. Only a peer that got past the hello is reported as a failed attempt
// (here the oversized box, once on each listener): before it, a stray connection proves nothing.
TEST(Node, SurvivesMisbehavingPeers) {
  AuthLog log;
  auto cb = nodeConfig(2, 7);
  // The silent peer is held until this limit runs out, once per listener, so a short one keeps the
  // test quick.
  cb.Timeout = 300ms;
  cb.PINs = [] {
    PINSet s;
    s.Saved = {{bytesOf(kSaved), 1}};
    return s;
  };
  cb.OnAuthFail = [&](const std::string& h) { log.add(h); };
  auto b = NewNode(cb);
  ASSERT_TRUE(b);
  std::stop_source stop;
  const Context ctx{stop.get_token()};
  auto incoming = (*b)->AcceptStream(ctx);
  // inbox is not read here; the call makes the message listener serve, so that its port can be
  // tested too.
  auto inbox = *(*b)->Listen(ctx);

  auto hello = ourHello.Marshal();
  Bytes badHello(hello.begin(), hello.end());
  // Byte 4 follows the four magic bytes and holds the header version.
  badHello[4] = 9;
  struct Case {
    const char* name;
    std::function<void(net::Conn&)> act;
  };
  const Case cases[] = {
      {"legacy byte", [](net::Conn& c) { (void)c.write(Bytes{7}); }},
      {"silent", [](net::Conn&) {}},
      {"early close", [](net::Conn& c) { c.close(); }},
      {"malformed hello", [&](net::Conn& c) { (void)c.write(badHello); }},
      {"oversized box",
       [&](net::Conn& c) {
         (void)c.write(hello);
         Bytes reply(11);
         (void)readN(c, reply);
         // 32 bytes of public key and 32 of salt; the real key overwrites the first half and the
         // nines remain as the salt.
         Bytes opening(64, 9);
         auto kp = core::GenerateSessionKeys();
         std::copy(kp->pub.begin(), kp->pub.end(), opening.begin());
         (void)c.write(opening);
         Bytes pub(32);
         (void)readN(c, pub);
         // Little-endian 0x7fffffff, over two billion bytes, with no body behind it. The node has
         // to refuse the number itself instead of waiting for the data or making room for it.
         const std::uint8_t len[4] = {0xff, 0xff, 0xff, 0x7f};
         (void)c.write(len);
       }},
  };
  for (const std::string& addr : {(*b)->StreamAddr(), (*b)->Addr()}) {
    for (const auto& c : cases) {
      auto conn = net::dialTCP(Context{}, addr);
      ASSERT_TRUE(conn) << c.name;
      c.act(**conn);
      // The node ends the connection by itself: by a refusal or by its deadline.
      (*conn)->setReadDeadline(Clock::now() + 20s);
      Bytes sink(64);
      // Throws away whatever the node still sent and stops at the first error. A close or a reset
      // is fine; a timeout means the node kept the connection open past the 20 s.
      for (;;) {
        auto n = (*conn)->read(sink);
        if (!n) {
          EXPECT_FALSE(net::isTimeout(n.error())) << c.name << " left hanging";
          break;
        }
      }
    }
  }
  // On each listener: the silent one, kept to its deadline, and the oversized box.
  EXPECT_EQ(log.get(), (std::vector<std::string>(4, "127.0.0.1")));

  auto ca = nodeConfig(1, 7);
  ca.Timeout = 10s;
  ca.PinForEntry = [](const Peer&) -> Result<PINEntry> {
    return PINEntry{bytesOf(kSaved), TrustSavedDevice, 0, id16(2)};
  };
  auto a = NewNode(ca);
  ASSERT_TRUE(a);
  // After all of that, a proper client must still get through on the same node.
  auto good = (*a)->DialStream(ctx, peerOf(**b, cb));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_TRUE(incoming.recvFor(20s));
  stop.request_stop();
}

// A context that never ends serves until the node is closed, and the queues close then.
TEST(Node, NeverEndingContextServesUntilClose) {
  auto cb = nodeConfig(2, 7);
  auto b = NewNode(cb);
  ASSERT_TRUE(b);
  auto inbox = *(*b)->Listen(Context{});
  auto incoming = (*b)->AcceptStream(Context{});
  auto a = NewNode(nodeConfig(1, 7));
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Send(Context{}, peerOf(**b, cb), bytesOf("hi")));
  auto m = inbox.recvFor(20s);
  ASSERT_TRUE(m);
  EXPECT_EQ(util::asChars(m->Payload), "hi");
  auto s = (*a)->DialStream(Context{}, peerOf(**b, cb));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(incoming.recvFor(20s));
  // No context closed the listeners beforehand, so this Close succeeds.
  ASSERT_TRUE((*b)->Close());
  EXPECT_FALSE(inbox.recvFor(20s));
  EXPECT_TRUE(inbox.closed());
  EXPECT_FALSE(incoming.recvFor(20s));
  EXPECT_TRUE(incoming.closed());
}

// A credential callback that throws, more times than there are handshake slots: each failure
// closes its connection and gives its slot back, so the next handshake still completes.
TEST(Node, ThrowingCredentialsLeakNoSlot) {
  std::atomic<bool> broken{true};
  auto cb = nodeConfig(2, 7);
  cb.PINs = [&] {
    if (broken) throw std::runtime_error("credential store unavailable");
    PINSet s;
    s.Pair = bytesOf(kPair);
    return s;
  };
  auto b = NewNode(cb);
  ASSERT_TRUE(b);
  std::stop_source stop;
  const Context ctx{stop.get_token()};
  auto incoming = (*b)->AcceptStream(ctx);
  auto inbox = *(*b)->Listen(ctx);
  auto a = NewNode(nodeConfig(1, 7));
  ASSERT_TRUE(a);
  // Each round fails once on either listener. If a failure kept its slot, all slots would be gone
  // halfway through, and the dials after the repair could not complete.
  for (int i = 0; i < 2 * maxConcurrentHandshakes; ++i) {
    EXPECT_FALSE((*a)->DialStream(ctx, peerOf(**b, cb)));
    EXPECT_FALSE((*a)->Send(ctx, peerOf(**b, cb), bytesOf("x")));
  }
  broken = false;
  auto s = (*a)->DialStream(ctx, peerOf(**b, cb));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(incoming.recvFor(20s));
  ASSERT_TRUE((*a)->Send(ctx, peerOf(**b, cb), bytesOf("x")));
  EXPECT_TRUE(inbox.recvFor(20s));
  stop.request_stop();
}

TEST(Channel, CountsBoxesOnOneConnection) {
  auto cb = nodeConfig(2, 7);
  auto b = NewNode(cb);
  ASSERT_TRUE(b);
  std::stop_source stop;
  auto inbox = *(*b)->Listen(Context{stop.get_token()});

  // Addr is the message listener. A plain connection is used so that the test can choose the
  // counter of each box, which Send does not offer.
  auto conn = net::dialTCP(Context{}, (*b)->Addr());
  ASSERT_TRUE(conn);
  clientCreds creds;
  creds.secret = SecretBytes::copyOf(bytesOf(kPair));
  creds.cls = TrustOwnPair;
  creds.self = {id16(1), id16(7)};
  // Asks for own-pair or nothing, matching the secret and vault 7 on both sides.
  creds.demand = true;
  auto hs = handshakeClient(**conn, std::move(creds), 10s);
  ASSERT_TRUE(hs) << hs.error().text();
  (*conn)->setDeadline(noDeadline);
  // The counter is bound to the box as associated data, eight bytes with the low one first, so 1
  // becomes 01 followed by seven zeros. It is not written to the wire; the receiver has to supply
  // its own count to open the box.
  auto seal = [&](std::uint64_t counter, std::string_view text) {
    std::array<std::uint8_t, 8> ad{};
    for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return *core::SealSession(hs->key, ad, util::asBytes(text));
  };
  ASSERT_TRUE(writeBox(**conn, seal(0, "one")));
  ASSERT_TRUE(writeBox(**conn, seal(1, "two")));
  // The third box, so the receiver counts 2 while this one was sealed with 0. It cannot be opened,
  // even though counter 0 was right once.
  ASSERT_TRUE(writeBox(**conn, seal(0, "replayed")));
  for (const char* want : {"one", "two"}) {
    auto m = inbox.recvFor(20s);
    ASSERT_TRUE(m);
    EXPECT_EQ(util::asChars(m->Payload), want);
  }
  Bytes sink(1);
  auto end = (*conn)->read(sink);  // the replay ends the connection
  ASSERT_FALSE(end);
  EXPECT_TRUE(net::isEOF(end.error())) << end.error().text();
  // The box sealed with the old counter must not turn up in the inbox either.
  EXPECT_FALSE(inbox.recvFor(200ms));
  stop.request_stop();
}

TEST(Channel, ListenerWithoutPairSecretRefusesEveryone) {
  auto cb = nodeConfig(2, 7);
  cb.PINs = [] {
    PINSet s;
    s.Guests = {bytesOf("482913")};  // guests never open the channel
    return s;
  };
  auto b = NewNode(cb);
  ASSERT_TRUE(b);
  std::stop_source stop;
  auto inbox = *(*b)->Listen(Context{stop.get_token()});
  auto ca = nodeConfig(1, 9);
  // The very PIN the listener has as a guest PIN, so the refusal is not about a wrong secret.
  ca.PIN = bytesOf("482913");
  // Without a vault the dialer asks for guest trust and does not demand own-pair, so the refusal
  // must come from the listener.
  ca.Self.VaultID = {};
  auto a = NewNode(ca);
  ASSERT_TRUE(a);
  auto r = (*a)->Send(Context{}, peerOf(**b, cb), bytesOf("hello"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errHandshakeAborted())) << r.error().text();
  stop.request_stop();
}

// A full descriptor table or an aborted connection must not end a listener: the loop pauses and
// accepts again; only a lasting failure ends it, closing the listener.
TEST(AcceptLoop, RetriesTransientFailures) {
  // One connection serves for every successful step; the loop only hands it on.
  auto pair = connPair();
  struct Step {
    bool ok, transient;
  };
  // Two transient failures, a connection, another transient failure, a connection, the lasting
  // failure, and one more connection that must never be asked for.
  const std::vector<Step> script = {{false, true}, {false, true},  {true, false}, {false, true},
                                    {true, false}, {false, false}, {true, false}};
  std::size_t next = 0;
  // transient is an output: it tells the loop whether a failure is worth another try.
  auto accept = [&](bool* transient) -> Result<net::ConnPtr> {
    const Step s = script.at(next++);
    *transient = s.transient;
    if (s.ok) return pair.server;
    return std::unexpected(
        Error(s.transient ? "accept tcp: too many open files" : "accept tcp: invalid argument"));
  };
  int closes = 0;
  int served = 0;
  // Runs on the test's own thread. The context never stops, so the lasting failure has to be what
  // makes it return.
  acceptLoop(
      accept, [&] { ++closes; }, Context{},
      [&](net::ConnPtr) {
        ++served;
        return true;
      });
  // Three transient failures, two connections and the lasting one make six calls; the seventh step
  // stays unused.
  EXPECT_EQ(next, 6u);  // stopped at the lasting failure
  EXPECT_EQ(served, 2);
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace velmora::transport
