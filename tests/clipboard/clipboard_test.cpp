/*
 * Checks that clipboard text is sent as one envelope and that the receiving side yields clips and
 * nothing else. Most tests use a fake transport: Put leaves its bytes in `sent`, and Get reads
 * from `inbox`, which the test feeds and closes. Errors set on the fake show how failures are
 * wrapped. The last test replaces the fake with two real nodes that share a vault and sends a clip
 * from one to the other.
 */
#include "clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "core/peer_keys.hpp"
#include "transport/internal.hpp"

namespace velmora::clipboard {
namespace {

using namespace std::chrono_literals;
using transport::Context;
using transport::Message;
using transport::Peer;

// A transport that keeps what is sent and delivers what the test feeds it.
class FakeTransport final : public transport::Transport {
 public:
  transport::Result<transport::Queue<Peer>> Discover(const Context&) override {
    return transport::Queue<Peer>{};
  }
  // The queue is returned by value, yet what a test later sends into `inbox` arrives at the
  // reader, so copies of a queue share one channel. Closing `inbox` therefore also ends the
  // reader's side.
  transport::Result<transport::Queue<Message>> Listen(const Context&) override {
    if (listenErr) return std::unexpected(*listenErr);
    return inbox;
  }
  // A set sendErr returns before anything is recorded, so `sent` keeps its former content. The
  // payload is copied because a view does not own its bytes.
  transport::Status Send(const Context&, const Peer& peer, util::ByteView payload) override {
    if (sendErr) return std::unexpected(*sendErr);
    std::lock_guard l(mu);
    sentTo = peer.ID;
    sent.assign(payload.begin(), payload.end());
    return {};
  }

  std::mutex mu;
  std::string sentTo;
  util::Bytes sent;
  std::optional<util::Error> listenErr, sendErr;
  transport::Queue<Message> inbox;
};

// `tidFill` is repeated over the whole transfer id, so a test can recognise which envelope a
// received clip came from.
util::Bytes envelope(std::uint8_t ver, std::uint8_t kind, std::string_view text,
                     std::uint8_t tidFill = 0xab) {
  transport::MessageEnvelope e;
  e.Ver = ver;
  e.Kind = kind;
  e.TransferID.fill(tidFill);
  e.Payload = util::toBytes(text);
  return *e.Encode();
}

TEST(ClipboardPut, SendsOneClipEnvelopeWithAFreshTransferID) {
  FakeTransport t;
  Peer p;
  p.ID = "0102";
  ASSERT_TRUE(Put(Context{}, t, p, "copied"));
  EXPECT_EQ(t.sentTo, "0102");
  auto env = transport::DecodeEnvelope(t.sent);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Ver, 0);
  EXPECT_EQ(env->Kind, transport::KindClip);
  EXPECT_EQ(env->Seq, 0u);
  EXPECT_EQ(env->Payload, util::toBytes("copied"));
  const auto first = env->TransferID;
  // Guards against an id that was left at zero, which the comparison of two sends alone would not
  // clearly show.
  EXPECT_NE(first, transport::ID16{});

  // Same peer and same text again: the id has to differ, so it can't be derived from the content.
  ASSERT_TRUE(Put(Context{}, t, p, "copied"));
  EXPECT_NE(transport::DecodeEnvelope(t.sent)->TransferID, first);
}

TEST(ClipboardPut, SizeLimitAndSendFailure) {
  FakeTransport t;
  // The longest text that fits: with the envelope around it the message is exactly MaxMessageLen,
  // and one more character is refused.
  const std::string fits(65506, 'x');
  ASSERT_TRUE(Put(Context{}, t, Peer{}, fits));
  EXPECT_EQ(t.sent.size(), transport::MaxMessageLen);

  // Emptied so that the check below proves that the oversized text never reached Send, and does
  // not see the bytes of the first Put.
  t.sent.clear();
  auto big = Put(Context{}, t, Peer{}, fits + "x");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "clipboard: the message exceeds MaxMessageLen");
  EXPECT_TRUE(t.sent.empty());

  const util::Error refused("transport: connection refused");
  t.sendErr = refused;
  auto s = Put(Context{}, t, Peer{}, "text");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "clipboard: send: transport: connection refused");
  // The text gains a prefix, but the original error must stay reachable through the wrapping.
  EXPECT_TRUE(s.error().is(refused));
}

TEST(ClipboardGet, ListenFailureIsWrapped) {
  FakeTransport t;
  const util::Error closed("transport: the node is closed");
  t.listenErr = closed;
  auto q = Get(Context{}, t);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "clipboard: listen: transport: the node is closed");
  EXPECT_TRUE(q.error().is(closed));
}

