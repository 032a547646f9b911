#include <gmock/gmock.h>

#include "helpers.hpp"

namespace velmora::transport {
namespace {

using namespace testing;

const std::string kGcm = "gcm open: cipher: message authentication failed";

struct SessionPair {
  ConnPair conns;
  SessionPtr client, server;
};

// Two ends of one session under a fixed key, made without a handshake.
SessionPair sessionPair(std::uint8_t proto = 2, ident peerOfServer = {id16(2), id16(7)}) {
  SessionPair p;
  p.conns = connPair();
  auto result = [&](bool known, ident peer) {
    handshakeResult r;
    r.key = SecretBytes(Bytes(32, 0x42));
    r.proto = {proto, 7};
    r.peerKnown = known;
    r.peer = peer;
    return r;
  };
  p.client = makeSession(p.conns.client, result(proto >= 2, {id16(1), id16(7)}), roleClient);
  p.server = makeSession(p.conns.server, result(proto >= 2, peerOfServer), roleServer);
  return p;
}

Bytes sealedWith(std::uint8_t role, std::uint64_t counter, std::string_view text) {
  std::array<std::uint8_t, 9> ad{role};
  for (int i = 0; i < 8; ++i) ad[1 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return *core::SealSession(Bytes(32, 0x42), ad, util::asBytes(text));
}

// Every stream test runs with one message at a time, with the writer posting and the reader
// reading ahead, and with each posted message written straight into its sealing buffer: all must
// give the same bytes, order and errors.
enum class Send : std::uint8_t { write, post, fill };
struct Mode {
  const char* name;
  Send how;
};

class Stream : public ::testing::TestWithParam<Mode> {
 protected:
  bool pipelined() const { return GetParam().how != Send::write; }
  Status send(Session& s, ByteView m) const {
    switch (GetParam().how) {
      case Send::write:
        return s.Write(m);
      case Send::post:
        return s.Post(m);
      case Send::fill:
        break;
    }
    if (m.empty()) return s.Post(m);  // a fill of nothing sends nothing
    return s.PostFilled(m.size(), 0, [&](std::span<std::uint8_t> room) {
      std::copy(m.begin(), m.end(), room.begin());
      return m.size();
    });
  }
  // Before the raw socket is written behind the session's back.
  void flush(Session& s) const { ASSERT_TRUE(s.Flush()); }
  void readAhead(Session& s) const {
    if (pipelined()) {
      ASSERT_TRUE(s.ReadAhead());
    }
  }
};

TEST_P(Stream, CountersOrderAndRefuseReplays) {
  auto p = sessionPair();
  readAhead(*p.server);
  readAhead(*p.client);
  ASSERT_TRUE(send(*p.client, util::asBytes("first")));
  ASSERT_TRUE(send(*p.client, util::asBytes("second")));
  ASSERT_TRUE(send(*p.server, util::asBytes("answer")));
  for (const char* want : {"first", "second"}) {
    auto m = p.server->Read();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(util::asChars(*m), want);
  }
  auto a = p.client->Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(util::asChars(*a), "answer");

  // A replayed first message, then the server's own role byte, then the real third message.
  flush(*p.client);
  ASSERT_TRUE(writeBox(*p.conns.client, sealedWith(roleClient, 0, "first")));
  ASSERT_TRUE(writeBox(*p.conns.client, sealedWith(roleServer, 2, "reflected")));
  ASSERT_TRUE(send(*p.client, util::asBytes("third")));
  flush(*p.client);
  for (int i = 0; i < 2; ++i) {
    auto bad = p.server->Read();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), kGcm);
  }
  auto third = p.server->Read();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(util::asChars(*third), "third");

  const std::uint8_t huge[4] = {0x01, 0, 0, 0x04};  // 64 MiB + 1
  ASSERT_TRUE(p.conns.client->write(huge));
  auto big = p.server->Read();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "transport: box too large: 67108865");
}

