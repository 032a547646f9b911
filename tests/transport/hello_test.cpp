/*
 * Checks the version step that opens a connection: the bytes of the hello, the parser's refusals,
 * the choice of a common dialect and the time limits. The first tests are plain calls; the later
 * ones run the step over loopback sockets against peers that send raw bytes or stay silent. Error
 * texts are compared in full where they are fixed, and they nest like the error kinds: a malformed
 * header is also a version mismatch.
 */
#include "helpers.hpp"

namespace velmora::transport {
namespace {

using namespace testing;

// The next two strings are built from this one during start-up, in the order written, so it has to
// stay first.
const std::string kMismatch = "transport: protocol version did not match";
const std::string kMalformed = kMismatch + ": the protocol version header was not parsed";
const std::string kLegacy =
    kMismatch + ": the peer cannot negotiate a version: update the app on both devices";

// Builds the 11 bytes without Marshal, so that a mistake in Marshal cannot hide: 4 of magic,
// header version, lowest and highest dialect, then the capabilities with the high byte first. A
// caps value of 7 ends in 0, 0, 0, 7.
Bytes hello(std::uint8_t hdr, std::uint8_t lo, std::uint8_t hi, std::uint32_t caps) {
  return {'V',
          'L',
          'M',
          'P',
          hdr,
          lo,
          hi,
          static_cast<std::uint8_t>(caps >> 24),
          static_cast<std::uint8_t>(caps >> 16),
          static_cast<std::uint8_t>(caps >> 8),
          static_cast<std::uint8_t>(caps)};
}

TEST(ProtoHello, MarshalIsTheWireForm) {
  auto b = ourHello.Marshal();
  EXPECT_EQ(Bytes(b.begin(), b.end()), hello(1, 1, 2, 7));
  auto back = ParseProtoHello(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Caps, 7u);
}

TEST(ProtoHello, ParseRefusals) {
  struct Case {
    Bytes in;
    std::string msg;
  };
  Bytes foreign = hello(1, 1, 2, 0);
  foreign[0] = 'X';
  // The ten 'V' bytes also have the wrong magic, yet the length is what gets reported, so the
  // length check must come first. The others break one rule each.
  const Case cases[] = {
      {Bytes(10, 'V'), kMalformed + ": length 10, expected 11"},
      {foreign, kMalformed + ": foreign magic"},
      {hello(2, 1, 2, 0), kMalformed + ": header format version 2, we only know 1"},
      {hello(1, 0, 2, 0), kMalformed + ": lowest dialect is 0"},
      {hello(1, 2, 1, 0), kMalformed + ": inverted range (2-1)"},
  };
  for (const auto& c : cases) {
    auto r = ParseProtoHello(c.in);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().text(), c.msg);
    // One error answers to both kinds, so a caller can test for the narrow or the broad one.
    EXPECT_TRUE(r.error().is(ErrProtoHelloMalformed()));
    EXPECT_TRUE(r.error().is(ErrProtocolVersionMismatch()));
  }
}

TEST(ProtoHello, Negotiation) {
  struct Case {
    ProtoHello peer;
    std::uint8_t proto;
    std::uint32_t caps;
  };
  // The result is the highest dialect both ranges contain and the capabilities both sides have.
  // Ours is 1-2 with 7: a peer with 2-9 gives 2, and a peer with capabilities 5 gives 7 & 5 = 5.
  // No shared capabilities at all is still a success.
  const Case ok[] = {{{1, 1, 7}, 1, 7}, {{2, 9, 7}, 2, 7}, {{1, 2, 5}, 2, 5}, {{1, 2, 0}, 2, 0}};
  for (const auto& c : ok) {
    auto r = Negotiate(ourHello, c.peer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Proto, c.proto);
    EXPECT_EQ(r->Caps, c.caps);
  }
  // The ranges do not meet. The short form names the peer's lowest dialect, 3, against our
  // highest, 2.
  auto bad = Negotiate(ourHello, {3, 5, 7});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kMismatch +
                                    " (peer has 3, we have 2): the peer supports 3-5, we support "
                                    "1-2. Update the app on both devices");
  // The ranges fit, so only the capabilities can fail: 3 is required, the peer has 4, and both
  // required bits are missing, hence 0x03.
  auto down = negotiateWith(ourHello, {1, 2, 4}, 3);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), kMismatch +
                                     ": the peer does not support a required capability (bits "
                                     "0x03). Update the app on the peer device");
  EXPECT_TRUE(down.error().is(ErrProtoDowngrade()));
  EXPECT_EQ(VersionMismatchError(1, 2).text(),
            kMismatch + " (peer has 1, we have 2): update the app on both devices");
}

TEST(ProtoHello, AnnouncedPeerCheck) {
  Peer onlyThree;
  // ProtoMax stays unset, so the peer counts as knowing a single dialect and the text says 3-3.
  onlyThree.Proto = 3;
  auto r = checkPeerProto(onlyThree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kMismatch +
                                  " (peer has 3, we have 2): the peer supports 3-3, we support "
                                  "1-2. Update the app on both devices");
  EXPECT_TRUE(checkPeerProto(Peer{}));  // nothing announced: the version step decides
  Peer range;
  range.Proto = 1;
  range.ProtoMax = 2;
  EXPECT_TRUE(checkPeerProto(range));
}

