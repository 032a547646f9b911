/*
 * Drives clipState over an in-memory clipboard and a hand-moved clock, so the timed clearing of
 * secrets is checked without waiting. A test copies through the state, may then write straight to
 * the store as another program would, moves the clock and reads back what is left. Hooks passed to
 * the state collect its events, log lines and focus requests for later checks. One test swaps in
 * the system clock to exercise teardown with a timer pending. The last two tests use the history
 * on its own, for repeats, blanks and eviction.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/session/clipboard.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

// An in-process clipboard that can act between the application's calls: it can report missing
// exclusion markers, and it can let "the user" copy right after a secret write returns.
class ScriptedClipboard final : public platform::Clipboard {
 public:
  // The real store. Tests also reach into it directly, to write as another program or to make the
  // next call fail.
  platform::MemoryClipboard mem;
  // Put into the report of a successful secret write; left empty, no marker counts as failed.
  std::vector<std::string> failMarkers;
  // Runs once the secret is stored but before the caller gets the report, which is the only gap
  // where a copy can slip in ahead of the timer. Skipped while unset.
  std::function<void()> afterSecretWrite;

  std::expected<std::string, util::Error> readText() override { return mem.readText(); }
  std::expected<void, util::Error> writeText(std::string_view t) override {
    return mem.writeText(t);
  }
  std::expected<platform::SecretWriteReport, util::Error> writeTextSecret(
      std::string_view t) override {
    auto r = mem.writeTextSecret(t);
    // A failed write carries an error and no report, so there is nothing to fill in.
    if (r) r->failedMarkers = failMarkers;
    if (afterSecretWrite) afterSecretWrite();
    return r;
  }
  std::uint32_t sequenceNumber() override { return mem.sequenceNumber(); }
};

// The state is declared last because it is built from the clock, the clipboard and hooks that use
// the members above it. It is therefore also destroyed first, while those still exist.
class ClipTest : public ::testing::Test {
 protected:
  ManualTimeSource time;
  ScriptedClipboard cb;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, std::string>> logged;
  int focusRestored = 0;
  clipState st{
      cb, time,
      ClipHooks{
          .emit = [this](std::string_view e) { events.emplace_back(e); },
          .logError = [this](std::string_view k, std::string_view m) { logged.emplace_back(k, m); },
          .restoreForeground = [this] { ++focusRestored; },
      }};

  // Dereferences the result unchecked, so a failure armed with failNext must be used up by another
  // call before this one.
  std::string clip() { return *cb.readText(); }
};

TEST_F(ClipTest, SecretIsClearedAfterTwentySeconds) {
  ASSERT_TRUE(st.ClipCopySecret("hunter2", true));
  EXPECT_EQ(clip(), "hunter2");
  EXPECT_EQ(cb.mem.marker(platform::secretHintTarget), "secret");
  // A secret stays out of the history even while it is on the clipboard.
  EXPECT_EQ(st.hist().Len(), 0u);

  // One second short of the limit the secret must still be there; the next second reaches the
  // limit exactly and clears it.
  time.advance(secretClipTTL - 1s);
  EXPECT_EQ(clip(), "hunter2");
  time.advance(1s);
  EXPECT_EQ(clip(), "");
  EXPECT_EQ(time.pending(), 0u);
}

TEST_F(ClipTest, SomethingCopiedMeanwhileStays) {
  struct Case {
    const char* name;
    std::function<void(clipState&, ScriptedClipboard&)> between;
    std::string want;
  };
  const Case cases[] = {
      {"another program", [](clipState&, ScriptedClipboard& c) { c.mem.externalWrite("mine"); },
       "mine"},
      {"a plain copy", [](clipState& s, ScriptedClipboard&) { ASSERT_TRUE(s.ClipCopy("notes")); },
       "notes"},
      {"a secret without clearing",
       [](clipState& s, ScriptedClipboard&) { ASSERT_TRUE(s.ClipCopySecret("pin", false)); },
       "pin"},
  };
  // The cases share one state, so each begins with a fresh secret that replaces the text left by
  // the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(st.ClipCopySecret("hunter2", true));
    time.advance(10s);
    c.between(st, cb);
    // The copy in between lands at 10 s and this moves on by two full periods, so a clearing
    // counted from either copy would have fired by now.
    time.advance(secretClipTTL * 2);
    EXPECT_EQ(clip(), c.want);
    // Locking later must not take it away either.
    st.clipClear();
    EXPECT_EQ(clip(), c.want);
  }
}

TEST_F(ClipTest, CopyRightAfterTheSecretWriteIsNotCleared) {
  // The user copies between the secret write and the arming of the timer.
  cb.afterSecretWrite = [this] { cb.mem.externalWrite("mine"); };
  // The copy still succeeds, although its text is already gone when it returns. Clearing would
  // take "mine" if the state claimed whatever the clipboard holds after the write as its own
  // secret.
  ASSERT_TRUE(st.ClipCopySecret("hunter2", true));
  time.advance(secretClipTTL);
  EXPECT_EQ(clip(), "mine");
}

// The first secret would be due at 20 s, the second, copied at 15 s, at 35 s. At 25 s the old
// deadline has passed without effect, and at 35 s the text goes.
TEST_F(ClipTest, NewerSecretRestartsTheClock) {
  ASSERT_TRUE(st.ClipCopySecret("first", true));
  time.advance(15s);
  ASSERT_TRUE(st.ClipCopySecret("second", true));
  time.advance(10s);
  EXPECT_EQ(clip(), "second");
  time.advance(10s);
  EXPECT_EQ(clip(), "");
}

// Without auto-clear no timer is armed, and clipClear leaves the text too: it takes only a secret
// that is still waiting to be cleared.
TEST_F(ClipTest, SecretWithoutAutoClearIsLeftAlone) {
  ASSERT_TRUE(st.ClipCopySecret("hunter2", false));
  EXPECT_EQ(time.pending(), 0u);
  time.advance(1h);
  st.clipClear();
  EXPECT_EQ(clip(), "hunter2");
}

// The plain copy comes first because a later one would replace the secret and leave nothing
// pending to clear.
TEST_F(ClipTest, ClearOnLockTakesThePendingSecretAndTheHistory) {
  ASSERT_TRUE(st.ClipCopy("plain"));
  ASSERT_TRUE(st.ClipCopySecret("hunter2", true));
  st.clipClear();
  EXPECT_EQ(clip(), "");
  EXPECT_EQ(st.hist().Len(), 0u);
  EXPECT_EQ(time.pending(), 0u);
}

TEST_F(ClipTest, RefreshReplacesOnlyOurOwnUntouchedSecret) {
  struct Case {
    const char* name;
    std::function<void(clipState&, ScriptedClipboard&)> between;
    bool refreshed;
    std::string want;
  };
  const Case cases[] = {
      {"nothing copied since", [](clipState&, ScriptedClipboard&) {}, true, "222222"},
      {"another program", [](clipState&, ScriptedClipboard& c) { c.mem.externalWrite("mine"); },
       false, "mine"},
      {"a plain copy", [](clipState& s, ScriptedClipboard&) { ASSERT_TRUE(s.ClipCopy("notes")); },
       false, "notes"},
      {"cleared after twenty seconds",
       [this](clipState&, ScriptedClipboard&) { time.advance(secretClipTTL); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(st.ClipCopySecret("111111", true));
    c.between(st, cb);
    auto r = st.ClipRefreshSecret("222222", true);
    // Tests only that no error came back. Whether the secret was replaced is the contained bool,
    // compared on its own below.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.refreshed);
    EXPECT_EQ(clip(), c.want);
    // Drops a refreshed secret and its timer before the next case.
    st.clipClear();
  }
  // A refreshed secret keeps the clearing rule: gone 20 s after the refresh.
  ASSERT_TRUE(st.ClipCopySecret("111111", true));
  time.advance(15s);
  // The refresh at 15 s moves the deadline from 20 s to 35 s, so the text is still there at 25 s.
  ASSERT_EQ(st.ClipRefreshSecret("222222", true), true);
  time.advance(10s);
  EXPECT_EQ(clip(), "222222");
  time.advance(10s);
  EXPECT_EQ(clip(), "");
}

TEST_F(ClipTest, RefreshWithoutAnEarlierSecretWritesNothing) {
  ASSERT_TRUE(st.ClipCopy("notes"));
  EXPECT_EQ(st.ClipRefreshSecret("222222", true), false);
  EXPECT_EQ(clip(), "notes");
  // Empty text is an error here, not the successful "nothing replaced" answer of the call above.
  EXPECT_FALSE(st.ClipRefreshSecret("", true));
}

TEST_F(ClipTest, CopyErrors) {
  for (bool secret : {false, true}) {
    auto r = secret ? st.ClipCopySecret("", true) : st.ClipCopy("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "empty text");

    const util::Error busy("clipmon: the clipboard is busy with another process");
    // The failure is armed after the empty-text check has run, so it meets the copy of "x". The
    // caller must get this same error back, not a reworded one.
    cb.mem.failNext(busy);
    r = secret ? st.ClipCopySecret("x", true) : st.ClipCopy("x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(busy));
  }
  // Failed copies leave neither a history entry nor a running timer behind.
  EXPECT_EQ(st.hist().Len(), 0u);
  EXPECT_EQ(time.pending(), 0u);
}

TEST_F(ClipTest, MissingExclusionMarkerIsLoggedAndTheCopyStands) {
  cb.failMarkers = {"ExcludeClipboardContentFromMonitorProcessing", "CanUploadToCloudClipboard"};
  ASSERT_TRUE(st.ClipCopySecret("hunter2", true));
  EXPECT_EQ(clip(), "hunter2");
  // Two missing markers give one log entry that names both, in the order reported.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, "clipboard-secret-marker");
  EXPECT_EQ(logged[0].second,
            "the clipboard history exclusion marker was not set "
            "(ExcludeClipboardContentFromMonitorProcessing, CanUploadToCloudClipboard): a secret "
            "could have entered the Windows clipboard history and the cloud clipboard");
}

TEST_F(ClipTest, PickPutsTheEntryBack) {
  ASSERT_TRUE(st.ClipCopy("alpha"));
  ASSERT_TRUE(st.ClipCopySecret("hunter2", true));
  // The newest entry is "alpha" although "hunter2" was copied later, since secrets are not
  // recorded.
  const auto id = st.ClipHistory().at(0).id;
  ASSERT_TRUE(st.ClipPick(id));
  EXPECT_EQ(clip(), "alpha");
  EXPECT_EQ(focusRestored, 1);
  // Picking replaced the pending secret, so its timer is gone and cannot clear the picked text.
  EXPECT_EQ(time.pending(), 0u);

  auto gone = st.ClipPick("000000000000");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "the clipboard entry has already been evicted");
  // A failed pick must not move the focus, so the count stays at one.
  EXPECT_EQ(focusRestored, 1);
}

TEST_F(ClipTest, SendingToPeers) {
  ASSERT_TRUE(st.ClipCopy("  for the phone \n"));
  const auto id = st.ClipHistory().at(0).id;
  std::vector<std::pair<std::string, std::string>> sent;
  // Stands in for the network and notes each call. The final comparison of the list thus also
  // proves that the refused sends never got this far.
  const SendClipFn send = [&](std::string_view peer, std::string_view text) {
    sent.emplace_back(peer, text);
    return std::expected<void, util::Error>{};
  };

  struct Case {
    std::string id, peer;
    const char* want;
  };
  const Case cases[] = {
      {"", "peer-1", "no clipboard entry specified"},
      {id, "", "no recipient selected"},
      {"ffffffffffff", "peer-1", "the clipboard entry has already been evicted"},
  };
  for (const auto& c : cases) {
    auto r = st.ClipSendToPeer(c.id, c.peer, send);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  ASSERT_TRUE(st.ClipSendToPeer(id, "peer-1", send));

  auto r = st.ClipSendCurrentToPeer("", send);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no recipient selected");
  // A read failure is reported with its own wording, whereas an error from the send function is
  // passed on unchanged, as the end of this test checks.
  cb.mem.failNext(util::Error("clipmon: the clipboard is busy with another process"));
  r = st.ClipSendCurrentToPeer("peer-2", send);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to read the clipboard");
  cb.mem.externalWrite(" \t\n");
  r = st.ClipSendCurrentToPeer("peer-2", send);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "there is no text in the system clipboard");
  // Trimming must cover Unicode spaces as well: here a no-break space in front and an ideographic
  // space behind.
  cb.mem.externalWrite("\u00a0current\u3000");
  ASSERT_TRUE(st.ClipSendCurrentToPeer("peer-2", send));

  const decltype(sent) want{{"peer-1", "for the phone"}, {"peer-2", "current"}};
  EXPECT_EQ(sent, want);

  const util::Error offline("p2p: peer is offline");
  r = st.ClipSendToPeer(id, "peer-1", [&](auto, auto) {
    return std::expected<void, util::Error>(std::unexpect, offline);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(offline));
}

// The same text from a second device does not add an entry but moves the existing one to the new
// source. The blank text adds nothing, yet its call still emits the change event, hence three
// events for one entry.
TEST_F(ClipTest, RemoteTextsEnterTheHistoryUnderTheirSource) {
  st.clipAddRemote("Laptop", "from laptop");
  st.clipAddRemote("Phone", "from laptop");
  st.clipAddRemote("Phone", "   ");
  EXPECT_EQ(events,
            (std::vector<std::string>{"cliphist:changed", "cliphist:changed", "cliphist:changed"}));
  auto list = st.ClipHistory();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "from laptop");
  EXPECT_EQ(list[0].source, "Phone");
}

// One clip is reused, so fields carry over: the ID wins over the address, the address serves once
// the ID is cleared, and the name wins over the address still set. The list is newest first, so
// index 2 is the first clip.
TEST_F(ClipTest, ReceivedClipsAreLabelledByNameThenIDThenAddress) {
  clipboard::Clip c;
  c.From.ID = "0a0b";
  c.From.Addr = "192.168.1.7:55334";
  c.Text = "  one\n";
  clipReceived(st, c);
  c.From.ID.clear();
  c.Text = "two";
  clipReceived(st, c);
  c.From.Name = "Desk";
  c.Text = "three";
  clipReceived(st, c);
  auto list = st.ClipHistory();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].text, "one");
  EXPECT_EQ(list[2].source, "0a0b");
  EXPECT_EQ(list[1].source, "192.168.1.7:55334");
  EXPECT_EQ(list[0].source, "Desk");
  EXPECT_EQ(events.size(), 3u);
}

TEST(ClipStateTeardown, PendingClearingOnTheSystemClockIsStopped) {
  // The real timer thread must be stopped and joined before the state goes away.
  platform::MemoryClipboard cb;
  // Each round destroys the state with a clearing pending, after the second copy has already
  // replaced a running timer. Repeating it gives a bad join or a late callback more chances to
  // show.
  for (int i = 0; i < 20; ++i) {
    clipState st(cb, systemTimeSource());
    ASSERT_TRUE(st.ClipCopySecret("hunter2", true));
    ASSERT_TRUE(st.ClipCopySecret("hunter3", true));
  }
  // Destroying the state stops the timer without clearing, so the last secret remains.
  EXPECT_EQ(*cb.readText(), "hunter3");
}

class HistoryTest : public ::testing::Test {
 protected:
  ManualTimeSource time;
};

TEST_F(HistoryTest, RepeatsRefreshAndBlanksAreIgnored) {
  clipHistory h(time);
  auto a = h.Add("A");
  ASSERT_TRUE(a.added);
  ASSERT_EQ(a.id.size(), 12u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto firstAt = h.List()[0].at;

  time.advance(5s);
  // Trimmed, this equals the newest entry, so that entry keeps its ID and only its time moves, by
  // 5 because times count in seconds.
  auto again = h.Add(" A\n");
  EXPECT_FALSE(again.added);
  EXPECT_EQ(again.id, a.id);
  ASSERT_EQ(h.Len(), 1u);
  EXPECT_EQ(h.List()[0].at, firstAt + 5);

  EXPECT_TRUE(h.Add("B").added);
  EXPECT_TRUE(h.Add("A").added);  // not the newest, so a new entry
  auto blank = h.Add(" \r\n\t");
  EXPECT_FALSE(blank.added);
  EXPECT_EQ(blank.id, "");

  std::vector<std::string> texts;
  for (const auto& e : h.List()) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"A", "B", "A"}));
  // Sizes are counted after trimming: three entries of one byte each.
  EXPECT_EQ(h.TotalBytes(), 3u);
}

TEST_F(HistoryTest, EvictsOldestByCountAndBytes) {
  clipHistory h(time);
  std::string firstID;
  // Runs one past the limit, so exactly "entry 0" is pushed out.
  for (std::size_t i = 0; i <= clipHistoryMaxEntries; ++i) {
    auto r = h.Add("entry " + std::to_string(i));
    if (i == 0) firstID = r.id;
  }
  EXPECT_EQ(h.Len(), clipHistoryMaxEntries);
  EXPECT_FALSE(h.Get(firstID));
  EXPECT_EQ(h.List().back().text, "entry 1");

  clipHistory b(time);
  const std::string big(100 * 1024, 'x');
  // The digit at the end keeps the texts different; equal neighbours would refresh one entry
  // instead of adding. Each is 102401 bytes, so two make 204802 and the third brings 307203, over
  // the limit.
  auto first = b.Add(big + "1");
  b.Add(big + "2");
  b.Add(big + "3");  // 300 KiB in three: the oldest goes
  EXPECT_EQ(b.Len(), 2u);
  EXPECT_FALSE(b.Get(first.id));
  EXPECT_EQ(b.TotalBytes(), 2 * (big.size() + 1));

  // One byte over the limit by itself. Eviction removes the older entries but stops at the newest,
  // so the history may exceed its byte limit with a single entry.
  const std::string huge(clipHistoryMaxBytes + 1, 'y');
  auto alone = b.Add(huge);
  EXPECT_EQ(b.Len(), 1u);  // a single oversized text stays
  ASSERT_TRUE(b.Get(alone.id));
  EXPECT_EQ(b.TotalBytes(), huge.size());

  b.Clear();
  EXPECT_EQ(b.Len(), 0u);
  // The byte total must drop with the entries, or later additions would be evicted too early.
  EXPECT_EQ(b.TotalBytes(), 0u);
  EXPECT_TRUE(b.List().empty());
}

}  // namespace
}  // namespace velmora::desktop
