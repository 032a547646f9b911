/*
 * Drives both ends of the transport handshake over loopback socket pairs and checks what either
 * side concludes: trust class, tag, peer identity, dialect and shared key, or the exact error
 * text. Where both ends are needed, one runs on a second thread, because a side blocks on its
 * reads until the other has written. Some tests use the real client and server together; others
 * write one side's wire bytes by hand to reach states the real code would not produce. The
 * candidate list, the choice of dial credentials and the semaphore are tested without a socket.
 */
#include "core/peer_keys.hpp"
#include "helpers.hpp"
#include "util/strfmt.hpp"

namespace velmora::transport {
namespace {

using namespace testing;

// The client's view of a wrong secret: the server gives its reason only to its own caller and
// closes, so the client sees a drop while it waits for the confirm box.
const std::string kAbortedConfirm =
    "transport: the other side dropped the connection before the handshake finished (read "
    "confirm): a wrong PIN, an outdated app version, or a network drop";

// wantDevKnown is set together with wantDev, so "no expected device" stays distinct from an
// expected id that happens to be all zeros.
clientCreds creds(std::string_view secret, TrustClass cls, ident self, bool demand = false,
                  std::optional<ID16> wantDev = std::nullopt) {
  clientCreds c;
  c.secret = SecretBytes::copyOf(util::asBytes(secret));
  c.cls = cls;
  c.self = self;
  c.demand = demand;
  if (wantDev) {
    c.wantDev = *wantDev;
    c.wantDevKnown = true;
  }
  return c;
}

// Fills each id with one repeated byte. A 0 stands for an absent id in the cases below: who(2, 0)
// has no vault, who(0, 9) no device id.
ident who(std::uint8_t dev, std::uint8_t vault) {
  return ident{id16(dev), id16(vault)};
}

TEST(Handshake, TrustClassesBothSides) {
  const std::string saved13 = "saved-secret!";  // 13 bytes: the shortest accepted
  // The two sides are judged separately, since one can succeed while the other refuses. An empty
  // error means success; once an error is set, the class and tag expected of that side are not
  // looked at.
  struct Case {
    const char* name;
    PINSet set;
    ident server;
    clientCreds client;
    std::optional<std::string> serverErr;
    TrustClass serverCls;
    std::uint64_t serverTag;
    std::optional<std::string> clientErr;
    TrustClass clientCls;
  };
  PINSet guest;
  guest.Guests = {bytesOf("482913")};
  PINSet pair;
  pair.Pair = bytesOf("own-vault-pair-secret");
  pair.Guests = {bytesOf("own-vault-pair-secret")};  // listed twice: own-pair must win
  // No guest entry here, so a guest result can come only from demoting the own-pair match. With
  // server vault 8 and client vault 7 the server settles for guest, while the client, which
  // demands own-pair, fails.
  PINSet pairOnly;
  pairOnly.Pair = bytesOf("own-vault-pair-secret");
  PINSet saved;
  // Two entries, so the tag proves which one matched: 42, not 41. Identity is judged after the
  // secret: a client without a device id is demoted to guest on the server yet keeps tag 42.
  saved.Saved = {{bytesOf("other-saved-secret"), 41}, {bytesOf(saved13), 42}};
  PINSet pairing;
  pairing.Pairing = {{bytesOf("pairing-invite-secret"), 77}};

  // In "saved, other device answers" the client wants device 1 and device 3 replies: the server
  // has already finished with success when the client refuses, so a good server result does not
  // prove that the client accepted.
  Case cases[] = {
      {"guest",
       guest,
       who(1, 7),
       creds("482913", TrustGuest, who(2, 9)),
       {},
       TrustGuest,
       0,
       {},
       TrustGuest},
      {"own pair, same vault",
       pair,
       who(1, 7),
       creds("own-vault-pair-secret", TrustOwnPair, who(2, 7), true),
       {},
       TrustOwnPair,
       0,
       {},
       TrustOwnPair},
      {"own pair, other vault",
       pairOnly,
       who(1, 8),
       creds("own-vault-pair-secret", TrustOwnPair, who(2, 7), true),
       {},
       TrustGuest,
       0,
       ErrPeerNotOwnVault().text(),
       TrustGuest},
      {"own pair, client without vault",
       pairOnly,
       who(1, 7),
       creds("own-vault-pair-secret", TrustGuest, who(2, 0)),
       {},
       TrustGuest,
       0,
       {},
       TrustGuest},
      {"saved",
       saved,
       who(1, 7),
       creds(saved13, TrustSavedDevice, who(2, 9), false, id16(1)),
       {},
       TrustSavedDevice,
       42,
       {},
       TrustSavedDevice},
      {"saved, other device answers",
       saved,
       who(3, 7),
       creds(saved13, TrustSavedDevice, who(2, 9), false, id16(1)),
       {},
       TrustSavedDevice,
       42,
       ErrPeerIdentityMismatch().text(),
       TrustGuest},
      {"saved, client without device id",
       saved,
       who(1, 7),
       creds(saved13, TrustSavedDevice, who(0, 9), false, id16(1)),
       {},
       TrustGuest,
       42,
       {},
       TrustSavedDevice},
      {"pairing invite",
       pairing,
       who(1, 7),
       creds("pairing-invite-secret", TrustPairingPending, who(2, 9), false, id16(1)),
       {},
       TrustPairingPending,
       77,
       {},
       TrustPairingPending},
      {"wrong secret", saved, who(1, 7),
       creds("not-the-secret", TrustSavedDevice, who(2, 9), false, id16(1)),
       "transport: channel: wrong PIN", TrustGuest, 0, kAbortedConfirm, TrustGuest},
  };
  // Not const, because the client credentials are moved out of the case. The server thread
  // meanwhile reads other members of the same case, set and server, so the two do not collide.
  for (auto& c : cases) {
    auto [cl, sv] = connPair();
    auto server = async([&, s = sv] {
      auto r = handshakeServer(*s, listCandidates(c.set), c.server, 10s);
      // Without this close, the client of the wrong-secret case would wait for the confirm box
      // until its 10 s limit and report something other than a drop.
      if (!r) s->close();  // as the listeners do
      return r;
    });
    auto client = handshakeClient(*cl, std::move(c.client), 10s);
    auto srv = server.get();
    if (c.serverErr) {
      ASSERT_FALSE(srv) << c.name;
      EXPECT_EQ(srv.error().text(), *c.serverErr) << c.name;
    } else {
      ASSERT_TRUE(srv) << c.name << ": " << srv.error().text();
      EXPECT_EQ(String(srv->cls), String(c.serverCls)) << c.name;
      EXPECT_EQ(srv->tag, c.serverTag) << c.name;
      EXPECT_TRUE(srv->peerKnown) << c.name;
      EXPECT_EQ(srv->proto.Proto, 2) << c.name;
    }
    if (c.clientErr) {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().text(), *c.clientErr) << c.name;
    } else {
      ASSERT_TRUE(client) << c.name << ": " << client.error().text();
      EXPECT_EQ(String(client->cls), String(c.clientCls)) << c.name;
      // The tag labels an entry in the server's own list, so the client sees 0 even where the
      // server reports 42.
      EXPECT_EQ(client->tag, 0u) << c.name;
      EXPECT_EQ(client->peer.dev, c.server.dev) << c.name;
      // Guards the read of srv->key: a case that expects a server error leaves no value in srv.
      ASSERT_TRUE(srv);
      EXPECT_EQ(util::hexOf(client->key), util::hexOf(srv->key)) << c.name;
    }
  }
}

TEST(Handshake, CandidateListCapsAndOrder) {
  PINSet set;
  set.Pair = bytesOf("pair");
  // The tag equals the index and entry 3 is one byte under the minimum of 13, so a skipped or
  // misplaced entry shows up in the tags below.
  for (int i = 0; i < 70; ++i)
    set.Saved.push_back(
        {Bytes(i == 3 ? 12 : 13, static_cast<std::uint8_t>(i)), static_cast<std::uint64_t>(i)});
  for (int i = 0; i < 9; ++i) set.Pairing.push_back({Bytes(20, 0xee), 100u + i});
  set.Guests = {bytesOf("1"), {}, bytesOf("3"), bytesOf("4"), bytesOf("5")};
  auto list = listCandidates(set);
  // own-pair, 63 saved (64 looked at, one too short), 8 pairing, 3 guests (one empty, one past 4)
  ASSERT_EQ(list.size(), 1u + 63 + 8 + 3);
  // Positions: 0 own pair, 1 to 63 saved, 64 to 71 pairing, 72 to 74 guests. Before the gap a
  // saved entry sits at tag + 1 (tag 0 at 1, tag 2 at 3); after it, position and tag agree.
  EXPECT_EQ(list[0].cls, TrustOwnPair);
  EXPECT_EQ(list[0].kdf, kdfPBKDF2);
  EXPECT_EQ(list[1].tag, 0u);
  EXPECT_EQ(list[4].tag, 4u);  // entry 3 (12 bytes) skipped
  // The cap counts entries looked at, not entries kept: the short one uses up a place, and tags 64
  // to 69 are left out although only 63 were taken.
  EXPECT_EQ(list[63].tag, 63u);
  EXPECT_EQ(list[64].cls, TrustPairingPending);
  EXPECT_EQ(list[64].kdf, kdfHKDF);
  // Pairing tags run from 100 to 108; the eighth and last one kept is 107, at 64 + 7.
  EXPECT_EQ(list[71].tag, 107u);
  EXPECT_EQ(list[72].cls, TrustGuest);
  EXPECT_EQ(util::asChars(list[74].secret), "4");

  // A KDF number with no implementation has to give an error rather than fall back to another
  // derivation.
  pinCandidate odd{SecretBytes::copyOf(bytesOf("x")), TrustGuest, 0, 9};
  auto tok = odd.token(Bytes(32));
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().text(), "transport: channel: unknown candidate KDF 9");
}

