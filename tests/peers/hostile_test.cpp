// Authenticated sessions that misbehave: each ends with a clear error, no file and no worker left.
#include <openssl/sha.h>

#include "helpers.hpp"
#include "transfer/internal.hpp"
#include "util/codec.hpp"

namespace velmora::peers {
namespace {

using namespace testing;

// Plays a badly behaved peer against a running hub: it opens a properly authenticated session,
// writes hand-made frames into it, then checks what comes back, which errors the hub reports and
// what lands in the download folder. The fixture's constructor starts the hub and takes a guest
// PIN, which dial() needs. An offer goes out as a head frame; where the hub asks its user,
// approveWhenAsked() has to answer before answer() can read the verdict. Hub events are recorded
// by other threads, so tests wait for them and read the lists under the recorder's mutex.
struct Hostile {
  HubRig rig{7, "alpha"};
  std::string pin;
  explicit Hostile(std::function<Result<std::uint64_t>(const std::string&)> diskFree = nullptr) {
    // The two silence tests lean on this short limit: the hub has to give up within their waits.
    rig.cfg.sessionIdle = 500ms;
    rig.cfg.diskFree = std::move(diskFree);
    rig.hub = Hub::Create(rig.cfg);
    rig.wire();
    EXPECT_TRUE(rig.hub->Start(util::Context::background()));
    auto g = rig.hub->GuestStart();
    pin = g->PIN;
  }
  transport::SessionPtr dial() {
    transport::DialConfig dc;
    dc.Addr = rig.hub->StreamAddr();
    dc.PIN = util::toBytes(pin);
    dc.Self.ID = std::string(32, '9');
    dc.Self.Name = "mallory";
    dc.Timeout = 30s;
    auto s = transport::DialSession(transport::Context{}, dc);
    EXPECT_TRUE(s) << s.error().text();
    // A failed dial yields null, so a test has to assert the session before it dereferences it.
    return s ? *s : nullptr;
  }
  std::string firstError() {
    EXPECT_TRUE(rig.ev->waitFor([&] { return !rig.ev->errors.empty(); }));
    std::lock_guard l(rig.ev->m);
    // The wait may have timed out, so the list is checked again under the lock; "" then fails the
    // caller's comparison instead of reading past the end.
    return rig.ev->errors.empty() ? "" : rig.ev->errors[0];
  }
  void approveWhenAsked() {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(rig.ev->waitFor([&] { return !rig.ev->incoming.empty(); }));
    std::string tok;
    {
      // The lock covers just the copy of the token: the approval below can set off new events, and
      // recording them needs the same mutex.
      std::lock_guard l(rig.ev->m);
      tok = std::get<0>(rig.ev->incoming[0]);
    }
    auto raw = util::hexDecode(tok);
    ID16 id{};
    std::copy(raw->begin(), raw->end(), id.begin());
    rig.hub->ApproveIncoming(id, true);
  }
};

Bytes head(const std::string& name, std::int64_t size, std::uint8_t proto) {
  transfer::IncomingHead h;
  // No hash is set here, so these offers suit tests that end before a whole file is stored.
  h.Name = name;
  h.Size = size;
  h.SenderID = std::string(32, '9');
  h.SenderName = "mallory";
  return transfer::encodeHead(h, proto);
}

// What the client reads back: "reject: <reason>", "err: <text>", or the read failure.
std::string answer(transport::Session& s) {
  auto f = transfer::ReadFrame(s);
  if (!f) return "read: " + f.error().text();
  const std::string body(util::asChars(f->body()));
  if (f->kind == transfer::frameReject) return "reject: " + body;
  if (f->kind == transfer::frameErr) return "err: " + body;
  if (f->kind == transfer::frameAccept) return "accept";
  return "kind " + std::to_string(f->kind);
}

TEST(Hostile, WrongFirstFrame) {
  Hostile h;
  auto s = h.dial();
  ASSERT_TRUE(s);
  ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameData, util::asBytes("x")));
  EXPECT_EQ(answer(*s), "reject: unexpected session frame");
  EXPECT_TRUE(answer(*s).starts_with("read: "));  // the hub closed the session
  // The peer reads a general refusal; the frame's kind goes to the hub's own listener.
  EXPECT_EQ(h.firstError(), "p2p: receive: unexpected frame 0x2");
  EXPECT_TRUE(listDir(h.rig.downloads.str()).empty());
}

TEST(Hostile, MalformedOffer) {
  Hostile h;
  auto s = h.dial();
  ASSERT_TRUE(s);
  Bytes b = head("a.txt", 4, s->Proto());
  b.push_back(0);  // one byte after the sender name
  ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameHead, b));
  EXPECT_EQ(answer(*s), "reject: transfer: head: 1 extra bytes");
  EXPECT_TRUE(answer(*s).starts_with("read: "));  // the hub closed the session
  EXPECT_EQ(h.firstError(), "p2p: receive: transfer: head: 1 extra bytes");
}

