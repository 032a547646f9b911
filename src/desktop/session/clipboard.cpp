/*
 * Manages copied text: a bounded in-memory history, timed clearing of secrets from the system
 * clipboard, a global hotkey and the return of focus after a pick. Ordinary copies go to the
 * system clipboard and then into the history, while secrets skip the history and may get a clear
 * timer. Before clearing, the clipboard's sequence number is compared with the one from the
 * secret's own write, so text copied later by someone else survives. `clipState` guards its timer
 * state with `mu_` and releases it around clipboard and timer calls. The hotkey and focus parts
 * keep their state in file-level variables with their own mutexes.
 */
#include "desktop/session/clipboard.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/primitives.hpp"
#include "core/text.hpp"
#include "platform/focus.hpp"
#include "platform/hotkey.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {

std::string newClipID() {
  auto b = core::randomBytes(6);
  // A failing random source still yields an id of the usual twelve characters, so adding an entry
  // does not fail because of it.
  if (!b) return "000000000000";
  return util::hexOf(*b);
}

// --- history ------------------------------------------------------------------------------------

clipHistory::clipHistory(const util::Clock& clock, std::size_t maxEntries, std::size_t maxBytes)
    : clock_(clock), maxEntries_(maxEntries), maxBytes_(maxBytes) {}

clipHistory::Added clipHistory::AddFrom(std::string_view text, std::string source) {
  const auto trimmed = util::asBytes(core::trimSpace(text));
  if (trimmed.empty()) return {};
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  // Only the newest entry is compared. Copying A, A leaves one entry with a fresh time and source,
  // while A, B, A leaves three.
  if (!entries_.empty() && util::constantTimeEqual(entries_.back().text, trimmed)) {
    auto& e = entries_.back();
    e.at = now;
    e.source = std::move(source);
    return {e.id, false};
  }
  clipEntry e{newClipID(), util::SecretBytes::copyOf(trimmed), now, std::move(source)};
  totalBytes_ += e.text.size();
  // Copied before `e` is moved into the list, since the id is still needed for the result.
  std::string id = e.id;
  entries_.push_back(std::move(e));
  evictLocked();
  return {std::move(id), true};
}

// The caller holds `mu_`. Entries go from the front, oldest first. With a limit of 100 bytes,
// texts of 60 and then 50 bytes total 110, so the 60 goes. A single text of 150 bytes stays,
// because the byte limit never removes the last entry; the entry limit has no such exception.
void clipHistory::evictLocked() {
  while (entries_.size() > maxEntries_ || (totalBytes_ > maxBytes_ && entries_.size() > 1)) {
    // Subtracted before the text is cleared, while its size can still be read.
    totalBytes_ -= entries_.front().text.size();
    entries_.front().text.clear();
    entries_.erase(entries_.begin());
  }
}

std::vector<ClipEntryDto> clipHistory::List() const {
  std::lock_guard lock(mu_);
  std::vector<ClipEntryDto> out;
  out.reserve(entries_.size());
  // Walks backwards because new entries are appended: the result starts with the newest.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    ClipEntryDto d;
    d.id = it->id;
    d.text = std::string(util::asChars(it->text.view()));
    d.at = it->at.unix();
    d.source = it->source;
    out.push_back(std::move(d));
  }
  return out;
}

// Returns a clone, so the caller can use the text without the lock even if the entry is evicted
// meanwhile.
std::optional<util::SecretBytes> clipHistory::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.id == id) return e.text.clone();
  return std::nullopt;
}

std::size_t clipHistory::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t clipHistory::TotalBytes() const {
  std::lock_guard lock(mu_);
  return totalBytes_;
}

void clipHistory::Clear() {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) e.text.clear();
  entries_.clear();
  totalBytes_ = 0;
}

// --- clipboard state ----------------------------------------------------------------------------

namespace {

util::Error err(const char* text) {
  return util::Error(text);
}

std::string_view chars(const util::SecretBytes& b) {
  return util::asChars(b.view());
}

}  // namespace

// The time source also serves as the history's clock, so entry times and clear timers follow the
// same time.
clipState::clipState(platform::Clipboard& clipboard, TimeSource& time, ClipHooks hooks)
    : clipboard_(clipboard), time_(time), hooks_(std::move(hooks)), hist_(time) {}

clipState::~clipState() {
  cancelSecretWipe();
  std::unique_lock lock(mu_);
  // A clear callback that has passed its generation check goes on using this object without the
  // lock. `wiping_` counts such callbacks, and destruction waits for them.
  idle_.wait(lock, [this] { return wiping_ == 0; });
}

std::expected<void, util::Error> clipState::ClipCopy(std::string_view text) {
  if (text.empty()) return std::unexpected(err("empty text"));
  // Written before the pending clear is cancelled: if the write fails, a secret still on the
  // clipboard keeps its timer.
  if (auto w = clipboard_.writeText(text); !w) return std::unexpected(w.error());
  cancelSecretWipe();
  (void)hist_.Add(text);
  return {};
}