// credsFor turns a config and a target peer into client credentials without any network. The
// configs are copies of own with one thing changed, so a different outcome traces back to that
// change.
TEST(Handshake, DialCredentials) {
  Peer peer = selfPeer(5, 7);
  struct Case {
    const char* name;
    ChannelConfig cfg;
    std::optional<std::string> err;
    TrustClass cls;
    bool demand;
  };
  ChannelConfig own;
  own.Self = selfPeer(1, 7);
  own.PIN = bytesOf("pair");
  ChannelConfig noVault = own;
  noVault.Self.VaultID = {};
  // Run against otherVault (8) while Self stays in vault 7; the secret from the callback then
  // yields guest without demand.
  ChannelConfig pinForOther = own;
  pinForOther.PinFor = [](const Peer&) -> Result<Bytes> { return bytesOf("pin"); };
  Peer otherVault = peer;
  otherVault.VaultID = id16(8);
  // An empty PIN is not refused at this stage: it yields guest credentials.
  ChannelConfig empty = own;
  empty.PIN.clear();
  // The last field, the expected device id, is empty. Such a secret is tied to one device, so
  // credsFor refuses it before any dial.
  ChannelConfig pairingNoDev = own;
  pairingNoDev.PinForEntry = [](const Peer&) -> Result<PINEntry> {
    return PINEntry{bytesOf("pairing-secret-1"), TrustPairingPending, 3, {}};
  };
  ChannelConfig entryOwn = own;
  entryOwn.PinForEntry = [](const Peer&) -> Result<PINEntry> {
    return PINEntry{bytesOf("pair"), TrustOwnPair, 0, {}};
  };
  ChannelConfig entryErr = own;
  entryErr.PinForEntry = [](const Peer&) -> Result<PINEntry> {
    return std::unexpected(Error("p2p: no credential"));
  };
  const Case cases[] = {
      {"fallback PIN, own vault", own, {}, TrustOwnPair, true},
      {"fallback PIN, no vault", noVault, {}, TrustGuest, false},
      {"PinFor, peer of another vault", pinForOther, {}, TrustGuest, false},
      {"empty PIN", empty, {}, TrustGuest, false},
      {"pairing entry without device", pairingNoDev,
       "transport: a saved-device secret without the expected device id", TrustGuest, false},
      {"own-pair entry", entryOwn, {}, TrustOwnPair, true},
      {"entry error", entryErr, "p2p: no credential", TrustGuest, false},
  };
  for (const auto& c : cases) {
    // The case's name selects the peer, so renaming that case means changing this string too. The
    // std::string makes it a comparison of text, not of pointers.
    auto r =
        credsFor(c.cfg, c.name == std::string("PinFor, peer of another vault") ? otherVault : peer);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), *c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->cls, c.cls) << c.name;
    EXPECT_EQ(r->demand, c.demand) << c.name;
  }
}

