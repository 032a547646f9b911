/*
 * Sends files between the two ends of a loopback session and checks the bytes, the progress and
 * the error each end reports. sendFile drives the normal path: SendFileStream runs on a helper
 * thread while the caller reads the HEAD, parses it and receives into the sink its OpenSink
 * returns. RawPeer takes the sender's place with hand-written frames. Other tests work directly on
 * the head encoding, the source digest and FileSink. Pattern bytes depend on their offset alone,
 * so the two ends can be checked without sharing a buffer.
 */
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "util/strfmt.hpp"

namespace velmora::transfer {
namespace {

using namespace testing;

transport::Peer sender() {
  transport::Peer p;
  p.ID = std::string(32, 'a');
  p.Name = "laptop";
  return p;
}

// What both ends returned, with the running totals their progress callbacks gave. The lists may be
// read once sendFile has returned, since the sending thread has ended by then.
struct Outcome {
  Status send;
  Result<IncomingHead> recv;
  std::vector<std::int64_t> sentProgress, recvProgress;
};

// One file from a to b the way the nearby-device features run it: the receiver reads the first
// frame, decodes the HEAD and receives into whatever `open` gives.
Outcome sendFile(std::int64_t declared, const Digest& sha, ReadCloser& source, OpenSink open) {
  auto p = sessionPair();
  Outcome o;
  // The future is declared after p and o, so it is destroyed first. Destroying a future from
  // std::async waits for its thread, so the references the thread holds stay valid on an early
  // exit too.
  auto sending = async([&] {
    auto r = SendFileStream(bg(), *p.a, "report.pdf", declared, sha, sender(), source,
                            [&](std::int64_t done, std::int64_t total) {
                              // The total passed to the callback is the declared size, even when
                              // the source turns out shorter.
                              EXPECT_EQ(total, declared);
                              o.sentProgress.push_back(done);
                            });
    // Whatever happened, the sender's owner closes its session, which ends a waiting receiver.
    p.a->Close();
    return r;
  });
  auto first = ReadFrame(*p.b);
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->kind, FrameHead);
  // The head is decoded in the dialect of this session, the same one the sender encoded it for.
  auto head = ParseHead(first->body(), p.b->Proto());
  EXPECT_TRUE(head) << head.error().text();
  o.recv = ReceiveStreamWithHead(bg(), *p.b, *head, open, [&](std::int64_t done, std::int64_t) {
    o.recvProgress.push_back(done);
  });
  // Joins the sender, which makes sentProgress complete before the outcome is handed back.
  o.send = sending.get();
  return o;
}

// Hands out the same sink that the test holds, so the test can still look at its counters after
// the receiver has let go.
OpenSink into(std::shared_ptr<Sink> sink) {
  return [sink](const IncomingHead&) -> Result<std::shared_ptr<Sink>> { return sink; };
}

TEST(FileStream, ArrivesByteIdenticalAtChunkBoundaries) {
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    std::int64_t size;
    std::size_t frames;
  };
  // The second number is the size divided by one MiB, rounded up: MiB fits in one frame, MiB + 1
  // needs two, and 3 MiB + 17 needs four. An empty file has no data frame and so no progress call.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{MiB - 1, 1}, Case{MiB, 1}, Case{MiB + 1, 2},
                       Case{3 * MiB + 17, 4},
                       // Past what the read-ahead and the writer hold at once, so chunks
                       // arrive in buffers that carried earlier ones.
                       Case{40 * MiB + 5, 41}}) {
    SCOPED_TRACE(c.size);
    PatternReader src(c.size);
    auto sink = std::make_shared<CheckingSink>();
    // Filled by the open callback, which shows that the sink is chosen with the sender's details
    // already known.
    IncomingHead seen;
    auto o = sendFile(c.size, patternDigest(c.size), src,
                      [&](const IncomingHead& h) -> Result<std::shared_ptr<Sink>> {
                        seen = h;
                        return sink;
                      });
    ASSERT_TRUE(o.send) << o.send.error().text();
    ASSERT_TRUE(o.recv) << o.recv.error().text();
    EXPECT_EQ(seen.Name, "report.pdf");
    EXPECT_EQ(seen.Size, c.size);
    EXPECT_EQ(seen.SenderID, std::string(32, 'a'));
    EXPECT_EQ(seen.SenderName, "laptop");
    EXPECT_EQ(sink->count, c.size);
    EXPECT_TRUE(sink->identical);
    EXPECT_EQ(sink->closes, 1);
    // One progress call for each data frame, so the length of the list gives the number of chunks.
    EXPECT_EQ(o.sentProgress.size(), c.frames);
    // The receiver must pass through the same running totals as the sender, not just arrive at the
    // same end.
    EXPECT_EQ(o.recvProgress, o.sentProgress);
    // back() on an empty vector is undefined, and the empty file leaves the list empty.
    if (c.frames > 0) {
      EXPECT_EQ(o.recvProgress.back(), c.size);
    }
  }
}