std::expected<void, util::Error> clipState::ClipCopySecret(std::string_view text, bool autoClear) {
  if (text.empty()) return std::unexpected(err("empty text"));
  auto w = clipboard_.writeTextSecret(text);
  if (!w) return std::unexpected(w.error());
  // A missing marker is logged but does not fail the copy, as the text is already on the
  // clipboard.
  if (!w->failedMarkers.empty() && hooks_.logError) {
    std::string names;
    for (const auto& n : w->failedMarkers) names += (names.empty() ? "" : ", ") + n;
    hooks_.logError("clipboard-secret-marker",
                    "the clipboard history exclusion marker was not set (" + names +
                        "): a secret could have entered the Windows clipboard history and the "
                        "cloud clipboard");
  }
  cancelSecretWipe();
  {
    std::lock_guard lock(mu_);
    // Recorded even without `autoClear`, so that `ClipRefreshSecret` can recognise the write.
    // `lastSeq_` is set further down, only for writes that get a timer.
    ownSeq_ = w->seq;
  }
  // The number comes from the write itself: read afterwards, it could already belong to
  // something the user copied in between, whose text the clearing would then destroy.
  if (!autoClear || w->seq == 0) return {};
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    // Each timer carries its own generation, and `armed_` names the one that counts, with 0 for
    // none. If a copy armed 7 and the next arms 8, a late callback for 7 finds 8 and does nothing.
    gen = ++nextGen_;
  }
  auto timer = time_.afterFunc(secretClipTTL, [this, gen] { onClearTimer(gen); });
  std::shared_ptr<Timer> old;
  {
    std::lock_guard lock(mu_);
    lastSeq_ = w->seq;
    armed_ = gen;
    old = std::exchange(clearT_, std::move(timer));
  }
  // Two secret copies racing: only the newest timer may stay armed.
  if (old) old->stop();
  return {};
}

// Replaces a secret only while the clipboard still holds this object's last secret write. False
// means it was left alone, which is not an error. A replacement goes through `ClipCopySecret`, so
// it gets a new sequence number and, with `autoClear`, the full delay again.
std::expected<bool, util::Error> clipState::ClipRefreshSecret(std::string_view text,
                                                              bool autoClear) {
  if (text.empty()) return std::unexpected(err("empty text"));
  std::uint32_t own;
  {
    std::lock_guard lock(mu_);
    own = ownSeq_;
  }
  // Without a change count nothing tells whether the user copied something since: leave it.
  if (own == 0 || clipboard_.sequenceNumber() != own) return false;
  if (auto r = ClipCopySecret(text, autoClear); !r) return std::unexpected(r.error());
  return true;
}

void clipState::onClearTimer(std::uint64_t gen) {
  std::shared_ptr<Timer> self;
  {
    std::lock_guard lock(mu_);
    // A timer that fired while a later copy was replacing it has been cancelled in effect: it must
    // neither disarm the newer timer nor clear the newer secret early.
    if (armed_ != gen) return;
    armed_ = 0;
    self = std::move(clearT_);
    // Raised under the same lock as the generation check, so the destructor cannot see zero
    // between the two.
    ++wiping_;
  }
  wipeClipboardIfOwned();
  std::lock_guard lock(mu_);
  --wiping_;
  // Notified with `mu_` held: the destructor cannot finish its wait and destroy `idle_` while this
  // call is still using it.
  idle_.notify_all();
  // `self` goes last, on this thread; the time source allows that.
}

// Clears at once instead of waiting for the timer, which is disarmed first so that it does not
// clear a second time.
void clipState::wipeSecretClipboard() {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard lock(mu_);
    armed_ = 0;
    t = std::move(clearT_);
  }
  if (t) t->stop();
  wipeClipboardIfOwned();
}

void clipState::wipeClipboardIfOwned() {
  std::uint32_t last;
  {
    std::lock_guard lock(mu_);
    last = lastSeq_;
  }
  // A different number means that something else has been written since, and that text must stay.
  // Zero means no secret with a timer has been recorded.
  if (last == 0 || clipboard_.sequenceNumber() != last) return;
  (void)clipboard_.writeText({});
}

// Leaves the clipboard and `lastSeq_` as they are; only the scheduled clearing is dropped.
void clipState::cancelSecretWipe() {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard lock(mu_);
    armed_ = 0;
    t = std::move(clearT_);
  }
  // Stopped outside the lock: a clearing already under way needs the lock to finish.
  if (t) t->stop();
}

// Empties the history, but the system clipboard only if it still holds a secret that had a timer.
// Ordinary text there remains.
void clipState::clipClear() {
  wipeClipboardIfOwned();
  cancelSecretWipe();
  hist_.Clear();
}

// The entry may have been evicted since the list was shown, hence the lookup error. A pick does
// not move the entry within the history, and focus returns only after a successful write.
std::expected<void, util::Error> clipState::ClipPick(std::string_view id) {
  auto text = hist_.Get(id);
  if (!text) return std::unexpected(err("the clipboard entry has already been evicted"));
  if (auto w = clipboard_.writeText(chars(*text)); !w) return std::unexpected(w.error());
  cancelSecretWipe();
  if (hooks_.restoreForeground) hooks_.restoreForeground();
  return {};
}

