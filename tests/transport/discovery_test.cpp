/*
 * Checks how devices announce themselves over UDP and find one another. The first tests cover the
 * pure parts: writing the announce JSON, parsing a received datagram into a Peer, and working out
 * broadcast addresses. The later ones run Discover on loopback sockets, where each run sends its
 * announce at an interval and delivers the peers it hears through a queue. A run is ended through
 * its stop source, after which its queue closes and its port is released.
 */
#include "helpers.hpp"

namespace velmora::transport {
namespace {

using namespace testing;

// Puts the announce prefix in front of the JSON, so a parsing case fails because of its body and
// not the prefix.
Bytes datagram(std::string_view json) {
  std::string d(announcePrefix);
  d += json;
  return util::toBytes(d);
}

// The text is compared exactly, so key order and the absence of spaces are part of the check.
TEST(Announce, WrittenFormIsCompactAndOrdered) {
  DiscoverConfig cfg;
  cfg.Port = 40001;
  cfg.StreamPort = 40002;
  cfg.Self = selfPeer(0x11, 0x22);
  cfg.Self.Form = "laptop";
  EXPECT_EQ(announceJSON(cfg),
            R"({"id":"11111111111111111111111111111111","name":"dev17","os":"windows",)"
            R"("port":40001,"stream_port":40002,"vault_id":"22222222222222222222222222222222",)"
            R"("proto":1,"proto_min":1,"proto_max":2,"caps":7,"form":"laptop"})");
  // Fields without a usable value are left out, not written as zero or empty. The form counts as
  // unusable here because of its capital letter.
  cfg.StreamPort = 0;
  cfg.Self.VaultID = {};
  cfg.Self.Form = "Laptop";
  cfg.Self.OS = "linux";
  EXPECT_EQ(announceJSON(cfg),
            R"({"id":"11111111111111111111111111111111","name":"dev17","os":"linux",)"
            R"("port":40001,"proto":1,"proto_min":1,"proto_max":2,"caps":7})");
}

// A bad id, port or number type rejects the whole datagram, while a bad optional field is cleared
// and the peer is kept. For example, port 70000 is fatal, but stream_port 70000 only leaves
// StreamAddr empty.
TEST(Announce, Parsing) {
  Peer self = selfPeer(1, 7);
  const std::string os25(25, 'o');
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    std::function<void(const Peer&)> check;
  };
  auto none = [](const Peer&) {};
  Bytes wrongPrefix = datagram(R"({"id":"x","port":1})");
  // One changed byte at the front is enough to make the prefix fail, although the JSON behind it
  // is well formed.
  wrongPrefix[0] = 'T';
  const Case cases[] = {
      {"14 bytes", Bytes(14, 't'), false, none},
      {"wrong prefix", wrongPrefix, false, none},
      {"invalid json", datagram("{nope"), false, none},
      {"empty id", datagram(R"({"id":"","port":5})"), false, none},
      {"own id", datagram(R"({"id":")" + self.ID + R"(","port":5})"), false, none},
      {"port 0", datagram(R"({"id":"a","port":0})"), false, none},
      {"port 70000", datagram(R"({"id":"a","port":70000})"), false, none},
      {"port as text", datagram(R"({"id":"a","port":"5"})"), false, none},
      {"proto 256", datagram(R"({"id":"a","port":5,"proto":256})"), false, none},
      {"negative caps", datagram(R"({"id":"a","port":5,"caps":-1})"), false, none},
      {"fractional port", datagram(R"({"id":"a","port":5.5})"), false, none},
      {"minimal", datagram(R"({"id":"a","name":"n","port":5})"), true,
       [](const Peer& p) {
         EXPECT_EQ(p.Addr, "192.0.2.9:5");
         EXPECT_EQ(p.StreamAddr, "");
         // Absent version fields read as zero, and a peer that names no version still passes the
         // protocol check.
         EXPECT_EQ(p.Proto + p.ProtoMin + p.ProtoMax, 0);
         EXPECT_TRUE(checkPeerProto(p));
       }},
      {"full",
       datagram(R"({"form":"phone","caps":4294967295,"proto_max":2,"proto_min":1,)"
                R"("proto":1,"stream_port":6,"port":5,"os":"android","unknown":[1],)"
                R"("vault_id":"ABCDEFABCDEFABCDEFABCDEFABCDEFAB","name":"n","id":"a"})"),
       true,
       [](const Peer& p) {
         EXPECT_EQ(p.StreamAddr, "192.0.2.9:6");
         EXPECT_EQ(p.OS, "android");
         EXPECT_EQ(p.Form, "phone");
         // This is 2^32 - 1, the largest value the 32-bit field can hold. The same case shuffles
         // the keys and adds an unknown one to show that neither matters.
         EXPECT_EQ(p.Caps, 4294967295u);
         // The upper-case input comes back in lower case, because the ID is stored as bytes and
         // printed again.
         EXPECT_EQ(VaultIDHex(p.VaultID), "abcdefabcdefabcdefabcdefabcdefab");
       }},
      {"stream port out of range", datagram(R"({"id":"a","port":5,"stream_port":70000})"), true,
       [](const Peer& p) { EXPECT_EQ(p.StreamAddr, ""); }},
      {"long os, odd form",
       datagram(R"({"id":"a","port":5,"os":")" + os25 + R"(","form":"Phone"})"), true,
       [](const Peer& p) {
         EXPECT_EQ(p.OS, "");
         EXPECT_EQ(p.Form, "");
       }},
      {"form of 13 bytes", datagram(R"({"id":"a","port":5,"form":"desktopdeskt"})"), true,
       [](const Peer& p) { EXPECT_EQ(p.Form, ""); }},
      {"vault id of 31",
       datagram(R"({"id":"a","port":5,"vault_id":"abcdefabcdefabcdefabcdefabcdefa"})"), true,
       [](const Peer& p) { EXPECT_EQ(VaultIDHex(p.VaultID), ""); }},
      {"vault id with a non-hex character",
       datagram(R"({"id":"a","port":5,"vault_id":"abcdefabcdefabcdefabcdefabcdefag"})"), true,
       [](const Peer& p) { EXPECT_EQ(VaultIDHex(p.VaultID), ""); }},
  };
  for (const auto& c : cases) {
    // The host comes from the sender's address and the port from the JSON, so an announce cannot
    // name another host.
    auto p = parseAnnounce(c.in, "192.0.2.9", self);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (p) c.check(*p);
  }
  EXPECT_FALSE(parseAnnounce(Bytes(2049, ' '), "192.0.2.9", self));
}

// The result keeps the network bits and sets the host bits. With a last byte of 20 and a mask byte
// of 0, the last byte becomes 255.
TEST(Announce, BroadcastAddresses) {
  const std::uint8_t ip[4] = {192, 168, 1, 20}, mask[4] = {255, 255, 255, 0};
  EXPECT_EQ(directedBroadcast(ip, mask), "192.168.1.255");
  // In the 16-byte form the IPv4 address sits in the last four bytes, so index 12 is its first
  // one. Address and mask may have different lengths, but 5 bytes is neither form.
  Bytes ip16(16, 0), mask16(16, 0xff);
  ip16[12] = 10;
  mask16[13] = 0;
  mask16[14] = 0;
  mask16[15] = 0;
  EXPECT_EQ(directedBroadcast(ip16, mask16), "10.255.255.255");
  EXPECT_EQ(directedBroadcast(ip, mask16), "192.255.255.255");
  EXPECT_FALSE(directedBroadcast(Bytes(5, 1), mask));
  auto targets = announceTargets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "255.255.255.255"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "127.255.255.255"), targets.end());
  for (const auto& t : targets) EXPECT_FALSE(t.starts_with("169.254.")) << t;
}