TEST_P(Stream, MessagesOfEverySizeKeepTheirBytesAndOrder) {
  auto p = sessionPair();
  readAhead(*p.server);
  // Sizes around the tag and block edges, a megabyte, and one past the size the session keeps
  // its frame buffer for, so a one-off buffer and the kept one take turns.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 1 << 20, (4 << 20) + 1, 100, 1 << 20};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    Bytes m(sizes[i]);
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<std::uint8_t>(j * 31 + i);
    sent.push_back(std::move(m));
  }
  auto writer = async([&] {
    for (const auto& m : sent)
      if (auto w = send(*p.client, m); !w) return w;
    return p.client->Flush();
  });
  for (const auto& want : sent) {
    auto got = p.server->Read();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got->data())) << want.size();
  }
  ASSERT_TRUE(writer.get());
}

TEST_P(Stream, MessagesGivenBackCarryLaterOnesIntact) {
  // Each message is handed back once checked, so later ones are opened into the same buffers:
  // a run of one size as a bulk stream sends, sizes that differ from the buffer's, and a replayed
  // box in between, which fails and must not take a buffer or disturb the ones behind it.
  auto p = sessionPair();
  readAhead(*p.server);
  constexpr std::size_t chunk = 65536;
  std::vector<std::size_t> sizes(12, chunk);
  const std::size_t after[] = {7, chunk, 0, chunk, 200000, chunk, chunk, 1, chunk};
  sizes.insert(sizes.end(), std::begin(after), std::end(after));
  constexpr std::size_t replayAt = 14;
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes m(sizes[i]);
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<std::uint8_t>(j * 131 + i * 7);
    sent.push_back(std::move(m));
  }
  auto writer = async([&]() -> Status {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (i == replayAt) {
        if (auto f = p.client->Flush(); !f) return f;
        if (auto w = writeBox(*p.conns.client, sealedWith(roleClient, 0, "first")); !w) return w;
      }
      if (auto w = send(*p.client, sent[i]); !w) return w;
    }
    return p.client->Flush();
  });
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (i == replayAt) {
      auto bad = p.server->Read();
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().text(), kGcm);
    }
    auto got = p.server->Read();
    ASSERT_TRUE(got) << i << ": " << got.error().text();
    ASSERT_EQ(got->size(), sent[i].size()) << i;
    EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), got->data())) << i;
    p.server->GiveBack(std::move(*got));
  }
  ASSERT_TRUE(writer.get());
}

TEST_P(Stream, MalformedBoxesFailWithTheirOwnErrors) {
  struct Case {
    const char* name;
    Bytes wire;             // what the peer sends before closing
    const Error* sentinel;  // the end-of-stream error expected, or null for the text below
    std::string msg;
  };
  auto framed = [](ByteView box, std::size_t keep) {
    Bytes w(4 + keep);
    putBoxLength(w.data(), static_cast<std::uint32_t>(box.size()));
    std::copy_n(box.begin(), keep, w.begin() + 4);
    return w;
  };
  const Bytes good = sealedWith(roleClient, 0, std::string(5000, 'x'));
  // Spans many socket reads, so each cut lands in the middle of the stream.
  const Bytes large = sealedWith(roleClient, 0, std::string(300000, 'y'));
  Bytes badTag = large;
  badTag.back() ^= 1;
  const Case cases[] = {
      {"shorter than a nonce", framed(Bytes(11, 1), 11), nullptr,
       "session box too short: 11 bytes"},
      {"nonce without a tag", framed(Bytes(27, 1), 27), nullptr, kGcm},
      {"cut inside the nonce", framed(good, 5), &net::errUnexpectedEOF(), ""},
      {"cut after the nonce", framed(good, core::NonceLen), &net::errUnexpectedEOF(), ""},
      {"cut inside the ciphertext", framed(good, 3000), &net::errUnexpectedEOF(), ""},
      {"header only", framed(good, 0), &net::errEOF(), ""},
      {"large, cut after the nonce", framed(large, core::NonceLen), &net::errUnexpectedEOF(), ""},
      {"large, cut inside the ciphertext", framed(large, 200000), &net::errUnexpectedEOF(), ""},
      {"large, cut inside the tag", framed(large, large.size() - 3), &net::errUnexpectedEOF(), ""},
      {"large with a bad tag", framed(badTag, badTag.size()), nullptr, kGcm},
  };
  for (const auto& c : cases) {
    auto p = sessionPair();
    readAhead(*p.server);
    ASSERT_TRUE(p.conns.client->write(c.wire)) << c.name;
    p.conns.client->close();
    auto r = p.server->Read();
    ASSERT_FALSE(r) << c.name;
    if (c.sentinel != nullptr)
      EXPECT_EQ(r.error().text(), c.sentinel->text()) << c.name;
    else
      EXPECT_EQ(r.error().text(), c.msg) << c.name;
  }
}