TEST(ProtoHello, Deadlines) {
  struct Case {
    Duration timeout, window;
    bool version;
    Duration ceiling{};  // zero: the protocol's
  };
  // A zero, negative or too long timeout becomes the ceiling, 10 s unless the case sets its own; a
  // shorter one is kept. The version step has a tighter limit of 4 s, which a raised ceiling does
  // not lift: 1 min under 2 min still gives 4 s.
  const Case cases[] = {{0s, 10s, false},          {1min, 10s, false},      {6s, 6s, false},
                        {-1s, 10s, false},         {15s, 4s, true},         {2s, 2s, true},
                        {1min, 1min, false, 2min}, {0s, 2min, false, 2min}, {1min, 4s, true, 2min},
                        {6s, 1s, false, 1s}};
  // The ceiling outlives the test, so without this reset the 1 s of the last case would also limit
  // the handshakes of tests that run later in the process.
  struct Restore {
    ~Restore() { SetHandshakeCeiling({}); }
  } restore;
  for (const auto& c : cases) {
    SetHandshakeCeiling(c.ceiling);
    // The function reads the clock somewhere between before and after, so the two checks hold
    // exactly and need no tolerance.
    const auto before = Clock::now();
    const auto d = c.version ? versionDeadline(c.timeout) : handshakeDeadline(c.timeout);
    const auto after = Clock::now();
    EXPECT_GE(d - before, c.window) << c.timeout.count() << " under " << c.ceiling.count();
    EXPECT_LE(d - after, c.window) << c.timeout.count() << " under " << c.ceiling.count();
  }
}

// The listening side of the version step against raw peers.
TEST(VersionStep, ServerAgainstRawPeers) {
  struct Case {
    const char* name;
    Bytes send;
    bool closeAfter;
    Bytes reply;      // what the raw peer must read back (empty: nothing checked)
    std::string err;  // empty: success
    std::uint8_t proto;
  };
  // Two rules show here: a single legacy byte is answered without waiting for more, and a peer
  // that is about to be refused still gets our hello (or a 2, for a legacy peer), so it can work
  // out the mismatch itself.
  const Case cases[] = {
      {"legacy 1", {1}, false, {1}, "", 1},
      {"legacy 7", {7}, false, {2}, kLegacy, 0},
      {"hello 1-2", hello(1, 1, 2, 7), false, hello(1, 1, 2, 7), "", 2},
      {"hello 3-5", hello(1, 3, 5, 7), false, hello(1, 1, 2, 7),
       kMismatch + " (peer has 3, we have 2): the peer supports 3-5, we support 1-2. Update the "
                   "app on both devices",
       0},
      {"bad header version", hello(9, 1, 2, 7), false, hello(1, 1, 2, 7),
       kMalformed + ": header format version 9, we only know 1", 0},
      {"closed mid-hello",
       {'V', 'L'},
       true,
       {},
       "transport: the other side dropped the connection before the handshake finished (read "
       "version): a wrong PIN, an outdated app version, or a network drop",
       0},
      {"closed at once",
       {},
       true,
       {},
       "transport: the other side dropped the connection before the handshake finished (read "
       "version): a wrong PIN, an outdated app version, or a network drop",
       0},
  };
  for (const auto& c : cases) {
    auto [client, server] = connPair();
    auto step = async([s = server] { return protoStepServer(*s, 5s); });
    if (!c.send.empty()) {
      ASSERT_TRUE(client->write(c.send));
    }
    // Closing after 2 of the 11 bytes counts as a dropped connection, not as a malformed hello.
    if (c.closeAfter) client->close();
    if (!c.reply.empty()) {
      Bytes got(c.reply.size());
      ASSERT_TRUE(readN(*client, got)) << c.name;
      EXPECT_EQ(got, c.reply) << c.name;
    }
    auto r = step.get();
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->Proto, c.proto) << c.name;
      // A legacy byte has no room for capabilities, so none may be assumed.
      if (c.send.size() == 1) {
        EXPECT_EQ(r->Caps, 0u) << c.name;
      }
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    }
  }
}

TEST(VersionStep, SilentPeerTimesOut) {
  // client has to stay in scope although it is unused: if it were closed, the server would see the
  // end of the stream instead of a timeout.
  auto [client, server] = connPair();
  auto r = protoStepServer(*server, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errVersionNotReceived()));
  // The socket addresses in the middle change from run to run, so only the two ends of the text
  // are compared.
  EXPECT_TRUE(r.error().text().starts_with(
      "transport: the peer did not state its protocol version (read version: read tcp "));
  EXPECT_TRUE(r.error().text().ends_with(
      ": i/o timeout): the peer did not answer with a protocol version, so its build probably "
      "has no version marker; update both builds"));
}

// The rule is not symmetric: the server accepts a legacy peer that sends 1, but the client refuses
// a listener that answers its hello with 1, even though dialect 1 is in our range.
TEST(VersionStep, ClientRefusesLegacyListener) {
  auto [client, server] = connPair();
  auto peer = async([s = server] {
    Bytes got(11);
    (void)readN(*s, got);
    const std::uint8_t one = 1;
    (void)s->write(ByteView(&one, 1));
  });
  auto r = protoStepClient(*client, 5s);
  peer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kLegacy);
  EXPECT_TRUE(r.error().is(ErrProtoUnexpectedReply()));
}

}  // namespace
}  // namespace velmora::transport
