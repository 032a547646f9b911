/*
 * Runs pairing exchanges between the two ends of a loopback session and compares what both report.
 * On the usual path PairStream sends from one end and waits, while ReceivePair on a helper thread
 * decodes the request, asks an approve callback and answers with accept or reject. Where
 * PairStream could not produce the bytes wanted, the test writes the frame itself and turns the
 * answer into a Status. The other tests cover the deadline, the decoding of a pair body and single
 * frames.
 */
#include "harness.hpp"

namespace velmora::transfer {
namespace {

using namespace testing;

// The lengths matter: an ID of 32 bytes and a name of 4 enter the size check in DecodeRefusals.
transport::Peer me() {
  transport::Peer p;
  p.ID = std::string(32, 'b');
  p.Name = "desk";
  return p;
}

TEST(Pairing, AnswersReachTheInitiator) {
  struct Case {
    const char* name;
    std::uint32_t caps;
    std::function<Status(const transport::Peer&)> approve;
    std::function<Bytes(std::uint8_t proto)> body;  // empty: the initiator's own PAIR
    std::string initiatorErr, responderErr;
  };
  const auto accept = [](const transport::Peer&) -> Status { return {}; };
  // A refusal reads differently at the two ends. The initiator sees the reason behind "cancelled
  // by the recipient", while the responder reports the bare reason, except when the owner refused,
  // where both texts are the same.
  const Case cases[] = {
      {"approved", transport::CapPairOnly, accept, {}, "", ""},
      {"refused by the owner",
       transport::CapPairOnly,
       [](const transport::Peer&) -> Status { return std::unexpected(Error("busy")); },
       {},
       "transfer: cancelled by the recipient: busy",
       "transfer: cancelled by the recipient: busy"},
      // Refused before the body is even looked at.
      {"no pair-only session", transport::CapVaultTransfer, accept,
       [](std::uint8_t) { return Bytes{0xff}; },
       "transfer: cancelled by the recipient: the peer did not negotiate a pairing-only session",
       "transfer: the peer did not negotiate a pairing-only session"},
      {"trailing byte", transport::CapPairOnly, accept,
       [](std::uint8_t proto) {
         // Starts from a valid body, so the extra byte at the end is the one thing wrong with it.
         Bytes b = encodePair(me(), proto);
         b.push_back(0);
         return b;
       },
       "transfer: cancelled by the recipient: transfer: pair: 1 extra bytes",
       "transfer: pair: 1 extra bytes"},
      {"older dialect", transport::CapPairOnly, accept,
       [](std::uint8_t) { return encodePair(me(), 1); },
       "transfer: cancelled by the recipient: transport: protocol version did not match (peer has "
       "1, we have 2): update the app on both devices",
       "transport: protocol version did not match (peer has 1, we have 2): update the app on both "
       "devices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = sessionPair(2, c.caps);
    transport::Peer seen;
    // The responder needs its own thread, since PairStream blocks until the answer arrives.
    auto responder = async([&] {
      auto f = ReadFrame(*p.b);
      EXPECT_TRUE(f && f->kind == FramePair);
      return ReceivePair(*p.b, f->body(), [&](const transport::Peer& who) {
        seen = who;
        return c.approve(who);
      });
    });
    Status initiator;
    if (c.body) {
      ASSERT_TRUE(writeFrame(*p.a, framePair, c.body(2)));
      auto answer = ReadFrame(*p.a);
      ASSERT_TRUE(answer);
      // Does for a hand-written request what PairStream does for its own: an accept is success,
      // and the body of another answer is taken as the reason for a refusal.
      initiator = answer->kind == frameAccept
                      ? Status{}
                      : Status(std::unexpected(rejectError(util::asChars(answer->body()))));
    } else {
      initiator = PairStream(bg(), *p.a, me());
    }
    // Waiting for the thread comes before looking at seen, which the approve callback fills on
    // that thread.
    auto responded = responder.get();
    EXPECT_EQ(initiator ? "" : initiator.error().text(), c.initiatorErr);
    EXPECT_EQ(responded ? "" : responded.error().text(), c.responderErr);
    // The callback gets the decoded peer, so seen is compared in the two cases that get as far as
    // asking the owner.
    if (c.initiatorErr.empty() || c.name == std::string("refused by the owner")) {
      EXPECT_EQ(seen.ID, me().ID);
      EXPECT_EQ(seen.Name, "desk");
    }
  }
}

TEST(Pairing, DeadlineBoundsTheWaitAndIsClearedAfterwards) {
  auto p = sessionPair();
  // A deadline already past: the wait ends at once, whatever the machine's speed.
  auto ctx = bg().withDeadline(transport::Clock::now() - 1s);
  // Nobody answers on the other end, so without the deadline this call would not return. The error
  // names the read, which shows that the call had got as far as waiting.
  auto r = PairStream(ctx, *p.a, me());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("transfer: expected accept/reject: read tcp "))
      << r.error().text();
  // The timeout must stay recognisable through the text wrapped around it.
  EXPECT_TRUE(transport::net::isTimeout(r.error()));
  // Cleared on return: a later read waits for the answer again.
  ASSERT_TRUE(writeFrame(*p.b, frameAccept, {}));
  auto f = ReadFrame(*p.a);
  ASSERT_TRUE(f) << f.error().text();
}

TEST(Pairing, DecodeRefusals) {
  // Version 2, then an ID of 257 bytes, one over the limit, with its length and text both
  // complete.
  Bytes longID{2};
  appendLenString(longID, std::string(257, 'i'));
  struct Case {
    Bytes body;
    std::string err;
  };
  // Lengths are two bytes, low byte first. In the last case 0, 0 is an empty ID, and 3, 0 promises
  // three bytes of name where one follows.
  const Case cases[] = {
      {{}, "transfer: pair: empty frame (no version)"},
      {{2, 1}, "transfer: pair: senderID: truncated (no length)"},
      {longID, "transfer: pair: senderID: too long: 257 (max 256)"},
      {{2, 0, 0, 3, 0, 'a'}, "transfer: pair: senderName: truncated (no body)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(decodePair(c.body, 2)).text(), c.err);
  auto ok = decodePair(encodePair(me(), 2), 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, me().ID);
  // One version byte and two lengths of two bytes make 5; the ID adds 32 and the name 4, which
  // gives 41.
  EXPECT_EQ(encodePair(me(), 2).size(), 5u + 32 + 4);
}

TEST(Pairing, SenderTooLongIsRefusedBeforeSending) {
  auto p = sessionPair();
  transport::Peer who = me();
  who.Name.assign(257, 'n');
  EXPECT_EQ(errorOf(PairStream(bg(), *p.a, who)).text(), "transfer: sender data is too long");
}

TEST(Frames, ReadFrameAndRejections) {
  auto p = sessionPair();
  // An empty message has no byte for the frame kind, so it is an error and not a frame with an
  // empty body.
  ASSERT_TRUE(p.a->Write({}));
  EXPECT_EQ(errorOf(ReadFrame(*p.b)).text(), "transfer: empty session frame");
  ASSERT_TRUE(Reject(*p.a, "unexpected session frame"));
  auto f = ReadFrame(*p.b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, frameReject);
  EXPECT_EQ(util::asChars(f->body()), "unexpected session frame");

  // Without a reason the text ends after "recipient", with no colon left hanging, and the error is
  // still recognised as a rejection.
  EXPECT_TRUE(rejectError("").is(ErrRejected()));
  EXPECT_EQ(rejectError("").text(), "transfer: cancelled by the recipient");
  EXPECT_TRUE(rejectError("why").is(ErrRejected()));

  // The length 3 equals the maximum passed in and is accepted; "abc" is taken and the 'd' stays in
  // the rest.
  const Bytes raw{3, 0, 'a', 'b', 'c', 'd'};
  auto s = takeLenString(raw, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->s, "abc");
  EXPECT_EQ(s->rest.size(), 1u);
}

}  // namespace
}  // namespace velmora::transfer