// The free space is asked for once the user said yes and before the accept; an unknown free
// space blocks nothing.
TEST(Hostile, OffersBeyondTheFreeSpaceAreRefusedBeforeTheAccept) {
  struct Case {
    std::int64_t size;
    Result<std::uint64_t> free;
    std::string want;
  };
  // The refusal needs a size strictly above the free space: 5 against 4 is refused, 4 against 4
  // passes. The first row is 2^62 against 2^30 bytes, so a size cut to 32 bits on the way would
  // show in the text.
  const Case cases[] = {
      {std::int64_t{1} << 62, std::uint64_t{1} << 30,
       "reject: not enough space: file 4611686018427387904 bytes, free 1073741824"},
      {5, 4, "reject: not enough space: file 5 bytes, free 4"},
      {4, 4, "accept"},
      {std::int64_t{1} << 62, std::unexpected(Error("statfs: no such file")), "accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    struct Asked {
      std::mutex m;
      std::string dir;
    };
    // The probe moves into the hub's config and runs on the hub's side, so it shares ownership of
    // the record and carries its own copy of the free space.
    auto asked = std::make_shared<Asked>();
    Hostile h([asked, free = c.free](const std::string& dir) {
      std::lock_guard l(asked->m);
      asked->dir = dir;
      return free;
    });
    auto s = h.dial();
    ASSERT_TRUE(s);
    ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameHead, head("big.bin", c.size, s->Proto())));
    h.approveWhenAsked();
    EXPECT_EQ(answer(*s), c.want);
    {
      std::lock_guard l(asked->m);
      EXPECT_EQ(asked->dir, h.rig.downloads.str());
    }
    s->Close();
  }
}

TEST(Hostile, NamesThatAreNoFileAreRefusedBeforeAsking) {
  // Both separators count: "dir/.." and "a\.." are refused just like a plain "..".
  for (const std::string name : {".", "..", "dir/..", "a\\.."}) {
    SCOPED_TRACE(name);
    Hostile h;
    auto s = h.dial();
    ASSERT_TRUE(s);
    ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameHead, head(name, 4, s->Proto())));
    EXPECT_EQ(answer(*s), "reject: invalid file name");
    // An event that must not come cannot be waited for; the pause gives a wrong one time to show
    // up.
    std::this_thread::sleep_for(100ms);
    std::lock_guard l(h.rig.ev->m);
    EXPECT_TRUE(h.rig.ev->incoming.empty());
    EXPECT_TRUE(h.rig.ev->errors.empty());  // refusals are the sender's to hear
  }
}

TEST(Hostile, PathsInANameAreDropped) {
  Hostile h;
  auto s = h.dial();
  ASSERT_TRUE(s);
  const std::string data = "evil";
  std::array<std::uint8_t, 32> sha{};
  // This transfer is meant to complete, so the head carries the true hash and size of the four
  // bytes.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sha.data());
  transfer::IncomingHead hd;
  // Two things are cleaned: the folders in front are dropped, leaving ".bashrc\x01", and the
  // control byte becomes "_", which gives ".bashrc_".
  hd.Name = "../../.bashrc\x01";
  hd.Size = 4;
  hd.SHA256 = sha;
  hd.SenderName = "mallory";
  ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameHead, transfer::encodeHead(hd, s->Proto())));
  h.approveWhenAsked();
  EXPECT_EQ(answer(*s), "accept");
  ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameData, util::asBytes(data)));
  ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameEnd, {}));
  // answer() has words for three kinds only; the frame that follows a finished transfer falls
  // through to its number.
  EXPECT_EQ(answer(*s), "kind 6");
  ASSERT_TRUE(h.rig.ev->waitFor([&] { return !h.rig.ev->received.empty(); }));
  EXPECT_EQ(listDir(h.rig.downloads.str()), std::vector<std::string>{".bashrc_"});
  std::lock_guard l(h.rig.ev->m);
  // The question and the completion show the same cleaned name, so the user approves the name that
  // is really stored.
  EXPECT_EQ(std::get<1>(h.rig.ev->received[0]), ".bashrc_");
  EXPECT_EQ(std::get<1>(h.rig.ev->incoming[0]), ".bashrc_");
}

TEST(Hostile, MoreBytesThanDeclared) {
  Hostile h;
  auto s = h.dial();
  ASSERT_TRUE(s);
  ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameHead, head("a.txt", 4, s->Proto())));
  h.approveWhenAsked();
  EXPECT_EQ(answer(*s), "accept");
  ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameData, util::asBytes("12345678")));
  // The sum is the bytes taken so far, 0, plus the 8 of this frame, against the 4 declared.
  EXPECT_EQ(answer(*s), "err: more data than declared: 0 + 8 > 4");
  EXPECT_TRUE(answer(*s).starts_with("read: "));  // the hub closed the session
  EXPECT_EQ(h.firstError(),
            "p2p: receive \"a.txt\" from mallory: transfer: more data than declared: 0 + 8 > 4");
  EXPECT_TRUE(listDir(h.rig.downloads.str()).empty());
}

TEST(Hostile, SilenceEndsTheSession) {
  Hostile h;
  auto s = h.dial();
  ASSERT_TRUE(s);
  // Nothing is sent: the hub gives up after its idle limit and closes the session.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string got = answer(*s);
  EXPECT_TRUE(got.starts_with("read: ")) << got;
  // Sixteen times the idle limit, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_TRUE(h.firstError().starts_with("p2p: receive: ")) << h.firstError();
}

TEST(Hostile, SilenceAfterTheAcceptEndsTheSession) {
  Hostile h;
  auto s = h.dial();
  ASSERT_TRUE(s);
  ASSERT_TRUE(transfer::writeFrame(*s, transfer::frameHead, head("a.txt", 4, s->Proto())));
  h.approveWhenAsked();
  EXPECT_EQ(answer(*s), "accept");
  // With the head already read, the error can name the file and the sender, unlike the silence
  // before any frame.
  EXPECT_TRUE(h.firstError().starts_with("p2p: receive \"a.txt\" from mallory: "))
      << h.firstError();
  EXPECT_TRUE(listDir(h.rig.downloads.str()).empty());
}

}  // namespace
}  // namespace velmora::peers