// The four unusable messages come first. If one of them got through, it would be received in place
// of the empty clip and the first text check would fail.
TEST(ClipboardGet, YieldsClipsAndDropsEverythingElseThenClosesWithTheInbox) {
  FakeTransport t;
  std::stop_source stop;
  auto q = Get(Context{stop.get_token()}, t);
  ASSERT_TRUE(q);

  Peer from;
  from.ID = "aa";
  from.Name = "laptop";
  // Both queues hand over without a buffer, so the feeding runs beside the reading.
  auto feeder = std::async(std::launch::async, [&] {
    // The lambda uses `from` and `t` by reference. Both are declared before the future, whose
    // destructor waits for the task, so they outlive it even when an assertion ends the test
    // early.
    std::vector<util::Bytes> msgs;
    msgs.push_back(util::toBytes("short"));                               // not an envelope
    msgs.push_back(envelope(0, transport::KindFileHead, "not a clip"));   // another kind
    msgs.push_back(envelope(1, transport::KindClip, "unknown version"));  // undecodable
    auto extra = envelope(0, transport::KindClip, "trailing");
    // A complete envelope with one byte too many: decoding has to refuse trailing data and not
    // just ignore it.
    extra.push_back(0);
    msgs.push_back(std::move(extra));
    msgs.push_back(envelope(0, transport::KindClip, "", 0x01));
    msgs.push_back(envelope(0, transport::KindClip, "hello there", 0x02));
    for (auto& m : msgs)
      if (!t.inbox.send(Message{from, std::move(m)}, {}, transport::Clock::now() + 10s))
        return false;
    return true;
  });

  // An empty text is still a clip and is delivered, so a reader must not take it for the end of
  // the queue.
  auto empty = q->recvFor(10s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text, "");
  auto c = q->recvFor(10s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Text, "hello there");
  EXPECT_EQ(c->From.Name, "laptop");
  transport::ID16 tid;
  tid.fill(0x02);
  EXPECT_EQ(c->TID, tid);

  // Waits until the last message is handed over before the inbox is closed; closing earlier could
  // make a send fail.
  EXPECT_TRUE(feeder.get());
  t.inbox.close();
  EXPECT_FALSE(q->recvFor(10s));
  // recvFor also gives nothing on a timeout, so closed() is needed to show that the queue really
  // ended.
  EXPECT_TRUE(q->closed());
}

TEST(ClipboardGet, EndsWhenTheContextEnds) {
  FakeTransport t;
  std::stop_source stop;
  auto q = Get(Context{stop.get_token()}, t);
  ASSERT_TRUE(q);
  // The inbox stays open here, so the stop request alone has to end the queue.
  stop.request_stop();
  EXPECT_FALSE(q->recvFor(10s));
  EXPECT_TRUE(q->closed());
}

TEST(ClipboardSourceLabel, NameThenIDThenAddress) {
  struct Case {
    std::string name, id, addr, want;
  };
  // Each row blanks one more field, so the label falls back from name to id to address, and to an
  // empty text when nothing is known.
  for (const auto& c : std::vector<Case>{{"Desk", "ab", "10.0.0.2:5", "Desk"},
                                         {"", "ab", "10.0.0.2:5", "ab"},
                                         {"", "", "10.0.0.2:5", "10.0.0.2:5"},
                                         {"", "", "", ""}}) {
    Peer p;
    p.Name = c.name;
    p.ID = c.id;
    p.Addr = c.addr;
    EXPECT_EQ(SourceLabel(p), c.want) << c.want;
  }
}

// Two real nodes of one vault on loopback: what one puts, the other gets.
TEST(Clipboard, TravelsBetweenTwoNodesOverLoopback) {
  // This is a global and is not set back, so tests that run later in the same process see the low
  // count too. It is set before the nodes exist so that both use the same value.
  core::PINTokenIterations = 1000;  // the handshake's KDF is tested elsewhere; keep this quick
  // Both nodes get the same PIN and vault id and differ in device id and name, which makes them
  // two devices of one vault.
  auto cfg = [](std::uint8_t dev) {
    transport::NodeConfig c;
    c.PIN = util::toBytes("vault-pair-secret");
    transport::ID16 id{}, vault{};
    id.fill(dev);
    vault.fill(7);
    c.Self.ID = transport::VaultIDHex(id);
    c.Self.Name = "dev" + std::to_string(dev);
    c.Self.VaultID = vault;
    c.Interval = 50ms;
    c.Timeout = 10s;
    c.BindHost = "127.0.0.1";
    return c;
  };
  auto ca = cfg(1), cb = cfg(2);
  auto a = transport::NewNode(ca);
  auto b = transport::NewNode(cb);
  ASSERT_TRUE(a && b);
  std::stop_source stop;
  const Context ctx{stop.get_token()};
  // Node b has to be listening before a sends, so this comes ahead of Put.
  auto clips = Get(ctx, **b);
  ASSERT_TRUE(clips);

  // The peer is put together by hand, without discovery. The address is asked of the running node
  // because the configuration names a host but no port.
  Peer to = cb.Self;
  to.Addr = (*b)->Addr();
  to.Proto = 2;
  to.ProtoMin = 1;
  to.ProtoMax = 2;
  ASSERT_TRUE(Put(ctx, **a, to, "über secret\n"));
  auto got = clips->recvFor(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "über secret\n");
  EXPECT_EQ(got->From.ID, ca.Self.ID);
  // The sender's name may or may not be known on the receiving side, so the test accepts either
  // and checks just that the label follows it.
  EXPECT_EQ(SourceLabel(got->From), got->From.Name.empty() ? ca.Self.ID : got->From.Name);

  // The stop request ends Get's reading first, then both nodes are closed, and after that the wait
  // for their workers can finish.
  stop.request_stop();
  (void)(*a)->Close();
  (void)(*b)->Close();
  // The nodes' connection workers wind down on their own; none may outlive the test.
  EXPECT_TRUE(transport::waitForWorkers(30s));
}

}  // namespace
}  // namespace velmora::clipboard