// A client driven by hand: the version bytes it chooses, then the key exchange.
struct RawClient {
  SecretBytes key;
  // Chosen by the client and sent in the clear; needed again later to derive the PIN token.
  Bytes salt;
};
// Order on the wire: version, reply, 64 bytes of public key and salt (32 + 32), then the server's
// 32-byte key. replyLen must be exact, 1 for a legacy byte or 11 for a hello, since leftover bytes
// would be read as part of the server's key.
RawClient rawExchange(net::Conn& c, ByteView version, std::size_t replyLen) {
  EXPECT_TRUE(c.write(version));
  Bytes reply(replyLen);
  EXPECT_TRUE(readN(c, reply));
  auto kp = core::GenerateSessionKeys();
  RawClient rc;
  rc.salt = *core::randomBytes(32);
  Bytes opening(kp->pub.begin(), kp->pub.end());
  opening.insert(opening.end(), rc.salt.begin(), rc.salt.end());
  EXPECT_TRUE(c.write(opening));
  Bytes serverPub(32);
  EXPECT_TRUE(readN(c, serverPub));
  rc.key = std::move(*core::DeriveSessionKey(kp->priv, serverPub, rc.salt));
  return rc;
}

TEST(Handshake, HandDrivenClients) {
  // The cases hold views into hello and legacy1, so both must outlive the table.
  const auto hello = ourHello.Marshal();
  const std::uint8_t legacy1 = 1;
  PINSet set;
  set.Pair = bytesOf("own-vault-pair-secret");
  struct Case {
    const char* name;
    ByteView version;
    std::size_t replyLen;
    std::size_t plaintextLen;  // 0: announce an oversized box instead
    std::optional<std::string> err;
  };
  const Case cases[] = {
      {"legacy dialect 1 with the pair secret", ByteView(&legacy1, 1), 1, 32, {}},
      {"48-byte plaintext at dialect 2", hello, 11, 48,
       "transport: channel: step 4: length 48, expected 64"},
      {"oversized box", hello, 11, 0, "transport: box too large: 4097"},
  };
  for (const auto& c : cases) {
    auto [cl, sv] = connPair();
    auto server =
        async([&, s = sv] { return handshakeServer(*s, listCandidates(set), who(1, 7), 10s); });
    auto rc = rawExchange(*cl, c.version, c.replyLen);
    if (c.plaintextLen == 0) {
      // Little-endian: 0x01 + 0x10 * 256. No body follows, so the server has to refuse on the
      // length alone.
      const std::uint8_t len[4] = {0x01, 0x10, 0, 0};  // 4097
      ASSERT_TRUE(cl->write(len));
    } else {
      // The token is right and the rest stays zero, so the 48-byte case fails for its length, not
      // for its secret. Dialect 1 takes the 32 bytes as they are.
      Bytes pt(c.plaintextLen, 0);
      auto tok = core::DerivePINToken(bytesOf("own-vault-pair-secret"), rc.salt);
      std::copy(tok->view().begin(), tok->view().end(), pt.begin());
      ASSERT_TRUE(writeBox(*cl, *core::SealSession(rc.key, util::asBytes(handshakeAD), pt)));
    }
    auto r = server.get();
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), *c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->cls, TrustGuest) << c.name;  // an own-pair secret without idents is demoted
    EXPECT_FALSE(r->peerKnown);
    EXPECT_EQ(r->proto.Proto, 1);
    auto confirm = readBox(*cl, maxHandshakeBox);
    ASSERT_TRUE(confirm);
    auto opened = core::OpenSession(rc.key, util::asBytes(handshakeAD), *confirm);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 32u);  // marker only at dialect 1
  }
}