std::expected<void, util::Error> clipState::ClipSendToPeer(std::string_view id,
                                                           std::string_view peerID,
                                                           const SendClipFn& send) {
  if (id.empty()) return std::unexpected(err("no clipboard entry specified"));
  if (peerID.empty()) return std::unexpected(err("no recipient selected"));
  auto text = hist_.Get(id);
  if (!text) return std::unexpected(err("the clipboard entry has already been evicted"));
  // `send` gets a view into the local `text`, valid only until it returns.
  return send(peerID, chars(*text));
}

std::expected<void, util::Error> clipState::ClipSendCurrentToPeer(std::string_view peerID,
                                                                  const SendClipFn& send) {
  if (peerID.empty()) return std::unexpected(err("no recipient selected"));
  auto current = clipboard_.readText();
  if (!current) return std::unexpected(err("failed to read the clipboard"));
  util::SecretBytes text = util::SecretBytes::copyOf(util::asBytes(core::trimSpace(*current)));
  // The plain string is wiped as soon as the trimmed copy exists, ahead of the empty check, so the
  // early return leaves no readable copy in it.
  util::wipe(*current);
  if (text.empty()) return std::unexpected(err("there is no text in the system clipboard"));
  return send(peerID, chars(text));
}

std::expected<std::string, util::Error> clipState::ClipCaptureCurrent() {
  return clipboard_.readText();
}

void clipState::clipAddRemote(std::string_view source, std::string_view text) {
  (void)hist_.AddFrom(text, std::string(source));
  // Sent even when the text repeated the newest entry, because its time and source have changed.
  if (hooks_.emit) hooks_.emit("cliphist:changed");
}

void clipReceived(clipState& st, const clipboard::Clip& c) {
  st.clipAddRemote(clipboard::SourceLabel(c.From), c.Text);
}

// --- hotkey monitor -----------------------------------------------------------------------------

namespace {

std::mutex clipMonMu;
std::unique_ptr<platform::GlobalHotkey> clipMon;  // guarded by clipMonMu
bool clipMonStarting = false;                     // guarded by clipMonMu

constexpr unsigned keysymV = 0x76;

}  // namespace

// Having no hotkey support, or a monitor already running or starting, counts as success. In those
// cases the new callback is dropped and an existing one stays in place.
std::expected<void, util::Error> startClipMonitor(std::function<void()> onHotkey) {
  if (!platform::hotkeysAvailable()) return {};
  {
    std::lock_guard lock(clipMonMu);
    if (clipMon || clipMonStarting) return {};
    // Reserves the slot while the lock is released for the grab, so a second caller does not try
    // to grab the same keys.
    clipMonStarting = true;
  }
  // Grabbed outside the lock: it waits for the X server.
  auto hk = platform::GlobalHotkey::grab(
      {keysymV, platform::HotkeyCtrl | platform::HotkeyShift}, std::move(onHotkey),
      util::Error("clipmon: Ctrl+Shift+V is already taken by another program"));
  std::lock_guard lock(clipMonMu);
  // Reset before the result is examined, so a failed grab can be tried again later.
  clipMonStarting = false;
  if (!hk) return std::unexpected(hk.error());
  clipMon = std::move(*hk);
  return {};
}

void stopClipMonitor() {
  std::unique_ptr<platform::GlobalHotkey> hk;
  {
    std::lock_guard lock(clipMonMu);
    // Moving the pointer out makes `clipMonitorRunning` answer false while the hotkey is still
    // being stopped.
    hk = std::move(clipMon);
  }
  // Stopped outside the lock: a running callback may itself ask whether the monitor runs.
  if (hk) hk->stop();
}

bool clipMonitorRunning() {
  std::lock_guard lock(clipMonMu);
  return clipMon != nullptr;
}

// --- focus restore ------------------------------------------------------------------------------

namespace {
std::mutex clipForegroundMu;
std::uint32_t clipForegroundWindow = 0;  // guarded by clipForegroundMu
}  // namespace

void clipboardNoteForeground() {
  const auto w = platform::activeWindow();  // asked outside the lock: it talks to the X server
  std::lock_guard lock(clipForegroundMu);
  clipForegroundWindow = w;
}

void clipboardRestoreForeground() {
  std::uint32_t w;
  {
    std::lock_guard lock(clipForegroundMu);
    // Taken and zeroed in one step: each noted window is restored at most once, and a second call
    // does nothing until another is noted.
    w = std::exchange(clipForegroundWindow, 0);
  }
  if (w == 0) return;
  // The pick's own click and the overlay closing settle first, or they would take the focus back.
  std::thread([w] {
    // The detached thread holds only a copy of the window number, so it depends on no object that
    // could be gone when it wakes.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    platform::activateWindow(w);
  }).detach();
}

}  // namespace velmora::desktop
