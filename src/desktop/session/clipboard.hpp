// Clipboard features: plain copies recorded in an in-memory history, secret copies kept out of
// every history and cleared after 20 s unless something else was copied since, picking a history
// entry back onto the clipboard, texts from nearby devices, and sending entries to them.
//
// `clipHistory` holds at most 50 texts or 256 KiB (a single larger text stays alone); it lives only
// in process memory and wipes every text it lets go. `clipState` ties the history to a system
// clipboard and a time source and owns the pending clearing timer.
//
// The clipboard hotkey (Ctrl+Shift+V) is a process-wide monitor: an X key grab under a display,
// served on its own thread, nothing without one. Texts from nearby devices arrive as
// `clipboard::Clip` values and enter the history under the sender's label.
//
// Thread safety: both classes and the free functions are safe to call from any thread. Each guards
// its own fields with its own mutex, held only around those fields: never across a clipboard call,
// a callback or the other's lock. The clearing timer runs on the time source's thread. Ownership:
// `clipState` borrows the clipboard and the time source, which must outlive it; texts passed in are
// copied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard.hpp"
#include "desktop/timesource.hpp"
#include "platform/clipboard.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

inline constexpr std::size_t clipHistoryMaxEntries = 50;
inline constexpr std::size_t clipHistoryMaxBytes = 262144;
inline constexpr std::chrono::seconds secretClipTTL{20};

// One history entry as the front end sees it: "id", "text", "at" (Unix seconds), "source".
struct ClipEntryDto {
  std::string id;
  std::string text;
  std::int64_t at = 0;
  std::string source;  // empty for a local copy, else the sending device's label

  ClipEntryDto() = default;
  ClipEntryDto(const ClipEntryDto&) = default;
  ClipEntryDto(ClipEntryDto&&) = default;
  ClipEntryDto& operator=(const ClipEntryDto&) = default;
  ClipEntryDto& operator=(ClipEntryDto&&) = default;
  ~ClipEntryDto() { util::wipe(text); }
};

// 12 lower-case hexadecimal characters from the secure random source; all zeros if it fails.
[[nodiscard]] std::string newClipID();

class clipHistory {
 public:
  explicit clipHistory(const util::Clock& clock, std::size_t maxEntries = clipHistoryMaxEntries,
                       std::size_t maxBytes = clipHistoryMaxBytes);
  ~clipHistory() { Clear(); }
  clipHistory(const clipHistory&) = delete;
  clipHistory& operator=(const clipHistory&) = delete;

  struct Added {
    std::string id;      // empty when the text was blank
    bool added = false;  // false when the newest entry already held the text
  };
  // Adds the text trimmed of white space. Repeating the newest entry only refreshes its time
  // and source.
  Added AddFrom(std::string_view text, std::string source);
  Added Add(std::string_view text) { return AddFrom(text, {}); }
  // Newest first.
  [[nodiscard]] std::vector<ClipEntryDto> List() const;
  [[nodiscard]] std::optional<util::SecretBytes> Get(std::string_view id) const;
  [[nodiscard]] std::size_t Len() const;
  [[nodiscard]] std::size_t TotalBytes() const;
  void Clear();

 private:
  struct clipEntry {
    std::string id;
    util::SecretBytes text;
    util::Time at;
    std::string source;
  };
  void evictLocked();

  const util::Clock& clock_;
  const std::size_t maxEntries_;
  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::vector<clipEntry> entries_;  // oldest first
  std::size_t totalBytes_ = 0;
};

// What the clipboard features need from the rest of the application.
struct ClipHooks {
  // Pushes a named event without payload to the front end ("cliphist:changed").
  std::function<void(std::string_view name)> emit;
  // Records a failure in the error log under a kind word.
  std::function<void(std::string_view kind, std::string_view msg)> logError;
  // Gives the focus back to the window that had it before the history overlay opened.
  std::function<void()> restoreForeground;
};

// Delivers a text to a nearby device by its id.
using SendClipFn =
    std::function<std::expected<void, util::Error>(std::string_view peerID, std::string_view text)>;

class clipState {
 public:
  clipState(platform::Clipboard& clipboard, TimeSource& time, ClipHooks hooks = {});
  // Stops a pending clearing and waits for one already running.
  ~clipState();
  clipState(const clipState&) = delete;
  clipState& operator=(const clipState&) = delete;

  [[nodiscard]] std::vector<ClipEntryDto> ClipHistory() const { return hist_.List(); }
  void ClipClearHistory() { hist_.Clear(); }
  [[nodiscard]] std::expected<void, util::Error> ClipPick(std::string_view id);
  [[nodiscard]] std::expected<void, util::Error> ClipSendToPeer(std::string_view id,
                                                                std::string_view peerID,
                                                                const SendClipFn& send);
  [[nodiscard]] std::expected<void, util::Error> ClipSendCurrentToPeer(std::string_view peerID,
                                                                       const SendClipFn& send);
  [[nodiscard]] std::expected<void, util::Error> ClipCopy(std::string_view text);
  // Never enters the history. With autoClear, the clipboard is emptied after `secretClipTTL`
  // unless its content changed since.
  [[nodiscard]] std::expected<void, util::Error> ClipCopySecret(std::string_view text,
                                                                bool autoClear);
  // A timed refresh (the next TOTP code): the secret copy above, but only while the clipboard
  // still holds our last secret, untouched by anyone since; false, and nothing written, otherwise.
  [[nodiscard]] std::expected<bool, util::Error> ClipRefreshSecret(std::string_view text,
                                                                   bool autoClear);
  [[nodiscard]] std::expected<std::string, util::Error> ClipCaptureCurrent();

  // A text received from a nearby device, under the sender's label.
  void clipAddRemote(std::string_view source, std::string_view text);
  // On lock, reset, return to sign-in and shutdown: the pending secret and the history go.
  void clipClear();
  void wipeSecretClipboard();
  void wipeClipboardIfOwned();
  void cancelSecretWipe();

  clipHistory& hist() { return hist_; }

 private:
  void onClearTimer(std::uint64_t gen);

  platform::Clipboard& clipboard_;
  TimeSource& time_;
  ClipHooks hooks_;
  clipHistory hist_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::shared_ptr<Timer> clearT_;
  std::uint32_t lastSeq_ = 0;  // sequence number right after the last auto-cleared secret
  std::uint32_t ownSeq_ = 0;   // sequence number right after the last secret write of any kind
  std::uint64_t nextGen_ = 0;
  std::uint64_t armed_ = 0;  // generation of the armed timer, 0 when none
  int wiping_ = 0;           // clearing callbacks running
};

// A text a nearby device sent: added to the history under the sender's label (its name, else its
// id, else its address), then "cliphist:changed".
void clipReceived(clipState& st, const clipboard::Clip& c);

// Starts the hotkey monitor once; `onHotkey` runs on the monitor's thread for every press. Under
// no display it grabs nothing and reports no error. A combination another program holds fails
// with "clipmon: Ctrl+Shift+V is already taken by another program".
[[nodiscard]] std::expected<void, util::Error> startClipMonitor(std::function<void()> onHotkey);
// Releases the grab and ends the monitor's thread (at shutdown). Must not be called from the
// hotkey callback itself.
void stopClipMonitor();
// Whether a grab is in place.
[[nodiscard]] bool clipMonitorRunning();

// Notes the desktop's active window before the history overlay takes the focus.
void clipboardNoteForeground();
// Takes the noted window and, 120 ms later on a thread of its own, gives it the focus back.
void clipboardRestoreForeground();

}  // namespace velmora::desktop