TEST(Handshake, SavedCredentialNeedsTheCapability) {
  auto [cl, sv] = connPair();
  auto server = async([s = sv] {
    // The client's hello is read in full before the answer: a peer whose range fits but which
    // lacks the saved-device capability.
    Bytes got(11);
    (void)readN(*s, got);
    auto old = ProtoHello{1, 2, CapVaultTransfer}.Marshal();
    (void)s->write(old);
  });
  auto r =
      handshakeClient(*cl, creds("saved-secret!", TrustSavedDevice, who(2, 9), false, id16(1)), 5s);
  server.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ErrSavedDevicesUnsupported().text());
  // Nothing in this test closes cl, so the client must have done it itself when it refused.
  EXPECT_TRUE(cl->closed());
}

TEST(Handshake, SemaphoreHoldsTheNinth) {
  handshakeSemaphore sem(maxConcurrentHandshakes);
  for (int i = 0; i < maxConcurrentHandshakes; ++i) ASSERT_TRUE(sem.acquire(Context{}));
  std::stop_source stop;
  // The result is false whether the stop arrives before or during the wait, so the test needs no
  // sleep.
  auto ninth = async([&] { return sem.acquire(Context{stop.get_token()}); });
  stop.request_stop();
  EXPECT_FALSE(ninth.get());
  sem.release();
  // Exactly one slot is free here. Had the cancelled wait kept a slot, this call would block, as
  // its context never stops.
  EXPECT_TRUE(sem.acquire(Context{}));
}

}  // namespace
}  // namespace velmora::transport
