/*
 * Runs vault handovers between two connected sessions and compares what each side reports. The
 * taker sends a request, the giver answers with an offer, the taker opens a sink and accepts, and
 * then the key, the data and an end frame follow. handOver plays this with the real code on both
 * sides, ServeVault on session b and TakeVault on session a, while RawGiver replaces the giver
 * with hand-written frames. The remaining tests call the offer decoder and the reason cutter
 * directly. Callbacks record into shared result objects, which are read after both sides have
 * finished.
 */
#include <thread>

#include "core/secret_key.hpp"
#include "harness.hpp"

namespace velmora::transfer {
namespace {

using namespace testing;

// Callers keep the returned text, because a second call generates another key and could not be
// compared with the first.
std::string secretKeyText() {
  auto key = core::GenerateSecretKey();
  return *core::EncodeSecretKey(*key);
}

// The digest covers the first size bytes of the test pattern, so a PatternReader that yields
// exactly that many bytes matches the offer. The other fields are fixed, which lets a test compare
// against offerOf(1) whatever size it used.
VaultOffer offerOf(std::int64_t size) {
  VaultOffer o;
  o.VaultID.fill(0x5c);
  o.Version = 3;
  o.Name = "old laptop";
  o.Size = size;
  o.SHA256 = patternDigest(size);
  return o;
}

// What the giving side does. The real length is separate from offer.Size so that a case can
// promise 12 bytes and yield 10 or 13. An empty approve agrees to the handover, and an empty open
// reads the pattern.
struct Giver {
  VaultOffer offer;
  std::int64_t actual;  // bytes the source really yields
  std::string key;
  std::function<Status(const VaultOffer&, std::string_view)> approve;
  std::function<Result<std::unique_ptr<ReadCloser>>()> open;
};

// What the taking side does. An empty open hands out the sink stored in Handover, and an empty
// apply reports success.
struct Taker {
  std::function<Result<std::shared_ptr<Sink>>(const VaultOffer&)> open;
  std::function<Status(const VaultOffer&, SecretBytes&)> apply;
};

// The record of one run. The giver's callback fills requester while the taker's callbacks fill the
// key, the progress and the flag, so the fields are complete once handOver has returned.
struct Handover {
  Status give;
  Result<VaultOffer> take;
  // Shared ownership keeps the sink alive after TakeVault drops its reference, so its counters can
  // still be checked.
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  std::string requester, keySeen;
  std::vector<std::int64_t> progress;
  bool applied = false;
};

// The two sides must run at the same time because each waits for frames from the other. The giver
// runs in the background and the taker on the calling thread. The background lambda uses g, p and
// h by reference, so it has to be joined before this function returns.
Handover handOver(Giver g, Taker t = {}, std::uint32_t caps = transport::CapVaultTransfer) {
  auto p = sessionPair(2, caps);
  Handover h;
  auto giving = async([&] {
    // The key is passed as a view of g.key, which outlives the ServeVault call.
    VaultSource src{g.offer, g.open, util::asBytes(g.key)};
    if (!src.Open)
      src.Open = [&]() -> Result<std::unique_ptr<ReadCloser>> {
        return std::make_unique<PatternReader>(g.actual);
      };
    auto r = ServeVault(bg(), *p.b, src, [&](const VaultOffer& o, std::string_view who) -> Status {
      h.requester = who;
      return g.approve ? g.approve(o, who) : Status{};
    });
    // Closed only once both sides are done: a giver that declines and hangs up at once can
    // break the taker's ACCEPT write before the decline is read.
    return r;
  });
  // A sink from t.open is not the one in Handover, so h.sink then keeps zero closes and a zero
  // count.
  auto open =
      t.open ? t.open : [&](const VaultOffer&) -> Result<std::shared_ptr<Sink>> { return h.sink; };
  h.take = TakeVault(
      bg(), *p.a, "new phone", open,
      [&](const VaultOffer& o, SecretBytes& key) -> Status {
        h.applied = true;
        // Copied into a string, so the test can read the key after the callback's buffer is gone.
        h.keySeen = util::asChars(key.view());
        return t.apply ? t.apply(o, key) : Status{};
      },
      [&](std::int64_t done, std::int64_t) { h.progress.push_back(done); });
  // Waiting here makes the giver's writes to h visible and ends its use of the local objects. The
  // sessions may be closed only after this.
  h.give = giving.get();
  p.a->Close();
  p.b->Close();
  return h;
}

// Sizes sit on the edges of the 1 MiB data frame: one byte, exactly one frame, one byte over, and
// the largest copy allowed.
TEST(VaultHandover, ArrivesWholeUpToTheCeiling) {
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    std::int64_t size;
    std::size_t frames;
    bool withKey;
  };
  // The ceiling is 67117068 bytes, which is 64 MiB (67108864) plus 8204, so it takes 64 full
  // frames and a 65th for the rest.
  for (const Case c : {Case{1, 1, true}, Case{MiB, 1, true}, Case{MiB + 1, 2, false},
                       Case{maxVaultCopyLen, 65, true}}) {
    SCOPED_TRACE(c.size);
    const std::string key = c.withKey ? secretKeyText() : "";
    auto h = handOver({offerOf(c.size), c.size, key, {}, {}});
    ASSERT_TRUE(h.give) << h.give.error().text();
    ASSERT_TRUE(h.take) << h.take.error().text();
    EXPECT_EQ(h.take->VaultID, offerOf(1).VaultID);
    EXPECT_EQ(h.take->Name, "old laptop");
    EXPECT_EQ(h.take->Version, 3u);
    EXPECT_EQ(h.requester, "new phone");
    // Without a key the apply callback still runs and sees an empty one.
    EXPECT_EQ(h.keySeen, key);
    EXPECT_TRUE(h.applied);
    EXPECT_EQ(h.sink->count, c.size);
    EXPECT_TRUE(h.sink->identical);
    EXPECT_EQ(h.sink->closes, 1);
    // Progress is reported once per data frame, so the number of calls equals the number of
    // frames.
    EXPECT_EQ(h.progress.size(), c.frames);
  }
}

// Each case breaks one step and checks the text on both sides, since the side that fails and the
// side that is told word it differently. The sink must be closed once if it was handed out, and
// not at all if the taker declined before opening it.
TEST(VaultHandover, FailuresReachBothSides) {
  const auto refuse = [](const char* why) {
    // The generic parameter list lets one refusal serve as approve, which takes a string view, and
    // as apply, which takes the key.
    return [why](auto&&...) -> Status { return std::unexpected(Error(why)); };
  };
  // 300 bytes whose byte 200 falls inside a three-byte character.
  std::string longReason(199, 'r');
  // The character occupies bytes 199 to 201 counted from zero. A cut at 200 bytes would split it,
  // so the taker is expected to receive the first 199 bytes, while the giver keeps the full text
  // in its own error.
  longReason += "\xe2\x82\xac";
  longReason.resize(300, 'r');
  struct Case {
    const char* name;
    Giver g;
    Taker t;
    std::string giveErr, takeErr;
    bool sinkClosed;
  };
  const std::string key = secretKeyText();
  const Case cases[] = {
      {"the giving owner refuses after the taker accepted",
       {offerOf(10), 10, key, refuse("denied on this device"), {}},
       {},
       "transfer: cancelled by the recipient: denied on this device",
       "transfer: cancelled by the recipient: denied on this device",
       true},
      {"the taker has no room",
       {offerOf(10), 10, key, {}, {}},
       {[](const VaultOffer&) -> Result<std::shared_ptr<Sink>> {
          return std::unexpected(Error("not enough space on the device: need 1 MB, free 0 MB"));
        },
        {}},
       "transfer: cancelled by the recipient: not enough space on the device: need 1 MB, free 0 MB",
       "transfer: cancelled by the recipient: not enough space on the device: need 1 MB, free 0 MB",
       false},
      {"the taker declines without a reason",
       {offerOf(10), 10, key, {}, {}},
       {[](const VaultOffer&) -> Result<std::shared_ptr<Sink>> { return nullptr; }, {}},
       "transfer: cancelled by the recipient",
       "transfer: cancelled by the recipient",
       false},
      {"the source gives less than offered",
       {offerOf(12), 10, key, {}, {}},
       {},
       "transfer: the source gave 10 bytes, 12 declared",
       "transfer: sender: transfer: the source gave 10 bytes, 12 declared",
       true},
      {"the source gives one byte more",
       {offerOf(12), 13, key, {}, {}},
       {},
       "transfer: the source gave 13 bytes, 12 declared",
       "transfer: more data than declared: 0 + 13 > 12",
       true},
      {"installing fails",
       {offerOf(10), 10, key, {}, {}},
       {{}, refuse("the vault password does not fit")},
       "transfer: receiver: the vault password does not fit",
       "the vault password does not fit",
       true},
      {"the copy cannot be opened, with a long reason",
       {offerOf(10),
        10,
        key,
        {},
        [&]() -> Result<std::unique_ptr<ReadCloser>> {
          return std::unexpected(Error(longReason));
        }},
       {},
       "transfer: cannot open the vault copy: " + longReason,
       "transfer: sender: " + longReason.substr(0, 199),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = handOver(c.g, c.t);
    EXPECT_EQ(errorOf(h.give).text(), c.giveErr);
    EXPECT_EQ(errorOf(h.take).text(), c.takeErr);
    EXPECT_EQ(h.sink->closes, c.sinkClosed ? 1 : 0);
    // A refusal by either owner must also be recognisable by its error kind, on both sides, and
    // not just by its text. Technical failures are not checked for this.
    if (c.giveErr.starts_with("transfer: cancelled")) {
      EXPECT_TRUE(h.give.error().is(ErrRejected()));
      EXPECT_TRUE(h.take.error().is(ErrRejected()));
    }
  }
}

// The missing capability is found on each side separately, before the taker opens a sink.
TEST(VaultHandover, BothSidesRefuseWithoutTheCapability) {
  auto h = handOver({offerOf(10), 10, "", {}, {}}, {}, transport::CapPairOnly);
  EXPECT_EQ(errorOf(h.give).text(), "transfer: the peer cannot transfer a vault");
  EXPECT_EQ(errorOf(h.take).text(), "transfer: the peer cannot transfer a vault");
  EXPECT_EQ(h.sink->closes, 0);
}

// Every bad source must be rejected locally, before the peer sees a single frame.
TEST(VaultHandover, GiverChecksItsOwnSourceFirst) {
  VaultOffer noName = offerOf(10), longName = offerOf(10), big = offerOf(10), empty = offerOf(10),
             noVersion = offerOf(10);
  noName.Name.clear();
  longName.Name.assign(257, 'n');
  big.Size = maxVaultCopyLen + 1;
  empty.Size = 0;
  noVersion.Version = 0;
  // This has exactly the permitted 104 characters, so it passes the length check and fails in
  // parsing. The 105-character key in the table fails on length instead.
  const std::string badKey(104, '1');
  struct Case {
    VaultOffer offer;
    std::string key, err;
  };
  const Case cases[] = {
      {noName, "", "transfer: vault transfer without a device name"},
      {longName, "", "transfer: device name too long: 257 bytes (max 256)"},
      {big, "", "transfer: vault copy size 67117069 outside the allowed range (1..67117068)"},
      {empty, "", "transfer: vault copy size 0 outside the allowed range (1..67117068)"},
      {noVersion, "", "transfer: vault transfer without a format version"},
      {offerOf(10), std::string(105, 'A'), "transfer: secret key too long: 105 bytes (max 104)"},
      {offerOf(10), badKey,
       "transfer: the secret key was not parsed: " + core::DecodeSecretKey(badKey).error().text()},
  };
  for (const auto& c : cases) {
    auto p = sessionPair();
    // The source would hand back a null reader and there is no approve callback, so a case depends
    // on the check failing before either is used.
    VaultSource src{c.offer, [] { return Result<std::unique_ptr<ReadCloser>>(nullptr); },
                    util::asBytes(c.key)};
    EXPECT_EQ(errorOf(ServeVault(bg(), *p.b, src, nullptr)).text(), c.err);
    p.b->Close();
    // With the other end closed, a read fails unless a frame was sent earlier.
    EXPECT_FALSE(ReadFrame(*p.a));  // nothing was sent
  }
  auto p = sessionPair();
  EXPECT_EQ(errorOf(ServeVault(bg(), *p.b, VaultSource{offerOf(10), nullptr, {}}, nullptr)).text(),
            "transfer: vault transfer without a data source");
}

// A giver that speaks raw frames, to send what ServeVault never would.
struct RawGiver {
  SessionPair p = sessionPair();
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  bool applied = false;

  // Starts the real taker, consumes its request, and lets feed write the rest. The session is
  // closed before waiting for the result, so a taker still expecting a frame gets an error and
  // does not hang.
  Result<VaultOffer> take(const std::function<void(transport::Session&)>& feed) {
    auto taking = async([&] {
      return TakeVault(
          bg(), *p.a, "", [&](const VaultOffer&) -> Result<std::shared_ptr<Sink>> { return sink; },
          [&](const VaultOffer&, SecretBytes&) -> Status {
            applied = true;
            return {};
          });
    });
    auto req = ReadFrame(*p.b);
    EXPECT_TRUE(req && req->kind == frameVaultReq);
    feed(*p.b);
    p.b->Close();
    return taking.get();
  }
};

// Brings the exchange to the point where data may follow. The accept has to be read before the key
// is sent, and an empty key still needs its own frame.
void offerAndKey(transport::Session& s, const VaultOffer& o, std::string_view key) {
  ASSERT_TRUE(writeFrame(s, frameVaultOffer, encodeVaultOffer(o, 2)));
  auto accept = ReadFrame(s);
  ASSERT_TRUE(accept && accept->kind == frameVaultAccept);
  ASSERT_TRUE(writeFrame(s, frameVaultKey, util::asBytes(key)));
}

TEST(VaultHandover, TakerChecksWhatTheGiverSends) {
  VaultOffer tooBig = offerOf(10);
  tooBig.Size = maxVaultCopyLen + 1;
  const std::string checksum = "the checksum does not match the one declared in the offer";
  struct Case {
    const char* name;
    std::function<void(transport::Session&)> feed;
    std::string err, told;
    bool sinkClosed;
  };
  // Flipping bits with x keeps the length right and changes the content. With x = 1 the low bit of
  // each byte is inverted, so the size check passes and the digest check fails.
  const auto dataOf = [](std::int64_t n, std::uint8_t x = 0) {
    Bytes b;
    for (std::int64_t i = 0; i < n; ++i) b.push_back(patternByte(i) ^ x);
    return b;
  };
  const Case cases[] = {
      {"an offer above the ceiling",
       [&](transport::Session& s) {
         ASSERT_TRUE(writeFrame(s, frameVaultOffer, encodeVaultOffer(tooBig, 2)));
       },
       "transfer: offer: vault copy size 67117069 is above the ceiling 67117068", "", false},
      {"a key of 105 bytes",
       [](transport::Session& s) { offerAndKey(s, offerOf(10), std::string(105, 'A')); },
       "transfer: secret key too long: 105 bytes (max 104)", "", true},
      {"data that does not match the digest",
       [&](transport::Session& s) {
         offerAndKey(s, offerOf(10), "");
         ASSERT_TRUE(writeFrame(s, frameVaultData, dataOf(10, 1)));
         ASSERT_TRUE(writeFrame(s, frameVaultEnd, {}));
       },
       "transfer: " + checksum, checksum, true},
      {"an end before all data",
       [&](transport::Session& s) {
         offerAndKey(s, offerOf(10), "");
         ASSERT_TRUE(writeFrame(s, frameVaultData, dataOf(4)));
         ASSERT_TRUE(writeFrame(s, frameVaultEnd, {}));
       },
       "transfer: size mismatch: got 4, declared 10", "size mismatch: got 4, declared 10", true},
      {"a frame out of place instead of the key",
       [](transport::Session& s) {
         // The accept is read and dropped, so the end frame arrives exactly where the taker waits
         // for the key.
         ASSERT_TRUE(writeFrame(s, frameVaultOffer, encodeVaultOffer(offerOf(10), 2)));
         (void)ReadFrame(s);
         ASSERT_TRUE(writeFrame(s, frameVaultEnd, {}));
       },
       "transfer: unexpected frame 0x17 instead of the secret key", "", true},
      {"a file frame instead of the offer",
       [](transport::Session& s) { ASSERT_TRUE(writeFrame(s, frameHead, {})); },
       "transfer: unexpected frame 0x1 instead of offer", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawGiver g;
    std::string told;
    auto r = g.take([&](transport::Session& s) {
      c.feed(s);
      // The error frame must be read inside the feed, because take closes this session as soon as
      // the feed returns. For cases with no expected message nothing is read.
      if (!c.told.empty()) {
        auto f = ReadFrame(s);
        ASSERT_TRUE(f && f->kind == frameVaultErr);
        told = util::asChars(f->body());
      }
    });
    EXPECT_EQ(errorOf(r).text(), c.err);
    EXPECT_EQ(told, c.told);
    // Once the offer is accepted the sink is open and must be closed exactly once on failure. A
    // bad offer is rejected before the sink is requested.
    EXPECT_EQ(g.sink->closes, c.sinkClosed ? 1 : 0);
    EXPECT_FALSE(g.applied);
  }
}

// A giver that declines and hangs up at once, with the request still unread, resets the
// connection: the taker's accept then fails, and the decline that arrived before it is the answer.
TEST(VaultHandover, ADeclineThatRacesTheAcceptIsReported) {
  SessionPair p = sessionPair();
  auto taking = async([&] {
    return TakeVault(
        bg(), *p.a, "Taker",
        [&](const VaultOffer&) -> Result<std::shared_ptr<Sink>> {
          // The giver's reset lands before the accept is written.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return std::make_shared<CheckingSink>();
        },
        nullptr);
  });
  // Leaving the request unread makes the close a reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(writeFrame(*p.b, frameVaultOffer, encodeVaultOffer(offerOf(10), 2)));
  ASSERT_TRUE(writeFrame(*p.b, frameVaultDecline, util::asBytes("denied on this device")));
  p.b->Close();
  auto r = taking.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transfer: cancelled by the recipient: denied on this device");
  EXPECT_TRUE(r.error().is(ErrRejected()));
}

TEST(VaultHandover, OfferAndRequestDecoding) {
  Bytes extra = encodeVaultOffer(offerOf(10), 2);
  extra.push_back(0);
  Bytes negative = encodeVaultOffer(offerOf(10), 2);
  // Index 28 is the highest byte of the little-endian size, after 1 version byte, 16 bytes of
  // vault ID and 4 of format version. Setting it to 0xff turns 10 into 10 - 2^56, which is
  // -72057594037927926.
  negative[1 + 16 + 4 + 7] = 0xff;
  struct Case {
    Bytes body;
    std::string err;
  };
  const Case cases[] = {
      {{}, "transfer: the vault transfer frame is empty (no version)"},
      {{2, 0, 0}, "transfer: offer truncated: 2 bytes"},
      {extra, "transfer: offer: 1 extra bytes"},
      {negative,
       "transfer: offer: vault copy size -72057594037927926 is above the ceiling 67117068"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(decodeVaultOffer(c.body, 2)).text(), c.err);
  // The 63 fixed bytes are 1 + 16 + 4 + 8 for the version, ID, format version and size, 2 for the
  // name length and 32 for the digest. The name adds 10.
  EXPECT_EQ(encodeVaultOffer(offerOf(10), 2).size(), 63u + 10);
  EXPECT_TRUE(errorOf(decodeVaultOffer(encodeVaultOffer(offerOf(10), 1), 2))
                  .is(transport::ErrProtocolVersionMismatch()));

  // The giver checks the request before it sends anything.
  struct Req {
    Bytes body;
    std::string err;
  };
  // A request is a version byte and a name with a two-byte little-endian length, so {2, 1, 0, 'a',
  // 'b'} holds the name "a" and one byte too many.
  Bytes longName{2};
  appendLenString(longName, std::string(257, 'n'));
  const Req reqs[] = {
      {{2, 1, 0, 'a', 'b'}, "transfer: request: 1 extra bytes"},
      {longName, "transfer: request: device name: too long: 257 (max 256)"},
      {{}, "transfer: the vault transfer frame is empty (no version)"},
  };
  for (const auto& c : reqs) {
    auto p = sessionPair();
    // The request is already waiting when ServeVault starts, so both ends can be driven from one
    // thread.
    ASSERT_TRUE(writeFrame(*p.a, frameVaultReq, c.body));
    VaultSource src{offerOf(10), [] { return Result<std::unique_ptr<ReadCloser>>(nullptr); }, {}};
    EXPECT_EQ(errorOf(ServeVault(bg(), *p.b, src, nullptr)).text(), c.err);
  }
}

// The limit is 200 bytes, and a character that crosses it is dropped whole. After 198 letters the
// three-byte sign would end at 201, so 198 bytes remain. After 197 it ends at exactly 200 and is
// kept.
TEST(VaultHandover, ReasonsAreCutOnACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t want;
  };
  const std::string euro = "\xe2\x82\xac";
  const Case cases[] = {
      {std::string(200, 'a'), 200},
      {std::string(201, 'a'), 200},
      {std::string(199, 'a') + euro, 199},
      {std::string(198, 'a') + euro + "b", 201 - 0 > 200 ? 198 : 0},
      {std::string(197, 'a') + euro + "bb", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(cutReason(c.in).size(), c.want) << c.in.size();
}

}  // namespace
}  // namespace velmora::transfer