TEST_P(Stream, CloseWakesAReaderAndEndsEverything) {
  auto p = sessionPair();
  readAhead(*p.server);
  auto blocked = async([s = p.server] { return s->Read(); });
  std::this_thread::sleep_for(50ms);  // let the reader block; the result holds either way
  p.server->Close();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(p.server->IsClosed());
  auto after = p.server->Read();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "transport: session closed");
  auto w = send(*p.server, util::asBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "transport: session closed");
  for (auto r : {p.server->Flush(), p.server->ReadAhead()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "transport: session closed");
  }
  p.server->Close();  // a second Close does nothing
  auto eof = p.client->Read();
  ASSERT_FALSE(eof);
  EXPECT_TRUE(net::isEOF(eof.error()));
}

TEST_P(Stream, ReadDeadlineEndsTheWaitAndLeavesTheStreamUsable) {
  auto p = sessionPair();
  readAhead(*p.server);
  ASSERT_TRUE(p.server->SetReadDeadline(Clock::now() + 30ms));
  auto r = p.server->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read tcp " + p.conns.server->localAddr() + "->" +
                                  p.conns.server->remoteAddr() + ": i/o timeout");
  EXPECT_TRUE(net::isTimeout(r.error()));
  ASSERT_TRUE(p.server->SetReadDeadline(noDeadline));
  ASSERT_TRUE(send(*p.client, util::asBytes("late")));
  auto late = p.server->Read();
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_EQ(util::asChars(*late), "late");
}

INSTANTIATE_TEST_SUITE_P(Session, Stream,
                         ::testing::Values(Mode{"OneAtATime", Send::write},
                                           Mode{"Pipelined", Send::post},
                                           Mode{"FilledInPlace", Send::fill}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return i.param.name; });

TEST(Session, PostedAndWrittenMessagesShareOneOrder) {
  auto p = sessionPair();
  ASSERT_TRUE(p.server->ReadAhead());
  ASSERT_TRUE(p.server->ReadAhead());  // a second call changes nothing
  const Bytes big((2 << 20) + 3, 0x61);
  ASSERT_TRUE(p.client->Post(util::asBytes("a")));
  ASSERT_TRUE(p.client->Post(big));
  ASSERT_TRUE(p.client->Write(util::asBytes("c")));  // after the posted ones, in their counters
  ASSERT_TRUE(p.client->Post(util::asBytes("d")));
  ASSERT_TRUE(p.client->Flush());
  for (std::string_view want : {"a", "big", "c", "d"}) {
    auto m = p.server->Read();
    ASSERT_TRUE(m) << want << ": " << m.error().text();
    if (want == "big")
      EXPECT_TRUE(std::equal(big.begin(), big.end(), m->data(), m->data() + m->size()));
    else
      EXPECT_EQ(util::asChars(*m), want);
  }
}