// 1 GiB end to end; streamed on both sides, so it costs time but no memory. Slow under the
// sanitizers, so it runs when VELMORA_LARGE_TESTS is set (the benchmark covers it in release).
TEST(FileStream, OneGiBArrivesIntact) {
  if (std::getenv("VELMORA_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set VELMORA_LARGE_TESTS=1";
  // The 1 is widened before the shift, so the size is computed in 64 bits.
  constexpr std::int64_t size = std::int64_t{1} << 30;
  PatternReader src(size);
  auto sink = std::make_shared<CheckingSink>();
  auto o = sendFile(size, patternDigest(size), src, into(sink));
  ASSERT_TRUE(o.send) << o.send.error().text();
  ASSERT_TRUE(o.recv) << o.recv.error().text();
  EXPECT_EQ(sink->count, size);
  EXPECT_TRUE(sink->identical);
  // 2^30 bytes in chunks of 2^20 make 1024 progress calls.
  EXPECT_EQ(o.sentProgress.size(), 1024u);
}

// The digest a sender offers reads ahead in large blocks on a helper thread: every size around
// those blocks must give the one-shot digest of the same bytes, and a read that fails anywhere
// must fail the digest, never yield one of the bytes before it.
TEST(SenderDigest, MatchesTheOneShotDigestAndStopsAtAFailedRead) {
  constexpr std::int64_t MiB = 1 << 20;
  // The last size goes with the reader, which gives at most 300007 bytes at a time: blocks are put
  // together from several short reads whose edges do not line up with a MiB.
  for (const std::int64_t size :
       {std::int64_t{0}, std::int64_t{1}, MiB - 1, MiB, MiB + 1, 2 * MiB, 3 * MiB + 300007}) {
    SCOPED_TRACE(size);
    Bytes all(static_cast<std::size_t>(size));
    // The expected digest is taken from a buffer filled here, without PatternReader, so a fault in
    // the reader cannot cancel itself out.
    for (std::int64_t i = 0; i < size; ++i) all[static_cast<std::size_t>(i)] = patternByte(i);
    Digest want{};
    SHA256(all.data(), all.size(), want.data());
    PatternReader r(size);
    auto got = SumSHA256(r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  // The failure falls on the very first read, inside the first block, on a block edge and after
  // two whole blocks. In each case the error has to come back from the helper thread.
  for (const std::int64_t failAt : {std::int64_t{0}, std::int64_t{5}, MiB, 2 * MiB + 9}) {
    SCOPED_TRACE(failAt);
    PatternReader r(4 * MiB, -1, failAt);
    EXPECT_EQ(errorOf(SumSHA256(r)).text(), "transfer: sha256: disk gone");
  }
}

// A source that fails part way: the sender reports the read, whatever of the bytes before it got
// out arrived in order, and the receiver is left without an end.
TEST(FileStream, ASourceThatFailsStopsTheSendWithItsError) {
  constexpr std::int64_t size = std::int64_t{3} << 20;
  // The failure comes before any data, inside the first chunk, exactly at its end, and 7 bytes
  // after two full chunks.
  for (const std::int64_t failAt :
       {std::int64_t{0}, std::int64_t{1000}, std::int64_t{1} << 20, (std::int64_t{2} << 20) + 7}) {
    SCOPED_TRACE(failAt);
    PatternReader src(size, -1, failAt);
    auto sink = std::make_shared<CheckingSink>();
    auto o = sendFile(size, patternDigest(size), src, into(sink));
    EXPECT_EQ(errorOf(o.send).text(), "transfer: read source: disk gone");
    // The receiver gets no END frame; its wait ends because sendFile closes the sender's session.
    EXPECT_FALSE(o.recv);
    EXPECT_TRUE(sink->identical);
    // At most the bytes before the failure can have arrived. There may be fewer, because a chunk
    // still being filled when the read fails need not be sent.
    EXPECT_LE(sink->count, failAt);
    // The sink is closed once on the failure path too.
    EXPECT_EQ(sink->closes, 1);
  }
}

TEST(FileStream, FailuresReachBothSides) {
  // One full chunk and 5 bytes, so a fault can be placed in a second, short chunk.
  constexpr std::int64_t size = (1 << 20) + 5;
  struct Case {
    const char* name;
    // The declared size goes into the head and the digest; the actual size is where the source
    // ends. A flipAt of -1 matches no offset and leaves the data as it is.
    std::int64_t declared, actual, flipAt;
    const char* sinkCloseErr;
    OpenSink open;  // empty: a checking sink
    std::string sendErr, recvErr;
  };
  // The receiver reports this text after "transfer: " and also sends it back, where the sender
  // puts "transfer: recipient: " in front.
  const std::string checksum = "the checksum does not match the one declared in the header";
  // The altered byte sits at offset 2 of the second chunk. The count is right there, so the digest
  // alone can reveal it. In the last case 10 bytes are sent for 12 declared; the sender notices
  // and stops, and the receiver sees the connection end instead of an END frame.
  const Case cases[] = {
      {"a chunk altered after measuring",
       size,
       size,
       (1 << 20) + 2,
       nullptr,
       {},
       "transfer: recipient: " + checksum,
       "transfer: " + checksum},
      {"no room on the receiver", size, size, -1, nullptr,
       [](const IncomingHead&) -> Result<std::shared_ptr<Sink>> {
         // The text of this error travels in the REJECT frame and comes back out on the sending
         // side.
         return std::unexpected(Error("not enough space"));
       },
       "transfer: cancelled by the recipient: not enough space",
       "transfer: cancelled by the recipient: not enough space"},
      {"refused without a reason", size, size, -1, nullptr,
       [](const IncomingHead&) -> Result<std::shared_ptr<Sink>> { return nullptr; },
       "transfer: cancelled by the recipient", "transfer: cancelled by the recipient"},
      {"closing the file fails",
       10,
       10,
       -1,
       "sync /dl/x: input/output error",
       {},
       "transfer: recipient: sync /dl/x: input/output error",
       "transfer: close sink: sync /dl/x: input/output error"},
      {"the source ends early",
       12,
       10,
       -1,
       nullptr,
       {},
       "transfer: the source gave 10 bytes, 12 declared",
       "transfer: expected end: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatternReader src(c.actual, c.flipAt);
    auto sink = std::make_shared<CheckingSink>();
    sink->closeErr = c.sinkCloseErr;
    // The digest is that of the unaltered pattern at its declared length, so a flipped source no
    // longer matches it.
    auto o = sendFile(c.declared, patternDigest(c.declared), src, c.open ? c.open : into(sink));
    EXPECT_EQ(errorOf(o.send).text(), c.sendErr);
    EXPECT_EQ(errorOf(o.recv).text(), c.recvErr);
    // With an open callback of its own the case does not use this sink, and its close count stays
    // 0.
    if (!c.open) {
      EXPECT_EQ(sink->closes, 1);
    }
    // A refusal before the data is a rejection that callers can test for. A failure after it, such
    // as a wrong checksum or a failed close, must not look like one.
    const bool refused = c.sendErr.starts_with("transfer: cancelled");
    EXPECT_EQ(!o.send && o.send.error().is(ErrRejected()), refused);
    EXPECT_EQ(!o.recv && o.recv.error().is(ErrRejected()), refused);
  }
}

// A peer that speaks raw frames, to send what our own sender never would.
struct RawPeer {
  // The test writes by hand on end a; the real receiver runs on end b.
  SessionPair p = sessionPair();
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();

  // Starts the receiver with a ready head, so no HEAD frame crosses the session. The accept is
  // read before feed runs, which leaves the receiver's verdict as the next frame for answer().
  Result<IncomingHead> receive(std::int64_t declared, const Digest& sha,
                               const std::function<void(transport::Session&)>& feed) {
    IncomingHead h{"a.bin", declared, sha, "", ""};
    auto receiving = async([&] { return ReceiveStreamWithHead(bg(), *p.b, h, into(sink)); });
    auto accept = ReadFrame(*p.a);
    EXPECT_TRUE(accept && accept->kind == frameAccept);
    feed(*p.a);
    return receiving.get();
  }
  // Call it after receive, and where an ERR frame is expected: it reads one frame and has nothing
  // to return if the receiver stayed silent.
  std::string answer() {
    auto f = ReadFrame(*p.a);
    EXPECT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->kind, frameErr);
    return std::string(util::asChars(f->body()));
  }
};

// The offset is passed along because the sink compares every byte with its place in the whole
// file.
Status data(transport::Session& s, std::int64_t from, std::int64_t n) {
  Bytes b;
  for (std::int64_t i = 0; i < n; ++i) b.push_back(patternByte(from + i));
  return writeFrame(s, frameData, b);
}

TEST(FileStream, ReceiverStopsAtTheFirstByteBeyondTheDeclaredSize) {
  RawPeer peer;
  auto r = peer.receive(12, patternDigest(12), [](transport::Session& s) {
    ASSERT_TRUE(data(s, 0, 8));
    ASSERT_TRUE(data(s, 8, 5));  // one byte too many: nothing of this frame may be written
    ASSERT_TRUE(data(s, 13, 1));
    ASSERT_TRUE(writeFrame(s, frameEnd, {}));
  });
  // After 8 bytes, 5 more would make 13 of 12. The sum is checked before the write, so the sink
  // stays at 8 and not even the 4 bytes that would have fitted are stored.
  EXPECT_EQ(errorOf(r).text(), "transfer: more data than declared: 8 + 5 > 12");
  // The peer gets the same reason without the "transfer: " prefix, which is added on the reporting
  // side.
  EXPECT_EQ(peer.answer(), "more data than declared: 8 + 5 > 12");
  EXPECT_EQ(peer.sink->count, 8);
  EXPECT_EQ(peer.sink->closes, 1);
}

// A peer may send frames far larger than our chunks; behind a stalled disk the receiver holds a
// bounded number of bytes, not a number of frames.
TEST(FileStream, ReceiverHoldsBoundedBytesBehindAStalledDisk) {
  // A sink whose Write blocks until release() is called, standing in for a disk that does not
  // respond. The flag changes under the mutex, so a writer about to wait cannot miss the wake-up.
  class StalledSink final : public Sink {
   public:
    Status Write(ByteView b) override {
      std::unique_lock l(m);
      cv.wait(l, [&] { return open; });
      written += static_cast<std::int64_t>(b.size());
      return {};
    }
    Status Close() override { return {}; }
    void release() {
      std::lock_guard l(m);
      open = true;
      cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::int64_t written = 0;
  };
  // Ten frames of 2 MiB make 20 MiB, more than the 16 MiB allowed below, so a receiver that kept
  // on reading would be caught.
  constexpr std::int64_t frame = 2 << 20, frames = 10, total = frame * frames;
  auto p = sessionPair();
  auto sink = std::make_shared<StalledSink>();
  // Atomic, because the progress callback may set it on another thread while this one polls.
  std::atomic<std::int64_t> received{0};
  Bytes content(total);
  for (std::int64_t i = 0; i < total; ++i) content[i] = patternByte(i);
  Digest sha{};
  SHA256(content.data(), content.size(), sha.data());
  const IncomingHead h{"big.bin", total, sha, "", ""};
  auto receiving = async([&] {
    return ReceiveStreamWithHead(
        bg(), *p.b, h, [&](const IncomingHead&) -> Result<std::shared_ptr<Sink>> { return sink; },
        [&](std::int64_t done, std::int64_t) { received = done; });
  });
  auto accept = ReadFrame(*p.a);
  ASSERT_TRUE(accept && accept->kind == frameAccept);
  // Sending needs its own thread: once the receiver stops reading and the socket buffers are full,
  // writeFrame blocks.
  auto sending = async([&] {
    for (std::int64_t i = 0; i < frames; ++i)
      if (!writeFrame(*p.a, frameData, ByteView(content).subspan(i * frame, frame))) return false;
    return static_cast<bool>(writeFrame(*p.a, frameEnd, {}));
  });
  // Wait until the receiver stops taking frames, then look at what it holds.
  for (int i = 0; i < 2000 && received == 0; ++i) std::this_thread::sleep_for(10ms);
  std::int64_t seen = -1;
  // Ends when two looks 300 ms apart show the same number, which is taken as the receiver having
  // stopped.
  while (received != seen) {
    seen = received;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GT(seen, 0);
  // At 2 MiB a frame, 16 MiB is 8 of the 10 frames.
  EXPECT_LE(seen, std::int64_t{16} << 20);
  // Must come before the two get() calls: the receiver waits for the sink and the sender for the
  // receiver, so neither would finish.
  sink->release();
  EXPECT_TRUE(sending.get());
  auto r = receiving.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sink->written, total);
  auto ack = ReadFrame(*p.a);
  ASSERT_TRUE(ack);
  // The ACK comes after the stalled writes have gone through, not when the last frame was read.
  EXPECT_EQ(ack->kind, frameAck);
}

TEST(FileStream, FailedWriteEndsTheReceiveWithoutAWord) {
  RawPeer peer;
  // The sink fails on its first write. The frames fed after that are still accepted by the
  // session, so the ASSERTs in the feed hold.
  peer.sink->writeErr = "write /dl/a.bin: no space left on device";
  auto r = peer.receive(12, patternDigest(12), [](transport::Session& s) {
    ASSERT_TRUE(data(s, 0, 6));
    ASSERT_TRUE(data(s, 6, 6));
    ASSERT_TRUE(writeFrame(s, frameEnd, {}));
  });
  EXPECT_EQ(errorOf(r).text(), "transfer: write sink: write /dl/a.bin: no space left on device");
  EXPECT_EQ(peer.sink->closes, 1);
  // Closing this end makes the silence testable: had an ERR frame been sent, the read below would
  // return it before reaching the end of the stream.
  peer.p.b->Close();
  auto after = ReadFrame(*peer.p.a);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "EOF");
}

TEST(FileStream, ReceiverChecksCountAndOrderAtTheEnd) {
  struct Case {
    const char* name;
    std::function<void(transport::Session&)> feed;
    std::string err, told;
  };
  // A wrong count is answered with an ERR frame, while a frame or message that breaks the protocol
  // ends the receive on this side alone. An empty told marks the cases where no answer is looked
  // for.
  const Case cases[] = {
      {"fewer bytes than declared",
       [](transport::Session& s) {
         ASSERT_TRUE(data(s, 0, 10));
         ASSERT_TRUE(writeFrame(s, frameEnd, {}));
       },
       "transfer: size mismatch: got 10, declared 12", "size mismatch: got 10, declared 12"},
      {"a frame out of place",
       [](transport::Session& s) { ASSERT_TRUE(writeFrame(s, frameAck, {})); },
       "transfer: unexpected frame 0x6 while receiving data", ""},
      {"an empty message", [](transport::Session& s) { ASSERT_TRUE(s.Write({})); },
       "transfer: expected end: transfer: empty session frame", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto r = peer.receive(12, patternDigest(12), c.feed);
    EXPECT_EQ(errorOf(r).text(), c.err);
    if (!c.told.empty()) {
      EXPECT_EQ(peer.answer(), c.told);
    }
    EXPECT_EQ(peer.sink->closes, 1);
  }
}

TEST(FileStream, SenderAnswersOutOfPlaceFrames) {
  struct Case {
    std::vector<std::pair<std::uint8_t, std::string>> answers;
    std::string err;
  };
  // ACK is valid after the data but not in place of the first answer, and a second ACCEPT is wrong
  // where ACK or ERR is due. A REJECT in that late position still counts as a refusal by the
  // recipient.
  const Case cases[] = {
      {{{frameAck, ""}}, "transfer: unexpected frame 0x6 instead of accept/reject"},
      {{{frameAccept, ""}, {frameAccept, ""}}, "transfer: unexpected frame 0x4 instead of ack/err"},
      {{{frameAccept, ""}, {frameReject, "stopped"}},
       "transfer: cancelled by the recipient: stopped"},
  };
  for (const auto& c : cases) {
    auto p = sessionPair();
    // The answers are written before the sender starts and wait in the socket, so the test needs
    // no second thread.
    for (const auto& [kind, body] : c.answers)
      ASSERT_TRUE(writeFrame(*p.b, kind, util::asBytes(body)));
    PatternReader src(3);
    auto r = SendFileStream(bg(), *p.a, "x", 3, patternDigest(3), sender(), src);
    EXPECT_EQ(errorOf(r).text(), c.err);
  }
}

TEST(FileStream, SenderRefusesBadOffersBeforeSending) {
  struct Case {
    std::string name;
    std::int64_t size;
    transport::Peer who;
    std::string err;
  };
  transport::Peer longName = sender(), longID = sender();
  longName.Name.assign(257, 'n');
  longID.ID.assign(257, 'i');
  // The sizes are one past their limits: 1025 for a file name and 257 for the sender's ID or name.
  // The digest passed with them is empty, since these offers end before it matters.
  const Case cases[] = {
      {"", 1, sender(), "transfer: empty file name"},
      {std::string(1025, 'f'), 1, sender(), "transfer: file name too long: 1025 bytes (max 1024)"},
      {"f", 1, longName, "transfer: sender data is too long"},
      {"f", 1, longID, "transfer: sender data is too long"},
      {"f", -1, sender(), "transfer: negative file size: -1"},
  };
  for (const auto& c : cases) {
    auto p = sessionPair();
    PatternReader src(1);
    auto r = SendFileStream(bg(), *p.a, c.name, c.size, {}, c.who, src);
    EXPECT_EQ(errorOf(r).text(), c.err);
    // Nothing went out: the other end sees the close and no frame.
    p.a->Close();
    // A HEAD already sent would be read here as a frame, ahead of the close.
    EXPECT_FALSE(ReadFrame(*p.b));
  }
}

TEST(FileStream, LongestNameTravels) {
  // Exactly the longest name allowed, the counterpart of the 1025 refused above.
  const std::string name(1024, 'f');
  auto head = decodeHead(encodeHead({name, 5, {}, "id", "me"}, 2), 2);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->Name, name);
}

TEST(Head, DecodeRefusals) {
  const Bytes good = encodeHead({"a.txt", 7, Digest{1, 2, 3}, "id", "name"}, 2);
  // Gives an edited copy, so one case cannot spoil the valid head for the next.
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  Bytes longName{2};
  appendLenString(longName, std::string(2000, 'x'));
  Bytes emptyName{2};
  appendLenString(emptyName, "");
  Bytes shortTail{2};
  appendLenString(shortTail, "a");
  // After the name there must be 8 bytes of size and 32 of digest. 39 is one short of that.
  shortTail.resize(shortTail.size() + 39);
  Bytes negative = encodeHead({"a", 0, {}, "", ""}, 2);
  // Skips the version, the name length, the one-byte name and 7 bytes of size to reach index 11.
  // The size is stored low byte first, so this is its highest byte, and 0x80 sets the sign.
  negative[1 + 2 + 1 + 7] = 0x80;
  Bytes longSender = encodeHead({"a", 0, {}, "", ""}, 2);
  // Two empty strings take 4 bytes, their lengths alone. They are cut off so that a sender ID of
  // 257 bytes can take their place.
  longSender.resize(longSender.size() - 4);
  appendLenString(longSender, std::string(257, 's'));
  appendLenString(longSender, "");
  struct Case {
    const char* name;
    Bytes body;
    std::string err;
  };
  // The short bodies stop at a chosen field: {2, 5} holds half a name length, and {2, 9, 0, 'a'}
  // promises 9 bytes and has one. Cutting 6 bytes from the valid head removes the sender name with
  // its length, 4 and 2.
  const Case cases[] = {
      {"empty", {}, "transfer: head: empty frame (no version)"},
      {"older dialect", with([](Bytes& b) { b[0] = 1; }),
       "transport: protocol version did not match (peer has 1, we have 2): update the app on both "
       "devices"},
      {"no name length", {2, 5}, "transfer: head: name: truncated (no length)"},
      {"name too long", longName, "transfer: head: name: too long: 2000 (max 1024)"},
      {"name cut short", {2, 9, 0, 'a'}, "transfer: head: name: truncated (no body)"},
      {"empty name", emptyName, "transfer: head: empty file name"},
      {"no size", shortTail, "transfer: head: truncated (no size/SHA-256): 39 bytes"},
      {"negative size", negative, "transfer: head: negative size"},
      {"sender id too long", longSender, "transfer: head: senderID: too long: 257 (max 256)"},
      {"no sender name", with([](Bytes& b) { b.resize(b.size() - 6); }),
       "transfer: head: senderName: truncated (no length)"},
      {"one byte after the sender name", with([](Bytes& b) { b.push_back(0); }),
       "transfer: head: 1 extra bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(decodeHead(c.body, 2)).text(), c.err);
  }
  auto ok = decodeHead(good, 2);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->SHA256, (Digest{1, 2, 3}));
  // The fixed part is 1 for the version, 2 for the name length, 8 for the size, 32 for the digest
  // and 2 for each of the two sender lengths, 47 together. The three texts add 5, 2 and 4.
  EXPECT_EQ(good.size(), 47u + 5 + 2 + 4);
  // Callers need to recognise a version mismatch by its kind, not by its text.
  EXPECT_TRUE(errorOf(decodeHead(with([](Bytes& b) { b[0] = 1; }), 2))
                  .is(transport::ErrProtocolVersionMismatch()));
}

TEST(FileSinkOnDisk, KeepsOnlyWhatSucceeded) {
  // The process id keeps test processes running side by side apart. The leading :: is needed
  // because plain testing would find the harness namespace here first.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("transfer-sink-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "in.bin").string();

  // A transfer that fails removes the partial file once its owner lets go of the sink.
  {
    std::shared_ptr<FileSink> kept;
    PatternReader src(12, 3);  // altered after measuring
    auto o = sendFile(12, patternDigest(12), src,
                      [&](const IncomingHead&) -> Result<std::shared_ptr<Sink>> {
                        auto s = FileSink::Create(path, 12);
                        if (!s) return std::unexpected(s.error());
                        // A second owner, so the sink outlives the transfer and the partial file
                        // can be seen before it is removed.
                        kept = *s;
                        return std::shared_ptr<Sink>(*s);
                      });
    ASSERT_FALSE(o.recv);
    ASSERT_TRUE(std::filesystem::exists(path));  // still held by its owner
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  {
    std::shared_ptr<FileSink> kept;
    PatternReader src(12);
    auto o = sendFile(12, patternDigest(12), src,
                      [&](const IncomingHead&) -> Result<std::shared_ptr<Sink>> {
                        auto s = FileSink::Create(path, 12);
                        if (!s) return std::unexpected(s.error());
                        kept = *s;
                        return std::shared_ptr<Sink>(*s);
                      });
    ASSERT_TRUE(o.recv) << o.recv.error().text();
    // Called once the transfer has succeeded; it is what makes the file outlast the sink. Without
    // it the end of this block would delete the file, as in the block above.
    kept->Keep();
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 12u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The file kept above is still there. Create must not open or empty it, so an existing download
  // is not overwritten.
  auto again = FileSink::Create(path, 12);
  EXPECT_EQ(errorOf(again).text(), "open " + path + ": file exists");
  auto capped = FileSink::Create((dir / "capped").string(), 4);
  ASSERT_TRUE(capped);
  // Four bytes use up the whole allowance. The next single byte is refused, which guards against a
  // sender that delivers more than was agreed.
  EXPECT_TRUE((*capped)->Write(Bytes(4)));
  EXPECT_EQ(errorOf((*capped)->Write(Bytes(1))).text(),
            "write " + (dir / "capped").string() + ": more than the 4 bytes allowed");
  // Resets the shared pointer inside the result and so drops the last owner. Keep was not called,
  // and the file goes with it.
  capped->reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "capped"));
  std::filesystem::remove_all(dir);
}

// Large enough that the sink asks for write-back on the way, twice and then a remainder.
TEST(FileSinkOnDisk, WrittenBackFileArrivesWhole) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("transfer-big-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "big.bin").string();
  constexpr std::int64_t size = (std::int64_t{17} << 20) + 5;
  PatternReader src(size);
  // Here Keep is called as soon as the file is created, so it stays whatever the outcome; the
  // checks below decide whether it is whole.
  auto o = sendFile(size, patternDigest(size), src,
                    [&](const IncomingHead&) -> Result<std::shared_ptr<Sink>> {
                      auto s = FileSink::Create(path, size);
                      if (!s) return std::unexpected(s.error());
                      (*s)->Keep();
                      return std::shared_ptr<Sink>(*s);
                    });
  ASSERT_TRUE(o.send) << o.send.error().text();
  ASSERT_TRUE(o.recv) << o.recv.error().text();
  auto back = FileReader::Open(path);
  ASSERT_TRUE(back);
  // The digest is computed from the file on disk, so it covers what was really stored and not what
  // the sink was given.
  auto sum = SumSHA256(**back);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, patternDigest(size));
  std::filesystem::remove_all(dir);
}

// Past the point where the sink starts syncing on its own thread: the data still arrives whole,
// and a sink dropped without Close while that thread may be busy goes away with its file.
TEST(FileSinkOnDisk, SyncsAlongTheWayWithoutLosingData) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("transfer-sync-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "synced.bin").string();
  // Written straight into the sink with no session in between, so a difference in the result can
  // come from FileSink alone.
  constexpr std::int64_t size = (std::int64_t{70} << 20) + 5;
  {
    auto sink = FileSink::Create(path, size);
    ASSERT_TRUE(sink);
    (*sink)->Keep();
    PatternReader src(size);
    Bytes buf(streamChunk);
    for (;;) {
      // fillFrom repeats the reader's short reads until the buffer is full. A partly filled buffer
      // therefore means the source has ended, which is what the loop stops on.
      auto f = fillFrom(src, buf);
      ASSERT_FALSE(f.err);
      // If the size were an exact multiple of the buffer, the last round would bring 0 bytes and
      // there would be nothing to write.
      if (f.n > 0) {
        ASSERT_TRUE((*sink)->Write(std::span(buf).first(f.n)));
      }
      if (f.n < buf.size()) break;
    }
    auto c = (*sink)->Close();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE((*sink)->Close());  // a second Close is a no-op
  }
  auto back = FileReader::Open(path);
  ASSERT_TRUE(back);
  auto sum = SumSHA256(**back);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, patternDigest(size));

  const std::string dropped = (dir / "dropped.bin").string();
  {
    auto sink = FileSink::Create(dropped, size);
    ASSERT_TRUE(sink);
    const Bytes chunk(streamChunk, 0x5a);
    // Neither Keep nor Close follows, so leaving the scope alone has to finish with the sink and
    // remove its file.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE((*sink)->Write(chunk));
  }
  EXPECT_FALSE(std::filesystem::exists(dropped));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::transfer