// Each case has one bad setting, so the message shows which check fired. 65536 is one past the
// largest port, and -1500ms must print as -1.5s.
TEST(Discover, ConfigurationErrors) {
  struct Case {
    std::int64_t port;
    Duration interval;
    std::string msg;
  };
  const Case cases[] = {
      {0, 2s, "transport: invalid DiscoverConfig: Port=0"},
      {65536, 2s, "transport: invalid DiscoverConfig: Port=65536"},
      {1, 0s, "transport: invalid DiscoverConfig: Interval=0s"},
      {1, -1500ms, "transport: invalid DiscoverConfig: Interval=-1.5s"},
  };
  for (const auto& c : cases) {
    DiscoverConfig cfg;
    cfg.Port = c.port;
    cfg.Interval = c.interval;
    auto r = Discover(Context{}, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.msg);
    EXPECT_TRUE(r.error().is(errDiscoverConfig()));
  }
}

// A free UDP port on 127.0.0.1, found by binding port 0.
int freeUdpPort() {
  auto s = net::UdpSocket::bind("127.0.0.1", 0);
  std::string host;
  int port = 0;
  EXPECT_TRUE(net::splitHostPort((*s)->addr(), host, port));
  return port;
}

TEST(Discover, BindFailureNamesThePort) {
  const int port = freeUdpPort();
  auto taken = net::UdpSocket::bind("127.0.0.1", port);
  ASSERT_TRUE(taken);
  // The second host is tried after the first one fails. Here both are the occupied address, so the
  // error has to name the port and the system's reason.
  auto s = listenDiscovery(port, {"127.0.0.1", "127.0.0.1"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "transport: bind discovery port " + std::to_string(port) +
                                  ": listen udp4 127.0.0.1:" + std::to_string(port) +
                                  ": bind: address already in use");
  auto fallback = listenDiscovery(port, {"127.0.0.1", "0.0.0.0"});
  EXPECT_FALSE(fallback);  // the wildcard collides too, without address reuse
}

TEST(Discover, TwoRunsFindEachOtherAndEndCleanly) {
  const int pa = freeUdpPort(), pb = freeUdpPort();
  // Each probe releases its port before the next one runs, so the system could hand out the same
  // number twice.
  ASSERT_NE(pa, pb);
  auto cfgFor = [](std::uint8_t dev, int own, int other) {
    DiscoverConfig c;
    c.Port = 1000 + dev;
    c.StreamPort = 2000 + dev;
    c.Self = selfPeer(dev, 7);
    c.Interval = 50ms;
    c.DiscoveryPort = own;
    c.BindHosts = {"127.0.0.1"};
    // Each run also sends to its own port, so its announces do come back and have to be filtered
    // out by ID.
    c.Targets = [own, other] {
      return std::vector<std::string>{"127.0.0.1:" + std::to_string(own),
                                      "127.0.0.1:" + std::to_string(other)};
    };
    return c;
  };
  std::stop_source sa, sb;
  auto qa = Discover(Context{sa.get_token()}, cfgFor(1, pa, pb));
  auto qb = Discover(Context{sb.get_token()}, cfgFor(2, pb, pa));
  ASSERT_TRUE(qa && qb);
  for (int i = 0; i < 3; ++i) {  // repeats are delivered, never our own announce
    // The 10 seconds are an upper limit. With an interval of 50 ms the repeats normally arrive
    // much sooner.
    auto p = qa->recvFor(10s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ID, selfPeer(2, 7).ID);
    // The port is 1000 + 2, taken from the announce and not from the UDP port it was sent from.
    EXPECT_EQ(p->Addr, "127.0.0.1:1002");
    EXPECT_EQ(p->StreamAddr, "127.0.0.1:2002");
    EXPECT_EQ(p->ProtoMax, 2);
  }
  auto pbPeer = qb->recvFor(10s);
  ASSERT_TRUE(pbPeer);
  EXPECT_EQ(pbPeer->ID, selfPeer(1, 7).ID);

  // Ending the run while nobody reads: the queue closes and the port is free again.
  sa.request_stop();
  // Announces already queued are drained first. An empty result can mean a timeout or a closed
  // queue, so closed() is checked afterwards to tell them apart.
  while (qa->recvFor(10s)) {
  }
  EXPECT_TRUE(qa->closed());
  std::optional<Result<std::unique_ptr<net::UdpSocket>>> again;
  // The socket may be released slightly after the queue closes, so the bind is retried for up to
  // 200 x 10 ms, about 2 seconds.
  for (int i = 0; i < 200; ++i) {
    again = net::UdpSocket::bind("127.0.0.1", pa);
    if (*again) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(*again);
  sb.request_stop();
  while (qb->recvFor(10s)) {
  }
}

// Two instances on one machine: the second binds the same discovery port, and each hears the
// other's broadcasts and never its own.
TEST(Discover, TwoRunsShareOnePort) {
  const int port = freeUdpPort();
  auto cfgFor = [port](std::uint8_t dev) {
    DiscoverConfig c;
    c.Port = 1000 + dev;
    c.Self = selfPeer(dev, 7);
    c.Interval = 50ms;
    c.DiscoveryPort = port;
    // Both runs bind the loopback broadcast address, so a datagram sent there reaches both
    // sockets. A unicast address would not deliver a copy to each.
    c.BindHosts = {"127.255.255.255"};
    c.Targets = [port] {
      return std::vector<std::string>{"127.255.255.255:" + std::to_string(port)};
    };
    return c;
  };
  std::stop_source sa, sb;
  auto qa = Discover(Context{sa.get_token()}, cfgFor(1));
  ASSERT_TRUE(qa);
  auto qb = Discover(Context{sb.get_token()}, cfgFor(2));
  ASSERT_TRUE(qb) << qb.error().text();
  // Pairs each queue with the device number it should hear. Three announces in a row with the
  // other ID show that its own are dropped.
  for (auto [q, other] : {std::pair{&*qa, 2}, std::pair{&*qb, 1}}) {
    for (int i = 0; i < 3; ++i) {
      auto p = q->recvFor(10s);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->ID, selfPeer(static_cast<std::uint8_t>(other), 7).ID);
      // The host is the sender's own loopback address, not the broadcast address the datagram was
      // sent to.
      EXPECT_EQ(p->Addr, "127.0.0.1:" + std::to_string(1000 + other));
    }
  }
  // A socket that did not ask to share still cannot take the port over.
  EXPECT_FALSE(net::UdpSocket::bind("127.255.255.255", port));
  // Both runs are told to stop before either queue is drained, so neither loop keeps receiving
  // fresh announces from a live peer.
  sa.request_stop();
  sb.request_stop();
  while (qa->recvFor(10s)) {
  }
  while (qb->recvFor(10s)) {
  }
}

}  // namespace
}  // namespace velmora::transport