TEST(Session, AFailedPostedWriteBreaksEveryLaterWrite) {
  auto p = sessionPair();
  p.conns.server->close();  // the peer goes away without reading
  const Bytes chunk(1 << 20, 0x62);
  Status posted;
  for (int i = 0; i < 256 && posted; ++i) posted = p.client->Post(chunk);
  ASSERT_FALSE(posted) << "the socket took 256 MiB without a reader";
  const std::string want = posted.error().text();
  EXPECT_TRUE(want.starts_with("write tcp " + p.conns.client->localAddr() + "->")) << want;
  auto flushed = p.client->Flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text(), want);
  auto written = p.client->Write(util::asBytes("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), want);
}

TEST(Session, CloseWakesAPosterWaitingForRoom) {
  auto p = sessionPair();  // the server never reads, so the socket and then the pipe fill up
  const Bytes chunk(1 << 20, 0x63);
  auto poster = async([&] {
    for (;;)
      if (auto w = p.client->Post(chunk); !w) return w;
  });
  std::this_thread::sleep_for(50ms);  // let it block; the result holds either way
  p.client->Close();
  auto r = poster.get();
  ASSERT_FALSE(r);
  // Either the writer's failed write or the pipe's own end reaches the poster first.
  const std::string closedWrite = "write tcp " + p.conns.client->localAddr() + "->" +
                                  p.conns.client->remoteAddr() + ": " + net::errClosed().text();
  EXPECT_THAT(r.error().text(), ::testing::AnyOf(closedWrite, "transport: session closed"));
}

// A fill may give less than its room or nothing at all: a short message goes out as it is, an
// empty fill uses no counter, its room starts a cache line where asked, and a fill that claims
// more than its room breaks the stream instead of sending bytes it never wrote.
TEST(Session, FilledPostsSendWhatTheFillWrote) {
  auto p = sessionPair();
  ASSERT_TRUE(p.server->ReadAhead());
  auto fillText = [](std::string_view text) {
    return [text](std::span<std::uint8_t> room) {
      std::copy(text.begin(), text.end(), room.begin());
      return text.size();
    };
  };
  ASSERT_TRUE(p.client->PostFilled(1 << 20, 0, fillText("short")));
  ASSERT_TRUE(p.client->PostFilled(64, 0, fillText("")));
  std::uintptr_t misaligned = 0;
  ASSERT_TRUE(p.client->PostFilled(4096, 1, [&](std::span<std::uint8_t> room) {
    misaligned = (reinterpret_cast<std::uintptr_t>(room.data()) + 1) % 64;
    return fillText("aligned")(room);
  }));
  ASSERT_TRUE(p.client->Write(util::asBytes("written")));
  for (std::string_view want : {"short", "aligned", "written"}) {
    auto m = p.server->Read();
    ASSERT_TRUE(m) << want << ": " << m.error().text();
    EXPECT_EQ(util::asChars(*m), want);
  }
  EXPECT_EQ(misaligned, 0u);

  auto over =
      p.client->PostFilled(8, 0, [](std::span<std::uint8_t> room) { return room.size() + 1; });
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "transport: a message overran its room");
  auto after = p.client->Flush();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "transport: a message overran its room");
}

TEST(Session, PeerIdentity) {
  auto p = sessionPair();
  EXPECT_EQ(p.server->PeerDeviceID(), id16(2));
  EXPECT_EQ(p.server->PeerVaultID(), id16(7));
  EXPECT_TRUE(p.server->IsOwnVault(id16(7)));
  EXPECT_FALSE(p.server->IsOwnVault(id16(8)));
  EXPECT_FALSE(p.server->IsOwnVault(ID16{}));
  EXPECT_EQ(p.server->Proto(), 2);
  EXPECT_EQ(p.server->Caps(), 7u);
  EXPECT_TRUE(p.server->IsGuest());

  auto legacy = sessionPair(1);
  EXPECT_FALSE(legacy.server->PeerDeviceID());
  EXPECT_FALSE(legacy.server->PeerVaultID());
  EXPECT_FALSE(legacy.server->IsOwnVault(id16(7)));
  auto zero = sessionPair(2, {id16(2), ID16{}});
  EXPECT_FALSE(zero.server->PeerVaultID());
  EXPECT_FALSE(zero.server->IsOwnVault(ID16{}));
}

TEST(OneShotHost, ServesExactlyOneGuest) {
  HostConfig hc;
  hc.PIN = bytesOf("735194");
  hc.Self = selfPeer(1, 7);
  hc.Timeout = 6s;
  hc.BindHost = "127.0.0.1";
  auto host = HostSession(Context{}, hc);
  ASSERT_TRUE(host) << host.error().text();
  const std::string addr = (*host)->Addr();
  std::stop_source stop;
  auto accepted = async([&] { return (*host)->Accept(Context{stop.get_token()}); });
  StopOnExit guard{stop};
  DialConfig dc{addr, bytesOf("735194"), selfPeer(2, 9), 6s};
  auto client = DialSession(Context{}, dc);
  ASSERT_TRUE(client) << client.error().text();
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_TRUE((*client)->IsGuest());
  EXPECT_TRUE((*server)->IsGuest());
  EXPECT_EQ((*server)->PeerDeviceID(), id16(2));
  ASSERT_TRUE((*client)->Write(util::asBytes("vault copy")));
  auto m = (*server)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(util::asChars(*m), "vault copy");

  auto second = DialSession(Context{}, dc);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("transport: session dial " + addr + ": dial tcp"))
      << second.error().text();
}

TEST(OneShotHost, ContextEndsTheWait) {
  HostConfig hc;
  hc.PIN = bytesOf("735194");
  hc.BindHost = "127.0.0.1";
  auto host = HostSession(Context{}, hc);
  ASSERT_TRUE(host);
  std::stop_source stop;
  stop.request_stop();
  auto r = (*host)->Accept(Context{stop.get_token()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  auto again = (*host)->Accept(Context{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "transport: one-shot session closed");
}

// A caller's handshake window holds only up to the ceiling: the protocol's 10 s, which instances
// under test raise for their slow derivations. Taking every derivation slot keeps the host from
// answering, like a derivation that runs long.
TEST(OneShotHost, TheHandshakeWindowFollowsTheCeiling) {
  struct Restore {
    ~Restore() { SetHandshakeCeiling({}); }
  } restore;
  struct Slots {
    bool held = false;
    void take() {
      for (int i = 0; i < maxConcurrentHandshakes; ++i) ASSERT_TRUE(derivationSlots().acquire({}));
      held = true;
    }
    void give() {
      if (!std::exchange(held, false)) return;
      for (int i = 0; i < maxConcurrentHandshakes; ++i) derivationSlots().release();
    }
    ~Slots() { give(); }
  } slots;
  auto dialHeldHost = [&](Duration ceiling,
                          const std::function<void(std::future<Result<SessionPtr>>&)>& whileHeld) {
    SetHandshakeCeiling(ceiling);
    HostConfig hc;
    hc.PIN = bytesOf("735194");
    hc.Timeout = 1min;
    hc.BindHost = "127.0.0.1";
    auto host = HostSession(Context{}, hc);
    EXPECT_TRUE(host);
    if (!host) return Result<SessionPtr>(std::unexpected(host.error()));
    slots.take();
    auto dial = async([&] {
      return DialSession(Context{}, DialConfig{(*host)->Addr(), bytesOf("735194"), {}, 1min});
    });
    whileHeld(dial);
    slots.give();
    auto s = dial.get();
    (*host)->Close();
    return s;
  };

  // Cut by the lowered ceiling, not the caller's minute.
  const auto dialled = Clock::now();
  auto cut = dialHeldHost(300ms, [](auto& dial) { dial.wait(); });
  ASSERT_FALSE(cut);
  EXPECT_LT(Clock::now() - dialled, 30s) << cut.error().text();

  const auto started = Clock::now();
  auto held = dialHeldHost(1min, [&](auto&) {
    // Well past the lowered ceiling, still waiting.
    while (Clock::now() - started < 1500ms) std::this_thread::sleep_for(50ms);
  });
  EXPECT_TRUE(held) << held.error().text();
  EXPECT_EQ(HandshakeCeiling(), 1min);
}

TEST(OneShotHost, RefusalsBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string msg;
  };
  const Case cases[] = {
      {"host without PIN",
       [] {
         auto h = HostSession(Context{}, HostConfig{});
         return h ? Status{} : Status(std::unexpected(h.error()));
       },
       "transport: one-shot session without a PIN"},
      {"dial without address",
       [] {
         auto s = DialSession(Context{}, DialConfig{"", bytesOf("1"), {}, 1s});
         return s ? Status{} : Status(std::unexpected(s.error()));
       },
       "transport: empty session address"},
      {"dial without PIN",
       [] {
         auto s = DialSession(Context{}, DialConfig{"127.0.0.1:1", {}, {}, 1s});
         return s ? Status{} : Status(std::unexpected(s.error()));
       },
       "transport: empty session without a PIN"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.msg) << c.name;
  }
}

}  // namespace
}  // namespace velmora::transport
